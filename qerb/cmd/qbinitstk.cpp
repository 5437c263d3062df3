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
          cat.print(stderr, S, QBMSG_2615_501, {char(ch)});
          cat.print(stderr, S, QBINIT_USAGE);
          return 26;
        }
        if (ch == 'n') ppid_text = optarg;
        if (ch == 's' || ch == 't') {
          char v = optarg[0];
          if (v != 'c' && v != 'i') {
            cat.print(stderr, S, QBMSG_2615_502, {char(ch), v == '\0' ? ' ' : v});
            cat.print(stderr, S, QBINIT_USAGE);
            return 12;
          }
          if (ch == 's') mode = v == 'c' ? QB_CREATE_STACK : QB_INHERIT_STACK;
        }
        break;
      }
      case 'p':
        if (++np > 1) {
          cat.print(stderr, S, QBMSG_2615_513, {"qbinitstk:main()"});
          return 99;
        }
        pname = bounded(optarg, 46);
        break;
      default:
        cat.print(stderr, S, QBMSG_2615_502, {'-', char(optopt)});
        cat.print(stderr, S, QBINIT_USAGE);
        return 12;
    }
  }
  if (help) {
    cat.print(stdout, S, QBINIT_USAGE);
    cat.print(stdout, S, QBINIT_HELP);
    return 2;
  }
  if (nt > 0) {
    cat.print(stderr, S, QBINIT_USAGE);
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
    case QB_ERR_ENV_EXISTS:
      cat.print(stderr, S, QBMSG_2615_507);
      break;
    case QB_ERR_NO_ENV:
      cat.print(stderr, S, QBMSG_2615_506);
      break;
    case QB_ERR_ENV_SETUP:
      cat.print(stderr, S, QBMSG_2615_510);
      break;
    case QB_ERR_ENV_CORRUPT:
      cat.print(stderr, S, QBMSG_2615_508);
      break;
    case QB_ERR_NO_MEMORY:
      cat.print(stderr, S, QBMSG_2615_509);
      break;
    case QB_ERR_STACK_DIR:
      cat.print(stderr, S, QBMSG_2615_512, {stack_dir()});
      break;
    case QB_ERR_STACK_EXISTS:
      cat.print(stderr, S, QBMSG_2615_511, {stack_dir()});
      break;
    case QB_ERR_STACK_DISABLED:
      cat.print(stderr, S, QBMSG_2615_514);
      break;
    default:
      cat.print(stderr, S, QBMSG_2615_513, {"qb_init_stack"});
      break;
  }
  cat.print(stdout, S, QBINIT_NOT_ESTABLISHED);
  return id;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
