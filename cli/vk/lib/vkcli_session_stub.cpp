// Placeholder until the client library calls exist: every session fails as "no session".
#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_session.h"

uint32_t vkcli_session_scope() { return 0; }
int vkcli_start_session(vkcli_session** out) {
  *out = nullptr;
  doQORError("vk_start_session", 2);
  return -1;
}
int vkcli_end_session(vkcli_session*) { return 0; }
int vkcli_get_class_defs_by_name_i(vkcli_session*, const char*, const vkcli_class_def**) {
  return -1;
}
int vkcli_get_class_defs_by_id_i(vkcli_session*, uint32_t, const vkcli_class_def**) { return -1; }
int vkcli_get_class_name(vkcli_session*, uint32_t, std::string*) { return -1; }
int vkcli_get_all_classes(vkcli_session*, std::vector<const vkcli_class_def*>*) { return -1; }
int vkcli_get_attr_def(vkcli_session*, const char*, const char*, bool, vkcli_attr_def*) {
  return -1;
}
int vkcli_get_class_attr_def(vkcli_session*, const char*, const char*, bool, vkcli_attr_def*) {
  return -1;
}
int vkcli_get_attr_defs(vkcli_session*, const char*, bool, int, bool,
                        std::vector<vkcli_attr_def>*) {
  return -1;
}
int vkcli_get_p_res_attr_def(vkcli_session*, const char*, const char*, vkcli_attr_def*) {
  return -1;
}
int vkcli_get_p_cls_attr_def(vkcli_session*, const char*, const char*, vkcli_attr_def*) {
  return -1;
}
int vkcli_get_class_action_def(vkcli_session*, const char*, const char*, bool, vkcli_action_def*) {
  return -1;
}
int vkcli_get_resource_action_def(vkcli_session*, const char*, const char*, bool,
                                  vkcli_action_def*) {
  return -1;
}
int vkcli_get_action_defs(vkcli_session*, const char*, bool, bool, std::vector<vkcli_action_def>*) {
  return -1;
}
int vkcli_get_sd_def(vkcli_session*, const char*, int, bool, const char*, vkcli_sd_def*) {
  return -1;
}
int vkcli_expand_res_attr_list(vkcli_session*, const char*, unsigned,
                               const std::vector<std::string>&, std::vector<std::string>*) {
  return -1;
}
int vkcli_expand_cls_attr_list(vkcli_session*, const char*, unsigned,
                               const std::vector<std::string>&, std::vector<std::string>*) {
  return -1;
}
const vkcli_attr* vkcli_attr_list::find(const std::string&) const { return nullptr; }
int vkcli_query_attr_rh(vkcli_session*, const char*, const qk_resource_handle_t*,
                        const std::vector<std::string>&, vkcli_attr_list*) {
  return -1;
}
int vkcli_query_attr_class(vkcli_session*, const char*, const std::vector<std::string>&,
                           vkcli_attr_list*) {
  return -1;
}
int vkcli_get_rsrc_list(vkcli_session*, const char*, const char*,
                        std::vector<qk_resource_handle_t>*) {
  return -1;
}
vkcli_attr_values::~vkcli_attr_values() {}
void vkcli_attr_values::clear() {}
int vkcli_build_res_attr_values(vkcli_session*, const char*, const std::vector<std::string>&,
                                vkcli_attr_values*) {
  return -1;
}
int vkcli_build_cls_attr_values(vkcli_session*, const char*, const std::vector<std::string>&,
                                vkcli_attr_values*) {
  return -1;
}
vkcli_sd_value::~vkcli_sd_value() {}
void vkcli_sd_value::reset(qk_structured_data_t*) {}
int vkcli_build_sd(vkcli_session*, const char*, int, const char*, bool,
                   const std::vector<std::string>&, vkcli_sd_value*) {
  return -1;
}
void vkcli_free_sd_value(qk_structured_data_t*) {}
int vkcli_format_sd_by_name(vkcli_session*, const char*, int, const char*, const char*, bool, FILE*,
                            const qk_structured_data_t*) {
  return -1;
}
int vkcli_set_res_attrs(vkcli_session*, const qk_resource_handle_t*, const vkcli_attr_values&) {
  return -1;
}
int vkcli_set_cls_attrs(vkcli_session*, const char*, const vkcli_attr_values&) { return -1; }
int vkcli_define_resource(vkcli_session*, const char*, const vkcli_attr_values&,
                          const qk_structured_data_t*, qk_resource_handle_t*) {
  return -1;
}
int vkcli_undefine_resources(vkcli_session*, const std::vector<qk_resource_handle_t>&,
                             const qk_structured_data_t*, std::vector<uint8_t>*) {
  return -1;
}
int vkcli_refresh(vkcli_session*, const char*) { return -1; }
int vkcli_online(vkcli_session*, const qk_resource_handle_t*, const std::vector<std::string>&,
                 const qk_structured_data_t*) {
  return -1;
}
int vkcli_offline(vkcli_session*, const qk_resource_handle_t*, bool, const qk_structured_data_t*) {
  return -1;
}
int vkcli_reset(vkcli_session*, const qk_resource_handle_t*, const qk_structured_data_t*) {
  return -1;
}
int vkcli_invoke_action(vkcli_session*, const qk_resource_handle_t*, const char*,
                        const qk_structured_data_t*, vkcli_action_cb, void*) {
  return -1;
}
int vkcli_invoke_class_action(vkcli_session*, const char*, const char*,
                              const std::vector<std::string>&, const qk_structured_data_t*,
                              vkcli_action_cb, void*) {
  return -1;
}
