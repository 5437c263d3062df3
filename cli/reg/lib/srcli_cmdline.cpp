// The command line of the registry commands: the flags they all know and the one operand most
// of them take.
#include <unistd.h>

#include "cli/reg/lib/srcli.h"

SrcliFlags srcli_read_flags(int argc, char** argv, const char* optstring,
                            const std::function<bool(int flag, const char* arg)>& flag) {
  SrcliFlags f;
  int c;
  while ((c = getopt(argc, argv, optstring)) != -1) {
    switch (c) {
      case 'h':
        f.help = true;
        break;
      case 'T':
        srcli_set_trace(true);
        break;
      case 'V':
        f.verbose = true;
        break;
      case '?':
      case ':':
        srcli_flag_error();
        f.help = f.failed = true;
        break;
      default:
        if (!flag || !flag(c, optarg)) f.help = f.failed = true;
    }
    if (f.failed) break;
  }
  return f;
}

const char* srcli_one_operand(int argc, char** argv, const SrcliFlags& flags, int set) {
  if (flags.help || optind >= argc) {
    srcli_usage(set);
    return nullptr;
  }
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return nullptr;
  }
  return argv[optind];
}
