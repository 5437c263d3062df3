/*
 * Checks class and resource tables kept in a tree: default rows, access by row number and by key,
 * selections, views, row filters, and changes held back until sync. The fixture gives each test a
 * temporary root and a tree, and add_rows fills a resource table with predictable rows. For the
 * held-back changes, a second handle from openServerTable shows what is stored, while the cached
 * table and its views also show what is kept. A snapshot of several kinds of read is compared
 * before and after sync. Tables go back through closeTable, and strings, handles and arrays
 * received from reads are freed by the reader.
 */
#include "platform/rmf/core/rm_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;

const uint32_t kOne = 1;
// Both columns carry a default, so the class table's single row can be made without any values
// from the caller: Variety 1 and Comment "none".
const RMPersAttrDefs kClassRows[] = {
    {"Variety", QK_UINT32, nullptr, &kOne, 1, 0x20, 0x2, 0},
    {"Comment", QK_CHAR_PTR, nullptr, "none", 1, 0x0, 0x2, 0},
};
const RMSdElement kPairEl[] = {{QK_CHAR_PTR, "Type"}, {QK_INT32, "Level"}};
const RMSdDef kPair = {2, kPairEl};
// The order matters to NewColumnsOfALaterDefinitionAreAdded, which copies these rows and changes
// the type of index 2, Count.
const RMPersAttrDefs kResRows[] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 0x2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x2, 0},
    {"Count", QK_INT32, nullptr, nullptr, 0, 0, 0x2, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0x2, 0},
    {"Info", QK_SD_PTR, &kPair, nullptr, 0, 0, 0x2, 0},
};

// Only n varies, so the same n gives the same resource again and tests can rebuild a key instead
// of holding on to it.
qk_resource_handle_t handle(uint32_t n) {
  qk_resource_handle_t h;
  cu_gen_resource_handle_ext_1(&h, 1, 2, 3, n, 0xffff, 100, 0);
  return h;
}

struct Fixture : ::testing::Test {
  qk::testing::TempRoot root;
  std::unique_ptr<RMTree> tree{new RMTree()};
  // Row i is named "r<i>", has Count 10 * i and a single node ID: 1 for even i, node_for_odd for
  // odd i. With n = 3 the counts are 0, 10 and 20. The table is returned open and the caller
  // closes it.
  RMCachedTable* add_rows(int n, uint64_t node_for_odd = 7,
                          const std::string& path = "/ZOV/Toy/Resources") {
    RMCachedTable* t =
        RMCreateResourceTable(tree.get(), path.c_str(), kResRows, 5, "ResourceHandle", nullptr, 1);
    for (int i = 0; i < n; ++i) {
      qk_resource_handle_t h = handle(uint32_t(i));
      qk_value_t name, rh, cnt, ids;
      std::string nm = "r" + std::to_string(i);
      // The values point into nm and h, which live only for this iteration, so the row has to be
      // added before it ends.
      name.ptr_char = nm.data();
      rh.ptr_rsrc_handle = &h;
      cnt.val_int32 = i * 10;
      ids.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, uint64_t(i % 2 ? node_for_odd : 1));
      // The count is followed by a name, type and value pointer for each column. Info is left out
      // and stays without a value.
      t->addRowV(4, "ResourceHandle", QK_RSRC_HANDLE_PTR, &rh, "Name", QK_CHAR_PTR, &name, "Count",
                 QK_INT32, &cnt, "NodeIDs", QK_UINT64_ARRAY, &ids);
      // The array made above still belongs to this loop after the row is added.
      cu_free_value_1(QK_UINT64_ARRAY, &ids);
    }
    return t;
  }
};

