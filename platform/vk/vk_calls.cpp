// The blocking calls: each sends one command in a group of its own, waits for its last
// response and hands back typed responses (or gives each to a callback inside the call).
#include "platform/vk/vk_calls.h"

#include <cstdlib>

#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_calls_internal.h"
#include "platform/vk/vk_rec.h"

namespace vkcalls {

// Runs one encoded command as a blocking exchange; this function carries out the round trip that
// the single-command calls below share. Such a call checks its arguments, has vkrec build the
// record and passes it to call() or call_each(), which come here for the raw responses, convert
// them with typed() and free the raw array. class_attrs_group() does not come here: it puts three
// to five records in one group, so that a single wait covers them all. A caller here owns *rsps on
// success, and after a failure finds it null with *n zero.
int run_one(vk_session_t s, const vkrec::Bytes& rec, vk_response_t** rsps, uint32_t* n) {
  *rsps = nullptr;
  *n = 0;
  // The group exists only for this command. vk_add_cmd_1 is given the addresses rsps and n, and
  // these are filled in while the group runs, so both must stay valid until the wait below
  // returns.
  vk_cmd_grp_t g = nullptr;
  int rc = vk_start_cmd_grp_1(s, VK_CMD_GRP_OPTS_NONE, &g);
  if (rc != 0) return rc;
  rc = vk_add_cmd_1(g, rec.data(), uint32_t(rec.size()), rsps, n);
  // A group that could not take its command is never sent, so it has to be cancelled here. After
  // the send there is no cancel, whatever the send returned.
  if (rc != 0) {
    vk_cancel_cmd_grp_1(g);
    return rc;
  }
  rc = vk_send_cmd_grp_wait_1(g);
  // A failed wait may already have stored some responses. They are dropped here so that callers
  // can return on a non-zero code without freeing anything.
  if (rc != 0) {
    vk_free_response_1(*rsps);
    *rsps = nullptr;
    *n = 0;
  }
  return rc;
}

// Copies a C array of names into strings. A null array gives an empty list whatever count says,
// and for the definition calls an empty list means all names. A null entry becomes an empty string
// instead of being skipped, so positions and length hold: {"Name", null} with count 2 gives
// {"Name", ""}.
std::vector<std::string> names_of(const char* const* names, uint32_t count) {
  std::vector<std::string> v;
  for (uint32_t i = 0; names != nullptr && i < count; ++i) {
    v.emplace_back(names[i] != nullptr ? names[i] : "");
  }
  return v;
}

// Turns the caller's attributes into the name, type and value that go into a record. vk_at_id is
// not carried over, so the name alone says which attribute is meant. A null array gives an empty
// list even when count is above zero, which is why the change calls reject that pair beforehand.
std::vector<vkrec::AttrValue> values_of(const vk_attribute_t* attrs, uint32_t count) {
  std::vector<vkrec::AttrValue> v;
  for (uint32_t i = 0; attrs != nullptr && i < count; ++i) {
    v.push_back({attrs[i].vk_at_name != nullptr ? attrs[i].vk_at_name : "", attrs[i].vk_at_dtype,
                 attrs[i].vk_at_value});
  }
  return v;
}

}  // namespace vkcalls

