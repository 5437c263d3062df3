// A client for the peer tests that run inside test hosts: registers a class event in the peer
// domain, keeps it while a stop file is absent, then unregisters and ends.
//
//   qord_class_reg CLASS EXPRESSION STATUS_FILE STOP_FILE [SELECTION]
//
// With SELECTION the event is registered for the class's resources that the selection picks.
// STATUS_FILE gets "registered <id>" once the registration is answered, "unregistered" at the
// end, or "error <n> <text>"; STATUS_FILE.events one line per event, "event <node> <error>". The
// stop file is waited for at most 300 s. When STOP_FILE.query appears, it is removed and the
// registration's current state asked: the events of the answer, then "query <rc> <error>:<count>
// ...", one pair per answer, follow in STATUS_FILE.events.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"

namespace {

void status(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".new";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
  }
}

// Each event's node and error number, one line each, to STATUS_FILE.events.
void on_event(vk_session_t, vk_event_2_t* e, void* arg) {
  if (FILE* f = std::fopen(static_cast<const std::string*>(arg)->c_str(), "a")) {
    std::fprintf(f, "event %s %d\n", e->vk_node_name ? e->vk_node_name : "-",
                 int(e->vk_error.vk_errnum));
    std::fclose(f);
  }
  vk_free_response_1(e);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: qord_class_reg CLASS EXPRESSION STATUS_FILE STOP_FILE [SELECTION]\n");
    return 2;
  }
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (int rc = vk_start_session_2(&c, 1, VK_SESSION_OPTS_SR_SCOPE, &s); rc != 0) {
    status(argv[3], "error " + std::to_string(rc) + " no session\n");
    return 1;
  }
  vk_reg_event_rsp_t* r = nullptr;
  std::string events = std::string(argv[3]) + ".events";
  int rc = argc == 6 ? vk_reg_event_select_bp_2(s, &r, 0, argv[1], argv[5], nullptr, 0, argv[2],
                                                nullptr, on_event, &events)
                     : vk_reg_class_event_bp_2(s, &r, 0, argv[1], nullptr, 0, argv[2], nullptr,
                                               on_event, &events);
  if (rc != 0 || !r || r[0].vk_error.vk_errnum != 0) {
    status(argv[3], "error " + std::to_string(r ? r[0].vk_error.vk_errnum : rc) + " " +
                        (r && r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "") + "\n");
    return 1;
  }
  uint32_t id = r[0].vk_reg_id;
  vk_free_response_1(r);
  status(argv[3], "registered " + std::to_string(id) + "\n");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  std::string ask = std::string(argv[4]) + ".query";
  while (::access(argv[4], F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    vk_dispatch_1(s, VK_DISPATCH_ONCE);
    // Asked for the registration's current state: the answer's line goes after the events
    // that answer sent so far.
    if (::access(ask.c_str(), F_OK) == 0) {
      ::unlink(ask.c_str());
      vk_query_event_rsp_t* q = nullptr;
      int qrc = vk_query_event_bp_2(s, &q, id);
      std::string line = "query " + std::to_string(qrc);
      if (q)
        for (uint32_t i = 0; i < q[0].vk_rsp_count; ++i)
          line += " " + std::to_string(q[i].vk_error.vk_errnum) + ":" +
                  std::to_string(q[i].vk_event_count);
      if (q) vk_free_response_1(q);
      if (FILE* f = std::fopen(events.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
      }
    }
    usleep(20000);
  }
  vk_unreg_event_rsp_t* u = nullptr;
  rc = vk_unreg_event_bp_1(s, &u, id);
  bool ok = rc == 0 && u && u[0].vk_error.vk_errnum == 0;
  if (u) vk_free_response_1(u);
  vk_end_session_1(s);
  status(argv[3], ok ? "unregistered\n" : "error " + std::to_string(rc) + " unregister\n");
  return ok ? 0 : 1;
}
