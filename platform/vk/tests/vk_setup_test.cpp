// A local session's set-up against a scripted daemon on the local socket: which set-up commands
// go before which answers, and a daemon that agrees to another version than the first offered
// (an older one) getting the set-up again on a new connection, one step after each answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "testing/temp_root.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// One request as the daemon reads it: the header's version and each record's code.
struct Request {
  uint8_t version = 0;
  std::vector<uint32_t> codes;
  std::vector<uint32_t> ids;
};

// Reads one whole request within `ms`; false at the end of the stream or when none comes.
bool read_request(int fd, Request* r, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  uint8_t head[4];
  if (recv(fd, head, 4, MSG_WAITALL) != 4) return false;
  uint32_t total = qk::get_h32(head);
  if (total < qorp::kHdrMin || total > (1u << 20)) return false;
  std::vector<uint8_t> m(total);
  std::memcpy(m.data(), head, 4);
  if (recv(fd, m.data() + 4, total - 4, MSG_WAITALL) != ssize_t(total - 4)) return false;
  r->version = m[qorp::kHdrVersion];
  r->codes.clear();
  r->ids.clear();
  uint32_t n = qk::get_h32(m.data() + qorp::kHdrCount);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = qk::get_h32(m.data() + qorp::kHdrOffsets + 4 * i);
    if (off + 12 > total) return false;
    r->codes.push_back(qk::get_h32(m.data() + off + qorp::kCmdCode));
    r->ids.push_back(qk::get_h32(m.data() + off + qorp::kCmdId));
  }
  return true;
}

// A set-up answer in a message of its own.
void answer(int fd, uint32_t seq, uint8_t version, uint32_t code, uint32_t id, uint32_t complete,
            uint32_t error, uint32_t w56, uint32_t w60) {
  std::vector<uint8_t> rec(qorp::kSessRspSize, 0);
  qk::put_h32(rec.data() + qorp::kRspLength, uint32_t(rec.size()));
  qk::put_h32(rec.data() + qorp::kRspCode, code);
  qk::put_h32(rec.data() + qorp::kRspId, id);
  qk::put_h32(rec.data() + qorp::kRspComplete, complete);
  for (size_t f : {qorp::kRspRegId, qorp::kRspDataOff, qorp::kRspV16, qorp::kRspFfdc,
                   qorp::kRspMsg, qorp::kRspArgs, qorp::kRspTrailer})
    qk::put_h32(rec.data() + f, kNone);
  qk::put_h32(rec.data() + qorp::kRspError, error);
  qk::put_h32(rec.data() + qorp::kSessWord56, w56);
  qk::put_h32(rec.data() + qorp::kSessWord60, w60);
  uint32_t hlen = qorp::rsp_hdr_len(1);
  std::vector<uint8_t> m(hlen, 0);
  m[qorp::kHdrVersion] = version;
  m[qorp::kHdrOrder] = qorp::kOrderLittle;
  m[qorp::kHdrByte6] = 1;
  qk::put_h32(m.data() + qorp::kHdrMagic, qorp::kMagic);
  qk::put_h16(m.data() + qorp::kHdrMark, qorp::kRspMark);
  qk::put_h32(m.data() + qorp::kHdrSeq, seq);
  qk::put_h32(m.data() + qorp::kHdrLen, hlen);
  qk::put_h32(m.data() + qorp::kHdrCount, 1);
  qk::put_h32(m.data() + qorp::kHdrOffsets, hlen);
  m.insert(m.end(), rec.begin(), rec.end());
  qk::put_h32(m.data(), uint32_t(m.size()));
  ASSERT_EQ(send(fd, m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
}

class ScriptedDaemon {
 public:
  ScriptedDaemon() {
    std::string path = qk::path("/var/qk/IW/soc/vk/clsrv");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(fd_, 4) == 0;
  }
  ~ScriptedDaemon() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // The next connection, or -1 when none comes within two seconds.
  int accept_one() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// What one connection of the daemon saw: the start and version offer, what came before the
// daemon answered them (within a second), and what came after.
struct Seen {
  std::vector<Request> opening, early, late;
};

// A daemon of versions up to 18: it answers the start and the version offer, agreeing to 18.
// On the first connection it then reads until the client goes (a real one closes at a header of
// another version); on the second it refuses the method list (authentication failed), to end
// the set-up there.
void older_daemon(ScriptedDaemon* d, Seen* first, Seen* second) {
  for (Seen* seen : {first, second}) {
    int c = d->accept_one();
    if (c < 0) return;
    Request r;
    for (int i = 0; i < 2 && read_request(c, &r, 2000); ++i) seen->opening.push_back(r);
    while (read_request(c, &r, 1000)) seen->early.push_back(r);
    uint32_t seq = 0;
    for (const Request& o : seen->opening) {
      bool start = o.codes[0] == qorp::kCmdStartSession;
      answer(c, ++seq, 18, o.codes[0], o.ids[0],
             start ? (qorp::kCompleteFinal | qorp::kCompleteNegotiate) : qorp::kCompleteFinal, 0,
             0, start ? 0 : 18);
    }
    while (read_request(c, &r, 2000)) {
      seen->late.push_back(r);
      if (seen == second && r.codes[0] == qorp::kCmdMethods) {
        answer(c, ++seq, 18, r.codes[0], r.ids[0], qorp::kCompleteFinal, qorp::kErrAuthFailed,
               kNone, 0);
        break;
      }
    }
    close(c);
  }
}

// The codes and header versions of requests of one record each.
std::vector<std::pair<uint32_t, int>> codes(const std::vector<Request>& rs) {
  std::vector<std::pair<uint32_t, int>> out;
  for (const Request& r : rs) {
    EXPECT_EQ(r.codes.size(), 1u);
    out.emplace_back(r.codes.empty() ? 0 : r.codes[0], r.version);
  }
  return out;
}

TEST(LocalSetup, ADaemonAgreeingToAnotherVersionGetsTheSetUpAgainStepByStep) {
  qk::testing::TempRoot root;
  ScriptedDaemon d;
  ASSERT_TRUE(d.ok());
  Seen first, second;
  std::thread t(older_daemon, &d, &first, &second);
  vk_session_t s = nullptr;
  int rc = vk_start_session_1(VK_SESSION_OPTS_LOCAL_SCOPE, &s);
  t.join();
  // The method list was refused on the second connection: the session fails as a refused
  // authentication, not as a protocol error of the first connection.
  EXPECT_EQ(rc, VK_EAUTHENT);
  EXPECT_EQ(s, nullptr);
  using C = std::vector<std::pair<uint32_t, int>>;
  const int top = qorp::kVersionHighest;
  const C opening{{qorp::kCmdStartSession, top}, {qorp::kCmdVersion, top}};
  // First connection: the method list and the first token before the answers, in the header
  // version offered first; nothing after them.
  EXPECT_EQ(codes(first.opening), opening);
  EXPECT_EQ(codes(first.early), (C{{qorp::kCmdMethods, top}, {qorp::kCmdAuthenticate, top}}));
  EXPECT_EQ(codes(first.late), C{});
  // Second connection: nothing before the answers, then the method list in the agreed version.
  EXPECT_EQ(codes(second.opening), opening);
  EXPECT_EQ(codes(second.early), C{});
  EXPECT_EQ(codes(second.late), (C{{qorp::kCmdMethods, 18}}));
}

}  // namespace
