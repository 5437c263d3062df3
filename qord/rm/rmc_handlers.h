// The handlers of the two code tables (rmc_proto.cpp): one per notification and response code.
// Each takes the manager and the bounded message and returns 0, or the result code that
// rejects the rest of the stream.
#pragma once

#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/cdb/cdb.h"

int qornot_shmseg_id(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qornot_rsrcs_undef(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qornot_pattr_mod(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qornot_dattr_mod(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qornot_match_set_change(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qornot_shmseg_exhausted(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qornot_rsrc_moved(rsrc_mgr_ctrl* rm, const rmp::Msg& m);

int qorrsp_validate_hndls(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_bind_rccp(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_enum_rsrc(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_bind_rcp(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_unbind_rcp(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_define_rsrc(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_undefine_rsrc(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_refresh_cfg(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_invoke_action(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_get_attr(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_set_attr(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_online(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_offline(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_reset(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_enable_pattr_not(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_disable_pattr_not(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_start_monitor(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_stop_monitor(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_start_monitor_match(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
int qorrsp_stop_monitor_match(rsrc_mgr_ctrl* rm, const rmp::Msg& m);

// Result codes of the handlers.
enum : int {
  RC_MALFORMED = 2,     // a field lies beyond the message (the stream's length failure)
  RC_BAD_NOTIFY = 100,  // a manager's notification of a code without a handler
  RC_TARGET = 101,
  RC_CLASS = 102,
  RC_RSRC_INDEX = 103,
  RC_NO_INSTANCE = 104,
  RC_TYPE = 105,
  RC_HANDLE_CLASS = 106,
  RC_UNDEF_TWICE = 107,
  RC_CHANGE_KIND = 108,
  RC_BAD_RESPONSE = 200,  // a response of a code without a handler
  RC_NO_COMMAND = 201,
  RC_TARGET_KIND = 202,
  RC_CMD_CLASS = 203,
  RC_CMD_INDEX = 204,
  RC_COMPLETE = 205,
  RC_BIND_CLASS = 206,
  RC_NO_ENTRIES = 207,
  RC_NOT_BINDING = 208,
  RC_NOT_UNBINDING = 209,
  RC_BOUND_HANDLE = 210,
  RC_INDEX_USED = 211,
  RC_NO_RSRC = 212,
  RC_RSRC_MISMATCH = 213,
  RC_ERROR_AND_RESULTS = 214,
  RC_UNBIND_INDEX = 215,
  RC_ENUM_CLASS = 216,
  RC_BIND_FAILED_TWICE = 217,
  RC_BAD_ERROR = 218,
  RC_MOVED_CLASS = 219,
  RC_MOVED_NODE = 220,
  RC_REDIRECTED = 888,
  RC_BIND_TARGET = 999,
  RC_SHM_FAILED = -1,
  RC_SHM_EXHAUSTED = -2,
};
