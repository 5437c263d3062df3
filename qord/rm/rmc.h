// Resource-manager control of qord: which managers run (their locks), starting them, the
// server socket on which a starting manager announces itself, the connect-and-retry sequence,
// each manager's queue of outgoing messages and its incoming streams, child reaping, and what
// happens to the work outstanding on a manager when it goes away. The byte format is the
// manager protocol's (platform/rmf/protocol/rmp_codec.h); the handlers of the notifications
// and responses are in rmc_ntf.cpp and rmc_rsp.cpp; shared memory in rmc_shm.h.
//
// A manager's control block (rsrc_mgr_ctrl) is made by the class-database reader; its
// connection state lives in the rmc_ext this module hangs on ctl_ext. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "qord/cdb/cdb.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_xcb.h"

struct seg_ctrl;
struct ctb;

// State flags of a manager (rsrc_mgr_ctrl::state_flags; 0x1 and 0x1000 come from the reader).
enum : uint16_t {
  RMC_CONNECTING = 0x0002,
  RMC_CONNECTED = 0x0004,
  RMC_RETRY = 0x0008,
  RMC_LINKED = 0x0010,
  RMC_QUEUED = 0x0040,
  RMC_WRITE_PENDING = 0x0080,
  RMC_WINDOW = 0x0100,
  RMC_STREAM_ERROR = 0x0200,
  RMC_ATTEMPTED = 0x0400,
  RMC_DISCONNECTED = 0x0800,
};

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
// 0 launched or nothing to do; -1 refused or failed. A manager that ran before (or whose start
// was attempted) and is gone now is started again within the restart limit; one whose lock is
// held is connected instead.
int qor_start_rm(rsrc_mgr_ctrl* rm);
// After SIGCHLD.
void qor_bury_them();

// ---- output -------------------------------------------------------------------------------------
// A new one-slot output block of `size` bytes appended to the manager's output queue; the manager
// goes on the command queue.
qord_xcb* qor_get_pkt_buf(rsrc_mgr_ctrl* rm, uint32_t size);
// Appends a complete message (copied) as a new output block.
void qor_queue_msg(rsrc_mgr_ctrl* rm, const std::vector<uint8_t>& msg);
// Appends a command tracking block's command buffer (kept: it stays the block's, XCB_F_KEEP).
void qor_queue_cmd_buf(rsrc_mgr_ctrl* rm, qord_xcb* buf);
// Writes the manager's output queue (the loop calls it with 0 for each command-queue entry).
void qor_send_cmd(rsrc_mgr_ctrl* rm, int as_write_handler);

// Notification builders.
void queue_client_ID_to_rm(rsrc_mgr_ctrl* rm);
void qor_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl* rm);
void qor_queue_error_to_rm(rsrc_mgr_ctrl* rm, uint32_t kind, uint32_t value);
void qor_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl* rm, uint16_t class_id);
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl* rm);
// Adds a class to the manager's pending class binds (sent once the manager is linked).
void rmc_add_class_bind(rsrc_mgr_ctrl* rm, uint16_t class_id);
// Puts the manager on the command queue unless it is queued or writing.
void rmc_queue_for_send(rsrc_mgr_ctrl* rm);
// Cluster configuration status to every connected manager that asked for it.
void qor_send_clcfg_status();

// ---- what the command engine asks of a manager's state ----------------------------------------
// Drops the pending class binds (nothing can be started or connected to take them).
void rmc_drop_class_binds(rsrc_mgr_ctrl* rm);
// Holds a command-engine element until the manager's write queue drains; rmc_take_held gives
// back every held element (in order) once it has.
void rmc_hold_until_drained(rsrc_mgr_ctrl* rm, qord_qlink* element);
qord_qlink* rmc_take_held(rsrc_mgr_ctrl* rm);
// Why the manager has no usable definition: the refusal text, kept for answers. rmc_note_no_def
// is true when the cause (rc, err) differs from the one noted last, so the caller logs it once.
bool rmc_note_no_def(rsrc_mgr_ctrl* rm, std::string cause, int rc, int err);
void rmc_clear_no_def(rsrc_mgr_ctrl* rm);
std::string rmc_no_def_cause(const rsrc_mgr_ctrl* rm);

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

// ---- hooks of later layers (null: nothing to tell) ----------------------------------------------
struct rsrc_inst;
// Match sets: a change the manager reported (change in the layer's codes 2, 5, 3), and a start
// answer (status 0 started, 2 error, 4 moved).
extern void (*rmc_match_change_hook)(uint16_t class_id, const qk_resource_handle_t& h, uint32_t id1,
                                     uint32_t id2, uint32_t change);
extern void (*rmc_match_start_hook)(ctb* b, const qk_resource_handle_t* h, uint32_t n,
                                    uint32_t status, uint64_t node);
// Resources reported undefined (or whose bind failed).
extern void (*rmc_undefined_hook)(const qk_resource_handle_t* h, uint32_t count);
// A resource moved to another node (its instance is marked).
extern void (*rmc_moved_hook)(rsrc_inst* ri, uint16_t node);
// The node number of a node id in the peer domain (0xffff unknown); null outside a domain.
extern uint16_t (*rmc_node_number_of_id)(uint64_t node_id);
