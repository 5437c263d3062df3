// The ring file: its layout after any number of wraps, adoption and replacement of an old
// file, shortened records, threads, fork, descriptors, and the reader handshake.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"
#include "platform/tr/tr.h"
#include "platform/tr/tr_file.h"
#include "platform/tr/tr_internal.h"
#include "testing/temp_root.h"

namespace {

using namespace qk::tr;

struct Record {
  uint32_t offset;
  uint32_t length;
  uint16_t type;
  uint32_t seq;
  std::string comp;
  uint32_t tid;
  uint32_t id;
  std::vector<uint8_t> bytes;
  uint32_t u32(size_t off) const { return qk::get_h32(bytes.data() + off); }
};

// An independent check of a ring: slots tile the area, the write offset is a slot start,
// and the records, taken round from the write offset, carry sequence numbers rising by 2.
struct Ring {
  std::string problem;  // empty when the ring is sound
  uint32_t size = 0, w = 0, rsw = 0, attach = 0;
  uint16_t status = 0;
  std::vector<Record> records;  // oldest first
};

Ring check_ring(const std::string& path) {
  Ring r;
  std::string f = qk::testing::read_file(path);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data());
  if (f.size() < kHeaderSize) {
    r.problem = "short file";
    return r;
  }
  r.size = qk::get_h32(p + kHdrFileSize);
  r.w = qk::get_h32(p + kHdrWriteOffset);
  r.rsw = qk::get_h32(p + kHdrReaderSeq);
  r.attach = qk::get_h32(p + kHdrAttach);
  r.status = qk::get_h16(p + kHdrStatus);
  uint32_t area = qk::get_h32(p + kHdrAreaOffset);
  if (r.size != f.size()) r.problem = "size word";
  if (p[0] != 0xC0 || p[1] != 2 || qk::get_h16(p + 2) != 1) r.problem = "flags";
  std::vector<Record> slots;
  bool w_seen = false;
  for (uint32_t off = area; r.problem.empty() && off < f.size();) {
    uint32_t len = qk::get_h32(p + off);
    if (len < kRecordHeader || len % 4 || len > f.size() - off) {
      r.problem = "slot length at " + std::to_string(off);
      break;
    }
    if (off == r.w) w_seen = true;
    Record rec{off,
               len,
               qk::get_h16(p + off + 4),
               qk::get_h32(p + off + 8),
               std::string(reinterpret_cast<const char*>(p + off + 12), 4),
               qk::get_h32(p + off + 16),
               qk::get_h32(p + off + 28),
               std::vector<uint8_t>(p + off, p + off + len)};
    if (rec.type == kTypeUnused && off != r.w) r.problem = "unused slot away from the writer";
    slots.push_back(rec);
    off += len;
  }
  if (r.problem.empty() && !w_seen) r.problem = "write offset not at a slot";
  if (!r.problem.empty()) return r;
  size_t start = 0;
  while (slots[start].offset != r.w) ++start;
  for (size_t i = 0; i < slots.size(); ++i) {
    const Record& s = slots[(start + i) % slots.size()];
    if (s.type == kTypeEmpty && s.seq == kFillerSeq) continue;
    if (s.type == kTypeUnused) continue;
    if (!r.records.empty() && s.seq != r.records.back().seq + 2) {
      r.problem =
          "sequence " + std::to_string(r.records.back().seq) + " then " + std::to_string(s.seq);
      return r;
    }
    r.records.push_back(s);
  }
  return r;
}

class Ring_ : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QK_TR_TRACE", "QK_TR_FILENAME", "QK_TR_SIZE", "QK_TR_TRACELEVELS"})
      unsetenv(v);
    qk::tr::reset_for_tests();
    path = root("/var/qk/IW/log/test/trace");
    ASSERT_EQ(tr_set_filename_1("/var/qk/IW/log/test/trace"), TR_OK);
  }
  void TearDown() override { qk::tr::reset_for_tests(); }
  // Restarts the library as a new run of the program would.
  void restart(uint32_t size) {
    qk::tr::reset_for_tests();
    ASSERT_EQ(tr_set_filename_1("/var/qk/IW/log/test/trace"), TR_OK);
    ASSERT_EQ(tr_set_size_1(size), TR_OK);
  }
  qk::testing::TempRoot root;
  std::string path;
};