namespace {

using namespace vkcalls;

// Covers only the two arguments that the calls returning an array have in common; each call adds
// its own tests for class name, handle, count or attributes.
bool bad_args(vk_session_t s, const void* out) { return s == nullptr || out == nullptr; }

// Records the error for the thread and yields the code to return. The argument checks come before
// any output is written, so a rejected call leaves the caller's *rsp and *count as they were.
int invalid() { return set_error(VK_EINVAL, "A client library call was given a bad argument."); }

// Runs the record and returns every response typed; count may be null (then at least one
// response is required).
template <class T>
int call(vk_session_t s, const vkrec::Bytes& rec, T** out, uint32_t* count) {
  *out = nullptr;
  // The count is zeroed up front and written again only after typed() succeeds, so a failure at
  // any step leaves it at 0.
  if (count != nullptr) *count = 0;
  vk_response_t* rsps = nullptr;
  uint32_t n = 0;
  int rc = run_one(s, rec, &rsps, &n);
  if (rc != 0) return rc;
  // Without a count the caller has no way to learn that the array is empty and will read element
  // 0, so no response at all is an error here. With a count, zero responses is a success with
  // *count 0.
  if (count == nullptr && n == 0) {
    vk_free_response_1(rsps);
    return set_error(VK_EPROTO, "The daemon sent no response to the command.");
  }
  rc = typed(rsps, n, out);
  // The raw array is released whether or not the conversion worked. The typed array must therefore
  // hold nothing that points into it.
  vk_free_response_1(rsps);
  if (rc == 0 && count != nullptr) *count = n;
  return rc;
}

// Runs the record and gives each response, as an array of one, to cb.
template <class T, class CB>
int call_each(vk_session_t s, const vkrec::Bytes& rec, CB cb, void* arg) {
  vk_response_t* rsps = nullptr;
  uint32_t n = 0;
  int rc = run_one(s, rec, &rsps, &n);
  if (rc != 0) return rc;
  // The wait is already over at this point, so the callbacks run one after another on the calling
  // thread, in the order of the array. No responses means the callback is not called and the
  // result is 0. A failed conversion ends the loop, but the callbacks made before it stand: if the
  // third of five fails, two have run and the error is returned.
  for (uint32_t i = 0; i < n && rc == 0; ++i) {
    T* one = nullptr;
    // Each response is converted alone, as an array of one, because the callback owns what it gets
    // and frees it by itself. One shared typed array could not be released piece by piece.
    rc = typed(&rsps[i], 1, &one);
    if (rc == 0) cb(s, one, arg);
  }
  // The raw responses are kept until the last callback has returned, then freed together; the
  // callbacks own only the typed arrays.
  vk_free_response_1(rsps);
  return rc;
}

}  // namespace

extern "C" {

// ---- definitions ------------------------------------------------------------------------------

int vk_qdef_resource_class_bp_1(vk_session_t s, vk_qdef_rsrc_class_rsp_t** rsp, uint32_t* count,
                                uint32_t options, const char* class_name) {
  // class_name is deliberately not checked: null is a valid request here and asks for every class.
  // The attribute, action and value definition calls below do require a class.
  if (bad_args(s, rsp) || count == nullptr) return invalid();
  return call(s, vkrec::qdef(qorp::kCmdQdefClass, options, class_name, 0, {}), rsp, count);
}

int vk_qdef_p_attribute_bp_1(vk_session_t s, vk_qdef_pattr_rsp_t** rsp, uint32_t* count,
                             uint32_t options, const char* class_name, uint32_t selector,
                             const char* const* names, uint32_t name_count) {
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr) return invalid();
  return call(
      s,
      vkrec::qdef(qorp::kCmdQdefPAttr, options, class_name, selector, names_of(names, name_count)),
      rsp, count);
}

int vk_qdef_d_attribute_bp_1(vk_session_t s, vk_qdef_dattr_rsp_t** rsp, uint32_t* count,
                             uint32_t options, const char* class_name, uint32_t selector,
                             const char* const* names, uint32_t name_count) {
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr) return invalid();
  return call(
      s,
      vkrec::qdef(qorp::kCmdQdefDAttr, options, class_name, selector, names_of(names, name_count)),
      rsp, count);
}

int vk_qdef_class_attrs_bp_1(vk_session_t s, uint32_t options, const char* class_name,
                             uint32_t selector, vk_qdef_rsrc_class_rsp_t** classes,
                             uint32_t* class_count, vk_qdef_pattr_rsp_t** pattrs,
                             uint32_t* pattr_count, vk_qdef_dattr_rsp_t** dattrs,
                             uint32_t* dattr_count) {
  // With no resource slots given, the group holds just the three definition commands, and the null
  // selection is never used. Argument checks are left to the shared function.
  return vk_qdef_class_attrs_enum_bp_1(s, options, class_name, selector, nullptr, classes,
                                       class_count, pattrs, pattr_count, dattrs, dattr_count,
                                       nullptr, nullptr);
}

}  // extern "C"

