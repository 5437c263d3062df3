// Which address a node's peers use, from its interfaces as the domain's configuration holds them.
#include "rm/config/engine/files/cfd_addrbook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {
namespace {

// One interface in short form. The texts are borrowed string literals, so the records built from
// them need no freeing.
struct If {
  const char* address;
  const char* group;  // null: in no communication group
  uint32_t heartbeat;
};

// A linked list of interface records over the texts of `ifs` (nothing owned).
std::vector<NetIfInfo> chain(const std::vector<If>& ifs) {
  // Sized once and never grown, because the next pointers set below point into this storage.
  std::vector<NetIfInfo> out(ifs.size());
  for (size_t i = 0; i < ifs.size(); ++i) {
    out[i] = NetIfInfo{};
    out[i].IPAddress = const_cast<char*>(ifs[i].address);
    out[i].CommGroup = const_cast<char*>(ifs[i].group);
    out[i].HeartbeatActive = ifs[i].heartbeat;
  }
  // Writing the bound as i + 1 keeps an empty list from underflowing; the last record keeps its
  // null next.
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i].next = &out[i + 1];
  // Returning the local vector moves or elides it, so the elements stay where they are and the
  // links remain valid. A copy would have links into the other vector.
  return out;
}

TEST(AddressBook, PeerAddressOfANode) {
  struct Case {
    const char* what;
    std::vector<If> ifs;
    // An empty string means that no address qualifies.
    const char* chosen;
  } cases[] = {
      {"the heartbeating one in a group",
       {{"10.0.0.5", nullptr, 1}, {"198.18.1.2", "CG1", 1}},
       "198.18.1.2"},
      {"the first of several in groups",
       {{"198.18.1.2", "CG1", 1}, {"198.18.2.2", "CG2", 1}},
       "198.18.1.2"},
      {"a shared address is never taken",
       {{"198.18.1.2", "CG1", 1 | kHbShared}, {"198.18.2.2", "CG2", 1}},
       "198.18.2.2"},
      {"in a group but not heartbeating: only as a fallback",
       {{"10.0.0.5", "CG1", 0}, {"198.18.1.2", "CG1", 1}},
       "198.18.1.2"},
      {"no group at all: the first usable address",
       {{"127.0.0.1", nullptr, 1}, {"fe80::1", nullptr, 1}, {"10.0.0.5", nullptr, 0}},
       "10.0.0.5"},
      {"loopback and IPv6 alone: none", {{"127.0.0.1", "CG1", 1}, {"fe80::1", "CG1", 1}}, ""},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<NetIfInfo> list = chain(c.ifs);
    // An empty vector has no element to take the address of, so no interfaces is passed as a null
    // list head.
    EXPECT_EQ(peerAddressOf(list.empty() ? nullptr : &list[0]), c.chosen) << c.what;
  }
}

TEST(AddressBook, OneLinePerReachableNodeWithTheDomainPort) {
  std::vector<NetIfInfo> n1 = chain({{"198.18.1.1", "CG1", 1}});
  std::vector<NetIfInfo> n3 = chain({{"198.18.1.3", "CG1", 1}});
  std::vector<NetIfInfo> none = chain({{"127.0.0.1", nullptr, 1}});
  // The entries borrow the three chains above, which therefore have to outlive the call.
  NodeEntry entries[3] = {};
  entries[0].nodeNumber = 1;
  entries[0].interfaces = &n1[0];
  entries[1].nodeNumber = 2;  // nothing its peers could reach: left out
  entries[1].interfaces = &none[0];
  entries[2].nodeNumber = 3;
  entries[2].interfaces = &n3[0];
  NodeList list{3, 3, entries};
  std::vector<qk::prm::NodeLine> book = addressBookOf(&list, 1657);
  // Node 2 has only loopback, so its line is missing and node 3 keeps its own number instead of
  // moving up. The port passed in ends each line.
  EXPECT_EQ(qk::prm::format_nodes(book), "1 198.18.1.1 1657\n3 198.18.1.3 1657\n");
  // A null node list gives an empty book, not an error.
  EXPECT_TRUE(addressBookOf(nullptr, 657).empty());
}

}  // namespace
}  // namespace configrm