using RingFile = Ring_;

TEST_F(RingFile, HeaderNamesTheWriter) {
  ASSERT_EQ(tr_set_size_1(8192), TR_OK);
  ASSERT_EQ(tr_record_id_1("_TST", 5), TR_OK);
  std::string f = qk::testing::read_file(path);
  ASSERT_EQ(f.size(), 8192u);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(p[kHdrFlags], kFlagLittleEndian | kFlag64Bit);
  EXPECT_EQ(p[kHdrPlatform], kPlatformLinuxIntel);
  EXPECT_EQ(qk::get_h16(p + kHdrVersion), 1);
  EXPECT_EQ(qk::get_h32(p + kHdrAreaOffset), kHeaderSize);
  EXPECT_EQ(qk::get_h32(p + kHdrFileSize), 8192u);
  EXPECT_EQ(qk::get_h32(p + kHdrReaderSeq), kNoReader);
  EXPECT_EQ(qk::get_h32(p + kHdrAttach), 0u);
  EXPECT_EQ(qk::get_h32(p + kHdrPid), uint32_t(getpid()));
  EXPECT_EQ(qk::get_cstr_field(p + kHdrProgram, kProgramField),
            std::string(program_invocation_short_name).substr(0, 31));
  EXPECT_EQ(qk::get_h32(p + kHdrTimeCvt + 8), 1000000000u);
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].type, kTypeStart);
  EXPECT_EQ(r.records[0].comp, "____");
  EXPECT_EQ(r.records[0].u32(kStartValue), uint32_t(getpid()));
  EXPECT_EQ(r.records[1].type, kTypeId);
  EXPECT_EQ(r.records[1].comp, std::string("_TST"));
  EXPECT_EQ(r.records[1].id, 5u);
  EXPECT_EQ(r.records[1].tid, uint32_t(gettid()));
}

TEST_F(RingFile, LayoutHoldsAcrossManyWraps) {
  struct Case {
    uint32_t size;
    int records;
    bool mixed;  // also large data records of varying size
  };
  const Case cases[] = {
      {4096, 2000, false}, {4100, 3000, true}, {5000, 5000, true}, {65536, 20000, true}};
  for (const Case& c : cases) {
    restart(c.size);
    std::string big(900, 'x');
    for (int i = 0; i < c.records; ++i) {
      if (c.mixed && i % 7 == 3) {
        ASSERT_EQ(tr_record_data_1("_TST", 9, big.data(), size_t(i % 900)), TR_OK);
      } else if (c.mixed && i % 5 == 1) {
        ASSERT_EQ(tr_record_printf_1("_TST", "text %d %s", i, big.c_str() + (i % 800)), TR_OK);
      } else {
        ASSERT_EQ(tr_record_values_32_1("_TST", 1, uint32_t(i)), TR_OK);
      }
    }
    ASSERT_EQ(tr_record_values_32_1("_TST", 2, 0xfeedu), TR_OK);
    Ring r = check_ring(path);
    ASSERT_EQ(r.problem, "") << c.size;
    ASSERT_FALSE(r.records.empty());
    const Record& newest = r.records.back();
    EXPECT_EQ(newest.id, 2u) << c.size;
    EXPECT_EQ(newest.u32(32), 0xfeedu) << c.size;
    // The ring wrapped: the start record is gone and the oldest survivors are recent.
    EXPECT_NE(r.records.front().type, kTypeStart) << c.size;
    EXPECT_EQ(qk::tr::library().ring().dropped(), 0u);
  }
}

