// On the README's node an unprivileged local user registers events on the host until qord
// refuses: first on one session (the session's limit), then on further sessions of the same
// user (the user's limit). Another user still registers meanwhile. Once the user's sessions end,
// qord's own count of registrations and the heap it holds in use go back to where they were.
#include <grp.h>
#include <gtest/gtest.h>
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
  if (err) {
    *why = r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "";
    while (!why->empty() && why->back() == '\n') why->pop_back();
  }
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

bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

void say(int fd, const std::string& s) {
  std::string line = s + "\n";
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
}

// Registrations the user's second session makes below its own limit; the third session then
// meets the user's.
constexpr int kSecond = kPerSession - 96;

// The user: a session registering by selection until refused, a second one registering
// kSecond by handle, a third one by handle until refused, reported line by line on `out`; the
// sessions are held until a byte comes on `in`, then ended.
[[noreturn]] void user(const std::string& root, int in, int out) {
  if (!become(kUser)) _exit(2);
  setenv("QK_ROOT", root.c_str(), 1);
  vk_session_t a = nullptr, b = nullptr, c = nullptr;
  if (vk_start_session_2(nullptr, 0, VK_SESSION_OPTS_LOCAL_SCOPE, &a) != 0 ||
      vk_start_session_2(nullptr, 0, VK_SESSION_OPTS_LOCAL_SCOPE, &b) != 0 ||
      vk_start_session_2(nullptr, 0, VK_SESSION_OPTS_LOCAL_SCOPE, &c) != 0)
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
  int second = register_until_refused(b, &host, kSecond, &why);
  int third = register_until_refused(c, &host, kPerUser, &why);
  say(out, "user " + std::to_string(second) + " " + std::to_string(third));
  say(out, "why " + why);
  char go;
  if (read(in, &go, 1) != 1) _exit(6);
  vk_end_session_1(a);
  vk_end_session_1(b);
  vk_end_session_1(c);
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

// Another user registers one event: 0 when it was recorded.
int other_registers(const std::string& root) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!become(kOther)) _exit(126);
    setenv("QK_ROOT", root.c_str(), 1);
    vk_session_t s = nullptr;
    if (vk_start_session_2(nullptr, 0, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) _exit(4);
    std::string why;
    int err = register_one(s, nullptr, &why);
    vk_end_session_1(s);
    _exit(err == 0 ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
  if (std::regex_search(r.out, m, std::regex("Events regstrd += +([0-9]+)")))
    made = std::stol(m[1]);
  if (std::regex_search(r.out, m, std::regex("Events unregstrd += +([0-9]+)")))
    ended = std::stol(m[1]);
  if (made >= 0 && ended >= 0) c.held = made - ended;
  if (std::regex_search(r.out, m, std::regex("Heap in use: +([0-9]+)K")))
    c.heap_kb = std::stol(m[1]);
  return c;
}

// One round of the user: what it got and was told, qord's counts and the host manager's heap
// while it held its registrations, and whether the child ended cleanly.
struct Round {
  std::string session, why1, owner, why2, ended;
  Counts holding;
  long host_holding = -1;
  RunResult other;
  int other_reg = -1;
  bool clean = false;
};

Round user_round(const WholeNode& n) {
  Round r;
  int down[2], back[2];
  if (pipe(down) != 0 || pipe(back) != 0) return r;
  pid_t child = fork();
  if (child < 0) return r;
  if (child == 0) {
    close(down[1]);
    close(back[0]);
    user(n.root(), down[0], back[1]);
  }
  close(down[0]);
  close(back[1]);
  std::string buf;
  r.session = next_line(back[0], &buf);
  r.why1 = next_line(back[0], &buf);
  r.owner = next_line(back[0], &buf);
  r.why2 = next_line(back[0], &buf);
  // Held: qord counts what the user holds; another user is still served and may register.
  r.holding = counts(n);
  r.host_holding = n.heap_kb("ZOV.HostRM");
  r.other = run_as(kOther, n.root());
  r.other_reg = other_registers(n.root());
  char go = 'g';
  if (write(down[1], &go, 1) == 1) r.ended = next_line(back[0], &buf);
  int st = 0;
  waitpid(child, &st, 0);
  close(down[1]);
  close(back[0]);
  r.clean = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return r;
}

void check_round(const Round& r, const Counts& before) {
  EXPECT_EQ(r.session, "session " + std::to_string(kPerSession));
  EXPECT_NE(r.why1.find("2610-388"), std::string::npos) << r.why1;
  EXPECT_NE(r.why1.find("a session may hold at most 4096 registered events"), std::string::npos)
      << r.why1;
  EXPECT_EQ(r.owner, "user " + std::to_string(kSecond) + " " +
                         std::to_string(kPerUser - kPerSession - kSecond));
  EXPECT_NE(r.why2.find("2610-389"), std::string::npos) << r.why2;
  EXPECT_NE(r.why2.find("one user may hold at most 8192 registered events"), std::string::npos)
      << r.why2;
  EXPECT_EQ(r.holding.held, before.held + kPerUser);
  EXPECT_GT(r.holding.heap_kb, before.heap_kb);
  EXPECT_EQ(r.other.status, 0) << r.other.out;
  EXPECT_EQ(r.other.out, "OSName::Linux\n");
  EXPECT_EQ(r.other_reg, 0) << "another user's registration was refused";
  EXPECT_EQ(r.ended, "ended");
  EXPECT_TRUE(r.clean);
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
  long host_before = n.heap_kb("ZOV.HostRM");
  ASSERT_GT(host_before, 0) << "the host manager's long status shows no heap in use";

  // Ended: qord gives every registration back, and the heap it grew by with them (what stays is
  // its pools' and tables' room, kept for the next). The sessions' ends are handled as their
  // connections close, and the manager's match sets end after that: poll for qord's count,
  // then for each heap to read the same twice a second apart.
  auto settled = [](auto read) {
    long now = -1;
    Node::poll_until(
        [&] {
          long was = now;
          qk::testing::sleep_ms(1000);
          now = read();
          return now > 0 && now == was;
        },
        60000);
    return now;
  };
  auto qord_heap = [&] { return counts(n).heap_kb; };
  auto host_heap = [&] { return n.heap_kb("ZOV.HostRM"); };
  auto given_back = [&] {
    return Node::poll_until([&] { return counts(n).held == before.held; }, 60000);
  };

  Round first = user_round(n);
  check_round(first, before);
  EXPECT_TRUE(given_back()) << "qord still counts registrations of the ended sessions";
  long qord1 = settled(qord_heap), host1 = settled(host_heap);
  EXPECT_LE(qord1, before.heap_kb + (first.holding.heap_kb - before.heap_kb) / 5)
      << "qord's heap " << before.heap_kb << "K, holding " << first.holding.heap_kb << "K";
  // The manager lets go of the buffers the burst of requests and answers took, whatever their
  // sizes were (kept, the last and largest would stay in its heap for good).
  EXPECT_LE(host1, host_before + (first.host_holding - host_before) / 5)
      << "the host manager's heap " << host_before << "K, holding " << first.host_holding << "K";

  // A second round ends where the first did: nothing of a round is kept.
  Round second = user_round(n);
  check_round(second, before);
  EXPECT_TRUE(given_back());
  long qord2 = settled(qord_heap), host2 = settled(host_heap);
  EXPECT_LE(qord2, qord1 + (second.holding.heap_kb - before.heap_kb) / 20)
      << "qord's heap after the first round " << qord1 << "K, after the second " << qord2 << "K";
  EXPECT_LE(host2, host1 + std::max(64L, (second.host_holding - host_before) / 20))
      << "the host manager's heap after the first round " << host1 << "K, after the second "
      << host2 << "K";
  Counts after2 = counts(n);
  std::printf(
      "registrations held %ld -> %ld -> %ld; qord's heap in use %ldK, holding %ldK, "
      "after one round %ldK, after two %ldK; the host manager's %ldK, holding %ldK, "
      "after one round %ldK, after two %ldK\n",
      before.held, second.holding.held, after2.held, before.heap_kb, first.holding.heap_kb, qord1,
      qord2, host_before, first.host_holding, host1, host2);
}

}  // namespace
