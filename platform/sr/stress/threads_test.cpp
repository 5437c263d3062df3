// Threads of one process on one store: shared handles, handles of their own trees,
// transactions that must not interleave, and readers beside writers.
#include <atomic>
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

}  // namespace
