// The control and definition commands as an administrator uses them on a node.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "platform/keb/keb.h"
#include "platform/keb/kebdb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;
using qk::testing::read_file;
using qk::testing::RunResult;

// Column values of `name`'s rows in a status listing: {status, pid} per row.
std::vector<std::pair<std::string, std::string>> rows_of(const std::string& listing,
                                                         const std::string& name) {
  std::vector<std::pair<std::string, std::string>> v;
  std::istringstream in(listing);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream w(l);
    std::vector<std::string> t;
    std::string x;
    while (w >> x) t.push_back(x);
    if (t.size() >= 2 && t[0] == name)
      v.emplace_back(t.back(),
                     t.size() >= 3 && std::isdigit(static_cast<unsigned char>(t[t.size() - 2][0]))
                         ? t[t.size() - 2]
                         : "");
  }
  return v;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_TRUE(node.start()) << node.log();
  }
  RunResult run(const std::vector<std::string>& argv) { return node.run(argv); }
  std::string f(const std::string& n) { return root.dir() + "/" + n; }
  bool log_has(const std::string& file, const std::string& text) {
    return Node::poll_until([&] { return read_file(file).find(text) != std::string::npos; });
  }
  std::string status(const std::vector<std::string>& args) {
    std::vector<std::string> a{"kebstatus"};
    a.insert(a.end(), args.begin(), args.end());
    return run(a).out;
  }
  qk::testing::TempRoot root;
  Node node;
};

