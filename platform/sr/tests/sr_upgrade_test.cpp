// A store of the first form (every row one encoded record) opens with this registry, is
// rewritten once, and keeps every row id, column, type and value: the kept store is compared
// with the same contents written anew, through the library's calls only.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/sr/tests/sr_upgrade_content.h"
#include "testing/node.h"

namespace {

using namespace srtest;

// A path of its own, apart from kHome, lets the kept and the fresh store be mounted at the same
// time in two trees.
constexpr const char* kFresh = "/var/qk/IW/registry/fresh";

// Without QK_SOURCE the path is relative, so the test must then be started from the top of the
// source tree.
std::string fixture() {
  const char* src = std::getenv("QK_SOURCE");
  return std::string(src ? src : ".") + "/platform/sr/tests/data/registry_v1/registry.db";
}

// Everything a reader can see of a table: its columns and, in row order, every row.
struct TableDump {
  std::vector<std::string> columns;  // name, type, qualifier
  // One entry per column, in the order of `columns`; `ids` and `rows` likewise run in step, so
  // ids[r] belongs to rows[r].
  std::vector<Val> defaults;
  std::vector<uint64_t> ids;
  std::vector<std::vector<Val>> rows;
};

// Reads the table through its metadata: the column list gives the names, and each row is then
// fetched by index with all of them. Checks here are EXPECT, as ASSERT cannot be used in a
// function that returns a value; without metadata the dump comes back empty and the comparison
// fails.
TableDump dump(sr_tree_handle tree, const char* path) {
  TableDump d;
  sr_table_handle t = 0;
  EXPECT_EQ(0, sr_open_table(tree, path, SR_MODE_READ, &t)) << path << current_error_text();
  sr_table_metadata_t* md = nullptr;
  EXPECT_EQ(0, sr_get_table_metadata(t, 1, &md)) << current_error_text();
  if (!md) return d;
  std::vector<const char*> names;
  for (uint32_t c = 0; c < md->column_count; ++c) {
    const sr_column_definition_t& col = md->columns[c];
    d.columns.push_back(std::string(col.name) + ":" + std::to_string(col.data_type) + ":" +
                        std::to_string(col.qualifier));
    // The type is set along with a copy of the value, because the metadata holding the default is
    // freed before the dump is returned.
    Val def;
    def.type = col.data_type;
    cu_copy_value_1(col.data_type, &col.default_value, &def.v);
    d.defaults.push_back(def);
    // Only the pointer is kept, so `md` has to live until the row loop below is done.
    names.push_back(col.name);
  }
  for (uint32_t r = 0; r < md->row_count; ++r) {
    std::vector<qk_value_t> v(names.size(), sr_zero_value());
    std::vector<qk_data_type_t> types(names.size());
    EXPECT_EQ(0, sr_get_fields_by_index(t, r, names.data(), uint32_t(names.size()), v.data(),
                                        types.data()))
        << current_error_text();
    // The metadata lists the row id as column 0, ahead of the table's own columns: for /d/all the
    // expected ids are 1, 2, 3, 5 while K holds 1, 2, -2147483648, 5.
    d.ids.push_back(v[0].val_uint64);
    d.rows.emplace_back();
    for (size_t c = 0; c < names.size(); ++c) d.rows.back().push_back(Val(types[c], v[c]));
  }
  sr_free_table_metadata(md);
  sr_close_table(t);
  return d;
}

// Types are compared first, since the value comparison reads both sides as a.type.
bool same(const Val& a, const Val& b) {
  return a.type == b.type && cu_values_equal_1(a.type, &a.v, &b.v);
}

// Sizes are asserted before the loops that index both sides. A failed ASSERT leaves this function
// only, so the test goes on with the next table.
void expect_same(const TableDump& a, const TableDump& b, const char* path) {
  EXPECT_EQ(a.columns, b.columns) << path;
  ASSERT_EQ(a.defaults.size(), b.defaults.size()) << path;
  for (size_t c = 0; c < a.defaults.size(); ++c)
    EXPECT_TRUE(same(a.defaults[c], b.defaults[c])) << path << " default of " << a.columns[c];
  EXPECT_EQ(a.ids, b.ids) << path;
  ASSERT_EQ(a.rows.size(), b.rows.size()) << path;
  for (size_t r = 0; r < a.rows.size(); ++r)
    for (size_t c = 0; c < a.rows[r].size() && c < b.rows[r].size(); ++c)
      EXPECT_TRUE(same(a.rows[r][c], b.rows[r][c])) << path << " row " << r << " " << a.columns[c];
}

// Names are kept in the order the library gives them, so a comparison of two listings also checks
// order. /d/e holds no table, so no dump can show that it survived.
std::vector<std::string> listing(sr_tree_handle tree) {
  sr_directory_entry_t* e = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(0, sr_get_directory_list(tree, "/", 1, &e, &n));
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(e[i].name);
  sr_free_directory_list(e, n);
  return out;
}

// The keys of the rows a selection picks from /d/all.
std::vector<int32_t> keys(sr_tree_handle tree, const char* selection) {
  sr_table_handle t = 0, r = 0;
  EXPECT_EQ(0, sr_open_table(tree, "/d/all", SR_MODE_READ, &t));
  const char* k[] = {"K"};
  EXPECT_EQ(0, sr_select(t, k, 1, &r, selection)) << selection << current_error_text();
  std::vector<int32_t> out;
  // No row count is asked for: the first index that cannot be read ends the loop, and a selection
  // without rows gives an empty vector. Keys come in row order, so expected lists must be written
  // in that order too.
  for (uint32_t i = 0;; ++i) {
    qk_value_t v = sr_zero_value();
    if (sr_get_fields_by_index(r, i, k, 1, &v, nullptr) != 0) break;
    out.push_back(v.val_int32);
  }
  sr_close_table(r);
  sr_close_table(t);
  return out;
}

// Every test works on its own copy of the kept store, because mounting rewrites the file and the
// one in the source tree must stay in the first form.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::write_file(root(std::string(kHome) + "/registry.db"),
                                        qk::testing::read_file(fixture())))
        << fixture();
    // A successful copy does not show that there was anything to copy. A failed ASSERT in SetUp
    // keeps the test body from running.
    ASSERT_GT(qk::testing::read_file(fixture()).size(), 0u) << fixture();
  }
  // Asks SQLite directly and read-only, as a mount would itself upgrade the store. The tests
  // expect 1 before the upgrade and 2 after it; -1 means the file could not be read.
  int user_version() {
    sqlite3* db = nullptr;
    int v = -1;
    if (sqlite3_open_v2(root(std::string(kHome) + "/registry.db").c_str(), &db,
                        SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int(st, 0);
      // Must come before the close, which refuses while a statement is open; a null statement is
      // accepted.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
  }
  qk::testing::TempRoot root;
};

TEST_F(UpgradeTest, KeptStoreReadsAsTheSameContentsWrittenAnew) {
  sr_tree_handle kept = 0, fresh = 0;
  ASSERT_EQ(0, sr_open_tree(&kept, 0, 0, 0));
  ASSERT_EQ(0, sr_open_tree(&fresh, 0, 0, 0));
  // The last argument is 0 for the store SetUp has put in place and 1 for the one that has no file
  // yet. The upgrade happens within the first of these calls.
  ASSERT_EQ(0, sr_mount_local_tree(kept, "/", kHome, 0)) << current_error_text();
  ASSERT_EQ(0, sr_mount_local_tree(fresh, "/", kFresh, 1));
  ASSERT_EQ(0, write_upgrade_content(fresh)) << current_error_text();

  EXPECT_EQ(listing(fresh), listing(kept));
  for (const char* path : {"/d/all", "/t2"}) expect_same(dump(fresh, path), dump(kept, path), path);
  // Row ids as the first form gave them, deleted ones (4 and the highest, 6) left out.
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 5}), dump(kept, "/d/all").ids);
  // Ids are counted across the whole store: /d/all used 1 to 6, so /t2 starts at 7. Changing the
  // key "b" to "c" kept id 8. A row added to the contents shifts these numbers.
  EXPECT_EQ((std::vector<uint64_t>{7, 8}), dump(kept, "/t2").ids);

  // Selections over the kept rows: a column added after rows existed, a string with a newline,
  // a null pointer, floats by value.
  struct Case {
    const char* selection;
    std::vector<int32_t> keys;
  };
  // Row 5 was given Late and N itself, so it is missing from the first list and alone in the
  // second. S == 'none' finds row 5, which left S out and took the default, but not row 2, whose
  // stored null must not turn into the default.
  for (const Case& c : std::vector<Case>{
           {"Late == 'dflt'", {1, 2, -2147483647 - 1}},
           {"N == 9", {5}},
           {"S ?= 'with*'", {-2147483647 - 1}},
           {"S == 'none'", {5}},
           {"F == 0.5 && D < 0", {1}},
           {"G == 0xffffffffffffffff", {-2147483647 - 1}},
           {"U == 11 && X.Level == 2", {1}},
       }) {
    EXPECT_EQ(c.keys, keys(kept, c.selection)) << c.selection;
    EXPECT_EQ(c.keys, keys(fresh, c.selection)) << c.selection;
  }

  // A new row takes an id never given before, in both.
  for (sr_tree_handle tree : {kept, fresh}) {
    sr_table_handle t = 0;
    ASSERT_EQ(0, sr_open_table(tree, "/d/all", SR_MODE_CHANGE, &t));
    ASSERT_EQ(0, add_row(t, {{"K", i32(10)}}));
    sr_close_table(t);
    // The last id given was 8, in /t2, so the next is 9; the deleted ids 4 and 6 are not used
    // again.
    EXPECT_EQ(9u, dump(tree, "/d/all").ids.back());
  }
  sr_close_tree(fresh);
  sr_close_tree(kept);

  // Upgraded once: opened again, it is read as it is.
  EXPECT_EQ(2, user_version());
  ASSERT_EQ(0, sr_open_tree(&kept, 0, 0, 0));
  ASSERT_EQ(0, sr_mount_local_tree(kept, "/", kHome, 0)) << current_error_text();
  // The four kept rows and the one with K 10 added above.
  EXPECT_EQ(5u, dump(kept, "/d/all").ids.size());
  sr_close_tree(kept);
}

