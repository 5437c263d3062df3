// Resource-manager control with the real qord and the scriptable test manager in a test node:
// connection of a running manager, the first stream on a connection, automatic start and its
// output, a start command that cannot run, the retry schedule, a malformed stream, the
// shared-memory segment and its adoption by a restarted qord; a manager that went away started
// again by the next request within its restart limit, and one whose program was missing at
// start served once the program is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmf/protocol/rmp_codec.h"
#include "platform/rmf/protocol/rmp_manager.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "qord/rm/rmc.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::Node;
using qk::testing::read_file;
using qk::testing::RmNode;
using qk::testing::write_file;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The lines of the n-th stream (from 1) the manager recorded.
std::string stream_lines(const std::string& rec, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = rec.find("stream ", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
  }
  size_t end = rec.find("stream ", at + 1);
  return rec.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string key_file(const RmNode& n) { return n.path("/var/qk/IW/lck/vk/RMZOV.TestRMSHM"); }

int key_file_id(const RmNode& n) {
  std::string t = read_file(key_file(n));
  return t.empty() ? -1 : std::atoi(t.c_str());
}

// ---- the first stream on a connection ---------------------------------------------------------

struct FirstStream {
  const char* properties;
  const char* expected;
};

class RmcFirstStream : public ::testing::TestWithParam<FirstStream> {};

TEST_P(RmcFirstStream, RunningManagerIsConnectedAndHearsTheClientIdFirst) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef(GetParam().properties);
  n.write_script("no_announce\n");
  ASSERT_GT(n.start_manager(), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  ASSERT_TRUE(
      Node::poll_until([&] { return n.received().find("ntf 0x1002") != std::string::npos; }, 15000))
      << n.received() << n.default_log();
  EXPECT_EQ(stream_lines(n.received(), 1), GetParam().expected) << n.received();
}

INSTANTIATE_TEST_SUITE_P(
    Properties, RmcFirstStream,
    ::testing::Values(FirstStream{"MkDirs", "stream 1\nntf 0x1001\n"},
                      FirstStream{"MkDirs,ReqClCfgStat",
                                  "stream 2\nntf 0x1001\nntf 0x1003 kind=2 value=4096\n"}));

// ---- start --------------------------------------------------------------------------------------

TEST(RmcNode, AutoStartManagerIsStartedOnceAndItsOutputLogged) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs,AutoStart", "/usr/sbin/talm/bin/ZOV.TestRMd", 5);
  // The manager ends on its own after a while: its start command must not run again.
  n.write_script("say hello from the test manager\nexit_in 1500 3\n");
  const int qord = n.start_qord();
  ASSERT_GT(qord, 0) << n.node().log() << n.default_log();
  ASSERT_TRUE(
      Node::poll_until([&] { return n.received().find("ntf 0x1001") != std::string::npos; }, 15000))
      << n.default_log();
  // qord forked to run the start command; its trace file still names qord.
  auto tr = n.node().run({"trcfmt", n.path("/var/qk/IW/log/vk/trace")});
  EXPECT_NE(tr.out.find("\tProcess Id: " + std::to_string(qord) + "\n"), std::string::npos)
      << tr.out.substr(0, 600) << tr.err;
  ASSERT_TRUE(Node::poll_until(
      [&] {
        return n.default_log().find(
                   "2610-210 Output from the Resource Manager ZOV.TestRM start "
                   "command:\nhello from the test manager") != std::string::npos;
      },
      10000))
      << n.default_log();
  // Its end is recorded, and nothing starts it again within the window that follows.
  ASSERT_TRUE(Node::poll_until([&] { return !n.records("QORD_2610_111_ER").empty(); }, 10000))
      << n.default_log();
  Node::poll_until([] { return false; }, 3000);
  EXPECT_EQ(count_of(n.default_log(), "hello from the test manager"), 1) << n.default_log();
  EXPECT_EQ(count_of(n.received(), "ntf 0x1001"), 1) << n.received();
  EXPECT_FALSE(n.manager_locked());
  // MkDirs made the manager's run and log directories.
  struct stat st {};
  EXPECT_EQ(stat(n.path("/var/qk/IW/run/vk/ZOV.TestRM").c_str(), &st), 0);
  EXPECT_EQ(stat(n.path("/var/qk/IW/log/vk/ZOV.TestRM").c_str(), &st), 0);
}

