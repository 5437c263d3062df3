// Transfer blocks and the stream reader and writer over real non-blocking sockets and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qord/spine/qord_util.h"
#include "qord/spine/qord_xcb.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// The size list is read slot by slot: 0 ends it, -1 repeats the size before it for the remaining
// slots, or 512 when nothing came before, and 1 skips a slot without ending the list.
TEST(TransferBlock, SizeListGivesOwnedBuffers) {
  SpineEnv env;
  struct {
    const char* what;
    int nslots;
    std::vector<int> sizes;
    std::vector<uint32_t> owned;
  } cases[] = {
      {"100 then repeat", 4, {100, -1}, {100, 100, 100, 100}},
      {"repeat alone", 4, {-1}, {512, 512, 512, 512}},
      {"0 ends the list", 4, {64, 0}, {64, 0, 0, 0}},
      {"size 1 owns nothing", 3, {1, 200, 0}, {0, 200, 0}},
      {"two sizes", 2, {16, 32}, {16, 32}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call below passes four sizes in every case, so short lists are padded with 0, which
    // gives no further buffers.
    std::vector<int> s = c.sizes;
    while (s.size() < 4) s.push_back(0);
    qord_xcb* x = alloc_xcb(nullptr, c.nslots, s[0], s[1], s[2], s[3]);
    EXPECT_EQ(std::memcmp(x->tag, "0BCX", 4), 0);
    EXPECT_EQ(x->slot_cap, c.nslots);
    for (int i = 0; i < c.nslots; ++i) {
      EXPECT_EQ(x->slots[i].owned_size, c.owned[size_t(i)]) << i;
      EXPECT_EQ(x->slots[i].buf != nullptr, c.owned[size_t(i)] != 0) << i;
      // Filling the full owned_size lets a memory checker catch a buffer that is smaller than it
      // claims.
      if (x->slots[i].buf) std::memset(x->slots[i].buf, 1, x->slots[i].owned_size);
    }
    free_xcb(x);
  }
  // Slot counts of 0 and of 32768, one above the signed 16-bit maximum, are both refused.
  EXPECT_THROW(alloc_xcb(nullptr, 0, 0), qord_exited);
  EXPECT_THROW(alloc_xcb(nullptr, 32768, 0), qord_exited);
}

TEST(TransferBlock, QueueCountsAndFreeCounters) {
  SpineEnv env;
  qord_xcb_queue q{};
  uint32_t alloc0 = daemon_cntrs[DC_XCB_ALLOCATED], free0 = daemon_cntrs[DC_XCB_FREE];
  uint32_t rsp0 = daemon_cntrs[DC_XCB_FREE_CLNTRSP], unk0 = daemon_cntrs[DC_XCB_FREE_UNKNOWN];
  uint32_t cmd0 = daemon_cntrs[DC_XCB_FREE_CMDLIST];
  // Passing a queue appends the new block at its tail, so a stays the head when b arrives.
  qord_xcb* a = alloc_xcb(&q, 1, 10);
  a->kind = XCB_CLNTRSP;
  qord_xcb* b = alloc_xcb(&q, 1, 10);
  b->kind = 3;  // no kind of its own
  EXPECT_EQ(q.head, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(q.tail, b);
  // Growing adds 4 spare slots beyond the 3 asked for, giving 9, so slots[8] below is the last
  // one. The block may move, so only the returned pointer is used from here on.
  qord_xcb* g = realloc_xcb(alloc_xcb(nullptr, 2, 0), 3);
  EXPECT_EQ(g->slot_cap, 2 + 3 + 4);
  EXPECT_EQ(g->slots[8].buf, nullptr);
  free_xcb(g);
  free_xcb_queue(&q);
  EXPECT_EQ(q.head, nullptr);
  // Three blocks were allocated: a, b and the one that was grown. Growing it does not count as
  // another allocation.
  EXPECT_EQ(daemon_cntrs[DC_XCB_ALLOCATED], alloc0 + 3);
  EXPECT_EQ(daemon_cntrs[DC_XCB_FREE], free0 + 3);
  EXPECT_EQ(daemon_cntrs[DC_XCB_FREE_CLNTRSP], rsp0 + 1);
  EXPECT_EQ(daemon_cntrs[DC_XCB_FREE_UNKNOWN], unk0 + 1);
  EXPECT_EQ(daemon_cntrs[DC_XCB_FREE_CMDLIST], cmd0 + 1) << "kind 0 is a command list";
}

// A block of the given slot contents (each slot an owned buffer).
qord_xcb* make_block(qord_xcb_queue* q, const std::vector<std::string>& parts, uint8_t flags = 0) {
  // Size 0 gives the slots no buffers, so the assignments below do not overwrite and leak any.
  qord_xcb* x = alloc_xcb(q, int(parts.size()), 0);
  uint32_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The extra byte gives even an empty part a buffer. It counts in owned_size but not in len, so
    // it is not part of the data sent.
    x->slots[i].buf = static_cast<uint8_t*>(qord_malloc(parts[i].size() + 1));
    x->slots[i].owned_size = uint32_t(parts[i].size() + 1);
    std::memcpy(x->slots[i].buf, parts[i].data(), parts[i].size());
    x->slots[i].len = uint32_t(parts[i].size());
    total += x->slots[i].len;
  }
  x->slots_used = uint16_t(parts.size());
  x->total_len = total;
  x->flags = flags;
  return x;
}

// Reads until nothing more is available. The descriptor has to be non-blocking, or the last read
// would wait for the writer instead of ending the loop. An error ends it as well.
std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

TEST(StreamWriter, PartialWriteContinuesInsideTheSlot) {
  SpineEnv env;
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  // The kernel may round the size up and returns what it set, so a system with larger pages stops
  // here and not at a confusing byte count later.
  ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
  // With the 4-byte tail the queue holds 5696 bytes. That is above PIPE_BUF, so the pipe may
  // accept part of the write; a smaller one would be taken whole or refused.
  std::string s0(3000, 'a'), s1(2192, 'b'), s2(500, 'c');
  qord_xcb_queue q{};
  qord_xcb* x = make_block(&q, {s0, s1, s2});
  qord_xcb* y = make_block(&q, {"tail"});
  // The pipe takes 4096 bytes: all of the first slot and part of the second.
  EXPECT_EQ(write_stream_soc(p[1], &q, 1), 1);
  EXPECT_EQ(q.head, x);
  // The position counts from the start of the block, not of a slot: 4096 - 3000 puts it 1096 bytes
  // into the second slot.
  EXPECT_EQ(x->sent, 4096u);
  std::string got = drain(p[0]);
  // The remaining 1096 + 500 + 4 = 1600 bytes fit into the drained pipe. A result of 0 means the
  // queue is empty, 1 that data is left. Written blocks without the keep flag are freed, so x must
  // not be read after this.
  EXPECT_EQ(write_stream_soc(p[1], &q, 1), 0);
  got += drain(p[0]);
  EXPECT_EQ(got, s0 + s1 + s2 + "tail");
  EXPECT_EQ(q.head, nullptr);
  (void)y;
  close(p[0]);
  close(p[1]);
}

TEST(StreamWriter, QueuedBlocksGoOutInOneWriteAndAFullSocketStopsInsideAnyOfThem) {
  // Three blocks of 3000, 1000 and 3000 bytes (one of them kept) to a pipe that takes 4096
  // at a time, or to one with room for all: each case says where the first call stops.
  struct {
    const char* what;
    int pipe_size;  // 0: the default, room for everything
    int first;      // what the first call returns
    int head;       // the block at the head after it (3: none)
    // In the full case, 4096 - 3000 - 1000 leaves room for 96 bytes of the third block.
    uint32_t sent;  // how much of that block is written
  } cases[] = {{"room for all", 0, 0, 3, 0}, {"full inside the third block", 4096, 1, 2, 96}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpineEnv env;
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    if (c.pipe_size) {
      ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, c.pipe_size), c.pipe_size);
    }
    std::string a(3000, 'a'), b(1000, 'b'), d(3000, 'd');
    qord_xcb_queue q{};
    // The first block is split into slots of 100 and 2900 bytes, so the single write has to gather
    // across slots as well as across blocks.
    qord_xcb* blocks[3] = {make_block(&q, {a.substr(0, 100), a.substr(100)}),
                           make_block(&q, {b}, XCB_F_KEEP), make_block(&q, {d})};
    uint32_t calls0 = daemon_cntrs[DC_WRITEV_STREAM], msgs0 = daemon_cntrs[DC_MSGS_WRTN_STREAM];
    EXPECT_EQ(write_stream_soc(p[1], &q, 1), c.first);
    EXPECT_EQ(daemon_cntrs[DC_WRITEV_STREAM], calls0 + 1) << "one write for the whole queue";
    // Only the pointer is compared, because the blocks already written may have been freed.
    EXPECT_EQ(q.head, c.head < 3 ? blocks[c.head] : nullptr);
    if (c.head < 3) {
      EXPECT_EQ(blocks[c.head]->sent, c.sent);
    }
    EXPECT_EQ(blocks[1]->sent, 0u) << "the kept block is written whole and reset";
    std::string got = drain(p[0]);
    // In the first case the queue is already empty and this call just returns 0. In the second it
    // sends the last 2904 bytes.
    EXPECT_EQ(write_stream_soc(p[1], &q, 1), 0);
    got += drain(p[0]);
    EXPECT_EQ(got, a + b + d);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(daemon_cntrs[DC_MSGS_WRTN_STREAM], msgs0 + 3);
    // The writer took the kept block off the queue without freeing it, so the test has to.
    free_xcb(blocks[1]);
    close(p[0]);
    close(p[1]);
  }
}

