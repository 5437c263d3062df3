// A node whose file system fills up: the whole node (qord, ZOV.AuditRMd, their logs, traces,
// registry and audit log) lives on a small tmpfs mounted in a mount namespace of this test's
// own. While it is full, records are refused with an error, queries are answered (also by
// commands whose trace files cannot be made), and qord and the manager stay up. Once space is back, records are taken again without a restart, and
// every record committed before is still there.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "rm/audit/shell/tests/audit_node.h"
#include "testing/small_disk.h"

namespace {

using namespace audittest;
using qk::testing::SmallDisk;

// The node on a small disk of 40 MiB, where every program of the node traces everything into a
// ring of 4 MiB, so that rings are still being written into fresh parts while the disk is full,
// and the commands run then have to make theirs.
class TracedSmallDisk : public SmallDisk {
 public:
  TracedSmallDisk() : SmallDisk("size=40m") {}
  void SetUp() override {
    SmallDisk::SetUp();
    setenv("QK_TR_TRACELEVELS", "*:*=9", 1);
    setenv("QK_TR_SIZE", "4194304", 1);
  }
  void TearDown() override {
    unsetenv("QK_TR_TRACELEVELS");
    unsetenv("QK_TR_SIZE");
    SmallDisk::TearDown();
  }
};
::testing::Environment* const small_disk =
    ::testing::AddGlobalTestEnvironment(new TracedSmallDisk);

// Fills the file system of `path` with one file until a write fails; its size.
uint64_t fill(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> chunk(1 << 20, 'f');
  uint64_t total = 0;
  for (size_t n = chunk.size(); n >= 512;) {
    ssize_t w = write(fd, chunk.data(), n);
    if (w > 0) {
      total += uint64_t(w);
    } else {
      n /= 2;  // the last megabyte goes in smaller pieces
    }
  }
  close(fd);
  return total;
}

uint64_t free_bytes(const std::string& path) {
  struct statvfs v {};
  return statvfs(path.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
}

class FullDisk : public AuditNode {};

TEST_F(FullDisk, RecordsAreRefusedWhileFullAndTakenAgainAfterNothingCommittedLost) {
  ASSERT_EQ(n.root().rfind(SmallDisk::dir, 0), 0u) << "the node is not on the small disk";
  ermSubsystem();
  const std::string text(900, 'r');
  int committed = 0;
  for (; committed < 5; ++committed)
    ASSERT_EQ(add(errm, kT0 + committed, 1, 0, {text.c_str()}), "") << log();
  const int qord_pid = n.qord_pid();

  const std::string filler = n.path("/filler");
  ASSERT_GT(fill(filler), 0u);
  ASSERT_LT(free_bytes(n.root()), 64u * 1024);

  // Records go into the space the log holds already; once it has to grow, the record is
  // refused with an error. The manager stays up all the while.
  std::string refused;
  for (int i = 0; i < 3000 && refused.empty(); ++i) {
    std::string r = add(errm, kT0 + 100 + i, 1, 0, {text.c_str()});
    if (r.empty())
      ++committed;
    else
      refused = r;
  }
  EXPECT_FALSE(refused.empty()) << "no record was ever refused on a full disk";
  EXPECT_NE(refused, "call failed") << "the manager went away: " << log();
  EXPECT_TRUE(n.node().alive(manager)) << log();
  EXPECT_TRUE(n.node().alive(qord_pid)) << log();
  // Queries are answered while the disk is full, through the session and the commands.
  EXPECT_EQ(int(sequences().size()), committed) << log();
  RunResult shown = cmd({"showlogrec", "-x", "-s", "Category == 0", "SequenceNumber"});
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  RunResult host = cmd({"showres-api", "-s", "ZOV.AuditLog::::Name"});
  EXPECT_EQ(host.status, 0) << host.out << host.err;
  EXPECT_NE(host.out.find("ERRM"), std::string::npos) << host.out;

  // Space comes back: the same manager and qord take records again.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(add(errm, kT0 + 10000 + i, 1, 0, {text.c_str()}), "") << log();
    ++committed;
  }
  EXPECT_TRUE(n.node().alive(manager));
  EXPECT_TRUE(n.node().alive(qord_pid));
  std::vector<int64_t> seqs = sequences();
  ASSERT_EQ(int(seqs.size()), committed);
  std::set<int64_t> distinct(seqs.begin(), seqs.end());
  EXPECT_EQ(distinct.size(), seqs.size());
}

}  // namespace
