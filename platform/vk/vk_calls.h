// The client library's calls for definitions, queries, changes, control and actions, with their
// typed responses. Sessions, command groups and the raw response records are platform/vk/vk.h.
//
// Forms: _bp_ calls block until the command's last response and hand back an array of typed
// responses; _bc_ calls block likewise and give each response to a callback inside the call
// (the callback owns it and frees it with vk_free_response_1); _ap_ and _ac_ calls add one
// command to a command group, whose responses fill the slot (ap) or reach the callback (ac)
// inside vk_send_cmd_grp_wait_1.
//
// Every call returns 0, or a VK_E* code with the thread's current error of the common
// utilities set. Every response begins with vk_errnum_t (vk_errnum 0: success). Response
// arrays are the caller's, released once with vk_free_response_1; everything a response points
// to (texts, values, nested arrays) is released with it.
//
// Values in responses are the common utilities' in-memory objects (cu_types.h).
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"
#include "platform/vk/vk.h"

extern "C" {

// ---- common pieces ------------------------------------------------------------------------------
typedef struct vk_attribute {
  char* vk_at_name;
  int32_t vk_at_id;
  qk_data_type_t vk_at_dtype;
  qk_value_t vk_at_value;
} vk_attribute_t;

typedef struct vk_variety {
  int32_t vk_first;
  int32_t vk_last;
} vk_variety_t;

typedef uint32_t vk_offline_opts_t;
enum : uint32_t { VK_OFFLINE_OPTS_NONE = 0 };  // VK_OFFLINE_OPTS_FAILED (1): platform/vk/vk.h

// ---- definitions --------------------------------------------------------------------------------
typedef struct vk_qdef_rm_entry {
  char* vk_rm_name;
  uint32_t vk_first_key;
  uint32_t vk_last_key;
} vk_qdef_rm_entry_t;

typedef struct vk_qdef_rsrc_class_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_class_props;
  char* vk_class_name;
  uint32_t vk_class_id;
  char* vk_display_name;  // null without descriptions
  char* vk_description;
  char* vk_locator;  // null: the class has no locator attribute
  uint32_t vk_class_pattr_count;
  uint32_t vk_class_dattr_count;
  uint32_t vk_rsrc_pattr_count;
  uint32_t vk_rsrc_dattr_count;
  uint32_t vk_rsrc_action_count;
  uint32_t vk_class_action_count;
  uint32_t vk_error_count;
  uint32_t vk_rm_count;
  vk_qdef_rm_entry_t* vk_rms;
} vk_qdef_rsrc_class_rsp_t;

typedef struct vk_qdef_pattr_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_properties;
  char* vk_program_name;
  char* vk_display_name;
  char* vk_group_name;
  char* vk_description;
  uint32_t vk_id;
  uint32_t vk_group_id;
  qk_data_type_t vk_data_type;
  uint32_t vk_variety_count;
  vk_variety_t* vk_varieties;
  qk_value_t vk_default_value;
} vk_qdef_pattr_rsp_t;

typedef struct vk_qdef_dattr_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_properties;
  char* vk_program_name;
  char* vk_display_name;
  char* vk_group_name;
  char* vk_description;
  uint32_t vk_id;
  uint32_t vk_group_id;
  qk_data_type_t vk_data_type;
  uint32_t vk_variable_type;  // 0 counter, 1 quantity, 2 state, 3 quantum
  uint32_t vk_variety_count;
  vk_variety_t* vk_varieties;
  qk_value_t vk_init_value;
  qk_value_t vk_min_value;  // numbers only (null pointers for pointer types)
  qk_value_t vk_max_value;
  char* vk_expression;
  char* vk_expression_description;
  char* vk_rearm_expression;
  char* vk_rearm_description;
  char* vk_ptx_name;
} vk_qdef_dattr_rsp_t;

typedef struct vk_sd_element_def {
  char* vk_element_name;
  char* vk_display_name;
  char* vk_description;
  qk_data_type_t vk_data_type;
  uint32_t vk_element_index;
} vk_sd_element_def_t;

typedef struct vk_qdef_sd_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_id;
  char* vk_program_name;  // attribute or action name; null for argument definitions
  uint32_t vk_usage;
  uint32_t vk_element_count;
  vk_sd_element_def_t* vk_elements;
} vk_qdef_sd_rsp_t;