namespace {

// The definitions group of the two calls below; `every_class` asks every class's definition,
// else the named class's alone.
int class_attrs_group(bool every_class, vk_session_t s, uint32_t options, const char* class_name,
                      uint32_t selector, const char* selection, vk_qdef_rsrc_class_rsp_t** classes,
                      uint32_t* class_count, vk_qdef_pattr_rsp_t** pattrs, uint32_t* pattr_count,
                      vk_qdef_dattr_rsp_t** dattrs, uint32_t* dattr_count,
                      vk_enum_rsrc_rsp_t** rsrcs, uint32_t* rsrc_count,
                      const std::vector<std::string>& names = {}, vk_query_rsp_t** values = nullptr,
                      uint32_t* value_count = nullptr) {
  // The optional outputs come in pairs, array and count both given or both null. values also needs
  // rsrcs, because the query is command 4 and the enumeration command 3: with values alone, five
  // commands would be sent and number 3 would be an empty record.
  if (bad_args(s, classes) || pattrs == nullptr || dattrs == nullptr || class_count == nullptr ||
      pattr_count == nullptr || dattr_count == nullptr || class_name == nullptr ||
      (rsrcs == nullptr) != (rsrc_count == nullptr) ||
      (values == nullptr) != (value_count == nullptr) || (values != nullptr && rsrcs == nullptr))
    return invalid();
  *classes = nullptr;
  *pattrs = nullptr;
  *dattrs = nullptr;
  *class_count = *pattr_count = *dattr_count = 0;
  if (rsrcs != nullptr) {
    *rsrcs = nullptr;
    *rsrc_count = 0;
  }
  if (values != nullptr) {
    *values = nullptr;
    *value_count = 0;
  }
  // Commands are sent as a prefix of the table below: the three definitions, then the enumeration,
  // then the query. The order of the table and this count must change together.
  const int count = values != nullptr ? 5 : rsrcs != nullptr ? 4 : 3;
  // The index ties the arrays together: recs[i] is answered in raw[i] and n[i]. The same names go
  // to both attribute kinds and to the query, and an empty list asks for all definitions. Entries
  // 3 and 4 are empty placeholders when not wanted, and count keeps them from being added. The
  // records live until the function returns, so their bytes outlast the wait.
  const vkrec::Bytes recs[5] = {
      vkrec::qdef(qorp::kCmdQdefClass, options, every_class ? nullptr : class_name, 0, {}),
      vkrec::qdef(qorp::kCmdQdefPAttr, options, class_name, selector, names),
      vkrec::qdef(qorp::kCmdQdefDAttr, options, class_name, selector, names),
      rsrcs != nullptr ? vkrec::enumerate(class_name, selection) : vkrec::Bytes{},
      values != nullptr ? vkrec::query_select(true, class_name, selection, names) : vkrec::Bytes{}};
  vk_response_t* raw[5] = {};
  uint32_t n[5] = {};
  vk_cmd_grp_t g = nullptr;
  int rc = vk_start_cmd_grp_1(s, VK_CMD_GRP_OPTS_NONE, &g);
  if (rc != 0) return rc;
  // Stops at the first command that cannot be added. The whole group is then cancelled, so a
  // partly built group is never sent; the outputs are already null and zero, which lets that path
  // return directly.
  for (int i = 0; i < count && rc == 0; ++i)
    rc = vk_add_cmd_1(g, recs[i].data(), uint32_t(recs[i].size()), &raw[i], &n[i]);
  if (rc != 0) {
    vk_cancel_cmd_grp_1(g);
    return rc;
  }
  rc = vk_send_cmd_grp_wait_1(g);
  // Each conversion runs only if everything before it worked, so the first error is the one
  // returned and later outputs keep their null.
  if (rc == 0) rc = typed(raw[0], n[0], classes);
  if (rc == 0) rc = typed(raw[1], n[1], pattrs);
  if (rc == 0) rc = typed(raw[2], n[2], dattrs);
  if (rc == 0 && rsrcs != nullptr) rc = typed(raw[3], n[3], rsrcs);
  // Unlike the other arrays, the values are converted only if the query was answered. With n[4] at
  // 0 the call still succeeds, with *values null and *value_count 0.
  if (rc == 0 && values != nullptr && n[4] > 0) rc = typed(raw[4], n[4], values);
  // Goes through all five slots on success and failure alike. Slots whose command was not added
  // are still null from the initialisation.
  for (vk_response_t* r : raw) vk_free_response_1(r);
  // The result is all or nothing: if, say, the enumeration fails to convert, the three definition
  // arrays already built are released too. The counts need no reset, since they were zeroed at the
  // start and are set only below this block.
  if (rc != 0) {
    vk_free_response_1(*classes);
    vk_free_response_1(*pattrs);
    vk_free_response_1(*dattrs);
    *classes = nullptr;
    *pattrs = nullptr;
    *dattrs = nullptr;
    if (rsrcs != nullptr) {
      vk_free_response_1(*rsrcs);
      *rsrcs = nullptr;
    }
    if (values != nullptr) {
      vk_free_response_1(*values);
      *values = nullptr;
    }
    return rc;
  }
  *class_count = n[0];
  *pattr_count = n[1];
  *dattr_count = n[2];
  if (rsrcs != nullptr) *rsrc_count = n[3];
  if (values != nullptr) *value_count = *values != nullptr ? n[4] : 0;
  return 0;
}

}  // namespace

