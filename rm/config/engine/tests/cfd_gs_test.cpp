// The configuration group's own records: the state values of the join protocol and the
// provider's node-state table (what the votes and the node states are computed from).
#include "rm/config/engine/cfd_gs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmf/core/rm_error.h"

namespace configrm {
namespace {

TEST(GroupStateValue, FormsAndTheirVersions) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int version;
    unsigned long long value;
  };
  const Case cases[] = {
      {"too short", {1, 2, 3, 4, 5, 6, 7}, -1, 0},
      {"8 bytes: the value itself", {0, 0, 0, 0, 0, 0, 1, 2}, 1, 0x102},
      {"version word 2, value after it", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 9},
      {"another version word gives no value", {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9}, 3, 0},
  };
  for (const Case& c : cases) {
    unsigned long long v = 77;
    EXPECT_EQ(unpackState(c.bytes.data(), unsigned(c.bytes.size()), &v), c.version) << c.what;
    EXPECT_EQ(v, c.value) << c.what;
  }
  uint8_t b[8];
  int length = 0;
  packState(0x0102030405060708ull, b, &length);
  EXPECT_EQ(length, 8);
  unsigned long long back = 0;
  EXPECT_EQ(unpackState(b, 8, &back), 1);
  EXPECT_EQ(back, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1) << "most significant byte first";
}

TEST(GroupNodeStates, TableGrowsOnDemandAndAJoinKeepsOnlyHostBits) {
  ConfigRMController controller(nullptr);
  ConfigRMProvider p("ZOV.ConfigRM", 0, &controller);
  // Outside the table: no member, no host, no critical resources, qord connected.
  EXPECT_EQ(p.testMembership(5), 0);
  EXPECT_EQ(p.testHostMembership(5), 0);
  EXPECT_EQ(p.testCritRsrcActive(5), 0);
  EXPECT_EQ(p.testQORConnected(5), 1);
  EXPECT_EQ(p.testMembership(-1), 0);

  p.setMembership(5);
  for (int n = 0; n <= 13; ++n) EXPECT_EQ(p.nodeState(n), n == 5 ? kNodeMember : 0) << n;
  p.setHostMembership(13);  // inside the grown table: no growth, entry 13 in range
  EXPECT_EQ(p.testHostMembership(13), 1);
  p.setHostMembership(5);
  EXPECT_EQ(p.hostMemberCount(), 2u);

  p.unsetMembership(5);
  EXPECT_EQ(p.nodeState(5), kNodeHost) << "a departure keeps the host bit";
  p.setMembership(5);
  p.keepOnlyHostBits();
  EXPECT_EQ(p.nodeState(5), kNodeHost);
  EXPECT_EQ(p.nodeState(13), kNodeHost);
  p.unsetHostMembership(13);
  EXPECT_EQ(p.hostMemberCount(), 1u);
  p.unsetMembership(200);  // outside: left alone
  EXPECT_EQ(p.testAnyCritRsrcActiveAmongAll(), 0);
}

// A node's qord link comes up while the message saying it is cut off is on its way (the online
// tells the group, the link's report clears the bit): the group must hear the clear last, or the
// node stays pending online in every member's view while its link is up.
TEST(NodeStateMessages, AChangeDuringASendIsSentAfterItAndTheOwnApprovalKeepsIt) {
  NodeStateSender sender;
  uint8_t own = kNodeQorDown;  // this node's told bits in its own table
  std::vector<uint8_t> sent;
  sender.send([&] { return own; },
              [&](uint8_t bits) {
                sent.push_back(bits);
                if (sent.size() == 1) {
                  own = 0;  // the link's report, while the message is on its way
                  own = NodeStateSender::received(own, bits, true);  // its approval, after
                }
              },
              NodeStateSender::kIfSet);
  EXPECT_EQ(sent, (std::vector<uint8_t>{kNodeQorDown, 0}));
  EXPECT_EQ(own, 0);

  struct Case {
    const char* what;
    uint8_t held, carried;
    bool own;
    uint8_t kept;
  };
  const Case cases[] = {
      {"another node cut off", kNodeHost | kNodeMember, kNodeQorDown, false,
       kNodeHost | kNodeMember | kNodeQorDown},
      {"another node back, with critical resources", kNodeMember | kNodeQorDown, kNodeCritRsrc,
       false, kNodeMember | kNodeCritRsrc},
      {"only the told bits are taken", kNodeMember, 0xFF, false,
       kNodeMember | kNodeCritRsrc | kNodeQorDown},
      {"the own node keeps its bits", kNodeMember, kNodeQorDown, true, kNodeMember},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NodeStateSender::received(c.held, c.carried, c.own), c.kept) << c.what;

}

