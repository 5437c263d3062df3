/*
 * Runs outside programs from argument vectors, and makes or removes directory trees in-process.
 * Both runners turn the strings into a char* array and wait for the program to end: exec_command
 * folds a failed start into -1, while run_command throws and puts the captured error output into
 * the exception. mkdir_replace relies on remove_tree to clear the way.
 */
#include "rm/config/engine/core/cfd_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"

namespace configrm {

lclCommand::lclCommand(unsigned bufferSize) : talm_base::CCommand(int(bufferSize)) {
  out_[0] = 0;
  err_[0] = 0;
}

lclCommand::~lclCommand() = default;

// Keeps len at most kRoom, so the zero at buf[len] stays inside the kRoom + 1 bytes. With len 1000
// and a chunk of 100, room is 23: 23 bytes are copied, len becomes 1023 and 77 are dropped.
static void append(char* buf, int& len, const char* data, int n) {
  int room = lclCommand::kRoom - len;
  int take = n < room ? n : room;
  if (take > 0) {
    std::memcpy(buf + len, data, size_t(take));
    len += take;
  }
  buf[len] = 0;
}

void lclCommand::outputCapture(char* out, int outLength, char* err, int errLength) {
  if (out) append(out_, outLen_, out, outLength);
  if (err) append(err_, errLen_, err, errLength);
}

namespace {
// The pointers lead into the caller's strings, so argv must outlive the result unchanged; the
// closing null marks the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}
}  // namespace

int exec_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  try {
    talm_base::CCommand c(256);
    std::vector<char*> v = argvOf(argv);
    int status = 0;
    c.runUserArgvWait(v.data(), nullptr, nullptr, &status, 0);
    // A program that itself exits with 127 is also reported as -1.
    return status == 127 ? -1 : status;
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0))
      pTrace->recordPrintf("exec_command %s: %s\n", argv[0].c_str(), e.what());
    return -1;
  }
}

int run_command(unsigned messageNumber, unsigned errorId, const std::vector<std::string>& argv) {
  if (argv.empty())
    throw talm_rmf::RMOperError("run_command", __LINE__, __FILE__, "runCommandWait", EINVAL);
  lclCommand c(4096);
  std::vector<char*> v = argvOf(argv);
  int status = 0;
  try {
    c.runUserArgvWait(v.data(), nullptr, nullptr, &status,
                      talm_base::CCommand::kCaptureStdout | talm_base::CCommand::kCaptureStderr);
  } catch (const talm_base::CException& e) {
    throw talm_rmf::RMOperError("run_command", __LINE__, __FILE__, "runCommandWait",
                                e.getErrorCode());
  }
  // CFDException takes the error id before the message number, the reverse of this function's
  // parameters, and does not return.
  if (status != 0)
    CFDException("run_command", __LINE__, __FILE__, int(errorId), int(messageNumber), status,
                 c.errorOutput());
  return 0;
}

int remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

int mkdir_replace(const std::string& path, mode_t mode, int replace) {
  auto make = [&]() -> int {
    if (::mkdir(path.c_str(), mode) != 0) return errno;
    // The process umask must not narrow the mode the domain tree is specified with.
    if (::chmod(path.c_str(), mode) != 0) return errno;
    return 0;
  };
  int err = make();
  if (err == 0) return 0;
  // Only EEXIST with replace exactly 1 goes on to the removal; a replace of 2 throws just as 0
  // does.
  if (err != EEXIST || replace != 1)
    throw talm_rmf::RMOperError("mkdir_replace", __LINE__, __FILE__, "mkdir", err);
  int rc = remove_tree(path);
  if (rc != 0) throw talm_rmf::RMOperError("mkdir_replace", __LINE__, __FILE__, "rm -rf", rc);
  // If the directory reappears after the removal, this gives EEXIST and throws; there is no third
  // try.
  err = make();
  if (err != 0) throw talm_rmf::RMOperError("mkdir_replace", __LINE__, __FILE__, "mkdir", err);
  return 0;
}

}  // namespace configrm