extern "C" {

// Asks for every class's definition, but attributes and resources only of class_name, which must
// therefore be given. rsrcs and rsrc_count may both be null, which leaves out the enumeration.
int vk_qdef_class_attrs_enum_bp_1(vk_session_t s, uint32_t options, const char* class_name,
                                  uint32_t selector, const char* selection,
                                  vk_qdef_rsrc_class_rsp_t** classes, uint32_t* class_count,
                                  vk_qdef_pattr_rsp_t** pattrs, uint32_t* pattr_count,
                                  vk_qdef_dattr_rsp_t** dattrs, uint32_t* dattr_count,
                                  vk_enum_rsrc_rsp_t** rsrcs, uint32_t* rsrc_count) {
  return class_attrs_group(true, s, options, class_name, selector, selection, classes, class_count,
                           pattrs, pattr_count, dattrs, dattr_count, rsrcs, rsrc_count);
}

// Differs from the call above only in the first argument, which limits the class definitions to
// class_name.
int vk_qdef_own_class_attrs_enum_bp_1(vk_session_t s, uint32_t options, const char* class_name,
                                      uint32_t selector, const char* selection,
                                      vk_qdef_rsrc_class_rsp_t** classes, uint32_t* class_count,
                                      vk_qdef_pattr_rsp_t** pattrs, uint32_t* pattr_count,
                                      vk_qdef_dattr_rsp_t** dattrs, uint32_t* dattr_count,
                                      vk_enum_rsrc_rsp_t** rsrcs, uint32_t* rsrc_count) {
  return class_attrs_group(false, s, options, class_name, selector, selection, classes,
                           class_count, pattrs, pattr_count, dattrs, dattr_count, rsrcs,
                           rsrc_count);
}

int vk_qdef_own_class_named_attrs_enum_bp_1(vk_session_t s, uint32_t options,
                                            const char* class_name, uint32_t selector,
                                            const char* selection, const char* const* names,
                                            uint32_t name_count,
                                            vk_qdef_rsrc_class_rsp_t** classes,
                                            uint32_t* class_count, vk_qdef_pattr_rsp_t** pattrs,
                                            uint32_t* pattr_count, vk_qdef_dattr_rsp_t** dattrs,
                                            uint32_t* dattr_count, vk_enum_rsrc_rsp_t** rsrcs,
                                            uint32_t* rsrc_count) {
  // An empty list would ask for all attributes, the opposite of what this call is for, so at least
  // one name is required.
  if (name_count == 0 || names == nullptr) return invalid();
  return class_attrs_group(false, s, options, class_name, selector, selection, classes,
                           class_count, pattrs, pattr_count, dattrs, dattr_count, rsrcs,
                           rsrc_count, names_of(names, name_count));
}

int vk_qdef_own_class_named_attrs_enum_query_bp_1(
    vk_session_t s, uint32_t options, const char* class_name, const char* selection,
    const char* const* names, uint32_t name_count, vk_qdef_rsrc_class_rsp_t** classes,
    uint32_t* class_count, vk_qdef_pattr_rsp_t** pattrs, uint32_t* pattr_count,
    vk_qdef_dattr_rsp_t** dattrs, uint32_t* dattr_count, vk_enum_rsrc_rsp_t** rsrcs,
    uint32_t* rsrc_count, vk_query_rsp_t** values, uint32_t* value_count) {
  // Here the resources and values are not optional, so null is refused before the shared function
  // could take it as not wanted. A missing rsrc_count or value_count is caught there by the pair
  // rule.
  if (name_count == 0 || names == nullptr || rsrcs == nullptr || values == nullptr)
    return invalid();
  // The selector is fixed at 0, resource attributes, because the query in the same group reads
  // attributes of the selected resources and not of the class.
  return class_attrs_group(false, s, options, class_name, 0, selection, classes, class_count,
                           pattrs, pattr_count, dattrs, dattr_count, rsrcs, rsrc_count,
                           names_of(names, name_count), values, value_count);
}

int vk_qdef_actions_bp_1(vk_session_t s, vk_qdef_actions_rsp_t** rsp, uint32_t* count,
                         uint32_t options, const char* class_name, uint32_t selector,
                         const char* const* names, uint32_t name_count) {
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr) return invalid();
  return call(
      s,
      vkrec::qdef(qorp::kCmdQdefAction, options, class_name, selector, names_of(names, name_count)),
      rsp, count);
}

