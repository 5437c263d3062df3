// A small disk under a test program: the test process's own mount namespace, private from the
// start, with a small tmpfs as $TMPDIR, so that every test root (and so a whole node) is made on
// it and a test can fill it up. Registered once per program:
//   ::testing::AddGlobalTestEnvironment(new qk::testing::SmallDisk("size=40m"));
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace qk::testing {

class SmallDisk : public ::testing::Environment {
 public:
  // `size` as the tmpfs mount option says it ("size=64m").
  explicit SmallDisk(std::string size) : size_(std::move(size)) {}

  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    char tmpl[] = "/tmp/qk-small-disk.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string options = size_ + ",mode=0755";
    ASSERT_EQ(mount("qk-small-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()),
              0)
        << std::strerror(errno);
    mounted_ = true;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (mounted_) umount2(dir.c_str(), MNT_DETACH);
    if (!dir.empty()) rmdir(dir.c_str());
  }

  // The mount point.
  static inline std::string dir;

 private:
  std::string size_;
  bool mounted_ = false;
};

}  // namespace qk::testing
