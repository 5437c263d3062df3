// qk_nsinit is process 1 of a test node only: it refuses every other place (by hand, a pid
// namespace it shares with its caller, a host set-up in namespaces it shares), and as process 1
// it refuses requests that would reach beyond the processes it serves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;
using qk::testing::RunResult;

std::string outer() {
  std::string s;
  for (const char* k : {"pid", "mnt", "uts", "net", "ipc"})
    s += std::string(s.empty() ? "" : ",") + k + "=" +
         std::to_string(qk::testing::namespace_inode(k));
  return s;
}

TEST(Nsinit, RefusesToRunOutsideANodeOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  qk::testing::TempRoot root;
  std::string init = qk::testing::testbin_dir() + "/qk_nsinit";
  std::string sock = root("/ctl");
  std::string unshare = qk::testing::find_program("unshare");
  ASSERT_FALSE(unshare.empty());
  std::vector<std::string> fresh_pid{unshare, "--pid", "--fork", "--mount-proc", "--kill-child"};
  auto in_new_pid = [&](std::vector<std::string> args) {
    std::vector<std::string> a = fresh_pid;
    a.insert(a.end(), args.begin(), args.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int status;
    std::string says;  // on stderr (or stdout for -h)
  };
  const Case cases[] = {
      {"by hand", {init, "--outer", outer(), sock}, 2, "not process 1"},
      {"-h is no socket path", {init, "-h"}, 0, "usage: qk_nsinit"},
      {"unknown option", {init, "--bogus", sock}, 2, "unknown option"},
      {"no socket", {init, "--outer", outer()}, 2, "no control socket"},
      {"relative socket", in_new_pid({init, "--outer", outer(), "ctl"}), 2, "absolute path"},
      {"no --outer", in_new_pid({init, sock}), 2, "--outer must name"},
      {"the machine's /proc",
       {unshare, "--pid", "--fork", "--kill-child", init, "--outer", outer(), sock},
       2,
       "/proc is not this pid namespace's own"},
      {"bad --outer", {init, "--outer", "pid=x", sock}, 2, "bad --outer entry"},
      {"its own pid namespace named as the caller's",
       in_new_pid({"/bin/sh", "-c",
                   "exec \"$0\" --outer pid=$(stat -L -c %i /proc/self/ns/pid),mnt=1,uts=1,net=1,"
                   "ipc=1 \"$1\"",
                   init, sock}),
       2, "not a new one"},
      {"--node sharing the network and host name",
       in_new_pid({init, "--outer", outer(), "--node", "--hostname", "nx", sock}), 2,
       "--node needs a namespace of its own"},
      {"--hostname without --node",
       {init, "--outer", outer(), "--hostname", "nx", sock},
       2,
       "belong to --node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = qk::testing::run_program(c.argv, 10000);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    struct stat st {};
    EXPECT_NE(::stat(sock.c_str(), &st), 0) << "a refused start serves nothing";
    EXPECT_NE(::stat(root("/-h").c_str(), &st), 0);
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_STRNE(host, "nx");
}

std::string request(const std::string& sock, const std::vector<std::string>& words) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "(no connection)";
  }
  std::string msg;
  for (size_t i = 0; i < words.size(); ++i) msg += (i ? std::string(1, '\0') : "") + words[i];
  if (::write(s, msg.data(), msg.size()) != ssize_t(msg.size())) return "(short write)";
  ::shutdown(s, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(s, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(s);
  return out;
}

TEST(Nsinit, RefusesRequestsBeyondItsProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  qk::testing::TempRoot root;
  Node node;
  ASSERT_TRUE(node.start_namespace()) << node.log();
  std::string sock = root("/.nsinit");
  const std::vector<std::vector<std::string>> bad = {
      {"kill", "1", "9"},   // process 1 itself
      {"kill", "-1", "9"},  // every process
      {"kill", "0", "9"},   // its own group
      {"kill", "5x", "9"},  // not a number
      {"kill", "", "9"},
      {"kill", "2", "999"},  // no such signal
      {"wait", "1", "10"},
      {"alive", "-3"},
      {"spawn", root("/log"), "relative/program"},
      {"exec", "-5", "0", "", "/bin/true"},
      {"exec", "100", "7", "", "/bin/true"},  // more environment entries than words
      {"start", "s", root("/log"), "1"},      // no program after the environment
      {""},
      {"bogus"},
  };
  for (const auto& w : bad) {
    std::string all;
    for (const auto& x : w) all += "[" + x + "]";
    EXPECT_EQ(request(sock, w), "err") << all;
  }
  EXPECT_EQ(request(sock, {"alive", "1"}), "yes") << "process 1 still serves";
  // A request's last word may be empty: it reaches the program as an empty argument.
  RunResult r = node.exec({"/bin/sh", "-c", "printf '[%s]' \"$1\"", "sh", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]");
}

// Process 1 serves every connection while commands run: two slow commands on one node run
// side by side, and a short request is answered meanwhile.
TEST(Nsinit, ServesWhileCommandsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  qk::testing::TempRoot root;
  Node node;
  ASSERT_TRUE(node.start_namespace()) << node.log();
  // Each command marks its start, then runs for a while: both marks there before either has
  // ended, and the request answered before either ends, show them served side by side.
  RunResult a, b;
  std::atomic<bool> a_done{false}, b_done{false};
  auto slow = [&](const char* mark) {
    return std::vector<std::string>{"/bin/sh", "-c", "touch '" + root(mark) + "'; sleep 3"};
  };
  std::thread ta([&] {
    a = node.exec(slow("/a.started"));
    a_done = true;
  });
  std::thread tb([&] {
    b = node.exec(slow("/b.started"));
    b_done = true;
  });
  auto started = [&](const char* mark) { return ::access(root(mark).c_str(), F_OK) == 0; };
  EXPECT_TRUE(Node::poll_until([&] { return started("/a.started") && started("/b.started"); }, 30000));
  EXPECT_FALSE(a_done || b_done) << "the second command started only after the first ended";
  EXPECT_TRUE(node.alive(1));
  EXPECT_FALSE(a_done || b_done) << "the request waited for the commands";
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(b.status, 0);
}

}  // namespace
