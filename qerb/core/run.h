// Running auxiliary programs without a shell: an argument vector, an environment built from
// the caller's with some variables set, and standard output to a file, a pipe or nowhere.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qerb {

struct Invocation {
  std::vector<std::string> argv;                         // argv[0] is the program's path
  std::vector<std::pair<std::string, std::string>> env;  // set (or replaced) in the child
  int out_fd = -1;                                       // -1: standard output discarded
  bool keep_stderr = false;                              // else standard error discarded
};

// Runs the program and waits for it. Returns its exit status, 128 + the signal that ended
// it, or -1 when it could not be started (a missing program counts as exit 127).
int run_program(const Invocation& inv);

// Runs the program with standard output to a pipe and collects at most `limit` bytes of it.
int run_capture(const Invocation& inv, std::string* out, size_t limit = 1 << 20);

// A word quoted for a POSIX shell on the far side of a remote shell: 'text' with every '
// written as '\''. Nothing inside is expanded there.
std::string shell_quote(const std::string& word);

// A private temporary directory (mode 0700, made with mkdtemp under qk::path("/tmp")),
// removed with its files when the object goes away.
class PrivateTmpDir {
 public:
  PrivateTmpDir();
  ~PrivateTmpDir();
  PrivateTmpDir(const PrivateTmpDir&) = delete;
  PrivateTmpDir& operator=(const PrivateTmpDir&) = delete;
  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // Creates a new file in the directory (exclusively, mode 0600) and returns its descriptor
  // and path, or -1.
  int create(std::string* path);

 private:
  std::string dir_;
  int counter_ = 0;
};

}  // namespace qerb
