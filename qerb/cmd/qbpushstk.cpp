// qbpushstk: records one incident to the error stack of the calling script's environment and
// prints the new identifier for the script to capture.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/qerb/qerb.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

// Collects the options into a map keyed by letter, bounds the text values, and passes everything
// to qb_push_stack_cmd_v1 in one call. Bad or repeated options end the run with 12 before anything
// is recorded. When the call fails, the library's error id picks a catalog message and becomes the
// exit code; -q silences that text but not the code. The identifier is printed last, after the
// catalog is closed.
constexpr int S = kSetPushStk;

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  std::map<char, std::string> val;
  // Counts options without a value too, so -q is looked up here and not in val.
  std::map<char, int> seen;
  bool error = false, help = false;
  std::string opts = optstring("a:c:d:f:hl:m:n:o:p:qr:s:v:");
  opterr = 0;
  int ch;
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    // The loop goes on after a bad option, so one run reports all of them. error is tested before
    // help, so -h next to a bad option still exits with 12.
    if (ch == '?' || ch == ':') {
      cat.print(stderr, S, QBMSG_2615_801, {char(optopt)});
      error = true;
      continue;
    }
    if (ch == 'h') {
      help = true;
      continue;
    }
    if (++seen[char(ch)] > 1) {
      cat.print(stderr, S, QBMSG_2615_802, {std::string("-") + char(ch)});
      error = true;
    }
    if (optarg) val[char(ch)] = optarg;
  }
  std::string message = optind < argc ? bounded(argv[optind], 1023) : "";
  if (error) {
    cat.print(stderr, S, QBPUSHSTK_USAGE);
    cat.print(stdout, S, QBPUSHSTK_FAILURES);
    return 12;
  }
  if (help) {
    cat.print(stdout, S, QBPUSHSTK_USAGE);
    cat.print(stdout, S, QBPUSHSTK_HELP);
    return 2;
  }
  bool quiet = seen.count('q') > 0;
  auto get = [&](char k, size_t n) { return val.count(k) ? bounded(val[k].c_str(), n) : ""; };
  // A missing option gives the caller's default, which keeps -1 for set and number distinct from a
  // given 0. strtol takes leading digits: "12x" gives 12 and "x" gives 0.
  auto num = [&](char k, int missing) {
    return val.count(k) ? int(std::strtol(val[k].c_str(), nullptr, 10)) : missing;
  };
  std::string assoc = get('a', 42), catalog = get('c', 4096), detail = get('d', 1023),
              dfile = get('f', 4096), product = get('l', 46), params = get('o', 1023),
              resource = get('r', 46), file = get('s', 46), version = get('v', 46);
  bool dropped = false;
  // With both -d and -f the detail text wins and the incident is still recorded; the exit code
  // then tells the script that the file was dropped, unless the push itself fails.
  if (val.count('d') && val.count('f')) {
    dfile.clear();
    dropped = true;
    if (!quiet) cat.print(stderr, S, QBMSG_2615_803);
  }
  int line = num('p', 0), set = num('m', -1), number = num('n', -1);
  std::vector<std::string> args = split_commas(params);
  if (args.size() > 32) args.resize(32);
  // These pointers lead into the strings of args, so args must not change between here and the
  // push.
  std::vector<const char*> argp;
  for (const auto& a : args) argp.push_back(a.c_str());

  // Zeroed so that its first byte shows, after the call, whether an identifier was written.
  qb_eid_t fid = {};
  int rc =
      qb_push_stack_cmd_v1(fid, assoc.c_str(), resource.c_str(), product.c_str(), file.c_str(),
                           version.c_str(), line, 0, detail.c_str(), dfile.c_str(), catalog.c_str(),
                           set, number, message.c_str(), int(argp.size()), argp.data());
  int exit_code = dropped ? QB_ATT_DETAIL_BOTH : 0;
  if (rc != 0) {
    int id = library_error_id();
    exit_code = id;
    // The variable may be unset, and a std::string must not be built from a null pointer.
    std::string stackvar = std::getenv("QERBSTACK") ? std::getenv("QERBSTACK") : "";
    if (!quiet) {
      switch (id) {
        case 15:
          cat.print(stderr, S, QBMSG_2615_805);
          break;
        case 17:
          cat.print(stderr, S, QBMSG_2615_806);
          break;
        case 19:
          cat.print(stderr, S, QBMSG_2615_807, {stack_dir()});
          break;
        case 20:
          cat.print(stderr, S, QBMSG_2615_808, {stackvar});
          break;
        case 22:
          cat.print(stderr, S, QBMSG_2615_812, {stackvar});
          break;
        case 25:
          cat.print(stderr, S, QBMSG_2615_809, {stackvar, stack_dir()});
          break;
        case 26:
          cat.print(stderr, S, QBMSG_2615_817);
          break;
        case 28:
          cat.print(stderr, S, QBMSG_2615_814, {'r'});
          break;
        case 29:
          cat.print(stderr, S, QBMSG_2615_804);
          break;
        case 30:
          cat.print(stderr, S, QBMSG_2615_815);
          break;
        case 31:
          cat.print(stderr, S, QBMSG_2615_816);
          break;
        case 32:
          cat.print(stderr, S, QBMSG_2615_819, {dfile, dump_dir()});
          break;
        case 35:
          cat.print(stderr, S, QBMSG_2615_821);
          break;
        case 37:
          cat.print(stderr, S, QBMSG_2615_818);
          break;
        case 40:
          cat.print(stderr, S, QBMSG_2615_811, {stack_dir(), 8192});
          break;
        case 41:
          cat.print(stderr, S, QBMSG_2615_813, {stackvar, id});
          break;
        case 44:
          cat.print(stderr, S, QBMSG_2615_820, {1024});
          break;
        default:
          cat.print(stderr, S, QBMSG_2615_810, {"qb_call_push_stack"});
          break;
      }
    }
  }
  c.cat.close();
  // Tested on the buffer and not on rc, so a script can receive an identifier together with a
  // nonzero exit code.
  if (fid[0] != '\0') qb_display_fid_main_1(fid, 0);
  return exit_code;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) { return qerb::run(argc, argv); }
