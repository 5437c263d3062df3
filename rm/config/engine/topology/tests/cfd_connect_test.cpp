// The decision whether two communication groups are one network: which group probes, the
// address lists of the ping rounds, where the test runs (here or on a node of each other
// probing subnet), and how the remote answers and errors count.
#include "rm/config/engine/topology/cfd_connect.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace configrm {
namespace {

// Builds small in-memory networks and checks how cgConnectivityTest judges whether two groups are
// connected. Each connectivity test describes its interfaces as rows, Layout turns them into
// linked groups and interfaces, and two callbacks stand in for the local ping and the remote run.
// The callbacks record the address lists they are given and return canned answers, so both the
// verdict and the route taken can be checked. The last test skips Layout and feeds hand-made
// responses straight to TestConnectivityOp.
struct Ifc {
  const char* group;
  uint64_t node;
  const char* address;
  const char* subnet;
  const char* dst = "";  // point-to-point peer
};

// Groups and interfaces as the topology code holds them.
struct Layout {
  CGInfo* groups = nullptr;
  NetIfInfo* interfaces = nullptr;
  explicit Layout(const std::vector<Ifc>& ifcs) {
    qk_resource_handle_t h{};
    // Each group is pushed at the head of the list, so B goes first to leave A at the head. a()
    // and b() depend on this order.
    for (const char* g : {"B", "A"}) {
      CGInfo* c = CommunicationGroupRccp::allocCGInfo(g, 0, &h, 4, 1, 0, 0, "", "", 1);
      c->next = groups;
      groups = c;
    }
    for (const Ifc& i : ifcs) {
      // A row with a peer address is point-to-point and gets 2 instead of 1 as the argument after
      // the node.
      bool ptp = *i.dst != 0;
      NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo(
          "e", 0, &h, i.node, ptp ? 2 : 1, i.address, "255.255.0.0", i.subnet, i.dst, "", i.group,
          1, 0, -1, 0);
      n->next = interfaces;
      interfaces = n;
      CommunicationGroupRccp::addNetIfToCGList(groups, n);
    }
  }
  // The groups go first because their lists refer to interfaces that this struct releases itself.
  ~Layout() {
    CommunicationGroupRccp::freeCGInfo(groups);
    NetworkInterfaceRccp::freeNetIfInfo(interfaces);
  }
  CGInfo* a() { return groups; }
  CGInfo* b() { return groups->next; }
};

// A null array gives an empty vector, so a missing list shows up as a failed comparison rather
// than a crash.
std::vector<std::string> texts(const qk_array_t* l) {
  std::vector<std::string> out;
  for (uint32_t i = 0; l && i < l->count; ++i) out.push_back(l->elements[i].ptr_char);
  return out;
}

using Lists = std::vector<std::vector<std::string>>;
Lists lists(const qk_structured_data_t* r) {
  Lists out;
  for (uint32_t i = 0; r && i < r->count; ++i) out.push_back(texts(r->elements[i].value.ptr_array));
  return out;
}

TEST(Connectivity, ThisNodeInTheProbingGroupDecidesWithOneLocalRound) {
  // A: one subnet holding this node (1); B: one subnet of nodes 3, 4. A has no remote subnet.
  for (int answer : {1, 0}) {
    Layout l({{"A", 1, "10.1.0.1", "10.1.0.0"},
              {"A", 2, "10.1.0.2", "10.1.0.0"},
              {"B", 3, "10.2.0.3", "10.2.0.0"},
              {"B", 4, "10.2.0.4", "10.2.0.0"}});
    Lists asked;
    int runs = 0;
    int r = cgConnectivityTest(
        l.a(), l.b(), l.interfaces, 1,
        [&](const qk_structured_data_t* req) {
          asked = lists(req);
          return answer;
        },
        [&](QORTargetVector*) { ++runs; });
    EXPECT_EQ(r, answer);
    EXPECT_EQ(runs, 0) << "no remote operation";
    EXPECT_EQ(asked, (Lists{{"10.1.0.1"}, {"10.2.0.3", "10.2.0.4"}}));
  }
}

TEST(Connectivity, OtherProbingSubnetsAreTestedOnOneOfTheirNodes) {
  // Neither group holds this node (9); equal remote counts: the second group (B) probes.
  struct Case {
    const char* what;
    std::vector<uint32_t> answers;  // per remote operation: 1 connected, 0 not, 2 an error
    int want;
    bool throws;
  } cases[] = {{"every subnet reaches", {1}, 1, false},
               {"one does not", {0}, 0, false},
               {"a node's error fails the test", {2}, 0, true}};
  for (const Case& c : cases) {
    Layout l({{"A", 2, "10.1.0.2", "10.1.0.0"},
              {"A", 3, "10.1.0.3", "10.1.0.0"},
              {"B", 4, "10.2.0.4", "10.2.0.0"},
              {"B", 5, "10.2.0.5", "10.2.0.0"},
              {"C", 4, "10.9.0.4", "10.9.0.0"}});  // node 4's other address
    int pings = 0;
    std::vector<std::string> contact;
    Lists asked;
    auto run = [&](QORTargetVector* ops) {
      // A failed ASSERT leaves only this lambda, not the test; the checks after the call still
      // run.
      ASSERT_EQ(ops->numTargets(), int(c.answers.size()));
      for (int i = 0; i < ops->numTargets(); ++i) {
        auto* op = static_cast<TestConnectivityOp*>(ops->getTargetByIndex(unsigned(i)));
        EXPECT_STREQ(op->getName(), "10.2.0.0");
        for (unsigned k = 0; k < op->getNumIpAddrs(); ++k) contact.push_back(op->getIpAddr(int(k)));
        asked = lists(op->pingRequest());
        // The value 2 is never stored in connected; it becomes an error filed under the
        // operation's name, which must make cgConnectivityTest throw.
        if (c.answers[size_t(i)] == 2) {
          cu_error_t* e = nullptr;
          cu_pkg_error_1(&e, 5, nullptr, nullptr, 0, 0, "%1$s", "remote failure");
          ops->addError(op->getName(), e);
          cu_rel_error_1(e);
        } else {
          op->connected = c.answers[size_t(i)];
        }
      }
    };
    // Counts the call and answers 1, so a local round taken by mistake is caught by the pings
    // check.
    auto ping = [&](const qk_structured_data_t*) { return ++pings, 1; };
    if (c.throws) {
      EXPECT_ANY_THROW(cgConnectivityTest(l.a(), l.b(), l.interfaces, 9, ping, run)) << c.what;
    } else {
      EXPECT_EQ(cgConnectivityTest(l.a(), l.b(), l.interfaces, 9, ping, run), c.want) << c.what;
    }
    EXPECT_EQ(pings, 0) << c.what << ": this node has no probing subnet";
    EXPECT_EQ(asked, (Lists{{"10.2.0.4", "10.2.0.5"}, {"10.1.0.2", "10.1.0.3"}})) << c.what;
    // Sorted because the order of the contact addresses is not part of the expectation. Both
    // belong to node 4; node 5 is not contacted.
    std::sort(contact.begin(), contact.end());
    EXPECT_EQ(contact, (std::vector<std::string>{"10.2.0.4", "10.9.0.4"})) << c.what;
  }
}

// The two ends of A name each other as peer. Node 1 is in A and could ping, yet the answer must be
// 0 before either callback runs.
TEST(Connectivity, AMirroredPointToPointPairIsNeverConnected) {
  Layout l({{"A", 1, "10.5.0.1", "", "10.5.0.2"},
            {"A", 2, "10.5.0.2", "", "10.5.0.1"},
            {"B", 3, "10.2.0.3", "10.2.0.0"}});
  // Shared by both callbacks. A stray ping would return 1, failing the result check as well as the
  // count.
  int calls = 0;
  EXPECT_EQ(cgConnectivityTest(
                l.a(), l.b(), l.interfaces, 1, [&](const qk_structured_data_t*) { return ++calls; },
                [&](QORTargetVector*) { ++calls; }),
            0);
  EXPECT_EQ(calls, 0);
}

TEST(Connectivity, TheRemoteAnswerCounts) {
  struct Case {
    std::vector<std::pair<qk_data_type_t, uint32_t>> first;  // the answer's first elements
    int32_t err;
    uint32_t want;
    uint8_t state;
  } cases[] = {{{{QK_UINT32, 1}}, 0, 1, kTgtDone},
               {{{QK_UINT32, 0}}, 0, 0, kTgtDone},
               {{{QK_INT32, 1}}, 0, 0, kTgtDone},
               {{}, 0, 0, kTgtDone},
               {{{QK_UINT32, 1}}, 7, 0, kTgtOpFailed}};
  for (const Case& c : cases) {
    TestConnectivityOp op("s", 0, nullptr, 0, nullptr, nullptr, 0);
    talm_rmf::RMErrorList errors;
    std::vector<qk_structured_data_t*> sds;
    for (auto& e : c.first) {
      qk_structured_data_t* sd = cu_new_sd_1(1);
      sd->elements[0].data_type = e.first;
      // Written as unsigned even for the QK_INT32 case, so that case differs from the first only
      // in its type tag and must still count as not connected.
      sd->elements[0].value.val_uint32 = e.second;
      sds.push_back(sd);
    }
    vk_class_action_rsp_2_t r{};
    r.vk_error.vk_errnum = c.err;
    r.vk_sd_count = uint32_t(sds.size());
    // The response refers to r and r points into sds, so both must stay alive and unchanged until
    // handleCallback returns.
    r.vk_sds = sds.data();
    RMACClassActionResponseV1 resp(&r);
    op.handleCallback(&resp);
    EXPECT_EQ(op.connected, c.want);
    // The state follows the error number alone: a 0 or an unusable answer still ends as kTgtDone,
    // while error 7 gives kTgtOpFailed and discards the answer 1.
    EXPECT_EQ(op.getOpState(), c.state);
    for (auto* sd : sds) std::free(sd);
  }
}

}  // namespace
}  // namespace configrm