TEST_F(Fixture, ClassTableHasOneRowOfDefaultsAndSurvivesReopen) {
  tree->mountTree();
  RMBaseTable* c = RMCreateClassTable(tree.get(), "/ZOV/Toy/Class", kClassRows, 2, "Variety");
  // The table is used after this explicit mount has ended, so its later calls must work without
  // the caller holding one.
  tree->unmountTree();
  EXPECT_EQ(c->getRowCount(), 1u);
  // QK_UNKNOWN lets the read fill in the column's own type, which the checks below then see.
  RMColumn cols[] = {{"Variety", QK_UNKNOWN, {}}, {"Comment", QK_UNKNOWN, {}}};
  c->getRowValues(0, cols, 2);
  EXPECT_EQ(cols[0].type, QK_UINT32);
  EXPECT_EQ(cols[0].value.val_uint32, 1u);
  EXPECT_STREQ(cols[1].value.ptr_char, "none");
  cu_free_value_1(QK_CHAR_PTR, &cols[1].value);
  qk_value_t v;
  v.ptr_char = const_cast<char*>("changed");
  RMColumn w[] = {{"Comment", QK_CHAR_PTR, v}};
  c->setRowValues(0, w, 1);
  tree->closeTable(c);
  // A fresh tree over the same temporary root, so the values read next must come from storage and
  // not from the first tree's memory.
  tree.reset(new RMTree());
  c = RMCreateClassTable(tree.get(), "/ZOV/Toy/Class", kClassRows, 2, "Variety");
  EXPECT_EQ(c->getRowCount(), 1u) << "no second row";
  qk_value_t got;
  c->getRowValuesV(0, 1, "Comment", &got);
  EXPECT_STREQ(got.ptr_char, "changed");
  cu_free_value_1(QK_CHAR_PTR, &got);
  tree->closeTable(c);
}

TEST_F(Fixture, SelectionsKeysViewsAndDeletes) {
  RMCachedTable* t = add_rows(5);
  EXPECT_EQ(t->select(), 5u);
  qk_value_t name;
  t->getRowValuesV(3, 1, "Name", &name);
  EXPECT_STREQ(name.ptr_char, "r3");
  cu_free_value_1(QK_CHAR_PTR, &name);
  // A selection renumbers the rows for this thread.
  EXPECT_EQ(t->select("Count >= 20 && Count < 40"), 2u);
  // The counts are 0, 10, 20, 30 and 40, so r2 and r3 match and row 1 of the selection is r3.
  t->getRowValuesV(1, 1, "Name", &name);
  EXPECT_STREQ(name.ptr_char, "r3");
  cu_free_value_1(QK_CHAR_PTR, &name);
  t->freeSelection();
  EXPECT_THROW(t->select("Count >"), talm_base::CErrorException);

  qk_resource_handle_t h2 = handle(2);
  RMColumn cols[] = {{"Name", QK_UNKNOWN, {}}, {"Count", QK_UNKNOWN, {}}};
  // This call takes a pointer to the key itself, while getValueByKey below takes a value union
  // together with its type.
  t->getValuesByKey(&h2, cols, 2);
  EXPECT_STREQ(cols[0].value.ptr_char, "r2");
  EXPECT_EQ(cols[1].value.val_int32, 20);
  cu_free_value_1(QK_CHAR_PTR, &cols[0].value);
  qk_value_t c5;
  c5.val_int32 = 555;
  RMColumn w[] = {{"Count", QK_INT32, c5}};
  t->setValuesByKey(&h2, w, 1);
  qk_value_t key;
  key.ptr_rsrc_handle = &h2;
  EXPECT_EQ(t->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 555);
  qk_resource_handle_t nope = handle(99);
  key.ptr_rsrc_handle = &nope;
  try {
    t->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count");
    FAIL();
  } catch (const talm_base::CErrorException& e) {
    EXPECT_EQ(e.getErrorCode(), SR_EKEYNOTFOUND);
  }
  // The value is the same as before, but Count is QK_INT32. A write must name the column's exact
  // type, as nothing is converted.
  RMColumn wrong[] = {{"Count", QK_UINT64, c5}};
  EXPECT_THROW(t->setValuesByKey(&h2, wrong, 1), talm_base::CErrorException);

  const char* only[] = {"ResourceHandle"};
  // The condition may use Name although the view offers only ResourceHandle. It matches r0 and r4
  // in row order, so row 1 is r4.
  RMBaseTable* v = t->openView(only, 1, "Name == 'r4' || Name == 'r0'");
  EXPECT_EQ(v->select(), 2u);
  qk_value_t rh;
  v->getRowValuesV(1, 1, "ResourceHandle", &rh);
  qk_resource_handle_t h4 = handle(4);
  EXPECT_TRUE(cu_rsrcs_are_same_1(rh.ptr_rsrc_handle, &h4));
  cu_free_value_1(QK_RSRC_HANDLE_PTR, &rh);
  tree->closeTable(v);

  // $RH in the condition stands for the handle passed after it. Deleting the same row again
  // matches nothing and returns 0 rather than failing.
  EXPECT_EQ(t->deleteRows("ResourceHandle == $RH", &h2), 1u);
  EXPECT_EQ(t->deleteRows("ResourceHandle == $RH", &h2), 0u);
  EXPECT_EQ(t->getRowCount(), 4u);
  tree->closeTable(t);
}

