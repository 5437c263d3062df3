/*
 * Tests the block store on real files in a temporary directory: offsets that last through growth
 * and reopening, reuse of freed space, refusal to grow, damaged files and locking. Several tests
 * close a store by ending its scope, because the file lock would make a second open fail.
 */
#include "platform/rmf/base/cmemmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/rmf/base/cexception.h"
#include "testing/temp_root.h"

using talm_base::CMemMap;

namespace {

TEST(CMemMap, BlocksKeepTheirOffsetsThroughGrowthAndReopen) {
  qk::testing::TempRoot root;
  std::string path = root("/store");
  std::vector<uint32_t> offs;
  void* first_ptr = nullptr;
  {
    CMemMap m(path.c_str(), 20);
    EXPECT_FALSE(m.isCorrupted());
    std::memcpy(m.getHeader(), "AUD2", 4);
    for (int i = 0; i < 3000; ++i) {  // grows the file many times
      // Sizes run from 100 to 149 bytes, giving blocks of 112 to 160. The 3000 blocks end at
      // offset 408056, which takes the file from 64 KiB to 448 KiB in five steps.
      auto* p = static_cast<char*>(m.alloc(100 + i % 50, 1));
      ASSERT_NE(p, nullptr);
      if (i == 0) first_ptr = p;
      std::snprintf(p, 100, "record %d", i);
      offs.push_back(m.offset(p));
    }
    EXPECT_EQ(m.getPtr(offs[0]), first_ptr) << "the mapping does not move";
    EXPECT_EQ(m.getBlockCount(), 3000u);
    for (uint32_t o : offs) EXPECT_LT(o, m.getTotalSize());
    // Record 1 asked for 101 bytes: with the header that is 109, rounded up to 112.
    EXPECT_GE(m.getBlkSize(m.getPtr(offs[1])), 101u + m.getBlkHdrSize());
    EXPECT_EQ(m.sync(), 0);
  }
  CMemMap m(path.c_str(), 20);
  ASSERT_FALSE(m.isCorrupted());
  EXPECT_EQ(std::memcmp(m.getHeader(), "AUD2", 4), 0);
  EXPECT_EQ(m.getBlockCount(), 3000u);
  for (int i : {0, 1, 1500, 2999})
    EXPECT_STREQ(static_cast<char*>(m.getPtr(offs[size_t(i)])),
                 ("record " + std::to_string(i)).c_str());
}

TEST(CMemMap, FreeReuseAndCompressNeverMoveUsedBlocks) {
  qk::testing::TempRoot root;
  std::string path = root("/store");
  CMemMap m(path.c_str(), 8);
  void* a = m.alloc(64);
  void* b = m.alloc(64);
  void* c = m.alloc(64);
  uint32_t ob = m.offset(b);
  std::strcpy(static_cast<char*>(b), "keep");
  m.free(a);
  // The first call marked this block's header FREE, so the second finds no block in use there.
  m.free(a);               // twice: ignored
  void* a2 = m.alloc(32);  // fits in the freed space
  EXPECT_EQ(a2, a);
  m.free(a2);
  m.free(c);
  // Three blocks of 72 bytes from offset 40 end at 256. Dropping the last one leaves 184, while
  // the free block before `b` stays.
  uint32_t before = m.getTotalSize();
  m.compress();
  EXPECT_LT(m.getTotalSize(), before) << "the free tail goes";
  EXPECT_EQ(m.offset(b), ob);
  EXPECT_STREQ(static_cast<char*>(m.getPtr(ob)), "keep");
  EXPECT_EQ(m.getBlockCount(), 1u);
  EXPECT_EQ(m.getPtr(0), nullptr);
  EXPECT_EQ(m.getPtr(m.getTotalSize()), nullptr);
  EXPECT_EQ(m.getBlkSize(static_cast<char*>(b) + 1), 0u);
}

TEST(CMemMap, NoGrowthMeansNull) {
  qk::testing::TempRoot root;
  std::string path = root("/store");
  CMemMap m(path.c_str(), 0);
  // Each block takes 1008 bytes from offset 32 on. 64 of them end at 64544; another would end at
  // 65552, beyond the 65536 bytes mapped.
  int got = 0;
  while (m.alloc(1000, 0) != nullptr) ++got;
  EXPECT_GT(got, 0) << "the first file unit has room";
  EXPECT_EQ(m.alloc(1000, 0), nullptr);
  EXPECT_NE(m.alloc(1000, 1), nullptr);
}

TEST(CMemMap, DamageIsReportedAndNothingIsWritten) {
  qk::testing::TempRoot root;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not a store", std::string("AUDT") + std::string(60, 'x')},
      {"short", "QKMMAP01"},
  };
  // The first file fails on its opening bytes. The second has the right ones but, at 8 bytes, is
  // shorter than the 32-byte store header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = root(std::string("/") + c.name);
    ASSERT_TRUE(qk::testing::write_file(path, c.bytes, 0600));
    {
      CMemMap m(path.c_str(), 20);
      EXPECT_TRUE(m.isCorrupted());
      EXPECT_EQ(m.alloc(10), nullptr);
    }
    EXPECT_EQ(qk::testing::read_file(path), c.bytes);
  }
  // A block chain broken in the middle.
  std::string path = root("/broken");
  uint32_t off;
  {
    CMemMap m(path.c_str(), 20);
    m.alloc(40);
    off = m.offset(m.alloc(40));
  }
  {
    std::string data = qk::testing::read_file(path);
    // The block's size is 48; changing its low byte to 0xff makes it 255, which is not a multiple
    // of 8, so the walk stops there.
    data[off - 8] = char(0xff);  // size word of the second block
    qk::testing::write_file(path, data, 0600);
  }
  CMemMap m(path.c_str(), 20);
  EXPECT_TRUE(m.isCorrupted());
}

TEST(CMemMap, SecondOpenOfTheSameFileIsRefused) {
  qk::testing::TempRoot root;
  std::string path = root("/store");
  CMemMap m(path.c_str(), 20);
  try {
    // flock locks belong to each separate open of a file, so the two conflict even within one
    // process.
    CMemMap again(path.c_str(), 20);
    FAIL() << "opened twice";
  } catch (const talm_base::CException& e) {
    EXPECT_EQ(e.getErrorCode(), EBUSY);
  }
}

}  // namespace
