// The session part of the client-command library: the session with the local qord, the cache
// of class definitions, attribute lists and structured-data arguments built from name/value
// texts, queries, enumeration, changes, actions and control requests.
//
// Every call that fails has reported already (phase-2 ERROR lines, or a catalog text in phase
// 1) and recorded its exit code; callers only decide whether to go on (-k).
//
// Ownership: definitions handed out (the *_def views) point into the session's cache and stay
// valid until vkcli_end_session. Query results (vkcli_attr_list) point into response blocks the
// library keeps until the process ends. Built values (vkcli_attr_values, vkcli_sd_value) are
// the caller's and free themselves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/cu/cu_types.h"

struct vkcli_session;

// ---- session ---------------------------------------------------------------------------------
// The session scope from QK_MANAGEMENT_SCOPE: a signed number with automatic base (conversion
// stops at the first other character); 1 local (1), 2 peer domain (2), 3 management domain (4),
// 4 management domain with peer domain and local (512); anything else or unset: none (0).
uint32_t vkcli_session_scope();
// Opens the session (one contact of type "from the environment", the scope above). 0, or -1
// after doQORError("vk_start_session").
int vkcli_start_session(vkcli_session** out);
// Frees the definition cache, then ends the session (a failure is reported; commands ignore
// the result). Null is ignored.
int vkcli_end_session(vkcli_session* s);

// ---- definitions -----------------------------------------------------------------------------
// Structured-data usages (what a definition describes).
enum {
  VKCLI_SD_CLASS_PATTR = 0,
  VKCLI_SD_RSRC_PATTR = 1,
  VKCLI_SD_CLASS_DATTR = 2,
  VKCLI_SD_RSRC_DATTR = 3,
  VKCLI_SD_RSRC_ACTION_IN = 4,
  VKCLI_SD_RSRC_ACTION_RSP = 5,
  VKCLI_SD_CLASS_ACTION_IN = 6,
  VKCLI_SD_CLASS_ACTION_RSP = 7,
  VKCLI_SD_ERROR_IN = 8,
  VKCLI_SD_DEFINE_ARG = 9,
  VKCLI_SD_UNDEFINE_ARG = 10,
  VKCLI_SD_ONLINE_ARG = 11,
  VKCLI_SD_OFFLINE_ARG = 12,
  VKCLI_SD_RESET_ARG = 13,
};

// Kinds of attribute definitions.
enum { VKCLI_ATTR_PERSISTENT = 1, VKCLI_ATTR_DYNAMIC = 2 };

struct vkcli_variety {
  int32_t first;
  int32_t last;
};

struct vkcli_class_def {
  const char* name;
  uint32_t id;
  uint32_t properties;
  const char* display_name;  // may be null
  const char* description;
  const char* locator;
  uint32_t class_pattr_count, class_dattr_count, class_action_count;
  uint32_t rsrc_pattr_count, rsrc_dattr_count, rsrc_action_count;
  uint32_t error_count;
  uint32_t rm_count;
  const char* rm_name;  // the first resource manager, or null
  uint32_t rm_first_key, rm_last_key;
};

// One attribute definition, persistent or dynamic (the dynamic fields are zero/null for
// persistent ones).
struct vkcli_attr_def {
  int kind = VKCLI_ATTR_PERSISTENT;
  bool persistent = true;
  const char* program_name = nullptr;
  const char* display_name = nullptr;
  const char* group_name = nullptr;
  const char* description = nullptr;
  uint32_t properties = 0;
  uint32_t id = 0;
  uint32_t group_id = 0;
  qk_data_type_t type = QK_UNKNOWN;
  std::vector<vkcli_variety> varieties;
  qk_value_t value{};  // persistent: default value; dynamic: initial value
  // dynamic only
  uint32_t variable_type = 0;
  qk_value_t min{}, max{};
  const char* expression = nullptr;
  const char* expression_description = nullptr;
  const char* rearm_expression = nullptr;
  const char* rearm_description = nullptr;
  const char* perf_name = nullptr;
};

struct vkcli_action_def {
  const char* name = nullptr;
  const char* display_name = nullptr;
  const char* description = nullptr;
  const char* confirm_prompt = nullptr;
  uint32_t properties = 0;
  uint32_t id = 0;
  std::vector<vkcli_variety> varieties;
  uint32_t timeout = 0;
  uint32_t permissions = 0;
};

struct vkcli_sd_element_def {
  const char* name = nullptr;
  const char* display_name = nullptr;
  const char* description = nullptr;
  qk_data_type_t type = QK_UNKNOWN;
  uint32_t index = 0;
};
struct vkcli_sd_def {
  uint32_t id = 0;
  const char* program_name = nullptr;
  uint32_t usage = 0;
  std::vector<vkcli_sd_element_def> elements;
};

