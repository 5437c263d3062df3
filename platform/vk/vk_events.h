// The client library's event calls: registering events with the monitoring daemon, ending and
// querying registrations, and delivering the events to the callbacks given at registration
// (vk_dispatch_1, typically on a thread of its own per session).
//
// Events are read by whichever thread reads the session (a dispatch loop, or any call that waits
// for its responses) and queued per session; callbacks run only inside vk_dispatch_1, in the
// order the events arrived. A callback owns the event it is given and frees it with
// vk_free_response_1. After vk_unreg_event_bp_1 has returned no callback of that registration
// starts any more (one already running on another thread has finished).
//
// Every call returns 0, or a VK_E* code with the thread's current error of the common utilities
// set. Responses are arrays released with vk_free_response_1.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "platform/cu/cu_types.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"

extern "C" {

// ---- events ------------------------------------------------------------------------------------
typedef uint32_t vk_event_flags_t;
enum : uint32_t {
  VK_EVENT_RE_ARM = 0x1,          // the rearm expression held
  VK_EVENT_EXPR_FALSE = 0x2,      // sent although the expression is false
  VK_EVENT_IMMED_EVAL = 0x4,      // the registration's immediate evaluation
  VK_EVENT_REFRESH = 0x8,         // first value after monitoring was interrupted
  VK_EVENT_MISSING_PATTR = 0x10,  // a return attribute has no value
  VK_EVENT_UNASSIGN = 0x20,       // the resource leaves the registration
  VK_EVENT_UNASSIGN_UNDEF = 0x40,
  VK_EVENT_UNASSIGN_NO_MATCH = 0x80,
  VK_EVENT_UNASSIGN_NO_GROUP = 0x100,
  // VK_EVENT_QUERY_EVENT 0x200: platform/vk/vk.h
  VK_EVENT_ASSIGN_RESOURCE = 0x400,
  VK_EVENT_ASSIGN_NEW_RESOURCE = 0x800,
};

typedef struct vk_event_2 {
  vk_errnum_t vk_error;  // 0: an event; else an error of the registration's monitoring
  uint32_t vk_reg_id;
  uint32_t vk_code;  // the record's code (resource or class event)
  vk_event_flags_t vk_event_flags;
  struct timeval vk_timestamp;
  qk_resource_handle_t vk_rsrc_hndl;  // the class's own handle for class events
  char* vk_class_name;
  char* vk_node_name;  // where the event happened (null from protocol-16 daemons)
  uint32_t vk_attr_count;
  vk_attribute_t* vk_attrs;  // [0] the registered attribute, then the return attributes
} vk_event_2_t;

typedef void (*vk_event_cb_2_t)(vk_session_t session, vk_event_2_t* event, void* arg);

// ---- registration -------------------------------------------------------------------------------
typedef struct vk_reg_event_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_reg_id;  // the registration's id (valid when vk_errnum is 0)
} vk_reg_event_rsp_t;

// Options: VK_REG_OPTS_NO_REG (check only), VK_REG_OPTS_IMMED_EVAL, VK_REG_OPTS_REARM_EVENT,
// VK_REG_OPTS_KEEP_REG (platform/vk/vk.h). `rearm` null: none. *rsp is an array of one response.
int vk_reg_event_select_bp_2(vk_session_t s, vk_reg_event_rsp_t** rsp, uint32_t options,
                             const char* class_name, const char* selection,
                             const char* const* attrs, uint32_t attr_count, const char* expr,
                             const char* rearm, vk_event_cb_2_t cb, void* arg);
int vk_reg_event_handle_bp_2(vk_session_t s, vk_reg_event_rsp_t** rsp, uint32_t options,
                             const qk_resource_handle_t* handle, const char* const* attrs,
                             uint32_t attr_count, const char* expr, const char* rearm,
                             vk_event_cb_2_t cb, void* arg);
int vk_reg_class_event_bp_2(vk_session_t s, vk_reg_event_rsp_t** rsp, uint32_t options,
                            const char* class_name, const char* const* attrs, uint32_t attr_count,
                            const char* expr, const char* rearm, vk_event_cb_2_t cb, void* arg);

typedef struct vk_unreg_event_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_reg_id;
} vk_unreg_event_rsp_t;
int vk_unreg_event_bp_1(vk_session_t s, vk_unreg_event_rsp_t** rsp, uint32_t reg_id);

// The current state of a registration: the daemon evaluates the registration's resources and
// sends each result as an event flagged VK_EVENT_QUERY_EVENT (to the registration's callback);
// the responses say how many events each answer stands for.
typedef struct vk_query_event_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_reg_id;
  uint32_t vk_event_count;
  uint32_t vk_rsp_count;  // elements in the array (the same in each)
} vk_query_event_rsp_t;
int vk_query_event_bp_2(vk_session_t s, vk_query_event_rsp_t** rsp, uint32_t reg_id);

// ---- delivery -----------------------------------------------------------------------------------
enum : int {
  VK_DISPATCH_ONCE = 0,   // deliver what has arrived (reading what waits now) and return
  VK_DISPATCH_BLOCK = 1,  // deliver until the session ends
};
// Blocking form: returns VK_ECONNLOST (4) when the session was ended by vk_end_session_1 (an
// orderly end), VK_EBADSESSION when the daemon closed it or it failed. Once form: 0.
int vk_dispatch_1(vk_session_t s, int mode);

}  // extern "C"

// Decoding of one event record (host order), for the library and its tests: a new event (free
// with vk_free_response_1), or null when the record does not read.
vk_event_2_t* vk_event_decode(const uint8_t* rec, uint32_t len);
