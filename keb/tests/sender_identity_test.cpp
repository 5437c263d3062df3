// An unprivileged local user cannot act as root through /dev/KEB by naming a root-owned
// socket as its return address: in a user and mount namespace of its own it mounts a tmpfs
// over /dev/.KEB-unix/, binds its socket there under the name of one of root's, and sends
// requests. The master judges the sender by the ids the kernel gives it, refuses each request
// with keb::KEB_E_RETSOCK_OWNER, and nothing it asked for happens.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/keb/keb.h"
#include "platform/keb/keb_packets.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;

constexpr uid_t kNobody = 65534;

bool write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// Whether the child sent its request, or why the attack could not be set up.
struct Outcome {
  enum { kSent, kNoUserNamespaces, kSetupFailed } kind = kSetupFailed;
  std::string why;
};

// In a child: drops to `uid`, makes a user and mount namespace, hides the real socket
// directory under a tmpfs, binds a socket at `posed_path` (the name of a socket root owns in
// the real directory) and sends `pkt` to the master. The master answers at that name in its
// own view: the real socket.
Outcome send_posing_as(uid_t uid, const std::string& posed_path, const std::vector<uint8_t>& pkt) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {Outcome::kSetupFailed, "pipe"};
  pid_t p = ::fork();
  if (p == 0) {
    ::close(pipefd[0]);
    auto say = [&](uint8_t kind, const void* data, size_t n) {
      uint8_t head[3] = {kind, uint8_t(n >> 8), uint8_t(n)};
      if (::write(pipefd[1], head, 3) != 3 || ::write(pipefd[1], data, n) != ssize_t(n)) _exit(9);
      _exit(0);
    };
    auto fail = [&](const char* what) {
      std::string s = std::string(what) + ": " + std::strerror(errno);
      say(Outcome::kSetupFailed, s.data(), s.size());
    };
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) fail("setuid");
    // Changing ids made the process undumpable, which leaves its /proc files to root; a user's
    // own program is dumpable.
    ::prctl(PR_SET_DUMPABLE, 1);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      std::string s = std::strerror(errno);
      say(Outcome::kNoUserNamespaces, s.data(), s.size());
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(uid) + " 1"))
      fail("id maps");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    if (::mount("tmpfs", keb::keb_unix_dir().c_str(), "tmpfs", 0, nullptr) != 0) fail("tmpfs");
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", posed_path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) fail("bind");
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", keb::keb_master_path().c_str());
    if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      fail("sendto");
    say(Outcome::kSent, nullptr, 0);
  }
  ::close(pipefd[1]);
  Outcome o;
  if (p < 0) {
    ::close(pipefd[0]);
    o.why = "fork";
    return o;
  }
  uint8_t head[3] = {};
  if (::read(pipefd[0], head, 3) == 3) {
    size_t n = size_t(head[1]) << 8 | head[2];
    std::vector<uint8_t> data(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(pipefd[0], data.data() + got, n - got);
      if (k <= 0) break;
      got += size_t(k);
    }
    o.kind = decltype(o.kind)(head[0]);
    o.why.assign(data.begin(), data.end());
  }
  ::close(pipefd[0]);
  ::waitpid(p, nullptr, 0);
  return o;
}

int16_t code(const std::vector<uint8_t>& r) {
  return r.size() == 2 ? int16_t(qk::get_h16(r.data())) : 0;
}

class SenderIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    // The unprivileged user reaches /dev/KEB (mode 0666) under the root.
    ASSERT_EQ(::chmod(root.dir().c_str(), 0755), 0);
    ASSERT_TRUE(node.start()) << node.log();
    ASSERT_TRUE(node.define("victim", Node::bin("testdae"),
                            {"-a", "--plain", "-S", "-n", "15", "-f", "9"}));
    ASSERT_TRUE(node.define("running", Node::bin("testdae"),
                            {"-a", "--plain", "-S", "-n", "15", "-f", "9"}));
    ASSERT_GT(keb::kebstrt("", "running", "", "", 0, 0), 0);
  }
  std::string status(const std::string& name) {
    return node.run({"kebstatus", "-s", name}, 5000).out;
  }
  static bool active(const std::string& listing) {
    return listing.find("active") != std::string::npos &&
           listing.find("inoperative") == std::string::npos;
  }

  qk::testing::TempRoot root;
  Node node;
};

TEST_F(SenderIdentity, AUserPosingAsARootSocketIsRefusedAndNothingHappens) {
  // A socket root owns in the real directory, whose name the user takes in its own view.
  keb::ReturnSocket roots;
  ASSERT_TRUE(roots.ok());
  struct stat st {};
  ASSERT_EQ(::lstat(roots.path().c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);

  keb::StartReq start;
  start.head.action = keb::A_START;
  start.head.subsysname = "victim";
  start.args = "--record /tmp/evil";
  start.env = "LD_PRELOAD=/nonexistent/evil.so";
  keb::StopStat stop;
  stop.head.action = keb::A_STOP;
  stop.head.subsysname = "running";
  stop.parm1 = keb::STOP_FORCED;
  keb::DemnReq drop;
  drop.action = keb::A_DROP_DEF;
  drop.subsysname = "running";
  std::vector<uint8_t> drop_pkt(keb::DM_SIZE);
  keb::put_demn(drop_pkt.data(), drop);

  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  };
  for (const Case& c :
       {Case{"start", keb::encode_start(start)}, Case{"forced stop", keb::encode_stopstat(stop)},
        Case{"drop a definition", drop_pkt}}) {
    SCOPED_TRACE(c.what);
    Outcome o = send_posing_as(kNobody, roots.path(), c.pkt);
    if (o.kind == Outcome::kNoUserNamespaces)
      GTEST_SKIP() << "this machine lets no unprivileged user make a user namespace: " << o.why;
    ASSERT_EQ(o.kind, Outcome::kSent) << o.why;
    std::vector<uint8_t> reply;
    roots.recv(reply, 5000);
    EXPECT_EQ(code(reply), keb::KEB_E_RETSOCK_OWNER);
  }
  // Nothing was started, the running subsystem still runs, and its definition is still
  // there: stopped by root, it starts again.
  EXPECT_FALSE(active(status("victim"))) << status("victim");
  EXPECT_TRUE(active(status("running"))) << status("running");
  auto halt = node.run({"kebhalt", "-f", "-s", "running"}, 10000);
  EXPECT_EQ(halt.status, 0) << halt.out << halt.err;
  ASSERT_TRUE(Node::poll_until([&] { return !active(status("running")); }));
  EXPECT_GT(keb::kebstrt("", "running", "", "", 0, 0), 0) << status("running");
}

}  // namespace
