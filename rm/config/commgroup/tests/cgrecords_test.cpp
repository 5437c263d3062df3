// Communication-group records: which group an interface fits, the partition check, subnets and
// addresses of a group, and the growth of a group's interface array.
#include "rm/config/commgroup/cgrecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rmf/base/cexception.h"

namespace configrm {
namespace {

using CG = CommunicationGroupRccp;

// Interfaces of a test, freed at its end.
struct Ifs {
  std::vector<NetIfInfo*> all;
  // Groups keep pointers to these interfaces, so a test calls freeCGInfo on its groups first; this
  // destructor runs after that, when the test body ends.
  ~Ifs() {
    for (NetIfInfo* i : all) NetworkInterfaceRccp::freeNetIfInfo(i);
  }
  NetIfInfo* make(uint64_t node, const char* group, const char* ip, const char* subnet,
                  unsigned variety = 1, const char* dst = nullptr, const char* name = "eth0") {
    // The netmask is fixed, so a test sets the subnet text itself and has to keep it in step with
    // the address.
    NetIfInfo* i =
        NetworkInterfaceRccp::allocNetIfInfo(name, 0, nullptr, node, variety, ip, "255.255.255.0",
                                             subnet, dst, nullptr, group, 1, 0, -1, 0);
    all.push_back(i);
    return i;
  }
};

CGInfo* groups(std::vector<const char*> names) {
  CGInfo* head = nullptr;
  // Points at the link to fill next, so the first group needs no special case and the list keeps
  // the order of the names.
  CGInfo** tail = &head;
  for (const char* n : names) {
    *tail = CG::allocCGInfo(n, 0, nullptr, 4, 1, 0, 0, nullptr, nullptr, 1);
    tail = &(*tail)->next;
  }
  return head;
}

TEST(CGRecords, MatchingAnInterfaceToAGroup) {
  Ifs f;
  CGInfo* g = groups({"CG1", "P"});
  CGInfo* p = g->next;
  NetIfInfo* a = f.make(1, "CG1", "10.0.0.1", "10.0.0.0");
  // 0 means no match, 1 a match, and -1 that the interface can't join this group.
  EXPECT_EQ(CG::matchNetIfToCGList(g, a), 0) << "an empty group";
  CG::addNetIfToCGList(g, a);
  EXPECT_EQ(CG::matchNetIfToCGList(g, f.make(2, nullptr, "10.0.0.2", "10.0.0.0")), 1);
  EXPECT_EQ(CG::matchNetIfToCGList(g, f.make(2, nullptr, "10.9.0.2", "10.9.0.0")), 0);
  EXPECT_EQ(CG::matchNetIfToCGList(g, f.make(1, nullptr, "10.0.0.3", "10.0.0.0")), -1)
      << "the group holds this node already";
  // Point-to-point: only the mirror of a lone point-to-point member of another node.
  CG::addNetIfToCGList(g, f.make(3, "P", "1.1.1.1", "1.1.1.0", 2, "1.1.1.2"));
  EXPECT_EQ(CG::matchNetIfToCGList(p, f.make(4, nullptr, "1.1.1.2", "1.1.1.0", 2, "1.1.1.1")), 1);
  EXPECT_EQ(CG::matchNetIfToCGList(p, f.make(4, nullptr, "1.1.1.3", "1.1.1.0", 2, "1.1.1.1")), -1);
  EXPECT_EQ(CG::matchNetIfToCGList(g, f.make(4, nullptr, "10.0.0.1", "10.0.0.0", 2, "10.0.0.2")),
            -1);
  // The list head is passed, yet the interface lands in the second group: its group name P picks
  // the place.
  CG::addNetIfToCGList(g, f.make(5, "P", "1.1.1.2", "1.1.1.0", 2, "1.1.1.1"));
  EXPECT_EQ(CG::matchNetIfToCGList(p, f.make(4, nullptr, "1.1.1.2", "1.1.1.0", 2, "1.1.1.1")), -1)
      << "a group of two";
  NetIfInfo** subnets = nullptr;
  // Count and own start with values other than the expected 0 and -1, so the checks prove that the
  // call sets them.
  unsigned count = 9;
  int own = 0;
  CG::getSubnetsInCG(p, 3, &subnets, &count, &own);
  EXPECT_EQ(subnets, nullptr) << "a mirrored pair has no subnets to test";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(own, -1);
  CG::freeCGInfo(g);
}

TEST(CGRecords, PartitionCheck) {
  Ifs f;
  struct Case {
    const char* what;
    // In the first case node 3 in B shares nothing with A's nodes 1 and 2. Only C, holding 2 and
    // 3, links them, so one pass in list order would wrongly report a partition. In the second
    // case C holds 4 instead of 3, and B stays cut off.
    std::vector<std::vector<uint64_t>> nodes;  // per group, the nodes of its interfaces
    bool connected;
  } cases[] = {
      {"A-C and B-C, B before C", {{1, 2}, {3}, {2, 3}}, true},
      {"B alone", {{1, 2}, {3}, {2, 4}}, false},
      {"no interfaces anywhere", {{}, {}}, true},
      {"empty groups are ignored", {{1}, {}, {1, 2}}, true},
  };
  for (const Case& c : cases) {
    std::vector<const char*> names = {"A", "B", "C"};
    // Trims the names to the groups of the case. A case of more than three groups would get null
    // names here, so it needs more names above.
    names.resize(c.nodes.size());
    CGInfo* g = groups(names);
    CGInfo* at = g;
    for (auto& nodes : c.nodes) {
      // The interfaces share one address and subnet, which leaves the node numbers to decide the
      // outcome.
      for (uint64_t n : nodes) CG::addNetIfToCGList(g, f.make(n, at->Name, "1.2.3.4", "1.2.3.0"));
      at = at->next;
    }
    if (c.connected) {
      EXPECT_NO_THROW(CG::checkCGsForPartition(g)) << c.what;
    } else {
      try {
        CG::checkCGsForPartition(g);
        ADD_FAILURE() << c.what;
      } catch (const talm_base::CErrorException& e) {
        EXPECT_EQ(e.getError()->cu_error_id, 26) << c.what;
      }
    }
    CG::freeCGInfo(g);
  }
}

TEST(CGRecords, SubnetsAddressesAndArrayGrowth) {
  Ifs f;
  CGInfo* g = groups({"CG1"});
  NetIfInfo* s1a = f.make(1, "CG1", "10.1.0.1", "10.1.0.0");
  CG::addNetIfToCGList(g, s1a);
  CG::addNetIfToCGList(g, f.make(2, "CG1", "10.1.0.2", "10.1.0.0"));
  NetIfInfo* s2 = f.make(3, "CG1", "10.2.0.3", "10.2.0.0");
  CG::addNetIfToCGList(g, s2);
  NetIfInfo* pp = f.make(2, "CG1", "9.9.9.1", "9.9.9.0", 2, "9.9.9.2");
  CG::addNetIfToCGList(g, pp);
  NetIfInfo** subnets = nullptr;
  unsigned count = 0;
  int own = -1;
  CG::getSubnetsInCG(g, 2, &subnets, &count, &own);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(subnets[0], s1a);
  EXPECT_EQ(subnets[1], s2);
  EXPECT_EQ(subnets[2], pp);
  EXPECT_EQ(own, 2) << "node 2's representative is the point-to-point one";
  CG::freeSubnetList(subnets);

  qk_array_t* addrs = nullptr;
  // The limit 0xffffffff is larger than any count here, so it cuts nothing off.
  CG::getIPAddrsInSubnet(g, s1a, 0xffffffffu, &addrs);
  ASSERT_NE(addrs, nullptr);
  ASSERT_EQ(addrs->count, 2u);
  EXPECT_STREQ(addrs->elements[0].ptr_char, "10.1.0.1");
  EXPECT_STREQ(addrs->elements[1].ptr_char, "10.1.0.2");
  CG::freeIPAddrList(addrs);
  CG::getIPAddrsInSubnet(g, s1a, 1, &addrs);
  EXPECT_EQ(addrs->count, 1u) << "at most max";
  CG::freeIPAddrList(addrs);
  CG::getIPAddrsInSubnet(g, pp, 0xffffffffu, &addrs);
  ASSERT_NE(addrs, nullptr);
  EXPECT_EQ(addrs->count, 1u);
  CG::freeIPAddrList(addrs);
  CG::getLclIpAddrInCG(g, 3, &addrs);
  ASSERT_NE(addrs, nullptr);
  EXPECT_STREQ(addrs->elements[0].ptr_char, "10.2.0.3");
  CG::freeIPAddrList(addrs);
  // addrs still holds the freed list of the call before, so the null check below shows that the
  // call resets it for a node without an interface.
  CG::getLclIpAddrInCG(g, 77, &addrs);
  EXPECT_EQ(addrs, nullptr);
  EXPECT_EQ(CG::hasValidNetIfInCG(g), 1);

  // Nine interfaces: the array grows from 8 to 16.
  for (int i = 0; i < 5; ++i)
    CG::addNetIfToCGList(g, f.make(10 + i, "CG1", "10.3.0.1", "10.3.0.0"));
  // Four interfaces from above plus five make nine, one more than the first capacity. Valid
  // indexes are now 0 to 8, which is why index 9 gives null.
  EXPECT_EQ(CG::getNumNetIfInCGList(g), 9u);
  EXPECT_EQ(g->interfaces->capacity, 16u);
  EXPECT_EQ(CG::getNetIfFromCGList(g, 9), nullptr);
  // s2 sat at index 2 and pp at 3, so pp moves to 2. The removed interface itself is still freed
  // by f.
  CG::removeNetIfFromCGList(g, s2);
  EXPECT_EQ(CG::getNumNetIfInCGList(g), 8u);
  EXPECT_EQ(CG::getNetIfFromCGList(g, 2), pp) << "later entries move down";
  CG::freeCGInfo(g);
}

}  // namespace
}  // namespace configrm
