// Client connections of qord: the Unix-domain client server /var/qk/IW/soc/vk/clsrv, the TCP
// server for remote clients, the connection block ("BCCL", its record in qord/base/cci_conn.h),
// framed reading with signature blocks and header checks, the session set-up state machine, and
// writing responses with partial writes parked on the delayed-response queue.
//
// Main thread only. Errors on one connection close that connection; the daemon goes on.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "platform/sec/sec.h"
#include "qord/base/cci_conn.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_xcb.h"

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

// The connection index table of the spine (idxctrl_log_conn_cb) maps lcid to cci_conn*.
extern int daemon_server_socket;  // TCP server, -1 when none
extern int client_server_socket;  // Unix server, -1 before start
extern int remote_client_count;
extern uint32_t cci_conn_unique;  // daemon-wide: wraps from all-ones to 1

// Limits (settable by tests before connections exist).
extern int cci_fd_limit;                // descriptors at or above this are refused
extern double cci_setup_deadline;       // seconds for a session's set-up (60)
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
// Logs 2610-204 with the mask and closes the connection.
void cci_refuse(cci_conn* c, uint32_t mask);

// The header check of a converted request: the mask of failed checks (0 = good), as 2610-204
// reports it.
enum : uint32_t {
  CCI_HDR_VERSION = 0x1,  // a version the session does not speak
  CCI_HDR_MAGIC = 0x2,
  CCI_HDR_MARK = 0x4,  // not the request mark
  CCI_HDR_NO_COMMANDS = 0x8,
  CCI_HDR_FIRST = 0x10,    // the first command not right after the offsets
  CCI_HDR_OFFSETS = 0x20,  // offsets not increasing, or beyond the end
  CCI_HDR_GAP = 0x40,      // commands not contiguous
  CCI_HDR_END = 0x80,      // the last command does not end at the total length
  CCI_HDR_SEQUENCE = 0x100,
};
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
