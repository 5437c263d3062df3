// The process controller's client library: requests to the master kebmstr and replies from
// it and from subsystems, messages, audit and error-log records, trace, socket and lock
// helpers, and the /proc reader shared by kebmstr and kebd. Packets: keb_packets.h; the
// object database: kebdb.h.
//
// Every call works on the local master through its datagram socket /dev/KEB (under the path
// root). A requester receives its replies on a return socket of its own under
// /dev/.KEB-unix/, which the master accepts only from user 0 or group 0. Remote hosts: a
// host name that is not this host gives KEB_E_HOST_UNREACHABLE (remote requests need a secure
// channel, which this library does not offer).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keb/keb_packets.h"

namespace keb {

// ---- messages -----------------------------------------------------------------------------

// Message classes of keberr.
constexpr int KEB_CLASS_RESULT = 1000;  // a request result: the code with an object name
constexpr int KEB_CLASS_ODM = 5000;     // an object-database error number
constexpr int KEB_CLASS_KEB = 9000;     // a process-controller code

// The text of a process-controller code (a printf format with up to two %s), or a generic
// text for an unknown code. Returns 0.
int keb_err_msg(int code, const char** text);
// The message keberr would print, without the program name.
std::string keb_format_msg(int msgclass, int code, const char* arg1, const char* arg2,
                           const char* replytext);
// Prints the message (print 1: to standard output for the success codes, else standard error,
// prefixed with the program name) or, with print 0, appends it to the error log. Returns 0.
int keberr(int msgclass, int code, int print, const char* arg1, const char* arg2, int unused,
           const char* replytext);
// True for the codes whose message reports a success.
bool keb_is_success_code(int code);

// The program name used in messages and log records (default: the executable's name).
void keb_set_progname(const std::string& name);
const std::string& keb_progname();

// ---- audit, error log and trace ----------------------------------------------------------

// The files (under the path root).
std::string keb_audit_path();  // "/var/adm/keb.audit"
std::string keb_elog_path();   // "/var/adm/keb.errlog"

// One audit line: tag, status (0 ok, 1 failed) and the first `len` bytes of `name`.
void keb_auditlog(const char* tag, int status, const char* name, int len);
// An audit line of a definition change: tag, key, class name and the changed fields.
void keb_ovra_auditlog(const char* tag, int status, const char* key, const char* classname,
                       const std::string& newrec, const std::string& oldrec);
// An error-log record: the definition or name, the exit/wait status, the code, errno and the
// source location.
void kebelog(const char* name, int status, int code, int err, const char* file, int line);
#define KEBELOG(name, status, code, err) \
  ::keb::kebelog((name), (status), (code), (err), __FILE__, __LINE__)

void set_keb_trace_header(const char* header);
void set_keb_trace_file(const char* file);
void set_keb_trace_loglines(int lines);
void set_kebdb_trace_file(const char* file);
// A trace line (printf form) to the trace file when one is set.
void keb_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- word splitting -------------------------------------------------------------------------

// Splits an argument or environment string into words: blanks before a word are skipped, a
// word ends at the next space; a backslash takes the next character (and stays); quotes open a
// quoted part (see the implementation for the exact rules). 0, or KEB_E_NO_MEMORY.
int keb_split_words(std::string_view s, std::vector<std::string>& words);

// ---- process entries ------------------------------------------------------------------------

struct keb_procsinfo {
  uint32_t pi_pid = 0, pi_ppid = 0, pi_sid = 0, pi_pgrp = 0, pi_uid = 0;
  uint32_t pi_start = 0;  // start time, clock ticks since boot
  uint32_t pi_state = 0;  // D 5, R 4, S/T 3, Z 2, else 0
  uint32_t pi_ttyp = 0;
  char pi_comm[40] = {};
};
// 1 when /proc has the process (entry filled), -1 otherwise.
int keb_getprocs(pid_t pid, keb_procsinfo& pi);
// True when the process is gone, or runs with a start time other than `start`.
bool keb_process_gone(pid_t pid, uint32_t start);

// ---- sockets and the lock -------------------------------------------------------------------

// The socket paths (under the path root).
std::string keb_master_path();  // /dev/KEB
std::string keb_unix_dir();     // /dev/.KEB-unix (no trailing slash)
std::string keb_kebd_path();    // /dev/.KEB-unix/KEBD
std::string keb_tunnel_path();  // /dev/.KEB-unix/KEBtunnel

// Fills a Unix address: kind 0 the master socket, 1 a new unique socket under /dev/.KEB-unix/,
// 2 or -1 the tunnel. 0, or KEB_E_BAD_RETADDR when the path does not fit.
int kebafunixsockaddr(sockaddr_un* addr, int kind);
// Creates a datagram (or other `type`) socket, binds it to `addr` (null: unbound), sets the
// buffer sizes (0: leave), close-on-exec. Returns the descriptor or KEB_E_SOCKET_CREATE.
int keb_setup_socket(const sockaddr_un* addr, int type, int sndbuf, int rcvbuf);
socklen_t keb_what_sockaddr_size(const sockaddr_un* addr);
// Sends one datagram. The byte count, or KEB_E_REPLY_SEND. Without MSG_DONTWAIT a full receiver is
// waited for (about a second at most); with it, a full receiver fails the send at once.
int kebsendpkt(int fd, const void* pkt, size_t size, int flags, const sockaddr* to,
               socklen_t tolen);
// Receives one datagram, waiting at most `timeout_ms` (< 0: no limit). The byte count; 0 on
// time-out; KEB_E_SOCKET_CALL on failure. `from` may be null.
int kebrecvpkt(int fd, void* buf, size_t size, int flags, sockaddr* from, socklen_t* fromlen,
               int timeout_ms);
// Sends one packet to a Unix socket path from a shared unbound socket. Byte count or
// KEB_E_REPLY_SEND. wait_ms >= 0: a full receiver is waited for at most that long (never in the
// kernel); -1 as kebsendpkt without flags.
int keb_send_to_path(const std::string& path, const void* pkt, size_t size, int wait_ms = -1);

// The master's exclusive lock ("/var/run/kebmstr.lock" under the root, root only).
// lock_kebmstr(0) takes it (negative: another master holds it); lock_kebmstr(1) writes the pid
// once the socket exists; unlock_kebmstr releases it.
int lock_kebmstr(int phase);
void unlock_kebmstr();

// ---- requests -------------------------------------------------------------------------------

// Seconds a requester waits for each reply (KEB_TIMEOUT, default 30).
int keb_reply_timeout_ms();

// A return socket of a requester, removed when the object goes.
class ReturnSocket {
 public:
  ReturnSocket();
  ~ReturnSocket();
  ReturnSocket(const ReturnSocket&) = delete;
  ReturnSocket& operator=(const ReturnSocket&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int error() const { return err_; }
  const std::string& path() const { return path_; }
  // Sends a packet to the master. Byte count or a negative code.
  int send_master(const std::vector<uint8_t>& pkt);
  // One reply packet (at most 8192 bytes); 0 on time-out, negative on failure.
  int recv(std::vector<uint8_t>& pkt, int timeout_ms);

 private:
  int fd_ = -1;
  int err_ = 0;
  std::string path_;
};

// True when `host` names this host ("" , "localhost", a loopback address or our host name).
bool keb_host_is_local(const std::string& host);

// ---- remote requests ------------------------------------------------------------------------
// A request with a host name travels over the network to that host's master instead of the
// Unix socket: by UDP from a reserved port, or by TCP (each packet behind a 12-byte
// kebtcphdr: header length, packet length, security method; big-endian) when kebflag_R is
// set. A host other than this one is reached over TCP only, through the secure channel of
// keb_secure.h (host-based authentication; KEB_E_HOST_UNREACHABLE when it cannot be made). A master
// accepts remote requests only when started with -r / -R, from other hosts only over that channel.

// Set by the commands' -R.
extern bool kebflag_R;
// The user and password of extended requests (set by the commands' -u): when the user is not
// empty, kebstrt, kebstop and kebstat send the extended forms carrying them.
extern std::string kebargusername, kebarguserpass;
// The process-controller service port: $KEB_PORT, else 6920.
int kebgetport();
// Writes one framed packet on a TCP connection / reads one (at most `max` bytes, waiting at
// most timeout_ms). Byte count, 0 on time-out or end of connection, negative on failure. The
// frame's method word names the security method of the request (0: none, loopback only).
int kebsendtcppkt(int fd, const uint8_t* pkt, size_t size, int flags = 0, uint32_t method = 0);
int kebrecvtcppkt(int fd, std::vector<uint8_t>& pkt, size_t max, int timeout_ms,
                  uint32_t* method = nullptr);

// A requester's way to one master: the Unix return socket, or UDP or TCP to a remote host.
class Channel {
 public:
  explicit Channel(const char* host);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  bool ok() const { return err_ == 0; }
  int error() const { return err_; }
  int send_master(const std::vector<uint8_t>& pkt);
  int recv(std::vector<uint8_t>& pkt, int timeout_ms);

