// The machine-list builder as the configuration manager runs it: its writer of the three
// input files, then the list built from them in the manager (and `qkwyts -b` for the
// program's own refusals). Expected lists
// are the golden files beside this test (rm/config/tests/ts/golden/<case>.lst); run with
// QK_UPDATE_GOLDEN=1 to rewrite them after a deliberate format change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/topology/cfd_topology.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using configrm::TopologyAdapter;
using configrm::TopologyGroup;
using configrm::TopologyTuning;
using qk::testing::read_file;

const std::string kId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

struct Fixture {
  qk::testing::TempRoot root;
  Fixture() { qk::make_dirs(root("/var/qk/" + kId + "/cfg"), 0775); }
  // The configuration manager's two steps: write the inputs, build the list.
  std::string build(const std::vector<TopologyGroup>& groups, TopologyTuning t = {}) {
    configrm::writeTopologyFiles(kId, "dom1", 2, 12347, t, groups);
    return configrm::runTopologyBuilder(kId);
  }
};

TopologyGroup group(const std::string& name, unsigned priority,
                    std::vector<TopologyAdapter> adapters, unsigned freq = 1, unsigned sens = 4) {
  TopologyGroup g;
  g.name = name;
  g.priority = priority;
  g.period = freq;
  g.sensitivity = sens;
  g.useBroadcast = 1;
  g.useSourceRouting = 1;
  g.adapters = std::move(adapters);
  return g;
}

TopologyAdapter adapter(const std::string& ip, const std::string& ifname, int node,
                        bool shared = false) {
  TopologyAdapter a;
  a.ipAddress = ip;
  a.name = ifname;
  a.nodeNumber = node;
  a.addressShared = shared;
  return a;
}

void expectGolden(const std::string& name, const std::string& got) {
  std::string path = qk::testing::source_dir() + "/rm/config/tests/ts/golden/" + name + ".lst";
  if (const char* u = std::getenv("QK_UPDATE_GOLDEN"); u && *u == '1')
    qk::testing::write_file(path, got);
  EXPECT_EQ(got, read_file(path)) << "golden file " << path;
}

