// The client library: sessions with the monitoring daemon, command groups and their
// responses. Record layouts: platform/pmsg/qorp.h; record builders: platform/vk/vk_rec.h.
//
// Every call returns 0 on success; any other value is explained by the thread's current error
// of the common utilities (cu_get_error_1), set by the failing call. A session is used by one
// thread at a time (calls on one session are serialised by the library). Responses arrive while
// a call waits for them: the library has no thread of its own.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

extern "C" {

// ---- return codes -------------------------------------------------------------------------------
enum {
  VK_OK = 0,
  VK_ENOSESSION = 2,   // no session could be established (daemon not reachable, set-up refused)
  VK_EBADSESSION = 3,  // not a session, or one that has failed
  VK_ECONNLOST = 4,    // the connection ended while a call waited
  VK_EPROTO = 5,       // the daemon's message did not read
  VK_ETIMEDOUT = 6,    // no answer in time
  VK_ENOMEM = 15,
  VK_EINVAL = 17,
  VK_EAUTHENT = 39,    // the client could not be authenticated
  VK_EAUTHORIZ = 40,   // the client is not authorised
  VK_ENOVERSION = 41,  // no common protocol version
  VK_ESCOPE = 42,      // the session scope is not available on the daemon
};

// ---- contacts -----------------------------------------------------------------------------------
typedef enum qk_contact_type {
  QK_CONTACT_LOCAL = 0,     // this node's daemon over its Unix socket
  QK_CONTACT_ENV_VAR = 1,   // the target named by QK_CONTACT (unset or empty: this node)
  QK_CONTACT_HOSTNAME = 2,  // qk_name is a host name, optionally ":port"
  QK_CONTACT_IPADDR = 3,    // qk_name is a dotted IPv4 address, optionally ":port"
} qk_contact_type_t;

typedef struct qk_contact {
  qk_contact_type_t qk_type;
  const char* qk_name;
} qk_contact_t;

// Remote contacts use the TCP service "qor" (looked up in /etc/services under the path root
// first) unless the name carries ":port".

// ---- sessions -----------------------------------------------------------------------------------
typedef uint32_t vk_session_opts_t;
enum : uint32_t {
  VK_SESSION_OPTS_NONE = 0,
  VK_SESSION_OPTS_LOCAL_SCOPE = 1,
  VK_SESSION_OPTS_SR_SCOPE = 2,
  VK_SESSION_OPTS_DM_SCOPE = 4,
  VK_SESSION_OPTS_SR_LOCAL_SCOPE = 16,
  VK_SESSION_OPTS_DM_LOCAL_SCOPE = 32,
  VK_SESSION_OPTS_SR_DM_SCOPE = 64,
  VK_SESSION_OPTS_DM_SR_SCOPE = 128,
  VK_SESSION_OPTS_SR_DM_LOCAL_SCOPE = 256,
  VK_SESSION_OPTS_DM_SR_LOCAL_SCOPE = 512,
};

typedef struct vk_session* vk_session_t;

// A session with this node's daemon.
int vk_start_session_1(vk_session_opts_t opts, vk_session_t* session);
// A session with the first contact that answers (count >= 1).
int vk_start_session_2(const qk_contact_t* contacts, uint32_t count, vk_session_opts_t opts,
                       vk_session_t* session);
// Ends a session and releases it (its responses stay the caller's).
int vk_end_session_1(vk_session_t session);

// How a session is set up, when the defaults do not fit.
typedef struct vk_session_params {
  // Protocol versions offered (17 to 19); count 0 starts a version-16 session, which does not
  // negotiate. Default: 19, 18, 17.
  const uint32_t* versions;
  uint32_t version_count;
  // Ask for message protection (versions 18 and up). Default: yes.
  int protection;
  // Milliseconds to wait for each answer, and for a remote connection to be accepted (0: the
  // default of 60 s).
  int timeout_ms;
  // Offer no host-based authentication: the session runs unauthenticated (also when the
  // environment holds QK_SEC_MECH=none).
  int no_host_auth;
} vk_session_params_t;
int vk_start_session_ext_1(const qk_contact_t* contacts, uint32_t count, vk_session_opts_t opts,
                           const vk_session_params_t* params, vk_session_t* session);
// The protocol version the daemon agreed to.
int vk_get_session_version_1(vk_session_t session, uint32_t* version);
// 1 when the session's messages are signed.
int vk_get_session_protected_1(vk_session_t session, int* is_protected);

// ---- responses ----------------------------------------------------------------------------------
typedef struct vk_errnum {
  int32_t vk_errnum;   // 0 success
  char* vk_error_msg;  // the formatted message, or null
  char* vk_ffdc_id;    // the error-capture identifier, or null
} vk_errnum_t;

// One response record as the daemon sent it, with its error decoded. The record bytes (host
// order) stay valid until the array is freed.
typedef struct vk_response {
  vk_errnum_t vk_error;
  uint32_t vk_code;  // code word of the command answered
  uint32_t vk_cmd_id;
  uint32_t vk_complete;  // completion word (bit 0: the last response)
  uint32_t vk_reg_id;
  uint32_t vk_length;
  const uint8_t* vk_record;
} vk_response_t;

// Frees an array of responses (null is ignored).
int vk_free_response_1(void* responses);

// ---- command groups -----------------------------------------------------------------------------
typedef uint32_t vk_cmd_grp_opts_t;
enum : uint32_t { VK_CMD_GRP_OPTS_NONE = 0, VK_CMD_GRP_OPTS_ORDERED = 1 };

typedef struct vk_cmd_grp* vk_cmd_grp_t;

int vk_start_cmd_grp_1(vk_session_t session, vk_cmd_grp_opts_t opts, vk_cmd_grp_t* group);
// Adds one command record (a builder's output; the library sets its command id). When the group
// has run, *responses holds the command's responses (an array of *count, freed with
// vk_free_response_1) in the order they came.
int vk_add_cmd_1(vk_cmd_grp_t group, const void* record, uint32_t length, vk_response_t** responses,
                 uint32_t* count);
// As vk_add_cmd_1, with a completion call instead of a response slot: inside
// vk_send_cmd_grp_wait_1, after the command's last response, done(arg, responses, count) is
// called once (the array is the callee's, freed with vk_free_response_1); with null and 0 when
// the group failed before the command was answered or was cancelled.
int vk_add_cmd_2(vk_cmd_grp_t group, const void* record, uint32_t length,
                 void (*done)(void* arg, vk_response_t* responses, uint32_t count), void* arg);
// Sends the group and waits until every command has had its last response; releases the group.
// A command the daemon refused as a whole group (the connection closes) gives VK_ECONNLOST.
int vk_send_cmd_grp_wait_1(vk_cmd_grp_t group);
// Drops a group that was not sent.
int vk_cancel_cmd_grp_1(vk_cmd_grp_t group);

// ---- events and per-session state (for the event calls of the library) ----------------------
// Called for every incoming record whose code word has bit 0x20000000 (an event), on the thread
// that reads the session (inside vk_send_cmd_grp_wait_1 or vk_wait_events_1). Records are in
// host order. Null: events are dropped.
extern void (*vk_event_hook)(vk_session_t session, const uint8_t* record, uint32_t length);
// Called once when a session ends, before its memory goes (null: none).
extern void (*vk_session_end_hook)(vk_session_t session);
// A word of the event calls' own per session (null until set).
void* vk_get_session_user_1(vk_session_t session);
int vk_set_session_user_1(vk_session_t session, void* user);
// Reads what arrives on the session for up to timeout_ms (0: what is there now) and hands its
// events to vk_event_hook; responses to no outstanding command are dropped. 0 when something was
// read or the time ran out, VK_ECONNLOST when the daemon closed the session.
int vk_wait_events_1(vk_session_t session, int timeout_ms);
// The registration-id split the library announces in its session information: registration
// ids are plain numbers (row mask 0, row shift 0, slot mask all ones, slot shift 0).
enum : uint32_t {
  VK_REG_ROW_MASK = 0,
  VK_REG_ROW_SHIFT = 0,
  VK_REG_SLOT_MASK = 0xFFFFFFFF,
  VK_REG_SLOT_SHIFT = 0,
};

// ---- constants of the command records -----------------------------------------------------------
enum : uint32_t {
  VK_REG_OPTS_NO_REG = 1,
  VK_REG_OPTS_IMMED_EVAL = 2,
  VK_REG_OPTS_REARM_EVENT = 4,
  VK_REG_OPTS_KEEP_REG = 8,
  VK_OFFLINE_OPTS_FAILED = 1,
  VK_QDEF_OPTS_NONE = 0,
  VK_QDEF_OPTS_NODSCRP = 1,
  VK_EVENT_QUERY_EVENT = 0x200,
};

// Properties of a resource class.
enum : uint32_t {
  VK_RSRC_CLASS_HAS_RSRC_INSTS = 0x2,
  VK_RSRC_CLASS_HAS_CTRL_INTERFACE = 0x4,
  VK_RSRC_CLASS_CAN_DEFINE_UNDEFINE = 0x8,
  VK_RSRC_CLASS_MTYPE_SUBDIVIDED = 0x2000,
  VK_RSRC_CLASS_MTYPE_GLOBALIZED = 0x8000,
};
enum : uint32_t { VK_RSRC_PATTR_SELECTABLE = 16 };

// Uses of structured-data and valid-value definition queries.
typedef enum vk_sd_usage {
  VK_SD_CLASS_PATTR = 0,
  VK_SD_RSRC_PATTR = 1,
  VK_SD_CLASS_DATTR = 2,
  VK_SD_RSRC_DATTR = 3,
  VK_SD_RSRC_ACTION_INPUT = 4,
  VK_SD_RSRC_ACTION_RESPONSE = 5,
  VK_SD_CLASS_ACTION_INPUT = 6,
  VK_SD_CLASS_ACTION_RESPONSE = 7,
  VK_SD_ERROR = 8,
  VK_SD_DEFINE_ARGS = 9,
  VK_SD_UNDEFINE_ARGS = 10,
  VK_SD_ONLINE_ARGS = 11,
  VK_SD_OFFLINE_ARGS = 12,
  VK_SD_RESET_ARGS = 13,
} vk_sd_usage_t;

typedef enum vk_vv_usage {
  VK_VV_CLASS_PATTR = 0,
  VK_VV_RSRC_PATTR = 1,
  VK_VV_CLASS_DATTR = 2,
  VK_VV_RSRC_DATTR = 3,
  VK_VV_RSRC_ACTION_INPUT = 4,
  VK_VV_CLASS_ACTION_INPUT = 5,
  VK_VV_ERROR = 6,
  VK_VV_DEFINE_ARGS = 7,
  VK_VV_UNDEFINE_ARGS = 8,
  VK_VV_ONLINE_ARGS = 9,
  VK_VV_OFFLINE_ARGS = 10,
  VK_VV_RESET_ARGS = 11,
} vk_vv_usage_t;

}  // extern "C"