typedef struct vk_vv_entry {
  qk_value_t vk_low;
  qk_value_t vk_high;  // a range's upper end (pointer types: unset)
  char* vk_label;
  uint32_t vk_element_index;
  qk_data_type_t vk_element_type;  // the type low and high are held in
} vk_vv_entry_t;

typedef struct vk_qdef_vv_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_id;
  uint32_t vk_usage;
  qk_data_type_t vk_data_type;
  uint32_t vk_count;
  vk_vv_entry_t* vk_entries;
} vk_qdef_vv_rsp_t;

typedef struct vk_action_def {
  uint32_t vk_properties;
  char* vk_action_name;
  char* vk_display_name;
  char* vk_description;
  char* vk_confirm_prompt;
  uint32_t vk_action_id;
  uint32_t vk_variety_count;
  vk_variety_t* vk_varieties;
  uint32_t vk_timeout;
  uint32_t vk_permissions;
} vk_action_def_t;

typedef struct vk_qdef_actions_rsp {
  vk_errnum_t vk_error;
  uint32_t vk_class_id;
  uint32_t vk_action_count;
  vk_action_def_t* vk_actions;
} vk_qdef_actions_rsp_t;

// The classes (class_name null: every class).
int vk_qdef_resource_class_bp_1(vk_session_t s, vk_qdef_rsrc_class_rsp_t** rsp, uint32_t* count,
                                uint32_t options, const char* class_name);
// Attribute definitions of resources (selector 0) or of the class (selector non-zero); no names:
// all of the kind.
int vk_qdef_p_attribute_bp_1(vk_session_t s, vk_qdef_pattr_rsp_t** rsp, uint32_t* count,
                             uint32_t options, const char* class_name, uint32_t selector,
                             const char* const* names, uint32_t name_count);
int vk_qdef_d_attribute_bp_1(vk_session_t s, vk_qdef_dattr_rsp_t** rsp, uint32_t* count,
                             uint32_t options, const char* class_name, uint32_t selector,
                             const char* const* names, uint32_t name_count);
// Every class's definition (as vk_qdef_resource_class_bp_1 of no class) and one class's
// persistent and dynamic attribute definitions (as vk_qdef_p_attribute_bp_1 and
// vk_qdef_d_attribute_bp_1 of no names), in one command group: what a command looks up before it
// names a class's attributes, for one wait instead of three. Each array is as its own call gives
// it; on failure all three are null.
int vk_qdef_class_attrs_bp_1(vk_session_t s, uint32_t options, const char* class_name,
                             uint32_t selector, vk_qdef_rsrc_class_rsp_t** classes,
                             uint32_t* class_count, vk_qdef_pattr_rsp_t** pattrs,
                             uint32_t* pattr_count, vk_qdef_dattr_rsp_t** dattrs,
                             uint32_t* dattr_count);
// Actions of resources (selector 0) or of the class (1).
int vk_qdef_actions_bp_1(vk_session_t s, vk_qdef_actions_rsp_t** rsp, uint32_t* count,
                         uint32_t options, const char* class_name, uint32_t selector,
                         const char* const* names, uint32_t name_count);
// Structured-data definitions of one use; names are attribute or action names (none: all).
int vk_qdef_sd_bp_1(vk_session_t s, vk_qdef_sd_rsp_t** rsp, uint32_t* count, uint32_t options,
                    const char* class_name, vk_sd_usage_t usage, const char* const* names,
                    uint32_t name_count);
int vk_qdef_valid_values_bp_1(vk_session_t s, vk_qdef_vv_rsp_t** rsp, uint32_t* count,
                              uint32_t options, const char* class_name, vk_vv_usage_t usage,
                              const char* const* names, uint32_t name_count);

// ---- queries ------------------------------------------------------------------------------------
typedef struct vk_enum_rsrc_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_class_hndl;
  char* vk_class_name;
  uint32_t vk_rsrc_count;
  qk_resource_handle_t* vk_rsrc_hndls;
} vk_enum_rsrc_rsp_t;

typedef struct vk_query_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_rsrc_hndl;  // the class's own handle for class queries
  char* vk_class_name;
  uint32_t vk_attr_count;
  vk_attribute_t* vk_attrs;
} vk_query_rsp_t;

int vk_enumerate_resources_bp_1(vk_session_t s, vk_enum_rsrc_rsp_t** rsp, uint32_t* count,
                                const char* class_name, const char* selection);