// The definition of a class by name / id (loads the class list on first use); message 10 when
// there is none (with "" for an id). Returns 0 or -1; *def may be null when not wanted.
int vkcli_get_class_defs_by_name_i(vkcli_session* s, const char* cls, const vkcli_class_def** def);
int vkcli_get_class_defs_by_id_i(vkcli_session* s, uint32_t id, const vkcli_class_def** def);
// The name of the class with that id (message 10 with "" when unknown).
int vkcli_get_class_name(vkcli_session* s, uint32_t id, std::string* name);
// Every class, in the daemon's order.
int vkcli_get_all_classes(vkcli_session* s, std::vector<const vkcli_class_def*>* out);

// Attribute definitions of resources / of the class: persistent first, then dynamic; unknown
// names give message 18. descriptions: fetch display names and descriptions.
int vkcli_get_attr_def(vkcli_session* s, const char* cls, const char* name, bool descriptions,
                       vkcli_attr_def* out);
int vkcli_get_class_attr_def(vkcli_session* s, const char* cls, const char* name, bool descriptions,
                             vkcli_attr_def* out);
// Every definition of a kind, in definition order (class: the class's own attributes).
int vkcli_get_attr_defs(vkcli_session* s, const char* cls, bool class_attrs, int kind,
                        bool descriptions, std::vector<vkcli_attr_def>* out);
// Persistent definitions only; an unknown name is an ERROR line with message 18.
int vkcli_get_p_res_attr_def(vkcli_session* s, const char* cls, const char* name,
                             vkcli_attr_def* out);
int vkcli_get_p_cls_attr_def(vkcli_session* s, const char* cls, const char* name,
                             vkcli_attr_def* out);

// Action definitions (message 45 when the class does not define it).
int vkcli_get_class_action_def(vkcli_session* s, const char* cls, const char* action,
                               bool descriptions, vkcli_action_def* out = nullptr);
int vkcli_get_resource_action_def(vkcli_session* s, const char* cls, const char* action,
                                  bool descriptions, vkcli_action_def* out = nullptr);
// Every action definition of the class (class actions or resource actions), error-free
// elements only.
int vkcli_get_action_defs(vkcli_session* s, const char* cls, bool class_actions, bool descriptions,
                          std::vector<vkcli_action_def>* out);

// The structured-data definition of a usage: for usages 0-7 the one whose program name is
// `name` (none: -1 without a message), for 9-13 the first of the usage (none: -1 without a
// message). Usage 8 and others are refused.
int vkcli_get_sd_def(vkcli_session* s, const char* cls, int usage, bool descriptions,
                     const char* name, vkcli_sd_def* out);

// Valid values of a use (vk_vv_usage_t numbering, 0 to 11): of the attribute or action `name`
// for the uses 0 to 5, of the command's arguments for 7 to 11 (name unused). Usage 6 is
// refused. No valid values: an empty list and success. Labels come with descriptions.
struct vkcli_vv_entry {
  qk_value_t low{};
  qk_value_t high{};
  const char* label = nullptr;
  uint32_t element_index = 0;
  qk_data_type_t element_type = QK_UNKNOWN;
};
int vkcli_get_vv_def(vkcli_session* s, const char* cls, int usage, bool descriptions,
                     const char* name, std::vector<vkcli_vv_entry>* out);

// ---- attribute lists and queries -------------------------------------------------------------
// Expansion flags: the operand's wildcard flag and "leave out quantum variables".
enum { VKCLI_EXPAND_WILDCARD = 0x1, VKCLI_EXPAND_NO_QUANTUM = 0x2 };
int vkcli_expand_res_attr_list(vkcli_session* s, const char* cls, unsigned flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* out);
int vkcli_expand_cls_attr_list(vkcli_session* s, const char* cls, unsigned flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* out);

// One attribute value of a query result.
struct vkcli_attr {
  std::string name;
  qk_data_type_t type = QK_UNKNOWN;
  qk_value_t value{};
};
struct vkcli_attr_list {
  std::vector<vkcli_attr> attrs;
  const vkcli_attr* find(const std::string& name) const;
};
// Queries the persistent names first, then the dynamic ones ("Name", "Variety", "NodeList",
// "ResourceHandle" count as persistent for resources, "Variety" for classes).
int vkcli_query_attr_rh(vkcli_session* s, const char* cls, const qk_resource_handle_t* h,
                        const std::vector<std::string>& names, vkcli_attr_list* out);
int vkcli_query_attr_class(vkcli_session* s, const char* cls, const std::vector<std::string>& names,
                           vkcli_attr_list* out);

// The handles of the resources of a class matching a selection (null: all), in the order
// received. Fails when an element had an error or nothing was found (message 24 unless -i);
// the handles of the good elements are returned all the same.
int vkcli_get_rsrc_list(vkcli_session* s, const char* cls, const char* selection,
                        std::vector<qk_resource_handle_t>* out);
// As vkcli_get_rsrc_list, with the class's definition and its resource (or class,
// class_attrs) attribute definitions fetched in the same wait when the session has not fetched
// them yet: for a command that names attributes of the resources it lists. With `names` (the
// attribute names as given, none a wildcard) only those attributes' definitions come; the
// look-ups of other names, and of names the class does not define, fetch the full lists then.
int vkcli_get_rsrc_list_and_defs(vkcli_session* s, const char* cls, const char* selection,
                                 bool class_attrs, std::vector<qk_resource_handle_t>* out,
                                 const std::vector<std::string>* names = nullptr);

