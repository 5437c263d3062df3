// qbdispfid: prints an error identifier in the form scripts capture.
#include <unistd.h>

#include <cstdio>

#include "platform/qerb/qerb.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

// Reads all options first, then hands the first operand, or a null pointer when there is none, to
// the library and returns the library's code as the exit status.
constexpr int S = kSetDispFid;

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  if (argc < 2) {
    cat.print(stderr, S, QBMSG_2615_651);
    cat.print(stderr, S, QBDISPFID_USAGE);
    return 10;
  }
  bool quiet = false, help = false, unknown = false;
  std::string opts = optstring("hq");
  opterr = 0;
  int ch;
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    if (ch == 'q') {
      quiet = true;
    } else if (ch == 'h') {
      help = true;
    } else {
      // Parsing goes on, so each unknown option gets its own message; the usage text follows once,
      // and 12 takes precedence over -h.
      cat.print(stderr, S, QBMSG_2615_652, {char(optopt)});
      unknown = true;
    }
  }
  if (unknown) {
    cat.print(stderr, S, QBDISPFID_USAGE);
    return 12;
  }
  if (help) {
    cat.print(stdout, S, QBDISPFID_USAGE);
    cat.print(stdout, S, QBDISPFID_HELP);
    return 2;
  }
  int rc = qb_display_fid_1(optind < argc ? argv[optind] : nullptr);
  // With -q only the message is dropped; the code still reaches the caller.
  if (rc != 0 && !quiet) {
    if (rc == QB_ERR_INV_FID)
      cat.print(stderr, S, QBMSG_2615_653);
    else
      cat.print(stderr, S, QBMSG_2615_654, {"qb_display_fid"});
  }
  return rc;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