TEST(StreamWriter, KeptBlockLeavesTheQueueUnfreedAndReset) {
  SpineEnv env;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  qord_xcb_queue q{};
  qord_xcb* k = make_block(&q, {"keep", "me"}, XCB_F_KEEP | XCB_F_TRACED);
  EXPECT_EQ(write_stream_soc(sv[0], &q, 1), 0);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(std::memcmp(k->tag, "0BCX", 4), 0) << "a kept block is not freed";
  // A position back at 0 lets the same block be queued and sent again from its first byte.
  EXPECT_EQ(k->sent, 0u);
  EXPECT_FALSE(k->flags & XCB_F_TRACED);
  EXPECT_EQ(drain(sv[1]), "keepme");
  free_xcb(k);
  close(sv[0]);
  close(sv[1]);
}

TEST(StreamWriter, ClosedPeerIsConnectionGone) {
  SpineEnv env;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  close(sv[1]);
  // Writing to a closed peer raises SIGPIPE, which by default ends the process. When it is
  // ignored, the write fails with an error that the writer can report as -1.
  signal(SIGPIPE, SIG_IGN);
  qord_xcb_queue q{};
  make_block(&q, {"x"});
  EXPECT_EQ(write_stream_soc(sv[0], &q, 1), -1);
  free_xcb_queue(&q);
  close(sv[0]);
  // The descriptor is closed by now, so 0 also shows that an empty queue is answered before the
  // descriptor is used.
  EXPECT_EQ(write_stream_soc(sv[0], &q, 1), 0) << "an empty queue writes nothing";
}

