// The network-device classes end to end in a network namespace: ZOV.HostRMd runs inside it,
// the namespace's links of the recognised names appear in their classes, a removed link goes
// at the next refresh, and the statistics agree with the namespace's /proc/net/dev.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rm/host/program/node_tests/host_node.h"

namespace {

using hostnode::eventually;
using hostnode::HostNode;
using qk::testing::run_program;

class NetDevNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ns = "hrnd" + std::to_string(getpid());
    ASSERT_EQ(ip({"netns", "add", ns}), 0);
    made = true;
    // Links (veth pairs) of every class's prefix, and names no class takes.
    const char* pairs[][2] = {
        {"eth0", "eth1"}, {"tr0", "fi0"}, {"atm0", "veth9"}, {"eth5", "ETH7"}};
    for (auto& p : pairs)
      ASSERT_EQ(ip({"-n", ns, "link", "add", p[0], "type", "veth", "peer", "name", p[1]}), 0)
          << p[0];
    // Some traffic: address resolution for a neighbour that is not there goes out of eth0 and
    // into eth1.
    ASSERT_EQ(ip({"-n", ns, "addr", "add", "10.77.0.1/24", "dev", "eth0"}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", "eth1", "up"}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", "eth0", "up"}), 0);
    run_program({"/usr/sbin/ip", "netns", "exec", ns, "/bin/bash", "-c",
                 "for i in 1 2 3; do echo x >/dev/udp/10.77.0.9/9; sleep 0.2; done"},
                20000);
    // Down again, so that the counters stand still while they are compared.
    ASSERT_EQ(ip({"-n", ns, "link", "set", "eth0", "down"}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", "eth1", "down"}), 0);
    // The node is made after the namespace: its mount table is a copy taken at its start.
    node = std::make_unique<HostNode>();
    ASSERT_TRUE(h().start({"/usr/sbin/ip", "netns", "exec", ns})) << h().log();
  }
  void TearDown() override {
    node.reset();
    if (made) ip({"netns", "delete", ns});
  }
  HostNode& h() { return *node; }
  int ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    qk::testing::RunResult r = run_program(argv, 20000);
    return r.status;
  }
  // The namespace's counters of a device: the 16 columns of /proc/net/dev.
  std::vector<long long> kernel(const std::string& dev) {
    qk::testing::RunResult r =
        run_program({"/usr/sbin/ip", "netns", "exec", ns, "cat", "/proc/net/dev"}, 20000);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      std::string name = line.substr(0, c);
      name.erase(0, name.find_first_not_of(' '));
      if (name != dev) continue;
      std::istringstream nums(line.substr(c + 1));
      std::vector<long long> v;
      long long x;
      while (nums >> x) v.push_back(x);
      return v;
    }
    return {};
  }
  std::set<std::string> names(const char* cls) {
    qk::testing::RunResult r = h().cmd({"showres-api", "-s", std::string(cls) + "::::Name"});
    std::set<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.insert(line);
    return out;
  }
  std::vector<qk_resource_handle_t> enumerate(const char* cls, const char* sel = nullptr) {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    std::vector<qk_resource_handle_t> out;
    EXPECT_EQ(vk_enumerate_resources_bp_1(h().s, &r, &count, cls, sel), 0);
    for (uint32_t i = 0; i < count; ++i)
      for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) out.push_back(r[i].vk_rsrc_hndls[k]);
    vk_free_response_1(r);
    return out;
  }

  std::string ns;
  bool made = false;
  std::unique_ptr<HostNode> node;
};

TEST_F(NetDevNode, LinksAppearInTheirClassesAndGoAtRefresh) {
  std::map<std::string, std::set<std::string>> want = {
      {"ZOV.EthernetDevice", {"eth0", "eth1", "eth5"}},  // not ETH7: case counts
      {"ZOV.TokenRingDevice", {"tr0"}},
      {"ZOV.FDDIDevice", {"fi0"}},
      {"ZOV.ATMDevice", {"atm0"}},
  };
  for (auto& [cls, devs] : want) EXPECT_EQ(names(cls.c_str()), devs) << cls << h().log();

  // The attributes of one resource, as the client command shows them.
  qk::testing::RunResult r =
      h().cmd({"showres-api", "-s", "ZOV.EthernetDevice::Name == 'eth1'::Name::Variety::NodeIDs"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::printf("%s", r.out.c_str());
  EXPECT_EQ(r.out.rfind("eth1::1::", 0), 0u) << r.out;

  // A link that goes is removed at the next refresh, by the client command.
  ASSERT_EQ(ip({"-n", ns, "link", "delete", "eth5"}), 0);
  EXPECT_EQ(names("ZOV.EthernetDevice").count("eth5"), 1u);
  r = h().cmd({"reloadres-api", "-c", "ZOV.EthernetDevice"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(names("ZOV.EthernetDevice"), (std::set<std::string>{"eth0", "eth1"}));
  // And a new one comes.
  ASSERT_EQ(ip({"-n", ns, "link", "add", "eth3", "type", "veth", "peer", "name", "x3"}), 0);
  h().cmd({"reloadres-api", "-c", "ZOV.EthernetDevice"});
  EXPECT_EQ(names("ZOV.EthernetDevice"), (std::set<std::string>{"eth0", "eth1", "eth3"}));
}

TEST_F(NetDevNode, CountersAgreeWithTheKernel) {
  std::vector<qk_resource_handle_t> eth0 = enumerate("ZOV.EthernetDevice", "Name == 'eth0'");
  ASSERT_EQ(eth0.size(), 1u) << h().log();
  std::vector<long long> k = kernel("eth0");
  ASSERT_EQ(k.size(), 16u);
  EXPECT_GT(k[9], 0) << "no packets were sent";
  // Attribute -> column of /proc/net/dev; -1 for a rate. The manager gives a rate attribute
  // (a Counter) the same cumulative count; qord reads it from the manager's segment and turns
  // it into a rate per second: 0 here, the links are down and their counts stand still.
  const std::map<std::string, int> column = {
      {"RecBytes", 0},       {"RecPackets", 1},   {"RecErrors", 2},       {"RecDrops", 3},
      {"XmitBytes", 8},      {"XmitPackets", 9},  {"XmitErrors", 10},     {"XmitDrops", 11},
      {"XmitOverflows", 12}, {"RecByteRate", -1}, {"XmitPacketRate", -1}, {"XmitByteRate", -1},
  };
  std::vector<const char*> attrs;
  for (auto& [name, col] : column) attrs.push_back(name.c_str());
  vk_query_rsp_t* q = nullptr;
  ASSERT_EQ(vk_query_d_handle_bp_1(h().s, &q, &eth0[0], attrs.data(), uint32_t(attrs.size())), 0);
  ASSERT_EQ(q[0].vk_error.vk_errnum, 0)
      << (q[0].vk_error.vk_error_msg ? q[0].vk_error.vk_error_msg : "") << h().log();
  ASSERT_EQ(q[0].vk_attr_count, attrs.size());
  for (uint32_t i = 0; i < q[0].vk_attr_count; i++) {
    const vk_attribute_t& a = q[0].vk_attrs[i];
    ASSERT_EQ(a.vk_at_dtype, QK_INT64) << a.vk_at_name;
    int col = column.at(a.vk_at_name);
    EXPECT_EQ(a.vk_at_value.val_int64, col < 0 ? 0 : k[col]) << a.vk_at_name;
  }
  vk_free_response_1(q);
}

}  // namespace
