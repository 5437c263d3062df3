// Usage and error cases of regmktbl-api, regmkcol-api, reglstbl-api and reglstbldef-api.
#include "cli/reg/tests/reg_fixture.h"

namespace {

using namespace regtest;

// The four tests work on the same small table, /D/T, and their expected listings are written for
// its exact content. Regmkcol adds columns to it while Reglstbldef expects the original four, so
// each test needs a tree of its own.
class TableCommands : public RegTest {
 protected:
  // gtest runs this before each test. A change to the columns or rows here must be carried into
  // the expected listings, the definition texts and the counters in the tests below.
  void SetUp() override {
    ok({"regmkdir-api", "/D"});
    // The columns differ in type and in how their default arises: Name states "none", while the
    // others leave it out and get 0 or {} in the definition listing. Only Key has a qualifier; a
    // column without one is listed as "st".
    ok({"regmktbl-api",
        "/D/T::col::Key::type::int32::qual::pk::col::Name::type::char_ptr::def::none"
        "::col::Count::type::uint32::col::Nums::type::int32_array"});
    // This row sets all four columns, so its listing "1::abc::3::{1,2}" holds no default.
    ok({"regmkrow-api", "/D/T::Key::1::Name::abc::Count::3::Nums::{1,2}"});
    // Nums is left out, so the row lists {} there, and the name holds a space, which must come out
    // unquoted. Counts 3 and 5 both pass the selection "Count > 1" used later.
    ok({"regmkrow-api", "/D/T::Key::2::Name::x y::Count::5"});
  }
};

// The text without the program name, which each case puts in front, because regmktbl-api and
// regmkcol-api share it. It belongs to operands the command can't split into columns and comes
// with the usage text. The registry's refusal of a bad column has a similar text, but under
// another number and with two spaces before "with".
const char* const k013 =
    "2607-013 A column was specified with an invalid name, type, qualifier, or default value.\n";

// Later cases read back what earlier ones made: N, S and N4 are created and then listed with
// reglstbldef-api. N2 and N3 can be used again and again because every call that names them is
// refused. A new case that succeeds needs a name of its own, or the next one to use that name
// meets a table that already exists.
TEST_F(TableCommands, Regmktbl) {
  // Usage is expected on standard output even when the call fails, with the reason on the error
  // output. Help and a missing operand give the same text with status 0.
  const std::string u = usage("regmktbl-api");
  // Two kinds of refusal are kept apart. A malformed operand, such as the item "typ" or a handle
  // of three numbers instead of six, gives usage and a plain message. A well-formed one that the
  // registry refuses gives an ERROR line naming sr_create_table and no usage. Unknown type and
  // qualifier names fall in the second group. Type names are case-sensitive, as "Int32" is
  // refused, but "PK" and "pk" both work. In the structured column, "::::" ends the inner
  // definition, so the def after it belongs to column A.
  check_all({
      {"help", {"regmktbl-api", "-h"}, u, "", 0},
      {"no operand", {"regmktbl-api"}, u, "", 0},
      {"unknown option",
       {"regmktbl-api", "-p", "/D/N"},
       u,
       "regmktbl-api: invalid option -- 'p'\n",
       3},
      {"second operand",
       {"regmktbl-api", "/D/N", "x"},
       "",
       "regmktbl-api: 2607-003 Not a recognized operand: x\n",
       4},
      {"key and a string with a default",
       {"regmktbl-api",
        "/D/N::col::Key::type::int32::qual::PK::col::Name::type::char_ptr::def::none"},
       "",
       "",
       0},
      {"the string column is st",
       {"reglstbldef-api", "-p", "/D/N"},
       "col::Key::type::int32::qual::pk::def::0\ncol::Name::type::char_ptr::qual::st::def::none\n",
       "",
       0},
      {"a structured column whose definition ends at the double separator",
       {"regmktbl-api",
        "/D/"
        "S::col::K::type::ui::qual::pk::col::A::type::sd_ptr::sd_defn::name::x::type::int32::name::"
        "y"
        "::type::char_ptr::::def::[1,abc]"},
       "",
       "",
       0},
      {"its definition",
       {"reglstbldef-api", "-p", "/D/S::A"},
       "col::A::type::sd_ptr::qual::st::def::[1,abc]\n",
       "",
       0},
      {"unknown item",
       {"regmktbl-api", "/D/N2::col::K::typ::int32"},
       u,
       std::string("regmktbl-api: ") + k013,
       5},
      {"item before the first column",
       {"regmktbl-api", "/D/N2::type::int32::col::K"},
       u,
       std::string("regmktbl-api: ") + k013,
       5},
      {"an item without its value",
       {"regmktbl-api", "/D/N2::col::K::type::int32::col"},
       u,
       std::string("regmktbl-api: ") + k013,
       5},
      {"two names and one type",
       {"regmktbl-api", "/D/N2::col::K::type::sd::sd_defn::name::x::name::y::type::int32::::"},
       u,
       "regmktbl-api: 2607-352 Invalid structured data definition.\n",
       5},
      {"a bad binary default",
       {"regmktbl-api", "/D/N2::col::K::type::i::qual::pk::col::B::type::b::def::0xabc"},
       u,
       "regmktbl-api: 2607-358 The binary value \"0xabc\" is not valid.\n",
       5},
      {"a bad handle default",
       {"regmktbl-api", "/D/N2::col::K::type::i::qual::pk::col::B::type::rh::def::1 2 3"},
       u,
       "regmktbl-api: 2607-357 A resource handle must be entered using the following format:\n"
       "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n\"1 2 3\".\n",
       5},
      {"an empty table name",
       {"regmktbl-api", "::col::K::type::i"},
       u,
       "regmktbl-api: 2607-003 Not a recognized operand: ::col::K::type::i\n",
       4},
      {"exists",
       {"regmktbl-api", "/D/T::col::K::type::i::qual::pk"},
       "",
       "ERROR::/D/T::col::K::type::i::qual::pk::5::sr_create_table::204::regmktbl-api: 2607-402 "
       "Table /D/T could not be made because it already exists in the current System Registry "
       "working directory.\n",
       5},
      {"directory missing",
       {"regmktbl-api", "/X/T::col::K::type::i::qual::pk"},
       "",
       "ERROR::/X/T::col::K::type::i::qual::pk::5::sr_create_table::200::regmktbl-api: 2607-408 A "
       "directory in the path /X/T does not exist.\n",
       5},
      {"no key",
       {"regmktbl-api", "/D/N3::col::K::type::i"},
       "",
       "ERROR::/D/N3::col::K::type::i::5::sr_create_table::404::regmktbl-api: 2607-403 No primary "
       "key column specified for table /D/N3.\n",
       5},
      {"two keys",
       {"regmktbl-api", "/D/N3::col::K::type::i::qual::pk::col::L::type::i::qual::PK"},
       "",
       "ERROR::/D/"
       "N3::col::K::type::i::qual::pk::col::L::type::i::qual::PK::5::sr_create_table::406:"
       ":regmktbl-api: 2607-404 More than one primary key column specified.\n",
       5},
      {"a name twice",
       {"regmktbl-api", "/D/N3::col::K::type::i::qual::pk::col::K::type::s"},
       "",
       "ERROR::/D/"
       "N3::col::K::type::i::qual::pk::col::K::type::s::5::sr_create_table::402::regmktbl-"
       "api: 2607-405 Duplicate column name found in column definition data.\n",
       5},
      {"a type name not known",
       {"regmktbl-api", "/D/N3::col::K::type::Int32::qual::pk"},
       "",
       "ERROR::/D/N3::col::K::type::Int32::qual::pk::5::sr_create_table::35::regmktbl-api: "
       "2607-407 "
       "Invalid data type was specified.\n",
       5},
      {"a qualifier not known",
       {"regmktbl-api", "/D/N3::col::K::type::i::qual::pk::col::L::type::i::qual::key"},
       "",
       "ERROR::/D/"
       "N3::col::K::type::i::qual::pk::col::L::type::i::qual::key::5::sr_create_table::419:"
       ":regmktbl-api: 2607-406 A column was specified  with an invalid name, type, qualifier, or "
       "default value.\n",
       5},
      {"another separator",
       {"regmktbl-api", "-I", "|", "/D/N4|col|K|type|i|qual|pk|col|V|type|s|def|a::b"},
       "",
       "",
       0},
      {"its default kept the double colon",
       {"reglstbldef-api", "-p", "/D/N4::V"},
       "col::V::type::char_ptr::qual::st::def::a::b\n",
       "",
       0},
      {"verbose",
       {"regmktbl-api", "-V", "/D/N5::col::K::type::i::qual::pk"},
       env_display() + "Making table /D/N5 (/SR/D/N5).\n",
       "",
       0},
  });
}

// The columns added here stay in /D/T for the rest of the test: first Zone and Tag, then V in the
// last case. The refused cases in between therefore need names that are wrong for one reason only,
// and Name clashes with a column from SetUp.
TEST_F(TableCommands, Regmkcol) {
  const std::string u = usage("regmkcol-api");
  // The same registry error has its own message number here: 402 gives 2607-413, where
  // regmktbl-api gives 2607-405. The item "qual" is refused with usage, although regmktbl-api
  // takes it. Old rows get the new defaults at once, so row 1 lists "1::-5::", with nothing after
  // the last separator because Tag is an empty string. An operand without columns still reaches
  // sr_add_columns, whose own text is printed with status 1 instead of 5.
  check_all({
      {"help", {"regmkcol-api", "-h"}, u, "", 0},
      {"no operand", {"regmkcol-api"}, u, "", 0},
      {"unknown option",
       {"regmkcol-api", "-D", "x", "/D/T"},
       u,
       "regmkcol-api: invalid option -- 'D'\n",
       3},
      {"second operand",
       {"regmkcol-api", "/D/T", "x"},
       "",
       "regmkcol-api: 2607-003 Not a recognized operand: x\n",
       4},
      {"no qualifiers here",
       {"regmkcol-api", "/D/T::col::N::type::uint32::qual::PK"},
       u,
       std::string("regmkcol-api: ") + k013,
       5},
      {"add",
       {"regmkcol-api", "/D/T::col::Zone::type::int64::def::-5::col::Tag::type::s"},
       "",
       "",
       0},
      {"old rows have the defaults",
       {"reglstbl-api", "-s", "/D/T::::Key::Zone::Tag"},
       "1::-5::\n2::-5::\n",
       "",
       0},
      {"a name in the table",
       {"regmkcol-api", "/D/T::col::Name::type::s"},
       "",
       "ERROR::/D/T::col::Name::type::s::5::sr_add_columns::402::regmkcol-api: 2607-413 Duplicate "
       "column name found in column definition data.\n",
       5},
      {"a type name not known",
       {"regmkcol-api", "/D/T::col::New::type::x"},
       "",
       "ERROR::/D/T::col::New::type::x::5::sr_add_columns::35::regmkcol-api: 2607-415 Invalid data "
       "type was specified.\n",
       5},
      {"a bad name",
       {"regmkcol-api", "/D/T::col::9lives::type::s"},
       "",
       "ERROR::/D/T::col::9lives::type::s::5::sr_add_columns::419::regmkcol-api: 2607-414 A column "
       "was specified  with an invalid name, type, qualifier, or default value.\n",
       5},
      {"table missing",
       {"regmkcol-api", "/D/none::col::New::type::s"},
       "",
       "ERROR::/D/none::col::New::type::s::5::sr_open_table::400::regmkcol-api: 2607-015 Table "
       "/D/none not found.\n",
       5},
      {"directory missing",
       {"regmkcol-api", "/X/T::col::New::type::s"},
       "",
       "ERROR::/X/T::col::New::type::s::5::sr_open_table::200::regmkcol-api: 2607-016 A directory "
       "in the path /X/T does not exist.\n",
       5},
      {"no columns: the registry's own text",
       {"regmkcol-api", "/D/T"},
       "",
       "ERROR::/D/T::1::sr_add_columns::207::sr_add_columns: No column definition was given.\n",
       1},
      {"verbose, relative",
       {"regmkcol-api", "-V", "T::col::V::type::i"},
       env_display("/D") + "Input file: T\nTable: T.\nMaking new columns in table T (T).\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/D"}},
  });
}