int vk_qdef_sd_bp_1(vk_session_t s, vk_qdef_sd_rsp_t** rsp, uint32_t* count, uint32_t options,
                    const char* class_name, vk_sd_usage_t usage, const char* const* names,
                    uint32_t name_count) {
  // The usage is range-checked here because it is cast to unsigned and sent in the record's
  // selector position. A value of -1 would otherwise go out as 4294967295. VK_SD_RESET_ARGS is the
  // highest value accepted, so a usage added after it needs this limit moved.
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr || usage < 0 ||
      usage > VK_SD_RESET_ARGS) {
    return invalid();
  }
  return call(s,
              vkrec::qdef(qorp::kCmdQdefSd, options, class_name, uint32_t(usage),
                          names_of(names, name_count)),
              rsp, count);
}

int vk_qdef_valid_values_bp_1(vk_session_t s, vk_qdef_vv_rsp_t** rsp, uint32_t* count,
                              uint32_t options, const char* class_name, vk_vv_usage_t usage,
                              const char* const* names, uint32_t name_count) {
  // Same range rule as for structured data, with VK_VV_RESET_ARGS as the highest usage accepted.
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr || usage < 0 ||
      usage > VK_VV_RESET_ARGS) {
    return invalid();
  }
  return call(s,
              vkrec::qdef(qorp::kCmdQdefVv, options, class_name, uint32_t(usage),
                          names_of(names, name_count)),
              rsp, count);
}

// ---- queries ----------------------------------------------------------------------------------

int vk_enumerate_resources_bp_1(vk_session_t s, vk_enum_rsrc_rsp_t** rsp, uint32_t* count,
                                const char* class_name, const char* selection) {
  // selection is passed on unchecked, since null is allowed and stands for no selection.
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr) return invalid();
  return call(s, vkrec::enumerate(class_name, selection), rsp, count);
}

