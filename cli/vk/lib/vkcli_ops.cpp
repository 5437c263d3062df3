// Changes, definition and removal of resources, refresh, control requests and actions.
#include <cstdlib>
#include <cstring>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_session.h"
#include "cli/vk/lib/vkcli_session_internal.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_rsp_block.h"

namespace {

// The library's attribute records over built values (names and values stay the builder's).
std::vector<vk_attribute_t> records_of(const vkcli_attr_values& attrs) {
  std::vector<vk_attribute_t> v;
  for (const auto& i : attrs.items) {
    vk_attribute_t a;
    // The cast only fits the library's field type. The pointer leads into attrs, which must stay
    // alive and unchanged while the records are in use.
    a.vk_at_name = const_cast<char*>(i.name.c_str());
    a.vk_at_id = int32_t(i.id);
    a.vk_at_dtype = i.type;
    a.vk_at_value = i.value;
    v.push_back(a);
  }
  return v;
}

// The pointers stay valid only as long as v is neither changed nor destroyed.
std::vector<const char*> c_strs(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  for (const auto& s : v) out.push_back(s.c_str());
  return out;
}

// The answer of a change: the response's own error, then each attribute that was not changed.
int check_set(vk_set_rsp_t* rsp, const char* call_name, const char* rsp_name) {
  int result = 0;
  // An error for the whole response is reported alone; the list of attributes is read only without
  // one. There each refused attribute gets its own report, and a single one makes the result -1.
  if (rsp[0].vk_error.vk_errnum != 0) {
    doQORRspError(rsp[0].vk_error.vk_errnum, call_name, rsp[0].vk_error.vk_error_msg);
    result = -1;
  } else {
    for (uint32_t i = 0; i < rsp[0].vk_error_count; ++i) {
      const vk_error_attr_t& e = rsp[0].vk_error_attrs[i];
      doQORRspError(e.vk_error.vk_errnum, rsp_name, e.vk_error.vk_error_msg);
      result = -1;
    }
  }
  // Freed last, because the error texts passed on above belong to the response.
  vk_free_response_1(rsp);
  return result;
}

}  // namespace

int vkcli_set_res_attrs(vkcli_session* s, const qk_resource_handle_t* h,
                        const vkcli_attr_values& attrs) {
  std::vector<vk_attribute_t> recs = records_of(attrs);
  vk_set_rsp_t* rsp = nullptr;
  int rc = vk_set_handle_bp_1(vkcli_vk_session(s), &rsp, h, recs.data(), uint32_t(recs.size()));
  // A nonzero return means the call itself failed, and rsp is then neither read nor freed. Errors
  // inside an answer that did arrive are left to check_set.
  if (rc != 0) {
    doQORError("vk_set_handle_bp", rc);
    return -1;
  }
  return check_set(rsp, "vk_set_handle_bp", "vk_set_handle_bp");
}

int vkcli_set_cls_attrs(vkcli_session* s, const char* cls, const vkcli_attr_values& attrs) {
  std::vector<vk_attribute_t> recs = records_of(attrs);
  vk_set_rsp_t* rsp = nullptr;
  int rc = vk_class_set_bp_1(vkcli_vk_session(s), &rsp, cls, recs.data(), uint32_t(recs.size()));
  if (rc != 0) {
    doQORError("vk_set_class_bp", rc);
    return -1;
  }
  return check_set(rsp, "vk_class_set_bp", "vk_class_set_bp");
}

int vkcli_define_resource(vkcli_session* s, const char* cls, const vkcli_attr_values& attrs,
                          const qk_structured_data_t* arg, qk_resource_handle_t* out) {
  std::vector<vk_attribute_t> recs = records_of(attrs);
  vk_define_rsrc_rsp_t* rsp = nullptr;
  int rc = vk_define_resource_bp_1(vkcli_vk_session(s), &rsp, cls, recs.data(),
                                   uint32_t(recs.size()), arg);
  if (rc != 0) {
    doQORError("vk_define_resources_bp", rc);
    return -1;
  }
  int result = 0;
  int err = rsp[0].vk_error.vk_errnum;
  // An undefined class is reported by the name the caller gave instead of the response's text.
  // *out is written only on success, so callers must not read it after -1.
  if (err == qorp::kErrClassUndefined) {
    result = vkcli_class_not_defined(cls);
  } else if (err != 0) {
    doQORRspError(err, "vk_define_resources_bp", rsp[0].vk_error.vk_error_msg);
    result = -1;
  } else {
    *out = rsp[0].vk_rsrc_hndl;
  }
  vk_free_response_1(rsp);
  return result;
}

