// Usage and error cases of regls-api, regmkdir-api, regrmdir-api and regrmtbl-api.
#include "cli/reg/tests/reg_fixture.h"

namespace {

using namespace regtest;

// Runs the commands that list, make and remove directories and that remove tables as separate
// programs, and compares output, error text and exit code exactly. Each test begins with the small
// tree that SetUp() builds and hands a list of cases to check_all(), which runs them in order on
// that one tree. A case may therefore depend on what an earlier one made or removed, so moving one
// can break those after it. Where a list ends with regls-api, that listing shows what the changes
// left behind and that the refusals left nothing. The lock cases also keep a second program
// running beside the command.
class DirCommands : public RegTest {
 protected:
  // Parents come before what they hold: with -p the first call makes both /D and /D/S, and /D must
  // be there before the table /D/T. /L/H is the table the lock cases hold, and /L is what must
  // remain at the top once Regrmdir has removed /D.
  void SetUp() override {
    ok({"regmkdir-api", "-p", "/D/S"});
    ok({"regmktbl-api", "/D/T::col::K::type::int32::qual::pk"});
    ok({"regmkdir-api", "/L"});
    ok({"regmktbl-api", "/L/H::col::K::type::char_ptr::qual::pk"});
  }
};

// A single path component of 256 characters, which regmkdir-api must refuse with registry code 31.
// It is used both in the operand and in the expected text, where it appears twice: in the request
// field and in the message.
const std::string kLong(256, 'n');

// The ERROR line holds the operand as typed, the exit code, the registry call, that call's code
// and the message. In ERROR::/none::5::sr_get_directory_list::200::... the command exits with 5
// because the call gave 200. Option -D replaces the :: between these fields.
TEST_F(DirCommands, Regls) {
  // These cases change nothing, so they do not depend on each other. A relative operand is joined
  // to QK_SR_CURRENT_DIRECTORY for the lookup and the message, while the request field keeps it as
  // typed: sub below /D is reported as /D/sub, and below / as /sub with one slash.
  check_all({
      {"help", {"regls-api", "-h"}, usage("regls-api"), "", 0},
      {"no operand", {"regls-api"}, usage("regls-api"), "", 0},
      {"unknown option",
       {"regls-api", "-x", "/D"},
       usage("regls-api"),
       "regls-api: invalid option -- 'x'\n",
       3},
      {"missing option value",
       {"regls-api", "-D"},
       usage("regls-api"),
       "regls-api: option requires an argument -- 'D'\n",
       3},
      {"second operand",
       {"regls-api", "/D", "extra"},
       "",
       "regls-api: 2607-003 Not a recognized operand: extra\n",
       4},
      {"directories with a slash, tables without", {"regls-api", "/D"}, "S/\nT\n", "", 0},
      {"empty directory", {"regls-api", "/D/S"}, "", "", 0},
      {"verbose on an empty directory: no listing line",
       {"regls-api", "-V", "/D/S"},
       "\nCommand Line Input:\n/D/S\n\n" + env_display(),
       "",
       0},
      {"verbose",
       {"regls-api", "-V", "/D"},
       "\nCommand Line Input:\n/D\n\n" + env_display() + "Listing directory /D\nS/\nT\n",
       "",
       0},
      {"missing directory",
       {"regls-api", "/none"},
       "",
       "ERROR::/none::5::sr_get_directory_list::200::regls-api: 2607-372 The directory /none does "
       "not exist.\n",
       5},
      {"output delimiter of the ERROR line",
       {"regls-api", "-D", "|", "/none"},
       "",
       "ERROR|/none|5|sr_get_directory_list|200|regls-api: 2607-372 The directory /none does not "
       "exist.\n",
       5},
      {"relative missing directory below the current one",
       {"regls-api", "sub"},
       "",
       "ERROR::sub::5::sr_get_directory_list::200::regls-api: 2607-372 The directory /D/sub does "
       "not exist.\n",
       5,
       {"QK_SR_CURRENT_DIRECTORY=/D"}},
      {"relative missing directory at the top",
       {"regls-api", "sub"},
       "",
       "ERROR::sub::5::sr_get_directory_list::200::regls-api: 2607-372 The directory /sub does not "
       "exist.\n",
       5,
       {"QK_SR_CURRENT_DIRECTORY=/"}},
      {"an empty current directory is the top",
       {"regls-api", "D"},
       "S/\nT\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY="}},
      {"relative to the current directory",
       {"regls-api", "S"},
       "",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/D"}},
      {"a missing current directory",
       {"regls-api", "S"},
       "",
       "ERROR::S::5::sr_change_current_directory::200::regls-api: 2607-016 A directory in the path "
       "/none does not exist.\n",
       5,
       {"QK_SR_CURRENT_DIRECTORY=/none"}},
      {"a table is not a directory: the registry's own text",
       {"regls-api", "/D/T"},
       "",
       "ERROR::/D/T::1::sr_get_directory_list::206::sr_get_directory_list: The path /SR/D/T is not "
       "valid: it is a table.\n",
       1},
      {"another tree home", {"regls-api", "/"}, "", "", 0, {"QK_SR_FS_HOME=/var/qk/other"}},
  });
}

// Exit code 5 goes with a message of the command's own (2607-...), and 1 with the registry's text
// passed through, as when /D/T is already a table. Usage errors give 3 for a bad option and 4 for
// a second operand.
TEST_F(DirCommands, Regmkdir) {
  // Order matters here. The two refused calls naming /N come before the one that makes it, which
  // would fail if either had left it behind, and the "exists" case needs it made. /X/Y is refused
  // first and then made with -p. The last listing holds no /M, no long name and no name with a
  // tab. In the control character case the request field repeats the raw tab, while the message
  // writes it as \x09.
  check_all({
      {"help", {"regmkdir-api", "-h"}, usage("regmkdir-api"), "", 0},
      {"no operand", {"regmkdir-api"}, usage("regmkdir-api"), "", 0},
      {"unknown option",
       {"regmkdir-api", "-R", "/N"},
       usage("regmkdir-api"),
       "regmkdir-api: invalid option -- 'R'\n",
       3},
      {"second operand",
       {"regmkdir-api", "/N", "/M"},
       "",
       "regmkdir-api: 2607-003 Not a recognized operand: /M\n",
       4},
      {"make", {"regmkdir-api", "/N"}, "", "", 0},
      {"exists",
       {"regmkdir-api", "/N"},
       "",
       "ERROR::/N::5::sr_create_directory::203::regmkdir-api: 2607-432 Directory /N already "
       "exists.\n",
       5},
      {"parent missing",
       {"regmkdir-api", "/X/Y"},
       "",
       "ERROR::/X/Y::5::sr_create_directory::200::regmkdir-api: 2607-433 Path for directory /X/Y "
       "does not exist.\n",
       5},
      {"parents made", {"regmkdir-api", "-p", "/X/Y"}, "", "", 0},
      {"name too long",
       {"regmkdir-api", "/" + kLong},
       "",
       "ERROR::/" + kLong +
           "::5::sr_create_directory::31::regmkdir-api: 2607-434 Invalid path for directory /" +
           kLong + ".\n",
       5},
      {"control character",
       {"regmkdir-api", "/a\tb"},
       "",
       "ERROR::/a\tb::5::sr_create_directory::206::regmkdir-api: 2607-434 Invalid path for "
       "directory /a\\x09b.\n",
       5},
      {"a table of that name: the registry's own text",
       {"regmkdir-api", "/D/T"},
       "",
       "ERROR::/D/T::1::sr_create_directory::204::sr_create_directory: A table named /SR/D/T "
       "already exists.\n",
       1},
      {"verbose", {"regmkdir-api", "-V", "/V1"}, env_display() + "Creating directory /V1\n", "", 0},
      {"relative", {"regmkdir-api", "R1"}, "", "", 0, {"QK_SR_CURRENT_DIRECTORY=/D"}},
      {"everything is there",
       {"regls-api", "-R", "/"},
       "D/\nD/R1/\nD/S/\nD/T\nL/\nL/H\nN/\nV1/\nX/\nX/Y/\n",
       "",
       0},
  });
}

// Removes the tree from the inside out, so each step depends on the one before.
TEST_F(DirCommands, Regrmdir) {
  // Gives /D/S a child, so that /D/S/E can be removed by a relative name first and /D/S, empty
  // only after that, without -R.
  ok({"regmkdir-api", "/D/S/E"});
  // /D is refused without -R while it has entries. Once E and S are gone it still holds the table
  // T, so the -R case also covers removing a directory together with a table. Only L/ is left at
  // the end.
  check_all({
      {"help", {"regrmdir-api", "-h"}, usage("regrmdir-api"), "", 0},
      {"no operand", {"regrmdir-api"}, usage("regrmdir-api"), "", 0},
      {"unknown option",
       {"regrmdir-api", "-p", "/D"},
       usage("regrmdir-api"),
       "regrmdir-api: invalid option -- 'p'\n",
       3},
      {"second operand",
       {"regrmdir-api", "/D", "x"},
       "",
       "regrmdir-api: 2607-003 Not a recognized operand: x\n",
       4},
      {"not empty",
       {"regrmdir-api", "/D"},
       "",
       "ERROR::/D::5::sr_delete_directory::201::regrmdir-api: 2607-442 Directory /D is not empty, "
       "it will not be removed.\n",
       5},
      {"missing",
       {"regrmdir-api", "/none"},
       "",
       "ERROR::/none::5::sr_delete_directory::200::regrmdir-api: 2607-443 Directory /none could "
       "not be removed because it does not exist.\n",
       5},
      {"verbose, relative",
       {"regrmdir-api", "-V", "E"},
       env_display("/D/S") + "Removing directory E\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/D/S"}},
      {"empty one", {"regrmdir-api", "/D/S"}, "", "", 0},
      {"recursive", {"regrmdir-api", "-R", "/D"}, "", "", 0},
      {"gone", {"regls-api", "/"}, "L/\n", "", 0},
  });
}

