// The process controller and the daemon support library together, on a real node: kebmstr as
// the child of process 1 of a private pid namespace, under a private path root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "platform/keb/keb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;
using qk::testing::read_file;

// The lines of a testdae record file as key -> values.
std::multimap<std::string, std::string> record_of(const std::string& path) {
  std::multimap<std::string, std::string> m;
  std::istringstream in(read_file(path));
  std::string l;
  while (std::getline(in, l)) {
    auto eq = l.find('=');
    if (eq != std::string::npos) m.emplace(l.substr(0, eq), l.substr(eq + 1));
  }
  return m;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& m,
                                const std::string& k) {
  std::vector<std::string> v;
  for (auto [a, b] = m.equal_range(k); a != b; ++a) v.push_back(a->second);
  return v;
}

// The status column of `name` in a kebstatus listing, and its pid ("" when not listed).
std::pair<std::string, std::string> status_of(const std::string& listing, const std::string& name) {
  std::istringstream in(listing);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream w(l);
    std::vector<std::string> t;
    std::string x;
    while (w >> x) t.push_back(x);
    if (t.size() >= 2 && t[0] == name) {
      std::string pid =
          t.size() >= 3 && std::isdigit(static_cast<unsigned char>(t[t.size() - 2][0]))
              ? t[t.size() - 2]
              : "";
      return {t.back(), pid};
    }
  }
  return {"", ""};
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

int count_lines(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_TRUE(node.start()) << node.log();
    // Unprivileged subsystems write their output under the root.
    ::chmod(root.dir().c_str(), 0755);
    ::mkdir((root.dir() + "/out").c_str(), 0777);
    ::chmod((root.dir() + "/out").c_str(), 0777);
  }
  std::string out(const std::string& f) { return root.dir() + "/out/" + f; }
  // Defines and starts testdae as `name`; returns its pid (namespace).
  int start_dae(const std::string& name, const std::string& args,
                const std::vector<std::string>& more = {}) {
    std::vector<std::string> m{"-a", args};
    m.insert(m.end(), more.begin(), more.end());
    EXPECT_TRUE(node.define(name, Node::bin("testdae"), m));
    int pid = keb::kebstrt("", name.c_str(), "", "", 0, 0);
    EXPECT_GT(pid, 0) << name;
    return pid;
  }
  bool log_has(const std::string& file, const std::string& line, int ms = 10000) {
    return Node::poll_until([&] { return read_file(file).find(line) != std::string::npos; }, ms);
  }
  qk::testing::TempRoot root;
  Node node;
};

TEST_F(Core, StartsWithTheDefinitionsUserNiceFilesArgumentsAndEnvironment) {
  // A plain program (no daemon library) so that it can run as an unprivileged user.
  std::string rec = out("plain.rec");
  ASSERT_TRUE(node.define("plain", Node::bin("testdae"),
                          {"-a", "-v --record " + rec + " --plain", "-o", out("plain.out"), "-e",
                           out("plain.err"), "-E", "30", "-O", "-S", "-n", "15", "-f", "9"},
                          65534));
  int pid = keb::kebstrt("", "plain", "A=1 B=\"two words\"", "-f x", 0, 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Node::poll_until(
      [&] { return !read_file(rec).empty() && read_file(rec).find("fd2=") != std::string::npos; }));
  auto r = record_of(rec);
  EXPECT_EQ(values(r, "uid"), std::vector<std::string>{"65534"});
  EXPECT_EQ(values(r, "nice"), std::vector<std::string>{"10"});
  EXPECT_EQ(values(r, "ppid"), std::vector<std::string>{std::to_string(node.kebmstr_pid())});
  EXPECT_EQ(values(r, "fd1"), std::vector<std::string>{out("plain.out")});
  EXPECT_EQ(values(r, "fd2"), std::vector<std::string>{out("plain.err")});
  EXPECT_EQ(values(r, "fd0"), std::vector<std::string>{"/dev/null"});
  std::vector<std::string> argv{Node::bin("testdae"), "-v", "--record", rec, "--plain", "-f", "x"};
  EXPECT_EQ(values(r, "argv"), argv);
  auto env = values(r, "env");
  std::vector<std::string> want{"A=1", "B=\"two words\"", "USER=nobody", "LOGNAME=nobody"};
  for (const auto& w : want) EXPECT_NE(std::find(env.begin(), env.end(), w), env.end()) << w;
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/usr/bin:$HOME"), env.end());
  EXPECT_EQ(node.run({"kebhalt", "-c", "-s", "plain"}).status, 0);
}