TEST(TopologyBuilder, GoldenMachineLists) {
  struct Case {
    const char* name;
    std::vector<TopologyGroup> groups;
    TopologyTuning tuning;
  };
  TopologyTuning tuned;
  tuned.tsFixedPriority = 0;
  tuned.tsPinnedRegions = 7;
  tuned.tsLogSize = 5000;
  const Case cases[] = {
      // No communication group: a list with no network; every node then rings alone.
      {"no_groups", {}, {}},
      // Priorities 3, 1, 3, 2 in list order: networks numbered by priority, the two of
      // priority 3 in their list order.
      {"priorities",
       {group("A", 3, {adapter("198.18.3.1", "e2", 1), adapter("198.18.3.2", "e2", 2)}),
        group("B", 1, {adapter("198.18.1.1", "e0", 1), adapter("198.18.1.2", "e0", 2)}, 1, 2),
        group("C", 3, {adapter("198.18.4.1", "e3", 1), adapter("198.18.4.2", "e3", 2)}),
        group("D", 2, {adapter("198.18.2.1", "e1", 1), adapter("198.18.2.2", "e1", 2)}, 2, 6)},
       tuned},
      // Shared addresses: the writer leaves such adapters out, and a group with nothing else
      // is not written; the networks after it close up.
      {"shared",
       {group("CG1", 1, {adapter("198.18.1.1", "e0", 1), adapter("198.18.1.9", "e0", 2, true)}),
        group("CG2", 1, {adapter("198.18.2.7", "e1", 1, true), adapter("198.18.2.7", "e1", 2, true)}),
        group("CG3", 1, {adapter("198.18.3.1", "e2", 1), adapter("198.18.3.2", "e2", 2)})},
       {}},
      // Node 3 has no adapter on CG2; nodes are listed by number whatever the input order.
      {"partial",
       {group("CG1", 1,
              {adapter("198.18.1.3", "e0", 3), adapter("198.18.1.1", "e0", 1),
               adapter("198.18.1.2", "e0", 2)}),
        group("CG2", 1, {adapter("198.18.2.2", "e1", 2), adapter("198.18.2.1", "e1", 1)})},
       {}},
      // A group name with blanks, and an interface of a node the map does not know (-1),
      // which the builder leaves out.
      {"odd_names",
       {group("my net", 1,
              {adapter("198.18.1.1", "eth0", 1), adapter("198.18.1.2", "eth0", 2),
               adapter("198.18.1.5", "eth0", -1)})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    expectGolden(c.name, f.build(c.groups, c.tuning));
  }
}

// More networks than the engine has links: the builder fails, and the configuration
// manager's error carries the builder's message naming the limit.
TEST(TopologyBuilder, NineNetworksAreRefusedNamingTheLimit) {
  Fixture f;
  std::vector<TopologyGroup> groups;
  for (int g = 0; g < 9; ++g) {
    std::string net = "198.18." + std::to_string(g + 1) + ".";
    groups.push_back(group("CG" + std::to_string(g + 1), 1,
                           {adapter(net + "1", "e" + std::to_string(g), 1),
                            adapter(net + "2", "e" + std::to_string(g), 2)}));
  }
  try {
    f.build(groups);
    FAIL() << "nine networks accepted";
  } catch (const talm_base::CErrorException& e) {
    EXPECT_EQ(e.getError()->cu_msg_num, 58);
    EXPECT_EQ(e.getError()->cu_args[0].cu_arg_value.cu_arg_int, 1);
    std::string err = e.getError()->cu_args[1].cu_arg_value.cu_arg_char_str;
    EXPECT_NE(err.find("9 networks"), std::string::npos) << err;
    EXPECT_NE(err.find("at most 8"), std::string::npos) << err;
  }
  struct stat st;
  EXPECT_NE(::stat(f.root("/var/qk/" + kId + "/cfg/machine.new").c_str(), &st), 0)
      << "no machine list written";
  // Eight are fine.
  groups.pop_back();
  std::string list = f.build(groups);
  EXPECT_NE(list.find("NETWORK 7 "), std::string::npos) << list;
}

// Inputs the builder cannot use are refused with the file and line, never half-built.
TEST(TopologyBuilder, BadInputIsRefusedWithItsPlace) {
  struct Case {
    const char* topology;
    const char* expect;
  } cases[] = {
      {"ADAPTER 198.18.1.1 e0 1 CG1\n", "before any NETWORK_NAME"},
      {"NETWORK_NAME CG1\nNETWORK_FREQ 99\n", "NETWORK_FREQ 99 is outside"},
      {"NETWORK_NAME CG1\nNETWORK_SENS x\n", "not a number"},
      {"NETWORK_NAME CG1\nNETWORK_BCAST 2\n", "must be 0 or 1"},
      {"NETWORK_NAME CG1\nADAPTER 198.18.1.1 e0 1\n", "needs address, name, node and group"},
      {"NETWORK_NAME CG1\nADAPTER 198.18.1.1 e0 1 CG2\n", "inside network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topology);
    qk::testing::TempRoot root;
    qk::testing::write_file(root("/in/wyts.info"), "REALM CLUSTER\nPORT 12347\n");
    qk::testing::write_file(root("/in/cluster.info"), "CLUSTER_NAME d\nCLUSTER_ID " + kId + "\n");
    qk::testing::write_file(root("/in/topology.info"), c.topology);
    auto r = qk::testing::run_program({"qkwyts", "-b", "-i", root("/in/wyts.info"), "-c",
                                       root("/in/cluster.info"), "-t", root("/in/topology.info"),
                                       "-m", root("/in/machine.new")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("topology.info line"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(::stat(root("/in/machine.new").c_str(), &st), 0);
  }
  // A missing PORT, and a cluster id that would leave the domain's directory.
  qk::testing::TempRoot root;
  qk::testing::write_file(root("/in/t"), "");
  qk::testing::write_file(root("/in/w"), "REALM CLUSTER\n");
  qk::testing::write_file(root("/in/c"), "CLUSTER_NAME d\nCLUSTER_ID " + kId + "\n");
  auto r = qk::testing::run_program({"qkwyts", "-b", "-i", root("/in/w"), "-c", root("/in/c"),
                                     "-t", root("/in/t"), "-m", root("/in/m")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no PORT"), std::string::npos) << r.err;
  qk::testing::write_file(root("/in/w"), "PORT 1\n");
  qk::testing::write_file(root("/in/c"), "CLUSTER_NAME d\nCLUSTER_ID ../x\n");
  r = qk::testing::run_program({"qkwyts", "-b", "-i", root("/in/w"), "-c", root("/in/c"), "-t",
                                root("/in/t"), "-m", root("/in/m")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plain CLUSTER_ID"), std::string::npos) << r.err;
}

TEST(TopologyBuilder, TunableCheck) {
  struct Case {
    const char* tunable;
    int status;
  } cases[] = {
      {"NETWORK_SENS:4", 0},  {"NETWORK_SENS:2", 0},  {"NETWORK_SENS:30", 0},
      {"NETWORK_FREQ:1", 0},  {"NETWORK_FREQ:30", 0}, {"NETWORK_SENS:0", 1},
      {"NETWORK_SENS:1", 1},  {"NETWORK_SENS:31", 1}, {"NETWORK_SENS:-4", 1},
      {"NETWORK_FREQ:0", 1},  {"NETWORK_FREQ:99", 1}, {"NETWORK_FREQ:4x", 1},
      {"NETWORK_FREQ:", 1},   {"NETWORK_FREQ", 1},    {"NETWORK_PRIO:1", 1},
      {"NETWORK_SENS:99999999999", 1},
  };
  for (const auto& c : cases) {
    auto r = qk::testing::run_program({"qkwyts", "-V", c.tunable});
    EXPECT_EQ(r.status, c.status) << c.tunable << ": " << r.err;
    if (c.status != 0) {
      EXPECT_FALSE(r.err.empty()) << c.tunable;
    }
  }
}

}  // namespace