// ---- values built from texts -------------------------------------------------------------------
// Attribute values for a change or a define (owns its values).
struct vkcli_attr_values {
  struct Item {
    std::string name;
    uint32_t id = 0;
    qk_data_type_t type = QK_UNKNOWN;
    qk_value_t value{};
  };
  std::vector<Item> items;
  vkcli_attr_values() = default;
  vkcli_attr_values(const vkcli_attr_values&) = delete;
  vkcli_attr_values& operator=(const vkcli_attr_values&) = delete;
  ~vkcli_attr_values();
  void clear();
};
// From (name, value) texts: each name's persistent definition (message 18), the value parsed
// with its type (and the structured-data definition named after the attribute for QK_SD_PTR
// and QK_SD_PTR_ARRAY), text left after the value: message 14. All pairs are tried.
int vkcli_build_res_attr_values(vkcli_session* s, const char* cls,
                                const std::vector<std::string>& pairs, vkcli_attr_values* out);
int vkcli_build_cls_attr_values(vkcli_session* s, const char* cls,
                                const std::vector<std::string>& pairs, vkcli_attr_values* out);

// A structured-data value (owned).
struct vkcli_sd_value {
  qk_structured_data_t* sd = nullptr;
  vkcli_sd_value() = default;
  vkcli_sd_value(const vkcli_sd_value&) = delete;
  vkcli_sd_value& operator=(const vkcli_sd_value&) = delete;
  ~vkcli_sd_value();
  qk_structured_data_t* get() const { return sd; }
  void reset(qk_structured_data_t* p = nullptr);
};
// A structured-data argument from (name, value) texts: typed (names are data type names,
// message 47), or by the definition of the usage (action input: the action's; arguments: the
// first of the usage), names outside it giving message 46 (action input) or 44 (arguments);
// "(TYPE)" names append elements after the defined ones.
int vkcli_build_sd(vkcli_session* s, const char* cls, int usage, const char* action, bool typed,
                   const std::vector<std::string>& pairs, vkcli_sd_value* out);
inline int vkcli_build_sd_value(vkcli_session* s, const char* cls, int usage, const char* action,
                                const std::vector<std::string>& pairs, vkcli_sd_value* out) {
  return vkcli_build_sd(s, cls, usage, action, false, pairs, out);
}
// Frees a structured-data value built here (the shared empty constants are left alone).
void vkcli_free_sd_value(qk_structured_data_t* sd);

// Writes the elements of sd as "<d>name<d>value" each: typed, the type names; else the names
// of the usage's definition (elements outside it as "(TYPE)"). Returns 0, or -1 (nothing
// written) when the definition is not available.
int vkcli_format_sd_by_name(vkcli_session* s, const char* cls, int usage, const char* action,
                            const char* delimiter, bool typed, FILE* out,
                            const qk_structured_data_t* sd);

// ---- changes, actions, control -----------------------------------------------------------------
int vkcli_set_res_attrs(vkcli_session* s, const qk_resource_handle_t* h,
                        const vkcli_attr_values& attrs);
int vkcli_set_cls_attrs(vkcli_session* s, const char* cls, const vkcli_attr_values& attrs);
int vkcli_define_resource(vkcli_session* s, const char* cls, const vkcli_attr_values& attrs,
                          const qk_structured_data_t* arg, qk_resource_handle_t* out);
// One command group for all the handles; (*marks)[i] is 1 for each handle removed.
int vkcli_undefine_resources(vkcli_session* s, const std::vector<qk_resource_handle_t>& handles,
                             const qk_structured_data_t* arg, std::vector<uint8_t>* marks);
int vkcli_refresh(vkcli_session* s, const char* cls);
int vkcli_online(vkcli_session* s, const qk_resource_handle_t* h,
                 const std::vector<std::string>& nodes, const qk_structured_data_t* arg);
int vkcli_offline(vkcli_session* s, const qk_resource_handle_t* h, bool failed,
                  const qk_structured_data_t* arg);
int vkcli_reset(vkcli_session* s, const qk_resource_handle_t* h, const qk_structured_data_t* arg);

// One answer of an action, given to the command's callback inside the call that runs it.
struct vkcli_action_result {
  int errnum = 0;
  const char* error_text = nullptr;
  qk_resource_handle_t handle{};    // resource actions
  const char* node_name = nullptr;  // class actions
  std::vector<const qk_structured_data_t*> results;
};
using vkcli_action_cb = void (*)(vkcli_session* s, void* arg, const vkcli_action_result& r);
int vkcli_invoke_action(vkcli_session* s, const qk_resource_handle_t* h, const char* action,
                        const qk_structured_data_t* input, vkcli_action_cb cb, void* arg);
int vkcli_invoke_class_action(vkcli_session* s, const char* cls, const char* action,
                              const std::vector<std::string>& nodes,
                              const qk_structured_data_t* input, vkcli_action_cb cb, void* arg);