// These cases read /D/T and never change it, so their order is free. The operand of -s is a table,
// then a selection, then column names; an empty selection, as in "/D/T::::Key", takes every row.
TEST_F(TableCommands, Reglstbl) {
  const std::string u = usage("reglstbl-api");
  // The place of an option matters. -I splits only an -s that follows it; given later, the whole
  // of "/D/T|Key == 1" is taken as a table name and isn't found. -D and -I refuse a flag as their
  // value, so a forgotten value ends with status 3. -D also changes the separator of ERROR lines.
  // A selection that matches no row is a success with no output. "Count >" has seven characters,
  // so the syntax error is reported at character 8, just past its end.
  check_all({
      {"help", {"reglstbl-api", "-h", "-s", "/D/T"}, u, "", 0},
      {"no -s", {"reglstbl-api", "-m"}, u, "", 0},
      {"unknown option",
       {"reglstbl-api", "-p", "-s", "/D/T"},
       u,
       "reglstbl-api: invalid option -- 'p'\n",
       3},
      {"positional operand",
       {"reglstbl-api", "-s", "/D/T", "x"},
       "",
       "reglstbl-api: 2607-003 Not a recognized operand: x\n",
       4},
      {"a -D that forgot its value",
       {"reglstbl-api", "-D", "-m", "-s", "/D/T"},
       u,
       "reglstbl-api: 2607-014 Improper usage of command line flag: -D\n",
       3},
      {"a -I that forgot its value",
       {"reglstbl-api", "-I", "-D", "-s", "/D/T"},
       u,
       "reglstbl-api: 2607-014 Improper usage of command line flag: -I\n",
       3},
      {"every row, every column",
       {"reglstbl-api", "-s", "/D/T"},
       "1::abc::3::{1,2}\n2::x y::5::{}\n",
       "",
       0},
      {"table names and column names",
       {"reglstbl-api", "-m", "-n", "-s", "/D/T::Count > 1::Name"},
       "/D/T::Name::abc\n/D/T::Name::x y\n",
       "",
       0},
      {"columns in the order asked, an empty name dropped",
       {"reglstbl-api", "-s", "/D/T::::Nums::Key::"},
       "{1,2}::1\n{}::2\n",
       "",
       0},
      {"no row matches", {"reglstbl-api", "-s", "/D/T::Key > 5"}, "", "", 0},
      {"output and input separators",
       {"reglstbl-api", "-I", "|", "-D", ",", "-s", "/D/T|Key < 2|Key|Name"},
       "1,abc\n",
       "",
       0},
      {"-I after -s does not split it",
       {"reglstbl-api", "-s", "/D/T|Key == 1", "-I", "|"},
       "",
       "ERROR::/D/T|Key == 1::5::sr_open_table::400::reglstbl-api: 2607-015 Table /D/T|Key == 1 "
       "not found.\n",
       5},
      {"empty table name",
       {"reglstbl-api", "-s", "::x"},
       u,
       "reglstbl-api: 2607-003 Not a recognized operand: ::x\n",
       4},
      {"table missing",
       {"reglstbl-api", "-s", "/D/none"},
       "",
       "ERROR::/D/none::5::sr_open_table::400::reglstbl-api: 2607-015 Table /D/none not found.\n",
       5},
      {"unknown column in the list",
       {"reglstbl-api", "-s", "/D/T::::Nope"},
       "",
       "ERROR::/D/T::::Nope::5::sr_select::410::reglstbl-api: 2607-362 Invalid column name "
       "specified "
       "in the column list for table /D/T.\n",
       5},
      {"a type mismatch",
       {"reglstbl-api", "-s", "/D/T::Name > 3"},
       "",
       "ERROR::/D/T::Name > 3::5::sr_select::416::reglstbl-api: 2607-363 There is a type mismatch "
       "in a column.\n",
       5},
      {"a selection that does not compile: the registry's own text",
       {"reglstbl-api", "-s", "/D/T::Count >"},
       "",
       "ERROR::/D/T::Count >::1::sr_select::412::sr_select: The selection \"Count >\" cannot be "
       "used. "
       "cu_comp_expr_1: 2613-001 The expression has a syntax error at character 8: \"\".\n",
       1},
      {"verbose, relative",
       {"reglstbl-api", "-V", "-s", "T::Key == 2::Name"},
       "\nCommand Line Input:\nT::Key == 2::Name\n\n" + env_display("/D") +
           "Listing information from table T (T).\nx y\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/D"}},
      {"ERROR lines use the output delimiter",
       {"reglstbl-api", "-D", "|", "-s", "/D/none"},
       "",
       "ERROR|/D/none|5|sr_open_table|400|reglstbl-api: 2607-015 Table /D/none not found.\n",
       5},
  });
}

