// The domain-information library without a running qord: tables are written where qord reads
// them at start, changes apply to the table in place, and bad arguments are refused.
#include "platform/di/di.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/di/di_image.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::read_file;
using qk::testing::TempRoot;
using qk::testing::write_file;

// Runs the library against a temporary root without a qord, so a hand-over that succeeds ends with
// the table file written and a code that says so. table reads that file back through parse_image,
// and srcn does a whole peer-domain hand-over in one call.
class DiTest : public ::testing::Test {
 protected:
  // Makes dom1 the current cluster, so the peer-domain table lands under the path in kSr.
  void SetUp() override {
    write_file(root("/var/qk/cfg/current_cluster"), "dom1\n");
    write_file(root("/var/qk/cfg/clusters"), "iwid IW\ndom1 Dom\n");
  }
  dtab::Table table(const std::string& abs, uint32_t type) {
    std::string img = read_file(root(abs));
    dtab::Table t;
    std::string why;
    // EXPECT and not ASSERT, as a fatal check cannot stand in a function that returns a value; a
    // damaged file marks the test failed and t is still returned.
    EXPECT_TRUE(
        dtab::parse_image(reinterpret_cast<const uint8_t*>(img.data()), img.size(), type, &t, &why))
        << why;
    return t;
  }
  int srcn(di_table_op_t op, const std::vector<std::pair<uint16_t, std::vector<const char*>>>& n) {
    di_table_t t = nullptr;
    EXPECT_EQ(di_init_table_1(op, &t), DI_OK);
    int rc = DI_OK;
    for (const auto& [num, names] : n) {
      // The node id comes from the node number (2 gives 0x1002), so a later add, change or removal
      // for the same number meets the entry of the earlier call.
      rc = di_srcn_table_entry_1(t, 0x1000 + num, num, names.data(), unsigned(names.size()));
      if (rc) break;
    }
    // A refused entry skips the hand-over and its code is returned; the table is freed in both
    // cases.
    if (rc == DI_OK) rc = di_refresh_table_1(t);
    di_free_table_1(t);
    return rc;
  }
  static constexpr const char* kSr = "/var/qk/dom1/cfg/qkqor.srcntbl";
  TempRoot root;
};

TEST_F(DiTest, PeerDomainTableChangesApplyInPlace) {
  ASSERT_EQ(srcn(DI_TABLE_COMPLETE, {{1, {"n1", "n1.x"}}, {2, {"n2"}}, {3, {"n3"}}}), DI_RESTART);
  dtab::Table t = table(kSr, dtab::kTypeSharedRsrc);
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.seq, 1u);
  EXPECT_EQ(t.entries[0].names, (std::vector<std::string>{"n1", "n1.x"}));
  EXPECT_EQ(t.entries[2].number, 3);

  // Each hand-over raises the table's sequence number by one: 1 for the complete table, then 2, 3
  // and 4 for these three.
  ASSERT_EQ(srcn(DI_TABLE_ADD, {{4, {"n4"}}}), DI_RESTART);
  ASSERT_EQ(srcn(DI_TABLE_CHANGE, {{2, {"n2new"}}}), DI_RESTART);
  ASSERT_EQ(srcn(DI_TABLE_REMOVE, {{1, {}}}), DI_RESTART);
  t = table(kSr, dtab::kTypeSharedRsrc);
  EXPECT_EQ(t.seq, 4u);
  ASSERT_EQ(t.entries.size(), 3u);
  // Untouched entries keep their sequence number, changed ones take the table's: that is how
  // the reader tells a changed entry.
  struct Want {
    uint16_t number;
    const char* name;
    uint32_t seq;
  } want[] = {{2, "n2new", 3}, {3, "n3", 1}, {4, "n4", 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t.entries[i].number, want[i].number);
    EXPECT_EQ(t.entries[i].names.at(0), want[i].name);
    EXPECT_EQ(t.entries[i].seq, want[i].seq);
  }
  // A complete table with the same content keeps the sequence numbers of the entries.
  ASSERT_EQ(srcn(DI_TABLE_COMPLETE, {{2, {"n2new"}}, {3, {"n3"}}, {4, {"n4"}}}), DI_RESTART);
  t = table(kSr, dtab::kTypeSharedRsrc);
  // Node 3 still carries 1 from the first table and node 2 still 3 from its change, though this is
  // the fifth hand-over.
  EXPECT_EQ(t.entries[1].seq, 1u);
  EXPECT_EQ(t.entries[0].seq, 3u);
}

TEST_F(DiTest, DamagedCurrentTableRefusesChangesNotAReplacement) {
  ASSERT_EQ(srcn(DI_TABLE_COMPLETE, {{1, {"n1"}}}), DI_RESTART);
  std::string img = read_file(root(kSr));
  // Byte 70 is the seventh of the first entry, in its node id. The length still fits, and one
  // changed word is bound to change the XOR.
  img[70] ^= 0x5a;  // inside the entries: the checksum no longer holds
  write_file(root(kSr), img);
  // A change starts from the current table and so needs it readable. A complete table does not,
  // and the single entry at the end shows that nothing of the damaged file was carried over.
  EXPECT_EQ(srcn(DI_TABLE_ADD, {{2, {"n2"}}}), DI_E_CURRENT);
  EXPECT_EQ(srcn(DI_TABLE_COMPLETE, {{2, {"n2"}}}), DI_RESTART);
  EXPECT_EQ(table(kSr, dtab::kTypeSharedRsrc).entries.size(), 1u);
}