TEST_F(Fixture, RowFilterLimitsEveryAccess) {
  // The odd rows r1, r3 and r5 get node 0x1f, so the filter given on reopening leaves three of the
  // six.
  tree->closeTable(add_rows(6, 0x1f));
  RMCachedTable* f = RMCreateResourceTable(tree.get(), "/ZOV/Toy/Resources", kResRows, 5,
                                           "ResourceHandle", "NodeIDs==0x1f", 1);
  EXPECT_EQ(f->getRowCount(), 3u);
  EXPECT_EQ(f->select(), 3u);
  qk_resource_handle_t h0 = handle(0);  // node 1: not seen
  RMColumn c[] = {{"Name", QK_UNKNOWN, {}}};
  // The row is stored, but a lookup by key obeys the filter too and treats it as missing.
  EXPECT_THROW(f->getValuesByKey(&h0, c, 1), talm_base::CErrorException);
  tree->closeTable(f);
}

// What a table shows of the three stored rows r0..r2 (Count 0, 10, 20) after some changes.
struct Shown {
  unsigned rows;              // getRowCount
  unsigned countAtLeast15;    // select("Count >= 15")
  std::string lastAtLeast15;  // Name of its last row, read after the select
  int count1;                 // Count of r1 by key, -1 when the row is gone
  std::string name0;          // Name of row 0, no selection
  unsigned r9InView;          // rows of a view "Name == 'r9'"
};

// Reads the table by count, selection, key, row number and view, so that a path which misses a
// change stands out. At least one row must have Count >= 15: with none, the index countAtLeast15 -
// 1 would wrap around.
Shown shown(RMBaseTable* t, RMTree* tree) {
  Shown s{};
  s.rows = t->getRowCount();
  s.countAtLeast15 = t->select("Count >= 15");
  qk_value_t last;
  t->getRowValuesV(s.countAtLeast15 - 1, 1, "Name", &last);
  s.lastAtLeast15 = last.ptr_char ? last.ptr_char : "";
  cu_free_value_1(QK_CHAR_PTR, &last);
  // Row numbers refer to the selection until it is freed. Without this, the read of row 0 below
  // would give the first row with Count >= 15, not the first of the table.
  t->freeSelection();
  qk_resource_handle_t h1 = handle(1);
  qk_value_t key;
  key.ptr_rsrc_handle = &h1;
  try {
    s.count1 = t->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32;
  } catch (const talm_base::CErrorException& e) {
    // Only a missing key may become -1; any other error code fails the test.
    EXPECT_EQ(e.getErrorCode(), SR_EKEYNOTFOUND);
    s.count1 = -1;
  }
  qk_value_t name;
  t->getRowValuesV(0, 1, "Name", &name);
  s.name0 = name.ptr_char ? name.ptr_char : "";
  cu_free_value_1(QK_CHAR_PTR, &name);
  RMBaseTable* v = t->openView(nullptr, 0, "Name == 'r9'");
  s.r9InView = v->select();
  tree->closeTable(v);
  return s;
}

// Uses EXPECT throughout so that one run reports every field that differs; what names the moment
// of the read.
void expectShown(const Shown& got, const Shown& want, const std::string& what) {
  EXPECT_EQ(got.rows, want.rows) << what;
  EXPECT_EQ(got.countAtLeast15, want.countAtLeast15) << what;
  EXPECT_EQ(got.lastAtLeast15, want.lastAtLeast15) << what;
  EXPECT_EQ(got.count1, want.count1) << what;
  EXPECT_EQ(got.name0, want.name0) << what;
  EXPECT_EQ(got.r9InView, want.r9InView) << what;
}

// When changes are being kept, a key without a row is not noticed here. The change is kept and the
// failure comes from sync.
void setCount(RMCachedTable* t, uint32_t row, int32_t count) {
  qk_resource_handle_t h = handle(row);
  qk_value_t c;
  c.val_int32 = count;
  RMColumn w[] = {{"Count", QK_INT32, c}};
  t->setValuesByKey(&h, w, 1);
}

