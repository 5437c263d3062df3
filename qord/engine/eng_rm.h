// What the command engine needs of the managers' link above it: a manager's state flags, its
// start, its output queue, its pending class binds, holding engine elements until its writes
// drain, and why it has no usable definition. Declared here, where it is called; the managers'
// link (qord/rm) implements it, so that the engine includes nothing of qord/rm.
//
// A manager's control block (rsrc_mgr_ctrl) is the class database's. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qord/cdb/cdb.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_xcb.h"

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

// ---- start and state ----------------------------------------------------------------------------
// 0 launched or nothing to do; -1 refused or failed. A manager that ran before (or whose start
// was attempted) and is gone now is started again within the restart limit; one whose lock is
// held is connected instead.
int qor_start_rm(rsrc_mgr_ctrl* rm);
// Whether the manager went away after it had been connected and its classes and resources are
// in recovery until it is connected again.
bool rmc_recovering(rsrc_mgr_ctrl* rm);
// Whether the manager has a shared-memory segment.
bool rmc_has_segment(rsrc_mgr_ctrl* rm);

// ---- output -------------------------------------------------------------------------------------
// Appends a complete message (copied) as a new output block.
void qor_queue_msg(rsrc_mgr_ctrl* rm, const std::vector<uint8_t>& msg);
// Appends a command tracking block's command buffer (kept: it stays the block's, XCB_F_KEEP).
void qor_queue_cmd_buf(rsrc_mgr_ctrl* rm, qord_xcb* buf);
// Tells the manager that the class's recovery is complete.
void qor_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl* rm, uint16_t class_id);
// Adds a class to the manager's pending class binds (sent once the manager is linked).
void rmc_add_class_bind(rsrc_mgr_ctrl* rm, uint16_t class_id);
// Puts the manager on the command queue unless it is queued or writing.
void rmc_queue_for_send(rsrc_mgr_ctrl* rm);

// ---- holding and definitions --------------------------------------------------------------------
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