TEST_F(RingFile, NextRunContinuesTheFileOrReplacesIt) {
  restart(8192);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, uint32_t(i)), TR_OK);
  Ring first = check_ring(path);
  ASSERT_EQ(first.problem, "");
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  restart(8192);  // same size: the file goes on, after a start record of its own
  ASSERT_EQ(tr_record_values_32_1("_TST", 1, 1000u), TR_OK);
  Ring second = check_ring(path);
  ASSERT_EQ(second.problem, "");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_GE(second.records.size(), 3u);
  EXPECT_EQ(second.records[second.records.size() - 2].type, kTypeStart);
  EXPECT_EQ(second.records.back().seq, first.records.back().seq + 4);

  restart(4096);  // another size: a new file
  ASSERT_EQ(tr_record_values_32_1("_TST", 1, 2000u), TR_OK);
  Ring third = check_ring(path);
  ASSERT_EQ(third.problem, "");
  EXPECT_EQ(third.size, 4096u);
  ASSERT_EQ(third.records.size(), 2u);
  EXPECT_EQ(third.records[0].type, kTypeStart);
  EXPECT_EQ(third.records[0].seq, 0u);
}

TEST_F(RingFile, DamagedOldFileIsReplaced) {
  struct Case {
    const char* name;
    size_t off;
    uint32_t value;
  };
  const Case cases[] = {{"flags", kHdrFlags, 0x01},
                        {"platform", kHdrPlatform, 0x05},
                        {"size word", kHdrFileSize, 4},
                        {"write offset", kHdrWriteOffset, 90},
                        {"first slot length", kHeaderSize, 3},
                        {"area offset", kHdrAreaOffset, 8000}};
  for (const Case& c : cases) {
    restart(8192);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, uint32_t(i)), TR_OK);
    qk::tr::library().ring().close();
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b[4];
    qk::put_h32(b, c.value);
    size_t n = c.off < 4 ? 1 : 4;
    ASSERT_EQ(pwrite(fd, b, n, off_t(c.off)), ssize_t(n));
    close(fd);
    restart(8192);
    ASSERT_EQ(tr_record_values_32_1("_TST", 1, 77u), TR_OK);
    Ring r = check_ring(path);
    ASSERT_EQ(r.problem, "") << c.name;
    ASSERT_EQ(r.records.size(), 2u) << c.name;  // a fresh ring: start record and ours
  }
}

TEST_F(RingFile, OversizedRecordsAreShortened) {
  restart(4096);  // records of at most a quarter of the record area
  uint32_t max = qk::tr::library().max_record();
  std::string big(10000, 'b');
  std::vector<uint32_t> many(5000, 7);
  auto newest = [&] {
    Ring r = check_ring(path);
    EXPECT_EQ(r.problem, "");
    EXPECT_LE(r.records.back().length, max);
    return r.records.back();
  };
  ASSERT_EQ(tr_record_data_1("_TST", 1, big.data(), big.size(), big.data(), 10), TR_OK);
  Record data = newest();
  EXPECT_EQ(data.u32(kDataCount), 1u);  // the second block no longer fits
  EXPECT_EQ(data.u32(kDataBlocks), max - kDataBlocks - 4);

  ASSERT_EQ(tr_record_strings_1("_TST", 2, big, "second"), TR_OK);
  Record strs = newest();
  EXPECT_EQ(strs.u32(kStrCount), 1u);
  EXPECT_EQ(strs.bytes[kStrText + strs.u32(kStrBytes) - 1], 0);  // still NUL-terminated

  ASSERT_EQ(tr_record_values_32_v_1("_TST", 3, many.data(), unsigned(many.size())), TR_OK);
  Record arr = newest();
  EXPECT_EQ(arr.type, kTypeArray32);
  EXPECT_EQ(arr.u32(kArrayCount), (max - kArrayValues) / 4);

  ASSERT_EQ(tr_record_printf_1("_TST", "%s", big.c_str()), TR_OK);
  Record text = newest();
  EXPECT_EQ(text.type, kTypeText);
  EXPECT_EQ(strnlen(reinterpret_cast<const char*>(text.bytes.data() + kRecId), max),
            max - kRecId - 1);

  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 3, nullptr, "c.cat", 1, 2, "%1$s", big.c_str()), 0);
  ASSERT_EQ(tr_record_error_1("_TST", 4, "fn", 1, big.c_str(), e), TR_OK);
  cu_rel_error_1(e);
  Record err = newest();
  EXPECT_EQ(err.type, kTypeError);
  EXPECT_EQ(err.id, 4u);
}

