// Three test hosts of one peer domain, each with its cluster engine, group services, its
// process controller, qord and the test manager: the qord daemons form their peer group on
// group services and talk over the peer-messaging layer on the hosts' own addresses, taken
// from the domain's node file. The long status shows the group with the same leader on every
// host; when qord on n3 is killed the group's failure leave makes n3 unreachable at once, so a
// client on n1 gets n1's and n2's resources and an error naming n3; qord started again on n3
// rejoins and its resources come back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/di/di_image.h"
#include "platform/gs/tests/gs_hosts.h"
#include "testing/cluster.h"
#include "testing/node.h"
#include "testing/temp_root.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;
using qk::testing::write_file;

constexpr const char* kId = qk::gs::testhosts::kDomainId;
constexpr uint64_t kNodeId = 0x00BB000000000000;

std::string peer_table(int n) {
  dtab::Table t;
  t.type = dtab::kTypeSharedRsrc;
  t.seq = 1;
  for (int k = 1; k <= n; ++k) {
    dtab::Entry e;
    e.node_id = kNodeId + uint64_t(k);
    e.number = uint16_t(k);
    e.names = {Cluster::hostname(k)};
    e.seq = 1;
    t.entries.push_back(e);
  }
  std::vector<uint8_t> v = dtab::build_image(t);
  return std::string(v.begin(), v.end());
}

class PeerGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = qk::gs::testhosts::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o;
    o.programs = {"ZOV.TestRMd", "qord_class_reg"};
    o.test_stage = true;
    c_ = std::make_unique<Cluster>(3, o);
    ASSERT_TRUE(c_->ok()) << c_->error();
    std::string nodes;
    for (int k = 1; k <= 3; ++k) nodes += std::to_string(k) + " " + Cluster::address(k) + " 657\n";
    for (int k = 1; k <= 3; ++k) configure(k, nodes);
    for (int k = 1; k <= 3; ++k)
      ASSERT_GT(c_->spawn(k, {"corosync", "-f", "-c", c_->path(k, "/etc/corosync/corosync.conf")}),
                1)
          << c_->error();
    ASSERT_TRUE(c_->until(
        [&] {
          for (int k = 1; k <= 3; ++k)
            if (members_of_ring(k) != 3) return false;
          return true;
        },
        30000))
        << "the ring did not form\n"
        << c_->logs();
    for (int k = 1; k <= 3; ++k) {
      ASSERT_GT(c_->spawn(k, {"qkwygs"}, {"QK_CLUSTER_NAME=d3"}), 1) << c_->error();
      std::string sock = c_->path(k, std::string("/var/qk/") + kId + "/soc/qkwygs/server_socket");
      ASSERT_TRUE(c_->until([&] { return ::access(sock.c_str(), F_OK) == 0; }, 15000))
          << c_->log(k);
    }
    for (int k = 1; k <= 3; ++k) {
      ASSERT_GT(c_->spawn(k, {"ZOV.TestRMd"}), 1) << c_->error();
      std::string lock = c_->path(k, "/var/qk/IW/lck/vk/RMZOV.TestRM");
      ASSERT_TRUE(c_->until([&] { return qk::testing::write_locked(lock); }, 15000)) << c_->log(k);
      ASSERT_EQ(c_->start_subsystem(k, "qkqor").status, 0) << c_->log(k);
    }
  }

  void configure(int k, const std::string& nodes) {
    auto put = [&](const std::string& path, const std::string& text) {
      ASSERT_TRUE(write_file(c_->path(k, path), text)) << path;
    };
    const std::string dom = std::string("/var/qk/") + kId;
    put("/etc/corosync/corosync.conf", qk::gs::testhosts::engine_config(*c_, k));
    put("/var/lib/corosync/.made", "");
    put("/var/log/corosync/.made", "");
    char id[32];
    std::snprintf(id, sizeof id, "0x%016llx\n", static_cast<unsigned long long>(kNodeId + k));
    put("/var/qk/cfg/qk_node_id", id);
    put("/var/qk/cfg/current_cluster", std::string(kId) + "\n");
    put("/var/qk/cfg/clusters", std::string(kId) + " d3\n");
    // The node's class database as it had it before joining.
    ASSERT_EQ(std::system(("mkdir -p " + c_->path(k, dom) + " && cp -a " +
                           c_->path(k, "/var/qk/IW/cfg") + " " + c_->path(k, dom) + "/")
                              .c_str()),
              0);
    put(dom + "/cfg/nodedef.cfg", std::to_string(k) + "\n");
    put(dom + "/cfg/qkqor.srcntbl", peer_table(3));
    put(dom + "/cfg/qk_prm.nodes", nodes);
    put("/var/qk/cfg/qkqor.acls", "DEFAULT\n\t* * rw\n");
    put("/etc/services", "qor\t657/tcp\nqor\t657/udp\n");
    put("/usr/sbin/talm/cfg/rmdefs/ZOV.TestRM.mdef",
        "ResourceManager\n\tClassKey=1\n\tStartCommand=\"/usr/sbin/talm/bin/ZOV.TestRMd\"\n"
        "\tStopCommand=\"/usr/sbin/talm/bin/kebhalt -s ZOV.TestRM\"\n\tStartTime=30\n"
        "\tUserName=root\n");
    put("/var/qk/IW/run/vk/ZOV.TestRM/script", "resources " + std::to_string(k + 1) + "\n");
    ASSERT_TRUE(c_->define(k, "qkqor", qk::testing::Node::bin("qord"), {"-K", "-O"}));
  }

  int members_of_ring(int k) {
    RunResult r = c_->on(k, {"corosync-cmapctl", "-b", "runtime.members"}, 5000);
    int m = 0;
    for (size_t p = 0; (p = r.out.find(".status (str) = joined", p)) != std::string::npos; ++p) ++m;
    return m;
  }

  // The members line of node k's long status ("" when there is none).
  std::string group_line(int k) {
    RunResult r = c_->on(k, {"kebstatus", "-l", "-s", "qkqor"}, 15000);
    size_t at = r.out.find("Peer group members: ");
    if (at == std::string::npos) return "";
    return r.out.substr(at, r.out.find('\n', at) - at);
  }

  // Enumerates the test class from node k in the peer domain: the resources' lines, and the
  // error lines.
  struct Listing {
    int resources = 0;
    std::string errors;
    std::string raw;  // for failure messages
  };
  Listing list(int k) {
    RunResult r = c_->on(k, {"showres-api", "-s", "ZOV.Test::"}, 20000, {"QK_MANAGEMENT_SCOPE=2"});
    Listing l;
    l.raw = r.out + r.err;
    for (const std::string& line : qk::gs::testhosts::lines(r.out + r.err)) {
      // A resource handle per line: its fourth word is the node number.
      if (line.rfind("0x", 0) == 0)
        ++l.resources;
      else if (!line.empty())
        l.errors += line + "\n";
    }
    return l;
  }

  // How many commands of a code node k's manager has received.
  size_t received(int k, const std::string& code) {
    std::string text = qk::testing::read_file(c_->path(k, "/var/qk/IW/log/vk/ZOV.TestRM/received"));
    size_t n = 0;
    for (size_t at = text.find("cmd " + code); at != std::string::npos;
         at = text.find("cmd " + code, at + 1))
      ++n;
    return n;
  }

  std::unique_ptr<Cluster> c_;
};