TEST(RmcNode, StartCommandThatCannotRunLeavesItsMessageAndRecord) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  // Root's and not writable by others, so the definition is accepted, but not executable.
  std::string prog = n.path("/usr/sbin/talm/bin/ZOV.NoExec");
  ASSERT_TRUE(write_file(prog, "not a program\n", 0644));
  n.write_mdef("AutoStart", "/usr/sbin/talm/bin/ZOV.NoExec --flag", 5);
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  int id = n.manager_id();
  ASSERT_GE(id, 0);
  std::string errfile = n.path("/var/qk/IW/log/vk/default.RMgr." + std::to_string(id));
  ASSERT_TRUE(Node::poll_until([&] { return !n.records("QORD_2610_111_ER").empty(); }, 15000))
      << n.default_log();
  std::string text = read_file(errfile);
  EXPECT_NE(text.find("2610-209 The execv system call is unsuccessful"), std::string::npos) << text;
  EXPECT_NE(text.find("/usr/sbin/talm/bin/ZOV.NoExec"), std::string::npos) << text;
  auto recs = n.records("QORD_2610_111_ER");
  EXPECT_NE(recs[0].details.find("127"), std::string::npos) << recs[0].details;
  EXPECT_NE(recs[0].details.find("ZOV.TestRM"), std::string::npos) << recs[0].details;
}

// ---- starting again -----------------------------------------------------------------------------

// The holder of the manager's lock (a pid of the test's namespace), or -1.
pid_t lock_holder(const RmNode& n) {
  int fd = open(n.path("/var/qk/IW/lck/vk/RMZOV.TestRM").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 4;
  pid_t p = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? fl.l_pid : -1;
  close(fd);
  return p;
}

// A query of the names of the test class's resources (the class is bound, then each resource);
// its errors are on standard error, kept after the output.
qk::testing::RunResult query(RmNode& n) {
  auto r = n.node().run({"showres-api", "-s", "ZOV.Test::::Name"}, 20000);
  r.out += r.err;
  return r;
}

TEST(RmcNode, ManagerKilledIsStartedAgainByTheNextRequest) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs", "/usr/sbin/talm/bin/ZOV.TestRMd", 10);
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  auto r = query(n);
  ASSERT_EQ(r.status, 0) << r.out << r.err << n.default_log();
  for (int round = 1; round <= 2; ++round) {
    pid_t m = lock_holder(n);
    ASSERT_GT(m, 0);
    ASSERT_EQ(kill(m, SIGKILL), 0);
    ASSERT_TRUE(Node::poll_until([&] { return !n.manager_locked(); }, 10000));
    auto t0 = std::chrono::steady_clock::now();
    r = query(n);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.out << r.err << n.default_log();
    // The resources are bound again in the new manager, not addressed by their old indexes.
    EXPECT_NE(r.out.find("r0"), std::string::npos) << r.out;
    EXPECT_EQ(n.default_log().find("2610-214"), std::string::npos) << n.default_log();
    // Answered by the manager started again, not after a start window ran out.
    EXPECT_LT(took, 5.0) << "round " << round;
    EXPECT_EQ(n.records("QORD_INFO_3_ST").size(), size_t(round));
  }
  auto recs = n.records("QORD_INFO_3_ST");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(recs[1].details.find("ZOV.TestRM"), std::string::npos) << recs[1].details;
  EXPECT_TRUE(n.records("QORD_RM_LIMIT_ER").empty());
}

TEST(RmcNode, WatchedManagerThatWentAwayIsStartedAgainWithoutARequest) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs", "/usr/sbin/talm/bin/ZOV.TestRMd", 10);
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  // A client watches a value of a resource: a standing need for the manager.
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  vk_session_t s = nullptr;
  ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
  vk_reg_event_rsp_t* reg = nullptr;
  ASSERT_EQ(vk_reg_event_select_bp_2(
                s, &reg, 0, "ZOV.Test", "Name == 'r0'", nullptr, 0, "OpState == 99", nullptr,
                [](vk_session_t, vk_event_2_t* e, void*) { vk_free_response_1(e); }, nullptr),
            0);
  ASSERT_EQ(reg[0].vk_error.vk_errnum, 0)
      << (reg[0].vk_error.vk_error_msg ? reg[0].vk_error.vk_error_msg : "") << n.default_log();
  vk_free_response_1(reg);
  ASSERT_TRUE(Node::poll_until([&] { return n.manager_locked(); }, 15000));
  // The watch stands once the match set's resource is bound in the manager (what qord asks
  // after the bind and the match set's start); a manager killed before that was never watched.
  ASSERT_TRUE(Node::poll_until([&] { return n.received().find("cmd 0x400b") != std::string::npos; },
                               15000))
      << n.received();
  int monitors = count_of(n.received(), "cmd 0x");
  pid_t m = lock_holder(n);
  ASSERT_GT(m, 0);
  ASSERT_EQ(kill(m, SIGKILL), 0);
  // Back without any request, and the value is monitored again.
  EXPECT_TRUE(Node::poll_until(
      [&] { return n.manager_locked() && lock_holder(n) != m; }, 15000))
      << n.default_log();
  EXPECT_EQ(n.records("QORD_INFO_3_ST").size(), 1u);
  EXPECT_TRUE(Node::poll_until([&] { return count_of(n.received(), "cmd 0x") > monitors; },
                               15000))
      << n.received();
  vk_end_session_1(s);
}