// The summary and the column lines are built apart, so the cases for -M, for -p and for both can
// be checked against the same two strings.
TEST_F(TableCommands, Reglstbldef) {
  const std::string u = usage("reglstbldef-api");
  // The table appears by its last name, T, not by its path. The four columns of SetUp are counted
  // as 5, and the counter is 2 after the two rows added there.
  const std::string summary =
      "TableName::T::number_of_columns::5::number_of_rows::2::table_change_counter::2\n";
  // Each line has the form of a regmktbl-api column, in the order of creation. The qualifier and
  // default are printed even where SetUp gave none, so Count shows "st" and 0.
  const std::string cols =
      "col::Key::type::int32::qual::pk::def::0\n"
      "col::Name::type::char_ptr::qual::st::def::none\n"
      "col::Count::type::uint32::qual::st::def::0\n"
      "col::Nums::type::int32_array::qual::st::def::{}\n";
  // Giving both -p and -M is the same as giving neither. Chosen columns come in the order asked,
  // Nums before Key, and leave the summary as it is. An empty column name is an error here, even
  // at the end, while reglstbl-api drops it. In "/D/T::Key::Nope" the first name is good, yet
  // nothing is printed, so the names must be checked before any output. That ERROR line has an
  // empty call and number 0, like the bad structured value of regmkrow-api.
  check_all({
      {"help", {"reglstbldef-api", "-h"}, u, "", 0},
      {"no operand", {"reglstbldef-api", "-p"}, u, "", 0},
      {"unknown option",
       {"reglstbldef-api", "-m", "/D/T"},
       u,
       "reglstbldef-api: invalid option -- 'm'\n",
       3},
      {"second operand",
       {"reglstbldef-api", "/D/T", "x"},
       "",
       "reglstbldef-api: 2607-003 Not a recognized operand: x\n",
       4},
      {"both parts", {"reglstbldef-api", "/D/T"}, summary + cols, "", 0},
      {"the summary alone", {"reglstbldef-api", "-M", "/D/T"}, summary, "", 0},
      {"the columns alone", {"reglstbldef-api", "-p", "/D/T"}, cols, "", 0},
      {"both flags: both parts", {"reglstbldef-api", "-p", "-M", "/D/T"}, summary + cols, "", 0},
      {"chosen columns",
       {"reglstbldef-api", "-D", "|", "/D/T::Nums::Key"},
       "TableName|T|number_of_columns|5|number_of_rows|2|table_change_counter|2\n"
       "col|Nums|type|int32_array|qual|st|def|{}\ncol|Key|type|int32|qual|pk|def|0\n",
       "",
       0},
      {"a missing column name",
       {"reglstbldef-api", "/D/T::"},
       u,
       "reglstbldef-api: 2607-422 Column name is missing on the command line.\n",
       5},
      {"a missing last column name",
       {"reglstbldef-api", "/D/T::Key::"},
       u,
       "reglstbldef-api: 2607-422 Column name is missing on the command line.\n",
       5},
      {"empty table name",
       {"reglstbldef-api", "::Key"},
       u,
       "reglstbldef-api: 2607-003 Not a recognized operand: ::Key\n",
       4},
      {"unknown column: nothing printed",
       {"reglstbldef-api", "/D/T::Key::Nope"},
       "",
       "ERROR::/D/T::Key::Nope::5::::0::reglstbldef-api: 2607-228 Column name Nope was not found "
       "in the table.\n",
       5},
      {"table missing",
       {"reglstbldef-api", "/D/none"},
       "",
       "ERROR::/D/none::5::sr_open_table::400::reglstbldef-api: 2607-015 Table /D/none not "
       "found.\n",
       5},
      {"verbose",
       {"reglstbldef-api", "-V", "-M", "/D/T"},
       env_display() + "Listing table definition /D/T.\n" + summary,
       "",
       0},
  });
}

}  // namespace
