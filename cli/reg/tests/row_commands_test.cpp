// Usage and error cases of regmkrow-api, regrmrow-api and regchfld-api.
#include "cli/reg/tests/reg_fixture.h"

namespace {

using namespace regtest;

// Runs the commands that add, remove and change rows of one table, /D/T, and compares their
// output, error text and exit code exactly. SetUp() makes the table and two rows; each test then
// works through a list of good and refused requests in order, and finally lists the table with
// reglstbl-api. That listing is half of the check: the refused requests name keys or values that
// would show up in it had anything been stored. When a case is added, its effect must be carried
// into the listing at the end of the test.
class RowCommands : public RegTest {
 protected:
  // The directory, the table and the rows must be made in this order, since each needs the one
  // before.
  void SetUp() override {
    ok({"regmkdir-api", "/D"});
    // Columns of different kinds, so that one row can exercise the value syntax of each. Info is a
    // structured column with the elements Level and Note, and the four colons at the end close its
    // element list. Key is the primary key, which the missing key, duplicate key and change by key
    // cases rely on.
    ok({"regmktbl-api",
        "/D/T::col::Key::type::int32::qual::pk::col::Name::type::char_ptr::col::Count::type::uint32"
        "::col::Nums::type::int32_array::col::Bin::type::binary_ptr::col::H::type::rsrc_handle_ptr"
        "::col::Info::type::sd_ptr::sd_defn::name::Level::type::int32::name::Note::type::char_ptr::"
        "::"});
    // The counts 3 and 5 lie on either side of the selection Count > 4 in Regchfld.
    ok({"regmkrow-api", "/D/T::Key::1::Name::one::Count::3"});
    ok({"regmkrow-api", "/D/T::Key::2::Name::two::Count::5"});
  }
  // The empty field between the table and the columns is the selection, and leaving it empty lists
  // every row. Only standard output is returned, so a listing that fails shows up as a text that
  // differs from the expected one.
  std::string rows(const std::string& cols = "Key::Name::Count") {
    return run({"reglstbl-api", "-s", "/D/T::::" + cols}).out;
  }
};

// Each \\n here is a backslash and the letter n, not a line break: the command writes the
// message's line breaks that way, which keeps the ERROR record on one line.
const char* const kHandleText =
    "2607-357 A resource handle must be entered using the following format:\\n\"0x0000 0x0000 "
    "0x00000000 0x00000000 0x00000000 0x00000000\" \\ninstead of: \\n\"1 2 3\".";

// A fault the command finds itself, such as an unknown column or a bad value, leaves the call
// field empty and the code 0, as in ::5::::0::. A fault found by the registry names the call and
// its code, as in ::5::sr_add_row::406::.
TEST_F(RowCommands, Regmkrow) {
  const std::string u = usage("regmkrow-api");
  // The refused values all use key 5, and no row 5 may appear in the listing below. Key 3 is first
  // named in a command refused for its second operand, so the later request that makes row 3 also
  // shows that nothing was stored then. With -I and a bar as separator, a::b is one plain value.
  // Rows 4 and 6 are given no Count and list it as 0.
  check_all({
      {"help", {"regmkrow-api", "-h"}, u, "", 0},
      {"no operand", {"regmkrow-api"}, u, "", 0},
      {"unknown option",
       {"regmkrow-api", "-s", "/D/T"},
       u,
       "regmkrow-api: invalid option -- 's'\n",
       3},
      {"second operand",
       {"regmkrow-api", "/D/T::Key::3", "x"},
       "",
       "regmkrow-api: 2607-003 Not a recognized operand: x\n",
       4},
      {"a separator and no pairs: usage, nothing touched", {"regmkrow-api", "/D/T::"}, u, "", 0},
      {"no separator",
       {"regmkrow-api", "/D/T"},
       u,
       "regmkrow-api: 2607-018 No column data given.\n",
       5},
      {"empty table name",
       {"regmkrow-api", "::Key::1"},
       u,
       "regmkrow-api: 2607-003 Not a recognized operand: ::Key::1\n",
       4},
      {"a row with two fields", {"regmkrow-api", "/D/T::Name::abc::Count::3::Key::3"}, "", "", 0},
      {"every kind of value",
       {"regmkrow-api",
        "/D/T::Key::4::Nums::{1,2}::Bin::0xBEEF::H::0x1 0x2 3 4 5 "
        "6::Info::[7,a::b]::Name::\"q,\\\"\""},
       "",
       "",
       0},
      {"unknown column",
       {"regmkrow-api", "/D/T::Key::5::Nope::1"},
       "",
       "ERROR::/D/T::Key::5::Nope::1::5::::0::regmkrow-api: 2607-228 Column name Nope was not "
       "found in the table.\n",
       5},
      {"no key value",
       {"regmkrow-api", "/D/T::Name::x"},
       "",
       "ERROR::/D/T::Name::x::5::sr_add_row::404::regmkrow-api: 2607-452 A primary key column "
       "value "
       "for table /D/T must be specified.\n",
       5},
      {"key in use",
       {"regmkrow-api", "/D/T::Key::1"},
       "",
       "ERROR::/D/T::Key::1::5::sr_add_row::406::regmkrow-api: 2607-454 Duplicate primary key "
       "column value found.\n",
       5},
      {"a bad binary",
       {"regmkrow-api", "/D/T::Key::5::Bin::0xabc"},
       "",
       "ERROR::/D/T::Key::5::Bin::0xabc::5::::0::regmkrow-api: 2607-358 The binary value \"0xabc\" "
       "is not valid.\n",
       5},
      {"a bad array",
       {"regmkrow-api", "/D/T::Key::5::Nums::{1;2}"},
       "",
       "ERROR::/D/T::Key::5::Nums::{1;2}::5::::0::regmkrow-api: 2607-360 The array value \";2}\" "
       "does not have valid syntax.\n",
       5},
      {"a bad handle: its newlines written as backslash and n",
       {"regmkrow-api", "/D/T::Key::5::H::1 2 3"},
       "",
       std::string("ERROR::/D/T::Key::5::H::1 2 3::5::::0::regmkrow-api: ") + kHandleText + "\n",
       5},
      {"a structured value short of elements",
       {"regmkrow-api", "/D/T::Key::5::Info::[5]"},
       "",
       "ERROR::/D/T::Key::5::Info::[5]::5::::0::regmkrow-api: 2607-359 The structured data value "
       "\"]\" does not have valid syntax.\n",
       5},
      {"a string without its closing quote",
       {"regmkrow-api", "/D/T::Key::5::Name::'open"},
       "",
       "ERROR::/D/T::Key::5::Name::'open::5::::0::regmkrow-api: 2607-241 The string value 'open "
       "does not have a closing quote.\n",
       5},
      {"table missing",
       {"regmkrow-api", "/D/none::Key::1"},
       "",
       "ERROR::/D/none::Key::1::5::sr_open_table::400::regmkrow-api: 2607-015 Table /D/none not "
       "found.\n",
       5},
      {"another separator, relative, verbose",
       {"regmkrow-api", "-V", "-I", "|", "T|Key|6|Name|a::b"},
       "Command line input:\nT|Key|6|Name|a::b\n" + env_display("/D") + "Making rows in table T.\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/D"}},
  });
  // A backslash before a quote prints doubled, as a selection would read it.
  EXPECT_EQ("1::one::3\n2::two::5\n3::abc::3\n4::q,\\\\\"::0\n6::a::b::0\n", rows());
  // Values are listed in one fixed form, not as typed: 0xBEEF comes back in lower case, and the
  // handle 0x1 0x2 3 4 5 6 as two numbers of four hex digits and four of eight. The a::b inside
  // the brackets shows that a separator within a structured value does not split the request.
  EXPECT_EQ(
      "4::{1,2}::0xbeef::0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006::[7,a::b]\n",
      run({"reglstbl-api", "-s", "/D/T::Key == 4::Key::Nums::Bin::H::Info"}).out);
}

