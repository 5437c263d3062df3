// The files the daemon keeps in order: core files in the run directory and stale client
// socket files in /tmp (with the kernel's list of bound sockets).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/qk/path.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_sockprune.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// The first entry is the access time and the second the modification time. Setting them outright
// gives files written within the same moment a definite order.
void set_mtime(const std::string& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// lstat looks at the name itself, so a symbolic link counts as existing whatever its target is.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// The times run core.last 1000, core.1234 2000, core 3000, so core has to replace the older
// core.last and core.1234 has to go. The file qord_log does not begin with core and must survive.
TEST(CoreFiles, NewestBecomesCoreLastAndTheOthersGo) {
  SpineEnv env;
  std::string dir = qk::path("/var/qk/IW/run/vk");
  ASSERT_EQ(qk::make_dirs(dir, 0750), 0);
  ASSERT_TRUE(qk::testing::write_file(dir + "/core.last", "oldest"));
  ASSERT_TRUE(qk::testing::write_file(dir + "/core", "newest"));
  ASSERT_TRUE(qk::testing::write_file(dir + "/core.1234", "middle"));
  ASSERT_TRUE(qk::testing::write_file(dir + "/qord_log", "keep me"));
  set_mtime(dir + "/core.last", 1000);
  set_mtime(dir + "/core.1234", 2000);
  set_mtime(dir + "/core", 3000);
  rename_core_file(dir.c_str());
  EXPECT_EQ(qk::testing::read_file(dir + "/core.last"), "newest");
  EXPECT_FALSE(exists(dir + "/core"));
  EXPECT_FALSE(exists(dir + "/core.1234"));
  EXPECT_TRUE(exists(dir + "/qord_log"));
  // A lone core.last stays as it is; an empty directory is fine.
  rename_core_file(dir.c_str());
  EXPECT_EQ(qk::testing::read_file(dir + "/core.last"), "newest");
}

// The link and the directory both have names like core files, so only their file type can spare
// them. The link's target lies outside the directory and must keep its content.
TEST(CoreFiles, OnlyRegularFilesCount) {
  SpineEnv env;
  std::string dir = qk::path("/var/qk/IW/run/vk");
  ASSERT_EQ(qk::make_dirs(dir, 0750), 0);
  std::string outside = qk::path("/precious");
  ASSERT_TRUE(qk::testing::write_file(outside, "data"));
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/core.link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/core.d").c_str(), 0755), 0);
  rename_core_file(dir.c_str());
  EXPECT_TRUE(exists(dir + "/core.link"));
  EXPECT_TRUE(exists(dir + "/core.d"));
  EXPECT_EQ(qk::testing::read_file(outside), "data");
}

TEST(ProcNetUnix, TheKernelsLayout) {
  std::string real =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /run/x.sock\n"
      "00000000a89b47e3: 00000003 00000000 00000000 0001 03  9264\n"
      "0000000000000001: 00000002 00000000 00010000 0001 01 22 @abstract\n"
      "0000000000000002: 00000002 00000000 00010000 0001 01 23 /tmp/with space\n";
  std::vector<std::string> paths;
  ASSERT_TRUE(parse_proc_net_unix(real, &paths));
  // Of the four sockets two are left: the one without a path is valid but adds nothing, and the
  // abstract name with its @ is no file. A path with a blank must come back whole.
  EXPECT_EQ(paths, (std::vector<std::string>{"/run/x.sock", "/tmp/with space"}));
  struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"other header", "Num RefCount Protocol Flags Type St Inode\n"},
      {"empty file", ""},
      {"short line", "Num RefCount Protocol Flags Type St Inode Path\n0000: 01 02\n"},
      {"no colon",
       "Num RefCount Protocol Flags Type St Inode Path\n"
       "00 00000002 00000000 00010000 0001 01 5 /a\n"},
      {"relative path",
       "Num RefCount Protocol Flags Type St Inode Path\n"
       "00: 00000002 00000000 00010000 0001 01 5 a\n"},
  };
  for (auto& b : bad) {
    std::vector<std::string> p;
    EXPECT_FALSE(parse_proc_net_unix(b.text, &p)) << b.what;
  }
  // The real file of this machine parses.
  std::string mine = qk::testing::read_file("/proc/net/unix");
  std::vector<std::string> p;
  // Only success is checked, because the sockets listed depend on what runs on the machine.
  EXPECT_TRUE(parse_proc_net_unix(mine, &p));
}

// Binding without listening is enough to create the file and to list the path in /proc/net/unix.
// The caller owns the descriptor and must close it.
int bind_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  return fd;
}

// Each of the five files differs from the stale one in a single respect that must save it: still
// bound, a running process, not a socket, or a link.
TEST(StaleSockets, OnlyUnboundSocketsOfDeadProcessesGo) {
  SpineEnv env;
  std::string tmp = qk::path("/tmp");
  ASSERT_EQ(qk::make_dirs(tmp, 01777), 0);
  // A pid that is surely not running: the highest the kernel hands out.
  int dead = 4194303;
  // Signal 0 delivers nothing and only asks whether the process exists, so a failure confirms that
  // the pid is free.
  ASSERT_NE(kill(dead, 0), 0);
  std::string stale = tmp + "/.qk_vk_" + std::to_string(dead) + "_1";
  std::string bound = tmp + "/.qk_vk_" + std::to_string(dead) + "_2";
  std::string alive = tmp + "/.qk_vk_" + std::to_string(getpid()) + "_3";
  std::string plain = tmp + "/.qk_vk_" + std::to_string(dead) + "_4";
  std::string link = tmp + "/.qk_vk_" + std::to_string(dead) + "_5";
  close(bind_socket(stale));  // closed: the file stays, nothing is bound to it
  // Both descriptors stay open until after the prune; closing one earlier would take its path off
  // the kernel's list.
  int keep = bind_socket(bound);
  int keep2 = bind_socket(alive);
  ASSERT_TRUE(qk::testing::write_file(plain, "not a socket"));
  // The link's own path is not among the bound ones and its pid is dead, so only the check of its
  // file type can keep it, even though it points to a socket.
  ASSERT_EQ(symlink(bound.c_str(), link.c_str()), 0);
  cci_prune_client_sock_files(0);
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(bound)) << "still bound according to /proc/net/unix";
  EXPECT_TRUE(exists(alive)) << "its process runs";
  EXPECT_TRUE(exists(plain));
  EXPECT_TRUE(exists(link)) << "a link is not a socket";
  close(keep);
  close(keep2);
}

}  // namespace