int vkcli_undefine_resources(vkcli_session* s, const std::vector<qk_resource_handle_t>& handles,
                             const qk_structured_data_t* arg, std::vector<uint8_t>* marks) {
  // marks runs parallel to handles, and a 1 means that a removal was confirmed. It is cleared
  // first, so each early return leaves only zeros for the handles not removed.
  marks->assign(handles.size(), 0);
  // With nothing to remove, no command group is started and the result is success.
  if (handles.empty()) return 0;
  vk_cmd_grp_t g = nullptr;
  int rc = vk_start_cmd_grp_1(vkcli_vk_session(s), VK_CMD_GRP_OPTS_NONE, &g);
  if (rc != 0) {
    doQORError("vk_start_cmd_grp", rc);
    return -1;
  }
  // Sized once before the loop, because the library is given the address of each slot and fills it
  // later. Growing the vector meanwhile would move the slots.
  std::vector<vk_undefine_rsrc_rsp_t*> slots(handles.size(), nullptr);
  size_t queued = 0;
  int result = 0;
  for (size_t i = 0; i < handles.size(); ++i) {
    rc = vk_undefine_resource_ap_1(g, &slots[i], &handles[i], arg);
    if (rc != 0) {
      doQORError("vk_undefine_resource_ap", rc);
      result = -1;
      // A request that cannot be queued does not hold back the others; the result stays -1 even if
      // all of those succeed.
      continue;
    }
    ++queued;
  }
  // A group without requests is cancelled instead of sent. As handles is not empty here, each
  // request has already been reported as failed.
  if (queued == 0) {
    vk_cancel_cmd_grp_1(g);
    return -1;
  }
  rc = vk_send_cmd_grp_wait_1(g);
  if (rc != 0) {
    doQORError("vk_send_cmd_grp_wait", rc);
    // A failed send is reported once for the whole group, and the slots are released without being
    // read, so marks stays all 0.
    for (auto* p : slots) vk_free_response_1(p);
    return -1;
  }
  for (auto* slot : slots) {
    uint32_t n = vk_rsp_block_count(slot);
    // One slot may hold several responses, so each is checked on its own, and a failed one does
    // not stop the rest.
    for (uint32_t r = 0; r < n; ++r) {
      int err = slot[r].vk_error.vk_errnum;
      if (err != 0) {
        doQORRspError(err, "vk_undefine_resources_bp", slot[r].vk_error.vk_error_msg);
        result = -1;
        continue;
      }
      for (size_t k = 0; k < handles.size(); ++k) {
        // Responses are matched by handle and not by position. Passing over entries already marked
        // lets duplicates work: with handles {A, A}, two confirmed removals mark both entries
        // instead of the first one twice.
        if (!(*marks)[k] && cu_rsrcs_are_same_1(&slot[r].vk_rsrc_hndl, &handles[k])) {
          (*marks)[k] = 1;
          break;
        }
      }
    }
    vk_free_response_1(slot);
  }
  return result;
}

int vkcli_refresh(vkcli_session* s, const char* cls) {
  vk_refresh_rsp_t* rsp = nullptr;
  uint32_t n = 0;
  int rc = vk_refresh_config_bp_1(vkcli_vk_session(s), &rsp, &n, cls);
  if (rc != 0) {
    doQORError("vk_refresh_bp", rc);
    return -1;
  }
  int result = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Each failed entry is reported separately, so one refresh can print several errors and still
    // returns a single -1.
    if (rsp[i].vk_error.vk_errnum == 0) continue;
    doQORRspError(rsp[i].vk_error.vk_errnum, "vk_refresh_bp", rsp[i].vk_error.vk_error_msg);
    result = -1;
  }
  vk_free_response_1(rsp);
  return result;
}

namespace {
// Shared by the online, offline and reset requests, each of which acts on one resource, so only
// the first response is read. When rc is not 0, rsp is left untouched.
int check_ctl(int rc, vk_rsrc_rsp_t* rsp, const char* function) {
  if (rc != 0) {
    doQORError(function, rc);
    return -1;
  }
  int result = 0;
  if (rsp[0].vk_error.vk_errnum != 0) {
    doQORRspError(rsp[0].vk_error.vk_errnum, function, rsp[0].vk_error.vk_error_msg);
    result = -1;
  }
  vk_free_response_1(rsp);
  return result;
}
}  // namespace

