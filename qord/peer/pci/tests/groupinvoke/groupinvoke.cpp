// A client for the peer tests that run inside test hosts: sends one ordered command group (one
// request of several commands) of N runs of a resource action, in the peer domain, and writes
// each answer to a file. SELECTION is one selection or several separated by ";": command i acts
// on the first resource that selection i (taken round) picks. SELECTION "class" makes every
// command an action of the class itself, in an unordered group (an ordered group holds no
// command for a class).
//
//   qord_group_invoke CLASS SELECTION ACTION N OUT_FILE
//
// OUT_FILE gets one line per answer, "answer <error number> <message>", in the order the
// answers came, then "done <status of the group call>"; or "error <n> <what>" when the resource
// cannot be found.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_rec.h"

namespace {

void write_out(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".new";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
  }
}

void on_answer(vk_session_t, vk_action_rsp_t* r, void* arg) {
  auto* out = static_cast<std::string*>(arg);
  *out += "answer " + std::to_string(r->vk_error.vk_errnum) + " " +
          (r->vk_error.vk_error_msg ? r->vk_error.vk_error_msg : "") + "\n";
  vk_free_response_1(r);
}

void on_class_answer(void* arg, vk_response_t* r, uint32_t n) {
  auto* out = static_cast<std::string*>(arg);
  for (uint32_t i = 0; i < n; ++i)
    *out += "answer " + std::to_string(r[i].vk_error.vk_errnum) + " " +
            (r[i].vk_error.vk_error_msg ? r[i].vk_error.vk_error_msg : "") + "\n";
  if (n == 0) *out += "unanswered\n";
  vk_free_response_1(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: qord_group_invoke CLASS SELECTION ACTION N OUT_FILE\n");
    return 2;
  }
  const char* out_file = argv[5];
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (int rc = vk_start_session_2(&c, 1, VK_SESSION_OPTS_SR_SCOPE, &s); rc != 0) {
    write_out(out_file, "error " + std::to_string(rc) + " no session\n");
    return 1;
  }
  std::vector<qk_resource_handle_t> handles;
  std::string all = argv[2];
  bool of_class = all == "class";
  int rc = 0;
  for (size_t from = 0; !of_class && from <= all.size();) {
    size_t to = all.find(';', from);
    if (to == std::string::npos) to = all.size();
    std::string selection = all.substr(from, to - from);
    from = to + 1;
    vk_enum_rsrc_rsp_t* e = nullptr;
    uint32_t n = 0;
    rc = vk_enumerate_resources_bp_1(s, &e, &n, argv[1], selection.c_str());
    bool found = false;
    for (uint32_t i = 0; rc == 0 && i < n && !found; ++i)
      if (e[i].vk_error.vk_errnum == 0 && e[i].vk_rsrc_count > 0) {
        handles.push_back(e[i].vk_rsrc_hndls[0]);
        found = true;
      }
    if (e) vk_free_response_1(e);
    if (!found) {
      write_out(out_file, "error " + std::to_string(rc) + " no resource for " + selection + "\n");
      vk_end_session_1(s);
      return 1;
    }
  }
  std::string answers;
  vk_cmd_grp_t g = nullptr;
  rc = vk_start_cmd_grp_1(s, of_class ? VK_CMD_GRP_OPTS_NONE : VK_CMD_GRP_OPTS_ORDERED, &g);
  int count = std::atoi(argv[4]);
  for (int i = 0; rc == 0 && i < count; ++i) {
    if (of_class) {
      vkrec::Bytes rec = vkrec::invoke_class(qorp::kCmdClassInvoke, argv[1], argv[3], nullptr, {});
      rc = vk_add_cmd_2(g, rec.data(), uint32_t(rec.size()), on_class_answer, &answers);
    } else {
      rc = vk_invoke_action_ac_1(g, on_answer, &answers, &handles[size_t(i) % handles.size()],
                                 argv[3], nullptr);
    }
  }
  if (rc == 0) rc = vk_send_cmd_grp_wait_1(g);
  write_out(out_file, answers + "done " + std::to_string(rc) + "\n");
  vk_end_session_1(s);
  return rc == 0 ? 0 : 1;
}