TEST(RmcNode, ManagerThatCrashesAtEveryStartStopsBeingStartedAtItsLimit) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs", "/usr/sbin/talm/bin/ZOV.TestRMd", 10);
  n.write_script("exit_at_start 3\n");
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  // The first start and three more: each request fails at once with the manager's end.
  size_t starts = 1 + kRmRestartLimit;
  for (size_t i = 1; i <= starts; ++i) {
    auto r = query(n);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The resource manager ZOV.TestRM is not available"), std::string::npos)
        << r.out << r.err;
    ASSERT_TRUE(Node::poll_until([&] { return n.records("QORD_2610_111_ER").size() >= i; }, 10000))
        << "start " << i << "\n" << n.default_log();
  }
  EXPECT_EQ(n.records("QORD_INFO_3_ST").size(), starts - 1);
  // Past the limit: refused without a start, the limit logged once.
  for (int i = 0; i < 2; ++i) {
    auto r = query(n);
    EXPECT_NE(r.out.find("The resource manager ZOV.TestRM is not available"), std::string::npos)
        << r.out << r.err;
  }
  Node::poll_until([] { return false; }, 1000);
  EXPECT_EQ(n.records("QORD_2610_111_ER").size(), starts);
  auto lim = n.records("QORD_RM_LIMIT_ER");
  ASSERT_EQ(lim.size(), 1u);
  EXPECT_NE(lim[0].details.find("ZOV.TestRM"), std::string::npos) << lim[0].details;
}

TEST(RmcNode, ManagerWhoseProgramWasMissingIsServedOnceItIsInstalled) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs", "/usr/sbin/talm/bin/ZOV.LaterRMd", 10);
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  // The refusal names the manager and the program that is missing, twice the same; the log
  // says it once.
  for (int i = 0; i < 2; ++i) {
    auto r = query(n);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("2610-415 Cannot execute the command. The resource manager ZOV.TestRM "
                         "is not available."),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("/usr/sbin/talm/bin/ZOV.LaterRMd"), std::string::npos) << r.out;
  }
  EXPECT_EQ(count_of(n.default_log(), "when loading /usr/sbin/talm/bin/ZOV.LaterRMd"), 1)
      << n.default_log();
  // Installed now: the next request reads the definition again and starts the manager.
  std::filesystem::create_symlink(Node::bin("ZOV.TestRMd"),
                                  n.path("/usr/sbin/talm/bin/ZOV.LaterRMd"));
  auto r = query(n);
  EXPECT_EQ(r.status, 0) << r.out << r.err << n.default_log();
  EXPECT_NE(r.out.find("r0"), std::string::npos) << r.out;
}

// ---- connect retries ----------------------------------------------------------------------------

