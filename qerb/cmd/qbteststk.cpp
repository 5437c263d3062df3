// qbteststk: tells a script whether its error-capture environment with a stack exists.
#include <unistd.h>

#include <cstdio>

#include "platform/qerb/qerb.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

constexpr int S = kSetTestStk;

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  if (argc > 2) {
    cat.print(stderr, S, 6);
    cat.print(stderr, S, 1);
    cat.print(stdout, S, 5);
    return 11;
  }
  bool quiet = false, help = false;
  std::string opts = optstring("hq");
  opterr = 0;
  int ch;
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    if (ch == 'q') {
      quiet = true;
    } else if (ch == 'h') {
      help = true;
    } else {
      cat.print(stderr, S, 7, {char(optopt)});
      cat.print(stderr, S, 1);
      cat.print(stdout, S, 5);
      return 12;
    }
  }
  if (help) {
    cat.print(stdout, S, 1);
    cat.print(stdout, S, 2);
    return 2;
  }
  int rc = qb_test_stack_main_1(int(::getppid()));
  if (rc == 0) {
    if (!quiet) cat.print(stdout, S, 3);
    return 0;
  }
  int id = library_error_id();
  if (!quiet) {
    if (id == 15) {
      cat.print(stdout, S, 4);
    } else if (id == 17) {
      cat.print(stderr, S, 8);
      cat.print(stdout, S, 5);
    } else {
      cat.print(stderr, S, 9, {"qb_test_stack"});
      cat.print(stdout, S, 5);
    }
  }
  return id;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
