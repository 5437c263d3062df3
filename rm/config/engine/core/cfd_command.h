// Runners of outside commands for ZOV.ConfigRMd. Every command is an argument vector that is
// executed directly: no shell reads it, so a domain id or name can never change what runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/rmf/base/ccommand.h"

namespace configrm {

// A command object that keeps the first 1023 characters of each output stream.
class lclCommand : public talm_base::CCommand {
 public:
  static constexpr int kRoom = 1023;
  explicit lclCommand(unsigned bufferSize);
  ~lclCommand() override;
  // Appends each chunk to its buffer while room is left; the rest is dropped. Both buffers stay
  // zero-terminated.
  void outputCapture(char* out, int outLength, char* err, int errLength) override;
  const char* output() const { return out_; }
  const char* errorOutput() const { return err_; }
  int outputLength() const { return outLen_; }
  int errorOutputLength() const { return errLen_; }

 private:
  int outLen_ = 0;
  int errLen_ = 0;
  char out_[kRoom + 1];
  char err_[kRoom + 1];
};

// Runs argv (argv[0] the program, absolute or found in PATH) and waits for it, its output
// discarded. -1 when it could not be started or ended with 127 (not executable); otherwise its
// exit status (0 success, 128 + n after signal n).
int exec_command(const std::vector<std::string>& argv);

// Runs argv with both output streams captured and waits. A status other than 0 throws the
// daemon's exception {errorId, messageNumber, inserts: the status, the captured error output}.
// A command that cannot be started at all throws the framework's RMOperError. Returns 0.
int run_command(unsigned messageNumber, unsigned errorId, const std::vector<std::string>& argv);

// Makes the directory `path` (resolved, no qk::path applied) with exactly `mode`. When it exists
// and `replace` is 1 the existing tree is removed first (in-process, symbolic links are removed,
// never followed). Returns 0; throws RMOperError naming "mkdir" or "rm -rf" with the errno.
int mkdir_replace(const std::string& path, mode_t mode, int replace);

// Removes the tree at `path` (a file, a link or a directory with everything in it; links are not
// followed). 0 when it is gone (also when it was not there), else the errno of the first failure.
int remove_tree(const std::string& path);

}  // namespace configrm
