// qbinitstk: the program behind the sourced qbinit script. It establishes the error-capture
// environment for the calling shell and, on success, prints that environment as shell
// assignments on standard output for the script to evaluate:
//   QERBADDR='...'; export QERBADDR
// (values single-quoted, so nothing in them is run by the shell). Every message goes to
// standard error or, as the usage and status texts, to standard output only when the command
// fails, so the script evaluates standard output only for exit codes 0 and 1.
//
// The environment belongs to the process given with -n, else to $QERB_INIT_PID (the sourcing
// shell's $$, which the script passes because a command substitution may run us from a
// subshell), else to our parent.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/qerb/qerb.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

constexpr int S = kSetInit;

std::string quoted(const std::string& v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

int pid_arg(const char* s) {
  if (s == nullptr || *s == '\0') return 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  return (*end == '\0' && v > 0 && v < (1L << 30)) ? int(v) : 0;
}

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  int nl = 0, nn = 0, ns = 0, nt = 0, np = 0;
  bool help = false;
  int mode = QB_NO_STACK;
  std::string pname, ppid_text;
  std::string opts = optstring("hln:p:s:t:");
  opterr = 0;
  int ch;
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    switch (ch) {
      case 'h':
        help = true;
        break;
      case 'l':
      case 'n':
      case 's':
      case 't': {
        int& n = ch == 'l' ? nl : ch == 'n' ? nn : ch == 's' ? ns : nt;
        if (++n > 1) {
          cat.print(stderr, S, 5, {char(ch)});
          cat.print(stderr, S, 1);
          return 26;
        }
        if (ch == 'n') ppid_text = optarg;
        if (ch == 's' || ch == 't') {
          char v = optarg[0];
          if (v != 'c' && v != 'i') {
            cat.print(stderr, S, 6, {char(ch), v == '\0' ? ' ' : v});
            cat.print(stderr, S, 1);
            return 12;
          }
          if (ch == 's') mode = v == 'c' ? QB_CREATE_STACK : QB_INHERIT_STACK;
        }
        break;
      }
      case 'p':
        if (++np > 1) {
          cat.print(stderr, S, 17, {"qbinitstk:main()"});
          return 99;
        }
        pname = bounded(optarg, 46);
        break;
      default:
        cat.print(stderr, S, 6, {'-', char(optopt)});
        cat.print(stderr, S, 1);
        return 12;
    }
  }
  if (help) {
    cat.print(stdout, S, 1);
    cat.print(stdout, S, 2);
    return 2;
  }
  if (nt > 0) {
    cat.print(stderr, S, 1);
    return 11;
  }
  int ppid = pid_arg(ppid_text.c_str());
  if (ppid == 0) ppid = pid_arg(std::getenv("QERB_INIT_PID"));
  int rc = qb_init_main_1(mode, pname.empty() ? nullptr : pname.c_str(), ppid, 1);
  if (rc == 0 || rc == 1) {
    for (const char* v : {"QERBADDR", "QERBPNAME", "QERBEPID", "QERBSTACK"}) {
      const char* val = std::getenv(v);
      if (val)
        std::printf("%s=%s; export %s\n", v, quoted(val).c_str(), v);
      else
        std::printf("unset %s\n", v);
    }
    return rc;
  }
  int id = library_error_id();
  switch (id) {
    case 14:
      cat.print(stderr, S, 11);
      break;
    case 15:
      cat.print(stderr, S, 10);
      break;
    case 16:
      cat.print(stderr, S, 14);
      break;
    case 17:
      cat.print(stderr, S, 12);
      break;
    case 18:
      cat.print(stderr, S, 13);
      break;
    case 19:
      cat.print(stderr, S, 16, {stack_dir()});
      break;
    case 21:
      cat.print(stderr, S, 15, {stack_dir()});
      break;
    case 42:
      cat.print(stderr, S, 18);
      break;
    default:
      cat.print(stderr, S, 17, {"qb_init_stack"});
      break;
  }
  cat.print(stdout, S, 4);
  return id;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