// Only the first separator counts: whatever follows the table name is the selection. From
// /D/T::a::b the selection is a::b, and the registry complains about the column a.
TEST_F(RowCommands, Regrmrow) {
  const std::string u = usage("regrmrow-api");
  // The removing case comes last because it takes row 1 away. Its separator is a bar, yet the ||
  // inside the selection survives, as only the first bar splits the operand. No row is named x::y,
  // so just row 1 matches.
  check_all({
      {"help", {"regrmrow-api", "-h"}, u, "", 0},
      {"no -s", {"regrmrow-api"}, u, "", 0},
      {"unknown option",
       {"regrmrow-api", "-k", "/D/T::Key == 1"},
       u,
       "regrmrow-api: invalid option -- 'k'\n",
       3},
      {"positional operand",
       {"regrmrow-api", "-s", "/D/T::Key == 1", "x"},
       "",
       "regrmrow-api: 2607-003 Not a recognized operand: x\n",
       4},
      {"no selection",
       {"regrmrow-api", "-s", "/D/T"},
       u,
       "regrmrow-api: 2607-393 Selection string is required for this command.\n",
       5},
      {"an empty selection",
       {"regrmrow-api", "-s", "/D/T::"},
       u,
       "regrmrow-api: 2607-393 Selection string is required for this command.\n",
       5},
      {"empty table name",
       {"regrmrow-api", "-s", "::Key == 1"},
       u,
       "regrmrow-api: 2607-003 Not a recognized operand: ::Key == 1\n",
       4},
      {"the selection is all the rest",
       {"regrmrow-api", "-s", "/D/T::a::b"},
       "",
       "ERROR::/D/T::a::b::1::sr_delete_rows::410::sr_delete_rows: The column a is not in the "
       "table /SR/D/T.\n",
       1},
      {"nothing matches",
       {"regrmrow-api", "-s", "/D/T::Key > 10"},
       "",
       "ERROR::/D/T::Key > 10::5::sr_delete_rows::411::regrmrow-api: 2607-392 No rows were found "
       "to satisfy the selection criteria.\n",
       5},
      {"table missing",
       {"regrmrow-api", "-s", "/D/none::Key == 1"},
       "",
       "ERROR::/D/none::Key == 1::5::sr_open_table::400::regrmrow-api: 2607-015 Table /D/none not "
       "found.\n",
       5},
      {"remove, verbose, another separator",
       {"regrmrow-api", "-V", "-I", "|", "-s", "/D/T|Key == 1 || Name == 'x::y'"},
       "\nCommand Line Input:\n/D/T|Key == 1 || Name == 'x::y'\n\n" + env_display() +
           "Attempting to remove rows corresponding to Key == 1 || Name == 'x::y' from table "
           "/D/T.\n",
       "",
       0},
  });
  // Row 2 must survive every case. Row 1 was still there for the last one, which would otherwise
  // have reported that no rows were found.
  EXPECT_EQ("2::two::5\n", rows());
}

