// Running the registry commands under a private root, and comparing what they print.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/reg/srcli_msgtbl.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace regtest {

using qk::testing::RunResult;

// The synopsis of each command (message 1 of its set), as it stands.
inline std::string synopsis(const std::string& cmd) {
  // Built once, at the first call. The texts are literals, spaces before line ends included, so a
  // command whose synopsis changes fails its help cases until the text here is changed too.
  static const std::map<std::string, std::string> texts = {
      {"regls-api",
       "Usage: To list directory contents. \n       regls-api [-D<outDelimiter>] [-R] [-h] [-TV] "
       "Directory \n"},
      {"regmkdir-api",
       "Usage: To create directory. \n       regmkdir-api [-p] [-h] [-TV] Directory \n"},
      {"regrmdir-api",
       "Usage: To delete directory. \n       regrmdir-api [-R] [-h] [-TV] Directory \n"},
      {"regrmtbl-api",
       "Usage: To remove SR table. \n       regrmtbl-api [-h] [-TV] <TableName> \n"},
      {"regmktbl-api",
       "Usage: To create table in System Registry.\n       regmktbl-api [-h][-TV][-I<inDelimiter>] "
       "Table::col::Name::\n                  type::data_type::[qual::Qualifier::\n              "
       "    sd_defn::name::Element_name::type::Element_data_type ..::::\n                  "
       "def::Default_value] ...\n"},
      {"regmkcol-api",
       "Usage: To add new columns to existing System Registry Table.\n       regmkcol-api "
       "[-h][-TV][-I<inDelimiter>] Table::col::Name::\n                   "
       "type::data_type::[sd_defn::name::Element_name::\n                   "
       "type::Element_data_type "
       "...::::def::Default_value] ...\n"},
      {"reglstbl-api",
       "Usage: To list table data based on a selection criteria.\n  reglstbl-api "
       "[-D<OutDelimiter>] [-I<InDelimiter>] [-m][-n][-h] [-T][-V]\n              [-s "
       "<TableName>[::<SelectionString>][::<ColumnName>[::<ColumnName>...]]\n"},
      {"reglstbldef-api",
       "Usage: To list table definition.\n reglstbldef-api [-D<OutDelimiter>] [-I<InDelimiter>] "
       "[-p][-M][-h] [-T][-V]\n           <TableName>[::<ColumnName>[::<ColumnName>...]] \n"},
      {"regmkrow-api",
       "Usage: To add a new row to an existing SR Table. \n       regmkrow-api [-I<inDelimiter>] "
       "[-h] [-TV] <TableName>::<ColumnName>\n                   "
       "::<ColumnValue>::<ColumnName>::<ColumnValue> \n"},
      {"regrmrow-api",
       "Usage: To remove rows from SR table satisfying given selection criteria. \n       "
       "regrmrow-api [-I<InDelimiter>] [-h] [-TV] \n                   [-s "
       "<TableName>::<SelectionString>] \n"},
      {"regchfld-api",
       "Usage: To update fields in a SR Table. \n       regchfld-api [-I<inDelimiter>] [-h] [-TV] "
       "\n                   [-k <TableName>::<KeyColumnName>::<KeyColumnValue>::::\n              "
       "          <ColumnName>::<ColumnValue>..] \n                   [-s "
       "<TableName>::<'SelectionString'>::<ColumnName>:: \n                   <ColumnValue>....\n"},
  };
  // Throws std::out_of_range for a command that is not in the map, so a new command needs an entry
  // here and in usage().
  return texts.at(cmd);
}

// The usage text of each command: the synopsis, then what the flags do (message 50 of the set).
inline std::string usage(const std::string& cmd) {
  // Each value points to the command's message array, which is indexed by message number.
  static const std::map<std::string, const char* const*> flags = {
      {"regls-api", cu_mesgtbl_regls},       {"regmkdir-api", cu_mesgtbl_regmkdir},
      {"regrmdir-api", cu_mesgtbl_regrmdir}, {"regrmtbl-api", cu_mesgtbl_regrmtbl},
      {"regmktbl-api", cu_mesgtbl_regmktbl}, {"regmkcol-api", cu_mesgtbl_regmkcol},
      {"reglstbl-api", cu_mesgtbl_reglstbl}, {"reglstbldef-api", cu_mesgtbl_reglstbldef},
      {"regmkrow-api", cu_mesgtbl_regmkrow}, {"regrmrow-api", cu_mesgtbl_regrmrow},
      {"regchfld-api", cu_mesgtbl_regchfld},
  };
  // Index 50 is not checked against the length of the array, so a table listed above must reach at
  // least that message. This part comes from the shared header: an edit there changes the expected
  // text with it, unlike the synopsis.
  return synopsis(cmd) + flags.at(cmd)[50];
}

