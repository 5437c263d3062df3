// The command runner of the management server: runs one outside command as root, waits for
// it and hands back its exit status with its whole standard output and error. With an argument
// vector the words go to the program as they are (no shell, no splitting), so text that comes
// from a request can never change what runs.
#pragma once

#include <cstdint>

#include "platform/rmf/base/ccommand.h"

class CmdExec : public talm_base::CCommand {
 public:
  CmdExec() : talm_base::CCommand(2048) {}
  ~CmdExec() override;

  // Runs `command` (a program path; with args == null its text is split into words by the
  // framework, never given to a shell) with the `nargs` arguments `args`. Returns the exit status
  // (127 when it could not be executed; what the framework had stored when it threw, else 0).
  // When output was collected on a stream, a new text (malloc; the caller frees it; it ends at
  // the first zero byte) goes through `out` / `err`; an address is left untouched otherwise.
  int Execute(const char* command, const char* const* args, int nargs, char** out, char** err);

  void outputCapture(char* out, int outLen, char* err, int errLen) override;
  void freeStdout();
  void freeStderr();

 private:
  struct Buf {
    char* text = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
  };
  static void append(Buf& b, const char* data, int n);
  static void release(Buf& b);
  Buf out_, err_;
};
