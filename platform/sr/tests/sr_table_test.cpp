// Tables, columns and rows: definitions, every data type, keys, change counters, views,
// result tables and transactions within one process.
#include "platform/sr/tests/sr_fixture.h"

namespace {

using namespace srtest;

// Drives the sr table calls against the store that the base fixture mounts, often through two
// handles of one table, so that anything a handle remembers and fails to refresh shows as a wrong
// read. Tests build tables with create, change them with add_row, set_by_key or the plain sr
// calls, and read them back by key with field, by row number with sr_get_field_by_index or as a
// count with rows. Steps that later lines depend on are ASSERTs, while checks are EXPECTs so that
// a list of cases reports each entry that fails. A handle opened by a plain sr call is either
// pushed onto tables or closed on the spot.
class TableTest : public TreeTest {};

// Reads one field of the row with key `key` (an int32 key column "K").
Val field(sr_table_handle t, int32_t key, const char* name) {
  Val out;
  const char* names[] = {name};
  Val k = i32(key);
  // Starts as QK_UNKNOWN, so a type that the call did not fill in cannot pass for a real one in
  // same.
  qk_data_type_t type = QK_UNKNOWN;
  EXPECT_EQ(0, sr_get_fields_by_key(t, k.v, QK_INT32, names, 1, &out.v, &type))
      << name << ": " << current_error_text();
  out.type = type;
  return out;
}

// The types are compared before the values, because the value is read as a.type on both sides. An
// int32 1 and a uint32 1 are therefore different here.
bool same(const Val& a, const Val& b) {
  return a.type == b.type && cu_values_equal_1(a.type, &a.v, &b.v);
}

// Row 1 is given every value and row 2 only its key, so the same columns show stored values in one
// row and defaults in the other. The defaults and values of a case must differ for this to tell
// the two apart.
TEST_F(TableTest, EveryDataTypeKeepsItsValueAndDefault) {
  struct Case {
    const char* col;
    Val def;  // the column's default, read from rows that were not given the column
    Val value;
  };
  // The lowest int32 and int64 are written as a subtraction, since their digits without the minus
  // sign do not fit the signed type. The binary value passes its length of 3, because a plain C
  // string would end at its leading zero byte.
  std::vector<Case> cases = {
      {"I32", i32(-7), i32(-2147483647 - 1)},
      {"U32", u32(7), u32(0xffffffffu)},
      {"I64", i64(-1), i64(-9223372036854775807LL - 1)},
      {"U64", u64(1), u64(0xffffffffffffffffull)},
      {"F32", f32(0.5f), f32(-1.25e10f)},
      {"F64", f64(2.5), f64(3.141592653589793)},
      {"S", str("dflt"), str("with\nnewline, \"quotes\" and ]}")},
      {"SNull", null_of(QK_CHAR_PTR), str("")},
      {"B", bin(""), bin(std::string("\0\x01\xff", 3))},
      {"H", rh(1, 2, 3, 4, 5, 6), rh(0xffff, 0xffff, 0xffffffff, 0, 0xdeadbeef, 1)},
      {"HNull", null_of(QK_RSRC_HANDLE_PTR), rh(0, 0, 0, 0, 0, 0)},
      {"SD", sd({i32(1), str("x")}),
       sd({u64(9), sd({str("nested")}), arr(QK_INT32_ARRAY, {i32(3)})})},
      {"AI32", arr(QK_INT32_ARRAY, {}), arr(QK_INT32_ARRAY, {i32(1), i32(-2), i32(3)})},
      {"AU32", null_of(QK_UINT32_ARRAY), arr(QK_UINT32_ARRAY, {u32(4)})},
      {"AI64", arr(QK_INT64_ARRAY, {i64(-5)}), arr(QK_INT64_ARRAY, {i64(1LL << 40)})},
      {"AU64", arr(QK_UINT64_ARRAY, {}), arr(QK_UINT64_ARRAY, {u64(0x1f), u64(0)})},
      {"AF32", arr(QK_FLOAT32_ARRAY, {}), arr(QK_FLOAT32_ARRAY, {f32(1.5f)})},
      {"AF64", arr(QK_FLOAT64_ARRAY, {}), arr(QK_FLOAT64_ARRAY, {f64(-0.25), f64(1e300)})},
      {"AS", arr(QK_CHAR_PTR_ARRAY, {str("a")}), arr(QK_CHAR_PTR_ARRAY, {str("a,b"), str("")})},
      {"AB", arr(QK_BINARY_PTR_ARRAY, {}), arr(QK_BINARY_PTR_ARRAY, {bin("xy"), bin("")})},
      {"AH", arr(QK_RSRC_HANDLE_PTR_ARRAY, {}),
       arr(QK_RSRC_HANDLE_PTR_ARRAY, {rh(1, 1, 1, 1, 1, 1)})},
      {"ASD", arr(QK_SD_PTR_ARRAY, {}), arr(QK_SD_PTR_ARRAY, {sd({i32(1)}), sd({})})},
  };
  // The key goes in front of the case columns. With the row id that the store puts first, the
  // column of case i is found at index i + 2 of the metadata.
  std::vector<Col> cols{{"K", QK_INT32, SR_QUAL_PK}};
  // The column type is taken from the default, so a null default still has to name its type, and
  // the value of a case has to be of the same type as its default.
  for (auto& c : cases) cols.push_back({c.col, c.def.type, SR_QUAL_ST, c.def.v});
  sr_table_handle t = create("/types", cols);

  ASSERT_EQ(0, add_row(t, {{"K", i32(1)}}));
  for (auto& c : cases) {
    Fields f{{"K", i32(0)}};
    // One column is set per call, so a failure names the column and the type that caused it, which
    // one large add_row could not do.
    ASSERT_EQ(0, set_by_key(t, i32(1), Fields{{c.col, c.value}})) << c.col << current_error_text();
  }
  // Added after row 1 has been changed and given nothing but its key, so that any column in it can
  // only come from the defaults.
  ASSERT_EQ(0, add_row(t, {{"K", i32(2)}}));

  // Read through a fresh tree and handle, so nothing comes from the first handle's memory.
  sr_tree_handle t2;
  ASSERT_EQ(0, sr_open_tree(&t2, 0, 0, 0));
  // The last argument is 0, which mounts a store only if it is there already. A wrong path then
  // fails here instead of giving an empty new store.
  ASSERT_EQ(0, sr_mount_local_tree(t2, "/SR", kHome, 0));
  sr_table_handle r;
  ASSERT_EQ(0, sr_open_table(t2, "/SR/types", SR_MODE_READ, &r));
  for (auto& c : cases) {
    EXPECT_TRUE(same(c.value, field(r, 1, c.col))) << c.col;
    EXPECT_TRUE(same(c.def, field(r, 2, c.col))) << c.col << " default";
  }
  // The metadata gives every definition back.
  sr_table_metadata_t* md = nullptr;
  ASSERT_EQ(0, sr_get_table_metadata(r, 1, &md));
  EXPECT_STREQ("types", md->table_name);
  EXPECT_EQ(2u, md->row_count);
  // An ASSERT, because the loop below indexes the columns up to cases.size() + 1. The two extra
  // columns are the row id at 0 and K at 1.
  ASSERT_EQ(cases.size() + 2, md->column_count);
  EXPECT_STREQ(SR_ROWID_COLUMN, md->columns[0].name);
  EXPECT_EQ(SR_QUAL_SYSTEM, md->columns[0].qualifier);
  EXPECT_EQ(SR_QUAL_PK, md->columns[1].qualifier);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_STREQ(cases[i].col, md->columns[i + 2].name);
    EXPECT_EQ(SR_QUAL_ST, md->columns[i + 2].qualifier);
    Val d(md->columns[i + 2].data_type, sr_zero_value());
    // The default is copied into a Val of the column's type so that same can compare it. The
    // metadata keeps its own value until sr_free_table_metadata, which therefore comes after the
    // loop.
    cu_copy_value_1(d.type, &md->columns[i + 2].default_value, &d.v);
    EXPECT_TRUE(same(cases[i].def, d)) << cases[i].col;
  }
  sr_free_table_metadata(md);
  sr_close_table(r);
  sr_close_tree(t2);
}

