// The manager endpoint: the lock, the answer to qord's first notification, the dispatch of a
// command to one handler call per target, streams however qord's writes cut them, answers
// queued from another thread, and the refusal of a peer that is not root.
#include "platform/rmf/protocol/rmp_manager.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder : rmp::Handler {
  std::atomic<int> connects{0};
  std::atomic<int> bad{0};
  // 1: the answer to the client id waits until the test sets 2.
  std::atomic<int> hold{0};
  std::vector<uint32_t> positions;  // targets seen by get_attributes, in order
  void connected(rmp::Endpoint&) override {
    connects++;
    while (hold.load() == 1) usleep(1000);
  }
  void bad_stream(rmp::Endpoint&, const std::string&) override { bad++; }
  void get_attributes(rmp::Endpoint& ep, const rmp::Request& req) override {
    positions.push_back(req.target() ? req.target()->position : 0xFFFF);
    std::vector<uint32_t> ids;
    req.ids(rmp::kGetCount, rmp::kGetIds, ids);
    std::vector<rmp::AttrValue> v;
    for (uint32_t id : ids) {
      rmp::AttrValue a{id, QK_UINT32, {}, nullptr};
      a.value.val_uint32 = id * 10;
      v.push_back(a);
    }
    ep.send(rmp::rsp_values(req.head(true), v));
  }
};

int connect_to(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  struct timeval tv = {5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

bool write_all(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// One stream from the endpoint (empty on end of file or time-out).
Bytes read_stream(int fd) {
  Bytes b(16);
  size_t have = 0;
  while (have < 16) {
    ssize_t n = read(fd, b.data() + have, 16 - have);
    if (n <= 0) return {};
    have += size_t(n);
  }
  uint32_t total = qk::get_h32(b.data());
  b.resize(total);
  while (have < total) {
    ssize_t n = read(fd, b.data() + have, total - have);
    if (n <= 0) return {};
    have += size_t(n);
  }
  return b;
}

std::vector<rmp::Msg> messages(const Bytes& s) {
  std::vector<rmp::Msg> out;
  rmp::StreamHead h;
  if (!rmp::stream_head(s.data(), uint32_t(s.size()), h)) return out;
  for (uint32_t i = 0; i < h.count; ++i) {
    rmp::Msg m;
    if (rmp::stream_message(s.data(), h, i, rmp::kFromManager, m) == 0) out.push_back(m);
  }
  return out;
}

// A get of attribute 2 for one resource target at `position`, tracked as `trk`.
Bytes get_stream(uint32_t trk, uint16_t position) {
  rmp::Target t;
  t.kind = rmp::kTgtResource;
  t.class_id = 100;
  t.position = position;
  t.rsrc_index = 1;
  uint32_t ids[] = {2};
  std::vector<Bytes> recs = {rmp::cmd_ids(rmp::kCmdGetPattr, ids)};
  rmp::StreamBuilder c;
  c.add(rmp::build_command(trk, {}, std::span<const rmp::Target>(&t, 1), recs));
  return c.take();
}

// The answers' heads read until `n` arrived or the connection ended.
std::vector<rmp::RspHead> read_answers(int fd, size_t n) {
  std::vector<rmp::RspHead> got;
  while (got.size() < n) {
    Bytes r = read_stream(fd);
    if (r.empty()) break;
    for (auto& m : messages(r)) got.push_back(rmp::get_rsp_head(m));
  }
  return got;
}

class RmpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ep.open(), 0);
    loop = std::thread([this] { ep.run(); });
  }
  void TearDown() override {
    ep.stop();
    loop.join();
  }
  std::string sock() const { return qk::path(rmp::socket_path("ZOV.TestRM")); }
  // A connection past the first exchange (the client id and the segment request).
  int connect_linked() {
    int s = connect_to(sock());
    if (s < 0) return -1;
    rmp::StreamBuilder b;
    b.add(rmp::ntf_client_id());
    if (!write_all(s, b.take()) || read_stream(s).empty()) {
      close(s);
      return -1;
    }
    return s;
  }
  qk::testing::TempRoot root;
  Recorder h;
  rmp::Endpoint ep{{"ZOV.TestRM", 4, true}, h};
  std::thread loop;
};