int vkcli_online(vkcli_session* s, const qk_resource_handle_t* h,
                 const std::vector<std::string>& nodes, const qk_structured_data_t* arg) {
  std::vector<const char*> n = c_strs(nodes);
  vk_rsrc_rsp_t* rsp = nullptr;
  // An empty node list is passed as null with count 0. The vector n has to outlive the call, as
  // must the strings in nodes that it points to.
  int rc = vk_online_bp_2(vkcli_vk_session(s), &rsp, h, n.empty() ? nullptr : n.data(),
                          uint32_t(n.size()), arg);
  return check_ctl(rc, rsp, "vk_online_bp");
}

int vkcli_offline(vkcli_session* s, const qk_resource_handle_t* h, bool failed,
                  const qk_structured_data_t* arg) {
  vk_rsrc_rsp_t* rsp = nullptr;
  int rc = vk_offline_bp_2(
      vkcli_vk_session(s), &rsp,
      failed ? uint32_t(VK_OFFLINE_OPTS_FAILED) : uint32_t(VK_OFFLINE_OPTS_NONE), h, arg);
  return check_ctl(rc, rsp, "vk_offline_bp");
}

int vkcli_reset(vkcli_session* s, const qk_resource_handle_t* h, const qk_structured_data_t* arg) {
  vk_rsrc_rsp_t* rsp = nullptr;
  int rc = vk_reset_bp_2(vkcli_vk_session(s), &rsp, h, arg);
  return check_ctl(rc, rsp, "vk_reset_bp");
}

// ---- actions ----------------------------------------------------------------------------------

namespace {

// Carries the caller's callback through the library's untyped argument. It lives on the stack of
// the invoking function, so it may be used only while that call is running.
struct ActionCall {
  vkcli_session* s;
  vkcli_action_cb cb;
  void* arg;
};

void on_action(vk_session_t, vk_action_rsp_t* rsp, void* arg) {
  auto* c = static_cast<ActionCall*>(arg);
  vkcli_action_result r;
  // The response's error is handed on, not reported here; the callback has to look at errnum and
  // decide.
  r.errnum = rsp[0].vk_error.vk_errnum;
  r.error_text = rsp[0].vk_error.vk_error_msg;
  r.handle = rsp[0].vk_rsrc_hndl;
  for (uint32_t i = 0; i < rsp[0].vk_sd_count; ++i) r.results.push_back(rsp[0].vk_sds[i]);
  c->cb(c->s, c->arg, r);
  // The response goes away as soon as the callback returns, so the callback must copy whatever it
  // wants to keep that points into it.
  vk_free_response_1(rsp);
}

// Same path as on_action, except that the handle is that of the class and the result also names
// the node that answered.
void on_class_action(vk_session_t, vk_class_action_rsp_2_t* rsp, void* arg) {
  auto* c = static_cast<ActionCall*>(arg);
  vkcli_action_result r;
  r.errnum = rsp[0].vk_error.vk_errnum;
  r.error_text = rsp[0].vk_error.vk_error_msg;
  r.handle = rsp[0].vk_class_hndl;
  r.node_name = rsp[0].vk_node_name;
  for (uint32_t i = 0; i < rsp[0].vk_sd_count; ++i) r.results.push_back(rsp[0].vk_sds[i]);
  c->cb(c->s, c->arg, r);
  vk_free_response_1(rsp);
}

}  // namespace

// A return of 0 says only that the call went through. Errors of single responses reach the
// callback, so the caller must collect them there, for example through arg.
int vkcli_invoke_action(vkcli_session* s, const qk_resource_handle_t* h, const char* action,
                        const qk_structured_data_t* input, vkcli_action_cb cb, void* arg) {
  ActionCall c{s, cb, arg};
  int rc = vk_invoke_action_bc_1(vkcli_vk_session(s), on_action, &c, h, action, input);
  if (rc != 0) {
    doQORError("vk_invoke_action_bc", rc);
    return -1;
  }
  return 0;
}

int vkcli_invoke_class_action(vkcli_session* s, const char* cls, const char* action,
                              const std::vector<std::string>& nodes,
                              const qk_structured_data_t* input, vkcli_action_cb cb, void* arg) {
  ActionCall c{s, cb, arg};
  // Holds the node names for the whole call and must not go out of scope before it returns.
  std::vector<const char*> n = c_strs(nodes);
  int rc = vk_invoke_class_action_bc_2(vkcli_vk_session(s), on_class_action, &c, cls, action,
                                       n.empty() ? nullptr : n.data(), uint32_t(n.size()), input);
  if (rc != 0) {
    doQORError("vk_invoke_class_action_bc", rc);
    return -1;
  }
  return 0;
}
