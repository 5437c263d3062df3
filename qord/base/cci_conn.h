// The client session record ("BCCL"), shared by everything that answers a session: the client
// side reads and writes it, the tracking blocks hang on it, the response builders fill its
// pending message. The client side's own calls are in qord/client/cci.h.
//
// Main thread only.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "platform/sec/sec.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_xcb.h"

struct ctb;
struct ctb_list {
  ctb* first;
  ctb* last;
};

// Connection flags.
enum : uint32_t {
  CCI_F_REMOTE = 0x1,        // TCP client
  CCI_F_ON_RSPQ = 0x2,       // on response_queue
  CCI_F_ON_DELAYQ = 0x4,     // on the delayed-response queue
  CCI_F_FREE_ON_RSPQ = 0x8,  // closed while on the response queue: the loop frees it
  CCI_F_CLOSING = 0x10,      // input discarded; closed once the queued output is written
  CCI_F_PROTECT = 0x20,      // message protection active
  CCI_F_PROTECT_OK = 0x40,   // message protection agreed, not yet active
  CCI_SCOPE_LOCAL = 0x20000000,
  CCI_SCOPE_SR = 0x40000000,
  CCI_SCOPE_DM = 0x80000000,
  CCI_SCOPE_MASK = 0xE0000000,
};

struct cci_conn {
  cci_conn* dq_next;  // delayed-response queue (circular, doubly linked)
  cci_conn* dq_prev;
  char tag[4];          // "BCCL"
  qord_qlink rsp_link;  // response_queue
  uint32_t flags;
  int fd;              // -1: a peer daemon's pseudo-connection
  uint32_t peer_addr;  // IPv4 of a remote client, network order
  uint16_t lcid;       // index in idxctrl_log_conn_cb
  uint32_t unique;
  uint32_t req_seq;
  uint32_t rsp_seq;
  uint16_t state;
  uint16_t version;     // agreed protocol version (0 until agreed)
  ctb_list reg_cmds;    // outstanding event registrations
  ctb_list other_cmds;  // every other outstanding block
  // signature blocks
  uint8_t* sigbuf;
  uint16_t sigbuf_size;
  uint16_t sig_nread;
  uint16_t sig_step;
  uint16_t sig_len1;
  uint16_t sig_len2;
  // the message being read
  uint8_t* msgbuf;
  uint32_t msgbuf_size;
  uint32_t msg_nread;
  bool convert;  // the sender's byte order differs
  // output
  qord_xcb_queue wq;
  uint64_t wq_bytes;  // bytes queued and not yet written
  qord_xcb* pending;  // the response message being built
  uint8_t pending_order;
  // session information
  uint32_t req_scope;
  uint32_t start_time;
  uint32_t start_w2;
  uint32_t start_w3;
  int32_t pid;
  uint32_t reg_split[4];  // row mask, row shift, slot mask, slot shift
  sec_context_t sec_ctx;
  uint8_t* identity;  // client identity record (qord/client/dsec.h)
  char* name;
  uint8_t* locale;
  uint32_t locale_len;
  char* locale_name;    // the message locale of the client (never null once set up)
  qord_domain* domain;  // domain record of the session scope, or null (local)
  const char* node_name;
  struct timeval accepted;
  uint32_t sec_outstanding;  // requests at the security thread
  bool sec_peer_named;       // the context holds its local peer's user name, looked up ahead
  bool auth_waiting;         // a token is at the security thread, its answer not yet queued
  // The set-up command that came behind a token still at the security thread (a client sends
  // its protection request with its last token): handled once that token's answer is queued.
  uint8_t* held_setup;
  uint32_t held_setup_len;
  void* peer_ext;  // the peer side's state of a pseudo-connection
  // Who connected, for the limits on sessions not yet set up: the peer's uid on the Unix
  // server (owner_known), the peer address on the TCP server.
  uint32_t owner_uid;
  bool owner_known;
  // A TCP client of this host itself (a loopback address or one of the host's own): held to
  // its user's share like a local client (owner_uid, owner_known from the kernel's record of
  // the client's socket), never to an address's share of the places kept for other hosts.
  bool owner_here;
  uint32_t setup_charge;  // bytes of the message being read, counted in cci_setup_bytes
};

// Refusal reasons (the 2610-204 mask): the client side's refusals, and the floor's closing of a
// session that does not read its answers.
enum : uint32_t {
  CCI_BAD_POLICY = 0x200,      // message-authentication policy
  CCI_BAD_DEADLINE = 0x400,    // session set-up not finished in time
  CCI_BAD_LENGTH = 0x800,      // total length above the cap or below the header
  CCI_BAD_SIGBLOCK = 0x1000,   // signature block marker or length
  CCI_BAD_SIGNATURE = 0x2000,  // signature verification failed
  CCI_BAD_RECORD = 0x4000,     // a record that does not fit its layout, or a failed conversion
  CCI_BAD_OUTPUT = 0x8000,     // the client does not read its responses
};

// The circular list of connections whose last write was partial (null: empty).
extern cci_conn* delayed_response_queue;
// The most a session may have queued for writing before it is closed (settable by tests).
extern uint64_t cci_max_queued_output;
