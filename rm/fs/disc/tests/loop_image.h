// A file-system image for tests: a temporary file made into an ext4 (or other) file system and
// attached to a free loop device. Everything is undone when the object goes: whatever is still
// mounted from the device is unmounted (lazily), the device detached and the file removed.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "testing/node.h"

namespace fstest {

class LoopImage {
 public:
  // `dir`: where the image file goes. `mkfs`: the program that makes the file system.
  LoopImage(const std::string& dir, int megabytes = 8, const std::string& mkfs = "mkfs.ext4",
            const std::vector<std::string>& mkfsArgs = {"-q", "-F"}) {
    file_ = dir + "/fs.img";
    if (truncate_file(megabytes) != 0) return;
    std::vector<std::string> argv{"/usr/sbin/" + mkfs};
    argv.insert(argv.end(), mkfsArgs.begin(), mkfsArgs.end());
    argv.push_back(file_);
    qk::testing::RunResult r = qk::testing::run_program(argv, 60000);
    if (r.status != 0) {
      why_ = mkfs + ": " + r.err;
      return;
    }
    r = qk::testing::run_program({"/usr/sbin/losetup", "-f", "--show", file_}, 30000);
    if (r.status != 0) {
      why_ = "losetup: " + r.err;
      return;
    }
    dev_ = r.out.substr(0, r.out.find('\n'));
  }
  ~LoopImage() {
    if (!dev_.empty()) {
      for (const std::string& d : mounted_)
        qk::testing::run_program({"/usr/bin/umount", "-l", d}, 30000);
      qk::testing::run_program({"/usr/sbin/losetup", "-d", dev_}, 30000);
    }
    if (!file_.empty()) unlink(file_.c_str());
  }
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  bool ok() const { return !dev_.empty(); }
  const std::string& why() const { return why_; }
  // "/dev/loopN" and "loopN".
  const std::string& dev() const { return dev_; }
  std::string name() const { return dev_.substr(5); }
  // Remembers a directory to unmount at the end (for mounts a test makes in this namespace).
  void willUnmount(const std::string& dir) { mounted_.push_back(dir); }

 private:
  int truncate_file(int megabytes) {
    qk::testing::RunResult r = qk::testing::run_program(
        {"/usr/bin/truncate", "-s", std::to_string(megabytes) + "M", file_}, 30000);
    if (r.status != 0) why_ = "truncate: " + r.err;
    return r.status;
  }
  std::string file_, dev_, why_;
  std::vector<std::string> mounted_;
};

}  // namespace fstest