TEST_F(RingFile, ThreadsKeepTheirOwnOrder) {
  restart(4 << 20);
  const unsigned kThreads = 8, kEach = 3000;
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < kThreads; ++k)
    pool.emplace_back([k] {
      for (unsigned j = 0; j < kEach; ++j) tr_record_values_32_1("_TST", 1, k, j);
    });
  for (auto& t : pool) t.join();
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  std::map<unsigned, unsigned> next;
  size_t n = 0;
  for (const Record& rec : r.records) {
    if (rec.type != kTypeValues32) continue;
    unsigned k = rec.u32(32), j = rec.u32(36);
    EXPECT_EQ(j, next[k]) << "thread " << k;
    next[k] = j + 1;
    ++n;
  }
  EXPECT_EQ(n, size_t(kThreads) * kEach);
}

TEST_F(RingFile, NoDescriptorIsKeptAndOnlyAnOrphanedChildNamesItself) {
  ASSERT_EQ(tr_record_id_1("_TST", 1), TR_OK);
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      EXPECT_NE(std::string(target, size_t(n)), path);
    }
  }
  closedir(d);

  auto header_pid = [&] {
    std::string f = qk::testing::read_file(path);
    return f.size() >= kHeaderSize
               ? qk::get_h32(reinterpret_cast<const uint8_t*>(f.data()) + kHdrPid)
               : 0u;
  };
  // A child whose parent goes on: its records carry its own thread id, and the header still
  // names the parent.
  pid_t child = fork();
  if (child == 0) {
    tr_record_id_1("_TST", 2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  ASSERT_EQ(r.records.back().id, 2u);
  EXPECT_EQ(r.records.back().tid, uint32_t(child));
  EXPECT_EQ(header_pid(), uint32_t(getpid())) << "the child did not take the parent's header";

  // A grandchild whose parent has ended (as a daemon that went to the background) traces on
  // as the file's process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  child = fork();
  if (child == 0) {
    // The parent is named by the pid it had before the fork: it may have ended before the
    // grandchild first runs, and getppid() would then already name the reaper. The wait is
    // for an exit that comes for sure; its bound only keeps a broken kernel from hanging us.
    const pid_t parent = getpid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild > 0 ? 0 : 1);
    for (int i = 0; i < 60000 && getppid() == parent; ++i) usleep(1000);
    tr_record_id_1("_TST", 3);
    pid_t me = getpid();
    [[maybe_unused]] ssize_t n = write(fds[1], &me, sizeof me);
    _exit(0);
  }
  close(fds[1]);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_t grandchild = 0;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild))
      << "the grandchild traced and reported";
  close(fds[0]);
  EXPECT_EQ(header_pid(), uint32_t(grandchild));
}

// A reader as the trace report is one: a lock on the whole file and the two header words.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    locked_ = fcntl(fd_, F_OFD_SETLK, &fl) == 0;
    struct stat st;
    fstat(fd_, &st);
    size_ = size_t(st.st_size);
    map_ = static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
  }
  ~Reader() {
    munmap(map_, size_);
    close(fd_);
  }
  bool locked() const { return locked_; }
  void word(size_t off, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(map_ + off), v, __ATOMIC_RELEASE);
  }
  uint32_t word(size_t off) const {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(map_ + off), __ATOMIC_ACQUIRE);
  }
  uint16_t status() const { return qk::get_h16(map_ + kHdrStatus); }

 private:
  int fd_ = -1;
  bool locked_ = false;
  size_t size_ = 0;
  uint8_t* map_ = nullptr;
};

