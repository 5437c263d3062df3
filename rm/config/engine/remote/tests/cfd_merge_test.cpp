// Which of two sub-domains that meet survives, and the domain-state answer each side reads of
// the other.
#include "rm/config/engine/remote/cfd_merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/cu/cu_rsrc.h"

namespace configrm {
namespace {

qk_resource_handle_t handleOf(uint32_t id) {
  qk_resource_handle_t h{};
  h.header = 0x4001;
  h.id[0] = id;
  h.id[3] = 0x12345678;
  return h;
}

SubDomainState side(uint32_t quorum, uint64_t version, uint32_t critical, uint32_t online,
                    uint32_t lowest) {
  SubDomainState s;
  s.opState = 1;
  s.handle = handleOf(7);
  s.configVersion = version;
  s.quorum = quorum;
  s.critical = critical;
  s.onlineCount = online;
  s.lowestOnline = lowest;
  return s;
}

TEST(DomainMerge, TheCriteriaDecideInTheirOrder) {
  struct Case {
    const char* what;
    SubDomainState ours, theirs;
    int want;
  } cases[] = {
      {"their quorum beats our versions, resources and nodes", side(2, 9, 1, 3, 1),
       side(0, 5, 0, 1, 4), -1},
      {"our quorum against their pending one", side(0, 5, 0, 1, 4), side(1, 9, 1, 3, 1), 1},
      {"neither has quorum: versions decide", side(1, 7, 0, 1, 4), side(2, 5, 1, 3, 1), 1},
      {"both with quorum, 5 against 7: the older gives way", side(0, 5, 1, 3, 1),
       side(0, 7, 0, 1, 4), -1},
      {"versions compare by their low 32 bits", side(0, 0x100000001ull, 0, 2, 1),
       side(0, 2, 0, 2, 4), -1},
      {"versions equal in the low 32 bits go on to resources", side(0, 0x200000005ull, 1, 1, 4),
       side(0, 5, 0, 3, 1), 1},
      {"equal so far: active critical resources win", side(0, 5, 1, 1, 4), side(0, 5, 0, 3, 1), 1},
      {"equal so far: the other side's critical resources win", side(0, 5, 0, 3, 1),
       side(0, 5, 1, 1, 4), -1},
      {"3 online nodes against 2", side(0, 5, 0, 3, 4), side(0, 5, 0, 2, 1), 1},
      {"2 against 2, lowest node 1 against 4", side(0, 5, 0, 2, 1), side(0, 5, 0, 2, 4), 1},
      {"2 against 2, lowest node 4 against 1", side(0, 5, 0, 2, 4), side(0, 5, 0, 2, 1), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideMerge(c.ours, c.theirs, false), c.want) << c.what;
    // The other side's node decides the same meeting the other way round: exactly one side
    // survives.
    EXPECT_EQ(decideMerge(c.theirs, c.ours, false), -c.want) << c.what << " (the other side)";
  }
}

TEST(DomainMerge, ASideThatIsNoSubDomainOfOursIsNeverGivenWayTo) {
  SubDomainState ours = side(2, 1, 0, 1, 3);
  SubDomainState stronger = side(0, 9, 1, 5, 1);
  SubDomainState offline = stronger;
  offline.opState = 2;
  SubDomainState pending = stronger;
  pending.opState = 5;
  SubDomainState stuck = stronger;
  stuck.opState = 4;
  SubDomainState otherDomain = stronger;
  otherDomain.handle = handleOf(8);
  SubDomainState noHandle = stronger;
  noHandle.handle = qk_resource_handle_t{};
  EXPECT_EQ(decideMerge(ours, offline, false), 1);
  EXPECT_EQ(decideMerge(ours, otherDomain, false), 1);
  EXPECT_EQ(decideMerge(ours, noHandle, false), 1);
  // The node asked by its address answered from within this sub-domain.
  EXPECT_EQ(decideMerge(ours, stronger, true), 1);
  EXPECT_EQ(decideMerge(ours, pending, false), -1);
  EXPECT_EQ(decideMerge(ours, stuck, false), -1);
}

struct FreeSd {
  void operator()(qk_structured_data_t* p) const { std::free(p); }
};
using Sd = std::unique_ptr<qk_structured_data_t, FreeSd>;

TEST(DomainMerge, TheStateAnswerCarriesItsDetailsOnlyWhileOnline) {
  SubDomainState online = side(1, 0x1122334455ull, 1, 3, 2);
  online.nodeId = 0xfeedbeef01ull;
  Sd full(buildDomainStateValue(online));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->count, 9u);
  SubDomainState read;
  EXPECT_EQ(readDomainStateValue(full.get(), &read), 2);
  EXPECT_EQ(read.opState, 1u);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&read.handle, &online.handle));
  EXPECT_EQ(read.configVersion, 0x1122334455ull);
  EXPECT_EQ(read.quorum, 1u);
  EXPECT_EQ(read.onlineCount, 3u);
  EXPECT_EQ(read.critical, 1u);
  EXPECT_EQ(read.lowestOnline, 2u);
  EXPECT_EQ(read.nodeId, 0xfeedbeef01ull);

  SubDomainState none;  // no current domain
  Sd two(buildDomainStateValue(none));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->count, 2u);
  EXPECT_EQ(two->elements[0].value.val_uint32, 0u);
  EXPECT_EQ(two->elements[1].value.val_uint32, 2u);
  SubDomainState offline;
  offline.opState = 1;
  EXPECT_EQ(readDomainStateValue(two.get(), &offline), 1);
  EXPECT_EQ(offline.opState, 2u);
}

TEST(DomainMerge, AnswersOfOtherShapesGiveTheStateAloneOrNothing) {
  SubDomainState online = side(0, 4, 0, 2, 1);
  struct Case {
    const char* what;
    void (*change)(qk_structured_data_t*);
    int want;
  } cases[] = {
      {"exactly 8 elements", [](qk_structured_data_t* sd) { sd->count = 8; }, 1},
      {"a details element of another type",
       [](qk_structured_data_t* sd) { sd->elements[5].data_type = QK_INT32; }, 1},
      {"a handle element without its handle",
       [](qk_structured_data_t* sd) { sd->elements[2].value.ptr_rsrc_handle = nullptr; }, 1},
      {"element 0 not zero", [](qk_structured_data_t* sd) { sd->elements[0].value.val_uint32 = 1; },
       0},
      {"the state of another type",
       [](qk_structured_data_t* sd) { sd->elements[1].data_type = QK_INT32; }, 0},
      {"a single element", [](qk_structured_data_t* sd) { sd->count = 1; }, 0},
  };
  for (const Case& c : cases) {
    Sd sd(buildDomainStateValue(online));
    ASSERT_TRUE(sd);
    c.change(sd.get());
    SubDomainState read;
    EXPECT_EQ(readDomainStateValue(sd.get(), &read), c.want) << c.what;
    // Without details the handle stays all zero: never taken for this domain's.
    qk_resource_handle_t zero{};
    EXPECT_TRUE(cu_rsrcs_are_same_1(&read.handle, &zero)) << c.what;
    EXPECT_EQ(read.opState, c.want ? 1u : 2u) << c.what;
    EXPECT_EQ(decideMerge(online, read, false), 1) << c.what;
  }
  SubDomainState read;
  EXPECT_EQ(readDomainStateValue(nullptr, &read), 0);
}

}  // namespace
}  // namespace configrm