TEST_F(RmpEndpoint, AnswersTheClientIdAndDispatchesEachTarget) {
  int s = connect_to(sock());
  ASSERT_GE(s, 0);
  rmp::StreamBuilder b;
  b.add(rmp::ntf_client_id());
  ASSERT_TRUE(write_all(s, b.take()));
  Bytes first = read_stream(s);
  auto ms = messages(first);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].code(), rmp::kNtfRmSegmentId);
  uint32_t id = 0;
  ASSERT_TRUE(ms[0].u32(rmp::kRmSegmentBody, id));
  EXPECT_EQ(id, rmp::kSegmentAsk);

  rmp::Target t[3];
  for (uint16_t i = 0; i < 3; ++i) {
    t[i].kind = rmp::kTgtResource;
    t[i].class_id = 100;
    t[i].position = i;
    t[i].rsrc_index = i + 1;
  }
  uint32_t ids[] = {2};
  std::vector<Bytes> recs = {rmp::cmd_ids(rmp::kCmdGetPattr, ids)};
  rmp::StreamBuilder c;
  c.add(rmp::build_command(9, {}, t, recs));
  ASSERT_TRUE(write_all(s, c.take()));
  std::vector<rmp::RspHead> got;
  while (got.size() < 3) {
    Bytes r = read_stream(s);
    ASSERT_FALSE(r.empty());
    for (auto& m : messages(r)) got.push_back(rmp::get_rsp_head(m));
  }
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].trk_index, 9u);
    EXPECT_EQ(got[i].target.position, i);
    EXPECT_EQ(got[i].flags & rmp::kRspLast, rmp::kRspLast);
  }
  EXPECT_EQ(h.positions, (std::vector<uint32_t>{0, 1, 2}));
  close(s);
}

// qord's writes cut its streams anywhere: several in one write, one in pieces over several
// writes. Every stream is answered, in the order sent.
TEST_F(RmpEndpoint, AnswersEveryStreamHoweverTheWritesCutThem) {
  struct Case {
    const char* name;
    size_t streams;
    size_t piece;  // bytes per write, 0: all streams in one write
  };
  const Case cases[] = {
      {"eight streams in one write", 8, 0},
      {"two streams a byte at a time", 2, 1},
      {"five streams in writes of 37 bytes", 5, 37},
  };
  uint32_t trk = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int s = connect_linked();
    ASSERT_GE(s, 0);
    Bytes all;
    std::vector<uint32_t> want;
    for (size_t i = 0; i < c.streams; ++i) {
      Bytes one = get_stream(trk, uint16_t(i));
      all.insert(all.end(), one.begin(), one.end());
      want.push_back(trk++);
    }
    size_t piece = c.piece ? c.piece : all.size();
    for (size_t at = 0; at < all.size(); at += piece)
      ASSERT_TRUE(write_all(s, Bytes(all.begin() + ptrdiff_t(at),
                                     all.begin() + ptrdiff_t(std::min(all.size(), at + piece)))));
    std::vector<uint32_t> got;
    for (const rmp::RspHead& h : read_answers(s, c.streams)) got.push_back(h.trk_index);
    EXPECT_EQ(got, want);
    close(s);
  }
  EXPECT_EQ(h.bad.load(), 0);
}