// As vk_qdef_class_attrs_bp_1, with the class's resources enumerated in the same wait (as
// vk_enumerate_resources_bp_1 of `selection`, which may be null): what a command that lists
// resources by class or selection asks before its first query. rsrcs and rsrc_count are both
// null (no enumeration) or both given; on failure every array is null.
int vk_qdef_class_attrs_enum_bp_1(vk_session_t s, uint32_t options, const char* class_name,
                                  uint32_t selector, const char* selection,
                                  vk_qdef_rsrc_class_rsp_t** classes, uint32_t* class_count,
                                  vk_qdef_pattr_rsp_t** pattrs, uint32_t* pattr_count,
                                  vk_qdef_dattr_rsp_t** dattrs, uint32_t* dattr_count,
                                  vk_enum_rsrc_rsp_t** rsrcs, uint32_t* rsrc_count);
// As vk_qdef_class_attrs_enum_bp_1 with the named class's definition alone (as
// vk_qdef_resource_class_bp_1 of class_name) in place of every class's.
int vk_qdef_own_class_attrs_enum_bp_1(vk_session_t s, uint32_t options, const char* class_name,
                                      uint32_t selector, const char* selection,
                                      vk_qdef_rsrc_class_rsp_t** classes, uint32_t* class_count,
                                      vk_qdef_pattr_rsp_t** pattrs, uint32_t* pattr_count,
                                      vk_qdef_dattr_rsp_t** dattrs, uint32_t* dattr_count,
                                      vk_enum_rsrc_rsp_t** rsrcs, uint32_t* rsrc_count);
// As vk_qdef_own_class_attrs_enum_bp_1 with the definitions of the attributes `names` alone (as
// vk_qdef_p_attribute_bp_1 and vk_qdef_d_attribute_bp_1 of those names; name_count >= 1): for a
// command that only needs the attributes it was given.
int vk_qdef_own_class_named_attrs_enum_bp_1(vk_session_t s, uint32_t options,
                                            const char* class_name, uint32_t selector,
                                            const char* selection, const char* const* names,
                                            uint32_t name_count,
                                            vk_qdef_rsrc_class_rsp_t** classes,
                                            uint32_t* class_count, vk_qdef_pattr_rsp_t** pattrs,
                                            uint32_t* pattr_count, vk_qdef_dattr_rsp_t** dattrs,
                                            uint32_t* dattr_count, vk_enum_rsrc_rsp_t** rsrcs,
                                            uint32_t* rsrc_count);
// As vk_qdef_own_class_named_attrs_enum_bp_1 for resource attributes, with the persistent
// attributes `names` of the resources of `selection` asked in the same wait (as
// vk_query_p_select_bp_1): a command that then lists those attributes of each resource it
// enumerated finds them here. A name that is not a persistent attribute of the class leaves
// only an error in *values; the other arrays are as without the query.
int vk_qdef_own_class_named_attrs_enum_query_bp_1(
    vk_session_t s, uint32_t options, const char* class_name, const char* selection,
    const char* const* names, uint32_t name_count, vk_qdef_rsrc_class_rsp_t** classes,
    uint32_t* class_count, vk_qdef_pattr_rsp_t** pattrs, uint32_t* pattr_count,
    vk_qdef_dattr_rsp_t** dattrs, uint32_t* dattr_count, vk_enum_rsrc_rsp_t** rsrcs,
    uint32_t* rsrc_count, vk_query_rsp_t** values, uint32_t* value_count);
// One resource by handle: *rsp is an array of one response (names null / count 0: all).
int vk_query_p_handle_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const qk_resource_handle_t* h,
                           const char* const* names, uint32_t name_count);
int vk_query_d_handle_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const qk_resource_handle_t* h,
                           const char* const* names, uint32_t name_count);
int vk_class_query_p_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const char* class_name,
                          const char* const* names, uint32_t name_count);
int vk_class_query_d_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const char* class_name,
                          const char* const* names, uint32_t name_count);
int vk_query_p_select_bp_1(vk_session_t s, vk_query_rsp_t** rsp, uint32_t* count,
                           const char* class_name, const char* selection, const char* const* names,
                           uint32_t name_count);

// ---- changes ------------------------------------------------------------------------------------
typedef struct vk_error_attr {
  char* vk_at_name;
  vk_errnum_t vk_error;
} vk_error_attr_t;

typedef struct vk_set_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_rsrc_hndl;
  char* vk_class_name;
  uint32_t vk_error_count;  // attributes that could not be changed
  vk_error_attr_t* vk_error_attrs;
} vk_set_rsp_t;

