// Index tables and element pools: growth, reuse, freeing, and the counters they keep.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "qord/spine/qord_util.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// Each stage checks the returned index as well as the table's own fields: highest is the last slot
// number, used the count of occupied slots.
TEST(IndexTable, GrowsBy32WhenFullAndFreesItselfWhenEmpty) {
  SpineEnv env;
  qord_idxtbl* t = nullptr;
  std::vector<int> idx;
  // Only the addresses of these matter, so the values are left unset.
  int objs[70];
  for (int i = 0; i < 32; ++i) idx.push_back(save_ptr_get_index(&t, &objs[i]));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->highest, 31);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(idx[size_t(i)], i);
  // The 33rd object grows the table to 64 slots and lands at the old count.
  EXPECT_EQ(save_ptr_get_index(&t, &objs[32]), 32);
  EXPECT_EQ(t->highest, 63);
  EXPECT_EQ(t->used, 33);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(get_ptr_for_index(t, i), &objs[i]);
  // Slot 40 exists but is empty, 64 is one past the end and -1 lies before it. A lookup answers
  // nullptr for all three and does not exit, unlike a removal.
  EXPECT_EQ(get_ptr_for_index(t, 40), nullptr);
  EXPECT_EQ(get_ptr_for_index(t, 64), nullptr);
  EXPECT_EQ(get_ptr_for_index(t, -1), nullptr);
  // The bound is inclusive because 33 objects are stored. One left over would keep the table
  // alive.
  for (int i = 0; i <= 32; ++i) remove_ptr_for_index(&t, i);
  EXPECT_EQ(t, nullptr) << "freeing the last used index frees the table";
  EXPECT_EQ(save_ptr_get_index(&t, &objs[0]), 0) << "the next use creates it anew";
  remove_ptr_for_index(&t, 0);
}

TEST(IndexTable, SearchContinuesAfterTheLastIndexThenWraps) {
  SpineEnv env;
  qord_idxtbl* t = nullptr;
  int o[40];
  for (int i = 0; i < 10; ++i) save_ptr_get_index(&t, &o[i]);
  remove_ptr_for_index(&t, 3);
  // A freed index is not handed out again at once: the search starts after the last one.
  EXPECT_EQ(save_ptr_get_index(&t, &o[10]), 10);
  for (int i = 11; i < 32; ++i) EXPECT_EQ(save_ptr_get_index(&t, &o[i]), i);
  // Past the end the search wraps to the hole.
  EXPECT_EQ(save_ptr_get_index(&t, &o[32]), 3);
  // Still 32 slots, so a hole anywhere is used up before the table grows.
  EXPECT_EQ(t->highest, 31);
  std::set<int> left;
  for (int i = 0; i < 32; ++i) remove_ptr_for_index(&t, i);
  EXPECT_EQ(t, nullptr);
}

TEST(IndexTable, BadIndexIsAnInternalAssertion) {
  SpineEnv env;
  qord_idxtbl* t = nullptr;
  int o;
  save_ptr_get_index(&t, &o);
  // Index 5 is inside the 32-slot table but empty, and 100 is outside it. Both refusals must leave
  // the table intact, since index 0 is removed normally afterwards.
  EXPECT_THROW(remove_ptr_for_index(&t, 5), qord_exited);
  EXPECT_THROW(remove_ptr_for_index(&t, 100), qord_exited);
  remove_ptr_for_index(&t, 0);
  EXPECT_THROW(remove_ptr_for_index(&t, 0), qord_exited) << "no table left";
  // A stored null could not be told from an empty slot, for which the lookup also returns nullptr.
  EXPECT_THROW(save_ptr_get_index(&t, nullptr), qord_exited);
}

TEST(ElementPool, RefillsInBatchesAndReusesFreedElements) {
  SpineEnv env;
  struct {
    int pool;
    int per_refill;
    int alloc_counter;
    int free_counter;
  } cases[] = {{POOL_GENERIC_Q, 16, DC_POOL0_ALLOC, DC_POOL0_FREE},
               {POOL_RSEARCH, 127, DC_POOL1_ALLOC, DC_POOL1_FREE},
               {POOL_NODE_NAME, 64, DC_POOL7_ALLOC, DC_POOL7_FREE}};
  for (auto c : cases) {
    SCOPED_TRACE(c.pool);
    EXPECT_EQ(qord_pool_per_refill(c.pool), c.per_refill);
    // Counters run on across uses of the pool, so the checks compare against these starting
    // values.
    uint32_t alloc0 = daemon_cntrs[c.alloc_counter];
    uint32_t free0 = daemon_cntrs[c.free_counter];
    std::vector<void*> got;
    std::set<void*> distinct;
    // One more than is free now forces exactly one refill (or two when none were free).
    int want = int(free0) + 1;
    for (int i = 0; i < want; ++i) {
      void* e = alloc_element(c.pool);
      // Every element must hold its owner's record without touching a neighbour.
      std::memset(e, 0xA5, qord_pool_elem_size(c.pool));
      got.push_back(e);
      distinct.insert(e);
    }
    EXPECT_EQ(distinct.size(), got.size());
    // This counter rises by a whole refill, not per element handed out. With 0 free at the start,
    // one request on the first pool adds 16 here and leaves 15 free.
    EXPECT_EQ(daemon_cntrs[c.alloc_counter], alloc0 + uint32_t(c.per_refill));
    EXPECT_EQ(daemon_cntrs[c.free_counter], free0 + uint32_t(c.per_refill) - uint32_t(want));
    void* last = got.back();
    free_element(c.pool, last);
    EXPECT_EQ(alloc_element(c.pool), last) << "a freed element is the next one handed out";
    // The element taken again just above is still listed once in got, so each one goes back
    // exactly once.
    for (void* e : got) free_element(c.pool, e);
    EXPECT_EQ(daemon_cntrs[c.free_counter], free0 + uint32_t(c.per_refill));
  }
}

TEST(ElementPool, PoolNumberBeyondTheTableIsAnInternalAssertion) {
  SpineEnv env;
  // Valid pool numbers run from 0 to POOL_COUNT - 1, and these are the nearest values on either
  // side.
  EXPECT_THROW(alloc_element(POOL_COUNT), qord_exited);
  EXPECT_THROW(alloc_element(-1), qord_exited);
}

TEST(Compare, SixteenBitAndIdOrder) {
  // Read as signed, 0xFFFF would be -1 and sort before 1, so this pair shows that the comparison
  // is unsigned.
  uint16_t a = 1, b = 0xFFFF;
  EXPECT_EQ(cmp_u16(&a, &b), -1);
  EXPECT_EQ(cmp_u16(&b, &a), 1);
  EXPECT_EQ(cmp_u16(&a, &a), 0);
  int32_t x = -5, y = 3;
  EXPECT_EQ(cmp_id32(&x, &y), -1) << "ids compare signed";
  EXPECT_EQ(cmp_id32(&y, &x), 1);
}

TEST(Memory, ReallocClearZeroesTheGrownPart) {
  SpineEnv env;
  auto* p = static_cast<unsigned char*>(qord_malloc(8));
  std::memset(p, 0xFF, 8);
  // The new size comes before the old one. The old size tells where clearing starts: bytes 0 to 7
  // keep 0xFF and 8 to 63 become 0.
  p = static_cast<unsigned char*>(qord_realloc_clear(p, 64, 8));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0xFF);
  for (int i = 8; i < 64; ++i) EXPECT_EQ(p[i], 0);
  free(p);
}

}  // namespace