TEST_F(PeerGroup, MembershipDecidesReachabilityOfPeers) {
  // Every host shows all three daemons in the group, in the same order: one leader.
  std::string first;
  ASSERT_TRUE(c_->until(
      [&] {
        first = group_line(1);
        if (first.find("n1") == std::string::npos || first.find("n2") == std::string::npos ||
            first.find("n3") == std::string::npos)
          return false;
        return group_line(2) == first && group_line(3) == first;
      },
      60000, 500))
      << group_line(1) << "\n"
      << group_line(2) << "\n"
      << group_line(3) << "\n"
      << c_->logs();
  // The group's state value is the one its first member (the leader) set, on every host.
  std::string leader = first.substr(std::string("Peer group members: ").size(), 2);
  std::string pinst = "PINST node 000" + leader.substr(1) + ", CDB version ";
  for (int k = 1; k <= 3; ++k) {
    RunResult st = c_->on(k, {"kebstatus", "-l", "-s", "qkqor"});
    EXPECT_NE(st.out.find("Peer group state: version 1, last requested change 1, change argument "
                          "0, flags 0x00000000, " +
                          pinst),
              std::string::npos)
        << "n" << k << ":\n"
        << st.out;
  }

  // n1's 2 resources, n2's 3 and n3's 4.
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();

  ASSERT_EQ(c_->kill(3, "qord", SIGKILL), 1);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(c_->until(
      [&] {
        l = list(1);
        return l.resources == 5 && l.errors.find("2610-425") != std::string::npos &&
               l.errors.find("n3") != std::string::npos;
      },
      10000, 100))
      << l.raw << c_->logs();
  auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, std::chrono::milliseconds(2000))
      << "n3 unreachable after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  ASSERT_EQ(c_->start_subsystem(3, "qkqor").status, 0) << c_->log(3);
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 60000, 500))
      << l.raw << c_->logs();
  EXPECT_EQ(group_line(1).find("n3") != std::string::npos, true) << group_line(1);
}

// A client of n1 registers a class event in the peer domain: n2's and n3's managers are asked
// to watch the class for it, and the client's unregistration stops the watching on n2 and n3.
TEST_F(PeerGroup, AClientsRegistrationReachesEveryHostAndEndsEverywhere) {
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 60000, 500))
      << l.raw << c_->logs();
  // Both files in n1's own tree, named as the helper sees them (the tree is shared).
  const std::string st = c_->path(1, "/var/qk/IW/log/classreg.status");
  const std::string stop = c_->path(1, "/var/qk/IW/log/classreg.stop");
  ASSERT_GT(c_->spawn(1, {"qord_class_reg", "ZOV.Test", "ClassLoad > 5", st, stop}), 1)
      << c_->error();
  std::string text;
  ASSERT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)).rfind("registered", 0) == 0; },
      20000))
      << text << c_->log(1);
  ASSERT_TRUE(c_->until([&] { return received(2, "0x4020") && received(3, "0x4020"); }, 15000))
      << c_->logs();

  size_t stops2 = received(2, "0x4021"), stops3 = received(3, "0x4021");
  ASSERT_TRUE(write_file(stop, ""));
  ASSERT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)) == "unregistered\n"; }, 20000))
      << text << c_->log(1);
  EXPECT_TRUE(c_->until(
      [&] { return received(2, "0x4021") > stops2 && received(3, "0x4021") > stops3; }, 15000))
      << c_->logs();
}

}  // namespace