// A record made while a reader positions waits for it: the ring does not change until the
// reader lets go of the attach word, and the record is then written, not lost.
TEST_F(RingFile, AttachedReaderHoldsTheWriterStillAndLosesNothing) {
  restart(4096);
  ASSERT_EQ(tr_record_id_1("_TST", 1), TR_OK);
  size_t before = check_ring(path).records.size();
  uint64_t dropped = qk::tr::library().ring().dropped();
  qk::tr::library().ring().set_reader_patience_ms(60000);
  {
    Reader reader(path);
    ASSERT_TRUE(reader.locked());
    reader.word(kHdrAttach, kAttachRequest);
    std::atomic<bool> written{false};
    std::thread writer([&] {
      tr_record_id_1("_TST", 2);
      written = true;
    });
    for (int i = 0; i < 10000 && !(reader.status() & kStatusAttached); ++i) usleep(1000);
    ASSERT_TRUE(reader.status() & kStatusAttached) << "the writer answers the reader";
    usleep(20 * 1000);
    EXPECT_FALSE(written) << "the record waits while the reader positions";
    EXPECT_EQ(check_ring(path).records.size(), before);
    reader.word(kHdrAttach, 0);
    writer.join();
    ASSERT_EQ(tr_record_id_1("_TST", 3), TR_OK);
    EXPECT_FALSE(reader.status() & kStatusAttached);
  }
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  ASSERT_EQ(r.records.size(), before + 2);
  EXPECT_EQ(r.records[before].id, 2u);
  EXPECT_EQ(r.records.back().id, 3u);
  EXPECT_EQ(qk::tr::library().ring().dropped(), dropped);
}

// A reader that sets the attach word and never lets go holds the writer only for its patience.
TEST_F(RingFile, AReaderThatNeverPositionsHoldsTheWriterOnlyForThePatience) {
  restart(4096);
  ASSERT_EQ(tr_record_id_1("_TST", 9), TR_OK);
  qk::tr::library().ring().set_reader_patience_ms(50);
  Reader reader(path);
  ASSERT_TRUE(reader.locked());
  reader.word(kHdrAttach, kAttachRequest);
  ASSERT_EQ(tr_record_id_1("_TST", 1), TR_OK);  // after the patience
  ASSERT_EQ(tr_record_id_1("_TST", 2), TR_OK);  // at once
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  ASSERT_GE(r.records.size(), 2u);
  EXPECT_EQ(r.records[r.records.size() - 2].id, 1u);
  EXPECT_EQ(r.records.back().id, 2u);
}

TEST_F(RingFile, ReaderWordsLeftBehindByAGoneReaderAreCleared) {
  restart(4096);
  ASSERT_EQ(tr_record_id_1("_TST", 1), TR_OK);
  {
    Reader gone(path);
    gone.word(kHdrAttach, kAttachRequest);
    gone.word(kHdrReaderSeq, 0);
  }  // its lock goes with it
  ASSERT_EQ(tr_record_id_1("_TST", 2), TR_OK);
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.records.back().id, 2u);
  EXPECT_EQ(r.attach, 0u);
  EXPECT_EQ(r.rsw, kNoReader);
}

TEST_F(RingFile, UnreadRecordsAreNotOverwrittenWhileTheReaderReads) {
  restart(4096);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, uint32_t(i)), TR_OK);
  Ring full = check_ring(path);
  ASSERT_EQ(full.problem, "");
  uint32_t oldest = full.records.front().seq;
  qk::tr::library().ring().set_reader_patience_ms(60000);
  {
    Reader reader(path);
    ASSERT_TRUE(reader.locked());
    reader.word(kHdrReaderSeq, oldest);  // has read nothing yet
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, 9999u), TR_OK);
    Ring held = check_ring(path);
    ASSERT_EQ(held.problem, "");
    EXPECT_EQ(held.records.front().seq, oldest);
    EXPECT_EQ(held.records.back().seq, full.records.back().seq);
    // Having read the ten oldest, the reader lets the writer have their room.
    reader.word(kHdrReaderSeq, oldest + 20);
    ASSERT_EQ(tr_record_values_32_1("_TST", 1, 12345u), TR_OK);
    Ring moved = check_ring(path);
    ASSERT_EQ(moved.problem, "");
    EXPECT_GE(int32_t(moved.records.front().seq - oldest), 2);
    EXPECT_LE(int32_t(moved.records.front().seq - oldest), 20);
    EXPECT_EQ(moved.records.back().u32(32), 12345u);
  }
  EXPECT_GE(qk::tr::library().ring().dropped(), 5u);
}