TEST_F(DirCommands, RegrmdirOfALockedTree) {
  // Runs beside the command for the rest of the test; the destructor kills it when the body is
  // left, also when an assertion returns early.
  Child holder({"srtest-writer", "hold", "/L/H", "3000"});
  // Waits until the holder reports that it has the lock. Without this the removal could run first
  // and succeed. If the holder ends without a word, line() gives an empty string and the test
  // stops here.
  ASSERT_EQ("held", holder.line());
  // The busy timeout is set for this command alone. Registry code 211 becomes one message for the
  // whole tree, since with -R the lock may be on a table below the directory named.
  check({"a writer holds the store",
         {"regrmdir-api", "-R", "/L"},
         "",
         "ERROR::/L::5::sr_delete_directory::211::regrmdir-api: 2607-444 Directory /L and any "
         "underlying tables and directories could not be deleted due to locks on some of the "
         "tables.\n",
         5,
         {"QK_SR_BUSY_TIMEOUT=100"}});
}

// A missing table and a directory of that name give the same answer, code 400 and exit code 5. A
// missing directory in the path is a different failure: code 200, the registry's own text and exit
// code 1.
TEST_F(DirCommands, Regrmtbl) {
  // A second table, because the list removes /D/T by its full path and then needs another to
  // remove by a relative name.
  ok({"regmktbl-api", "/D/T2::col::K::type::int32::qual::pk"});
  // The "missing" case reuses /D/T and so must follow its removal. The usage cases name it earlier
  // and must leave it in place. In the end /D lists only S/.
  check_all({
      {"help", {"regrmtbl-api", "-h"}, usage("regrmtbl-api"), "", 0},
      {"no operand", {"regrmtbl-api"}, usage("regrmtbl-api"), "", 0},
      {"unknown option",
       {"regrmtbl-api", "-R", "/D/T"},
       usage("regrmtbl-api"),
       "regrmtbl-api: invalid option -- 'R'\n",
       3},
      {"second operand",
       {"regrmtbl-api", "a", "b"},
       "",
       "regrmtbl-api: 2607-003 Not a recognized operand: b\n",
       4},
      {"remove", {"regrmtbl-api", "/D/T"}, "", "", 0},
      {"missing",
       {"regrmtbl-api", "/D/T"},
       "",
       "ERROR::/D/T::5::sr_delete_table::400::regrmtbl-api: 2607-382 The table /D/T does not exist "
       "in the System Registry.\n",
       5},
      {"a directory is not a table",
       {"regrmtbl-api", "/D/S"},
       "",
       "ERROR::/D/S::5::sr_delete_table::400::regrmtbl-api: 2607-382 The table /D/S does not exist "
       "in the System Registry.\n",
       5},
      {"missing directory: the registry's own text",
       {"regrmtbl-api", "/none/T"},
       "",
       "ERROR::/none/T::1::sr_delete_table::200::sr_delete_table: A directory in the path "
       "/SR/none/T does not exist.\n",
       1},
      {"verbose, relative",
       {"regrmtbl-api", "-V", "T2"},
       "\nCommand Line Input:\nT2\n\n" + env_display("/D") + "Removing table T2.\n",
       "",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/D"}},
      {"gone", {"regls-api", "/D"}, "S/\n", "", 0},
  });
  // Started after the list, whose removals would otherwise run beside the holder.
  Child holder({"srtest-writer", "hold", "/L/H", "3000"});
  ASSERT_EQ("held", holder.line());
  // Standard error is compared as a whole, so a second ERROR line, for example one from the
  // registry itself, would fail the case.
  check({"locked: exactly one ERROR line",
         {"regrmtbl-api", "/L/H"},
         "",
         "ERROR::/L/H::5::sr_delete_table::211::regrmtbl-api: 2607-383 Table /L/H is locked.\n",
         5,
         {"QK_SR_BUSY_TIMEOUT=100"}});
}

}  // namespace