// A start that fails between the master and the program answers why, and leaves no instance,
// no process file and no damage to the master's own memory, which the child shares until then.
TEST_F(Core, StartsThatFailBeforeTheProgramRunsLeaveNothingBehind) {
  std::string not_runnable = out("not-runnable");
  ASSERT_TRUE(qk::testing::write_file(not_runnable, "#!/bin/sh\n", 0644));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> opts;
    int code;
  } cases[] = {
      {"noin", Node::bin("testdae"), {"-i", out("missing/x.in")}, keb::KEB_E_OPEN_STDIN},
      {"noout", Node::bin("testdae"), {"-o", out("missing/x.out")}, keb::KEB_E_OPEN_STDOUT},
      {"noerr", Node::bin("testdae"), {"-e", out("missing/x.err")}, keb::KEB_E_OPEN_STDERR},
      {"noexec", not_runnable, {}, keb::KEB_E_START_FAILED},
  };
  for (const Case& c : cases) {
    std::vector<std::string> more{"-a", "--plain", "-O", "-S", "-n", "15", "-f", "9"};
    more.insert(more.end(), c.opts.begin(), c.opts.end());
    ASSERT_TRUE(node.define(c.name, c.path, more)) << c.name;
    EXPECT_EQ(keb::kebstrt("", c.name, "", "", 0, 0), c.code) << c.name;
    auto st = status_of(node.run({"kebstatus", "-a"}).out, c.name);
    EXPECT_EQ(st.second, "") << c.name << " is listed as running";
  }
  for (const auto& f : names_in(root.dir() + "/var/adm/KEB"))
    EXPECT_EQ(f.rfind("active_file.", 0), std::string::npos) << f;

  // The master is whole: the next start runs with everything it was given.
  std::string rec = out("after.rec");
  ASSERT_TRUE(
      node.define("after", Node::bin("testdae"),
                  {"-a", "--record " + rec + " --plain", "-O", "-S", "-n", "15", "-f", "9"}));
  ASSERT_GT(keb::kebstrt("", "after", "X=1", "-f y", 0, 0), 0);
  ASSERT_TRUE(Node::poll_until([&] { return read_file(rec).find("fd2=") != std::string::npos; }));
  auto r = record_of(rec);
  std::vector<std::string> argv{Node::bin("testdae"), "--record", rec, "--plain", "-f", "y"};
  EXPECT_EQ(values(r, "argv"), argv);
  auto env = values(r, "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "X=1"), env.end());
  EXPECT_EQ(values(r, "ppid"), std::vector<std::string>{std::to_string(node.kebmstr_pid())});
}

