// stanzadel [-f file] [-v] [-h] stanza...
//
// Removes whole stanzas from the access-control file through the editor of the
// management-server common code, under the same lock, temporary file, backup and rename as
// the domain manager's own edits.
//
// Exit status: 0 every stanza is now absent from the file; 1 the file is not valid (it cannot
// be prepared or opened); 2 the lock could not be obtained; 3 any other failure; 666 (154 as a
// parent sees it) bad arguments; 1 with no arguments at all.
#include <getopt.h>

#include <cstdio>

#include "common/qk/path.h"
#include "rm/dms/common/acl_file.h"

namespace {

const char kUsage[] =
    "\nRemoves entire stanzas from the QOR ACL file.\n\nusage: %s [-f<ACL file name>] [-v] [-h] "
    "<stanza names>\n\n\t<stanza names>      name of stanzas to remove\n\t-f<ACL file name>   ACL "
    "file location instead of default location %s\n\t-v                  verbose output\n\t-h  "
    "                display this message\n\nReturn values:\n\t0 - success (stanzas are now not "
    "present in file)\n\t1 - no such ACL file\n\t2 - unable to acquire lock on ACL file\n\t3 - "
    "other error occured\n\t666 - bad arguments\n\n";

constexpr int kBadArguments = 666;

void usage(const char* command) { std::printf(kUsage, command, ACLFile::kDefaultFile); }

// The exit status the usage text promises for a combined result of the removals.
int exit_status(int combined) {
  switch (combined) {
    case ACLFile::ACL_OK:
      return 0;
    case ACLFile::ACL_NO_FILE:
      return 1;
    case ACLFile::ACL_NO_LOCK:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* command = argc > 0 ? argv[0] : "stanzadel";
  if (argc < 2) {
    usage(command);
    return 1;
  }
  const char* file = nullptr;
  bool verbose = false;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "+hvf:")) != -1) {
    switch (c) {
      case 'f':
        file = optarg;
        break;
      case 'v':
        verbose = true;
        break;
      case 'h':
        usage(command);
        return 0;
      default:
        usage(command);
        return kBadArguments;
    }
  }
  // The file as the user knows it: the name given, or the installed default.
  const char* shown = file ? file : ACLFile::kDefaultFile;
  std::string resolved = file ? std::string(file) : qk::path(ACLFile::kDefaultFile);

  ACLFile editor(resolved.c_str());
  int combined = 0;
  for (int i = optind; i < argc; ++i) {
    if (verbose) std::printf("removing stanza \"%s\" from ACL file %s\n", argv[i], shown);
    combined |= editor.DeleteStanza(argv[i]);
  }
  if (verbose) {
    if (combined == 0)
      std::printf("success! Original file has been backed up to %s.orig\n", shown);
    else if (combined == 1)
      std::printf("File \"%s\" not valid\n", shown);
    else
      std::printf("Unexpected return value from ACLFile::DeleteStanza() of %d\n", combined);
  }
  return exit_status(combined);
}
