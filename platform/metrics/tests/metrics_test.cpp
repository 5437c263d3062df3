/*
 * Exercises the metrics library through its public functions, mostly against files the tests write
 * themselves. FakeProc points QK_METRICS_PROC at its own directory for as long as it lives, and
 * Buffers supplies a buffer for each group, prefilled with non-zero bytes so that a getter reading
 * an unfilled one would be noticed. The last test uses no FakeProc and compares with the running
 * system.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>
#include <paths.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "testing/temp_root.h"

namespace {

// The pointers in p stay valid while store grows, because moving an inner vector keeps its heap
// block. A copied Buffers would still point into the original's memory.
struct Buffers {
  std::vector<std::vector<uint8_t>> store;
  void* p[MT_NUM_DATAGROUPS] = {};
  Buffers() {
    for (int g = 0; g < MT_NUM_DATAGROUPS; ++g) {
      store.emplace_back(size_t(mt_get_datagroup_size(g)) + 16, 0xAB);
      p[g] = store.back().data();
    }
  }
};

struct FakeProc {
  qk::testing::TempRoot root;
  // Initialised from root, so root must stay declared before it.
  std::string dir = root("/proc");
  FakeProc() { setenv("QK_METRICS_PROC", dir.c_str(), 1); }
  ~FakeProc() { unsetenv("QK_METRICS_PROC"); }
  void put(const char* name, const std::string& text) {
    // A failed ASSERT leaves only put, not the test that called it.
    ASSERT_TRUE(qk::testing::write_file(dir + "/" + name, text));
  }
};

TEST(Metrics, ValuesFromTheKernelFiles) {
  FakeProc f;
  // MemFree and MemAvailable differ widely, so the free pages check below shows which of them is
  // used.
  f.put("meminfo",
        "MemTotal:       16000000 kB\nMemFree:          100000 kB\nMemAvailable:    8000000 kB\n"
        "SwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n");
  // The two columns after the eighth and the cpu0 line must not enter the sums: kernel is 30 + 3 +
  // 2 + 1 = 36.
  f.put("stat", "cpu  100 5 30 800 20 3 2 1 0 0\ncpu0 1 2 3 4\nbtime 1700000000\n");
  f.put("vmstat", "nr_free_pages 1\npgpgin 11\npgpgout 22\npswpin 33\npswpout 44\n");
  f.put("loadavg", "0.50 1.25 2.00 1/300 4242\n");
  Buffers b;
  // The users group succeeds as well, although no login file was written: a missing one means no
  // users.
  for (int g = 0; g < MT_NUM_DATAGROUPS; ++g) ASSERT_EQ(mt_get_datagroup(g, b.p), 0) << g;
  long ps = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(mt_get_total_ram(b.p), 16000000);
  EXPECT_EQ(mt_get_total_swap(b.p), 2000000);
  EXPECT_EQ(mt_get_free_swap(b.p), 1500000);
  EXPECT_EQ(mt_get_total_pages(b.p), 16000000LL * 1024 / ps);
  EXPECT_EQ(mt_get_free_pages(b.p), 8000000LL * 1024 / ps);
  mt_cpu_times t;
  ASSERT_EQ(mt_get_total_cputimes(b.p, &t), 0);
  EXPECT_EQ(t.idle, 800);
  EXPECT_EQ(t.user, 105);
  EXPECT_EQ(t.kernel, 36);
  EXPECT_EQ(t.wait, 20);
  EXPECT_EQ(mt_get_pagein_count(b.p), 11);
  EXPECT_EQ(mt_get_pageout_count(b.p), 22);
  EXPECT_EQ(mt_get_pgsp_pagein_count(b.p), 33);
  EXPECT_EQ(mt_get_pgsp_pageout_count(b.p), 44);
  EXPECT_DOUBLE_EQ(mt_get_load_avg_1(b.p), 0.5);
  EXPECT_DOUBLE_EQ(mt_get_load_avg_5(b.p), 1.25);
  EXPECT_DOUBLE_EQ(mt_get_load_avg_15(b.p), 2.0);
  EXPECT_EQ(mt_get_boottime(), 1700000000);
  EXPECT_EQ(mt_get_num_users(b.p), 0u) << "no login records under the root";
}

TEST(Metrics, UnfetchedOrFailedGroupsNeverGiveBufferContents) {
  FakeProc f;
  f.put("meminfo", "garbage\n");  // no MemTotal: the fetch fails
  Buffers b;
  EXPECT_EQ(mt_get_datagroup(0, b.p), -1);
  EXPECT_EQ(mt_get_total_ram(b.p), 0);
  EXPECT_EQ(mt_get_datagroup(1, b.p), -1);  // no stat file
  // Starts with non-zero values so that the sum below proves the failed call cleared them.
  mt_cpu_times t{1, 2, 3, 4};
  EXPECT_EQ(mt_get_total_cputimes(b.p, &t), -1);
  EXPECT_EQ(t.idle + t.user + t.kernel + t.wait, 0);
  // Never fetched at all (the buffer holds 0xAB bytes).
  EXPECT_DOUBLE_EQ(mt_get_load_avg_1(b.p), 0.0);
  void* none[MT_NUM_DATAGROUPS] = {};
  EXPECT_EQ(mt_get_datagroup(2, none), -1);
  EXPECT_EQ(mt_get_num_users(none), 0u);
  // The array has four entries, so group 7 must be refused before it is used as an index.
  EXPECT_EQ(mt_get_datagroup(7, b.p), -1);
  EXPECT_EQ(mt_get_datagroup_size(7), 0);
}

TEST(Metrics, UsersFromTheLoginRecords) {
  qk::testing::TempRoot root;
  // Two of the four records are user sessions. The login process has a name too, so the type must
  // decide, not the name.
  std::vector<utmpx> recs(4);
  std::memset(recs.data(), 0, recs.size() * sizeof(utmpx));
  recs[0].ut_type = USER_PROCESS;
  std::strcpy(recs[0].ut_user, "alice");
  recs[1].ut_type = LOGIN_PROCESS;
  std::strcpy(recs[1].ut_user, "LOGIN");
  recs[2].ut_type = USER_PROCESS;
  std::strcpy(recs[2].ut_user, "bob");
  recs[3].ut_type = DEAD_PROCESS;
  // The file is a plain image of the structures, which is how fill_users reads it back, one whole
  // record at a time.
  std::string data(reinterpret_cast<char*>(recs.data()), recs.size() * sizeof(utmpx));
  ASSERT_TRUE(qk::testing::write_file(root(_PATH_UTMP), data));
  Buffers b;
  ASSERT_EQ(mt_get_datagroup(2, b.p), 0);
  EXPECT_EQ(mt_get_num_users(b.p), 2u);
}

TEST(Metrics, RealSystemAgreesWithProc) {
  Buffers b;
  ASSERT_EQ(mt_get_datagroup(0, b.p), 0);
  std::ifstream in("/proc/meminfo");
  std::string key;
  // If the line were not found, -1 would remain and the comparison below would fail, as the getter
  // does not return negative totals.
  long long kb = -1;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kb;
      break;
    }
  }
  EXPECT_EQ(mt_get_total_ram(b.p), kb);
  // Figures that vary from system to system are only tested against a lower bound, which the 0 for
  // an unknown boot time would miss.
  EXPECT_GT(mt_get_boottime(), 1000000000);
  ASSERT_EQ(mt_get_datagroup(1, b.p), 0);
  mt_cpu_times t;
  ASSERT_EQ(mt_get_total_cputimes(b.p, &t), 0);
  EXPECT_GT(t.idle + t.user + t.kernel, 0);
}

}  // namespace