TEST(RmcNode, LockedManagerWithoutSocketIsRetriedEveryTwoSeconds) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs");
  // This test plays the manager: it holds the lock, and listens only later.
  std::string lock = n.path("/var/qk/IW/lck/vk/RMZOV.TestRM");
  std::filesystem::create_directories(n.path("/var/qk/IW/lck/vk"));
  std::filesystem::create_directories(n.path("/var/qk/IW/soc/vk"));
  int lfd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lfd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 4;
  ASSERT_EQ(fcntl(lfd, F_SETLK, &fl), 0);
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  auto asked = std::chrono::steady_clock::now();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  auto up = std::chrono::steady_clock::now();
  double start_took = since(asked);
  // Attempts at 0, 2, 4, 6 s: a socket that appears at 4.5 s is reached by the next one.
  Node::poll_until([] { return false; }, 4500);
  std::string sp = n.path("/var/qk/IW/soc/vk/RMZOV.TestRM.0");
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sp.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(s, 4), 0);
  double bound = since(up);
  struct timeval tv = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int c = accept(s, nullptr, nullptr);
  ASSERT_GE(c, 0) << "no connection attempt after the socket appeared";
  double at = since(up);
  // The next attempt came within a retry interval of 2 s (with as much again for a busy
  // machine), not after the minute of the later retries.
  EXPECT_LE(at - bound, 4.0);
  // The first stream: one message, the client id.
  uint8_t buf[256];
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t got = 0;
  while (got < 16) {
    ssize_t k = read(c, buf + got, sizeof buf - size_t(got));
    if (k <= 0) break;
    got += k;
  }
  ASSERT_GE(got, 16);
  uint32_t total = qk::get_h32(buf);
  while (got < ssize_t(total) && got < ssize_t(sizeof buf)) {
    ssize_t k = read(c, buf + got, sizeof buf - size_t(got));
    if (k <= 0) break;
    got += k;
  }
  rmp::StreamHead h;
  ASSERT_TRUE(rmp::stream_head(buf, uint32_t(got), h));
  EXPECT_EQ(h.count, 1u);
  rmp::Msg m;
  ASSERT_EQ(rmp::stream_message(buf, h, 0, rmp::kFromDaemon, m), 0);
  EXPECT_EQ(m.code(), rmp::kNtfClientId);
  // The attempts were 2 s apart or more (a busy machine makes them late, never early): the one
  // that connected, the k-th, came 2 (k - 1) s after the first at the earliest.
  auto tr = n.node().run({"trcfmt", n.path("/var/qk/IW/log/vk/trace")});
  unsigned k = 0;
  size_t p = tr.out.find("rmc: connected to ZOV.TestRM on ");
  ASSERT_NE(p, std::string::npos) << tr.out;
  ASSERT_EQ(std::sscanf(tr.out.c_str() + p, "rmc: connected to ZOV.TestRM on %*d after %u", &k), 1);
  EXPECT_GE(k, 2u) << "the socket appeared only after the first attempts";
  EXPECT_GE(at + start_took + 0.1, 2.0 * (k - 1)) << k << " attempts";
  close(c);
  close(s);
  close(lfd);
}

// ---- malformed stream ---------------------------------------------------------------------------

TEST(RmcNode, MalformedStreamIsDumpedLoggedAndRejected) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs");
  n.write_script("bad_stream connect\n");
  ASSERT_GT(n.start_manager(), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  // The rejection: error notification with the parser's code (2: message beyond the stream),
  // then the connection closes; the manager announces itself again and is reconnected.
  ASSERT_TRUE(Node::poll_until(
      [&] { return n.received().find("ntf 0x1003 kind=1 value=2") != std::string::npos; }, 15000))
      << n.received() << n.default_log();
  ASSERT_TRUE(Node::poll_until([&] { return count_of(n.received(), "ntf 0x1001") >= 2; }, 15000))
      << n.received();
  std::string log = n.default_log();
  size_t at = log.find(
      "2610-214 An incorrect message was received from the resource manager "
      "ZOV.TestRM.\nError is (0) 2. Message dump file is /var/qk/IW/log/vk/rmpe.");
  ASSERT_NE(at, std::string::npos) << log;
  std::string dump;
  for (auto& e : std::filesystem::directory_iterator(n.path("/var/qk/IW/log/vk")))
    if (e.path().filename().string().rfind("rmpe.", 0) == 0) dump = e.path();
  ASSERT_FALSE(dump.empty());
  struct stat st {};
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  std::string bytes = read_file(dump);
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(qk::get_h32(reinterpret_cast<const uint8_t*>(bytes.data())), bytes.size());
}

// ---- answers read in bursts ---------------------------------------------------------------------

std::string name_of(vk_session_t s, const qk_resource_handle_t& h) {
  vk_query_rsp_t* r = nullptr;
  const char* names[] = {"Name"};
  std::string out = "no answer";
  if (vk_query_p_handle_bp_1(s, &r, &h, names, 1) == 0 && r) {
    if (r[0].vk_error.vk_errnum != 0)
      out = "error " + std::to_string(r[0].vk_error.vk_errnum);
    else if (r[0].vk_attr_count == 1 && r[0].vk_attrs[0].vk_at_dtype == QK_CHAR_PTR &&
             r[0].vk_attrs[0].vk_at_value.ptr_char)
      out = r[0].vk_attrs[0].vk_at_value.ptr_char;
  }
  vk_free_response_1(r);
  return out;
}