// A length no stream can have ends the connection even when it arrives in the same write as a
// good stream (which is still handled) and nothing more follows.
TEST_F(RmpEndpoint, StreamLengthOutOfBoundsEndsTheConnection) {
  for (uint32_t len : {uint32_t(4), uint32_t(rmp::kMaxStream + 1)}) {
    SCOPED_TRACE(len);
    int s = connect_linked();
    ASSERT_GE(s, 0);
    Bytes all = get_stream(7, 0);
    Bytes bad(rmp::kStrmHdrSize, 0);
    qk::put_h32(bad.data(), len);
    all.insert(all.end(), bad.begin(), bad.end());
    int before = h.bad.load();
    size_t handled = h.positions.size();
    ASSERT_TRUE(write_all(s, all));
    // The end of the connection, not the read time-out: whatever came before it, then 0.
    char buf[512];
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(h.bad.load(), before + 1);
    EXPECT_EQ(h.positions.size(), handled + 1);
    close(s);
  }
}

// An answer queued by another thread while the loop waits goes out without anything else
// waking the loop.
TEST_F(RmpEndpoint, AnswerFromAnotherThreadIsWritten) {
  int s = connect_linked();
  ASSERT_GE(s, 0);
  ASSERT_TRUE(write_all(s, get_stream(3, 0)));
  ASSERT_EQ(read_answers(s, 1).size(), 1u);
  std::thread other([this] {
    rmp::RspHead head{};
    head.code = rmp::kCmdGetPattr;
    head.trk_index = 11;
    head.flags = rmp::kRspLast;
    ep.send(rmp::rsp_values(head, {}));
  });
  other.join();
  auto got = read_answers(s, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trk_index, 11u);
  close(s);
}

// Threads of a manager send while the loop answers commands: every message arrives whole, and
// each thread's in the order it sent them (a thread writes its own when the loop is not
// writing, so the two must never interleave or overtake what was queued first).
TEST_F(RmpEndpoint, MessagesOfSeveralThreadsArriveWholeAndInEachThreadsOrder) {
  int s = connect_linked();
  ASSERT_GE(s, 0);
  constexpr uint32_t kThreads = 4, kEach = 500, kCommands = 200;
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        rmp::RspHead head{};
        head.code = rmp::kCmdGetPattr;
        head.trk_index = 1000 * (t + 1) + i;  // the thread and its count
        head.flags = rmp::kRspLast;
        ep.send(rmp::rsp_values(head, {}));
      }
    });
  // The loop's own answers meanwhile.
  for (uint32_t i = 0; i < kCommands; ++i) ASSERT_TRUE(write_all(s, get_stream(1, 0)));
  for (auto& t : senders) t.join();
  std::vector<rmp::RspHead> got = read_answers(s, kThreads * kEach + kCommands);
  ASSERT_EQ(got.size(), size_t(kThreads * kEach + kCommands));
  std::vector<uint32_t> next(kThreads, 0);
  uint32_t answers = 0;
  for (const rmp::RspHead& h : got) {
    if (h.trk_index == 1) {
      ++answers;
      continue;
    }
    uint32_t t = h.trk_index / 1000 - 1, i = h.trk_index % 1000;
    ASSERT_LT(t, kThreads) << h.trk_index;
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(answers, kCommands);
  EXPECT_EQ(next, std::vector<uint32_t>(kThreads, kEach));
  EXPECT_EQ(h.bad.load(), 0);
  close(s);
}