typedef struct vk_define_rsrc_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_class_hndl;
  char* vk_class_name;
  qk_resource_handle_t vk_rsrc_hndl;  // the new resource
} vk_define_rsrc_rsp_t;

typedef struct vk_undefine_rsrc_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_class_hndl;
  char* vk_class_name;
  qk_resource_handle_t vk_rsrc_hndl;  // the resource removed
} vk_undefine_rsrc_rsp_t;

typedef struct vk_refresh_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_class_hndl;
  char* vk_class_name;
} vk_refresh_rsp_t;

// *rsp: an array of one response. Attribute names and types come from the attributes.
int vk_define_resource_bp_1(vk_session_t s, vk_define_rsrc_rsp_t** rsp, const char* class_name,
                            const vk_attribute_t* attrs, uint32_t count,
                            const qk_structured_data_t* args);
int vk_set_handle_bp_1(vk_session_t s, vk_set_rsp_t** rsp, const qk_resource_handle_t* h,
                       const vk_attribute_t* attrs, uint32_t count);
int vk_class_set_bp_1(vk_session_t s, vk_set_rsp_t** rsp, const char* class_name,
                      const vk_attribute_t* attrs, uint32_t count);
int vk_refresh_config_bp_1(vk_session_t s, vk_refresh_rsp_t** rsp, uint32_t* count,
                           const char* class_name);

// ---- control ------------------------------------------------------------------------------------
typedef struct vk_rsrc_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_rsrc_hndl;
} vk_rsrc_rsp_t;

// *rsp: an array of one response.
int vk_online_bp_2(vk_session_t s, vk_rsrc_rsp_t** rsp, const qk_resource_handle_t* h,
                   const char* const* node_names, uint32_t node_count,
                   const qk_structured_data_t* args);
int vk_offline_bp_2(vk_session_t s, vk_rsrc_rsp_t** rsp, vk_offline_opts_t opts,
                    const qk_resource_handle_t* h, const qk_structured_data_t* args);
int vk_reset_bp_2(vk_session_t s, vk_rsrc_rsp_t** rsp, const qk_resource_handle_t* h,
                  const qk_structured_data_t* args);

// ---- actions ------------------------------------------------------------------------------------
typedef struct vk_action_rsp {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_rsrc_hndl;
  char* vk_class_name;
  uint32_t vk_sd_count;
  qk_structured_data_t** vk_sds;
} vk_action_rsp_t;

typedef struct vk_class_action_rsp_2 {
  vk_errnum_t vk_error;
  qk_resource_handle_t vk_class_hndl;
  char* vk_class_name;
  char* vk_node_name;  // the node that answered, or null
  uint32_t vk_sd_count;
  qk_structured_data_t** vk_sds;
} vk_class_action_rsp_2_t;

// The callbacks get each response (an array of one, theirs to free) inside the call.
typedef void (*vk_action_cb_t)(vk_session_t s, vk_action_rsp_t* rsp, void* arg);
typedef void (*vk_class_action_cb_2_t)(vk_session_t s, vk_class_action_rsp_2_t* rsp, void* arg);

int vk_invoke_action_bc_1(vk_session_t s, vk_action_cb_t cb, void* arg,
                          const qk_resource_handle_t* h, const char* action,
                          const qk_structured_data_t* input);
int vk_invoke_class_action_bc_2(vk_session_t s, vk_class_action_cb_2_t cb, void* arg,
                                const char* class_name, const char* action,
                                const char* const* node_names, uint32_t node_count,
                                const qk_structured_data_t* input);

// ---- command-group items ------------------------------------------------------------------------
// *slot is set when the group has run: an array of one response (null when the group did not run or
// its command got no answer).
int vk_undefine_resource_ap_1(vk_cmd_grp_t g, vk_undefine_rsrc_rsp_t** slot,
                              const qk_resource_handle_t* h, const qk_structured_data_t* args);
int vk_invoke_action_ac_1(vk_cmd_grp_t g, vk_action_cb_t cb, void* arg,
                          const qk_resource_handle_t* h, const char* action,
                          const qk_structured_data_t* input);

// Typed views of raw responses (vk_add_cmd_1's), for callers that build their own groups:
// a new typed array of count elements (freed with vk_free_response_1); the raw array stays
// the caller's.
int vk_undefine_rsrc_rsp_of_1(const vk_response_t* raw, uint32_t count,
                              vk_undefine_rsrc_rsp_t** out);
int vk_action_rsp_of_1(const vk_response_t* raw, uint32_t count, vk_action_rsp_t** out);

}  // extern "C"