// The manager's answers reach qord several streams to a read, and one answer can be larger
// than a read: each stream must still reach its own request whole and in order.
TEST(RmcNode, AnswersReadManyStreamsAtOnceOrOneStreamOverManyReadsReachTheirRequests) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs");
  constexpr uint32_t kResources = 5000;  // an enumeration answer of about 100 KB
  n.write_script("resources " + std::to_string(kResources) + "\n");
  ASSERT_GT(n.start_manager(), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  vk_session_t s = nullptr;
  ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0) << n.default_log();
  std::vector<qk_resource_handle_t> hs;
  for (int round = 0; round < 2; ++round) {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, "ZOV.Test", nullptr), 0);
    std::vector<qk_resource_handle_t> got;
    for (uint32_t i = 0; i < count; ++i)
      for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) got.push_back(r[i].vk_rsrc_hndls[k]);
    vk_free_response_1(r);
    ASSERT_EQ(got.size(), kResources) << "round " << round;
    hs = got;
  }
  // Sessions at once, each asking for the names of two resources of its own again and again:
  // the manager answers what one write of qord brought in one stream each, back to back.
  constexpr int kSessions = 16, kRounds = 150;
  std::vector<std::string> faults(kSessions);
  std::vector<std::set<std::string>> seen(kSessions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; ++t)
    threads.emplace_back([&, t] {
      vk_session_t ts = nullptr;
      if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &ts) != 0) {
        faults[t] = "no session";
        return;
      }
      const qk_resource_handle_t& a = hs[size_t(2 * t)];
      const qk_resource_handle_t& b = hs[size_t(2 * t + 1)];
      std::string na = name_of(ts, a), nb = name_of(ts, b);
      seen[t] = {na, nb};
      for (int i = 0; i < kRounds && faults[t].empty(); ++i) {
        std::string ga = name_of(ts, a), gb = name_of(ts, b);
        if (ga != na || gb != nb)
          faults[t] = "round " + std::to_string(i) + ": " + ga + "/" + gb + " for " + na + "/" + nb;
      }
      vk_end_session_1(ts);
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (int t = 0; t < kSessions; ++t) {
    EXPECT_EQ(faults[t], "") << "session " << t;
    for (auto& name : seen[t]) {
      EXPECT_EQ(name.rfind("r", 0), 0u) << name;
      all.insert(name);
    }
  }
  EXPECT_EQ(all.size(), size_t(2 * kSessions)) << "two sessions were given the same resource";
  // And the large answer once more after all that.
  vk_enum_rsrc_rsp_t* r = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, "ZOV.Test", nullptr), 0);
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += r[i].vk_rsrc_count;
  vk_free_response_1(r);
  EXPECT_EQ(total, kResources);
  vk_end_session_1(s);
}

// ---- shared memory ------------------------------------------------------------------------------

TEST(RmcNode, SegmentRequestGivesSegmentKeyFileAndHeaderPageAndARestartAdoptsIt) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs");
  ASSERT_GT(n.start_manager(), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  ASSERT_TRUE(
      Node::poll_until([&] { return n.received().find("ntf 0x1002") != std::string::npos; }, 15000))
      << n.received() << n.default_log();
  struct stat st {};
  ASSERT_EQ(stat(key_file(n).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string key = read_file(key_file(n));
  int id = std::atoi(key.c_str());
  long page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(key, std::to_string(id) + " " + std::to_string(32 * page) + "\n");
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
  EXPECT_EQ(ds.shm_segsz, size_t(32 * page));
  EXPECT_EQ(ds.shm_perm.uid, 0u);
  void* p = shmat(id, nullptr, SHM_RDONLY);
  ASSERT_NE(p, reinterpret_cast<void*>(-1));
  const auto* hp = static_cast<const uint8_t*>(p);
  EXPECT_TRUE(rmp::check_header_page(hp, size_t(page), "IW", "ZOV.TestRM"));
  EXPECT_STREQ(reinterpret_cast<const char*>(hp), "QOR Shared Memory Magic String!");
  EXPECT_EQ(std::memcmp(hp + 32, "2000", 4), 0);
  uint32_t words = uint32_t((page - 552) / 4);
  EXPECT_EQ(qk::get_h32(hp + 552), words);
  EXPECT_EQ(qk::get_h32(hp + page - 4), 1u);
  shmdt(p);

  // qord ends without cleaning up; the next one adopts the intact segment, and the manager,
  // which still has it, names it again.
  n.kill_qord();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  ASSERT_TRUE(Node::poll_until([&] { return count_of(n.received(), "ntf 0x1001") >= 2; }, 15000))
      << n.received();
  Node::poll_until([] { return false; }, 1000);
  EXPECT_EQ(key_file_id(n), id);
  EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  std::string rec = n.received();
  EXPECT_EQ(count_of(rec, "ntf 0x1002"), 1) << rec;
  EXPECT_EQ(rec.find("kind=1"), std::string::npos) << rec;
}

}  // namespace
