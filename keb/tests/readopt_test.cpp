// A new master takes back the instances an earlier one started, and the watch daemon reports
// their deaths to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "keb/kebmstr/master.h"
#include "platform/keb/keb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;
using qk::testing::read_file;

int64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string status_word(const std::string& listing, const std::string& name,
                        std::string* pid = nullptr) {
  std::istringstream in(listing);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream w(l);
    std::vector<std::string> t;
    std::string x;
    while (w >> x) t.push_back(x);
    if (t.size() >= 2 && t[0] == name) {
      if (pid) *pid = t.size() >= 3 ? t[t.size() - 2] : "";
      return t.back();
    }
  }
  return "";
}

class Readopt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_TRUE(node.start()) << node.log();
  }
  std::string status() { return node.run({"kebstatus", "-a"}).out; }
  qk::testing::TempRoot root;
  Node node;
};

TEST_F(Readopt, NewMasterTakesBackRunningInstancesAndLearnsOfTheirDeaths) {
  std::string la = root.dir() + "/again.log", lo = root.dir() + "/once.log";
  ASSERT_TRUE(node.define("again", Node::bin("testdae"), {"-a", "--log " + la, "-R", "-w", "30"}));
  ASSERT_TRUE(node.define("once", Node::bin("testdae"), {"-a", "--log " + lo, "-O"}));
  int pa = keb::kebstrt("", "again", "", "", 0, 0), po = keb::kebstrt("", "once", "", "", 0, 0);
  ASSERT_GT(pa, 0);
  ASSERT_GT(po, 0);
  ASSERT_TRUE(Node::poll_until([&] { return read_file(lo).find("init 0") != std::string::npos; }));

  // The master dies without cleaning up; its instances now belong to process 1.
  pid_t old = node.kebmstr_pid();
  ASSERT_TRUE(node.kill(old, SIGKILL));
  ASSERT_GE(node.wait_exit(old, 5000), 0);
  EXPECT_NE(read_file(root.dir() + "/var/adm/KEB/active_list").find("again"), std::string::npos);

  ASSERT_GT(node.start_kebmstr(), 0);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  std::string s = status(), pid;
  EXPECT_EQ(status_word(s, "again", &pid), "active") << s;
  EXPECT_EQ(pid, std::to_string(pa));
  EXPECT_EQ(status_word(s, "once", &pid), "active");
  EXPECT_EQ(pid, std::to_string(po));
  struct stat st {};
  EXPECT_TRUE(
      Node::poll_until([&] { return ::stat(keb::keb_kebd_path().c_str(), &st) == 0; }, 10000))
      << "the watch daemon runs";

  // Requests still reach a taken-back instance through its socket.
  auto r = node.run({"refresh", "-s", "once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Node::poll_until([&] { return read_file(lo).find("refresh") != std::string::npos; }));

  // Deaths reach the new master through the watch daemon (nothing here asks for a status,
  // which would find the death itself): a respawned instance comes back as the new master's
  // child, a run-once one is gone.
  ASSERT_TRUE(node.kill(pa, SIGKILL));
  auto starts = [&] {
    std::string l = read_file(la);
    size_t n = 0;
    for (size_t p = l.find("start "); p != std::string::npos; p = l.find("start ", p + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(Node::poll_until([&] { return starts() == 2; }, 10000)) << read_file(la);
  std::string p2;
  EXPECT_EQ(status_word(status(), "again", &p2), "active");
  EXPECT_NE(p2, std::to_string(pa));
  ASSERT_TRUE(node.kill(po, SIGKILL));
  EXPECT_TRUE(
      Node::poll_until([&] { return status_word(status(), "once") == "inoperative"; }, 10000))
      << status();
  EXPECT_EQ(node.run({"kebhalt", "-s", "again"}).status, 0);
}

// Each started child leaves a process file before it becomes the program; the active list
// follows later. An instance whose list was never written (here: the list cannot be replaced)
// is taken back by the next master from its process file alone.
TEST_F(Readopt, AnInstanceMissingFromTheActiveListIsTakenBackFromItsProcessFile) {
  std::string dir = root.dir() + "/var/adm/KEB", blocker = dir + "/active_list";
  ::unlink(blocker.c_str());
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  ASSERT_TRUE(qk::testing::write_file(blocker + "/keep", "x"));
  ASSERT_TRUE(node.define("fresh", Node::bin("testdae"),
                          {"-a", "--plain", "-O", "-S", "-n", "15", "-f", "9"}));
  int p = keb::kebstrt("", "fresh", "", "", 0, 0);
  ASSERT_GT(p, 0);
  std::string file = dir + "/active_file.fresh." + std::to_string(p);
  ASSERT_TRUE(Node::poll_until([&] {
    return read_file(root.dir() + "/var/adm/keb.errlog").find("code=-9131") != std::string::npos;
  })) << "the list write fails";
  std::string text = read_file(file);
  size_t pos = 0;
  kebm::ActiveEntry e;
  keb::KEBsubsys def;
  bool had_start = false;
  ASSERT_EQ(kebm::parse_record(text, pos, e, def, had_start), 1) << text;
  EXPECT_TRUE(had_start);
  EXPECT_EQ(e.pid, p);
  EXPECT_EQ(keb::field(def.subsysname), "fresh");
  EXPECT_EQ(keb::field(def.path), Node::bin("testdae"));

  pid_t old = node.kebmstr_pid();
  ASSERT_TRUE(node.kill(old, SIGKILL));
  ASSERT_GE(node.wait_exit(old, 5000), 0);
  ASSERT_EQ(::unlink((blocker + "/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  ASSERT_GT(node.start_kebmstr(), 0);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  std::string s = status(), pid;
  EXPECT_EQ(status_word(s, "fresh", &pid), "active") << s;
  EXPECT_EQ(pid, std::to_string(p));
  EXPECT_NE(read_file(dir + "/active_list").find("fresh"), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat(file.c_str(), &st), 0) << "the process file has done its part";
  EXPECT_EQ(node.run({"kebhalt", "-c", "-s", "fresh"}).status, 0);
}

TEST_F(Readopt, RecordsThatNoLongerMatchTheirProcessAreDropped) {
  ASSERT_TRUE(
      node.define("x", Node::bin("testdae"), {"-a", "--plain", "-O", "-S", "-n", "15", "-f", "9"}));
  int px = keb::kebstrt("", "x", "", "", 0, 0);
  ASSERT_GT(px, 0);
  pid_t old = node.kebmstr_pid();
  ASSERT_TRUE(node.kill(old, SIGKILL));
  ASSERT_GE(node.wait_exit(old, 5000), 0);
  // The instance ends before a master is back: nothing to take back, no watch daemon.
  ASSERT_TRUE(node.kill(px, SIGKILL));
  ASSERT_TRUE(Node::poll_until([&] { return !node.alive(px); }));
  ASSERT_GT(node.start_kebmstr(), 0);
  ASSERT_TRUE(node.wait_ready());
  EXPECT_EQ(status_word(status(), "x"), "inoperative");
  struct stat st {};
  EXPECT_NE(::stat(keb::keb_kebd_path().c_str(), &st), 0);
}

// Whoever hears that a start succeeded may rely on a successor master finding the instance: the
// answer comes once the active list holds it and the audit record is written, also while the
// master has other requests waiting all the time (a requester asks for the status throughout).
TEST_F(Readopt, AStartIsAnsweredOnceItsActiveListAndAuditRecordAreWritten) {
  ASSERT_TRUE(node.define("listed", Node::bin("testdae"), {"-a", "--plain", "-O"}));
  std::atomic<bool> busy{true};
  std::thread asker([&] {
    keb::ReturnSocket s;
    keb::StopStat q;
    q.head.action = keb::A_STATUS;
    q.head.subsysname = std::string(1, keb::ALL_MARK);
    q.parm2 = 1000;
    auto pkt = keb::encode_stopstat(q);
    std::vector<uint8_t> r;
    while (busy) {
      s.send_master(pkt);
      while (s.recv(r, 0) > 0) {
      }
    }
  });
  std::string list = root.dir() + "/var/adm/KEB/active_list";
  std::string audit = root.dir() + "/var/adm/keb.audit";
  auto started = [&] {
    std::string a = read_file(audit);
    size_t n = 0;
    for (size_t p = a.find("KEB_Start 0 listed"); p != std::string::npos;
         p = a.find("KEB_Start 0 listed", p + 1))
      ++n;
    return n;
  };
  for (size_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    // Every other round through the command, else through the library call it makes, whose
    // return is the moment the answer arrived.
    std::string pid;
    if (round % 2) {
      auto r = node.run({"kebstart", "-s", "listed"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(process id is (\d+))"))) << r.out;
      pid = m[1];
    } else {
      int p = keb::kebstrt("", "listed", "", "", 0, 0);
      ASSERT_GT(p, 0);
      pid = std::to_string(p);
    }
    // Read at once.
    std::string l = read_file(list);
    size_t audited = started();
    EXPECT_NE(("\n" + l).find("\n" + pid + " "), std::string::npos)
        << "pid " << pid << " not in the active list:\n"
        << l;
    EXPECT_EQ(audited, round) << read_file(audit);
    ASSERT_EQ(node.run({"kebhalt", "-c", "-s", "listed"}).status, 0);
    ASSERT_TRUE(Node::poll_until([&] { return status_word(status(), "listed") == "inoperative"; }))
        << status();
  }
  busy = false;
  asker.join();
}

// A taken-back instance is not the new master's child, yet its end is seen when it happens:
// it is started again about as soon as an instance the master started itself, not at the
// watch daemon's next look (every 4 s).
TEST_F(Readopt, ATakenBackInstanceIsRespawnedAsPromptlyAsTheMastersOwn) {
  std::string log = root.dir() + "/again.log";
  // A respawn window of 1 s: each round waits it out, so that every death is respawned.
  ASSERT_TRUE(node.define("again", Node::bin("testdae"), {"-a", "--log " + log, "-R", "-w", "1"}));
  ASSERT_GT(keb::kebstrt("", "again", "", "", 0, 0), 0);
  auto starts = [&] {
    std::string l = read_file(log);
    size_t n = 0;
    for (size_t p = l.find("start "); p != std::string::npos; p = l.find("start ", p + 1)) ++n;
    return n;
  };
  auto pid_now = [&] {
    std::string pid;
    return status_word(status(), "again", &pid) == "active" ? std::stoi(pid) : -1;
  };
  int64_t last_start = now_ms();
  // The time from a kill until the new instance runs, or -1.
  auto respawn_ms = [&]() -> int64_t {
    Node::poll_until([&] { return now_ms() - last_start > 2100; }, 5000);
    int pid = pid_now();
    size_t before = starts();
    if (pid <= 0) return -1;
    int64_t t0 = now_ms();
    if (!node.kill(pid, SIGKILL)) return -1;
    if (!Node::poll_until([&] { return starts() > before; }, 10000)) return -1;
    last_start = now_ms();
    return last_start - t0;
  };
  ASSERT_TRUE(Node::poll_until([&] { return starts() == 1; }));
  int64_t own = respawn_ms();
  ASSERT_GE(own, 0) << node.log();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("taken back, round " + std::to_string(round));
    pid_t old = node.kebmstr_pid();
    ASSERT_TRUE(node.kill(old, SIGKILL));
    ASSERT_GE(node.wait_exit(old, 5000), 0);
    ASSERT_GT(node.start_kebmstr(), 0);
    ASSERT_TRUE(node.wait_ready()) << node.log();
    int64_t adopted = respawn_ms();
    ASSERT_GE(adopted, 0) << node.log();
    EXPECT_LT(adopted, own + 1000)
        << "own child: " << own << " ms, taken back: " << adopted << " ms";
  }
  std::string s = status(), pid;
  EXPECT_EQ(status_word(s, "again", &pid), "active") << s;
  EXPECT_EQ(node.run({"kebhalt", "-s", "again"}).status, 0);
}

// ---- the record format ----

TEST(StateRecords, RoundTripWithAndWithoutTheStartLine) {
  kebm::ValidSubsys v;
  v.subsys = keb::defssys();
  keb::set_field(v.subsys.subsysname, "qkqor");
  keb::set_field(v.subsys.path, "/usr/sbin/talm/bin/qord");
  keb::set_field(v.subsys.cmdargs, "-v -x 'a b'");
  keb::set_field(v.subsys.grpname, "");
  kebm::ActiveEntry e;
  e.pid = 1234;
  e.recount = 1;
  e.stoptime = 1700000000;
  e.env = "A=1 B=\"two words\"";
  e.parm = "";
  e.subsys = &v;
  e.starttime = 4242;
  e.sockpath = "/dev/.KEB-unix/s1";
  for (bool with_start : {true, false}) {
    std::string text = kebm::format_record(e, v.subsys, with_start);
    EXPECT_EQ(text.rfind("V01 4242\n", 0) == 0, with_start) << text;
    text += kebm::format_record(e, v.subsys, with_start);
    size_t pos = 0;
    for (int i = 0; i < 2; ++i) {
      kebm::ActiveEntry back;
      keb::KEBsubsys def;
      bool had = false;
      ASSERT_EQ(kebm::parse_record(text, pos, back, def, had), 1) << text;
      EXPECT_EQ(had, with_start);
      EXPECT_EQ(back.pid, 1234);
      EXPECT_EQ(back.recount, 1);
      EXPECT_EQ(back.stoptime, 1700000000);
      EXPECT_EQ(back.env, e.env);
      EXPECT_EQ(back.parm, "");
      EXPECT_EQ(back.sockpath, e.sockpath);
      EXPECT_TRUE(kebm::same_def(def, v.subsys)) << "every definition field survives";
    }
    kebm::ActiveEntry none;
    keb::KEBsubsys d;
    bool had;
    EXPECT_EQ(kebm::parse_record(text, pos, none, d, had), 0) << "the end of the file";
  }
  std::string full = kebm::format_record(e, v.subsys, true);
  for (size_t cut : {full.size() - 5, full.size() / 2, size_t(12)}) {
    std::string broken = full.substr(0, cut);
    size_t pos = 0;
    kebm::ActiveEntry back;
    keb::KEBsubsys def;
    bool had;
    EXPECT_EQ(kebm::parse_record(broken, pos, back, def, had), -1) << cut;
  }
}

}  // namespace
