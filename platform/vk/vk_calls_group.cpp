// Command-group items: undefine into a response slot, invoke an action with a callback. Both
// are answered inside vk_send_cmd_grp_wait_1 through the group's completion calls.
#include <new>

#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_calls_internal.h"
#include "platform/vk/vk_rec.h"

namespace {

using namespace vkcalls;

struct UndefineSlot {
  vk_undefine_rsrc_rsp_t** slot;
};

void undefine_done(void* arg, vk_response_t* rsps, uint32_t n) {
  auto* u = static_cast<UndefineSlot*>(arg);
  *u->slot = nullptr;
  // A response that does not read leaves the slot empty, as a command without an answer.
  if (rsps != nullptr && n > 0 && typed(rsps, n, u->slot) != 0) *u->slot = nullptr;
  vk_free_response_1(rsps);
  delete u;
}

struct ActionItem {
  vk_action_cb_t cb;
  void* arg;
};

void action_done(void* arg, vk_response_t* rsps, uint32_t n) {
  auto* a = static_cast<ActionItem*>(arg);
  for (uint32_t i = 0; rsps != nullptr && i < n; ++i) {
    vk_action_rsp_t* one = nullptr;
    if (typed(&rsps[i], 1, &one) != 0) break;
    // A group does not name its session to its items.
    a->cb(nullptr, one, a->arg);
  }
  vk_free_response_1(rsps);
  delete a;
}

}  // namespace

extern "C" {

int vk_undefine_resource_ap_1(vk_cmd_grp_t g, vk_undefine_rsrc_rsp_t** slot,
                              const qk_resource_handle_t* h, const qk_structured_data_t* args) {
  if (g == nullptr || slot == nullptr || h == nullptr) {
    return set_error(VK_EINVAL, "A client library call was given a bad argument.");
  }
  *slot = nullptr;
  auto* u = new (std::nothrow) UndefineSlot{slot};
  if (u == nullptr) return set_error(VK_ENOMEM, "The client library could not allocate memory.");
  vkrec::Bytes rec = vkrec::undefine(*h, args);
  int rc = vk_add_cmd_2(g, rec.data(), uint32_t(rec.size()), undefine_done, u);
  if (rc != 0) delete u;
  return rc;
}

int vk_invoke_action_ac_1(vk_cmd_grp_t g, vk_action_cb_t cb, void* arg,
                          const qk_resource_handle_t* h, const char* action,
                          const qk_structured_data_t* input) {
  if (g == nullptr || cb == nullptr || h == nullptr || action == nullptr) {
    return set_error(VK_EINVAL, "A client library call was given a bad argument.");
  }
  auto* a = new (std::nothrow) ActionItem{cb, arg};
  if (a == nullptr) return set_error(VK_ENOMEM, "The client library could not allocate memory.");
  vkrec::Bytes rec = vkrec::invoke_handle(qorp::kCmdInvoke, *h, action, input);
  int rc = vk_add_cmd_2(g, rec.data(), uint32_t(rec.size()), action_done, a);
  if (rc != 0) delete a;
  return rc;
}

}  // extern "C"
