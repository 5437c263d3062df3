// The command runner: runs a command as a named user with a given environment, streams its
// output to outputCapture() while it runs, and reports its exit status.
//
//   struct Collect : talm_base::CCommand {
//     std::string out;
//     void outputCapture(char* o, int n, char*, int) override { if (n > 0) out.append(o, n); }
//   } c;
//   int status;
//   c.runUserCommandWait("/bin/echo hi", nullptr, "root", &status, CCommand::kCaptureStdout);
//
// How a command runs:
// - The command text is split into words at blanks and tabs ('...' and "..." group words, a
//   backslash takes the next character as it is) and the first word is executed directly; no
//   shell sees the text. With kShellLine the text is handed to /bin/sh -c as one argument
//   instead: only for commands that are shell lines by design (an administrator's sensor or
//   response command).
// - A first word without "/" is looked up in the PATH of the environment given (or the default
//   one).
// - The child gets exactly the environment given (a null-terminated "NAME=value" array); with
//   null it gets PATH, HOME, USER, LOGNAME and SHELL of the user, and QK_ROOT when set.
// - With a user name other than null or "", the child runs with that user's uid, gid and
//   supplementary groups and in the user's home directory (else "/"); a user that does not
//   exist throws CException(ENOENT). Null or "": the caller's own identity.
// - Standard input is /dev/null. Standard output and standard error are read through pipes when
//   the flags ask for them (kCaptureStdout, kCaptureStderr) and passed to outputCapture in
//   chunks of at most the buffer size; a stream not asked for goes to /dev/null. Every other
//   descriptor is closed; signal dispositions and the signal mask are reset to the defaults.
// - *status is the exit code, 128 + the signal number for a command ended by a signal, and 127
//   when the program could not be executed.
// outputCapture is called on the thread that runs the command (the caller's for the Wait forms),
// always before the Wait call returns.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/rmf/base/crunnable.h"

namespace talm_base {

class CCommand : public CRunnable {
 public:
  enum : int {
    kCaptureStdout = 0x1,
    kCaptureStderr = 0x2,
    kShellLine = 0x100,  // run the text with /bin/sh -c
  };

  // `bufferSize`: the largest chunk handed to outputCapture (at least 64).
  explicit CCommand(int bufferSize = 2048);
  ~CCommand() override;

  // Runs the command and waits for its end. Returns 0 (then *status holds the status) or
  // throws CException: ENOENT no such user, EINVAL an empty command, or the errno of a pipe or
  // fork that failed.
  int runUserCommandWait(const char* command, char* const* env, const char* user, int* status,
                         int flags);
  // The same as the calling user.
  int runCommandWait(const char* command, char* const* env, int* status, int flags);
  // The same with the words given (argv[0] the program, null-terminated); no splitting.
  int runUserArgvWait(char* const* argv, char* const* env, const char* user, int* status,
                      int flags);

  // Runs the command on this object's own thread (CRunnable::start); commandComplete(status)
  // or commandError(errno) follows there. The texts are copied. 0 or the start error.
  int runUserCommand(const char* command, char* const* env, const char* user, int flags);

  // Output chunks: `out`/`outLen` from standard output, `err`/`errLen` from standard error; a
  // length of 0 or less means no data on that stream. The chunks are only valid during the call.
  virtual void outputCapture(char* out, int outLen, char* err, int errLen);
  // End of an asynchronous run: the command's status, or the error that kept it from running.
  virtual void commandComplete(int status);
  virtual void commandError(int error);

  // The asynchronous run's body.
  int run(void* arg) override;

  // The pid of the command while it runs (0 otherwise); for a caller that wants to kill it.
  pid_t getChildPid() const { return child_; }

  // Splits a command text the way the runner does (for tests and callers that show it).
  static std::vector<std::string> splitWords(const char* command);

 private:
  int execute(const std::vector<std::string>& argv, char* const* env, const char* user, int* status,
              int flags);
  int bufferSize_;
  volatile pid_t child_ = 0;
  // The asynchronous run's request.
  std::string asyncCommand_, asyncUser_;
  std::vector<std::string> asyncEnv_;
  bool asyncHasEnv_ = false;
  int asyncFlags_ = 0;
};

}  // namespace talm_base
