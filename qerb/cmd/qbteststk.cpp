// qbteststk: tells a script whether its error-capture environment with a stack exists.
#include <unistd.h>

#include <cstdio>

#include "platform/qerb/qerb.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

// Asks the library whether a stack exists for the parent process and turns the answer into a line
// of text and an exit code. -q drops the text only, so a script can rely on the code alone.
constexpr int S = kSetTestStk;

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  // Allows one word at most, so "-h -q" is refused while "-hq" is accepted.
  if (argc > 2) {
    cat.print(stderr, S, QBMSG_2615_551);
    cat.print(stderr, S, QBTESTSTK_USAGE);
    cat.print(stdout, S, QBTESTSTK_UNKNOWN);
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
      cat.print(stderr, S, QBMSG_2615_552, {char(optopt)});
      cat.print(stderr, S, QBTESTSTK_USAGE);
      cat.print(stdout, S, QBTESTSTK_UNKNOWN);
      return 12;
    }
  }
  if (help) {
    cat.print(stdout, S, QBTESTSTK_USAGE);
    cat.print(stdout, S, QBTESTSTK_HELP);
    return 2;
  }
  // The process that started this command is the one whose environment is tested, hence the
  // parent's id.
  int rc = qb_test_stack_main_1(int(::getppid()));
  if (rc == 0) {
    if (!quiet) cat.print(stdout, S, QBTESTSTK_ESTABLISHED);
    return 0;
  }
  int id = library_error_id();
  if (!quiet) {
    // Id 15 is the plain negative answer and goes to stdout alone; other ids mean that the state
    // could not be determined.
    if (id == 15) {
      cat.print(stdout, S, QBTESTSTK_NOT_ESTABLISHED);
    } else if (id == 17) {
      cat.print(stderr, S, QBMSG_2615_553);
      cat.print(stdout, S, QBTESTSTK_UNKNOWN);
    } else {
      cat.print(stderr, S, QBMSG_2615_554, {"qb_test_stack"});
      cat.print(stdout, S, QBTESTSTK_UNKNOWN);
    }
  }
  return id;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