// Each case is meant to break a single rule, so the code shows which check refused it. The
// directory /d and the table /d/exists have to be there first, because the last cases run into
// them.
TEST_F(TableTest, DefinitionErrors) {
  ASSERT_EQ(0, sr_create_directory(tree, "/d", 1, 0));
  create("/d/exists", {{"K", QK_INT32, SR_QUAL_PK}});
  Val badarr = arr(QK_INT32_ARRAY, {i32(1)});
  // The type given for the column and its default is still QK_INT32_ARRAY; only the element type
  // inside the array disagrees. The definition is refused only if the check looks into the array.
  badarr.v.ptr_array->element_type = QK_CHAR_PTR;  // an array whose elements are not int32
  struct Case {
    const char* what;
    const char* path;
    std::vector<Col> cols;
    int rc;
  } cases[] = {
      {"no columns", "/d/t", {}, SR_ENOKEY},
      {"no primary key", "/d/t", {{"A", QK_INT32}}, SR_ENOKEY},
      {"two primary keys",
       "/d/t",
       {{"A", QK_INT32, SR_QUAL_PK}, {"B", QK_INT32, SR_QUAL_PK}},
       SR_EDUPKEY},
      {"duplicate name", "/d/t", {{"A", QK_INT32, SR_QUAL_PK}, {"A", QK_UINT32}}, SR_EDUPCOLUMN},
      {"name with a digit first", "/d/t", {{"1A", QK_INT32, SR_QUAL_PK}}, SR_EBADCOLUMN},
      {"reserved name", "/d/t", {{"__RowID", QK_INT32, SR_QUAL_PK}}, SR_EBADCOLUMN},
      {"name with a blank", "/d/t", {{"A B", QK_INT32, SR_QUAL_PK}}, SR_EBADCOLUMN},
      {"empty name", "/d/t", {{"", QK_INT32, SR_QUAL_PK}}, SR_EBADCOLUMN},
      {"type 0", "/d/t", {{"A", QK_UNKNOWN, SR_QUAL_PK}}, SR_EDATATYPE},
      {"type none", "/d/t", {{"A", QK_NONE, SR_QUAL_PK}}, SR_EDATATYPE},
      {"type sbs", "/d/t", {{"A", QK_SBS_PTR, SR_QUAL_PK}}, SR_EDATATYPE},
      {"type 23", "/d/t", {{"A", qk_data_type_t(23), SR_QUAL_PK}}, SR_EDATATYPE},
      {"system qualifier",
       "/d/t",
       {{"A", QK_INT32, SR_QUAL_PK}, {"B", QK_INT32, SR_QUAL_SYSTEM}},
       SR_EBADCOLUMN},
      {"unknown qualifier",
       "/d/t",
       {{"A", QK_INT32, SR_QUAL_PK}, {"B", QK_INT32, 9}},
       SR_EBADCOLUMN},
      {"malformed default",
       "/d/t",
       {{"A", QK_INT32, SR_QUAL_PK}, {"B", QK_INT32_ARRAY, SR_QUAL_ST, badarr.v}},
       SR_EBADCOLUMN},
      {"definition on a number",
       "/d/t",
       {{"A", QK_INT32, SR_QUAL_PK, sr_zero_value(), {{QK_INT32, "x"}}}},
       SR_EBADCOLUMN},
      {"definition element name",
       "/d/t",
       {{"A", QK_INT32, SR_QUAL_PK},
        {"S", QK_SD_PTR, SR_QUAL_ST, sr_zero_value(), {{QK_INT32, "x y"}}}},
       SR_EBADCOLUMN},
      {"definition element type",
       "/d/t",
       {{"A", QK_INT32, SR_QUAL_PK},
        {"S", QK_SD_PTR, SR_QUAL_ST, sr_zero_value(), {{QK_NONE, "x"}}}},
       SR_EBADCOLUMN},
      {"existing table", "/d/exists", {{"A", QK_INT32, SR_QUAL_PK}}, SR_ETABLEEXISTS},
      {"existing directory", "/d", {{"A", QK_INT32, SR_QUAL_PK}}, SR_EEXIST},
      {"missing directory", "/nodir/t", {{"A", QK_INT32, SR_QUAL_PK}}, SR_ENOENT},
      {"root of the store", "/", {{"A", QK_INT32, SR_QUAL_PK}}, SR_EBADPATH},
  };
  for (auto& c : cases) {
    // Holds the definitions in the form that sr_create_table takes and lives until the end of the
    // pass, so the pointer from data() is good throughout the call.
    Defs d(c.cols);
    // Set to 0 before each call and compared afterwards: a refused definition must not hand out a
    // handle.
    sr_table_handle t = 0;
    EXPECT_EQ(c.rc, sr_create_table(tree, c.path, d.data(), d.size(), &t)) << c.what;
    EXPECT_EQ(c.rc, current_error_id()) << c.what;
    EXPECT_EQ(0u, t) << c.what;
  }
  sr_table_handle t = 0;
  // Many cases share the path /d/t, so a table left behind by one of them would turn the later
  // codes into SR_ETABLEEXISTS. This open confirms that none was left.
  EXPECT_EQ(SR_ENOTABLE, sr_open_table(tree, "/d/t", 1, &t));
  EXPECT_NE(std::string::npos,
            current_error_text().find("sr_open_table: The table /d/t does not exist."));
}

