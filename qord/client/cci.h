// Client connections of qord: the Unix-domain client server /var/qk/IW/soc/vk/clsrv, the TCP
// server for remote clients, the connection block ("BCCL"), framed reading with signature
// blocks and header checks, the session set-up state machine, and writing responses with
// partial writes parked on the delayed-response queue.
//
// Main thread only. Errors on one connection close that connection; the daemon goes on.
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

// Session states.
enum : uint16_t {
  CCI_ST_START = 1,
  CCI_ST_VERSION = 2,
  CCI_ST_METHODS = 3,
  CCI_ST_AUTH = 4,
  CCI_ST_PROTECT = 5,
  CCI_ST_INFO = 6,
  CCI_ST_OPEN = 7,
};

// Signature-reading steps.
enum : uint16_t { CCI_SIG_EXPECT = 0, CCI_SIG_FIRST = 1, CCI_SIG_SECOND = 2, CCI_SIG_NONE = 4 };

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

// The connection index table of the spine (idxctrl_log_conn_cb) maps lcid to cci_conn*.
extern int daemon_server_socket;  // TCP server, -1 when none
extern int client_server_socket;  // Unix server, -1 before start
extern int remote_client_count;
// The circular list of connections whose last write was partial (null: empty).
extern cci_conn* delayed_response_queue;
extern uint32_t cci_conn_unique;  // daemon-wide: wraps from all-ones to 1

// Limits (settable by tests before connections exist).
extern int cci_fd_limit;                // descriptors at or above this are refused
extern double cci_setup_deadline;       // seconds for a session's set-up (60)
extern uint64_t cci_max_queued_output;  // bytes queued for one client before it is closed
// Descriptors kept, below cci_fd_limit, for root's local clients (64) and below those for
// local clients of any user (128): remote clients and local users other than root never take
// them.
extern int cci_root_reserve;
extern int cci_local_reserve;
// Connections, set up or not, of one local uid other than root (256) / one remote address (64).
extern int cci_conns_per_user;
extern int cci_conns_per_source;
// An address that holds connections gets one more only while the descriptors left to remote
// clients are more than this many times what it holds (4): what it leaves free grows with what
// it takes, so that a few addresses, of one host or several, never fill the remote share and
// an address that holds none still gets in.
extern int cci_source_spare_factor;
// Sessions not yet set up are held to little, so that any local user (the client socket is
// open to all) cannot take descriptors or memory from the others:
extern int cci_setup_per_owner;           // such connections of one uid (not root) / remote address (64)
extern uint32_t cci_setup_max_message;    // the largest message before set-up ends (64 KiB)
extern uint64_t cci_setup_max_bytes;      // message bytes held for all of them together (16 MiB)
extern uint64_t cci_setup_bytes;          // message bytes held for them now

// ---- servers -----------------------------------------------------------------------------------
// The Unix server at /var/qk/IW/soc/vk/clsrv, mode 0666 (fatal on failure).
void cci_make_Unix_server();
// The TCP server on the service port (retry 0: only when none exists; 1: only as a retry).
void cci_make_Internet_server(int retry);
void cci_rm_Internet_server();

// ---- connections --------------------------------------------------------------------------------
// Makes a connection block for an accepted descriptor (what accept does after accept()): the
// descriptor limit, buffer sizes, non-blocking mode, the read handler, the set-up deadline.
// Returns the block, or null when the descriptor was refused (and closed).
cci_conn* cci_adopt_connection(int fd, bool remote, uint32_t peer_addr);
// The read handler of a connection (argument: the block).
void cci_read_client_soc(uintptr_t conn);
// Sends the queued responses of a connection (from the response queue or as write handler).
void cci_send_rsp(cci_conn* c);
// Closes a connection (see the close order in cci.cpp). The block is freed now unless it sits
// on the response queue.
void close_client_conn(cci_conn* c);
// Marks a connection closing: queued output is still written, then it is closed.
void cci_mark_closing(cci_conn* c);
// The connection of an index and unique number, or null.
cci_conn* cci_find_conn(uint16_t lcid, uint32_t unique);
// After a domain change: closes every connection whose scope changed.
void cci_check_sessions();
// What closing does with the connection's event registrations: the events module sets this
// (null: the registration blocks are only detached from the session).
extern void (*cci_drop_registrations_hook)(cci_conn* c);
// Logs 2610-204 with the mask and closes the connection.
void cci_refuse(cci_conn* c, uint32_t mask);

// Extra bits of the 2610-204 mask for refusals the header bits do not cover.
enum : uint32_t {
  CCI_BAD_POLICY = 0x200,      // message-authentication policy
  CCI_BAD_DEADLINE = 0x400,    // session set-up not finished in time
  CCI_BAD_LENGTH = 0x800,      // total length above the cap or below the header
  CCI_BAD_SIGBLOCK = 0x1000,   // signature block marker or length
  CCI_BAD_SIGNATURE = 0x2000,  // signature verification failed
  CCI_BAD_RECORD = 0x4000,     // a record that does not fit its layout, or a failed conversion
  CCI_BAD_OUTPUT = 0x8000,     // the client does not read its responses
};

// The header check of a converted request: the mask of failed checks (0 = good).
uint32_t cci_check_header(const cci_conn* c, const uint8_t* msg, uint32_t len);

// ---- session set-up (qord/client/session.cpp) -------------------------------------------------
// The set-up step for one checked message in states 1 to 6. Takes over (frees) msg.
void cci_session_setup(cci_conn* c, uint8_t* msg, uint32_t len);
// Answers a set-up command and applies the state changes that follow the answer.
void cci_queue_session_response(cci_conn* c, uint32_t code, uint32_t id, const uint8_t* data,
                                uint32_t data_len, bool final_answer, uint32_t error,
                                uint8_t* detail);
// The session scope for a requested scope in the daemon's current modes (0: not available).
uint32_t get_session_scope(uint32_t requested);
// Keeps a locale block for the connection (a bad block gives the daemon's own).
void cci_keep_locale(cci_conn* c, const uint8_t* block, uint32_t len);

// ---- long status --------------------------------------------------------------------------------
void cci_status_connections(int kind);