// In a ring that has not wrapped, new records go into the free space after the newest: a
// reader still at the oldest record holds none of them back.
TEST_F(RingFile, AReaderAtTheOldestRecordOfARingNotFullHoldsNothingBack) {
  restart(8192);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, uint32_t(i)), TR_OK);
  Ring start = check_ring(path);
  ASSERT_EQ(start.problem, "");
  uint64_t dropped = qk::tr::library().ring().dropped();
  qk::tr::library().ring().set_reader_patience_ms(60000);
  {
    Reader reader(path);
    ASSERT_TRUE(reader.locked());
    reader.word(kHdrReaderSeq, start.records.front().seq);  // has read nothing yet
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, 100u + i), TR_OK);
  }
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  ASSERT_EQ(r.records.size(), start.records.size() + 5);
  EXPECT_EQ(r.records.front().seq, start.records.front().seq);
  EXPECT_EQ(r.records.back().u32(32), 104u);
  EXPECT_EQ(qk::tr::library().ring().dropped(), dropped);
}

TEST_F(RingFile, AReaderThatStopsReadingIsOvertakenAfterThePatience) {
  restart(4096);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, uint32_t(i)), TR_OK);
  uint32_t oldest = check_ring(path).records.front().seq;
  qk::tr::library().ring().set_reader_patience_ms(50);
  Reader reader(path);
  reader.word(kHdrReaderSeq, oldest);
  ASSERT_EQ(tr_record_values_32_1("_TST", 1, 1u), TR_OK);  // held
  usleep(80 * 1000);
  // Goes on without the reader, and keeps going until the reader reads again.
  for (uint32_t i = 2; i < 12; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, i), TR_OK);
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  ASSERT_GE(r.records.size(), 12u);
  auto last = r.records.end() - 10;
  for (uint32_t i = 2; i < 12; ++i, ++last) EXPECT_EQ(last->u32(32), i);
  // Before them, the note of the one held back, as old as the first record after it.
  const Record& note = *(r.records.end() - 11);
  ASSERT_EQ(note.type, kTypeText);
  EXPECT_NE(std::string(note.bytes.begin(), note.bytes.end())
                .find("1 trace records were dropped while a reader held the ring"),
            std::string::npos);
  auto time_of = [](const Record& x) {
    return uint64_t(x.u32(kRecTimeHigh)) << 32 | x.u32(kRecTimeLow);
  };
  EXPECT_NE(time_of(note), 0u);
  EXPECT_EQ(time_of(note), time_of(*(r.records.end() - 10)));
}

TEST_F(RingFile, FileRemovedOrCutUnderTheWriterIsMadeAgain) {
  restart(8192);
  qk::tr::library().ring().set_recheck_ms(0);
  ASSERT_EQ(tr_record_values_32_1("_TST", 1, 1u), TR_OK);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(tr_record_values_32_1("_TST", 1, 2u), TR_OK);
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  ASSERT_EQ(r.records.size(), 2u);  // a new file: its start record and ours
  EXPECT_EQ(r.records.back().u32(32), 2u);

  ASSERT_EQ(truncate(path.c_str(), 100), 0);  // writing on into the mapping would fault
  ASSERT_EQ(tr_record_values_32_1("_TST", 1, 3u), TR_OK);
  r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.size, 8192u);
  EXPECT_EQ(r.records.back().u32(32), 3u);
}

// The node's root going is the node ending: the file is not made again there (a test's next
// root, or a removed node, would otherwise get the old root back), and it is made once the
// root is there again.
TEST_F(RingFile, ARemovedRootIsNotMadeAgain) {
  restart(8192);
  qk::tr::library().ring().set_recheck_ms(0);
  ASSERT_EQ(tr_record_values_32_1("_TST", 1, 1u), TR_OK);
  ASSERT_EQ(qk::testing::remove_tree(root.dir()), 0);
  tr_record_values_32_1("_TST", 1, 2u);
  struct stat st;
  EXPECT_NE(stat(root.dir().c_str(), &st), 0) << "the root was made again";

  ASSERT_EQ(mkdir(root.dir().c_str(), 0755), 0);
  // The ring waits a second before it tries a file again: up to ten of them.
  tr_record_values_32_1("_TST", 1, 3u);
  for (int i = 0; i < 1000 && stat(path.c_str(), &st) != 0; ++i) {
    usleep(10000);
    tr_record_values_32_1("_TST", 1, 3u);
  }
  Ring r = check_ring(path);
  ASSERT_EQ(r.problem, "");
  EXPECT_EQ(r.records.back().u32(32), 3u);
}

