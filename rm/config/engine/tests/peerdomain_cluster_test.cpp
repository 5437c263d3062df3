// Domains across whole test hosts: each host runs its process controller, its authentication
// daemon with its own host keys, qord and the managers qord starts; the domain is defined on
// n1 with the client commands and reaches n2 and n3 through n1's sessions to their qord.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

const char kAcl[] =
    "DEFAULT\n root@LOCALHOST * rw\n LOCALHOST      * r\n\n"
    "ZOV.PeerDomain\n    none:root            *       rw\n"
    "    none:any_root        C       rw\n\n"
    "ZOV.HostPublic\n UNAUTHENT * r\n * * r\n";

class DomainAcrossNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o;
    o.keb_setup = true;
    o.programs = {"ZOV.ConfigRMd", "ZOV.HostRMd"};
    c = std::make_unique<Cluster>(3, o);
    ASSERT_TRUE(c->ok()) << c->error();
    // n9 has a name but no host: nothing answers at its address.
    std::ofstream(c->root(1) + "/../hosts", std::ios::app) << "198.18.1.9\tn9\n";
    for (int k = 1; k <= 3; ++k) {
      for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/IW/log"})
        std::filesystem::create_directories(c->path(k, d));
      put(k, "/var/qk/cfg/clusters", "IW IW\n");
      put(k, "/var/qk/cfg/default_cluster", "IW\n");
      put(k, "/var/qk/cfg/current_cluster", "IW\n");
      put(k, "/etc/services", "qor 657/tcp\nqor 657/udp\n");
      put(k, "/var/qk/cfg/qkqor.acls", kAcl);
      ASSERT_EQ(c->start_subsystem(k, "qkcas").status, 0) << c->log(k);
      ASSERT_TRUE(c->until([&] { return !key(k).empty(); }, 20000))
          << "n" << k << " has no key: " << c->on(k, {"qksthl", "-l"}).out
          << c->on(k, {"qksthl", "-l"}).err << c->log(k);
      // qord takes clients from other hosts.
      RunResult ch = c->on(k, {"kebchsys", "-s", "qkqor", "-a", "-r"});
      ASSERT_EQ(ch.status, 0) << ch.out << ch.err;
      ASSERT_EQ(c->start_subsystem(k, "qkqor").status, 0) << c->log(k);
    }
    for (int k = 1; k <= 3; ++k)
      // The manager answers (no domain yet: "no resources").
      ASSERT_TRUE(c->until(
          [&] {
            RunResult r = show(k, "ZOV.PeerDomain::");
            return (r.out + r.err).find("2612-023") != std::string::npos;
          },
          30000))
          << show(k, "ZOV.PeerDomain::").err << c->on(k, {"kebstatus", "-a"}).out
          << c->on(k, {"showres-api", "-s", "ZOV.Host"}).err << c->log(k);
  }

  void put(int k, const std::string& path, const std::string& text) {
    ASSERT_TRUE(qk::testing::write_file(c->path(k, path), text));
  }
  std::string get(int k, const std::string& path) {
    return qk::testing::read_file(c->path(k, path));
  }
  // Node k's own host key as its trusted host list shows it: {method, hex}.
  std::vector<std::string> key(int k) {
    RunResult r = c->on(k, {"qksthl", "-l"});
    std::istringstream in(r.out);
    std::string line, method, hex;
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.rfind("Host Identity:", 0) == 0)
        mine = line.find(" " + Cluster::hostname(k)) != std::string::npos ||
               line.find(" " + Cluster::address(k)) != std::string::npos;
      else if (mine && line.rfind("Identifier Generation Method:", 0) == 0)
        method = line.substr(line.find(':') + 1), method.erase(0, method.find_first_not_of(' '));
      else if (mine && !method.empty() && hex.empty() && line.rfind("Identifier Value:", 0) != 0 &&
               line.find_first_not_of("0123456789abcdefABCDEFx") == std::string::npos &&
               !line.empty())
        hex = line;
    }
    if (method.empty() || hex.empty()) return {};
    return {method, hex};
  }
  // Node a trusts node b's host key, under b's name and address.
  void trust(int a, int b) {
    std::vector<std::string> kb = key(b);
    ASSERT_EQ(kb.size(), 2u);
    for (const std::string& n : {Cluster::hostname(b), Cluster::address(b)}) {
      RunResult r = c->on(a, {"qksthl", "-a", "-n", n, "-m", kb[0], "-p", kb[1]});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
  }
  void trustAll() {
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b)
        if (a != b) trust(a, b);
  }
  RunResult show(int k, const std::string& what) {
    return c->on(k, {"showres-api", "-s", what}, 30000);
  }
  bool holds(int k, const std::string& domain) {
    RunResult r = show(k, "ZOV.PeerDomain::::Name::OpState");
    return r.status == 0 && r.out.find(domain + "::2") != std::string::npos;
  }

  std::unique_ptr<Cluster> c;
};

TEST_F(DomainAcrossNodes, DefinedOnEveryNodeThenRemoved) {
  trustAll();
  RunResult r = c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3}"}, 120000);
  ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(holds(k, "d3")) << "n" << k << ": " << show(k, "ZOV.PeerDomain::").out;
    EXPECT_NE(get(k, "/var/qk/cfg/clusters").find(" d3"), std::string::npos)
        << get(k, "/var/qk/cfg/clusters");
    std::string info = get(k, "/var/qk/cfg/qksec.nodeinfo");
    for (const char* n : {"n1", "n2", "n3"})
      EXPECT_NE(info.find(std::string(" ") + n + " "), std::string::npos) << "n" << k << ":\n"
                                                                            << info;
    EXPECT_NE(info.find("NAME: LOCALHOST  n" + std::to_string(k)), std::string::npos) << info;
  }

  RunResult d = c->on(1, {"delres-api", "-o", "ZOV.PeerDomain::d3::::Force::1"}, 120000);
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_FALSE(holds(k, "d3")) << "n" << k;
    EXPECT_EQ(get(k, "/var/qk/cfg/clusters").find(" d3"), std::string::npos) << "n" << k;
  }
}

TEST_F(DomainAcrossNodes, ANodeThatCannotBePingedStopsTheDefineUnlessForced) {
  trustAll();
  RunResult r =
      c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3,n9}"}, 120000);
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2632-040 Node n9 cannot be pinged"), std::string::npos)
      << r.out << r.err;
  for (int k = 1; k <= 3; ++k) EXPECT_FALSE(holds(k, "d3")) << "n" << k;

  RunResult f = c->on(
      1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3,n9}::Force::1"}, 120000);
  // The domain is made; the answer is its handle with the warning that names n9 (which the
  // command reports as a failed operand).
  std::string said = f.out + f.err;
  EXPECT_NE(said.find("2632-059"), std::string::npos) << said;
  EXPECT_NE(said.find("n9: 2632-040"), std::string::npos) << said;
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(holds(k, "d3")) << "n" << k;
}

}  // namespace
