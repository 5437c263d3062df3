// Which pending TCP connection gives way to a new one: a requester that has proved who it is
// never does, and one that connected a moment ago is not pushed out by connections that sent
// one byte each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keb/kebmstr/master.h"

namespace {

using kebm::Master;
using Place = Master::PendingPlace;

constexpr uint32_t kA = 0xc6120102, kB = 0xc6120103, kC = 0xc6120104;
constexpr int64_t kNow = 1000000;
constexpr int64_t kOld = kNow - 10 * Master::kTcpArrivingMs;
constexpr int64_t kJustNow = kNow - 1;

std::vector<Place> places(uint32_t source, int n, int progress, int64_t accepted = kOld) {
  return std::vector<Place>(size_t(n), Place{source, progress, accepted});
}

std::vector<Place> operator+(std::vector<Place> a, const std::vector<Place>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PendingConnections, TheOneThatGivesWay) {
  const int per = int(Master::kTcpPendingPerSource), max = int(Master::kTcpPendingMax);
  struct Case {
    std::string what;
    std::vector<Place> list;  // oldest first
    uint32_t from;
    int want;
  };
  const Case cases[] = {
      {"room for the source and in the list", places(kA, per - 1, 1), kA, -1},
      {"a source at its limit: its oldest silent place", places(kA, per, 1) + places(kA, 1, 0), kA,
       per},
      {"a source at its limit: a connection just made counts as arriving, the oldest goes",
       places(kA, per - 1, 1) + places(kA, 1, 0, kJustNow), kA, 0},
      {"an exchange under way outlasts partial frames", places(kA, 1, 2) + places(kA, per - 1, 1),
       kA, 1},
      {"a requester that proved itself outlasts everything else",
       places(kA, 1, 3) + places(kA, per - 1, 2), kA, 1},
      {"every place of the source holds a proven requester: the new one is refused",
       places(kA, per, 3), kA, Master::kTcpRefuseNew},
      {"another source at its limit does not touch this one's places",
       places(kA, per, 3) + places(kB, 1, 0), kB, -1},
      {"a full list: the source holding the most gives way",
       places(kA, per - 1, 1) + places(kB, per - 2, 1) + places(kC, max - 2 * per + 3, 1), kA,
       2 * per - 3},
      {"a full list of proven requesters: the new one is refused",
       places(kA, per - 1, 3) + places(kB, max - per + 1, 3), kC, Master::kTcpRefuseNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Master::tcp_pending_victim(c.list, c.from, kNow), c.want);
  }
}

}  // namespace
