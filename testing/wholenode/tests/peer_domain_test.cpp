// A one-node peer domain on the node of the shared set-up, driven by the commands a user types:
// defined, brought online, taken offline, online again and removed by force. The configuration
// manager stays the one process it was through all of it, and qord is started once for each
// change of domain, not again and again.
#include <dirent.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;
using qk::testing::WholeNode;

std::string comm_of(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/comm");
  std::string c;
  std::getline(f, c);
  return c;
}

// Processes of the node (its pid namespace holds only what the node started) named `name`.
std::vector<std::string> pids_named(const WholeNode& n, const std::string& name) {
  std::vector<std::string> out;
  // Only the processes whose root is the node's: its daemons see QK_ROOT in their environment.
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::string p = e->d_name;
      if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) continue;
      if (comm_of(p) != name.substr(0, 15)) continue;
      std::ifstream env("/proc/" + p + "/environ");
      std::stringstream ss;
      ss << env.rdbuf();
      std::string all = ss.str();
      if (all.find("QK_ROOT=" + n.root() + std::string(1, '\0')) != std::string::npos ||
          all.find("QK_ROOT=" + n.root()) != std::string::npos)
        out.push_back(p);
    }
    closedir(d);
  }
  return out;
}

// Lines of the error log that say qord started.
int qord_starts(const WholeNode& n) {
  std::ifstream f(n.path("/var/adm/qk/errlog"));
  int count = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find("qord") != std::string::npos && line.find("start") != std::string::npos) ++count;
  return count;
}

bool wait_for(const std::function<bool()>& ok, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ok();
}

std::string host_name() {
  char h[256] = {};
  gethostname(h, sizeof h - 1);
  return h;
}

