// qbcheck: tests the node's QERB directories and the free space of their file systems.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

// Puts two directories from one table through the same pair of library tests and turns each result
// code into a message and an exit status. One status variable is carried through the loop and past
// the QERBSDISABLE test, and a later finding overwrites an earlier one. A problem with a directory
// lets the loop go on, while a failed test ends the command at once. The -q option silences the
// findings on standard output but not the errors on standard error.
constexpr int S = kSetCheck;

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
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
      cat.print(stderr, S, QBMSG_2615_901, {char(optopt)});
      return 12;
    }
  }
  // Help waits until the whole option list has parsed, so "-h -z" still ends with 12.
  if (help) {
    cat.print(stdout, S, QBCHECK_USAGE);
    cat.print(stdout, S, QBCHECK_HELP);
    return 2;
  }
  int status = 0;
  struct Dir {
    std::string path;
    int64_t wished, minimum;
    int no_space_status, missing_status, access_status;
    int no_space_msg, missing_msg, access_msg;
    const char* routine;
  } dirs[] = {
      {dump_dir(), 1024, 1024, 40, 32, 24, QBCHECK_DUMP_DIR_SPACE, QBCHECK_DUMP_DIR_MISSING,
       QBCHECK_DUMP_DIR_ACCESS, "qb_test_dump_directory"},
      {stack_dir(), 16384, 8192, 40, 19, 20, QBCHECK_STACK_DIR_SPACE, QBCHECK_STACK_DIR_MISSING,
       QBCHECK_STACK_DIR_ACCESS, "qb_test_stack_directory"},
  };
  for (const auto& d : dirs) {
    int64_t size = 0;
    int rc = qb_determine_max_fsize(c.d(), c.f(), d.path, d.wished, d.minimum, &size);
    // A file standing where the directory belongs is as good as no directory.
    if (rc != QERB_DIR_ACCESS && qb_test_for_dir(c.d(), c.f(), d.path) == QERB_NOT_DIR)
      rc = QERB_DIR_MISSING;
    switch (rc) {
      case QERB_SUCCESS:
        break;
      case QERB_NO_SPACE:
        // The last directory with a problem decides the status: no space for dumps (40) followed
        // by a missing stack directory (19) gives 19.
        status = d.no_space_status;
        if (!quiet) cat.print(stdout, S, d.no_space_msg, {d.path, (long long)d.minimum});
        break;
      case QERB_DIR_MISSING:
      case QERB_STALE_FILE:
        status = d.missing_status;
        if (!quiet) cat.print(stdout, S, d.missing_msg, {d.path});
        break;
      case QERB_DIR_ACCESS:
        status = d.access_status;
        if (!quiet) cat.print(stdout, S, d.access_msg, {d.path});
        break;
      case QERB_FAILURE:
        cat.print(stderr, S, QBMSG_2615_903, {d.path});
        return 41;
      default:
        cat.print(stderr, S, QBMSG_2615_902, {d.routine, (long long)rc});
        return 99;
    }
  }
  // Only the presence of the variable counts, even with an empty value, and 42 replaces a status
  // set by the loop.
  if (std::getenv("QERBSDISABLE") != nullptr) {
    status = 42;
    if (!quiet) cat.print(stdout, S, QBCHECK_DISABLED);
  }
  if (!quiet) cat.print(stdout, S, status ? QBCHECK_CHECKED : QBCHECK_TESTED);
  return status;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
