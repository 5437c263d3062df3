// The topology-services input files byte for byte, and the machine list built from them.
#include "rm/config/engine/topology/cfd_topology.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/netif/netif.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

TEST(ConfigRMTopology, InputFileTexts) {
  EXPECT_EQ(formatClusterInfo("dom1", "A234567890123456789012", 3),
            "CLUSTER_NAME dom1\nCLUSTER_ID A234567890123456789012\nNODE_NUMBER 3\n");
  struct Pin {
    int regions;
    const char* line;
  } pins[] = {{0, "PIN DEFAULT"},
              {1, "PIN TEXT"},
              {6, "PIN DATA STACK"},
              {7, "PIN TEXT DATA STACK"},
              {8, "PIN"}};
  for (const Pin& p : pins) {
    TopologyTuning t;
    t.tsPinnedRegions = p.regions;
    EXPECT_EQ(formatWytsInfo(12347, t),
              std::string("REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 12347\n"
                          "FIXED_PRI -1\n") +
                  p.line + "\nLOGFILELEN -1\n");
  }
  TopologyGroup late{"CG2", 5, 2, 4, 0, 1, "", "", {{"10.1.0.1", "eth1", 1, false}}};
  TopologyGroup early{"CG1",
                      1,
                      1,
                      4,
                      0,
                      1,
                      "/usr/bin/nim",
                      "-x",
                      {{"10.0.0.1", "eth0", 1, false},
                       {"10.0.0.9", "eth9", 2, true},
                       {"10.0.0.2", "eth0", -1, false}}};
  TopologyGroup allShared{"CG3", 0, 1, 4, 0, 1, "", "", {{"10.2.0.1", "eth2", 1, true}}};
  EXPECT_EQ(formatTopologyInfo({late, allShared, early}),
            "NETWORK_NAME CG1\nNETWORK_TYPE mixed\nNETWORK_FREQ 1\nNETWORK_SENS 4\n"
            "NETWORK_SRC_ROUTING 0\nNETWORK_BCAST 1\nNETWORK_NIM_EXEC /usr/bin/nim\n"
            "NETWORK_NIM_PAR -x\nADAPTER 10.0.0.1 eth0 1 CG1\nADAPTER 10.0.0.2 eth0 -1 CG1\n"
            "NETWORK_NAME CG2\nNETWORK_TYPE mixed\nNETWORK_FREQ 2\nNETWORK_SENS 4\n"
            "NETWORK_SRC_ROUTING 0\nNETWORK_BCAST 1\nNETWORK_NIM_EXEC \nNETWORK_NIM_PAR \n"
            "ADAPTER 10.1.0.1 eth1 1 CG2\n");
  EXPECT_EQ(formatTopologyInfo({}), "");
}

