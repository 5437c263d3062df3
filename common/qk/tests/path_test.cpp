/*
 * Checks how QK_ROOT changes resolved paths, and which modes make_dirs leaves on new and existing
 * directories.
 */
#include "common/qk/path.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace {

TEST(Path, PrefixesRootOnlyWhenSet) {
  ::unsetenv("QK_ROOT");
  EXPECT_EQ(qk::path("/var/qk/cfg/x"), "/var/qk/cfg/x");
  ::setenv("QK_ROOT", "/tmp/node1//", 1);
  // The trailing slashes of the variable are dropped, so the join has a single one.
  EXPECT_EQ(qk::path("/var/qk/cfg/x"), "/tmp/node1/var/qk/cfg/x");
  EXPECT_EQ(qk::path("relative"), "relative");
  EXPECT_EQ(qk::unroot("/tmp/node1/var/qk/x"), "/var/qk/x");
  // The root is a prefix of this text, but the next character is 0 and not a slash.
  EXPECT_EQ(qk::unroot("/tmp/node10/var"), "/tmp/node10/var");
  ::setenv("QK_ROOT", "", 1);
  EXPECT_EQ(qk::path("/dev/KEB"), "/dev/KEB");
  ::unsetenv("QK_ROOT");
}

TEST(Path, MakeDirsGivesExactModes) {
  qk::testing::TempRoot root;
  ::umask(022);
  std::string d = qk::path("/var/qk/IW/soc/vk");
  ASSERT_EQ(qk::make_dirs(d, 0700), 0);
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A parent made on the way gets the same mode as the last directory.
  ASSERT_EQ(::stat(qk::path("/var/qk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Existing directories keep their mode.
  ASSERT_EQ(qk::make_dirs(d, 0755), 0);
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
