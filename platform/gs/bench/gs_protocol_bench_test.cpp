// Two-phase protocols through group services on 3 and 8 test hosts: one provider per host,
// connected from here to each host's qkwygs, every provider voting continue in phase 1 and
// approve in phase 2. Prints the time of one protocol, protocols per second, and both against
// a one-phase protocol measured in the same run (the floor: one proposal and one vote round)
// and against the targets (20 ms / 50 ms per protocol, 200 protocols/s on 3 hosts).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/gs/gs_client.h"
#include "platform/gs/tests/gs_hosts.h"

namespace {

using namespace qk::gs;
using namespace qk::gs::testhosts;

struct Run {
  std::vector<std::unique_ptr<Connection>> conn;
  std::vector<Token> tok;
  std::vector<bool> joined;
};

// Answers every phase notification of every connection; true once the proposer (0) has the
// outcome of its protocol, with *approved set.
bool serve(Run& r, bool* approved) {
  bool done = false;
  for (size_t i = 0; i < r.conn.size(); ++i) {
    r.conn[i]->pump(0);
    Notice n;
    while (r.conn[i]->next(n)) {
      if (n.type == kPhase) {
        ClientMsg m;
        m.type = kCliVote;
        // The message's first byte says how many phases its proposer wants.
        bool more = n.proposal.kind == kMessage && n.proposal.phase == 1 && n.proposal.message &&
                    !n.proposal.message->empty() && (*n.proposal.message)[0] == 2;
        uint8_t v = more ? kContinue : kApprove;
        m.vote = {n.group, n.proposal.protocol, n.proposal.phase, r.tok[i], v,
                  kNoVote, std::nullopt,        std::nullopt};
        r.conn[i]->request(m, 5000);
      }
      if (n.type == kApproved && n.proposal.kind == kJoin && n.proposal.changing.size() == 1 &&
          n.proposal.changing[0] == r.tok[i])
        r.joined[i] = true;
      if (i == 0 && n.proposal.kind == kMessage && (n.type == kApproved || n.type == kRejected)) {
        done = true;
        *approved = n.type == kApproved;
      }
    }
  }
  return done;
}

// Mean milliseconds of `count` protocols of `phases`, one after the other.
double measure(Run& r, uint8_t phases, int count) {
  auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) {
    ClientMsg m;
    m.type = kCliPropose;
    m.propose = {"bench", r.tok[0], kMessage,     phases,
                 kReject, 10,       std::nullopt, std::vector<uint8_t>(64, phases)};
    if (r.conn[0]->request(m, 5000) != kOk) return -1;
    bool approved = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!serve(r, &approved))
      if (std::chrono::steady_clock::now() > deadline) return -1;
    if (!approved) return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
         count;
}

void bench(int hosts, double target_ms) {
  if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  Hosts h(hosts);
  ASSERT_TRUE(h.ok()) << h.error();
  Run r;
  for (int k = 1; k <= hosts; ++k) {
    auto c = std::make_unique<Connection>();
    ASSERT_EQ(c->open(h.sock(k), 0, 0, 5000), kOk);
    r.tok.push_back(make_token(uint32_t(k), 9));
    r.conn.push_back(std::move(c));
  }
  r.joined.assign(size_t(hosts), false);
  // Joins one at a time (a join meeting another protocol would be refused).
  for (int k = 0; k < hosts; ++k) {
    ClientMsg m;
    m.type = kCliJoin;
    m.join = {"bench", r.tok[size_t(k)], 10, 10};
    ASSERT_EQ(r.conn[size_t(k)]->request(m, 5000), kOk);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool dummy;
    while (!r.joined[size_t(k)]) {
      serve(r, &dummy);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "join of host " << k + 1;
    }
  }
  const int n = 200;
  double one = measure(r, kOnePhase, n);
  double two = measure(r, kNPhase, n);
  ASSERT_GT(one, 0);
  ASSERT_GT(two, 0);
  std::printf(
      "gs bench %d hosts: one-phase %.2f ms, two-phase %.2f ms (%.1f protocols/s); two-phase "
      "/ one-phase %.2f; two-phase / target %.0f ms: %.2f\n",
      hosts, one, two, 1000.0 / two, two / one, target_ms, two / target_ms);
}

TEST(GsBench, TwoPhaseProtocolsOnThreeHosts) { bench(3, 20); }
TEST(GsBench, TwoPhaseProtocolsOnEightHosts) { bench(8, 50); }

}  // namespace
