#include "platform/rmf/core/rm_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;

const uint32_t kOne = 1;
const RMPersAttrDefs kClassRows[] = {
    {"Variety", QK_UINT32, nullptr, &kOne, 1, 0x20, 0x2, 0},
    {"Comment", QK_CHAR_PTR, nullptr, "none", 1, 0x0, 0x2, 0},
};
const RMSdElement kPairEl[] = {{QK_CHAR_PTR, "Type"}, {QK_INT32, "Level"}};
const RMSdDef kPair = {2, kPairEl};
const RMPersAttrDefs kResRows[] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 0x2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x2, 0},
    {"Count", QK_INT32, nullptr, nullptr, 0, 0, 0x2, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0x2, 0},
    {"Info", QK_SD_PTR, &kPair, nullptr, 0, 0, 0x2, 0},
};

qk_resource_handle_t handle(uint32_t n) {
  qk_resource_handle_t h;
  cu_gen_resource_handle_ext_1(&h, 1, 2, 3, n, 0xffff, 100, 0);
  return h;
}

struct Fixture : ::testing::Test {
  qk::testing::TempRoot root;
  std::unique_ptr<RMTree> tree{new RMTree()};
  RMCachedTable* add_rows(int n, uint64_t node_for_odd = 7) {
    RMCachedTable* t = RMCreateResourceTable(tree.get(), "/ZOV/Toy/Resources", kResRows, 5,
                                             "ResourceHandle", nullptr, 1);
    for (int i = 0; i < n; ++i) {
      qk_resource_handle_t h = handle(uint32_t(i));
      qk_value_t name, rh, cnt, ids;
      std::string nm = "r" + std::to_string(i);
      name.ptr_char = nm.data();
      rh.ptr_rsrc_handle = &h;
      cnt.val_int32 = i * 10;
      ids.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, uint64_t(i % 2 ? node_for_odd : 1));
      t->addRowV(4, "ResourceHandle", QK_RSRC_HANDLE_PTR, &rh, "Name", QK_CHAR_PTR, &name, "Count",
                 QK_INT32, &cnt, "NodeIDs", QK_UINT64_ARRAY, &ids);
      cu_free_value_1(QK_UINT64_ARRAY, &ids);
    }
    return t;
  }
};

TEST_F(Fixture, ClassTableHasOneRowOfDefaultsAndSurvivesReopen) {
  tree->mountTree();
  RMBaseTable* c = RMCreateClassTable(tree.get(), "/ZOV/Toy/Class", kClassRows, 2, "Variety");
  tree->unmountTree();
  EXPECT_EQ(c->getRowCount(), 1u);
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
  t->getRowValuesV(1, 1, "Name", &name);
  EXPECT_STREQ(name.ptr_char, "r3");
  cu_free_value_1(QK_CHAR_PTR, &name);
  t->freeSelection();
  EXPECT_THROW(t->select("Count >"), talm_base::CErrorException);

  qk_resource_handle_t h2 = handle(2);
  RMColumn cols[] = {{"Name", QK_UNKNOWN, {}}, {"Count", QK_UNKNOWN, {}}};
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
  RMColumn wrong[] = {{"Count", QK_UINT64, c5}};
  EXPECT_THROW(t->setValuesByKey(&h2, wrong, 1), talm_base::CErrorException);

  const char* only[] = {"ResourceHandle"};
  RMBaseTable* v = t->openView(only, 1, "Name == 'r4' || Name == 'r0'");
  EXPECT_EQ(v->select(), 2u);
  qk_value_t rh;
  v->getRowValuesV(1, 1, "ResourceHandle", &rh);
  qk_resource_handle_t h4 = handle(4);
  EXPECT_TRUE(cu_rsrcs_are_same_1(rh.ptr_rsrc_handle, &h4));
  cu_free_value_1(QK_RSRC_HANDLE_PTR, &rh);
  tree->closeTable(v);

  EXPECT_EQ(t->deleteRows("ResourceHandle == $RH", &h2), 1u);
  EXPECT_EQ(t->deleteRows("ResourceHandle == $RH", &h2), 0u);
  EXPECT_EQ(t->getRowCount(), 4u);
  tree->closeTable(t);
}

TEST_F(Fixture, RowFilterLimitsEveryAccess) {
  tree->closeTable(add_rows(6, 0x1f));
  RMCachedTable* f = RMCreateResourceTable(tree.get(), "/ZOV/Toy/Resources", kResRows, 5,
                                           "ResourceHandle", "NodeIDs==0x1f", 1);
  EXPECT_EQ(f->getRowCount(), 3u);
  EXPECT_EQ(f->select(), 3u);
  qk_resource_handle_t h0 = handle(0);  // node 1: not seen
  RMColumn c[] = {{"Name", QK_UNKNOWN, {}}};
  EXPECT_THROW(f->getValuesByKey(&h0, c, 1), talm_base::CErrorException);
  tree->closeTable(f);
}

TEST_F(Fixture, CachedTableKeepsChangesUntilSync) {
  RMCachedTable* t = add_rows(2);
  t->setSyncMode(1);
  qk_resource_handle_t h1 = handle(1);
  qk_value_t c;
  c.val_int32 = 77;
  RMColumn w[] = {{"Count", QK_INT32, c}};
  t->setValuesByKey(&h1, w, 1);
  EXPECT_EQ(t->pendingChanges(), 1u);
  // Another handle on the store does not see it yet.
  RMBaseTable* other = tree->openServerTable("/ZOV/Toy/Resources", SR_MODE_READ);
  qk_value_t key;
  key.ptr_rsrc_handle = &h1;
  EXPECT_EQ(other->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 10);
  // A read through the cached table writes what is pending first.
  EXPECT_EQ(t->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 77);
  EXPECT_EQ(t->pendingChanges(), 0u);
  EXPECT_EQ(other->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 77);
  // A failing batch goes as a whole.
  c.val_int32 = 88;
  t->setValuesByKey(&h1, w, 1);
  qk_resource_handle_t nope = handle(50);
  t->setValuesByKey(&nope, w, 1);
  EXPECT_THROW(t->sync(), talm_base::CErrorException);
  EXPECT_EQ(other->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Count").val_int32, 77);
  tree->closeTable(other);
  tree->closeTable(t);
}

TEST_F(Fixture, NewColumnsOfALaterDefinitionAreAdded) {
  tree->closeTable(add_rows(1));
  RMPersAttrDefs more[6];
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