// What -V prints of the environment.
inline std::string env_display(const std::string& cwd = "/",
                               const std::string& home = "/var/qk/IW/registry/local_tree") {
  // The default arguments are what a command shows when run() supplies both variables with nothing
  // after the equals sign. A case that sets QK_SR_CURRENT_DIRECTORY=/D must pass "/D" here.
  return "\nEnvironment Variables being used are: \nQK_SR_CURRENT_DIRECTORY: " + cwd +
         "\nQK_SR_FS_HOME: " + home + "\n\n";
}

// A program running beside the test with its standard output on a pipe; killed at the end.
struct Child {
  // Positive while there is a child still to be reaped; -1 if none was started or once wait() has
  // collected it.
  pid_t pid = -1;
  // The reading end of the pipe, owned by this object; null if the pipe could not be made.
  FILE* out = nullptr;
  // A failed pipe or fork is not reported here: line() then returns an empty string and wait()
  // returns -1. The parent closes its copy of the writing end, since otherwise a read would never
  // see the end of the output after the child is gone. A program that cannot be executed ends with
  // 127.
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string prog = qk::testing::program(argv[0]);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      // execv finds the end of the argument list by this null pointer.
      a.push_back(nullptr);
      ::execv(prog.c_str(), a.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The stream takes over the descriptor, so fclose() in the destructor closes both.
    out = ::fdopen(fds[0], "r");
  }
  // Blocks until a line or the end of the output arrives. An empty result means an empty line, the
  // end, or no pipe. At most 255 characters come back at once; the rest of a longer line comes
  // with the next call.
  std::string line() {
    char buf[256];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Gives the exit code, or 128 plus the signal number: a child ended by SIGKILL (9) gives 137. A
  // second call returns -1.
  int wait() {
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
      // Forgets the process once it is reaped, as the system may give its number to another one,
      // which the destructor would then kill.
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie stays behind in the test process.
      wait();
    }
    if (out) std::fclose(out);
  }
};

// One command line and what it must give: standard output, standard error, exit code.
struct Case {
  // Printed when a comparison fails, to tell which case of a list it was.
  const char* what;
  // The program's name comes first, then its arguments.
  std::vector<std::string> argv;
  std::string out;
  std::string err;
  int status;
  // Extra NAME=value settings for this command only. The default lets a case end at its status.
  std::vector<std::string> env = {};
};

// A private root; commands run with the registry environment unset (its defaults), plus `env`.
class RegTest : public ::testing::Test {
 protected:
  // The caller's settings go first, and a default is added only for a variable the caller did not
  // set. Messages are compared byte for byte, so the locale is fixed to C as well.
  RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> e = env;
    for (const char* d : {"QK_SR_CURRENT_DIRECTORY=", "QK_SR_FS_HOME=", "LC_ALL=C", "LANG=C"}) {
      // Keeps the equals sign, so LC_ALL=C gives LC_ALL= and a variable whose name merely starts
      // the same way does not count as given.
      std::string name(d, std::strchr(d, '=') + 1);
      bool given = false;
      for (const auto& x : env) given |= x.compare(0, name.size(), name) == 0;
      if (!given) e.push_back(d);
    }
    return qk::testing::run_program(argv, 30000, e);
  }
  // Runs a command that must succeed silently.
  void ok(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    // A failed ASSERT returns from this method only. In SetUp() the later calls still run and
    // GoogleTest then skips the test body; inside a body the test goes on. Standard output is not
    // looked at.
    RunResult r = run(argv, env);
    ASSERT_EQ(0, r.status) << argv[0] << " " << (argv.size() > 1 ? argv.back() : "") << "\n"
                           << r.err;
    ASSERT_EQ("", r.err) << argv[0];
  }
  void check(const Case& c) {
    // EXPECT rather than ASSERT, so one run reports all three differences, and check_all() goes on
    // to the next case.
    RunResult r = run(c.argv, c.env);
    EXPECT_EQ(c.out, r.out) << c.what;
    EXPECT_EQ(c.err, r.err) << c.what;
    EXPECT_EQ(c.status, r.status) << c.what;
  }
  void check_all(const std::vector<Case>& cases) {
    // In the given order and on the same root, so a case sees what the earlier ones stored or
    // removed.
    for (const Case& c : cases) check(c);
  }

  // GoogleTest makes a new fixture object for each test, so no test sees the tables of another.
  qk::testing::TempRoot root;
};

}  // namespace regtest
