// A manager started while the node's disk is full, on the README's node: the whole node lives
// on a small tmpfs mounted in a mount namespace of this test's own. The host manager, started
// by the first request for its classes once the disk is full, answers what it can without
// writing (the host's attributes) although qord cannot write the key file of the manager's
// shared memory, and qord's trace says why; once there is room again the manager writes as
// before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rmf/protocol/rmp_codec.h"
#include "testing/small_disk.h"
#include "testing/whole_node.h"

namespace {

using qk::testing::Node;
using qk::testing::RunResult;
using qk::testing::SmallDisk;
using qk::testing::WholeNode;

::testing::Environment* const small_disk =
    ::testing::AddGlobalTestEnvironment(new SmallDisk("size=64m"));

// Fills the file system of `path` with one file until a write fails.
void fill(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> chunk(1 << 20, 'f');
  for (size_t n = chunk.size(); n >= 512;)
    if (write(fd, chunk.data(), n) <= 0) n /= 2;
  close(fd);
}

TEST(FullDisk, TheHostManagerServesWhatNeedsNoWritingAndSaysWhyItCannotWrite) {
  WholeNode n;
  ASSERT_TRUE(n.start()) << n.why();
  ASSERT_EQ(n.root().rfind(SmallDisk::dir, 0), 0u) << "the node is not on the small disk";
  // The host manager has served the node (its tables are in the registry), and is stopped:
  // the first request for its classes once the disk is full starts it again.
  RunResult served = n.run({"showres-api", "-n", "-s", "ZOV.Host::::OSName"}, 120000);
  ASSERT_EQ(served.out, "OSName::Linux\n") << served.err;
  n.run({"kebhalt", "-s", "ZOV.HostRM"});
  ASSERT_TRUE(Node::poll_until([&] { return n.node().pids("ZOV.HostRMd").empty(); }, 30000));
  // As after a stop of the node, which takes the managers' shared memory and its key files
  // with it: qord has to write a new key file for the manager's segment.
  unlink(n.path(rmp::key_file_path("ZOV.HostRM")).c_str());
  const std::string filler = SmallDisk::dir + "/filler";
  fill(filler);

  int answered = 0;
  std::string last;
  for (int i = 0; i < 5; ++i) {
    RunResult r = n.run({"showres-api", "-n", "-s", "ZOV.Host::::OSName"}, 120000);
    if (r.status == 0 && r.out == "OSName::Linux\n") ++answered;
    last = r.out + r.err;
  }
  // qord's trace, which keeps its place on the disk, says why the manager goes without
  // the shared memory it would have had.
  auto trace = [&] {
    return n.node().exec({Node::bin("trcfmt"), n.path("/var/qk/IW/log/vk/trace")}, 60000).out;
  };
  auto state = [&] {
    std::string t = trace();
    return n.run({"kebstatus", "-a"}).out + "\n--- qord's trace\n" +
           t.substr(t.size() > 6000 ? t.size() - 6000 : 0) + "\n--- node\n" + n.node().log();
  };
  EXPECT_EQ(answered, 5) << last << state();
  std::string t = trace();
  EXPECT_NE(t.find("no shared memory for ZOV.HostRM (No space left on device)"), std::string::npos)
      << state();

  // Room again: the manager writes as before (a program resource is defined and listed).
  unlink(filler.c_str());
  RunResult def = n.run({"newres-api", "ZOV.Program::Name::napper::ProgramName::napper"}, 120000);
  EXPECT_EQ(def.status, 0) << def.out << def.err;
  RunResult listed = n.run({"showres-api", "-n", "-s", "ZOV.Program::Name=='napper'::Name"});
  EXPECT_EQ(listed.out, "Name::napper\n") << listed.err;
}

}  // namespace
