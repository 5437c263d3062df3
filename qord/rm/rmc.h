// Resource-manager control of qord: which managers run (their locks), starting them, the
// server socket on which a starting manager announces itself, the connect-and-retry sequence,
// each manager's queue of outgoing messages and its incoming streams, child reaping, and what
// happens to the work outstanding on a manager when it goes away. The byte format is the
// manager protocol's (platform/rmf/protocol/rmp_codec.h); the handlers of the notifications
// and responses are in rmc_ntf.cpp and rmc_rsp.cpp; shared memory in rmc_shm.h.
//
// A manager's control block (rsrc_mgr_ctrl) is made by the class-database reader; its
// connection state lives in the rmc_ext this module hangs on ctl_ext. What the command engine
// calls of this module is declared in qord/engine/eng_rm.h. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "qord/cdb/cdb.h"
#include "qord/engine/eng_rm.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_xcb.h"

struct seg_ctrl;
struct ctb;

// The connection state of one manager.
struct rmc_ext {
  rsrc_mgr_ctrl* rm;
  qord_qlink cmd_link;   // on command_queue while RMC_QUEUED
  uint32_t attempts;     // connect attempts of the current sequence
  qord_queue stalled;    // command engine's elements waiting for the write queue to drain
  qord_xcb_queue out;    // messages to write, in order
  qord_xcb* partial;     // last block of a write that could not finish
  qord_xcb* stream_hdr;  // the header block of the stream being written (in `out`)
  uint8_t* in;           // the stream being read
  uint32_t in_size, in_have;
  uint32_t connection_seq;      // connections ended (input read before one ended is not the next's)
  seg_ctrl* seg;                // shared-memory segment, or null
  uint32_t seg_size;            // size of the next segment (0: one allocation unit)
  std::vector<uint16_t> binds;  // classes whose class control points must be bound
  uint32_t announcements;       // announcements that came while a connection was open
  uint32_t window_seq;          // start windows opened (a timer names the one it closes)
  uint32_t retry_seq;
  // Starts again of a manager that went away: when the current restart window began
  // (CLOCK_MONOTONIC seconds, 0 none), how many it has had, and whether its end was logged.
  double restart_since;
  uint32_t restarts;
  bool limit_logged;
  // Why the manager has no usable definition (its program missing, say), as the last request
  // for one of its classes found it: a text for the refusal, and what was logged last.
  std::string no_def_cause;
  int no_def_rc, no_def_err;
  // The manager went away after it had been connected: its classes and resources are in
  // recovery until it is connected again, whoever starts it.
  bool recover_on_connect;
  uint32_t watch_seq;  // restarts scheduled for a watched manager (a timer names its own)
};

// A manager that went away is started again by a later request for one of its classes, at most
// kRmRestartLimit times within kRmRestartWindow seconds of the first such start.
constexpr uint32_t kRmRestartLimit = 3;
constexpr double kRmRestartWindow = 300.0;

// The control block of a manager id, or null. The extension is made on first use.
rmc_ext* rmc_of(rsrc_mgr_ctrl* rm);
rsrc_mgr_ctrl* rmc_rm(uint16_t rm_id);

// ---- start-up, locks, start ---------------------------------------------------------------------
// The server socket /var/qk/IW/soc/vk/rmsrv (0660) and its accept handler; the lock and socket
// directories are made root's and not writable by others first.
void qor_make_Unix_server();
// Checks one manager (id >= 0) or all (-1); refresh 1 for a process-controller refresh.
void qor_check_locks(int rm_id, int refresh);
// 1 held, 0 free or not openable, -1 not testable.
int check_rm_lock(rsrc_mgr_ctrl* rm);
void connect_to_rm(rsrc_mgr_ctrl* rm);
// After SIGCHLD.
void qor_bury_them();

// ---- output -------------------------------------------------------------------------------------
// A new one-slot output block of `size` bytes appended to the manager's output queue; the manager
// goes on the command queue.
qord_xcb* qor_get_pkt_buf(rsrc_mgr_ctrl* rm, uint32_t size);
// Writes the manager's output queue (the loop calls it with 0 for each command-queue entry).
void qor_send_cmd(rsrc_mgr_ctrl* rm, int as_write_handler);

// Notification builders.
void queue_client_ID_to_rm(rsrc_mgr_ctrl* rm);
void qor_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl* rm);
void qor_queue_error_to_rm(rsrc_mgr_ctrl* rm, uint32_t kind, uint32_t value);
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl* rm);
// Cluster configuration status to every connected manager that asked for it.
void qor_send_clcfg_status();

// ---- teardown -----------------------------------------------------------------------------------
void qor_connect_clean(rsrc_mgr_ctrl* rm);
void process_disconnect(rsrc_mgr_ctrl* rm);

// ---- parsing ------------------------------------------------------------------------------------
// Parses one complete stream from the manager: 0, or the first failure's code (a positive
// code is dumped to /var/qk/IW/log/vk/rmpe.<s>.<us> and logged with 2610-214).
int parse_rsp_msg(rsrc_mgr_ctrl* rm, const uint8_t* stream, uint32_t len);
// The two dispatches through the code tables.
int qor_process_notify(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len);
int qor_process_response(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len);

// Releases every manager's connection state (tests; the daemon keeps it for its life).
void rmc_unload();

// ---- status -------------------------------------------------------------------------------------
void rmc_status_rows();

// ---- the spine's slots --------------------------------------------------------------------------
// What this group provides of qord_hook (qord/spine/qord_hooks.h): the managers' server,
// shared memory, locks, child reaping, the command queue's sender and the status rows.
extern const struct qord_hooks_t qord_rm_hooks;