// With -k a doubled separator divides the key from the changes, :::: by default and || with -I and
// a bar. With -s the selection ends at the next separator.
TEST_F(RowCommands, Regchfld) {
  // A third row, so that the change by selection has two rows to reach: Count > 4 matches 5 and 9,
  // but not the 3 of row 1.
  ok({"regmkrow-api", "/D/T::Key::3::Name::three::Count::9"});
  const std::string u = usage("regchfld-api");
  // Options act in the order given, so -I changes the splitting only of a -k that follows it. A
  // selection that matches nothing is a success here, whereas regrmrow-api exits with 5. In the
  // refused changes to row 1 the good pair Name::x comes before the bad one, which shows that no
  // change is made until the whole request has been read.
  check_all({
      {"help", {"regchfld-api", "-h"}, u, "", 0},
      {"no request", {"regchfld-api"}, u, "", 0},
      {"unknown option",
       {"regchfld-api", "-m", "-k", "/D/T::Key::1::::Name::x"},
       u,
       "regchfld-api: invalid option -- 'm'\n",
       3},
      {"both forms: nothing done",
       {"regchfld-api", "-k", "/D/T::Key::1::::Name::x", "-s", "/D/T::Key == 1::Name::x"},
       u,
       "",
       0},
      {"positional operand",
       {"regchfld-api", "-k", "/D/T::Key::1::::Name::x", "more"},
       "",
       "regchfld-api: 2607-003 Not a recognized operand: more\n",
       4},
      {"no double separator",
       {"regchfld-api", "-k", "/D/T::Key::5"},
       u,
       "regchfld-api: 2607-465 Incorrect format for key column definition Key::5.\n",
       5},
      {"no separator",
       {"regchfld-api", "-k", "/D/T"},
       u,
       "regchfld-api: 2607-018 No column data given.\n",
       5},
      {"no pairs",
       {"regchfld-api", "-k", "/D/T::Key::5::::"},
       "",
       "ERROR::::5::::0::regchfld-api: 2607-018 No column data given.\n",
       5},
      {"empty table name",
       {"regchfld-api", "-k", "::Key::5::::Name::x"},
       u,
       "regchfld-api: 2607-003 Not a recognized operand: ::Key::5::::Name::x\n",
       4},
      {"-I after -k does not change how it was split",
       {"regchfld-api", "-k", "/D/T|Key|1||||Name|x", "-I", "|"},
       u,
       "regchfld-api: 2607-018 No column data given.\n",
       5},
      {"selection form without its second separator",
       {"regchfld-api", "-s", "/D/T::Key == 1"},
       u,
       "regchfld-api: 2607-018 No column data given.\n",
       5},
      {"change by key",
       {"regchfld-api", "-I", "|", "-k", "/D/T|Key|1||Name|uno|Nums|{1,1}"},
       "",
       "",
       0},
      {"change by selection",
       {"regchfld-api", "-s", "/D/T::Count > 4::Count::7::Info::[1,a::b]"},
       "",
       "",
       0},
      {"a selection that matches nothing",
       {"regchfld-api", "-s", "/D/T::Count > 100::Name::x"},
       "",
       "",
       0},
      {"unknown column: nothing changed",
       {"regchfld-api", "-k", "/D/T::Key::1::::Name::x::Nope::1"},
       "",
       "ERROR::/D/T::Key::1::::Name::x::Nope::1::5::::0::regchfld-api: 2607-228 Column name Nope "
       "was not found in the table.\n",
       5},
      {"unknown key column",
       {"regchfld-api", "-k", "/D/T::Nope::1::::Name::x"},
       "",
       "ERROR::/D/T::Nope::1::::Name::x::5::::0::regchfld-api: 2607-228 Column name Nope was not "
       "found in the table.\n",
       5},
      {"key not found",
       {"regchfld-api", "-k", "/D/T::Key::8::::Name::x"},
       "",
       "ERROR::/D/T::Key::8::::Name::x::5::sr_set_fields_by_key::405::regchfld-api: 2607-462 The "
       "key value was not found in the table.\n",
       5},
      {"a bad value: nothing changed",
       {"regchfld-api", "-k", "/D/T::Key::1::::Name::x::Nums::{1;2}"},
       "",
       "ERROR::/D/T::Key::1::::Name::x::Nums::{1;2}::5::::0::regchfld-api: 2607-360 The array "
       "value \";2}\" does not have valid syntax.\n",
       5},
      {"table missing",
       {"regchfld-api", "-s", "/D/none::Key == 1::Name::x"},
       "",
       "ERROR::/D/none::Key == 1::Name::x::5::sr_open_table::400::regchfld-api: 2607-015 Table "
       "/D/none not found.\n",
       5},
      {"a bad selection",
       {"regchfld-api", "-s", "/D/T::Nope == 1::Name::x"},
       "",
       "ERROR::/D/T::Nope == 1::Name::x::1::sr_select::410::sr_select: The column Nope is not in "
       "the table /SR/D/T.\n",
       1},
      {"verbose, relative",
       {"regchfld-api", "-V", "-k", "T::Key::3::::Name::tres"},
       env_display("/D") + "Changing fields in table T (T).\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/D"}},
  });
  // Row 1 has the name and array set by key, and no x from the refused requests. Rows 2 and 3 have
  // the count 7 and the Info value set by selection, and row 3 also its new name from the
  // relative, verbose case. Fields never set list as {} and [].
  EXPECT_EQ("1::uno::3::{1,1}::[]\n2::two::7::{}::[1,a::b]\n3::tres::7::{}::[1,a::b]\n",
            rows("Key::Name::Count::Nums::Info"));
}

// A change by selection goes on to the remaining rows after one fails, so the exit code must not
// simply be that of the last row.
TEST_F(RowCommands, RegchfldReportsARowThatFailedBeforeOneThatDidNot) {
  // Holds the key that the other two rows are then told to take. It is given no Count, hence the 0
  // in the final listing.
  ok({"regmkrow-api", "/D/T::Key::3::Name::three"});
  // Rows 1 and 2 cannot take the key 3 (row 3 has it); row 3, changed last, keeps it.
  check({"a failed row is not hidden by the last one",
         {"regchfld-api", "-s", "/D/T::Key > 0::Key::3"},
         "",
         "ERROR::/D/T::Key > 0::Key::3::1::sr_set_fields_by_key::406::sr_set_fields_by_key: A row "
         "of the table /SR/D/T already has that key value.\n",
         1});
  // Nothing moved: rows 1 and 2 keep their keys after the refusal, and row 3 was given the key it
  // already had.
  EXPECT_EQ("1::one::3\n2::two::5\n3::three::0\n", rows());
}

}  // namespace
