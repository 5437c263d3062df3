// A client for the tests that run inside test hosts: sends, in one unordered command group, the
// definitions of every class and of a class's persistent and dynamic attributes, an enumeration
// of that class's resources by a selection and, unless NAMES is "-", a select query of those
// names (comma-separated) for the same selection. A command-line lister that checks names and
// shows values asks this in one wait.
//
//   qord_group_query SCOPE CLASS SELECTION NAMES
//
// SCOPE is "local", "sr" (peer domain) or "dm" (management domain). Prints, once the group has
// ended, one line per command in the group's order: "cmd <index> <responses> <error numbers of
// the responses, comma-separated>"; "handles 3 ..." with the resources the enumeration found and
// "handles 4 ..." with those the query answered for (each sorted); then "done <status of the
// group call>". Exits 0 when the group ran.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_rec.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qord_group_query SCOPE CLASS SELECTION NAMES\n");
    return 2;
  }
  const std::string scope = argv[1];
  uint32_t opts = 0;
  if (scope == "local") opts = VK_SESSION_OPTS_LOCAL_SCOPE;
  if (scope == "sr") opts = VK_SESSION_OPTS_SR_SCOPE;
  if (scope == "dm") opts = VK_SESSION_OPTS_DM_SCOPE;
  if (opts == 0) {
    std::fprintf(stderr, "qord_group_query: unknown scope %s\n", argv[1]);
    return 2;
  }
  const char* cls = argv[2];
  const char* selection = argv[3];
  std::vector<std::string> names;
  if (std::strcmp(argv[4], "-") != 0) {
    std::string all = argv[4];
    for (size_t from = 0; from <= all.size();) {
      size_t to = all.find(',', from);
      if (to == std::string::npos) to = all.size();
      names.push_back(all.substr(from, to - from));
      from = to + 1;
    }
  }
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (int rc = vk_start_session_2(&c, 1, opts, &s); rc != 0) {
    std::printf("error %d no session\n", rc);
    return 1;
  }
  std::vector<vkrec::Bytes> recs = {
      vkrec::qdef(qorp::kCmdQdefClass, 0, nullptr, 0, {}),
      vkrec::qdef(qorp::kCmdQdefPAttr, 0, cls, 0, {}),
      vkrec::qdef(qorp::kCmdQdefDAttr, 0, cls, 0, {}),
      vkrec::enumerate(cls, selection),
  };
  if (!names.empty()) recs.push_back(vkrec::query_select(true, cls, selection, names));
  std::vector<vk_response_t*> raw(recs.size(), nullptr);
  std::vector<uint32_t> n(recs.size(), 0);
  vk_cmd_grp_t g = nullptr;
  int rc = vk_start_cmd_grp_1(s, VK_CMD_GRP_OPTS_NONE, &g);
  for (size_t i = 0; rc == 0 && i < recs.size(); ++i)
    rc = vk_add_cmd_1(g, recs[i].data(), uint32_t(recs[i].size()), &raw[i], &n[i]);
  if (rc == 0) rc = vk_send_cmd_grp_wait_1(g);
  for (size_t i = 0; rc == 0 && i < recs.size(); ++i) {
    std::string errs;
    for (uint32_t k = 0; k < n[i]; ++k)
      errs += (k ? "," : "") + std::to_string(raw[i][k].vk_error.vk_errnum);
    std::printf("cmd %zu %u %s\n", i, n[i], errs.c_str());
  }
  // The resources the enumeration found and those the query answered for, each set sorted.
  constexpr size_t kHandle = qorp::kRspHandle, kEnumCount = qorp::kRspEnumCount,
                   kEnumHandles = qorp::kRspEnumHandles;
  auto text = [](const qk_resource_handle_t& h) {
    char b[64];
    std::snprintf(b, sizeof b, "%04x.%04x.%08x.%08x.%08x.%08x", h.header, h.field1, h.id[0],
                  h.id[1], h.id[2], h.id[3]);
    return std::string(b);
  };
  for (size_t i = 3; rc == 0 && i < recs.size(); ++i) {
    std::vector<std::string> found;
    for (uint32_t k = 0; k < n[i]; ++k) {
      vkrec::Response x{raw[i][k].vk_record, raw[i][k].vk_length};
      if (raw[i][k].vk_error.vk_errnum != 0) continue;
      // The empty last answer (error 0, completion bits 1 and 2) ends a selection's slot whose
      // last expected answer found nothing after others had answered: it names no resource.
      if (x.u32(qorp::kRspComplete) & 2) continue;
      if (i == 3) {
        for (uint32_t e = 0; e < x.u32(kEnumCount); ++e)
          found.push_back(text(x.handle(kEnumHandles + qorp::kHandleSize * e)));
      } else {
        found.push_back(text(x.handle(kHandle)));
      }
    }
    std::sort(found.begin(), found.end());
    std::string line = "handles " + std::to_string(i);
    for (const std::string& h : found) line += " " + h;
    std::printf("%s\n", line.c_str());
  }
  for (vk_response_t* r : raw) vk_free_response_1(r);
  std::printf("done %d\n", rc);
  std::fflush(stdout);
  vk_end_session_1(s);
  return rc == 0 ? 0 : 1;
}
