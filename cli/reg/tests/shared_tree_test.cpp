// The commands on a tree that another process keeps open and writes: a resource manager's
// tables listed while it runs, a change made by a command seen by the manager on its next read,
// and a listing taken while a writer changes a table row by row in transactions.
#include <cstdlib>
#include <set>

#include "cli/reg/tests/reg_fixture.h"
#include "platform/sr/sr.h"

namespace {

using namespace regtest;

class SharedTree : public RegTest {
 protected:
  // This process plays the manager: its own tree on the local home, its table kept open.
  void SetUp() override {
    ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
    ASSERT_EQ(0, sr_mount_local_tree(tree, "/", "/var/qk/IW/registry/local_tree", 1));
    ASSERT_EQ(0, sr_create_directory(tree, "/ZOV/Host", 1, 1));
    sr_column_definition_t cols[4] = {};
    const char* names[] = {"ResourceHandle", "Name", "NodeIDs", "NumProcessors"};
    qk_data_type_t types[] = {QK_RSRC_HANDLE_PTR, QK_CHAR_PTR, QK_UINT64_ARRAY, QK_UINT32};
    for (int i = 0; i < 4; ++i) {
      cols[i].default_value = sr_zero_value();
      cols[i].name = const_cast<char*>(names[i]);
      cols[i].data_type = types[i];
      cols[i].qualifier = i == 0 ? SR_QUAL_PK : SR_QUAL_ST;
    }
    ASSERT_EQ(0, sr_create_table(tree, "/ZOV/Host/Resources", cols, 4, &table));
    handle = {0x4001, 0xffff, {0, 0x1f, 7, 9}};
    qk_value_t h = sr_zero_value(), name = sr_zero_value(), ids = sr_zero_value(),
               n = sr_zero_value();
    h.ptr_rsrc_handle = &handle;
    name.ptr_char = const_cast<char*>("node1");
    ids.ptr_array = cu_new_array_1(QK_UINT64_ARRAY, 1);
    ids.ptr_array->elements[0].val_uint64 = 0x1f;
    n.val_uint32 = 4;
    const qk_value_t* vals[] = {&h, &name, &ids, &n};
    ASSERT_EQ(0, sr_add_row(table, names, vals, types, 4));
    cu_free_value_1(QK_UINT64_ARRAY, &ids);
  }
  void TearDown() override {
    sr_close_table(table);
    sr_close_tree(tree);
  }
  std::string name_of_row() {
    qk_value_t key = sr_zero_value(), v = sr_zero_value();
    key.ptr_rsrc_handle = &handle;
    const char* names[] = {"Name"};
    EXPECT_EQ(0, sr_get_fields_by_key(table, key, QK_RSRC_HANDLE_PTR, names, 1, &v, nullptr));
    std::string s = v.ptr_char ? v.ptr_char : "";
    std::free(v.ptr_char);
    return s;
  }

  sr_tree_handle tree = 0;
  sr_table_handle table = 0;
  qk_resource_handle_t handle{};
};

TEST_F(SharedTree, ManagersTableListedAndChangedWhileItRuns) {
  check({"listed while the manager holds it open",
         {"reglstbl-api", "-n", "-s", "/ZOV/Host/Resources"},
         "ResourceHandle::0x4001 0xffff 0x00000000 0x0000001f 0x00000007 0x00000009::Name::node1::"
         "NodeIDs::{31}::NumProcessors::4\n",
         "",
         0});
  long before = 0, after = 0;
  ASSERT_EQ(0, sr_get_change_counter(table, &before));
  check({"changed by key from the shell",
         {"regchfld-api", "-k",
          "/ZOV/Host/Resources::ResourceHandle::0x4001 0xffff 0 0x1f 7 9::::Name::renamed"},
         "",
         "",
         0});
  // The manager sees the change on its next read, through the handle it kept.
  ASSERT_EQ(0, sr_get_change_counter(table, &after));
  EXPECT_EQ(before + 1, after);
  EXPECT_EQ("renamed", name_of_row());
  check({"the selection form reaches rows by the node ids",
         {"regchfld-api", "-s", "/ZOV/Host/Resources::NodeIDs |< {0x1f}::NumProcessors::8"},
         "",
         "",
         0});
  qk_value_t key = sr_zero_value(), v = sr_zero_value();
  key.ptr_rsrc_handle = &handle;
  const char* names[] = {"NumProcessors"};
  ASSERT_EQ(0, sr_get_fields_by_key(table, key, QK_RSRC_HANDLE_PTR, names, 1, &v, nullptr));
  EXPECT_EQ(8u, v.val_uint32);
}

TEST_F(SharedTree, ListingWhileAnotherProcessWritesIsOneCommittedState) {
  sr_column_definition_t cols[3] = {};
  cols[0] = {const_cast<char*>("K"), QK_INT32, SR_QUAL_PK, sr_zero_value(), nullptr, 0};
  cols[1] = {const_cast<char*>("V"), QK_UINT64, SR_QUAL_ST, sr_zero_value(), nullptr, 0};
  cols[2] = {const_cast<char*>("Payload"), QK_CHAR_PTR, SR_QUAL_ST, sr_zero_value(), nullptr, 0};
  sr_table_handle k = 0;
  ASSERT_EQ(0, sr_create_table(tree, "/k", cols, 3, &k));
  for (int i = 0; i < 20; ++i) {
    qk_value_t key = sr_zero_value();
    key.val_int32 = i;
    const char* n[] = {"K"};
    const qk_value_t* vals[] = {&key};
    qk_data_type_t t[] = {QK_INT32};
    ASSERT_EQ(0, sr_add_row(k, n, vals, t, 1));
  }
  sr_close_table(k);
  Child writer({"srtest-writer", "churn", "/k", "20"});
  ASSERT_FALSE(writer.line().empty());
  for (int round = 0; round < 5; ++round) {
    RunResult r = run({"reglstbl-api", "-s", "/k::::V"});
    ASSERT_EQ(0, r.status) << r.err;
    // Twenty lines, all of one pass of the writer.
    std::set<std::string> passes;
    size_t lines = 0;
    for (size_t p = 0, e; (e = r.out.find('\n', p)) != std::string::npos; p = e + 1, ++lines)
      passes.insert(r.out.substr(p, e - p));
    EXPECT_EQ(20u, lines);
    EXPECT_EQ(1u, passes.size()) << r.out;
    // The manager's own table is listed meanwhile too.
    check({"a second table of the store",
           {"reglstbl-api", "-s", "/ZOV/Host/Resources::::Name"},
           "node1\n",
           "",
           0});
  }
}

}  // namespace