TEST(ConfigRMTopology, FilesAndBuilder) {
  qk::testing::TempRoot root;
  const std::string id = "A234567890123456789012";
  qk::make_dirs(root("/var/qk/" + id + "/cfg"), 0775);
  writeTopologyFiles(id, "dom1", 2, 12347, TopologyTuning{}, {});
  std::ifstream f(root("/var/qk/" + id + "/cfg/cluster.info"));
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "CLUSTER_NAME dom1\nCLUSTER_ID " + id + "\nNODE_NUMBER 2\n");
  struct stat st;
  EXPECT_EQ(::stat(root("/var/qk/" + id + "/cfg/topology.info").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "no group: an empty file";
  // The list is built in the manager from the files, as the builder program builds it.
  std::string list = runTopologyBuilder(id);
  EXPECT_EQ(list.rfind("MACHINES 1\nCLUSTER_NAME dom1\nCLUSTER_ID " + id + "\nPORT 12347\n", 0), 0u)
      << list;
  // Input the builder refuses: status 1 and the builder's messages, as the program prints them.
  TopologyGroup slow{"CG1", 1, 99, 4, 0, 1, "", "", {{"198.18.0.1", "eth0", 1, false}}};
  writeTopologyFiles(id, "dom1", 2, 12347, TopologyTuning{}, {slow});
  try {
    runTopologyBuilder(id);
    FAIL() << "a period of 99 accepted";
  } catch (const talm_base::CErrorException& e) {
    EXPECT_EQ(e.getError()->cu_error_id, 27);
    EXPECT_EQ(e.getError()->cu_msg_num, 58);
    EXPECT_EQ(e.getError()->cu_args[0].cu_arg_value.cu_arg_int, 1);
    std::string err = e.getError()->cu_args[1].cu_arg_value.cu_arg_char_str;
    EXPECT_EQ(err.rfind("qkwyts: topology.info line", 0), 0u) << err;
    EXPECT_NE(err.find("NETWORK_FREQ 99 is outside"), std::string::npos) << err;
  }
  EXPECT_NE(::stat(root("/var/qk/" + id + "/cfg/machine.new").c_str(), &st), 0) << "none left";
  ::unlink(root("/var/qk/" + id + "/cfg/wyts.info").c_str());
  EXPECT_THROW(runTopologyBuilder(id), std::exception) << "a missing input";
  EXPECT_THROW(writeTopologyFiles("../x", "d", 1, 1, TopologyTuning{}, {}), std::exception);
}

// Groups and interfaces as a rebuild holds them: "CG1:1,2" is a group CG1 with an interface on
// node 1 and one on node 2 (the interfaces are owned here, the arrays by the groups).
struct Layout {
  CGInfo* groups = nullptr;
  std::vector<NetIfInfo*> interfaces;
  std::vector<CGInfo*> made;

  CGInfo* add(const char* name, unsigned state, std::vector<uint64_t> nodes) {
    CGInfo* g =
        CommunicationGroupRccp::allocCGInfo(name, state, nullptr, 4, 1, 1, 1, nullptr, nullptr, 1);
    CGInfo** tail = &groups;
    while (*tail) tail = &(*tail)->next;
    *tail = g;
    for (uint64_t node : nodes) {
      std::string address =
          "198.18." + std::to_string(interfaces.size() + 1) + "." + std::to_string(node);
      NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo(
          "eth1", state, nullptr, node, 1, address.c_str(), "255.255.255.0", "198.18.0.0", nullptr,
          nullptr, name, 1, 0, -1, 0);
      interfaces.push_back(n);
      CommunicationGroupRccp::addNetIfToCGList(g, n);
    }
    return g;
  }
  CGInfo* addNew(const char* name, std::vector<uint64_t> nodes) {
    CGInfo* g = add(name, 1, nodes);
    made.push_back(g);
    return g;
  }
  // "CG1:1,2 CG3:3" for the groups in list order (with " -" after a group marked delete).
  std::string text() const {
    std::string s;
    for (const CGInfo* g = groups; g; g = g->next) {
      if (!s.empty()) s += " ";
      s += g->Name;
      s += ":";
      for (unsigned i = 0; i < CommunicationGroupRccp::getNumNetIfInCGList(g); ++i) {
        const NetIfInfo* n = CommunicationGroupRccp::getNetIfFromCGList(g, int(i));
        s += (i ? "," : "") + std::to_string(n->nodeId);
        if (std::string(n->CommGroup ? n->CommGroup : "") != g->Name) s += "?";  // name differs
      }
      if ((g->changeState & 7) == 2) s += " -";
    }
    return s;
  }
  ~Layout() {
    CommunicationGroupRccp::freeCGInfo(groups);
    for (NetIfInfo* n : interfaces) NetworkInterfaceRccp::freeNetIfInfo(n);
  }
};

TEST(ConfigRMTopology, NewGroupsOfOneNetworkAreFoldedIntoTheEarlierGroup) {
  struct Case {
    const char* what;
    int answer;  // of the connectivity test
    const char* before;
    const char* after;
    const char* asked;  // the pairs the test was asked about
  } cases[] = {
      {"one network on other nodes", 1, "CG1:1,2 *CG2:3", "CG1:1,2,3", "CG2/CG1"},
      {"two networks", 0, "CG1:1,2 *CG2:3", "CG1:1,2 CG2:3", "CG2/CG1"},
      {"a shared node is never asked", 1, "CG1:1,2 *CG2:2", "CG1:1,2 CG2:2", ""},
      {"the first earlier group without a shared node takes it", 1, "CG1:1,3 CG2:1 *CG3:3",
       "CG1:1,3 CG2:1,3", "CG3/CG2"},
      {"the second of two new groups joins the first", 1, "CG1:1,2 *CG3:3 *CG4:4", "CG1:1,2,3,4",
       "CG3/CG1 CG4/CG1"},
      {"two new groups of one network on their own", 1, "CG1:1,2 *CG3:2,3 *CG4:1,4",
       "CG1:1,2 CG3:2,3,1,4", "CG4/CG3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    std::istringstream in(c.before);
    // "*" marks a group this change made.
    for (std::string item; in >> item;) {
      bool fresh = item[0] == '*';
      std::string name = item.substr(fresh ? 1 : 0, item.find(':') - (fresh ? 1 : 0));
      std::vector<uint64_t> nodes;
      std::stringstream list(item.substr(item.find(':') + 1));
      for (std::string n; std::getline(list, n, ',');) nodes.push_back(std::stoull(n));
      if (fresh)
        l.addNew(name.c_str(), nodes);
      else
        l.add(name.c_str(), 0, nodes);
    }
    std::string asked;
    mergeConnectedNewGroups(&l.groups, l.made, [&](CGInfo* fresh, CGInfo* earlier) {
      asked += std::string(asked.empty() ? "" : " ") + fresh->Name + "/" + earlier->Name;
      return c.answer;
    });
    EXPECT_EQ(l.text(), c.after);
    EXPECT_EQ(asked, c.asked);
    // What was folded away is no longer listed as made; what was kept still is.
    for (CGInfo* m : l.made) {
      if (!m) continue;
      EXPECT_NE(l.text().find(std::string(m->Name) + ":"), std::string::npos) << m->Name;
    }
  }
  // A test that fails ends the rebuild with its error; the groups stay as they were.
  Layout l;
  l.add("CG1", 0, {1, 2});
  l.addNew("CG2", {3});
  EXPECT_THROW(mergeConnectedNewGroups(
                   &l.groups, l.made,
                   [](CGInfo*, CGInfo*) -> int { throw std::runtime_error("unreachable node"); }),
               std::runtime_error);
  EXPECT_EQ(l.text(), "CG1:1,2 CG2:3");
}

TEST(ConfigRMTopology, EmptyAutomaticGroupsGoAndOthersStay) {
  Layout l;
  l.add("CG1", 0, {1});
  l.add("CG2", 0, {});                                 // emptied: deleted from the registry
  l.add("CG4", 0, {})->changeState |= kCGNamedByIdle;  // an idle interface still names it
  l.add("Net1", 0, {});                                // not a name the engine gives
  l.add("CGx", 0, {});
  l.add("CG", 0, {});   // the bare prefix is automatic
  l.add("CG7", 1, {});  // made by this change: never queued
  l.add("CG8", 2, {});  // deleted already: stays deleted once
  dropEmptyAutomaticGroups(&l.groups);
  EXPECT_EQ(l.text(), "CG1:1 CG2: - CG4: Net1: CGx: CG: - CG8: -");
  unsigned states[] = {0, 2, kCGNamedByIdle, 0, 0, 2, 2};
  int i = 0;
  for (const CGInfo* g = l.groups; g; g = g->next, ++i)
    EXPECT_EQ(g->changeState, states[i]) << g->Name;
}

// The groups of an addition or removal of nodes. Groups are written "CG1:1,2" (a group and the
// nodes of its interfaces, " -" after one marked delete); the nodes' interfaces "1:a:CG1" (node,
// subnet letter, group; "!" after the group: the interface does not heartbeat).
TEST(ConfigRMTopology, GroupsOfNodesAddedAndRemoved) {
  struct Case {
    const char* what;
    const char* groups;   // the committed groups, in list order
    const char* staying;  // the interfaces of the nodes that stay
    const char* added;    // the interfaces of the nodes added (no group yet)
    int answer;           // of the connectivity test
    const char* after;
    const char* made;   // the new groups that stay
    const char* asked;  // the pairs the connectivity test was asked about
  } cases[] = {
      {"an added interface joins the group of its subnet", "CG1", "1:a:CG1 2:a:CG1", "3:a", 0,
       "CG1:1,2,3", "", ""},
      {"one that fits no group gets a group numbered above the highest automatic one",
       "CG1 CG3 CGx", "1:a:CG1 2:a:CG1 1:b:CG3 2:c:CGx", "3:a 3:d", 0,
       "CG1:1,2,3 CG3:1 CGx:2 CG4:3", "CG4", "CG4/CG3 CG4/CGx"},
      {"a name that only looks automatic gives no number", "CG1 CG+5", "1:a:CG1 2:a:CG1 1:b:CG+5",
       "3:a 3:d", 0, "CG1:1,2,3 CG+5:1 CG2:3", "CG2", "CG2/CG+5"},
      {"interfaces of one new subnet share its new group", "CG1", "1:a:CG1 2:a:CG1",
       "3:a 3:d 4:a 4:d", 0, "CG1:1,2,3,4 CG2:3,4", "CG2", ""},
      {"a new group on the network of an earlier group with no shared node joins it", "CG1 CG2",
       "1:a:CG1 2:a:CG1 1:b:CG2 2:b:CG2", "3:a 3:c", 1, "CG1:1,2,3 CG2:1,2,3", "", "CG3/CG2"},
      {"one on a network of its own stays", "CG1 CG2", "1:a:CG1 2:a:CG1 1:b:CG2 2:b:CG2", "3:a 3:c",
       0, "CG1:1,2,3 CG2:1,2 CG3:3", "CG3", "CG3/CG2"},
      {"an interface that does not heartbeat joins nothing", "CG1", "1:a:CG1 2:a:CG1", "3:a:!", 0,
       "CG1:1,2", "", ""},
      {"automatic groups a removal empties go; others and those idle interfaces name stay",
       "CG1 CG2 Net1 CG3 Net2", "1:a:CG1 2:a:CG1 1:e:CG3!", "", 0,
       "CG1:1,2 CG2: - Net1: CG3: Net2:", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    std::istringstream names(c.groups);
    for (std::string name; names >> name;) l.add(name.c_str(), 0, {});
    // "1:a:CG1" -> an interface of node 1 on subnet a, named for CG1.
    auto interfaces = [&](const char* text) {
      std::vector<NetIfInfo*> out;
      std::istringstream in(text);
      for (std::string item; in >> item;) {
        std::stringstream parts(item);
        std::string node, subnet, group;
        std::getline(parts, node, ':');
        std::getline(parts, subnet, ':');
        std::getline(parts, group);
        bool idle = !group.empty() && group.back() == '!';
        if (idle) group.pop_back();
        std::string net = "198.19." + std::to_string(subnet[0] - 'a' + 1) + ".0";
        std::string address = net.substr(0, net.size() - 1) + node;
        NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo(
            "eth1", 0, nullptr, std::stoull(node), 1, address.c_str(), "255.255.255.0", net.c_str(),
            nullptr, nullptr, group.empty() ? nullptr : group.c_str(), idle ? 0 : 1, 0, -1, 0);
        l.interfaces.push_back(n);
        out.push_back(n);
      }
      return out;
    };
    std::vector<NetIfInfo*> staying = interfaces(c.staying), added = interfaces(c.added);
    std::string asked;
    std::vector<CGInfo*> made =
        settleNodeGroups(&l.groups, staying, added, [&](CGInfo* fresh, CGInfo* earlier) {
          asked += std::string(asked.empty() ? "" : " ") + fresh->Name + "/" + earlier->Name;
          return c.answer;
        });
    EXPECT_EQ(l.text(), c.after);
    std::string madeNames;
    for (CGInfo* g : made) madeNames += std::string(madeNames.empty() ? "" : " ") + g->Name;
    EXPECT_EQ(madeNames, c.made);
    EXPECT_EQ(asked, c.asked);
    for (CGInfo* g : made) EXPECT_EQ(g->changeState & 7, 1u) << g->Name;
  }

  // A removal that leaves a group with no node in common with the others is refused (error 26,
  // 2632-057), and one that leaves a bridge between them is not.
  for (bool bridged : {true, false}) {
    SCOPED_TRACE(bridged ? "bridged" : "cut");
    Layout l;
    l.add("CG1", 0, {});
    l.add("CG2", 0, {});
    std::vector<NetIfInfo*> staying;
    auto make = [&](uint64_t node, const char* group) {
      std::string address = "198.19.9." + std::to_string(node);
      NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo(
          "eth1", 0, nullptr, node, 1, address.c_str(), "255.255.255.0", "198.19.9.0", nullptr,
          nullptr, group, 1, 0, -1, 0);
      l.interfaces.push_back(n);
      staying.push_back(n);
    };
    make(1, "CG1");
    make(3, "CG2");
    if (bridged) {
      make(2, "CG1");
      make(2, "CG2");
    }
    auto none = [](CGInfo*, CGInfo*) { return 0; };
    if (bridged) {
      EXPECT_NO_THROW(settleNodeGroups(&l.groups, staying, {}, none));
      continue;
    }
    try {
      settleNodeGroups(&l.groups, staying, {}, none);
      ADD_FAILURE() << "no partition found";
    } catch (const talm_base::CErrorException& e) {
      EXPECT_EQ(e.getError()->cu_error_id, 26);
    }
    EXPECT_EQ(l.text(), "CG1:1 CG2:3");
  }
}

}  // namespace
}  // namespace configrm