TEST_F(RingFile, FileThatCannotBeMadeFailsTheRecordCalls) {
  qk::testing::write_file(root("/var/qk/IW/log/test/blocker"), "x");
  ASSERT_EQ(tr_set_filename_1("/var/qk/IW/log/test/blocker/trace"), TR_EFILE);
  qk::tr::library().ring().configure(root("/var/qk/IW/log/test/blocker/trace"), 4096);
  EXPECT_EQ(tr_record_id_1("_TST", 1), TR_EFILE);
  EXPECT_EQ(tr_record_id_1(nullptr, 1), TR_EINVAL);
}

}  // namespace

namespace {

// A full file system under the trace file: a ring that cannot get its blocks is not made (the
// record is dropped and counted), an old file with holes is not written into, and once there
// is space again the ring is made without a restart. Run in a child with a mount namespace of
// its own and a small tmpfs over the test root, so that nothing outside it sees the mount.
TEST_F(RingFile, FullFileSystemDropsRecordsInsteadOfFaulting) {
  constexpr uint32_t kSize = 256 * 1024;
  struct Case {
    const char* name;
    bool old_file_with_holes;
  };
  for (Case c : {Case{"no file yet", false}, Case{"an old file with holes", true}}) {
    SCOPED_TRACE(c.name);
    int errpipe[2];
    ASSERT_EQ(pipe(errpipe), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(errpipe[0]);
      auto fail = [&](int step, const char* what) {
        dprintf(errpipe[1], "step %d: %s (errno %d)", step, what, errno);
        _exit(step);
      };
      if (unshare(CLONE_NEWNS) != 0) fail(1, "unshare");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2, "private");
      if (mount("qk-trace-disk", root.dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=1m,mode=0755") != 0)
        fail(3, "tmpfs");
      restart(kSize);
      if (c.old_file_with_holes) {
        if (tr_record_id_1("_TST", 1) != TR_OK) fail(4, "first ring");
        qk::tr::library().ring().close();
        // What an earlier version left: the record area never written, so without blocks.
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0 || fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8192,
                                kSize - 8192) != 0)
          fail(5, "punch");
        close(fd);
        restart(kSize);
      }
      std::string filler = root("/filler");
      int ff = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
      std::vector<char> chunk(4096, 'f');
      while (write(ff, chunk.data(), chunk.size()) > 0) {
      }
      close(ff);
      // Records while full: never a fault; each one that finds no file is counted.
      for (int i = 0; i < 300; ++i) tr_record_values_32_1("_TST", 2, uint32_t(i));
      if (qk::tr::library().ring().unfiled() == 0) fail(6, "no record counted as dropped");
      if (unlink(filler.c_str()) != 0) fail(7, "unlink");
      // The ring is tried again a moment later and then takes records.
      bool back = false;
      for (int waited = 0; waited < 5000 && !back; waited += 50) {
        back = tr_record_values_32_1("_TST", 3, 7u) == TR_OK &&
               check_ring(path).problem.empty() && !check_ring(path).records.empty() &&
               check_ring(path).records.back().u32(kRecordHeader) == 7u;
        if (!back) usleep(50000);
      }
      if (!back) fail(8, "the ring did not come back");
      // The ring tells how many records it could not keep.
      bool told = false;
      for (const Record& r : check_ring(path).records) {
        std::string text(r.bytes.begin(), r.bytes.end());
        told |= r.type == kTypeText &&
                text.find("trace records were dropped while no trace file could be made") !=
                    std::string::npos;
      }
      if (!told) fail(9, "no note of the dropped records");
      _exit(0);
    }
    close(errpipe[1]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    char why[256] = "";
    ssize_t n = read(errpipe[0], why, sizeof why - 1);
    why[n > 0 ? n : 0] = 0;
    close(errpipe[0]);
    ASSERT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0) << why;
  }
}

}  // namespace