TEST(StreamWriter, MoreThan1024SlotsTakeSeveralGatheredWrites) {
  SpineEnv env;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 2500; ++i) {
    parts.push_back(std::to_string(i % 10));
    want += parts.back();
  }
  qord_xcb_queue q{};
  make_block(&q, parts);
  uint32_t calls0 = daemon_cntrs[DC_WRITEV_STREAM], maxd0 = daemon_cntrs[DC_MAXD_WRTN_STREAM];
  EXPECT_EQ(write_stream_soc(sv[0], &q, 1), 0);
  EXPECT_EQ(drain(sv[1]), want);
  // 2500 one-byte slots go out as 1024 + 1024 + 452, hence three writes, and the counter checked
  // next rises by 2, matching the two full ones.
  EXPECT_EQ(daemon_cntrs[DC_WRITEV_STREAM], calls0 + 3);
  EXPECT_EQ(daemon_cntrs[DC_MAXD_WRTN_STREAM], maxd0 + 2);
  close(sv[0]);
  close(sv[1]);
}

// Builds a message whose first 4 bytes hold its whole length, themselves included, in the
// machine's byte order. The total must be at least 4, or the copy would run past the string.
std::string frame(uint32_t total, char fill) {
  std::string m(total, fill);
  std::memcpy(m.data(), &total, 4);
  return m;
}

