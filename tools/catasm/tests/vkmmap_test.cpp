#include "tools/catasm/vkmmap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "testing/temp_root.h"
#include "tools/catasm/vkstring.h"

namespace {

using qk::testing::TempRoot;

TEST(VKMmap, NewSharedFileIsFilledToWholePagesAndGrowsOnSet) {
  TempRoot root;
  std::string path = root.dir() + "/f";
  size_t pg = VKMmap::PageSize();
  {
    VKMmap m(path.c_str(), VKMmap::kShared, 10);
    EXPECT_EQ(m.totalBytes(), pg);
    EXPECT_EQ(m.locate(0)[0], 0);
    EXPECT_EQ(m.locate(0)[255], 255) << "filled with the byte values in order";
    EXPECT_EQ(m.locate(0)[256], 0);
    ptrdiff_t delta = -1;
    const char text[] = "past the first page";
    ASSERT_EQ(m.set(pg + 5, text, sizeof text, &delta, false, false), 0);
    EXPECT_EQ(m.totalBytes(), 2 * pg);
    EXPECT_EQ(std::memcmp(m.locate(pg + 5), text, sizeof text), 0);
    // A source inside the area moves with it.
    ASSERT_EQ(m.set(3 * pg, m.locate(pg + 5), sizeof text, &delta, true, true), 0);
    EXPECT_EQ(std::memcmp(m.locate(3 * pg), text, sizeof text), 0);
    EXPECT_TRUE(m.contains(3 * pg, 10));
    EXPECT_FALSE(m.contains(m.totalBytes(), 1));
  }
  std::string f = qk::testing::read_file(path);
  ASSERT_GE(f.size(), 3 * VKMmap::PageSize() + 20);
  EXPECT_EQ(f.substr(3 * VKMmap::PageSize(), 19), "past the first page");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(VKMmap::TruncateTo(path.c_str(), 7), 0);
  EXPECT_EQ(qk::testing::read_file(path).size(), 7u);
}

TEST(VKMmap, PrivateAreaNeverChangesTheFile) {
  TempRoot root;
  std::string path = root.dir() + "/in";
  ASSERT_TRUE(qk::testing::write_file(path, "abcdef"));
  {
    VKMmap m(path.c_str(), VKMmap::kPrivate, 0);
    EXPECT_EQ(m.totalBytes(), 6u);
    m.locate(0)[0] = 'X';
    ptrdiff_t d;
    EXPECT_EQ(m.set(10, "y", 1, &d, false, false), -1) << "a private area does not grow";
  }
  EXPECT_EQ(qk::testing::read_file(path), "abcdef");
  // Failures carry their code.
  struct Case {
    std::string path;
    VKMmap::Mode mode;
    int code;
  };
  ASSERT_TRUE(qk::testing::write_file(root.dir() + "/empty", ""));
  const Case cases[] = {
      {root.dir() + "/missing", VKMmap::kPrivate, VKMmap::Exception::kOpenFailed},
      {root.dir() + "/empty", VKMmap::kPrivate, VKMmap::Exception::kOpenDenied},
      {root.dir() + "/no/dir", VKMmap::kShared, VKMmap::Exception::kOpenFailed},
      {"/dev/full", VKMmap::kShared, VKMmap::Exception::kNoSpace},
  };
  for (const auto& k : cases) {
    int code = 0;
    try {
      VKMmap m(k.path.c_str(), k.mode, 100);
    } catch (const VKMmap::Exception& x) {
      code = x.code;
    }
    EXPECT_EQ(code, k.code) << k.path;
  }
}

TEST(VKMmap, HeapArea) {
  VKMmap m(8);
  ptrdiff_t d;
  ASSERT_EQ(m.set(100, "z", 1, &d, false, false), 0);
  EXPECT_EQ(m.totalBytes(), 101u);
  EXPECT_EQ(*m.locate(100), 'z');
  m.truncateTo(4);
  EXPECT_EQ(m.totalBytes(), 4u);
}

TEST(VKString, ConversionsAndHash) {
  struct Case {
    const char* text;
    int i;
    long long ll;
    double d;
  };
  const Case cases[] = {
      {"70000", 70000, 70000, 70000},
      {"-3x", -3, -3, -3},
      {"abc", 0, 0, 0},
      {"", 0, 0, 0},
      {"4294967296", 0 /* beyond int: not checked */, 4294967296LL, 4294967296.0}};
  for (const auto& k : cases) {
    VKString s(k.text);
    if (std::string(k.text) != "4294967296") {
      EXPECT_EQ(s.asInt(), k.i) << k.text;
    }
    EXPECT_EQ(s.asInt64(), k.ll) << k.text;
    EXPECT_DOUBLE_EQ(s.asDouble(), k.d) << k.text;
  }
  EXPECT_EQ(uint16_t(VKString("70000").asInt()), 4464);
  EXPECT_EQ(VKString("ab").hashValue(), (uint64_t(2) << 32) | ('a' + 'b'));
  EXPECT_STREQ(VKString(12).text(), "12");
  EXPECT_STREQ(VKString(2.5).text(), "2.5");
  EXPECT_EQ(VKString("a") + "b", "ab");
  EXPECT_EQ("x" + VKString("y"), "xy");
  EXPECT_EQ(VKString("q").at(5), 0);
}

}  // namespace
