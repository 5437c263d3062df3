// The client classes on test hosts, with two dispatch threads (also run under
// ThreadSanitizer): a provider joins, sends a two-phase message of a full segment and waits
// for it, a subscriber gets the ring's hosts, and quit ends both threads and every wait.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gs/talm_gscl.h"
#include "platform/gs/tests/gs_hosts.h"

namespace {

using namespace qk::gs::testhosts;
using GsCluster = HostsTest;

std::vector<uint32_t> ids(const wy_gs_membership_t& m) {
  return std::vector<uint32_t>(m.providers, m.providers + m.count);
}

}  // namespace

namespace {

class TestProvider : public talm_gscl_V1::GSProvider {
 public:
  TestProvider() : GSProvider("ZOV.ConfigRM", 0, nullptr) {}
  void nPhaseCb(const wy_gs_n_phase_notification_t* n) override {
    int v = 1;
    if (n->protocol == 6 && n->proposal->phase == 1) v = 2;  // continue, then approve
    vote(v, 0, nullptr, nullptr);
  }
  void approvedCb(const wy_gs_approved_notification_t* n) override {
    std::lock_guard<std::mutex> l(mu);
    approved.emplace_back(n->protocol, n->proposal->phase);
  }
  std::mutex mu;
  std::vector<std::pair<int, int>> approved;
};

class TestSubscriber : public talm_gscl_V1::GSSubscriber {
 public:
  TestSubscriber() : GSSubscriber("HostMembership", 6) {}
  void subscribeCb(const wy_gs_subscription_notification_t* n) override {
    std::lock_guard<std::mutex> l(mu);
    if (n->summary & 0x08) full = ids(n->full_hosts);
  }
  std::mutex mu;
  std::vector<uint32_t> full;
};

}  // namespace

TEST_F(GsCluster, TheClientClassesJoinSendSubscribeAndQuit) {
  ::setenv("QK_ROOT", c_->root(1).c_str(), 1);
  ::setenv("QK_CLUSTER_NAME", "d3", 1);
  talm_gscl_V3::GSController ctrl(0x3000c);
  ASSERT_EQ(ctrl.initialize(), WY_GS_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (ctrl.dispatch(1) == 0) {
      }
    });
  TestProvider p;
  TestSubscriber s;
  auto wait_state = [&](talm_gscl_V1::GSClient& c, int state) {
    return c_->until(
        [&] {
          timespec d;
          clock_gettime(CLOCK_REALTIME, &d);
          d.tv_nsec += 100000000;
          if (d.tv_nsec >= 1000000000) {
            d.tv_sec += 1;
            d.tv_nsec -= 1000000000;
          }
          int type = 0, summary = 0;
          c.waitForNotification(2, &d, &type, &summary);
          return c.getClientState() == state;
        },
        10000);
  };
  ASSERT_EQ(p.joinGroup(), WY_GS_OK);
  ASSERT_TRUE(wait_state(p, talm_gscl_V1::GS_CLIENT_MEMBER));
  wy_gs_provider_t leader = 0;
  ASSERT_EQ(p.getMemberAt(0, &leader), WY_GS_OK);
  EXPECT_EQ(leader, 0x10000u);
  probe(2, "z", "ZOV.ConfigRM", 0, {"-v", "21"});
  probe(3, "z", "ZOV.ConfigRM", 0, {"-v", "21"});
  ASSERT_TRUE(c_->until([&] { return p.getMemberCount() == 3; }, 15000));

  // A two-phase message of a full segment: approved in phase 2, the wait sees the approval.
  std::vector<uint8_t> segment(1980, 0x5A);
  wy_gs_proposal_info_t info{2, 180, uint32_t(segment.size()), segment.data()};
  ASSERT_EQ(p.send_message(&info), WY_GS_OK);
  int type = 0, summary = 0, rc = 0;
  for (int i = 0; i < 50; ++i) {
    timespec d;
    clock_gettime(CLOCK_REALTIME, &d);
    d.tv_sec += 1;
    rc = p.waitForNotification(2, &d, &type, &summary);
    if (rc == talm_gscl_V1::GS_WAIT_NOTIFIED && (type == 4 || type == 5)) break;
  }
  EXPECT_EQ(type, 4);
  {
    std::lock_guard<std::mutex> l(p.mu);
    ASSERT_FALSE(p.approved.empty());
    EXPECT_EQ(p.approved.back(), std::make_pair(6, 2));
  }
  for (int k : {2, 3})
    EXPECT_TRUE(c_->until(
        [&] {
          return count(k, "z", "approved", {"kind=6", "phase=2"}) == 1;
        },
        3000));

  // Host membership: subscribed, with the full list of the ring.
  ASSERT_EQ(s.subscribeGroup(), WY_GS_OK);
  EXPECT_EQ(s.getClientState(), talm_gscl_V1::GS_CLIENT_SUBSCRIBED);
  EXPECT_TRUE(c_->until(
      [&] {
        std::lock_guard<std::mutex> l(s.mu);
        return s.full == std::vector<uint32_t>{0x10000, 0x20000, 0x30000};
      },
      3000));

  // quit: both dispatch threads end, waits are over.
  ctrl.quit();
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.waitForNotification(2, nullptr, &type, &summary), talm_gscl_V1::GS_WAIT_OVER);
}

// Group services killed under a connected controller: both dispatch threads end, and the
// controller tells the loss from an own quit.
TEST_F(GsCluster, AKilledDaemonEndsTheDispatchAndIsToldFromAQuit) {
  ::setenv("QK_ROOT", c_->root(1).c_str(), 1);
  ::setenv("QK_CLUSTER_NAME", "d3", 1);
  talm_gscl_V3::GSController ctrl(0x3000c);
  ASSERT_EQ(ctrl.initialize(), WY_GS_OK);
  EXPECT_FALSE(ctrl.lost());
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (ctrl.dispatch(1) == 0) {
      }
    });
  ASSERT_GT(c_->kill(1, "qkwygs", SIGKILL), 0);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ctrl.lost());
  // Connected again (to n2's daemon) and quit: an own end is no loss.
  ::setenv("QK_ROOT", c_->root(2).c_str(), 1);
  ASSERT_EQ(ctrl.initialize(), WY_GS_OK);
  EXPECT_FALSE(ctrl.lost());
  ctrl.quit();
  EXPECT_FALSE(ctrl.lost());
}

// Group services killed while no dispatch thread reads: a request of the controller's finds
// them gone first and closes the connection. The dispatch threads started afterwards still end
// and the controller tells the loss, as when a callback's vote meets the daemon's end.
TEST_F(GsCluster, ADaemonEndFoundByARequestIsALossToo) {
  ::setenv("QK_ROOT", c_->root(1).c_str(), 1);
  ::setenv("QK_CLUSTER_NAME", "d3", 1);
  talm_gscl_V3::GSController ctrl(0x3000c);
  ASSERT_EQ(ctrl.initialize(), WY_GS_OK);
  ASSERT_GT(c_->kill(1, "qkwygs", SIGKILL), 0);
  wy_gs_responsiveness_t r = ctrl.getResponsiveness();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = ctrl.changeResponsiveness(&r) != WY_GS_OK;
    if (!refused) ::usleep(50000);
  }
  ASSERT_TRUE(refused);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (ctrl.dispatch(1) == 0) {
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ctrl.lost());
}