TEST_F(Core, DaemonPassesItsParentCheckAndAnswersEveryRequest) {
  std::string log = out("d.log");
  int pid = start_dae("dae1", "--log " + log);
  ASSERT_TRUE(log_has(log, "init 0  mode 1 chan 3")) << read_file(log);

  // Short and long status.
  auto st = node.run({"kebstatus", "-s", "dae1"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find(" dae1"), std::string::npos);
  EXPECT_EQ(status_of(st.out, "dae1"), std::make_pair(std::string("active"), std::to_string(pid)))
      << st.out;
  auto ls = node.run({"kebstatus", "-l", "-s", "dae1"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("Requests:   7 served"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(std::to_string(pid)), std::string::npos)
      << "short status rows of the daemon";

  struct Case {
    std::vector<std::string> cmd;
    std::string logged;
  } cases[] = {
      {{"kebtraceon", "-l", "-s", "dae1"}, "trace_on 1"},
      {{"kebtraceon", "-s", "dae1"}, "trace_on 0"},
      {{"kebtraceoff", "-s", "dae1"}, "trace_off"},
      {{"refresh", "-s", "dae1"}, "refresh"},
  };
  for (const auto& c : cases) {
    auto r = node.run(c.cmd);
    EXPECT_EQ(r.status, 0) << c.cmd[0] << r.err;
    EXPECT_NE(r.out.find("passed to dae1"), std::string::npos) << r.out;
    EXPECT_TRUE(log_has(log, c.logged)) << c.logged;
  }

  // Subsystem-defined requests with their reply records.
  struct Own {
    int16_t action;
    std::string arg;
    int rc;
    std::string msg;
  } own[] = {
      {300, "abc", 0, ""},
      {301, "", -1, "first problem\nsecond problem\n"},
      {302, "", keb::KEB_E_SUBSYS_NOT_SUPPORTED, ""},
      {3, "", keb::KEB_E_BAD_PARAMETER, ""},
  };
  for (const auto& o : own) {
    keb::SubReq q;
    q.action = o.action;
    q.parm1 = 1;
    q.parm2 = 2;
    q.objname = "dae1";
    auto req = keb::encode_subreq(q);
    req.insert(req.end(), o.arg.begin(), o.arg.end());
    uint8_t reply[keb::KR_SIZE] = {};
    int len = sizeof reply, cont = keb::CONT_NEW;
    int rc = keb::kebsrqt("", "dae1", 0, int(req.size()), req.data(), &len, reply, 0, &cont);
    EXPECT_EQ(rc, o.rc) << o.action;
    keb::Hdr h;
    keb::SvrReply sv;
    ASSERT_TRUE(keb::decode_kebrep(reply, size_t(len), h, sv));
    EXPECT_EQ(sv.rtnmsg, o.msg) << o.action;
    EXPECT_EQ(sv.objname, "dae1");
    EXPECT_EQ(len, int(keb::KR_MIN_SIZE + o.msg.size())) << "cut after the message";
  }
  EXPECT_TRUE(log_has(log, "other 300 1 2 abc"));

  // Normal stop: the daemon answers, runs its handler and is gone.
  auto h = node.run({"kebhalt", "-s", "dae1"});
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_TRUE(log_has(log, "normal_stop"));
  EXPECT_TRUE(Node::poll_until([&] { return !node.alive(pid); }));
  EXPECT_TRUE(Node::poll_until([&] {
    return status_of(node.run({"kebstatus", "-s", "dae1"}).out, "dae1").first == "inoperative";
  }));
}

// A socket subsystem that never reads its requests: the master passes the stop on and answers
// at once, then the subsystem's own reply does not come. The library still returns the
// time-out code (callers repeat the stop on it) and names the subsystem that kept silent; the
// command says it was the subsystem, not the process controller.
TEST_F(Core, StopThatTheSubsystemDoesNotAnswerNamesTheSubsystem) {
  for (const char* name : {"deaf1", "deaf2"}) {
    std::string log = out(std::string(name) + ".log");
    start_dae(name, "--log " + log + " --deaf");
    ASSERT_TRUE(log_has(log, "init 0")) << name;
  }
  ::setenv("KEB_TIMEOUT", "2", 1);
  uint8_t reply[keb::KR_SIZE] = {};
  int len = keb::SV_SIZE;
  EXPECT_EQ(keb::kebstop("", "deaf1", 0, 0, &len, reply, 0), keb::KEB_E_NO_REPLY);
  EXPECT_EQ(keb::keb_stop_unanswered(), "deaf1");
  ::unsetenv("KEB_TIMEOUT");

  auto r = node.run({"kebhalt", "-s", "deaf2"}, 30000, {"KEB_TIMEOUT=2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(-9157) deaf2 was sent the stop request but did not answer it in time."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("process controller"), std::string::npos) << r.err;
}

TEST_F(Core, ForcedStopWithAndWithoutAHandler) {
  struct Case {
    const char* name;
    const char* extra;
    const char* logged;
  } cases[] = {{"fh", "", "forced_stop"}, {"fnh", " --no-forced", ""}};
  for (const auto& c : cases) {
    std::string log = out(std::string(c.name) + ".log");
    int pid = start_dae(c.name, "--log " + log + c.extra);
    ASSERT_TRUE(log_has(log, "init 0"));
    auto r = node.run({"kebhalt", "-f", "-s", c.name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Node::poll_until([&] { return !node.alive(pid); })) << c.name;
    if (*c.logged) {
      EXPECT_NE(read_file(log).find(c.logged), std::string::npos);
    }
    EXPECT_EQ(read_file(log).find("term"), std::string::npos)
        << "ended by its stop, not by SIGTERM";
  }
}

TEST_F(Core, CrashingSubsystemIsRespawnedTwiceThenGivenUp) {
  std::string log = out("crash.log"), note = out("notify.out");
  std::string script = out("notify.sh");
  ASSERT_TRUE(qk::testing::write_file(script, "#!/bin/sh\necho \"$@\" >> " + note + "\n", 0755));
  ASSERT_TRUE(node.define("crash", Node::bin("testdae"),
                          {"-a", "--log " + log + " --crash 3", "-R", "-w", "60", "-G", "cg"}));
  ASSERT_EQ(node.run({"kebmknotify", "-n", "crash", "-m", script}).status, 0);
  int pid = keb::kebstrt("", "crash", "", "", 0, 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Node::poll_until([&] {
    return read_file(note).find("crash cg") != std::string::npos;
  })) << node.log();
  EXPECT_EQ(count_lines(read_file(log), "start "), 3) << read_file(log);
  std::string elog = read_file(root.dir() + "/var/adm/keb.errlog");
  EXPECT_NE(elog.find("code=-9035"), std::string::npos);
  EXPECT_NE(elog.find("code=-9020 name=crash status=768"), std::string::npos) << elog;
  auto st = node.run({"kebstatus", "-s", "crash"});
  EXPECT_NE(st.out.find("inoperative"), std::string::npos) << st.out;
}

TEST_F(Core, ByHandStartGivesItsStartModeError) {
  auto r = qk::testing::run_program({Node::bin("testdae"), "--allow", "1"}, 10000);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("DAE_EM_PWRONG_OTHER"), std::string::npos) << r.err;

  // Allowed by hand: the shell gets its prompt back at once, the daemon runs on under pid 1.
  std::string log = out("hand.log");
  auto h = qk::testing::run_program({Node::bin("testdae"), "--allow", "4", "--log", log}, 10000);
  EXPECT_EQ(h.status, 0);
  ASSERT_TRUE(log_has(log, "init 0  mode 4")) << read_file(log);
  std::string l = read_file(log);
  int pid = std::atoi(l.substr(l.rfind("pid ") + 4).c_str());
  ASSERT_GT(pid, 1);
  ::kill(pid, SIGKILL);
}

TEST_F(Core, SecondExclusiveHolderIsBusyUntilTheFirstIsKilled) {
  std::string lockf = out("excl.key");
  ASSERT_TRUE(qk::testing::write_file(lockf, "x"));
  std::string l1 = out("x1.log"), l2 = out("x2.log");
  int p1 = start_dae("x1", "--log " + l1 + " --excl " + lockf, {"-O"});
  ASSERT_TRUE(log_has(l1, "init 0"));
  start_dae("x2", "--log " + l2 + " --excl " + lockf, {"-O"});
  ASSERT_TRUE(log_has(l2, "init 17 DAE_EM_EXCLBUSY")) << read_file(l2);
  ASSERT_TRUE(node.kill(p1, SIGKILL));
  ASSERT_TRUE(Node::poll_until([&] {
    return node.run({"kebstatus", "-s", "x2"}).out.find("inoperative") != std::string::npos;
  }));
  std::remove(l2.c_str());
  ASSERT_GT(keb::kebstrt("", "x2", "", "", 0, 0), 0);
  EXPECT_TRUE(log_has(l2, "init 0")) << read_file(l2);
  // The holder ends with the node, without its exit handlers: the set it holds goes here.
  EXPECT_EQ(node.run({"kebhalt", "-c", "-s", "x2"}).status, 0);
  int id = ::semget(::ftok(lockf.c_str(), 'k'), 1, 0);
  if (id >= 0) ::semctl(id, 0, IPC_RMID);
}

TEST_F(Core, MessageQueueContactGetsItsRequestsOnTheQueue) {
  std::string log = out("mq.log");
  int key = 0x4b000000 | (::getpid() & 0xffff);
  ASSERT_TRUE(
      node.define("mq", Node::bin("testdae"),
                  {"-a", "--log " + log + " --form msq --key " + std::to_string(key) + " --mtype 5",
                   "-I", std::to_string(key), "-m", "5"}));
  ASSERT_GT(keb::kebstrt("", "mq", "", "", 0, 0), 0);
  ASSERT_TRUE(log_has(log, "init 0")) << read_file(log);
  auto r = node.run({"refresh", "-s", "mq"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(log_has(log, "refresh"));
  EXPECT_EQ(node.run({"kebhalt", "-s", "mq"}).status, 0);
  EXPECT_TRUE(log_has(log, "normal_stop"));
  // The queue stays the subsystem's contact after it ends; the test's own goes with it.
  int q = ::msgget(key, 0);
  if (q >= 0) ::msgctl(q, IPC_RMID, nullptr);
}

TEST_F(Core, SecondMasterExitsAndTheFirstEndsCleanlyOnSigterm) {
  std::string log = out("t.log");
  int pid = start_dae("term1", "--log " + log);
  ASSERT_TRUE(log_has(log, "init 0"));

  pid_t second = node.spawn({Node::bin("kebmstr")});
  ASSERT_GT(second, 0);
  int st = node.wait_exit(second, 10000);
  ASSERT_GE(st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(read_file(root.dir() + "/var/adm/keb.errlog")
                .find("Another process controller is already running"),
            std::string::npos);
  EXPECT_TRUE(node.alive(node.kebmstr_pid()));

  ASSERT_TRUE(node.kill(node.kebmstr_pid(), SIGTERM));
  st = node.wait_exit(node.kebmstr_pid(), 15000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(log_has(log, "term")) << "the subsystem got SIGTERM";
  EXPECT_FALSE(node.alive(pid));
  struct stat sb {};
  EXPECT_NE(::stat(keb::keb_unix_dir().c_str(), &sb), 0);
  EXPECT_NE(::stat((root.dir() + "/var/adm/KEB").c_str(), &sb), 0);
  // The lock went with it: a new master starts.
  ASSERT_GT(node.start_kebmstr(), 0);
  EXPECT_TRUE(node.wait_ready());
}

}  // namespace
