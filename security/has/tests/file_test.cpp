/*
 * Drives the sec__ file helpers against real files: lock, open, test, change mode, read time,
 * check space and write. Locks are held by a forked child, since fcntl locks do not conflict
 * within one process. Space rules run on a 1 MiB tmpfs whose block counts the test can compute.
 * Failures are judged by return code and by the error package that last_error() reads, so that
 * read has to come before another failing call replaces the package.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "security/has/tests/has_fixture.h"

namespace {

using namespace has_test;

class FileHelpers : public HasTest {};

// A child process that holds a whole-file lock of `type` on `path` for `hold_ms`; returns its
// pid once the lock is held.
pid_t hold_lock(const std::string& path, short type, int hold_ms) {
  // The pipe is the ready signal. The child writes one byte after F_SETLK has succeeded, so the
  // parent's read returns 1 once the lock is held and 0 if the child exited early.
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // fcntl grants a write lock only on a descriptor open for writing and a read lock only on one
    // open for reading.
    int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    // Zeroed l_start and l_len with SEEK_SET cover the file from its first byte to its end,
    // however far it grows.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    char c = 'L';
    if (write(p[1], &c, 1) != 1) _exit(1);
    usleep(useconds_t(hold_ms) * 1000);
    // _exit skips the parent's copied test state and exit handlers; the end of the process drops
    // the lock.
    _exit(0);
  }
  // With this end still open here, the read below would block for good if the child died without
  // writing.
  close(p[1]);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1) << "the child could not take its lock";
  close(p[0]);
  return pid;
}

void reap(pid_t pid) {
  int st;
  waitpid(pid, &st, 0);
}

TEST_F(FileHelpers, ForeignLockTimesOutAfterAboutTwoSecondsAndAReleasedOneIsTaken) {
  make_thl("x");
  // Four seconds outlast the 2.6 second upper bound below, so the lock cannot come free during the
  // wait.
  pid_t holder = hold_lock(thl(), F_WRLCK, 4000);
  int fd = -1;
  ASSERT_EQ(sec__open_file(thl().c_str(), 1, &fd), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sec__readlock_file(fd, "my_caller"), SEC_S_LOCKED);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 0.9);
  EXPECT_LE(secs, 2.6);
  Pkg e = last_error();
  EXPECT_EQ(e.msg, 37);
  EXPECT_EQ(e.catalog, "qkhas.cat");
  ASSERT_FALSE(e.args.empty());
  EXPECT_EQ(e.args[0], "my_caller");
  kill(holder, SIGKILL);
  // Waiting for the child's end makes sure its write lock is gone before the next child tries
  // F_SETLK, which does not wait.
  reap(holder);

  // A lock released within the window is obtained.
  pid_t brief = hold_lock(thl(), F_RDLCK, 300);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sec__writelock_file(fd, "my_caller"), 0);
  // The bound is 0.2 and not 0.3 seconds because the child's 300 ms start before t0 is taken.
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.2);
  EXPECT_EQ(sec__unlock_file(fd, "my_caller"), 0);
  reap(brief);
  // A shared lock of another process does not keep a reader out.
  pid_t reader = hold_lock(thl(), F_RDLCK, 1000);
  EXPECT_EQ(sec__readlock_file(fd, "my_caller"), 0);
  sec__unlock_file(fd, "my_caller");
  kill(reader, SIGKILL);
  reap(reader);
  sec__close_file(&fd);
  EXPECT_EQ(fd, -1);
  // The closed descriptor was reset to -1, and that value is refused as an internal error rather
  // than waited on.
  EXPECT_EQ(sec__readlock_file(-1, "my_caller"), SEC_S_INTERNAL);
  EXPECT_EQ(last_error().msg, 10);
}

TEST_F(FileHelpers, TestsOpenAndPermissions) {
  const std::string missing = qk::path("/var/qk/cfg/nothing");
  const std::string empty = qk::path("/var/qk/cfg/empty");
  const std::string full = qk::path("/var/qk/cfg/full");
  ASSERT_TRUE(qk::testing::write_file(empty, "", 0644));
  ASSERT_TRUE(qk::testing::write_file(full, "12345", 0644));
  qk_uint64_t size = 0;
  // Expected results of the plain test and of the test with size, then the message number, where
  // -1 skips the message check. An empty file passes the first test with 0 but fails the second
  // with 21.
  struct {
    std::string path;
    int test, test_size, msg;
  } cases[] = {
      {missing, 21, 1, 17},
      {empty, 0, 21, 17},
      {full, 0, 0, -1},
      {qk::path("/var/qk/cfg/full/below"), 21, 21, 17},  // a path through a plain file
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sec__test_file(c.path.c_str()), c.test) << c.path;
    EXPECT_EQ(sec__test_file_and_size(c.path.c_str(), &size), c.test_size) << c.path;
    if (c.msg >= 0) {
      EXPECT_EQ(last_error().msg, c.msg) << c.path;
    }
  }
  ASSERT_EQ(sec__test_file_and_size(full.c_str(), &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(sec__test_file(""), SEC_S_INTERNAL);

  int fd = -1;
  EXPECT_EQ(sec__open_file(missing.c_str(), 1, &fd), 21);
  Pkg e = last_error();
  EXPECT_EQ(e.msg, 17);
  ASSERT_EQ(e.args.size(), 2u);
  EXPECT_EQ(e.args[0], missing);
  // last_error() turns integer arguments into decimal text, so the errno is compared as a string.
  EXPECT_EQ(e.args[1], std::to_string(ENOENT));
  EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "nothing is created";
  EXPECT_EQ(fd, -1);

  EXPECT_EQ(sec__change_file_perms(full.c_str(), 0400), 0);
  EXPECT_EQ(mode_of(full), 0400u);
  EXPECT_EQ(sec__change_file_perms(missing.c_str(), 0400), 21);

  qk_uint32_t t = 0;
  EXPECT_EQ(sec__time_file(full.c_str(), &t), 0);
  EXPECT_NEAR(double(t), double(time(nullptr)), 5.0);
  EXPECT_EQ(sec__time_file(full.c_str(), nullptr), SEC_S_INTERNAL);

  sec__safe_free(nullptr, 100);  // nothing happens
  char* p = static_cast<char*>(malloc(8));
  sec__safe_free(p, 8);
}

// A small file system of our own, to put the space rules to the test exactly.
class SmallFs : public HasTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because the mount point is made below the private root.
    HasTest::SetUp();
    dir_ = qk::path("/var/qk/small");
    ASSERT_EQ(qk::make_dirs(dir_, 0755), 0);
    // Mounting needs privileges. On failure the test is skipped and mounted_ stays false, so
    // TearDown does not unmount.
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH works even if a failed assertion left a file open on the mount.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(SmallFs, SpaceCheckKeepsThreePercentFreeAndAFullWriteIsReported) {
  // A growth of zero or less returns 0 even for a path that does not exist.
  EXPECT_EQ(sec__test_filesys_space("/no/such/file", -1, 0), 0) << "no growth passes at once";
  EXPECT_EQ(sec__test_filesys_space("/no/such/file", -1, -5), 0);
  const std::string f = dir_ + "/list";
  ASSERT_TRUE(qk::testing::write_file(f, "", 0644));
  struct statfs fs;
  ASSERT_EQ(statfs(dir_.c_str(), &fs), 0);
  const int64_t bsize = fs.f_bsize, total = int64_t(fs.f_blocks);
  const int64_t used = total - int64_t(fs.f_bfree);
  // The product is cut to whole blocks. With 4 KiB blocks there are 256 in total and the cushion
  // is int(7.68) = 7, so an empty file system allows a growth of 249 blocks.
  const int64_t cushion = int64_t(double(total) * 0.03);
  // The largest growth that leaves exactly the cushion free, and one block more.
  const int64_t blocks_ok = total - used - cushion;
  ASSERT_GT(blocks_ok, 1);
  EXPECT_EQ(sec__test_filesys_space(f.c_str(), -1, qk_int32_t(blocks_ok * bsize)), 0);
  // One byte more needs a whole further block, which would leave one block less than the cushion.
  EXPECT_EQ(sec__test_filesys_space(f.c_str(), -1, qk_int32_t(blocks_ok * bsize + 1)), 21);
  Pkg e = last_error();
  EXPECT_EQ(e.msg, 19);
  ASSERT_EQ(e.args.size(), 2u);
  EXPECT_EQ(e.args[0], "sec__test_filesys_space");
  EXPECT_EQ(e.args[1], f);

  // Writing past the end of the file system: 21 with message 19.
  int fd = open(f.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Twice the size of the file system, so the write cannot complete whatever is already used.
  std::vector<char> big(2 * 1024 * 1024, 'x');
  EXPECT_EQ(sec__write_to_file(f.c_str(), fd, big.data(), qk_uint32_t(big.size()), "writer"), 21);
  EXPECT_EQ(last_error().msg, 19);
  close(fd);
}

}  // namespace