TEST(StreamReader, ReadsAFrameInPiecesAndGrowsTheBufferToAMultipleOf4) {
  SpineEnv env;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string m = frame(1001, 'q');
  // The reader allocates and grows the buffer itself and keeps its progress in these three
  // variables, so they must survive from call to call.
  uint8_t* buf = nullptr;
  uint32_t size = 0, nread = 0;
  EXPECT_EQ(read_stream_soc(sv[1], &buf, &size, &nread, 32, nullptr, 4, 0), 0);
  // 20 bytes are less than the 32-byte header, so the reader cannot size the buffer by the message
  // yet and starts with 512.
  ASSERT_EQ(write(sv[0], m.data(), 20), 20);
  EXPECT_EQ(read_stream_soc(sv[1], &buf, &size, &nread, 32, nullptr, 4, 0), 0);
  EXPECT_EQ(nread, 20u);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(write(sv[0], m.data() + 20, 500), 500);
  EXPECT_EQ(read_stream_soc(sv[1], &buf, &size, &nread, 32, nullptr, 4, 0), 0);
  // The header is now complete and gives a length of 1001, which is rounded up to 1004.
  EXPECT_EQ(size, 1004u);
  // 20 + 500 + 481 = 1001, so this piece completes the message and the result changes from 0 to 1.
  ASSERT_EQ(write(sv[0], m.data() + 520, 481), 481);
  EXPECT_EQ(read_stream_soc(sv[1], &buf, &size, &nread, 32, nullptr, 4, 0), 1);
  EXPECT_EQ(nread, 1001u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 1001), m);
  free(buf);
  close(sv[0]);
  close(sv[1]);
}

TEST(StreamReader, BrokenStreams) {
  SpineEnv env;
  struct {
    const char* what;
    // The first entry stops 7 bytes into the header and needs an explicit length because of its
    // zero bytes. The second claims 8 bytes in all, and the 24 added bytes fill up the 32-byte
    // header so that the claim gets examined.
    std::string bytes;
  } cases[] = {
      {"end of file in the header", std::string("\x40\0\0\0abc", 7)},
      {"length shorter than the header", frame(8, 'x') + std::string(24, 'y')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(write(sv[0], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    // Closing before the first read loses nothing: the bytes stay readable, and the end of the
    // stream follows them.
    close(sv[0]);
    uint8_t* buf = nullptr;
    uint32_t size = 0, nread = 0;
    // A short read first reports "incomplete"; the end of the stream shows on the next call.
    int r = 0;
    // The limit of 5 calls makes a reader that keeps answering 0 fail the test instead of hanging
    // it.
    for (int i = 0; i < 5 && r == 0; ++i)
      r = read_stream_soc(sv[1], &buf, &size, &nread, 32, nullptr, 4, 0);
    EXPECT_EQ(r, -1);
    free(buf);
    close(sv[1]);
  }
}

TEST(StreamReader, HeaderOnlyMessageAndBackToBackFrames) {
  SpineEnv env;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string both = frame(32, 'h') + frame(40, 'i');
  ASSERT_EQ(write(sv[0], both.data(), both.size()), ssize_t(both.size()));
  uint8_t* buf = nullptr;
  uint32_t size = 0, nread = 0;
  EXPECT_EQ(read_stream_soc(sv[1], &buf, &size, &nread, 32, nullptr, 4, 0), 1);
  // 72 bytes are waiting, yet the reader stops at 32. Taking more would swallow the start of the
  // next message.
  EXPECT_EQ(nread, 32u);
  nread = 0;  // the caller starts the next message in the same buffer
  EXPECT_EQ(read_stream_soc(sv[1], &buf, &size, &nread, 32, nullptr, 4, 0), 1);
  EXPECT_EQ(nread, 40u);
  EXPECT_EQ(buf[39], 'i');
  free(buf);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