// A wait for what was queued ends once qord can read all of it: at once when nothing is
// queued, not while the connection's buffers hold back part of an answer (qord reads nothing),
// and with a failure when the connection ends first.
TEST_F(RmpEndpoint, AWaitForTheQueuedAnswersEndsOnceTheyAreWritten) {
  int s = connect_linked();
  ASSERT_GE(s, 0);
  EXPECT_TRUE(ep.wait_written(0)) << "nothing queued";
  // An answer far larger than the two ends' buffers hold while qord reads nothing.
  int rcv = 0, snd = 0;
  socklen_t len = sizeof rcv;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
  len = sizeof snd;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, &len), 0);
  const std::string text(size_t(std::max(rcv, snd)) * 8, 'x');
  auto queue_answer = [&] {
    rmp::RspHead head{};
    head.code = rmp::kCmdGetPattr;
    head.trk_index = 5;
    head.flags = rmp::kRspLast;
    std::vector<rmp::AttrValue> v(1);
    v[0].id = 1;
    v[0].type = QK_CHAR_PTR;
    v[0].value.ptr_char = const_cast<char*>(text.c_str());
    ep.send(rmp::rsp_values(head, v));
  };
  queue_answer();
  // The loop writes what the buffers take, then waits for room, which it cannot get while the
  // test reads nothing: the answer has left the queue but is not written yet.
  int ready = 0;
  while (ready <= 0) {
    usleep(10000);
    ASSERT_EQ(ioctl(s, FIONREAD, &ready), 0);
  }
  std::atomic<bool> waited{false}, written{false};
  std::thread waiter([&] {
    written = ep.wait_written(600000);
    waited = true;
  });
  usleep(100000);
  EXPECT_FALSE(waited.load()) << "the wait ended while most of the answer was still unwritten";
  std::vector<rmp::RspHead> got = read_answers(s, 1);
  waiter.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trk_index, 5u);
  EXPECT_TRUE(written.load());

  // The connection ends before the answer is read: the wait fails at that end, long before its
  // time-out.
  queue_answer();
  auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    usleep(100000);
    close(s);
  });
  EXPECT_FALSE(ep.wait_written(600000));
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
}

TEST_F(RmpEndpoint, SecondInstanceIsRefusedByTheLock) {
  pid_t p = fork();
  if (p == 0) {
    Recorder other;
    rmp::Endpoint e({"ZOV.TestRM", 4, false}, other);
    _exit(e.open() == EBUSY ? 0 : 1);
  }
  int st = 0;
  waitpid(p, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(RmpEndpoint, PeerThatIsNotRootIsRefused) {
  std::string path = sock();
  // Reachable for anyone, so that only the peer's credentials can refuse it.
  ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  pid_t p = fork();
  if (p == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int s = connect_to(path);
    if (s < 0) _exit(3);
    rmp::StreamBuilder b;
    b.add(rmp::ntf_client_id());
    write_all(s, b.take());
    // The endpoint closes the connection without a word.
    _exit(read_stream(s).empty() ? 0 : 1);
  }
  int st = 0;
  waitpid(p, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(h.connects.load(), 0);
}

// qord may drop the connection while the manager still has its answer to write: the failed
// write ends the connection, and the manager announces itself again on the server socket (its
// first try half a second later), so that qord connects anew.
TEST_F(RmpEndpoint, AWriteThatFindsTheConnectionGoneLeadsToAnAnnouncement) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string server = qk::path(rmp::kServerSocket);
  ASSERT_EQ(qk::make_parent_dirs(server, 0755), 0);
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", server.c_str());
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(ls, 4), 0);

  h.hold = 1;
  int s = connect_to(sock());
  ASSERT_GE(s, 0);
  rmp::StreamBuilder b;
  b.add(rmp::ntf_client_id());
  ASSERT_TRUE(write_all(s, b.take()));
  while (h.connects.load() == 0) usleep(1000);
  close(s);  // gone before the segment request is written
  h.hold = 2;

  // Ten times the first try's delay: room for a busy machine.
  struct timeval tv = {5, 0};
  setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int a = accept(ls, nullptr, nullptr);
  ASSERT_GE(a, 0) << "no announcement after the connection was lost";
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes ann = read_stream(a);
  rmp::StreamHead head;
  ASSERT_TRUE(rmp::stream_head(ann.data(), uint32_t(ann.size()), head));
  rmp::Msg m;
  ASSERT_EQ(rmp::stream_message(ann.data(), head, 0, rmp::kFromManager, m), 0);
  EXPECT_EQ(m.code(), rmp::kNtfRmId);
  close(a);
  close(ls);
}

}  // namespace