TEST_F(UpgradeTest, ProcessesOpeningItTogetherUpgradeItOnceAndLoseNothing) {
  constexpr int kProcs = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    // The parent has no tree open yet, so no SQLite connection is carried across the fork. The
    // child leaves by _exit, which skips the destructors and the test report that belong to the
    // parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      sr_tree_handle tree = 0;
      sr_table_handle t = 0;
      int rc = sr_open_tree(&tree, 0, 0, 0);
      if (!rc) rc = sr_mount_local_tree(tree, "/", kHome, 0);
      if (!rc) rc = sr_open_table(tree, "/d/all", SR_MODE_CHANGE, &t);
      // K is the primary key, so each process adds a value of its own.
      if (!rc) rc = add_row(t, {{"K", i32(100 + i)}});
      ::_exit(rc ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  sr_tree_handle tree = 0;
  ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
  ASSERT_EQ(0, sr_mount_local_tree(tree, "/", kHome, 0));
  TableDump d = dump(tree, "/d/all");
  ASSERT_EQ(size_t(4 + kProcs), d.ids.size());
  std::set<uint64_t> ids(d.ids.begin(), d.ids.end());
  EXPECT_EQ(d.ids.size(), ids.size());
  // Rows 0 to 3 are the kept ones. Which process gets which id depends on scheduling, so only the
  // lower bound is checked: 8 was the highest id in the kept store.
  for (size_t r = 4; r < d.ids.size(); ++r) EXPECT_GE(d.ids[r], 9u);
  EXPECT_EQ((std::vector<uint64_t>{7, 8}), dump(tree, "/t2").ids);
  sr_close_tree(tree);
}

TEST_F(UpgradeTest, DamagedRowStopsTheUpgradeAndLeavesTheStoreAsItWas) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(root(std::string(kHome) + "/registry.db").c_str(), &db));
    // The record of row 3 cut short.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE row SET data=substr(data, 1, 9) WHERE id=3",
                                      nullptr, nullptr, nullptr));
    // Closed before the mount, so that this connection cannot hold up the upgrade.
    sqlite3_close(db);
  }
  sr_tree_handle tree = 0;
  ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
  EXPECT_EQ(SR_ESTORE, sr_mount_local_tree(tree, "/", kHome, 0));
  EXPECT_NE(current_error_text().find("damaged"), std::string::npos) << current_error_text();
  sr_close_tree(tree);
  // The version and the row count are read past the registry, since a mount would only fail again.
  EXPECT_EQ(1, user_version());
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(root(std::string(kHome) + "/registry.db").c_str(), &db));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT count(*) FROM row", -1, &st, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  // Rows of both tables share this one: 1, 2, 3, 5 of /d/all and 7, 8 of /t2, the damaged row 3
  // among them.
  EXPECT_EQ(6, sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The registry's own commands on a kept store: the first of them upgrades it.
TEST_F(UpgradeTest, RegistryCommandsReadAndChangeAKeptStore) {
  // Fixed environment values keep the expected output independent of the shell the tests run from.
  auto run = [](std::vector<std::string> argv) {
    return qk::testing::run_program(argv, 30000,
                                    {"QK_SR_CURRENT_DIRECTORY=", "QK_SR_FS_HOME=", "LC_ALL=C"});
  };
  qk::testing::RunResult r = run({"reglstbl-api", "-s", "/d/all::::K::S::Late::N::X"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "1::one::dflt::7::[2,tag]\n"
      "2::::dflt::7::[]\n"
      "-2147483648::with\\nnewline and 'quote'::dflt::7::[]\n"
      "5::none::given::9::[]\n",
      r.out);
  // A command that only lists rows is enough to upgrade the store.
  EXPECT_EQ(2, user_version());
  r = run({"regmkrow-api", "/d/all::K::11::S::new"});
  EXPECT_EQ(0, r.status) << r.err;
  r = run({"reglstbl-api", "-s", "/d/all::Late == 'dflt' && U > 4::K::U"});
  // Row 2 and the new row 11 never set U and show its default 5. Row 5 has that default too but
  // its Late is 'given'. 4294967295 passes U > 4 only if compared as unsigned.
  EXPECT_EQ("1::11\n2::5\n-2147483648::4294967295\n11::5\n", r.out) << r.err;
  r = run({"reglstbl-api", "-s", "/t2"});
  EXPECT_EQ("a::1\nc::2\n", r.out) << r.err;
}

}  // namespace