TEST_F(DiTest, ManagedNodeAndGroupTables) {
  di_table_t t = nullptr;
  ASSERT_EQ(di_init_table_1(DI_TABLE_COMPLETE, &t), DI_OK);
  ASSERT_EQ(di_mn_null_table_1(t), DI_OK);
  const char* names[] = {"mn1.example", "mn1"};
  const char* addrs[] = {"10.1.2.3", "192.168.0.9"};
  // The null-table call has already set the kind; an entry of the same kind may still follow.
  ASSERT_EQ(di_mn_table_entry_1(t, 77, "mn1.example", names, 2, addrs, 2), DI_OK);
  EXPECT_EQ(di_refresh_table_1(t), DI_QORD_DOWN);
  di_free_table_1(t);
  dtab::Table m = table("/var/qk/cfg/qkqor.mntbl", dtab::kTypeManagedNode);
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].key_token, "mn1.example");
  EXPECT_EQ(m.entries[0].number, 0);  // numbers of managed nodes are the reader's to give
  EXPECT_EQ(m.entries[0].addrs.at(1), inet_addr("192.168.0.9"));

  // An empty complete table is still a table.
  ASSERT_EQ(di_init_table_1(DI_TABLE_COMPLETE, &t), DI_OK);
  ASSERT_EQ(di_ngn_null_table_1(t), DI_OK);
  EXPECT_EQ(di_refresh_table_1(t), DI_QORD_DOWN);
  di_free_table_1(t);
  EXPECT_TRUE(table("/var/qk/cfg/qkqor.ngntbl", dtab::kTypeNodeGroup).entries.empty());
}

TEST_F(DiTest, BadArgumentsAreRefused) {
  const char* one[] = {"a"};
  // inet_aton would take this three-part form; the library has to insist on four parts.
  const char* bad_addr[] = {"10.1.2"};
  const char* addr[] = {"10.1.2.3"};
  std::vector<const char*> many(33, "x");
  struct Case {
    const char* what;
    di_table_op_t op;
    int (*add)(di_table_t);
    int want;
  };
  // The cases hold plain function pointers, so their lambdas cannot capture; they reach the arrays
  // through these statics.
  static const char* const* s_one = one;
  static const char* const* s_bad = bad_addr;
  static const char* const* s_addr = addr;
  static std::vector<const char*>* s_many = &many;
  Case cases[] = {
      {"node number 0", DI_TABLE_COMPLETE,
       [](di_table_t t) { return di_srcn_table_entry_1(t, 5, 0, s_one, 1); }, DI_E_INVAL},
      {"node id 0", DI_TABLE_ADD,
       [](di_table_t t) { return di_srcn_table_entry_1(t, 0, 3, s_one, 1); }, DI_E_INVAL},
      {"33 names", DI_TABLE_COMPLETE,
       [](di_table_t t) { return di_srcn_table_entry_1(t, 5, 3, s_many->data(), 33); }, DI_E_INVAL},
      {"managed node without address", DI_TABLE_ADD,
       [](di_table_t t) { return di_mn_table_entry_1(t, 5, "h", s_one, 1, nullptr, 0); },
       DI_E_INVAL},
      {"bad address text", DI_TABLE_ADD,
       [](di_table_t t) { return di_mn_table_entry_1(t, 5, "h", s_one, 1, s_bad, 1); }, DI_E_INVAL},
      {"two kinds in one table", DI_TABLE_ADD,
       [](di_table_t t) {
         // Sets the table's kind to peer-domain nodes; the result that counts is that of the
         // second entry, which is of another kind.
         di_srcn_table_entry_1(t, 5, 3, s_one, 1);
         return di_mcp_table_entry_1(t, 6, "h", s_addr, 1);
       },
       DI_E_INVAL},
      {"null table on a change", DI_TABLE_CHANGE,
       [](di_table_t t) { return di_mn_null_table_1(t); }, DI_E_INVAL},
      {"removal needs the id only", DI_TABLE_REMOVE,
       [](di_table_t t) { return di_mn_table_entry_1(t, 5, nullptr, nullptr, 0, nullptr, 0); },
       DI_OK},
  };
  for (const Case& c : cases) {
    di_table_t t = nullptr;
    ASSERT_EQ(di_init_table_1(c.op, &t), DI_OK);
    EXPECT_EQ(c.add(t), c.want) << c.what;
    di_free_table_1(t);
  }
  di_table_t t = nullptr;
  // 3 is DI_TABLE_COMPLETE and DI_TABLE_ADD together; the values are single bits, but a table
  // takes just one of them.
  EXPECT_EQ(di_init_table_1(di_table_op_t(3), &t), DI_E_INVAL);
  ASSERT_EQ(di_init_table_1(DI_TABLE_COMPLETE, &t), DI_OK);
  EXPECT_EQ(di_refresh_table_1(t), DI_E_INVAL);  // a table without kind
  di_free_table_1(t);
}

}  // namespace
