/*
 * Runs a command through the framework's waiting calls and collects its output in two growing
 * buffers, one per stream. Execute empties both, starts the run and duplicates what outputCapture
 * appended, then empties them again. One object therefore holds the output of one run at a time.
 */
#include "rm/dms/common/cmd_exec.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rmf/base/cexception.h"

CmdExec::~CmdExec() {
  release(out_);
  release(err_);
}

void CmdExec::release(Buf& b) {
  std::free(b.text);
  b = Buf{};
}

void CmdExec::freeStdout() { release(out_); }
void CmdExec::freeStderr() { release(err_); }

void CmdExec::append(Buf& b, const char* data, int n) {
  if (n <= 0) return;
  uint64_t need = uint64_t(b.length) + uint64_t(n) + 1;
  if (need > b.capacity) {
    // A first piece of 10 bytes gets a block of 256, one of 300 gets 600. With 250 of 256 bytes
    // used, 10 more need 261 with the terminator, so the block doubles to 512.
    uint64_t cap;
    if (b.text == nullptr)
      cap = uint64_t(n) + 1 > 256 ? 2 * uint64_t(n) : 256;
    else
      cap = uint64_t(n) + 1 > 2 * uint64_t(b.capacity) ? b.capacity + 2 * uint64_t(n)
                                                        : 2 * uint64_t(b.capacity);
    if (cap < need) cap = need;
    if (cap > UINT32_MAX) throw talm_base::CNoMemory("CmdExec::outputCapture", __LINE__, __FILE__);
    char* t = static_cast<char*>(std::malloc(size_t(cap)));
    if (!t) throw talm_base::CNoMemory("CmdExec::outputCapture", __LINE__, __FILE__);
    if (b.length) std::memcpy(t, b.text, b.length);
    std::free(b.text);
    b.text = t;
    b.capacity = uint32_t(cap);
  }
  std::memcpy(b.text + b.length, data, size_t(n));
  b.length += uint32_t(n);
  b.text[b.length] = 0;
}

void CmdExec::outputCapture(char* out, int outLen, char* err, int errLen) {
  append(out_, out, outLen);
  append(err_, err, errLen);
}

int CmdExec::Execute(const char* command, const char* const* args, int nargs, char** out,
                     char** err) {
  int status = 0;
  release(out_);
  release(err_);
  try {
    if (args != nullptr || nargs > 0) {
      std::vector<std::string> words{command ? command : ""};
      for (int i = 0; i < nargs; ++i) words.emplace_back(args[i] ? args[i] : "");
      std::vector<char*> argv;
      // The pointers lead into the strings of words, so that vector must be complete first:
      // growing it would move short texts.
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      runUserArgvWait(argv.data(), nullptr, "root", &status, kCaptureStdout | kCaptureStderr);
    } else {
      runUserCommandWait(command, nullptr, "root", &status, kCaptureStdout | kCaptureStderr);
    }
  } catch (...) {
    // Output collected before the throw is dropped, and the caller's addresses stay untouched.
    release(out_);
    release(err_);
    return status;
  }
  if (out_.text && out) *out = strdup(out_.text);
  if (err_.text && err) *err = strdup(err_.text);
  release(out_);
  release(err_);
  return status;
}