// Count 90 puts the new row among those with at least 15, and being added last it also becomes the
// last of that selection.
void addR9(RMCachedTable* t) {
  qk_resource_handle_t h9 = handle(9);
  qk_value_t rh, name, cnt;
  rh.ptr_rsrc_handle = &h9;
  name.ptr_char = const_cast<char*>("r9");
  cnt.val_int32 = 90;
  t->addRowV(3, "ResourceHandle", QK_RSRC_HANDLE_PTR, &rh, "Name", QK_CHAR_PTR, &name, "Count",
             QK_INT32, &cnt);
}

// Addresses the row by number, so which row it changes depends on the numbering at the time of the
// call.
void renameRow0(RMCachedTable* t, const char* to) {
  qk_value_t v;
  v.ptr_char = const_cast<char*>(to);
  RMColumn w[] = {{"Name", QK_CHAR_PTR, v}};
  t->setRowValues(0, w, 1);
}

unsigned deleteRow(RMCachedTable* t, uint32_t row) {
  qk_resource_handle_t h = handle(row);
  return t->deleteRows("ResourceHandle == $RH", &h);
}

// Kept changes of every kind: reads through the cached table and through views opened from it
// see them; the store (another handle) does not, and no transaction is committed until sync,
// which commits exactly one.
TEST_F(Fixture, ReadsSeeKeptChangesAndSyncWritesThemInOneTransaction) {
  // Of the counts 0, 10 and 20 only r2's reaches 15, r1 still has 10, and there is no r9.
  const Shown stored{3, 1, "r2", 10, "r0", 0};
  struct Case {
    const char* what;
    std::function<void(RMCachedTable*)> changes;
    Shown after;
  } cases[] = {
      {"a change by key", [](RMCachedTable* t) { setCount(t, 1, 77); }, {3, 2, "r2", 77, "r0", 0}},
      {"a change by row",
       [](RMCachedTable* t) { renameRow0(t, "first"); },
       {3, 1, "r2", 10, "first", 0}},
      {"an added row", [](RMCachedTable* t) { addR9(t); }, {4, 2, "r9", 10, "r0", 1}},
      {"a deleted row",
       [](RMCachedTable* t) { EXPECT_EQ(deleteRow(t, 1), 1u); },
       {2, 1, "r2", -1, "r0", 0}},
      {"a deletion of the first row renumbers the rows",
       [](RMCachedTable* t) { EXPECT_EQ(deleteRow(t, 0), 1u); },
       {2, 1, "r2", 10, "r1", 0}},
      {"a burst of every kind",
       [](RMCachedTable* t) {
         // Leaves r0 renamed with 0, r1 with 5, r2 with 20 and r9 with 90. That is four rows, two
         // of them with at least 15, the last being r9.
         setCount(t, 1, 30);
         addR9(t);
         renameRow0(t, "first");
         setCount(t, 1, 5);  // the later change wins
         EXPECT_EQ(deleteRow(t, 9), 1u) << "a kept row can be deleted";
         EXPECT_EQ(deleteRow(t, 9), 0u);
         addR9(t);
       },
       {4, 2, "r9", 5, "first", 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own path, so no case finds rows left by another.
    std::string path = "/ZOV/Toy/Case" + std::to_string(++n);
    RMCachedTable* t = add_rows(3, 7, path);
    RMBaseTable* other = tree->openServerTable(path.c_str(), SR_MODE_READ);
    // Set only after add_rows has filled the table, so the three rows are already in the store and
    // just the case's changes are kept.
    t->setSyncMode(1);
    long before = other->getChangeCounter();
    c.changes(t);
    // The number of entries differs between cases, so the test asks only that some are kept and
    // that reading leaves the number alone.
    unsigned kept = t->pendingChanges();
    EXPECT_GT(kept, 0u);
    expectShown(shown(t, tree.get()), c.after, "through the cached table");
    expectShown(shown(t, tree.get()), c.after, "read again");
    expectShown(shown(other, tree.get()), stored, "in the store before sync");
    EXPECT_EQ(t->pendingChanges(), kept) << "reads write nothing back";
    EXPECT_EQ(other->getChangeCounter(), before) << "nor commit anything";
    t->sync();
    EXPECT_EQ(t->pendingChanges(), 0u);
    // Holds for the burst as well: its seven calls raise the counter by one, not by one each.
    EXPECT_EQ(other->getChangeCounter(), before + 1) << "one transaction";
    expectShown(shown(other, tree.get()), c.after, "in the store after sync");
    expectShown(shown(t, tree.get()), c.after, "through the cached table after sync");
    tree->closeTable(other);
    tree->closeTable(t);
  }
}

TEST_F(Fixture, CachedTableFailuresAndTheEndOfItsCache) {
  RMCachedTable* t = add_rows(3);
  RMBaseTable* other = tree->openServerTable("/ZOV/Toy/Resources", SR_MODE_READ);
  qk_resource_handle_t h1 = handle(1);
  qk_value_t key;
  key.ptr_rsrc_handle = &h1;
  t->setSyncMode(1);
  // A bad deletion fails at once and is not kept.
  EXPECT_THROW(t->deleteRows("Count >"), talm_base::CErrorException);
  EXPECT_EQ(t->pendingChanges(), 0u);
  // A batch with a change that fails is all or nothing: reads see none of it (as sync would
  // write), and sync fails and drops it.
  setCount(t, 1, 88);
  setCount(t, 50, 88);  // no such row
  EXPECT_EQ(t->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 10);
  // Both changes stay queued after the read, so a read that finds the batch failing does not
  // discard it. Only the failed sync does.
  EXPECT_EQ(t->pendingChanges(), 2u);
  EXPECT_THROW(t->sync(), talm_base::CErrorException);
  EXPECT_EQ(t->pendingChanges(), 0u);
  EXPECT_EQ(other->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 10);
  // A selection taken while changes are kept keeps what it saw.
  setCount(t, 1, 66);
  EXPECT_EQ(t->select("Count == 66"), 1u);
  t->sync();
  setCount(t, 1, 67);
  qk_value_t got;
  // The row number goes through the selection, which still holds the 66 it was taken with,
  // although r1 has since been synced and changed to 67.
  t->getRowValuesV(0, 1, "Count", &got);
  EXPECT_EQ(got.val_int32, 66);
  t->freeSelection();
  // Back to mode 0: what is kept is written, later changes go at once; a view that outlives
  // its cached table reads the store.
  RMBaseTable* v = t->openView(nullptr, 0, "Count >= 60");
  t->setSyncMode(0);
  EXPECT_EQ(t->pendingChanges(), 0u);
  // 67 was only kept until the switch to mode 0, so finding it in the store shows that the switch
  // wrote it.
  EXPECT_EQ(other->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 67);
  t->setSyncMode(1);
  setCount(t, 1, 68);
  tree->closeTable(t);  // writes what it keeps
  // The view was opened when r1 had 67. It now finds r1 with 68, the only count of at least 60,
  // since r0 has 0 and r2 has 20.
  EXPECT_EQ(v->select(), 1u);
  EXPECT_EQ(v->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 68);
  tree->closeTable(v);
  EXPECT_EQ(other->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 68);
  tree->closeTable(other);
}

// Changes of a row by key go into the row's kept change while only other rows' changes by key
// came after it; anything else keeps its place, so the order of the writes stays as made.
TEST_F(Fixture, ChangesOfARowByKeyAreKeptAsOne) {
  RMCachedTable* t = add_rows(3);
  t->setSyncMode(1);
  qk_resource_handle_t h1 = handle(1), h2 = handle(2);
  qk_value_t k1, k2;
  k1.ptr_rsrc_handle = &h1;
  k2.ptr_rsrc_handle = &h2;
  setCount(t, 1, 30);
  setCount(t, 2, 40);
  qk_value_t nm;
  nm.ptr_char = const_cast<char*>("one");
  RMColumn both[] = {{"Name", QK_CHAR_PTR, nm}, {"Count", QK_INT32, {}}};
  both[1].value.val_int32 = 31;
  // r2's change lies between r1's two, but it is by key and to another row, so joining r1's
  // changes cannot alter the result. The entry for r1 now sets Name to "one" and Count to 31.
  t->setValuesByKey(&h1, both, 2);
  EXPECT_EQ(t->pendingChanges(), 2u) << "r1's second change joins its first";
  renameRow0(t, "first");  // by row: r1's next change is kept after it
  // A change by row number could hit any row, so this one may not move ahead of it. The kept
  // entries are r1, r2, row 0 and r1 again, four in all.
  setCount(t, 1, 32);
  EXPECT_EQ(t->pendingChanges(), 4u);
  t->sync();
  RMBaseTable* other = tree->openServerTable("/ZOV/Toy/Resources", SR_MODE_READ);
  EXPECT_EQ(other->getValueByKey(k1, QK_RSRC_HANDLE_PTR, "Count").val_int32, 32);
  EXPECT_EQ(other->getValueByKey(k2, QK_RSRC_HANDLE_PTR, "Count").val_int32, 40);
  // The last change to r1 sets only Count, so the Name from the joined change must survive. The
  // rename by row number went to r0.
  qk_value_t got = other->getValueByKey(k1, QK_RSRC_HANDLE_PTR, "Name");
  EXPECT_STREQ(got.ptr_char, "one");
  cu_free_value_1(QK_CHAR_PTR, &got);
  tree->closeTable(other);
  tree->closeTable(t);
}

// Changes kept by one thread while others read through the table and through views: every read
// sees a value some change made, none is written back before sync, and sync writes the last.
TEST_F(Fixture, KeptChangesAndReadsOnSeveralThreads) {
  RMCachedTable* t = add_rows(3);
  t->setSyncMode(1);
  RMBaseTable* other = tree->openServerTable("/ZOV/Toy/Resources", SR_MODE_READ);
  long before = other->getChangeCounter();
  constexpr int kChanges = 50;
  std::atomic<bool> done{false};
  // Only this thread makes changes, and it raises r1's Count from 1001 to 1050 in steps of one.
  // That lets the readers check both the range and the direction of what they see.
  std::thread writer([&] {
    for (int i = 1; i <= kChanges; ++i) {
      setCount(t, 1, 1000 + i);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
  });
  auto reader = [&](bool throughView) {
    qk_resource_handle_t h1 = handle(1);
    qk_value_t key;
    key.ptr_rsrc_handle = &h1;
    // r1's stored Count, the lowest value a reader may see. Each reader thread has its own last,
    // so each checks its own sequence of reads.
    int last = 10;
    do {
      int got;
      if (throughView) {
        RMBaseTable* v = t->openView(nullptr, 0, "Count >= 1000");
        unsigned n = v->select();
        // Before the first change no row reaches 1000 and the view is empty, which is counted as
        // the stored 10. Once r1 has changed it stays above 1000, so an empty view after that
        // would fail the check against last.
        got = n ? v->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32 : 10;
        tree->closeTable(v);
      } else {
        got = t->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32;
      }
      EXPECT_TRUE(got == 10 || (got > 1000 && got <= 1000 + kChanges)) << got;
      EXPECT_GE(got, last) << "a read went back to an earlier state";
      last = got;
    } while (!done);
  };
  std::thread r1(reader, false), r2(reader, true);
  writer.join();
  r1.join();
  r2.join();
  // Fifty changes and all the reads in between have committed nothing.
  EXPECT_EQ(other->getChangeCounter(), before);
  t->sync();
  EXPECT_EQ(other->getChangeCounter(), before + 1);
  qk_resource_handle_t h1 = handle(1);
  qk_value_t key;
  key.ptr_rsrc_handle = &h1;
  EXPECT_EQ(other->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 1000 + kChanges);
  tree->closeTable(other);
  tree->closeTable(t);
}

TEST_F(Fixture, NewColumnsOfALaterDefinitionAreAdded) {
  tree->closeTable(add_rows(1));
  RMPersAttrDefs more[6];
  // Copies the five existing definitions, pointers included, so the only difference from the
  // stored table is the sixth column added below.
  std::memcpy(more, kResRows, sizeof kResRows);
  const int32_t five = 5;
  more[5] = {"Extra", QK_INT32, nullptr, &five, 1, 0, 0x2, 0};
  RMCachedTable* t = RMCreateResourceTable(tree.get(), "/ZOV/Toy/Resources", more, 6,
                                           "ResourceHandle", nullptr, 1);
  qk_resource_handle_t h0 = handle(0);
  RMColumn c[] = {{"Extra", QK_UNKNOWN, {}}};
  t->getValuesByKey(&h0, c, 1);
  EXPECT_EQ(c[0].value.val_int32, 5) << "existing rows take the default";
  tree->closeTable(t);
  // A column whose type changed is refused rather than silently reused.
  more[2].dataType = QK_FLOAT64;
  EXPECT_THROW(RMCreateResourceTable(tree.get(), "/ZOV/Toy/Resources", more, 6, "ResourceHandle",
                                     nullptr, 1),
               RMOperError);
}

}  // namespace