// Makes one refused call after another on a table with rows 1 and 2, then checks that the row
// count, the names and the change counter are what they were before.
TEST_F(TableTest, RowErrorsLeaveTheTableAsItWas) {
  sr_table_handle t =
      create("/t", {{"K", QK_INT32, SR_QUAL_PK}, {"Name", QK_CHAR_PTR}, {"N", QK_UINT32}});
  ASSERT_EQ(0, add_row(t, {{"K", i32(1)}, {"Name", str("one")}}));
  ASSERT_EQ(0, add_row(t, {{"K", i32(2)}, {"Name", str("two")}}));
  sr_table_handle ro = open("/t", SR_MODE_READ);
  long before;
  // Has to be read before the cases array, because the calls under test run while that array is
  // being built.
  ASSERT_EQ(0, sr_get_change_counter(t, &before));
  Fields nullval{{"K", i32(9)}};
  // Takes away the pointer to the value while its name and type stay. This is a mistake in the
  // call itself and gives SR_ENULL, unlike a null string, which is a value with a valid pointer.
  nullval.values[0] = nullptr;
  // Several refused adds use key 3, which no row has, so SR_EDUPKEY cannot stand in for the error
  // that is meant. The row index case uses 2 because two rows have the numbers 0 and 1.
  struct Case {
    const char* what;
    int rc;
    // The result of a call made as its entry is initialised. Entries of a braced list are
    // evaluated from top to bottom, so the calls run in the order written and are finished before
    // the loop checks them.
    int got;
  } cases[] = {
      {"no key value", SR_ENOKEY, add_row(t, {{"Name", str("x")}})},
      {"duplicate key", SR_EDUPKEY, add_row(t, {{"K", i32(1)}})},
      {"unknown column", SR_ENOCOLUMN, add_row(t, {{"K", i32(3)}, {"Nope", i32(1)}})},
      {"row id is not writable", SR_ENOCOLUMN,
       add_row(t, {{"K", i32(3)}, {SR_ROWID_COLUMN, u64(5)}})},
      {"wrong type", SR_ETYPE, add_row(t, {{"K", i32(3)}, {"N", i32(1)}})},
      {"column twice", SR_EDUPCOLUMN, add_row(t, {{"K", i32(3)}, {"N", u32(1)}, {"N", u32(2)}})},
      {"null value", SR_ENULL, add_row(t, nullval)},
      {"read-only handle", SR_EPERM, add_row(ro, {{"K", i32(3)}})},
      {"key not found", SR_EKEYNOTFOUND, set_by_key(t, i32(7), {{"N", u32(1)}})},
      {"key of another type", SR_ETYPE, set_by_key(t, u32(1), {{"N", u32(1)}})},
      {"key changed to one in use", SR_EDUPKEY, set_by_key(t, i32(2), {{"K", i32(1)}})},
      {"change with wrong type", SR_ETYPE, set_by_key(t, i32(1), {{"Name", i32(1)}})},
      {"row index beyond the rows", SR_EROWINDEX,
       sr_set_fields_by_index(t, 2, nullval.names.data(), nullval.values.data(),
                              nullval.types.data(), 0)},
      {"closed handle", SR_EHANDLE, add_row(t + 1000, {{"K", i32(3)}})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.got) << c.what;
  // A null string as key, in a table keyed by a string.
  sr_table_handle s = create("/s", {{"Name", QK_CHAR_PTR, SR_QUAL_PK}});
  // A null key is treated like a row that names no key at all, with the same SR_ENOKEY as the
  // first case above.
  EXPECT_EQ(SR_ENOKEY, add_row(s, {{"Name", null_of(QK_CHAR_PTR)}}));
  EXPECT_EQ(0, add_row(s, {{"Name", str("")}}));

  long after;
  // Rows have been added to /s in the meantime, so an unchanged number also shows that the counter
  // belongs to one table and does not move with changes to another.
  ASSERT_EQ(0, sr_get_change_counter(t, &after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(2u, rows(t));
  EXPECT_STREQ("one", field(t, 1, "Name").v.ptr_char);
  EXPECT_STREQ("two", field(t, 2, "Name").v.ptr_char);
}

// Follows one table through adds, a change by row number and a change of key, and counts the
// changes on the way.
TEST_F(TableTest, KeysIndexesAndChangeCounter) {
  sr_table_handle t =
      create("/t", {{"K", QK_INT32, SR_QUAL_PK}, {"N", QK_UINT32, SR_QUAL_ST, u32(5).v}});
  long c0, c1;
  ASSERT_EQ(0, sr_get_change_counter(t, &c0));
  for (int k : {30, 10, 20}) ASSERT_EQ(0, add_row(t, {{"K", i32(k)}}));
  // Row numbers follow the order of addition.
  const int order[] = {30, 10, 20};
  for (uint32_t i = 0; i < 3; ++i) {
    qk_value_t v = sr_zero_value();
    // A number comes back inside v itself, so there is nothing to free, unlike a string read by
    // the same call.
    ASSERT_EQ(0, sr_get_field_by_index(t, i, "K", &v));
    EXPECT_EQ(order[i], v.val_int32);
  }
  Fields n7{{"N", u32(7)}};
  // Row number 1 is the second row added, which has key 10. It gets N = 7 while the row with key
  // 30 keeps the default 5.
  ASSERT_EQ(0, sr_set_fields_by_index(t, 1, n7.names.data(), n7.values.data(), n7.types.data(), 1));
  EXPECT_EQ(7u, field(t, 10, "N").v.val_uint32);
  EXPECT_EQ(5u, field(t, 30, "N").v.val_uint32);
  // A key can be changed; the row keeps its number and row id.
  Val id_before = field(t, 10, SR_ROWID_COLUMN);
  ASSERT_EQ(0, set_by_key(t, i32(10), {{"K", i32(11)}}));
  EXPECT_EQ(id_before.v.val_uint64, field(t, 11, SR_ROWID_COLUMN).v.val_uint64);
  ASSERT_EQ(0, sr_get_change_counter(t, &c1));
  // Three added rows, one change by index and one change of key make 5. Reads in between add
  // nothing.
  EXPECT_EQ(c0 + 5, c1);
  // Another handle of the same table sees the changes at once.
  sr_table_handle other = open("/t", SR_MODE_READ);
  long c2;
  // The counter is kept for the table and not for the handle: a handle opened only now reports the
  // full count, and opening it did not raise it.
  ASSERT_EQ(0, sr_get_change_counter(other, &c2));
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(7u, field(other, 11, "N").v.val_uint32);
}

TEST_F(TableTest, AddedColumnsGiveExistingRowsTheirDefaults) {
  sr_table_handle t = create("/t", {{"K", QK_INT32, SR_QUAL_PK}});
  ASSERT_EQ(0, add_row(t, {{"K", i32(1)}}));
  // Opened before the columns are added, so what it knows about the table is out of date
  // afterwards. The reads through it show that a handle picks up new columns without being
  // reopened.
  sr_table_handle other = open("/t");
  // Count has a default and Tags has none, so row 1, which was there before, shows 42 for the
  // first and null for the second.
  Defs more({{"Count", QK_INT64, SR_QUAL_ST, i64(42).v}, {"Tags", QK_CHAR_PTR_ARRAY}});
  ASSERT_EQ(0, sr_add_columns(t, more.data(), more.size()));
  EXPECT_EQ(42, field(other, 1, "Count").v.val_int64);
  EXPECT_EQ(nullptr, field(other, 1, "Tags").v.ptr_array);
  ASSERT_EQ(0, add_row(other, {{"K", i32(2)}, {"Count", i64(3)}}));
  EXPECT_EQ(3, field(t, 2, "Count").v.val_int64);

  Defs key({{"K2", QK_INT32, SR_QUAL_PK}});
  Defs dup({{"Count", QK_INT32}});
  Defs twice({{"X", QK_INT32}, {"X", QK_INT32}});
  // Three refusals: a second primary key, a name that the table has already and a name given twice
  // in one call.
  EXPECT_EQ(SR_EDUPKEY, sr_add_columns(t, key.data(), key.size()));
  EXPECT_EQ(SR_EDUPCOLUMN, sr_add_columns(t, dup.data(), dup.size()));
  EXPECT_EQ(SR_EDUPCOLUMN, sr_add_columns(t, twice.data(), twice.size()));
  // These columns exist by now, so the call would also fail as a duplicate. SR_EPERM shows that
  // the mode of the handle is checked first.
  EXPECT_EQ(SR_EPERM, sr_add_columns(open("/t", SR_MODE_READ), more.data(), more.size()));
  sr_table_metadata_t* md;
  ASSERT_EQ(0, sr_get_table_metadata(t, 1, &md));
  // The row id, K, Count and Tags. A refused call that had added the first X before noticing the
  // second would make it 5.
  EXPECT_EQ(4u, md->column_count);
  sr_free_table_metadata(md);
}

// Columns added in an abandoned batch are gone, also for handles that used them inside it, when
// other columns are added after it (the table's count of column changes then comes back to the
// value it had inside the batch).
TEST_F(TableTest, ColumnsOfAnAbandonedBatchAreGoneForEveryHandle) {
  sr_table_handle t = create("/t", {{"K", QK_INT32, SR_QUAL_PK}});
  sr_table_handle other = open("/t");
  // This add makes the second handle work with the table while K is its only column, so it has
  // something outdated to get rid of later.
  ASSERT_EQ(0, add_row(other, {{"K", i32(1)}}));
  Defs one({{"A", QK_INT32, SR_QUAL_ST, i32(7).v}});
  // b.v points to its text, so the Val is a local that lives as long as the definitions that use
  // it.
  Val b = str("b");
  Defs two({{"B", QK_CHAR_PTR, SR_QUAL_ST, b.v}, {"C", QK_INT64, SR_QUAL_ST, i64(9).v}});
  // The batch is begun on t but also takes in what is done through the other handle: row 2, added
  // through other, goes with the abort.
  ASSERT_EQ(0, sr_begin_changes(t));
  ASSERT_EQ(0, sr_add_columns(t, one.data(), one.size()));
  ASSERT_EQ(0, add_row(other, {{"K", i32(2)}, {"A", i32(5)}}));
  EXPECT_EQ(5, field(other, 2, "A").v.val_int32);
  ASSERT_EQ(0, sr_abort_changes(t));
  ASSERT_EQ(0, sr_add_columns(t, two.data(), two.size()));
  // The other handle has used column A successfully, so it must notice that A is gone even though
  // it did not make the abort itself.
  EXPECT_EQ(SR_ENOCOLUMN, add_row(other, {{"K", i32(3)}, {"A", i32(5)}}));
  ASSERT_EQ(0, add_row(other, {{"K", i32(3)}})) << current_error_text();
  ASSERT_EQ(0, add_row(t, {{"K", i32(4)}, {"C", i64(4)}})) << current_error_text();
  // Keys 1, 3 and 4. Key 2 was added inside the abandoned batch.
  EXPECT_EQ(3u, rows(t));
  // Row 1 is older than B and C, and row 3 was added later without naming them. Both must show the
  // defaults through either handle.
  for (sr_table_handle h : {t, other})
    for (int k : {1, 3}) {
      EXPECT_STREQ("b", field(h, k, "B").v.ptr_char) << k;
      EXPECT_EQ(9, field(h, k, "C").v.val_int64) << k;
    }
  EXPECT_EQ(4, field(other, 4, "C").v.val_int64);
}

// Row a has the node 0x1f, row b has 0x2f and row c has both, so the filter for 0x1f lets a and c
// through and hides b.
TEST_F(TableTest, ViewsSeeOnlyTheirRowsAndColumns) {
  sr_table_handle t = create("/r", {{"ResourceHandle", QK_RSRC_HANDLE_PTR, SR_QUAL_PK},
                                    {"Name", QK_CHAR_PTR},
                                    {"NodeIDs", QK_UINT64_ARRAY}});
  ASSERT_EQ(0, add_row(t, {{"ResourceHandle", rh(1, 0, 0, 0, 0, 1)},
                           {"Name", str("a")},
                           {"NodeIDs", arr(QK_UINT64_ARRAY, {u64(0x1f)})}}));
  ASSERT_EQ(0, add_row(t, {{"ResourceHandle", rh(1, 0, 0, 0, 0, 2)},
                           {"Name", str("b")},
                           {"NodeIDs", arr(QK_UINT64_ARRAY, {u64(0x2f)})}}));
  ASSERT_EQ(0, add_row(t, {{"ResourceHandle", rh(1, 0, 0, 0, 0, 3)},
                           {"Name", str("c")},
                           {"NodeIDs", arr(QK_UINT64_ARRAY, {u64(0x1f), u64(0x2f)})}}));
  sr_table_handle v = 0;
  ASSERT_EQ(
      0, sr_open_view(tree, "/r", SR_MODE_CHANGE, nullptr, 0, "NodeIDs |< {0x1f}", nullptr, 0, &v));
  tables.push_back(v);
  EXPECT_EQ(2u, rows(v));
  qk_value_t name = sr_zero_value();
  // Row numbers in a view count only the rows it shows: number 1 is c here, although c is the
  // third row of the table.
  ASSERT_EQ(0, sr_get_field_by_index(v, 1, "Name", &name));
  EXPECT_STREQ("c", name.ptr_char);
  // A string read by index belongs to the caller, who has to free it.
  free(name.ptr_char);
  // The table has a row number 2 but the view has only 0 and 1, so the limit comes from the view's
  // own rows.
  EXPECT_EQ(SR_EROWINDEX, sr_get_field_by_index(v, 2, "Name", &name));
  // A row outside the filter is not found by key, not changed and not deleted.
  Val hidden = rh(1, 0, 0, 0, 0, 2);
  EXPECT_EQ(SR_EKEYNOTFOUND, set_by_key(v, hidden, {{"Name", str("changed")}}));
  EXPECT_EQ(SR_ENOMATCH, sr_delete_rows(v, "Name == 'b'"));
  // The pattern fits any name, yet only a and c are deleted, because the view's filter applies as
  // well. That leaves 0 rows in the view and b alone in the table.
  ASSERT_EQ(0, sr_delete_rows(v, "Name ?= '*'"));
  EXPECT_EQ(0u, rows(v));
  EXPECT_EQ(1u, rows(t));

  // A column list limits what can be read; the filter may still name other columns.
  const char* only[] = {"ResourceHandle"};
  sr_table_handle v2 = 0;
  // The open succeeds although $N has no value. The filter is evaluated only when rows are asked
  // for, so the error comes from the metadata call below.
  ASSERT_EQ(0, sr_open_view(tree, "/r", SR_MODE_READ, only, 1, "Name == $N", nullptr, 0, &v2));
  tables.push_back(v2);
  sr_table_metadata_t* md;
  // The parameter was not bound: evaluating the filter fails rather than matching anything.
  EXPECT_EQ(SR_ESELECTION, sr_get_table_metadata(v2, 1, &md));
  Val b = str("b");
  sr_param_t p{QK_CHAR_PTR, 0, b.v};
  sr_table_handle v3 = 0;
  ASSERT_EQ(0, sr_open_view(tree, "/r", SR_MODE_READ, only, 1, "Name == $N", &p, 1, &v3));
  tables.push_back(v3);
  ASSERT_EQ(0, sr_get_table_metadata(v3, 1, &md));
  // Only b is left after the delete above, and it matches. The two columns are the row id and the
  // one listed, so the row id is there without being asked for.
  EXPECT_EQ(1u, md->row_count);
  EXPECT_EQ(2u, md->column_count);
  sr_free_table_metadata(md);
  // The filter reads Name to choose the row, but the column is not in the list and so cannot be
  // read through the view.
  EXPECT_EQ(SR_ENOCOLUMN, sr_get_field_by_index(v3, 0, "Name", &name));
  const char* bad[] = {"Nope"};
  sr_table_handle v4 = 0;
  // An unknown column in the list is refused at the open, earlier than a parameter without a
  // value.
  EXPECT_EQ(SR_ENOCOLUMN, sr_open_view(tree, "/r", 1, bad, 1, nullptr, nullptr, 0, &v4));
}

TEST_F(TableTest, ResultTablesAreSnapshots) {
  sr_table_handle t = create("/t", {{"K", QK_INT32, SR_QUAL_PK}, {"N", QK_UINT32}});
  for (int k = 1; k <= 4; ++k)
    ASSERT_EQ(0, add_row(t, {{"K", i32(k)}, {"N", u32(uint32_t(k * 10))}}));
  const char* names[] = {"N", "K"};
  sr_table_handle r = 0;
  // N is 10, 20, 30 and 40, so the filter takes keys 2, 3 and 4. The columns follow the order of
  // the list, N before K, after the row id at index 0.
  ASSERT_EQ(0, sr_select(t, names, 2, &r, "N >= 20"));
  tables.push_back(r);
  ASSERT_EQ(0, sr_delete_rows(t, "K == 2"));
  sr_table_metadata_t* md;
  ASSERT_EQ(0, sr_get_table_metadata(r, 1, &md));
  EXPECT_EQ(3u, md->row_count);
  ASSERT_EQ(3u, md->column_count);
  EXPECT_STREQ("N", md->columns[1].name);
  EXPECT_STREQ("K", md->columns[2].name);
  // K remains the primary key in the result although it is no longer the first column.
  EXPECT_EQ(SR_QUAL_PK, md->columns[2].qualifier);
  sr_free_table_metadata(md);
  qk_value_t v = sr_zero_value();
  ASSERT_EQ(0, sr_get_field_by_index(r, 0, "K", &v));
  EXPECT_EQ(2, v.val_int32);  // deleted since, still in the snapshot
  // A result table cannot be changed, neither by an add nor by a delete, even though it came from
  // a writable handle.
  EXPECT_EQ(SR_EPERM, add_row(r, {{"K", i32(9)}}));
  EXPECT_EQ(SR_EPERM, sr_delete_rows(r, "K == 2"));
  // A selection over a result table filters the snapshot.
  sr_table_handle r2 = 0;
  // No column list is given. The snapshot holds keys 2, 3 and 4, so K > 3 leaves one row.
  ASSERT_EQ(0, sr_select(r, nullptr, 0, &r2, "K > 3"));
  tables.push_back(r2);
  EXPECT_EQ(1u, rows(r2));
}

TEST_F(TableTest, TransactionsGroupCalls) {
  sr_table_handle t = create("/t", {{"K", QK_INT32, SR_QUAL_PK}});
  ASSERT_EQ(0, sr_begin_changes(t));
  // Transactions do not nest. The refused second begin leaves the first one running, as the abort
  // further down shows.
  EXPECT_EQ(SR_EINVAL, sr_begin_changes(t));
  ASSERT_EQ(0, add_row(t, {{"K", i32(1)}}));
  // A failing call inside the transaction leaves nothing (no row, no change counted), and the
  // transaction goes on.
  long before = 0, after = 0;
  // Read inside the transaction after one row has gone in, so the comparison covers only the
  // failing add.
  ASSERT_EQ(0, sr_get_change_counter(t, &before));
  EXPECT_EQ(SR_EDUPKEY, add_row(t, {{"K", i32(1)}}));
  ASSERT_EQ(0, sr_get_change_counter(t, &after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(1u, rows(t));
  ASSERT_EQ(0, add_row(t, {{"K", i32(2)}}));
  EXPECT_EQ(2u, rows(t));
  ASSERT_EQ(0, sr_abort_changes(t));
  // The abort takes back both rows, the one before and the one after the failed call.
  EXPECT_EQ(0u, rows(t));
  // The abort has ended the transaction, so there is nothing left to commit. A new one can be
  // begun on the same handle straight away.
  EXPECT_EQ(SR_EINVAL, sr_commit_changes(t));

  ASSERT_EQ(0, sr_begin_changes(t));
  ASSERT_EQ(0, add_row(t, {{"K", i32(3)}}));
  ASSERT_EQ(0, add_row(t, {{"K", i32(4)}}));
  ASSERT_EQ(0, sr_commit_changes(t));
  EXPECT_EQ(2u, rows(t));
}

TEST_F(TableTest, RowNumbersFollowEveryChange) {
  // Row n is read through a handle that has read rows before; every kind of change made since,
  // through another handle, inside a batch or by a batch that was abandoned, must show.
  sr_table_handle t = create("/t", {{"K", QK_INT32, SR_QUAL_PK}});
  for (int k = 0; k < 5; ++k) ASSERT_EQ(0, add_row(t, {{"K", i32(k * 10)}}));
  sr_table_handle ro = open("/t", SR_MODE_READ);
  // Returns the key or, for an error, -1000 minus its code. Keys in this test run from 0 to 40, so
  // the two cannot be confused.
  auto key_at = [&](uint32_t n) {
    qk_value_t v = sr_zero_value();
    int rc = sr_get_field_by_index(ro, n, "K", &v);
    return rc ? -1000 - rc : v.val_int32;
  };
  auto keys = [&] {
    std::vector<int> out;
    // Tries 8 numbers although the table never has more than 6 rows, so that a row too many would
    // show up in the list.
    for (uint32_t n = 0; n < 8; ++n) {
      int k = key_at(n);
      if (k <= -1000) break;
      out.push_back(k);
    }
    return out;
  };
  // This first pass is needed as well as checked: it makes ro read rows before any of the changes
  // that follow.
  EXPECT_EQ(keys(), (std::vector<int>{0, 10, 20, 30, 40}));
  ASSERT_EQ(0, sr_delete_rows(t, "K == 20"));
  EXPECT_EQ(keys(), (std::vector<int>{0, 10, 30, 40})) << "a deleted row";
  ASSERT_EQ(0, add_row(t, {{"K", i32(5)}}));
  EXPECT_EQ(keys(), (std::vector<int>{0, 10, 30, 40, 5})) << "an added row comes last";
  // Five rows have the numbers 0 to 4. keys stops at whatever error it meets, so the exact code is
  // checked here.
  EXPECT_EQ(key_at(5), -1000 - SR_EROWINDEX);
  // Inside a batch of the reading handle's own store its uncommitted rows show; once the batch
  // is abandoned they are gone again, also when the counter of changes comes back to a value
  // it had inside the batch.
  ASSERT_EQ(0, sr_begin_changes(t));
  ASSERT_EQ(0, add_row(t, {{"K", i32(7)}}));
  EXPECT_EQ(keys(), (std::vector<int>{0, 10, 30, 40, 5, 7})) << "inside the batch";
  ASSERT_EQ(0, sr_abort_changes(t));
  EXPECT_EQ(keys(), (std::vector<int>{0, 10, 30, 40, 5})) << "after the batch was abandoned";
  // Key 7 inside the batch and key 8 after it both take row number 5 and each count as one change.
  // A handle that went by the counter alone could go on serving the abandoned row.
  ASSERT_EQ(0, add_row(t, {{"K", i32(8)}}));
  EXPECT_EQ(keys(), (std::vector<int>{0, 10, 30, 40, 5, 8}))
      << "a change after the abandoned batch";
}

TEST_F(TableTest, DeleteTable) {
  sr_table_handle t = create("/t", {{"K", QK_INT32, SR_QUAL_PK}});
  ASSERT_EQ(0, add_row(t, {{"K", i32(1)}}));
  // The table is deleted by its path while t is still open on it. An open handle does not prevent
  // the delete; it is refused at its next use.
  ASSERT_EQ(0, sr_delete_table(tree, "/t"));
  EXPECT_EQ(SR_ENOTABLE, sr_delete_table(tree, "/t"));
  EXPECT_EQ(SR_ENOTABLE, add_row(t, {{"K", i32(2)}}));
  // A new table of the same name is not reached through the old handle.
  sr_table_handle n = create("/t", {{"K", QK_INT32, SR_QUAL_PK}});
  EXPECT_EQ(0u, rows(n));
  // The same call as before the new table was made, with the same result: the handle stays tied to
  // the deleted table and not to its path.
  EXPECT_EQ(SR_ENOTABLE, add_row(t, {{"K", i32(2)}}));
  ASSERT_EQ(0, sr_create_directory(tree, "/dir", 1, 0));
  // A directory is not taken for a table here, and the answer is the same as for a path with no
  // table.
  EXPECT_EQ(SR_ENOTABLE, sr_delete_table(tree, "/dir"));
}

// A table deleted inside a batch that is then abandoned is there again, and the handles that
// added and read its rows before (keeping their statements) go on adding and reading them.
TEST_F(TableTest, TableDeletedInAnAbandonedBatchKeepsItsRows) {
  sr_table_handle t = create("/t", {{"K", QK_INT32, SR_QUAL_PK}, {"N", QK_UINT32}});
  ASSERT_EQ(0, add_row(t, {{"K", i32(1)}, {"N", u32(10)}}));
  EXPECT_EQ(10u, field(t, 1, "N").v.val_uint32);
  // The second round adds key 100 before the delete, so the abort has to bring back the table and
  // also drop a row that was written to it.
  for (bool batch_of_rows : {false, true}) {
    SCOPED_TRACE(batch_of_rows ? "rows added in the batch before the delete" : "delete alone");
    ASSERT_EQ(0, sr_begin_changes(t));
    if (batch_of_rows) {
      ASSERT_EQ(0, add_row(t, {{"K", i32(100)}, {"N", u32(0)}}));
    }
    ASSERT_EQ(0, sr_delete_table(tree, "/t"));
    // Within the batch the delete already counts for the old handle, so t must change from working
    // to refused and back to working after the abort.
    EXPECT_EQ(SR_ENOTABLE, add_row(t, {{"K", i32(101)}}));
    ASSERT_EQ(0, sr_abort_changes(t));
  }
  ASSERT_EQ(0, add_row(t, {{"K", i32(2)}, {"N", u32(20)}})) << current_error_text();
  EXPECT_EQ(2u, rows(t));
  EXPECT_EQ(10u, field(t, 1, "N").v.val_uint32);
  EXPECT_EQ(20u, field(t, 2, "N").v.val_uint32);
  // The old key is still known as taken, so the rows came back together with the check on their
  // keys. Key 100 on the next line was only ever in the abandoned batch.
  EXPECT_EQ(SR_EDUPKEY, add_row(t, {{"K", i32(1)}}));
  EXPECT_EQ(SR_EKEYNOTFOUND, set_by_key(t, i32(100), {{"N", u32(1)}}));
}

// A process that goes through more tables than the store keeps statements for: every table
// still reads and changes as it should, in one transaction and out of it.
TEST_F(TableTest, ManyTablesInTurn) {
  constexpr int kTables = 200;  // six statements each at least
  std::vector<sr_table_handle> ts;
  for (int i = 0; i < kTables; ++i)
    ts.push_back(create(("/t" + std::to_string(i)).c_str(),
                        {{"K", QK_INT32, SR_QUAL_PK}, {"N", QK_INT32}, {"S", QK_CHAR_PTR}}));
  // The first pass adds key 0 to each table and the second adds key 1. By the second pass the
  // tables are used again after 199 others have had their turn.
  for (int pass = 0; pass < 2; ++pass) {
    // A transaction begun on the first table covers the adds to all 200, since they are in one
    // store.
    ASSERT_EQ(0, sr_begin_changes(ts[0]));
    for (int i = 0; i < kTables; ++i)
      ASSERT_EQ(0, add_row(ts[size_t(i)], {{"K", i32(pass)}, {"N", i32(i)}, {"S", str("x")}}))
          << i << ": " << current_error_text();
    ASSERT_EQ(0, sr_commit_changes(ts[0]));
    for (int i = 0; i < kTables; ++i) {
      sr_table_handle r = 0;
      const char* k[] = {"K"};
      // Each row of table i has N equal to i, so the selection finds all rows of its table, pass +
      // 1 of them. A statement that went to another table would find none.
      ASSERT_EQ(0, sr_select(ts[size_t(i)], k, 1, &r, ("N == " + std::to_string(i)).c_str()));
      EXPECT_EQ(uint32_t(pass + 1), rows(r)) << i;
      // Closed here and not pushed onto tables, or 400 result tables would stay open until the end
      // of the test.
      sr_close_table(r);
      EXPECT_TRUE(same(i32(i), field(ts[size_t(i)], pass, "N"))) << i;
      EXPECT_EQ(uint32_t(pass + 1), rows(ts[size_t(i)])) << i;
      qk_value_t v = sr_zero_value();
      // Key 0 was added first and key 1 second, so the row number equals the key and pass serves
      // for both.
      ASSERT_EQ(0, sr_get_field_by_index(ts[size_t(i)], uint32_t(pass), "K", &v));
      EXPECT_EQ(pass, v.val_int32) << i;
    }
  }
}

}  // namespace
