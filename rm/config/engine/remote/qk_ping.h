// ICMP echo requests over a raw IPv4 socket and recognition of the replies to them. No state is
// kept: the caller holds the socket. Every request of the process carries one identifier (the
// pid's low 16 bits, bits 0 and 2 cleared) and sequence number 1, so replies are told apart
// only by the address they come from. Opening the socket needs root.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace configrm {

constexpr size_t kPingSize = 64;

// The extended reply: three dotted addresses (sender as the receive call reports it, source and
// destination of the reply's IPv4 header), each pointer into the record itself. One free().
struct qk_ping_reply {
  char* sender;
  char* source;
  char* destination;
  char text[3][16];
};

int qk_init_ping();  // a raw ICMP socket, or -2
void qk_term_ping(int fd);
// 1 once a request was handed to the socket (also when the send failed), -1 when the host
// cannot be turned into an address.
int qk_send_ping(int fd, const char* host);
// Requests to each host of the null-terminated array; the number that qk_send_ping sent.
int qk_send_grping(int fd, const char* const* hosts);
// The dotted sender of the first accepted datagram (malloc'd), or null when none is readable
// within the time-out or the datagram read is not a reply.
char* qk_receive_ping(int fd, struct timeval* timeout);
// As qk_receive_ping, waiting until the deadline for an accepted datagram; null time-out: one
// wait of zero. The record is malloc'd, or null.
qk_ping_reply* qk_receive_ping_ext(int fd, struct timeval* timeout);
int qk_select(int fd, struct timeval* timeout);
char* qk_receive(int fd);
// The sender's dotted address (malloc'd) when the datagram is a reply to this process, else null.
char* parser(const uint8_t* datagram, size_t length, const struct sockaddr_in* from);
void pinger(int fd, const struct sockaddr_in* to);
// Builds the 64-byte request (checksum included) into `out`.
void buildEchoRequest(uint8_t out[kPingSize]);
uint16_t pingIdentifier();
uint16_t in_cksum(const void* data, size_t length);
// The host's dotted address into out (16 bytes): the host itself when dotted, else the first
// address of a look-up, else the host text (cut to 15 characters).
void qk_host_to_dottedip(const char* host, char* out);
// 1 answered, -4 not, or qk_init_ping's negative result.
int qk_ping(const char* host, int tries);
// The first host of the array found to answer, or null.
const char* qk_ping_any(const char* const* hosts);
// The deadline of a receive: now plus the time-out, microseconds kept below 1,000,000.
struct timeval pingDeadline(const struct timeval& now, const struct timeval* timeout);

}  // namespace configrm
