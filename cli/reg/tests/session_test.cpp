// A new user's session with the registry commands, from an empty tree to an empty tree again,
// every step's output exactly as the commands print it. The catalog files of an installed node
// are in place, so the texts come from "srcli.cat".
#include "cli/reg/tests/reg_fixture.h"

namespace {

using namespace regtest;

// State passes from one step to the next in the registry tree and not in this class, so a step's
// expected text depends on the steps above it in the same test. The root directory comes from the
// base fixture.
class Session : public RegTest {
 protected:
  // A failed assertion in SetUp is fatal, so gtest skips the test body. A stage that can't be
  // installed then shows as one failure here instead of a text mismatch in the error cases.
  void SetUp() override { ASSERT_TRUE(qk::testing::install_stage(root.dir())); }
};

// What an Owner column prints when no handle was given. The double quotes are part of the output:
// the rows beta and gamma show them, while the handle set in alpha is printed without quotes.
const char* const kNullHandle = "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"";

// The steps form one chain and can't be reordered. Rows alpha, beta and gamma start with Count 4,
// 1 (the default) and 9, and Info levels 2, 0 and 3. The change by key lifts beta to 7. The
// selection "Info.Level >= 2" then sets Load to 2 in alpha and gamma, and beta keeps 1.25. At the
// removal all three names match '*a', but gamma's 9 fails "Count < 8", so gamma alone is left.
TEST_F(Session, DirectoryTableRowsChangesAndRemoval) {
  // Each entry gives a title, the arguments, the expected standard output, the expected error
  // output and the exit status, with environment settings as an optional last field. An ERROR line
  // repeats the operand, then gives the status, the registry call, its error number and the
  // message. The call is empty and the number 0 for the bad structured value. The std::string
  // around kNullHandle is needed because two character pointers can't be added.
  std::vector<Case> steps = {
      {"make a directory", {"regmkdir-api", "/Demo"}, "", "", 0},
      {"make a table with typed columns",
       {"regmktbl-api",
        "/Demo/Hosts::col::Name::type::char_ptr::qual::pk::col::Count::type::uint32::def::1"
        "::col::Load::type::float64::col::Addrs::type::char_ptr_array"
        "::col::Owner::type::rsrc_handle_ptr"
        "::col::Info::type::sd_ptr::sd_defn::name::Level::type::int32::name::Note::type::char_ptr"
        "::::def::[0,none]"},
       "",
       "",
       0},
      {"the directory lists the table", {"regls-api", "/Demo"}, "Hosts\n", "", 0},
      {"the new table is empty",
       {"reglstbldef-api", "-M", "/Demo/Hosts"},
       "TableName::Hosts::number_of_columns::7::number_of_rows::0::table_change_counter::0\n",
       "",
       0},
      {"add a row with every column",
       {"regmkrow-api",
        "/Demo/Hosts::Name::alpha::Count::4::Load::0.5::Addrs::{10.0.0.1,10.0.0.2}"
        "::Owner::0x0001 0xffff 0x1 0x2 0x3 0x4::Info::[2,main room]"},
       "",
       "",
       0},
      {"add a row with defaults",
       {"regmkrow-api", "/Demo/Hosts::Name::beta::Load::1.25"},
       "",
       "",
       0},
      {"add a row whose text needs quotes",
       {"regmkrow-api", "/Demo/Hosts::Name::gamma::Count::9::Info::[3,\"x,y\"]"},
       "",
       "",
       0},
      {"a bad structured value is refused",
       {"regmkrow-api", "/Demo/Hosts::Name::delta::Info::[1,a,b]"},
       "",
       "ERROR::/Demo/Hosts::Name::delta::Info::[1,a,b]::5::::0::regmkrow-api: 2607-359 The "
       "structured data value \",b]\" does not have valid syntax.\n",
       5},
      {"a key used twice is refused",
       {"regmkrow-api", "/Demo/Hosts::Name::beta"},
       "",
       "ERROR::/Demo/Hosts::Name::beta::5::sr_add_row::406::regmkrow-api: 2607-454 Duplicate "
       "primary key column value found.\n",
       5},
      {"list the table",
       {"reglstbl-api", "-s", "/Demo/Hosts"},
       "alpha::4::0.500000::{10.0.0.1,10.0.0.2}::0x0001 0xffff 0x00000001 0x00000002 0x00000003 "
       "0x00000004::[2,main room]\n"
       "beta::1::1.250000::{}::" +
           std::string(kNullHandle) +
           "::[0,none]\n"
           "gamma::9::0.000000::{}::" +
           kNullHandle + "::[3,\"x,y\"]\n",
       "",
       0},
      {"list its definition",
       {"reglstbldef-api", "/Demo/Hosts"},
       "TableName::Hosts::number_of_columns::7::number_of_rows::3::table_change_counter::3\n"
       "col::Name::type::char_ptr::qual::pk::def::\n"
       "col::Count::type::uint32::qual::st::def::1\n"
       "col::Load::type::float64::qual::st::def::0.000000\n"
       "col::Addrs::type::char_ptr_array::qual::st::def::{}\n"
       "col::Owner::type::rsrc_handle_ptr::qual::st::def::" +
           std::string(kNullHandle) +
           "\n"
           "col::Info::type::sd_ptr::qual::st::def::[0,none]\n",
       "",
       0},
      {"list chosen columns of chosen rows, relative to the current directory",
       {"reglstbl-api", "-m", "-n", "-s", "Hosts::Count > 1::Name::Count"},
       "Hosts::Name::alpha::Count::4\nHosts::Name::gamma::Count::9\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/Demo"}},
      {"change fields by key",
       {"regchfld-api", "-k", "/Demo/Hosts::Name::beta::::Count::7::Addrs::{b1}"},
       "",
       "",
       0},
      {"change fields by selection",
       {"regchfld-api", "-s", "/Demo/Hosts::Info.Level >= 2::Load::2"},
       "",
       "",
       0},
      {"a missing key is reported",
       {"regchfld-api", "-k", "/Demo/Hosts::Name::omega::::Count::1"},
       "",
       "ERROR::/Demo/Hosts::Name::omega::::Count::1::5::sr_set_fields_by_key::405::regchfld-api: "
       "2607-462 The key value was not found in the table.\n",
       5},
      {"the changes are there",
       {"reglstbl-api", "-D", "|", "-s", "/Demo/Hosts::::Name::Count::Load::Addrs"},
       "alpha|4|2.000000|{10.0.0.1,10.0.0.2}\nbeta|7|1.250000|{b1}\ngamma|9|2.000000|{}\n",
       "",
       0},
      {"add a column", {"regmkcol-api", "/Demo/Hosts::col::Zone::type::int32::def::-1"}, "", "", 0},
      {"existing rows have its default",
       {"reglstbl-api", "-s", "/Demo/Hosts::Name == 'beta'::Name::Zone"},
       "beta::-1\n",
       "",
       0},
      {"remove rows", {"regrmrow-api", "-s", "/Demo/Hosts::Name ?= '*a' && Count < 8"}, "", "", 0},
      {"what is left", {"reglstbl-api", "-s", "/Demo/Hosts::::Name"}, "gamma\n", "", 0},
      {"the change counter counted every change",
       {"reglstbldef-api", "-M", "/Demo/Hosts"},
       "TableName::Hosts::number_of_columns::8::number_of_rows::1::table_change_counter::8\n",
       "",
       0},
      {"a directory that is not empty stays",
       {"regrmdir-api", "/Demo"},
       "",
       "ERROR::/Demo::5::sr_delete_directory::201::regrmdir-api: 2607-442 Directory /Demo is not "
       "empty, it will not be removed.\n",
       5},
      {"remove the table", {"regrmtbl-api", "/Demo/Hosts"}, "", "", 0},
      {"the directory is empty", {"regls-api", "/Demo"}, "", "", 0},
      {"remove the directory", {"regrmdir-api", "/Demo"}, "", "", 0},
      {"the tree is empty", {"regls-api", "/"}, "", "", 0},
  };
  // Two expected counts need care when a step is added. number_of_columns is one more than the
  // columns declared: six give 7, and Zone makes it 8. The change counter is 3 after three good
  // rows although two more were refused, and it must reach 8 by the last definition listing.
  check_all(steps);
}

// Covers what the first test leaves out: listing and removing a tree that has content below its
// top level.
TEST_F(Session, RecursiveListingAndRemoval) {
  // With -p the missing parents /A and /A/B are made too. C stays empty, so the listing must show
  // a directory that holds nothing.
  ok({"regmkdir-api", "-p", "/A/B/C"});
  ok({"regmktbl-api", "/A/T1::col::K::type::ui::qual::PK"});
  ok({"regmktbl-api", "/A/B/T2::col::K::type::ui::qual::PK"});
  // Names are relative to the listed directory, directories end in a slash, and the content of B
  // comes before T1. The last listing shows that -R took the tables and /A itself, where the plain
  // form refuses a directory that isn't empty.
  check_all({
      {"one level", {"regls-api", "/A"}, "B/\nT1\n", "", 0},
      {"every level", {"regls-api", "-R", "/A"}, "B/\nB/C/\nB/T2\nT1\n", "", 0},
      {"remove it all", {"regrmdir-api", "-R", "/A"}, "", "", 0},
      {"gone", {"regls-api", "/"}, "", "", 0},
  });
}

}  // namespace