 private:
  std::unique_ptr<ReturnSocket> local_;
  int fd_ = -1;
  bool tcp_ = false;
  bool secure_ = false;  // another host: the secure channel
  bool sent_ = false;
  int err_ = 0;
  sockaddr_in to_{};
};

// A start of a subsystem (or 0x01 + group): one bare count, then a strtreply per definition.
// print 1 prints a message for each started instance. Returns the pid (>= 0) of the last
// start, or a negative code (the first failure).
int kebstrt(const char* host, const char* subsys, const char* env, const char* args, int rstrt,
            int print);
// Every strtreply of a start (pid or code, name).
int kebstrt_all(const char* host, const char* subsys, const char* env, const char* args, int rstrt,
                std::vector<StrtReply>& out);

// A stop of a subsystem, group (0x01 + name), all (0x02) or pid; type 0 normal, 1 forced,
// 2 cancel. Waits for the master's reply of each instance and, where the stop went on to the
// subsystem, for the subsystem's own final reply. `reply` (474 bytes) gets the last kebrep.
// Returns 0 when all went well, else the first negative code.
int kebstop(const char* host, const char* subsys, int pid, int type, int* replen, uint8_t* reply,
            int print);
// After a kebstop of the calling thread that returned KEB_E_NO_REPLY: the subsystem whose own reply
// to the stop passed on to it did not come in time, or "" when it was the master that did not
// answer. (The code stays KEB_E_NO_REPLY either way: callers repeat the stop on it.)
std::string keb_stop_unanswered();

// Short status from the master. First call with *cont == 3; each call returns one statrep
// packet in reply (*replen in: the buffer's length, out: the bytes), with *cont set from it.
// Returns 0 or a negative code.
int kebstat(const char* host, const char* subsys, int pid, int* replen, uint8_t* reply, int* cont);

// One subsystem request. Call with *cont == 3. Informational replies (cont 1) are printed
// when print is set; the final kebrep is left in reply. Returns its rtncode (0 done), or a
// negative code from the master.
int kebsrqt(const char* host, const char* subsys, int pid, int reqlen, const uint8_t* req,
            int* replen, uint8_t* reply, int print, int* cont);
// The step form: the first call (*cont == 3) sends; every call returns the next reply packet
// (kebrep or statrep) in reply with *cont taken from its header. 0, or a negative code (a
// bare code from the master, or KEB_E_NO_REPLY when no reply came in time).
int kebsrqt_r(const char* host, const char* subsys, int pid, int reqlen, const uint8_t* req,
              int* replen, uint8_t* reply, int* cont);

// Status text: stattype 0 the master's short status, 1 the subsystem's long status (a
// status request to it). Each call sets *text to the next piece of the listing (the caller
// frees it with free()); *cont starts at 3 and is 0 after the last piece. object 17 for a
// subsystem. Returns 0 or a negative code (its message printed when print is set).
int kebsbuf(const char* host, int object, const char* subsys, const char* objname, int pid,
            int stattype, int print, char** text, int* cont);
// The two heading lines of the short status (the name and the text column).
void kebstathdr(std::string& first, std::string& second);
// The word for a status value ("active", "stopping", "inoperative", ...).
const char* keb_status_word(int status);

// ---- the subsystem side ---------------------------------------------------------------------

// A reply handle: where replies to one request go.
struct ReplyHandle {
  RetAddr addr;
  int16_t dversion = DVERSION;
  // The socket this request's replies go from (its own, so that requesters that do not
  // read fill only theirs), and whether a reply found the requester not reading: the rest are
  // not sent.
  mutable int fd = -1;
  mutable bool gone = false;
};
// Takes a received kebreq packet (at least 118 bytes) and returns the handle of its return
// address (library-owned, valid until the next call).
ReplyHandle* kebrrqs(const uint8_t* packet);
// Sends one reply record (a kebrep or statrep whose first 118 bytes are the header, filled
// here: return address, dversion and cont) to the requester. Byte count or KEB_E_REPLY_SEND. A
// requester whose socket stays full for a quarter of a second loses this reply and every later one
// of the request (and of its next requests for a while): the daemon's loop waits for no requester
// longer than that.
int kebsrpy(const ReplyHandle* h, uint8_t* record, int length, int cont);

}  // namespace keb
