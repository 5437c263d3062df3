// The stop request's replies as the command library takes them: the master's reply about each
// instance and each instance's own final reply come from different senders, in any order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/qk/codec.h"
#include "platform/keb/keb.h"
#include "testing/temp_root.h"

namespace {

using namespace keb;

// A master that takes one stop request and answers with the packets it is given, in their
// order, to the requester's return address.
class FakeMaster {
 public:
  FakeMaster() {
    ::mkdir((root_.dir() + "/dev").c_str(), 0755);
    ::mkdir(keb_unix_dir().c_str(), 0755);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, keb_master_path().c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~FakeMaster() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Waits for the request, then sends each packet to where it came from.
  void answer(const std::vector<std::vector<uint8_t>>& pkts) {
    uint8_t buf[4096];
    sockaddr_un from{};
    socklen_t fl = sizeof from;
    if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) return;
    for (const auto& p : pkts)
      ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }

 private:
  qk::testing::TempRoot root_;
  int fd_ = -1;
  bool ok_ = false;
};

std::vector<uint8_t> count(int16_t n) {
  std::vector<uint8_t> p(2);
  qk::put_h16(p.data(), uint16_t(n));
  return p;
}

// The master's reply about one instance: 1 = passed on, its own reply follows.
std::vector<uint8_t> from_master(const std::string& name, int16_t rc) {
  SvrReply sv;
  sv.rtncode = rc;
  sv.objname = name;
  return encode_kebrep(Hdr{}, sv);
}

// An instance's own final reply, addressed to the requester.
std::vector<uint8_t> from_instance(const std::string& name, int16_t rc) {
  Hdr h;
  h.retaddr = RetAddr::unix_path("/dev/.KEB-unix/requester");
  h.cont = CONT_END;
  SvrReply sv;
  sv.rtncode = rc;
  sv.objname = name;
  return encode_kebrep(h, sv);
}

TEST(StopReplies, EveryOrderOfTheTwoSendersEndsTheStop) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  ::setenv("KEB_TIMEOUT", "2", 1);
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> pkts;
    int want;
    const char* unanswered;
  } cases[] = {
      {"master first",
       {count(2), from_master("g1", 1), from_master("g2", 1), from_instance("g1", 0),
        from_instance("g2", 0)},
       0,
       ""},
      {"instances first",
       {count(2), from_instance("g2", 0), from_instance("g1", 0), from_master("g1", 1),
        from_master("g2", 1)},
       0,
       ""},
      // The second instance answers before the first, between the master's two replies.
      {"crossed",
       {count(2), from_master("g1", 1), from_instance("g2", 0), from_instance("g1", 0),
        from_master("g2", 1)},
       0,
       ""},
      {"one fails",
       {count(3), from_master("g1", 1), from_instance("g3", -1),
        from_master("g2", KEB_E_NOT_ACTIVE), from_instance("g1", 0), from_master("g3", 1)},
       -1,
       ""},
      {"one keeps silent",
       {count(2), from_master("g1", 1), from_instance("g1", 0), from_master("g2", 1)},
       KEB_E_NO_REPLY,
       "g2"},
  };
  for (const Case& c : cases) {
    FakeMaster m;
    ASSERT_TRUE(m.ok()) << c.what;
    std::thread t([&] { m.answer(c.pkts); });
    uint8_t reply[KR_SIZE] = {};
    int len = SV_SIZE;
    std::string group = std::string(1, GROUP_MARK) + "grp";
    EXPECT_EQ(kebstop("", group.c_str(), 0, STOP_NORMAL, &len, reply, 0), c.want) << c.what;
    EXPECT_EQ(keb_stop_unanswered(), c.unanswered) << c.what;
    t.join();
  }
  ::unsetenv("KEB_TIMEOUT");
}

}  // namespace
