// The per-session registration index: growth, occupied slots, the bound, look-up misses.
#include <gtest/gtest.h>

#include "qord/events/core/ev_index.h"

namespace {

const ev_split kSplit{0xFF, 8, 0xFF, 0};  // row = bits 8..15, slot = bits 0..7

struct Index {
  ev_index x{};
  ~Index() { ev_index_free(&x); }
};

TEST(EvIndex, RowFiveOfAnEmptyIndexGrowsToSixRowsAndSlotPlusEight) {
  Index i;
  ASSERT_EQ(ev_index_put(&i.x, kSplit, 0x0503, 42), EVI_OK);
  EXPECT_EQ(i.x.nrows, 6u);
  for (uint32_t r = 0; r < 5; ++r) EXPECT_EQ(i.x.rows[r].count, 0u) << r;
  ASSERT_EQ(i.x.rows[5].count, 3u + 8u);
  for (uint32_t s = 0; s < i.x.rows[5].count; ++s)
    EXPECT_EQ(i.x.rows[5].slots[s], s == 3 ? 42 : -1) << s;
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 0x0503, false, nullptr), 42);
}

TEST(EvIndex, AnOccupiedSlotRefusesAnotherRegistrationAndKeepsTheFirst) {
  Index i;
  ASSERT_EQ(ev_index_put(&i.x, kSplit, 7, 1), EVI_OK);
  EXPECT_EQ(ev_index_put(&i.x, kSplit, 7, 2), EVI_BUSY);
  EXPECT_EQ(ev_index_put(&i.x, kSplit, 7, 1), EVI_OK);  // the same block again
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 7, false, nullptr), 1);
}

TEST(EvIndex, PartsAboveSixteenBitsAndShiftsOfThirtyTwoOrMore) {
  struct Case {
    ev_split split;
    uint32_t id;
    int result;
  } cases[] = {
      {{0xFFFFFFFF, 0, 0, 0}, 0x10000, EVI_TOO_BIG},     // row 65536
      {{0, 0, 0xFFFFFFFF, 0}, 0xFFFFFFFF, EVI_TOO_BIG},  // slot above 0xFFFF
      {{0xFFFF, 40, 0xFF, 0}, 0xFFFFFFFF, EVI_OK},       // shift 40: row 0
      {{0xFF, 8, 0xFFFF, 32}, 0x1234, EVI_OK},           // shift 32: slot 0
  };
  for (const Case& c : cases) {
    Index i;
    EXPECT_EQ(ev_index_put(&i.x, c.split, c.id, 9), c.result) << std::hex << c.id;
    EXPECT_EQ(ev_index_get(&i.x, c.split, c.id, false, nullptr), c.result == EVI_OK ? 9 : -1);
  }
}

TEST(EvIndex, OneSessionCannotPassItsBound) {
  // A client's masks may address 64K rows of 64K slots; what one session may make the daemon
  // allocate is bounded however its ids are spread.
  const ev_split wide{0xFFFF, 16, 0xFFFF, 0};
  Index i;
  uint32_t stored = 0;
  for (uint32_t row = 0; row < 0x10000; row += 97) {
    uint32_t id = (row << 16) | 0xFFF0;
    int r = ev_index_put(&i.x, wide, id, int32_t(row));
    if (r != EVI_OK) {
      EXPECT_EQ(r, EVI_TOO_BIG);
      break;
    }
    ++stored;
  }
  EXPECT_GT(stored, 0u);
  EXPECT_LE(i.x.units, ev_index_limit);
  uint64_t slots = 0;
  for (uint32_t r = 0; r < i.x.nrows; ++r) slots += i.x.rows[r].count;
  EXPECT_LE(slots + 4ull * i.x.nrows, ev_index_limit);
  // Small ids still fit afterwards only where room is left; a refused put changed nothing.
  uint32_t nrows = i.x.nrows;
  EXPECT_EQ(ev_index_put(&i.x, wide, 0xFFFFFFF0, 1), EVI_TOO_BIG);
  EXPECT_EQ(i.x.nrows, nrows);
}

TEST(EvIndex, MissesNameTheirCauseAndClearEmptiesTheSlot) {
  Index i;
  int miss = -1;
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 1, false, &miss), -1);
  EXPECT_EQ(miss, EVI_MISS_NO_INDEX);
  ASSERT_EQ(ev_index_put(&i.x, kSplit, 0x0102, 5), EVI_OK);
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 0x0902, false, &miss), -1);
  EXPECT_EQ(miss, EVI_MISS_ROW);
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 0x01F0, false, &miss), -1);
  EXPECT_EQ(miss, EVI_MISS_SLOT);
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 0x0103, false, &miss), -1);
  EXPECT_EQ(miss, EVI_MISS_EMPTY);
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 0x0102, true, &miss), 5);
  EXPECT_EQ(miss, EVI_MISS_NONE);
  EXPECT_EQ(ev_index_get(&i.x, kSplit, 0x0102, false, &miss), -1);
  EXPECT_EQ(miss, EVI_MISS_EMPTY);
  EXPECT_EQ(ev_index_put(&i.x, kSplit, 0x0102, 6), EVI_OK);  // the slot is free again
}

}  // namespace