TEST_F(Commands, ASubsystemFromDefinitionToRemoval) {
  std::string log = f("s.log");
  auto mk = run({"kebmksys", "-s", "srv", "-p", Node::bin("testdae"), "-u", "root", "-a",
                 "--log " + log, "-G", "web"});
  ASSERT_EQ(mk.status, 0) << mk.err;
  EXPECT_NE(mk.out.find("srv has been defined"), std::string::npos);

  auto st = run({"kebstart", "-I", "-s", "srv"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("srv has been started"), std::string::npos) << st.out;
  ASSERT_TRUE(log_has(log, "init 0"));
  auto again = run({"kebstart", "-I", "-s", "srv"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("(-9029) srv is already active"), std::string::npos) << again.err;

  std::string all = status({"-a"});
  std::string h1, h2;
  keb::kebstathdr(h1, h2);
  EXPECT_EQ(all.substr(0, all.find('\n')), h1 + h2) << "the heading";
  EXPECT_NE(h1.find("Subsystem"), std::string::npos);
  EXPECT_NE(h2.find("Group"), std::string::npos);
  EXPECT_NE(h2.find("PID"), std::string::npos);
  EXPECT_NE(h2.find("Status"), std::string::npos);
  auto rows = rows_of(all, "srv");
  ASSERT_EQ(rows.size(), 1u) << all;
  EXPECT_EQ(rows[0].first, "active");
  char cols[64];
  std::snprintf(cols, sizeof cols, " %-16s%-16s %-5s  active", "srv", "web",
                rows[0].second.c_str());
  EXPECT_NE(all.find(cols), std::string::npos) << "name, group, pid and status columns:\n" << all;
  std::string lng = status({"-l", "-s", "srv"});
  EXPECT_NE(lng.find("Requests:"), std::string::npos) << lng;
  EXPECT_EQ(rows_of(lng, "srv").size(), 1u) << "the daemon's rows include its short status";

  for (auto cmd : std::vector<std::vector<std::string>>{
           {"kebtraceon", "-s", "srv"}, {"kebtraceoff", "-s", "srv"}, {"refresh", "-s", "srv"}}) {
    auto r = run(cmd);
    EXPECT_EQ(r.status, 0) << cmd[0] << r.err;
  }
  EXPECT_TRUE(log_has(log, "trace_on 0\ntrace_off\nrefresh"));

  auto halt = run({"kebhalt", "-s", "srv"});
  EXPECT_EQ(halt.status, 0) << halt.err;
  EXPECT_TRUE(log_has(log, "normal_stop"));
  EXPECT_TRUE(Node::poll_until([&] {
    return rows_of(status({"-s", "srv"}), "srv").at(0).first == "inoperative";
  }));
  ASSERT_EQ(run({"kebstart", "-I", "-s", "srv"}).status, 0);
  ASSERT_TRUE(Node::poll_until(
      [&] { return read_file(log).rfind("init 0") > read_file(log).find("normal_stop"); }));
  EXPECT_EQ(run({"kebhalt", "-f", "-s", "srv"}).status, 0);
  EXPECT_TRUE(log_has(log, "forced_stop"));
  EXPECT_TRUE(Node::poll_until([&] {
    return rows_of(status({"-s", "srv"}), "srv").at(0).first == "inoperative";
  }));

  auto rm = run({"kebrmsys", "-s", "srv"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_NE(rm.out.find("srv has been removed"), std::string::npos);
  // A name the master does not know: the heading alone, no row, and no failure.
  auto gone = run({"kebstatus", "-s", "srv"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.err, "");
  EXPECT_NE(gone.out.find(" Subsystem"), std::string::npos) << gone.out;
  EXPECT_EQ(gone.out.find("srv"), std::string::npos) << gone.out;
}

TEST_F(Commands, GroupStartAndStop) {
  for (const char* n : {"g1", "g2", "g3"})
    ASSERT_TRUE(node.define(n, Node::bin("testdae"),
                            {"-a", "--log " + f(std::string(n) + ".log"), "-G", "grp"}));
  ASSERT_TRUE(
      node.define("other", Node::bin("testdae"), {"-a", "--plain", "-S", "-n", "15", "-f", "9"}));
  auto st = run({"kebstart", "-I", "-g", "grp"});
  ASSERT_EQ(st.status, 0) << st.err;
  for (const char* n : {"g1", "g2", "g3"})
    EXPECT_TRUE(log_has(f(std::string(n) + ".log"), "init 0")) << n;
  std::string g = status({"-g", "grp"});
  for (const char* n : {"g1", "g2", "g3"}) EXPECT_EQ(rows_of(g, n).at(0).first, "active") << g;
  EXPECT_TRUE(rows_of(g, "other").empty()) << "only the group's members";
  EXPECT_EQ(run({"refresh", "-g", "grp"}).status, 0);
  for (const char* n : {"g1", "g2", "g3"})
    EXPECT_TRUE(log_has(f(std::string(n) + ".log"), "refresh"));
  auto h = run({"kebhalt", "-g", "grp"});
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_TRUE(Node::poll_until([&] {
    std::string s = status({"-g", "grp"});
    for (const char* n : {"g1", "g2", "g3"})
      if (rows_of(s, n).empty() || rows_of(s, n)[0].first != "inoperative") return false;
    return true;
  }));
  auto none = run({"kebhalt", "-g", "grp"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("grp is not active"), std::string::npos)
      << "named without its marker: " << none.err;
  auto empty = run({"kebstart", "-I", "-g", "nosuchgroup"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("nosuchgroup"), std::string::npos);
}

TEST_F(Commands, ASubsystemThatDiesAtOnceIsRespawnedThenReported) {
  std::string log = f("d.log");
  ASSERT_TRUE(node.define("dies", Node::bin("testdae"),
                          {"-a", "--log " + log + " --crash 1", "-R", "-w", "30"}));
  ASSERT_EQ(run({"kebstart", "-I", "-s", "dies"}).status, 0);
  ASSERT_TRUE(Node::poll_until([&] {
    return read_file(root.dir() + "/var/adm/keb.errlog").find("code=-9020 name=dies") !=
           std::string::npos;
  }));
  std::string l = read_file(log);
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 3) << l;
  EXPECT_EQ(rows_of(status({"-s", "dies"}), "dies").at(0).first, "inoperative");
}

TEST_F(Commands, StartWaitsThreeSecondsUnlessToldNotTo) {
  ASSERT_TRUE(node.define("slow", Node::bin("testdae"),
                          {"-a", "--plain", "-S", "-n", "15", "-f", "9", "-O"}));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"kebstart", "-s", "slow"}).status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(Commands, ExtendedMethodsRunInPlaceOfTheRequest) {
  std::string log = f("m.log"), script = f("method.sh");
  ASSERT_TRUE(
      qk::testing::write_file(script, "#!/bin/sh\necho \"got $*\"\necho second line\n", 0755));
  ASSERT_TRUE(node.define("meth", Node::bin("testdae"), {"-a", "--log " + log}));
  ASSERT_GT(keb::kebstrt("", "meth", "", "", 0, 0), 0);
  ASSERT_TRUE(log_has(log, "init 0"));
  ASSERT_EQ(
      run({"kebmkmeth", "-s", "meth", "-A", "6", "-m", script, "-a", "--base", "-u", ""}).status,
      0);
  ASSERT_EQ(run({"kebmkmeth", "-s", "meth", "-A", "5", "-m", script, "-u", "nobody"}).status, 0);

  // Collects every reply of one extended request.
  auto ask = [](int16_t action, int16_t p1, const std::string& data) {
    keb::SubReq q;
    q.action = int16_t(action | keb::EXTENDED);
    q.parm1 = p1;
    q.objname = "meth";
    q.ext = keb::ExtReq{"", "", data};
    auto req = keb::encode_subreq(q);
    std::vector<keb::SvrReply> out;
    int cont = keb::CONT_NEW;
    do {
      uint8_t buf[keb::KR_SIZE];
      int len = sizeof buf;
      int rc = keb::kebsrqt_r("", "meth", 0, int(req.size()), req.data(), &len, buf, &cont);
      if (rc != 0) {
        out.push_back({int16_t(rc), 0, "", "", "bare"});
        break;
      }
      keb::Hdr h;
      keb::SvrReply sv;
      keb::decode_kebrep(buf, size_t(len), h, sv);
      out.push_back(sv);
    } while (cont != keb::CONT_END);
    return out;
  };
  auto r = ask(6, 0, "-v level");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].rtncode, -1);
  EXPECT_EQ(r[0].rtnmsg, "got --base -v level");
  EXPECT_EQ(r[1].rtnmsg, "second line");
  EXPECT_EQ(r[2].rtncode, 0);
  EXPECT_EQ(r[2].objname, "meth");
  auto quiet = ask(6, 1, "-v level");
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].rtncode, 0);
  auto other_user = ask(5, 0, "");
  ASSERT_EQ(other_user.size(), 1u);
  EXPECT_EQ(other_user[0].rtncode, keb::KEB_E_USER_DENIED);
  EXPECT_EQ(read_file(log).find("refresh"), std::string::npos) << "the subsystem never saw it";
  auto no_method = ask(4, 0, "");
  ASSERT_EQ(no_method.size(), 1u);
  EXPECT_EQ(no_method[0].rtncode, 0) << "passed on, as a plain trace request";
  EXPECT_TRUE(log_has(log, "trace_off"));
  // The command form.
  auto conf = run({"kebconf", "-s", "meth", "-a", "-x y"});
  EXPECT_EQ(conf.status, 0) << conf.err;
  EXPECT_NE(conf.out.find("passed to meth"), std::string::npos);
  auto q = run({"kebconf", "-q", "-Q", "-s", "meth", "-a", "-x"});
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.out + q.err, "") << "quiet prints nothing";
}