TEST(WholeNodePeerDomain, DefineOnlineOfflineRemoveKeepsOneManager) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  // The domain's topology and group services run a real cluster engine: the node gets network
  // namespaces of its own, with one test address its host name resolves to.
  const std::string address = "198.18.200.1";
  std::string hosts = "/tmp/qk-wn-hosts." + std::to_string(::getpid());
  ASSERT_TRUE(qk::testing::write_file(hosts, "127.0.0.1\tlocalhost\n" + address + "\t" +
                                                  host_name() + "\n"));
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } removeHosts{hosts};
  qk::testing::Isolation iso;
  iso.host = true;
  iso.hostname = host_name();
  iso.hosts_file = hosts;
  WholeNode n(iso);
  ASSERT_TRUE(n.start()) << n.why();
  std::string ip = qk::testing::find_program("ip");
  ASSERT_FALSE(ip.empty());
  // The test address goes on a pair of links made inside the node's own network namespace,
  // never the machine's: the commands run there, and only once the namespace is shown to be
  // another than the test's.
  char own[64] = {};
  ASSERT_GT(::readlink("/proc/self/ns/net", own, sizeof own - 1), 0);
  RunResult ns = n.node().exec({"readlink", "/proc/self/ns/net"});
  ASSERT_EQ(ns.status, 0) << ns.err;
  ASSERT_FALSE(ns.out.empty());
  ASSERT_EQ(ns.out.find(own), std::string::npos) << "the node shares the test's network namespace";
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{ip, "link", "add", "e0", "type", "veth", "peer", "name", "e1"},
        std::vector<std::string>{ip, "addr", "add", address + "/24", "dev", "e0"},
        std::vector<std::string>{ip, "link", "set", "e1", "up"},
        std::vector<std::string>{ip, "link", "set", "e0", "up"}}) {
    RunResult r = n.node().exec(cmd);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  RunResult d = n.run(
      {"newres-api", "ZOV.PeerDomain::Name::solo::::NodeNames::{" + host_name() + "}"}, 120000);
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  std::vector<std::string> rm = pids_named(n, "ZOV.ConfigRMd");
  ASSERT_EQ(rm.size(), 1u);
  const std::string first = rm[0];
  int starts = qord_starts(n);

  auto state = [&] {
    RunResult r = n.run({"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='solo'::OpState"});
    return r.out;
  };
  // A manager that qord starts while the first is between links hands off to the process
  // controller, hears that it runs already and ends: it may be seen for a moment, never for long.
  auto one_manager = [&](const char* step) {
    std::vector<std::string> now;
    wait_for(
        [&] {
          now = pids_named(n, "ZOV.ConfigRMd");
          return now.size() == 1;
        },
        10000);
    EXPECT_EQ(now.size(), 1u) << step;
    if (!now.empty()) {
      EXPECT_EQ(now[0], first) << step;
    }
  };

  RunResult on = n.run({"onres-api", "-s", "ZOV.PeerDomain::Name=='solo'"}, 120000);
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_TRUE(wait_for([&] { return state().find("OpState::1") != std::string::npos; }, 60000))
      << state();
  one_manager("online");
  // The domain's first configuration is what the classes show once it is online.
  struct Shown {
    const char* how;  // resources (-s) or the class (-c)
    const char* query;
    const char* expect;
  };
  const Shown shown[] = {
      {"-s", "ZOV.PeerNode::::Name::OpState", "::OpState::1"},
      {"-s", "ZOV.TieBreaker::Name=='Operator'::Name", "Name::Operator"},
      {"-s", "ZOV.TieBreaker::Name=='Fail'::Name", "Name::Fail"},
      {"-s", "ZOV.CommunicationGroup::::Name::Sensitivity::Period",
       "Name::CG1::Sensitivity::4::Period::1"},
      {"-s", "ZOV.NetworkInterface::::CommGroup", "CommGroup::CG1"},
      {"-c", "ZOV.TALMParameters::::TSLogSize::GSMaxDirSize", "TSLogSize::-1::GSMaxDirSize::-1"},
  };
  for (const Shown& s : shown) {
    RunResult r = n.run({"showres-api", "-n", s.how, s.query});
    EXPECT_NE(r.out.find(s.expect), std::string::npos) << s.query << ": " << r.out << r.err;
  }
  // The manager's long status names the domain's configuration version and its group.
  RunResult ls = n.run({"kebstatus", "-l", "-s", "ZOV.ConfigRM"});
  for (const std::string& want :
       {std::string("ConfigVersion: 0x"), std::string("Group ZOV.ConfigRM:"),
        std::string("Providers: 1"), "GroupLeader: " + host_name() + ", 0x"})
    EXPECT_NE(ls.out.find(want), std::string::npos) << want << ":\n" << ls.out << ls.err;
  // A change of the online domain's configuration is committed and read back.
  RunResult set =
      n.run({"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity::6"});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  RunResult back =
      n.run({"showres-api", "-n", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity"});
  EXPECT_NE(back.out.find("Sensitivity::6"), std::string::npos) << back.out << back.err;
  set = n.run({"setres-api", "-c", "ZOV.TALMParameters::GSLogSize::2000000"});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  back = n.run({"showres-api", "-n", "-c", "ZOV.TALMParameters::::GSLogSize"});
  EXPECT_NE(back.out.find("GSLogSize::2000000"), std::string::npos) << back.out << back.err;
  int afterOnline = qord_starts(n);
  EXPECT_LE(afterOnline - starts, 2) << "qord started again and again";

  RunResult off = n.run({"offres-api", "-s", "ZOV.PeerDomain::Name=='solo'"}, 120000);
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_TRUE(wait_for([&] { return state().find("OpState::2") != std::string::npos; }, 60000))
      << state();
  one_manager("offline");

  on = n.run({"onres-api", "-s", "ZOV.PeerDomain::Name=='solo'"}, 120000);
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_TRUE(wait_for([&] { return state().find("OpState::1") != std::string::npos; }, 60000))
      << state();
  one_manager("online again");

  RunResult rmv = n.run({"delres-api", "-o", "ZOV.PeerDomain::solo::::Force::1"}, 120000);
  EXPECT_EQ(rmv.status, 0) << rmv.out << rmv.err;
  EXPECT_TRUE(wait_for(
      [&] {
        RunResult r = n.run({"showres-api", "-s", "ZOV.PeerDomain::"});
        return r.out.find("0x") == std::string::npos && r.err.find("2612-023") != std::string::npos;
      },
      60000))
      << n.run({"showres-api", "-n", "-s", "ZOV.PeerDomain::::Name::OpState"}).out;
  std::ifstream cur(n.path("/var/qk/cfg/current_cluster"));
  std::string now;
  std::getline(cur, now);
  EXPECT_EQ(now, "IW");
  one_manager("removed");
  EXPECT_LE(qord_starts(n) - starts, 8) << "qord started again and again";
  if (::testing::Test::HasFailure()) {
    std::ifstream f(n.path("/var/adm/qk/errlog"));
    std::stringstream ss;
    ss << f.rdbuf();
    ADD_FAILURE() << "error log:\n" << ss.str();
    RunResult t = n.run({"trcfmt", n.path("/var/qk/IW/log/vk/ZOV.ConfigRM/trace")});
    ADD_FAILURE() << "manager trace:\n"
                  << t.out.substr(t.out.size() > 20000 ? t.out.size() - 20000 : 0);
  }
}

}  // namespace
