// A client for the peer tests and benchmarks that run inside test hosts: registers an event by
// selection over a class in the peer domain, writes every event it gets to a file while a stop
// file is absent, then unregisters and ends.
//
//   qord_event_watch [-m|-l] CLASS SELECTION EXPRESSION REARM OUT_FILE STOP_FILE
//
// -m: the session is in management scope and the registration asks for immediate evaluation;
// -l: the session is in local scope (this node's resources only). Otherwise: peer-domain scope.
// SELECTION and REARM may be empty ("" for none). OUT_FILE gets "registered <id>" once the
// registration is answered (or "error <n> <text>" and the program ends), then one line per event:
//   event <node> <flags, hex> <error> <resource name or -> <value of the first attribute> <ns>
// where ns is the monotonic clock at the callback (the same clock in every test host), and at
// the end "unregistered" (or "error <n> unregister"). The stop file is waited for at most 300 s.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"

namespace {

int out_fd = -1;
std::mutex out_mu;

// One whole line per write: a reader polling the file never sees half of one.
void line(const std::string& text) {
  std::lock_guard<std::mutex> g(out_mu);
  std::string l = text + "\n";
  [[maybe_unused]] ssize_t n = write(out_fd, l.data(), l.size());
}

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string value_text(const vk_attribute_t& a) {
  char buf[64];
  switch (a.vk_at_dtype) {
    case QK_INT32:
      std::snprintf(buf, sizeof buf, "%d", a.vk_at_value.val_int32);
      break;
    case QK_UINT32:
      std::snprintf(buf, sizeof buf, "%u", a.vk_at_value.val_uint32);
      break;
    case QK_INT64:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a.vk_at_value.val_int64));
      break;
    case QK_UINT64:
      std::snprintf(buf, sizeof buf, "%llu",
                    static_cast<unsigned long long>(a.vk_at_value.val_uint64));
      break;
    case QK_FLOAT64:
      std::snprintf(buf, sizeof buf, "%g", a.vk_at_value.val_float64);
      break;
    default:
      return "-";
  }
  return buf;
}

void on_event(vk_session_t, vk_event_2_t* e, void*) {
  int64_t t = mono_ns();
  std::string node = e->vk_node_name && *e->vk_node_name ? e->vk_node_name : "-";
  char head[64];
  std::snprintf(head, sizeof head, " 0x%x %d ", e->vk_event_flags, e->vk_error.vk_errnum);
  std::string value = e->vk_attr_count ? value_text(e->vk_attrs[0]) : "-";
  // The resource's index in its manager (the last word of the handles the test managers give).
  char rsrc[16];
  std::snprintf(rsrc, sizeof rsrc, "%u", e->vk_rsrc_hndl.id[3]);
  vk_free_response_1(e);
  line("event " + node + head + rsrc + " " + value + " " + std::to_string(t));
}

}  // namespace

int main(int argc, char** argv) {
  bool management = argc > 1 && std::strcmp(argv[1], "-m") == 0;
  bool local = argc > 1 && std::strcmp(argv[1], "-l") == 0;
  if (management || local) {
    --argc;
    ++argv;
  }
  if (argc != 7) {
    std::fprintf(
        stderr,
        "usage: qord_event_watch [-m|-l] CLASS SELECTION EXPRESSION REARM OUT_FILE STOP_FILE\n");
    return 2;
  }
  out_fd = ::open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) return 2;
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  vk_session_opts_t scope = management ? VK_SESSION_OPTS_DM_SCOPE
                            : local    ? VK_SESSION_OPTS_LOCAL_SCOPE
                                       : VK_SESSION_OPTS_SR_SCOPE;
  if (int rc = vk_start_session_2(&c, 1, scope, &s); rc != 0) {
    line("error " + std::to_string(rc) + " no session");
    return 1;
  }
  const char* sel = *argv[2] ? argv[2] : nullptr;
  const char* rearm = *argv[4] ? argv[4] : nullptr;
  vk_reg_event_rsp_t* r = nullptr;
  uint32_t opts = (rearm ? uint32_t(VK_REG_OPTS_REARM_EVENT) : 0u) |
                  (management ? uint32_t(VK_REG_OPTS_IMMED_EVAL) : 0u);
  int rc = vk_reg_event_select_bp_2(s, &r, opts, argv[1], sel, nullptr, 0, argv[3], rearm, on_event,
                                    nullptr);
  if (rc != 0 || !r || r[0].vk_error.vk_errnum != 0) {
    line("error " + std::to_string(r ? r[0].vk_error.vk_errnum : rc) + " " +
         (r && r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : ""));
    return 1;
  }
  uint32_t id = r[0].vk_reg_id;
  vk_free_response_1(r);
  line("registered " + std::to_string(id));
  std::thread dispatch([s] { vk_dispatch_1(s, VK_DISPATCH_BLOCK); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (::access(argv[6], F_OK) != 0 && std::chrono::steady_clock::now() < until) usleep(20000);
  vk_unreg_event_rsp_t* u = nullptr;
  rc = vk_unreg_event_bp_1(s, &u, id);
  bool ok = rc == 0 && u && u[0].vk_error.vk_errnum == 0;
  if (u) vk_free_response_1(u);
  vk_end_session_1(s);
  dispatch.join();
  line(ok ? "unregistered" : "error " + std::to_string(rc) + " unregister");
  return ok ? 0 : 1;
}