int vk_query_p_handle_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const qk_resource_handle_t* h,
                           const char* const* names, uint32_t name_count) {
  // The handle is dereferenced while the record is built, so null has to be refused first.
  if (bad_args(s, rsp) || h == nullptr) return invalid();
  // The null count makes call() insist on a response, so after a return of 0 the caller can read
  // (*rsp)[0]. Its vk_error still has to be checked, as the daemon reports the outcome of the
  // command there.
  return call(s, vkrec::query_handle(true, *h, names_of(names, name_count)), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_query_d_handle_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const qk_resource_handle_t* h,
                           const char* const* names, uint32_t name_count) {
  if (bad_args(s, rsp) || h == nullptr) return invalid();
  return call(s, vkrec::query_handle(false, *h, names_of(names, name_count)), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_class_query_p_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const char* class_name,
                          const char* const* names, uint32_t name_count) {
  if (bad_args(s, rsp) || class_name == nullptr) return invalid();
  return call(s, vkrec::query_class(true, class_name, names_of(names, name_count)), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_class_query_d_bp_1(vk_session_t s, vk_query_rsp_t** rsp, const char* class_name,
                          const char* const* names, uint32_t name_count) {
  if (bad_args(s, rsp) || class_name == nullptr) return invalid();
  return call(s, vkrec::query_class(false, class_name, names_of(names, name_count)), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_query_p_select_bp_1(vk_session_t s, vk_query_rsp_t** rsp, uint32_t* count,
                           const char* class_name, const char* selection, const char* const* names,
                           uint32_t name_count) {
  // A selection can match any number of resources, so this query needs a count, unlike the queries
  // by handle or class, which hand back one response.
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr) return invalid();
  return call(s, vkrec::query_select(true, class_name, selection, names_of(names, name_count)), rsp,
              count);
}

// ---- changes ----------------------------------------------------------------------------------

int vk_define_resource_bp_1(vk_session_t s, vk_define_rsrc_rsp_t** rsp, const char* class_name,
                            const vk_attribute_t* attrs, uint32_t count,
                            const qk_structured_data_t* args) {
  // A null array with a count above zero is refused because values_of() would turn it into an
  // empty list, and the resource would be defined without the attributes the caller meant to give.
  // Null with count 0 is accepted and sends none.
  if (bad_args(s, rsp) || class_name == nullptr || (count > 0 && attrs == nullptr)) {
    return invalid();
  }
  return call(s, vkrec::define(class_name, values_of(attrs, count), args), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_set_handle_bp_1(vk_session_t s, vk_set_rsp_t** rsp, const qk_resource_handle_t* h,
                       const vk_attribute_t* attrs, uint32_t count) {
  // The same rule as for a definition: attributes that were counted but not supplied must not
  // become a set command that changes nothing.
  if (bad_args(s, rsp) || h == nullptr || (count > 0 && attrs == nullptr)) return invalid();
  return call(s, vkrec::set_handle(*h, values_of(attrs, count)), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_class_set_bp_1(vk_session_t s, vk_set_rsp_t** rsp, const char* class_name,
                      const vk_attribute_t* attrs, uint32_t count) {
  if (bad_args(s, rsp) || class_name == nullptr || (count > 0 && attrs == nullptr)) {
    return invalid();
  }
  return call(s, vkrec::set_class(class_name, values_of(attrs, count)), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_refresh_config_bp_1(vk_session_t s, vk_refresh_rsp_t** rsp, uint32_t* count,
                           const char* class_name) {
  if (bad_args(s, rsp) || count == nullptr || class_name == nullptr) return invalid();
  return call(s, vkrec::refresh(class_name), rsp, count);
}

// ---- control ----------------------------------------------------------------------------------

int vk_online_bp_2(vk_session_t s, vk_rsrc_rsp_t** rsp, const qk_resource_handle_t* h,
                   const char* const* node_names, uint32_t node_count,
                   const qk_structured_data_t* args) {
  // Only the handle is required. A null node_names gives an empty node list, whatever node_count
  // says.
  if (bad_args(s, rsp) || h == nullptr) return invalid();
  return call(s, vkrec::online(*h, names_of(node_names, node_count), args), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_offline_bp_2(vk_session_t s, vk_rsrc_rsp_t** rsp, vk_offline_opts_t opts,
                    const qk_resource_handle_t* h, const qk_structured_data_t* args) {
  if (bad_args(s, rsp) || h == nullptr) return invalid();
  // opts goes into the record as given, with no check of its bits here.
  return call(s, vkrec::offline(qorp::kCmdOffline, *h, opts, args), rsp,
              static_cast<uint32_t*>(nullptr));
}

int vk_reset_bp_2(vk_session_t s, vk_rsrc_rsp_t** rsp, const qk_resource_handle_t* h,
                  const qk_structured_data_t* args) {
  if (bad_args(s, rsp) || h == nullptr) return invalid();
  return call(s, vkrec::reset(*h, args), rsp, static_cast<uint32_t*>(nullptr));
}

// ---- actions ----------------------------------------------------------------------------------

int vk_invoke_action_bc_1(vk_session_t s, vk_action_cb_t cb, void* arg,
                          const qk_resource_handle_t* h, const char* action,
                          const qk_structured_data_t* input) {
  // arg may be null: it is not read here, only handed back to the callback.
  if (s == nullptr || cb == nullptr || h == nullptr || action == nullptr) return invalid();
  // The response type is named explicitly because it appears in no parameter of call_each(), so
  // the compiler cannot deduce it from the callback.
  return call_each<vk_action_rsp_t>(s, vkrec::invoke_handle(qorp::kCmdInvoke, *h, action, input),
                                    cb, arg);
}

int vk_invoke_class_action_bc_2(vk_session_t s, vk_class_action_cb_2_t cb, void* arg,
                                const char* class_name, const char* action,
                                const char* const* node_names, uint32_t node_count,
                                const qk_structured_data_t* input) {
  if (s == nullptr || cb == nullptr || class_name == nullptr || action == nullptr) {
    return invalid();
  }
  return call_each<vk_class_action_rsp_2_t>(
      s,
      vkrec::invoke_class(qorp::kCmdClassInvoke, class_name, action, input,
                          names_of(node_names, node_count)),
      cb, arg);
}

// ---- typed views ------------------------------------------------------------------------------

int vk_undefine_rsrc_rsp_of_1(const vk_response_t* raw, uint32_t count,
                              vk_undefine_rsrc_rsp_t** out) {
  // Null raw is accepted with count 0, which is how a command without responses looks to a caller
  // that built its own group.
  if (out == nullptr || (count > 0 && raw == nullptr)) return invalid();
  return typed(raw, count, out);
}

int vk_action_rsp_of_1(const vk_response_t* raw, uint32_t count, vk_action_rsp_t** out) {
  // raw is only read: the caller still frees it, and frees the new typed array separately.
  if (out == nullptr || (count > 0 && raw == nullptr)) return invalid();
  return typed(raw, count, out);
}

}  // extern "C"
