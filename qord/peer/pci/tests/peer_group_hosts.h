// Three test hosts of one peer domain for qord's peer group: each with its cluster engine,
// group services, its process controller, qord (the subsystem qkqor, not restarted when it
// ends) and the test manager (n1 has 2 resources, n2 3, n3 4). Group services of n3 starts after
// n3's qord; before_daemons() runs once group services runs on n1 and n2, before any qord.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/di/di_image.h"
#include "platform/gs/tests/gs_hosts.h"
#include "testing/cluster.h"
#include "testing/node.h"
#include "testing/temp_root.h"
#include "testing/testrm/rm_node.h"

namespace qk::qord_peer_test {

using qk::testing::Cluster;
using qk::testing::RunResult;
using qk::testing::write_file;

inline constexpr const char* kId = qk::gs::testhosts::kDomainId;
inline constexpr uint64_t kNodeId = 0x00BB000000000000;

inline std::string peer_table(int n) {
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
  virtual void before_daemons() {}
  // The manager every host runs under the test manager's name (a test program's name).
  virtual const char* manager_program() const { return "ZOV.TestRMd"; }
  // The test manager's definition properties ("" none).
  virtual const char* manager_properties() const { return ""; }
  // Group services answers joins that meet a busy group with the collision code, as daemons of
  // the earlier build do.
  virtual bool join_collisions() const { return false; }
  // The ring's token timeout; a test that slows a link needs it above the slowed round trips.
  virtual int token_ms() const { return 1000; }

  void SetUp() override {
    if (std::string why = qk::gs::testhosts::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o;
    o.programs = {"ZOV.TestRMd", "qord_class_reg", "qord_event_watch", "qord_peer_table"};
    o.test_stage = true;
    o.token_ms = token_ms();
    c_ = std::make_unique<Cluster>(3, o);
    ASSERT_TRUE(c_->ok()) << c_->error();
    std::string nodes;
    for (int k = 1; k <= 3; ++k) nodes += std::to_string(k) + " " + Cluster::address(k) + " 657\n";
    for (int k = 1; k <= 3; ++k) configure(k, nodes);
    if (std::string m = manager_program(); m != "ZOV.TestRMd")
      for (int k = 1; k <= 3; ++k) {
        // qord starts the manager again by this name when it ends.
        std::string link = c_->path(k, "/usr/sbin/talm/bin/ZOV.TestRMd");
        std::filesystem::remove(link);
        std::filesystem::create_symlink(qk::testing::Node::bin(m), link);
      }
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
    // Group services of n3 comes up after its qord: that qord keeps asking until it answers.
    for (int k = 1; k <= 2; ++k) start_group_services(k);
    before_daemons();
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) {
      ASSERT_GT(c_->spawn(k, {manager_program()}), 1) << c_->error();
      std::string lock = c_->path(k, "/var/qk/IW/lck/vk/RMZOV.TestRM");
      ASSERT_TRUE(c_->until([&] { return qk::testing::write_locked(lock); }, 15000)) << c_->log(k);
      ASSERT_EQ(c_->start_subsystem(k, "qkqor").status, 0) << c_->log(k);
    }
    // qord opens its manager server after its first set-up attempt.
    std::string rmsrv = c_->path(3, "/var/qk/IW/soc/vk/rmsrv");
    ASSERT_TRUE(c_->until([&] { return ::access(rmsrv.c_str(), F_OK) == 0; }, 15000)) << c_->log(3);
    start_group_services(3);
  }

  // A counter of node k's long status ("GS init attempts"), -1 when not shown.
  long counter(int k, const std::string& name) {
    RunResult r = c_->on(k, {"kebstatus", "-l", "-s", "qkqor"}, 15000);
    size_t at = r.out.find(name);
    if (at == std::string::npos) return -1;
    at = r.out.find('=', at);
    return at == std::string::npos ? -1 : std::strtol(r.out.c_str() + at + 1, nullptr, 10);
  }

  void start_group_services(int k) {
    std::vector<std::string> env = {"QK_CLUSTER_NAME=d3"};
    if (join_collisions()) env.push_back("QK_GS_JOIN_COLLISIONS=1");
    ASSERT_GT(c_->spawn(k, {"qkwygs"}, env), 1) << c_->error();
    std::string sock = gs_sock(k);
    ASSERT_TRUE(c_->until([&] { return ::access(sock.c_str(), F_OK) == 0; }, 15000)) << c_->log(k);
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
        "\tStopCommand=\"/usr/sbin/talm/bin/kebhalt -s ZOV.TestRM\"\n\tStartTime=30\n" +
            (*manager_properties() ? std::string("\tProperties=") + manager_properties() + "\n"
                                   : std::string()) +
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

  // The peer group's state line of node k's long status ("" while its daemon is in no group).
  std::string state_line(int k) {
    RunResult r = c_->on(k, {"kebstatus", "-l", "-s", "qkqor"}, 15000);
    size_t at = r.out.find("Peer group state: ");
    if (at == std::string::npos) return "";
    return r.out.substr(at, r.out.find('\n', at) - at);
  }
  // Whether node k's daemon reaches node m's: a listing from k names no error for m (a daemon
  // that left k's group is named with 2610-425 at once) and holds resources.
  bool reaches(int k, int m) {
    Listing l = list(k);
    return l.resources > 0 && l.errors.find(Cluster::hostname(m)) == std::string::npos;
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

  // Waits until the three daemons are one group: every host shows the same group state (set
  // by the group's first member) and lists resources with no host named unreachable; the
  // state line.
  std::string group_of_three(int deadline_ms = 60000) {
    std::string first;
    bool same = c_->until(
        [&] {
          first = state_line(1);
          if (first.empty() || state_line(2) != first || state_line(3) != first) return false;
          for (int k = 1; k <= 3; ++k) {
            Listing l = list(k);
            if (l.resources == 0 || !l.errors.empty()) return false;
          }
          return true;
        },
        deadline_ms, 500);
    return same ? first : "";
  }

  std::string gs_sock(int k) {
    return c_->path(k, std::string("/var/qk/") + kId + "/soc/qkwygs/server_socket");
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

}  // namespace qk::qord_peer_test
