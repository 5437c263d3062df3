// Threads of one process on one store: shared handles, handles of their own trees,
// transactions that must not interleave, and readers beside writers.
#include <atomic>
#include <string>
#include <thread>

#include "platform/sr/tests/sr_fixture.h"

namespace {

using namespace srtest;

class Threads : public TreeTest {};

TEST_F(Threads, WritersReadersAndTransactionsLoseNothing) {
  sr_table_handle t =
      create("/t", {{"K", QK_INT32, SR_QUAL_PK}, {"N", QK_UINT64}, {"Owner", QK_INT32}});
  ASSERT_EQ(0, add_row(t, {{"K", i32(-1)}, {"N", u64(0)}}));
  const int kThreads = 6, kEach = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> th;
  for (int w = 0; w < kThreads; ++w)
    th.emplace_back([&, w] {
      // Half the writers share the test's handle, the others open their own tree.
      sr_tree_handle own = 0;
      sr_table_handle h = t;
      if (w % 2) {
        // The test mounted the store at "/"; this tree sees it at "/x".

        if (sr_open_tree(&own, 0, 0, 0) || sr_mount_local_tree(own, "/x", kHome, 0) ||
            sr_open_table(own, "/x/t", SR_MODE_CHANGE, &h))
          ++failures;
      }
      for (int i = 0; i < kEach; ++i) {
        // A counter raised inside a transaction, and a row of its own.
        if (sr_begin_changes(h)) {
          ++failures;
          continue;
        }
        qk_value_t key = sr_zero_value(), n = sr_zero_value();
        key.val_int32 = -1;
        const char* names[] = {"N"};
        int rc = sr_get_fields_by_key(h, key, QK_INT32, names, 1, &n, nullptr);
        ++n.val_uint64;
        const qk_value_t* vals[] = {&n};
        qk_data_type_t types[] = {QK_UINT64};
        if (!rc) rc = sr_set_fields_by_key(h, key, QK_INT32, names, vals, types, 1);
        if (!rc) rc = add_row(h, {{"K", i32(w * 1000 + i)}, {"Owner", i32(w)}});
        if (rc) ++failures;
        if (sr_commit_changes(h)) ++failures;
      }
      if (own) {
        sr_close_table(h);
        sr_close_tree(own);
      }
    });
  // Readers on the test's handle with selections of their own (the handle keeps the last one
  // it compiled): each gets only the rows of its own selection.
  auto reader = [&](const char* selection, int owner) {
    while (!stop) {
      sr_table_handle r = 0;
      if (sr_select(t, nullptr, 0, &r, selection)) {
        ++failures;
        continue;
      }
      sr_table_metadata_t* md = nullptr;
      if (sr_get_table_metadata(r, 1, &md)) ++failures;
      for (uint32_t i = 0; md && i < md->row_count; ++i) {
        qk_value_t k = sr_zero_value(), o = sr_zero_value();
        if (sr_get_field_by_index(r, i, "K", &k) || sr_get_field_by_index(r, i, "Owner", &o) ||
            !(k.val_int32 < 0 || o.val_int32 == owner))
          ++failures;
      }
      sr_free_table_metadata(md);
      sr_close_table(r);
    }
  };
  std::thread r2(reader, "Owner == 2 || K < 0", 2), r3(reader, "Owner == 3", 3);
  for (auto& x : th) x.join();
  stop = true;
  r2.join();
  r3.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(uint32_t(kThreads * kEach + 1), rows(t));
  qk_value_t key = sr_zero_value(), n = sr_zero_value();
  key.val_int32 = -1;
  const char* names[] = {"N"};
  ASSERT_EQ(0, sr_get_fields_by_key(t, key, QK_INT32, names, 1, &n, nullptr));
  EXPECT_EQ(uint64_t(kThreads * kEach), n.val_uint64);
}

// Look-ups by key outside transactions on one shared handle, while another thread changes the
// rows, adds columns to the table and gives up a batch that added one: every look-up gives a
// value some committed state held, and never fails.
TEST_F(Threads, LookUpsOnASharedHandleBesideChangesOfRowsAndColumns) {
  sr_table_handle t = create("/l", {{"K", QK_INT32, SR_QUAL_PK}, {"N", QK_UINT64}});
  for (int k = 0; k < 8; ++k) ASSERT_EQ(0, add_row(t, {{"K", i32(k)}, {"N", u64(0)}}));
  sr_table_handle w = open("/l");
  std::atomic<int> failures{0};
  std::atomic<uint64_t> last{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      for (int i = 0; !stop; ++i) {
        qk_value_t key = sr_zero_value(), n[2] = {sr_zero_value(), sr_zero_value()};
        key.val_int32 = (i + r) % 8;
        const char* names[] = {"N", "K"};
        uint64_t floor = last.load();
        if (sr_get_fields_by_key(t, key, QK_INT32, names, 2, n, nullptr) ||
            n[0].val_uint64 < floor || n[1].val_int32 != key.val_int32)
          ++failures;
      }
    });
  for (uint64_t pass = 1; pass <= 60; ++pass) {
    for (int k = 0; k < 8; ++k)
      if (set_by_key(w, i32(k), {{"N", u64(pass)}})) ++failures;
    last = pass;
    if (pass % 20 == 0) {
      std::string name = "C" + std::to_string(pass);
      Defs more({{name, QK_UINT32, SR_QUAL_ST, u32(uint32_t(pass)).v}});
      if (sr_add_columns(w, more.data(), more.size())) ++failures;
      Defs gone({{"Gone", QK_UINT32}});
      if (sr_begin_changes(w) || sr_add_columns(w, gone.data(), gone.size()) || sr_abort_changes(w))
        ++failures;
    }
  }
  stop = true;
  for (auto& x : readers) x.join();
  EXPECT_EQ(0, failures.load());
  const char* names[] = {"C60", "N"};
  qk_value_t v[2] = {sr_zero_value(), sr_zero_value()};
  ASSERT_EQ(0, sr_get_fields_by_key(t, i32(3).v, QK_INT32, names, 2, v, nullptr));
  EXPECT_EQ(60u, v[0].val_uint32);
  EXPECT_EQ(60u, v[1].val_uint64);
  const char* gone[] = {"Gone"};
  EXPECT_EQ(SR_ENOCOLUMN, sr_get_fields_by_key(t, i32(3).v, QK_INT32, gone, 1, v, nullptr));
}

}  // namespace