// What a report sends at first follows what the group holds for the node: nothing after the
// join (every node coming online at once would otherwise send two messages each), the last bits
// sent, anything after a failed send.
TEST(NodeStateMessages, WhatAReportSendsFollowsWhatTheGroupHolds) {
  struct Step {
    const char* what;
    bool join;  // the node joins before this report
    uint8_t bits;
    NodeStateSender::When when;
    bool fails;
    std::vector<uint8_t> sent;
  };
  const Step steps[] = {
      {"joined with clear bits: nothing to say", true, 0, NodeStateSender::kIfSet, false, {}},
      {"the link's report of a link that came up before any message", false, 0,
       NodeStateSender::kIfNotHeld, false, {}},
      {"cut off", false, kNodeQorDown, NodeStateSender::kIfNotHeld, false, {kNodeQorDown}},
      {"the same again: the group holds it", false, kNodeQorDown, NodeStateSender::kIfNotHeld,
       false, {}},
      {"for a member that joined since", false, kNodeQorDown, NodeStateSender::kAlways, false,
       {kNodeQorDown}},
      {"back, the message fails", false, 0, NodeStateSender::kIfNotHeld, true, {0}},
      {"the group may hold either: sent", false, 0, NodeStateSender::kIfNotHeld, false, {0}},
      {"joined again: clear bits held", true, 0, NodeStateSender::kIfNotHeld, false, {}},
  };
  NodeStateSender held;
  for (const Step& st : steps) {
    if (st.join) held.joining();
    std::vector<uint8_t> out;
    auto send = [&](uint8_t b) {
      out.push_back(b);
      if (st.fails) throw std::runtime_error("send_message");
    };
    if (st.fails)
      EXPECT_THROW(held.send([&] { return st.bits; }, send, st.when), std::runtime_error)
          << st.what;
    else
      held.send([&] { return st.bits; }, send, st.when);
    EXPECT_EQ(out, st.sent) << st.what;
  }
}

// Two reports on two threads, as the link's callback and its time-out make them: the first
// message (cut off) is slow on its way; the link comes up meanwhile and its report sends the
// clear. Whatever the order in which the two come through, the group hears the clear last.
TEST(NodeStateMessages, RacingReportsEndWithTheBitsAsTheyAre) {
  NodeStateSender sender;
  std::mutex mu;
  std::condition_variable cv;
  uint8_t bits = 0, last = 0xFF;
  bool cutOffOnItsWay = false, released = false, upDone = false;
  auto now = [&] {
    std::lock_guard<std::mutex> l(mu);
    return bits;
  };
  auto send = [&](uint8_t b) {
    std::unique_lock<std::mutex> l(mu);
    if (b == kNodeQorDown && !released) {
      cutOffOnItsWay = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    last = b;
  };
  std::thread down([&] {
    {
      std::lock_guard<std::mutex> l(mu);
      bits = kNodeQorDown;
    }
    sender.send(now, send, NodeStateSender::kIfNotHeld);
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return cutOffOnItsWay; }));
  }
  std::thread up([&] {
    {
      std::lock_guard<std::mutex> l(mu);
      bits = 0;
    }
    sender.send(now, send, NodeStateSender::kIfNotHeld);
    std::lock_guard<std::mutex> l(mu);
    upDone = true;
    cv.notify_all();
  });
  {
    // A sender that let the clear through before the slow message would be done here.
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::milliseconds(300), [&] { return upDone; });
    released = true;
    cv.notify_all();
  }
  down.join();
  up.join();
  EXPECT_EQ(last, 0);
}

// A provider whose protocol the test proposes and ends, as a request and the dispatch do.
class ProtocolProvider : public ConfigRMProvider {
 public:
  using ConfigRMProvider::ConfigRMProvider;
  void propose() { outstanding(); }
  void outcome(int type, int summary) { noted(type, summary, true); }
};

// The wait for a protocol's end: its outcomes, and a protocol that never ends, which fails the
// request once the overall deadline passed instead of holding the group-services lock for ever.
TEST(GroupProtocolWait, OutcomesEndTheWaitAndAStuckProtocolFailsAtTheDeadline) {
  ConfigRMController controller(nullptr);
  struct Case {
    const char* what;
    int type, summary;
    int result;  // -1: throws
  };
  const Case cases[] = {
      {"approved", WY_GS_APPROVED, 0, 0},
      {"announced", WY_GS_ANNOUNCEMENT, 0, 0},
      {"collided: again", WY_GS_DELAYED_ERROR, WY_GS_COLLIDED, 1},
      {"default rejection: again", WY_GS_REJECTED, 0x08, 1},
      {"rejected, the outcome stands", WY_GS_REJECTED, 0x02, 0},
      {"time limit", WY_GS_REJECTED, 0x18, -1},
  };
  for (const Case& c : cases) {
    ProtocolProvider p("ZOV.ConfigRM", 0, &controller);
    p.propose();
    p.outcome(c.type, c.summary);
    if (c.result < 0) {
      EXPECT_THROW(p.waitForProtocolComplete(0), talm_rmf::RMOperError) << c.what;
    } else {
      EXPECT_EQ(p.waitForProtocolComplete(0), c.result) << c.what;
    }
  }

  for (int join : {0, 1}) {
    ProtocolProvider p("ZOV.ConfigRM", 0, &controller);
    EXPECT_EQ(p.protocolDeadlineMs(), 240000) << "beyond the longest protocol time limit";
    p.setProtocolDeadlineMs(300);
    p.propose();
    auto t0 = std::chrono::steady_clock::now();
    std::string what;
    try {
      p.waitForProtocolComplete(join);
      ADD_FAILURE() << "a stuck protocol ended the wait without an error";
    } catch (const talm_rmf::RMOperError& e) {
      what = e.getFailingCall();
    }
    long ms = long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    EXPECT_NE(what.find("did not complete"), std::string::npos) << what;
    EXPECT_GE(ms, 300) << join;
    EXPECT_LT(ms, 5000) << join;
  }
}

}  // namespace
}  // namespace configrm