TEST_F(Commands, NodeSetUpDefinesTheDaemonsAndTheManagerGroup) {
  std::string dir = f("progs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (const char* p : {"qord", "qkcasd", "ZOV.HostRMd", "ZOV.FSrmd"})
    ASSERT_EQ(::symlink(Node::bin("testdae").c_str(), (dir + "/" + p).c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    auto r = run({Node::bin("keb-node-setup"), dir, qk::testing::bin_dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("defined qkqor"), std::string::npos);
  }
  std::string defs = status({"-S"});
  struct Want {
    const char* name;
    std::string line_part;
  } wants[] = {
      {"qkqor", "qkqor:::" + dir + "/qord:0:0:/dev/null:/dev/null:/dev/null:1:0:3:"},
      {"qkcas", "qkcas:::" + dir + "/qkcasd:0:0:/dev/null:/dev/null:/dev/null:1:0:2:0:0:0:15:9:"},
      {"ZOV.HostRM",
       "ZOV.HostRM:::" + dir + "/ZOV.HostRMd:0:0:/dev/null:/dev/null:/dev/null:2:0:3:"},
      {"ZOV.FSRM", "ZOV.FSRM:::" + dir + "/ZOV.FSrmd:"},
  };
  for (const auto& w : wants)
    EXPECT_NE(defs.find(w.line_part), std::string::npos) << w.name << "\n" << defs;
  EXPECT_EQ(defs.find("ZOV.AuditRM"), std::string::npos) << "missing programs are skipped";
  std::string g = status({"-g", "talm_rm"});
  EXPECT_EQ(rows_of(g, "ZOV.HostRM").size(), 1u) << g;
  EXPECT_EQ(rows_of(g, "ZOV.FSRM").size(), 1u);
  EXPECT_TRUE(rows_of(g, "qkqor").empty());
  // A manager's start command can start it through kebstart.
  EXPECT_EQ(run({"kebstart", "-I", "-s", "ZOV.HostRM"}).status, 0);
  EXPECT_EQ(rows_of(status({"-s", "ZOV.HostRM"}), "ZOV.HostRM").at(0).first, "active");
}

}  // namespace


namespace {

// The definition commands run by a user other than root: the store is root's, so each is told
// so (not a failing database) and nothing changes.
TEST_F(Commands, DefinitionChangesByAnotherUserAreRefusedAsNotPermitted) {
  ASSERT_EQ(run({"kebmksys", "-s", "srv", "-p", Node::bin("testdae"), "-u", "root"}).status, 0);
  ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=nobody",
                                           "--regid=nogroup", "--clear-groups"};
  const std::vector<std::vector<std::string>> cases = {
      {"kebmksys", "-s", "other", "-p", Node::bin("testdae"), "-u", "root"},
      {"kebchsys", "-s", "srv", "-a", "changed"},
      {"kebrmsys", "-s", "srv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::vector<std::string> argv = as_nobody;
    argv.push_back(Node::bin(c[0]));
    argv.insert(argv.end(), c.begin() + 1, c.end());
    RunResult r = node.run(argv);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("5003"), std::string::npos) << r.err;
  }
  std::string st = status({"-s", "srv"});
  EXPECT_NE(st.find("srv"), std::string::npos) << "still defined: " << st;
  EXPECT_EQ(status({"-a"}).find("other"), std::string::npos);
}

}  // namespace
