// On the README's node an unprivileged local user registers events on the host until qord
// refuses: first on one session (the session's limit), then on a second session of the same
// user (the user's limit). Another user still registers meanwhile. Once the user's sessions end,
// qord's own count of registrations and the heap it holds in use go back to where they were.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "testing/whole_node.h"

namespace {

using qk::testing::Node;
using qk::testing::RunResult;
using qk::testing::WholeNode;

constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 65533;
// qord's limits (qord/events/events.h): what a session, and what a user's sessions, may hold.
constexpr int kPerSession = 4096;
constexpr int kPerUser = 8192;

void no_events(vk_session_t, vk_event_2_t* e, void*) { vk_free_response_1(e); }

// One registration on the host (by selection, or by its handle when given): 0 when recorded,
// else the error number, its text in *why.
int register_one(vk_session_t s, const qk_resource_handle_t* h, std::string* why) {
  vk_reg_event_rsp_t* r = nullptr;
  const char* expr = "PctTotalTimeIdle < 0";
  int rc = h ? vk_reg_event_handle_bp_2(s, &r, 0, h, nullptr, 0, expr, nullptr, no_events, nullptr)
             : vk_reg_event_select_bp_2(s, &r, 0, "ZOV.Host", nullptr, nullptr, 0, expr, nullptr,
                                        no_events, nullptr);
  if (rc != 0 || !r) {
    *why = "call failed " + std::to_string(rc);
    return rc ? rc : -1;
  }
  int err = r[0].vk_error.vk_errnum;
  if (err) *why = r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "";
  vk_free_response_1(r);
  return err;
}

// Registers on `s` until refused (at most `most` tries): how many were recorded, the refusal in
// *why.
int register_until_refused(vk_session_t s, const qk_resource_handle_t* h, int most,
                           std::string* why) {
  int n = 0;
  while (n < most && register_one(s, h, why) == 0) ++n;
  return n;
}

bool become(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

void say(int fd, const std::string& s) {
  std::string line = s + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
}

// The user: two sessions registering until refused, reported line by line on `out`; the
// sessions are held until a byte comes on `in`, then ended.
[[noreturn]] void user(const std::string& root, int in, int out) {
  if (!become(kUser)) _exit(2);
  setenv("QK_ROOT", root.c_str(), 1);
  vk_session_t a = nullptr, b = nullptr;
  if (vk_start_session_2(nullptr, 0, VK_SESSION_OPTS_LOCAL_SCOPE, &a) != 0 ||
      vk_start_session_2(nullptr, 0, VK_SESSION_OPTS_LOCAL_SCOPE, &b) != 0)
    _exit(4);
  vk_enum_rsrc_rsp_t* en = nullptr;
  uint32_t count = 0;
  if (vk_enumerate_resources_bp_1(b, &en, &count, "ZOV.Host", nullptr) != 0 || count == 0 ||
      en[0].vk_rsrc_count == 0)
    _exit(5);
  qk_resource_handle_t host = en[0].vk_rsrc_hndls[0];
  vk_free_response_1(en);
  std::string why;
  int first = register_until_refused(a, nullptr, kPerSession + 10, &why);
  say(out, "session " + std::to_string(first));
  say(out, "why " + why);
  int second = register_until_refused(b, &host, kPerUser + 10, &why);
  say(out, "user " + std::to_string(second));
  say(out, "why " + why);
  char c;
  if (read(in, &c, 1) != 1) _exit(6);
  vk_end_session_1(a);
  vk_end_session_1(b);
  say(out, "ended");
  _exit(0);
}

// One line from the child, waited for as long as its registrations take (each is answered or
// refused; the child's exit ends the wait too).
std::string next_line(int fd, std::string* buf) {
  for (;;) {
    size_t nl = buf->find('\n');
    if (nl != std::string::npos) {
      std::string l = buf->substr(0, nl);
      buf->erase(0, nl + 1);
      return l;
    }
    char b[512];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return "";
    buf->append(b, size_t(n));
  }
}

// Another user's query of the host, run as `uid`: its exit status and output.
RunResult run_as(uid_t uid, const std::string& root) {
  RunResult r;
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    if (!become(uid)) _exit(126);
    setenv("QK_ROOT", root.c_str(), 1);
    unsetenv("QK_CONTACT");
    unsetenv("QK_MANAGEMENT_SCOPE");
    std::string prog = qk::testing::bin_dir() + "/showres-api";
    execl(prog.c_str(), prog.c_str(), "-n", "-s", "ZOV.Host::::OSName", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string buf;
  char b[512];
  for (ssize_t k; (k = read(out[0], b, sizeof b)) > 0;) r.out.append(b, size_t(k));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// qord's counts from its long status: registrations held (made less ended) and the heap it
// holds in use, in KiB; held -1 when the status was not read.
struct Counts {
  long held = -1;
  long heap_kb = -1;
};
Counts counts(const WholeNode& n) {
  Counts c;
  RunResult r = n.run({"kebstatus", "-l", "-s", "qkqor"}, 60000);
  std::smatch m;
  long made = -1, ended = -1;
  if (std::regex_search(r.out, m, std::regex("Events regstrd += +([0-9]+)"))) made = std::stol(m[1]);
  if (std::regex_search(r.out, m, std::regex("Events unregstrd += +([0-9]+)")))
    ended = std::stol(m[1]);
  if (made >= 0 && ended >= 0) c.held = made - ended;
  if (std::regex_search(r.out, m, std::regex("Heap in use: +([0-9]+)K"))) c.heap_kb = std::stol(m[1]);
  return c;
}

TEST(EventLimits, OneUserIsHeldToItsRegistrationsAndTheyAreGivenBackWhenItsSessionsEnd) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  WholeNode n;
  ASSERT_TRUE(n.start()) << n.why();
  ASSERT_EQ(chmod(n.root().c_str(), 0755), 0);  // other users reach the client socket
  RunResult up = n.run({"showres-api", "-n", "-s", "ZOV.Host::::OSName"}, 60000);
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  Counts before = counts(n);
  ASSERT_GE(before.held, 0) << "qord's long status has no registration counters";
  ASSERT_GT(before.heap_kb, 0);

  int down[2], back[2];
  ASSERT_EQ(pipe(down), 0);
  ASSERT_EQ(pipe(back), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(down[1]);
    close(back[0]);
    user(n.root(), down[0], back[1]);
  }
  close(down[0]);
  close(back[1]);
  std::string buf;
  std::string session = next_line(back[0], &buf), why1 = next_line(back[0], &buf);
  std::string owner = next_line(back[0], &buf), why2 = next_line(back[0], &buf);

  // Held: qord counts what the user holds, and another user is still served.
  Counts holding = counts(n);
  RunResult other = run_as(kOther, n.root());
  char go = 'g';
  EXPECT_EQ(write(down[1], &go, 1), 1);
  std::string ended = next_line(back[0], &buf);
  int st = 0;
  waitpid(child, &st, 0);
  close(down[1]);
  close(back[0]);

  EXPECT_EQ(session, "session " + std::to_string(kPerSession));
  EXPECT_NE(why1.find("2610-388"), std::string::npos) << why1;
  EXPECT_NE(why1.find("a session may hold at most 4096 registered events"), std::string::npos)
      << why1;
  EXPECT_EQ(owner, "user " + std::to_string(kPerUser - kPerSession));
  EXPECT_NE(why2.find("2610-389"), std::string::npos) << why2;
  EXPECT_NE(why2.find("one user may hold at most 8192 registered events"), std::string::npos)
      << why2;
  EXPECT_EQ(holding.held, before.held + kPerUser);
  EXPECT_GT(holding.heap_kb, before.heap_kb);
  EXPECT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_EQ(other.out, "OSName::Linux\n");
  EXPECT_EQ(ended, "ended");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  // Ended: qord gives every registration back, and the heap it grew by with them. The
  // sessions' ends are handled as their connections close; poll for qord's counts.
  Counts after;
  bool back_again = Node::poll_until(
      [&] {
        after = counts(n);
        return after.held == before.held &&
               after.heap_kb <= before.heap_kb + (holding.heap_kb - before.heap_kb) / 10;
      },
      60000);
  EXPECT_TRUE(back_again) << "held " << before.held << " -> " << holding.held << " -> "
                          << after.held << "; heap " << before.heap_kb << "K -> "
                          << holding.heap_kb << "K -> " << after.heap_kb << "K";
  std::printf("registrations held %ld -> %ld -> %ld; qord's heap in use %ldK -> %ldK -> %ldK\n",
              before.held, holding.held, after.held, before.heap_kb, holding.heap_kb,
              after.heap_kb);
}

}  // namespace
