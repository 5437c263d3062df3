// The reader over file images: header checks, positioning, the end test, the reader
// sequence word, time conversion changes and the start selections.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/tr/tr.h"
#include "platform/tr/tr_internal.h"
#include "testing/temp_root.h"
#include "tools/trcfmt/tests/trace_builder.h"
#include "tools/trcfmt/trc_file.h"
#include "tools/trcfmt/trc_output.h"
#include "tools/trcfmt/trc_run.h"
#include "tools/trcfmt/trc_template.h"

namespace trc {
namespace {

using testing::Image;
using testing::Slot;

struct Result {
  bool opened = false;
  std::string out;
  std::string err;
  size_t records = 0;
  uint32_t rsw = 0;  // the reader sequence word after the walk
};

struct ReadOptions {
  StartSpec start;
  std::string fields = "s";
  bool raw = true;
};

Result read_image(Image& img, const ReadOptions& o = ReadOptions()) {
  Result r;
  ::testing::internal::CaptureStderr();
  {
    auto f = TraceFile::from_memory(img.f.data(), img.f.size(), 0, "trcfmt");
    if (f) {
      r.opened = true;
      Templates templates("", "trcfmt");
      PrintSettings s;
      s.raw = o.raw;
      s.fields = o.fields;
      s.templates = &templates;
      Output out(nullptr);
      f->attach(o.start, false);
      for (int n = 0; n < 100000 && f->step() == TraceFile::Step::Record; ++n) {
      }
      r.rsw = img.word(qk::tr::kHdrReaderSeq);
      while (!f->queue.empty()) {
        Entry e = std::move(f->queue.front());
        f->queue.pop_front();
        format_record(out, f->view, s, e.rec.data(), uint32_t(e.rec.size()), e.offset);
        ++r.records;
      }
      r.out = out.collected();
    }
  }
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// Sequence numbers of the records printed (the "s" prefix field), in printed order.
std::vector<uint32_t> seqs(const std::string& out) {
  std::vector<uint32_t> v;
  size_t at = 0;
  while ((at = out.find(" 0x", at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == '\n')
      v.push_back(uint32_t(std::stoul(out.substr(at + 3, 8), nullptr, 16)));
    at += 3;
  }
  return v;
}

Slot rec(uint32_t seq, int64_t sec = 1000, uint32_t tid = 1) {
  Slot s(qk::tr::kTypeValue32, seq, "_TST", 7, tid, sec);
  s.u32(seq);
  return s;
}

// A ring that has not wrapped: records from the start of the area, then unused space at the
// write offset.
Image fresh(std::initializer_list<uint32_t> seq_list, uint32_t size = 4096) {
  Image img(size);
  for (uint32_t s : seq_list) img.add(rec(s).done());
  img.write_offset(img.fill());
  return img;
}

TEST(ReaderHeader, DamagedHeadersAreRejectedWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"intact", [](Image&) {}, nullptr},
      {"reserved flag bits", [](Image& i) { i.f[0] |= 0x01; }, "2625-107"},
      {"other platform", [](Image& i) { i.f[1] = 5; }, "2625-107"},
      {"future version", [](Image& i) { qk::put_h16(&i.f[2], 2); }, "2625-107"},
      {"size word too big", [](Image& i) { qk::put_h32(&i.f[20], 8192); }, "2625-107"},
      {"size word too small", [](Image& i) { qk::put_h32(&i.f[20], 4092); }, "2625-107"},
      {"truncated file", [](Image& i) { i.f.resize(2000); }, "2625-107"},
      {"shorter than a header", [](Image& i) { i.f.resize(83); }, "2625-105"},
      {"area inside the header", [](Image& i) { qk::put_h32(&i.f[8], 16); }, "2625-107"},
      {"area past the end", [](Image& i) { qk::put_h32(&i.f[8], 4090); }, "2625-107"},
      {"write offset past the end", [](Image& i) { qk::put_h32(&i.f[44], 4080); }, "2625-107"},
      {"write offset in the header", [](Image& i) { qk::put_h32(&i.f[44], 4); }, "2625-107"},
  };
  for (const Case& c : cases) {
    Image img = fresh({2, 4, 6});
    c.damage(img);
    Result r = read_image(img);
    if (!c.message) {
      EXPECT_TRUE(r.opened) << c.name;
      EXPECT_EQ(r.records, 3u) << c.name;
    } else {
      EXPECT_FALSE(r.opened) << c.name;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

TEST(ReaderRing, DamagedSlotsEndTheFileAfterTheRecordsBeforeThem) {
  struct Case {
    const char* name;
    std::function<void(Image&, std::vector<uint32_t>&)> make;  // offsets of the slots
    size_t shown;
    const char* message;  // on standard error, or null
  };
  auto four = [](Image& img, std::vector<uint32_t>& at) {
    for (uint32_t s : {2u, 4u, 6u, 8u}) at.push_back(img.add(rec(s).done()));
    img.write_offset(img.fill());
  };
  const Case cases[] = {
      {"intact", four, 4, nullptr},
      {"zero length",
       [&](Image& i, std::vector<uint32_t>& at) {
         four(i, at);
         qk::put_h32(&i.f[at[2]], 0);
       },
       2, "last record length is not correct"},
      {"length below a header",
       [&](Image& i, std::vector<uint32_t>& at) {
         four(i, at);
         qk::put_h32(&i.f[at[1]], 20);
       },
       1, "last record length is not correct"},
      {"length past the end of the file",
       [&](Image& i, std::vector<uint32_t>& at) {
         four(i, at);
         qk::put_h32(&i.f[at[3]], 100000);
       },
       3, "extends beyond end of file"},
      {"length over the write offset",
       [&](Image& i, std::vector<uint32_t>& at) {
         four(i, at);
         qk::put_h32(&i.f[at[3]], qk::get_h32(&i.f[at[3]]) + 8);
       },
       3, "last record length is not correct"},
      {"last slot stops short of the end",
       [](Image& img, std::vector<uint32_t>&) {
         img.add(rec(2).done());
         uint32_t w = img.add(Slot(qk::tr::kTypeUnused, 4095).done(200));
         img.add(rec(4).done(uint32_t(img.f.size()) - img.at - 16));
         img.write_offset(w);
       },
       1, "extends beyond end of file"},
      {"sequence gap",
       [](Image& img, std::vector<uint32_t>&) {
         for (uint32_t s : {2u, 4u, 40u, 42u}) img.add(rec(s).done());
         img.write_offset(img.fill());
       },
       4, nullptr},
      {"every slot a filler",
       [](Image& img, std::vector<uint32_t>&) {
         while (img.f.size() - img.at >= 2 * 64) img.add(Slot(0, 4095).done(64));
         img.write_offset(qk::tr::kHeaderSize);
         img.fill(0, 4095);
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    Image img(4096);
    std::vector<uint32_t> at;
    c.make(img, at);
    Result r = read_image(img);
    ASSERT_TRUE(r.opened) << c.name;
    EXPECT_EQ(r.records, c.shown) << c.name << "\n" << r.out;
    if (c.message)
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    else
      EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(ReaderRing, EmptySlotEndingJustShortOfTheFileEndIsNotReadPast) {
  // An unused slot whose length leaves fewer bytes than a slot header before the end of the
  // file: positioning must stop there instead of reading a header that is not in the file.
  Image img(4096);
  uint32_t first = img.add(Slot(qk::tr::kTypeUnused, 4095).done(64));
  img.write_offset(first);
  qk::put_h32(&img.f[first], uint32_t(img.f.size()) - first - 8);
  Result r = read_image(img);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.records, 0u);
}

TEST(ReaderRing, UnwrappedRingStartsAtTheOldestRecord) {
  Image img = fresh({2, 4, 6, 8});
  Result r = read_image(img);
  EXPECT_EQ(seqs(r.out), (std::vector<uint32_t>{2, 4, 6, 8}));
  EXPECT_EQ(r.rsw, 10u);
}

TEST(ReaderRing, EmptyRingShowsNothing) {
  Image img(4096);
  img.fill();
  Result r = read_image(img);
  EXPECT_TRUE(r.opened);
  EXPECT_EQ(r.records, 0u);
  EXPECT_EQ(r.err, "");
}

TEST(ReaderRing, WrappedRingReadsFromTheWriteOffsetRound) {
  // Slots: 20, 22 at the start of the area, then the older 14, 16, 18 up to the end; the
  // writer fills the slot of 14 next.
  Image img(4096);
  img.add(rec(20).done());
  img.add(rec(22).done());
  uint32_t w = img.add(rec(14).done());
  img.add(rec(16).done());
  uint32_t rest = uint32_t(img.f.size()) - img.at;
  img.add(rec(18).done(rest));
  img.write_offset(w);
  Result r = read_image(img);
  EXPECT_EQ(seqs(r.out), (std::vector<uint32_t>{14, 16, 18, 20, 22}));
  EXPECT_EQ(r.rsw, 24u);
}

TEST(ReaderRing, SlotAtTheWriteOffsetIsReadOnlyWhenItsSequenceIsTheNextOne) {
  // Reading from 4 on, the reader comes round to the slot of 2 at the write offset while
  // expecting 8: the writer has not refilled it, so it is the end.
  Image img(4096);
  uint32_t w = img.add(rec(2).done());
  img.add(rec(4).done());
  img.add(rec(6).done(uint32_t(img.f.size()) - img.at));
  img.write_offset(w);
  // Positioning takes the slot at the write offset as the oldest: all three, once.
  Result r = read_image(img);
  EXPECT_EQ(seqs(r.out), (std::vector<uint32_t>{2, 4, 6}));
  EXPECT_EQ(r.rsw, 8u);
}

TEST(ReaderRing, FillersDoNotCountInTheSequenceButEmptySlotsDo) {
  Image a(4096);
  a.add(rec(2).done());
  a.add(Slot(0, 4095).done(64));  // filler
  a.add(rec(4).done());
  a.write_offset(a.fill());
  EXPECT_EQ(read_image(a).rsw, 6u);

  Image b(4096);
  b.add(rec(2).done());
  b.add(Slot(0, 4).done(64));  // an empty slot with a sequence number of its own
  b.add(rec(6).done());
  b.write_offset(b.fill());
  Result r = read_image(b);
  EXPECT_EQ(seqs(r.out), (std::vector<uint32_t>{2, 6}));
  EXPECT_EQ(r.rsw, 8u);
}

TEST(ReaderRing, StartRecordChangesTheTimeOfLaterRecordsOnly) {
  setenv("TZ", "UTC", 1);
  tzset();
  Image img(4096);
  img.add(rec(2, 1000).done());
  Slot start(qk::tr::kTypeStart, 4, "____", 0, 1, 1000);
  uint64_t hour = 3600ull * 1000000000ull;
  start.u32(99).u32(uint32_t(hour)).u32(uint32_t(hour >> 32)).u32(1000000000u).u32(0);
  img.add(start.done());
  img.add(rec(6, 1000).done());
  img.write_offset(img.fill());
  ReadOptions o;
  o.fields = "t";
  Result r = read_image(img, o);
  EXPECT_NE(r.out.find(" 00:16:40.000000 id=0x00000007 val=0x00000002"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" 01:16:40.000000 id=0x00000007 val=0x00000006"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[0]=0x00000063"), std::string::npos) << r.out;
}

// A writer that has gone on over the reader may leave the reader's position inside a newer
// record. The oldest record, at the write offset, is then one the reader has not read: it
// starts again there rather than taking the ring for damaged.
TEST(ReaderRing, AReaderPassedOverStartsAgainAtTheOldestRecord) {
  Image img = fresh({2, 4, 6, 8});
  ::testing::internal::CaptureStderr();
  auto f = TraceFile::from_memory(img.f.data(), img.f.size(), 0, "trcfmt");
  ASSERT_TRUE(f);
  f->attach(StartSpec(), false);
  ASSERT_EQ(f->step(), TraceFile::Step::Record);  // 2; the reader is at 4 now
  // Meanwhile the writer went round: 14, 16, 18 at the end of the area, then 20 (a longer
  // record, over the reader's place), 22 and 24 from its start; 14 is the oldest.
  Image later(4096);
  later.add(rec(20).done(100));
  later.add(rec(22).done());
  later.add(rec(24).done());
  uint32_t w = later.add(rec(14).done());
  later.add(rec(16).done());
  later.add(rec(18).done(uint32_t(later.f.size()) - later.at));
  later.write_offset(w);
  std::memcpy(img.f.data() + qk::tr::kHeaderSize, later.f.data() + qk::tr::kHeaderSize,
              img.f.size() - qk::tr::kHeaderSize);
  qk::put_h32(&img.f[qk::tr::kHdrWriteOffset], w);
  int steps = 0;
  while (steps < 100 && f->step() == TraceFile::Step::Record) ++steps;
  std::vector<uint32_t> read;
  for (const Entry& e : f->queue) read.push_back(qk::get_h32(e.rec.data() + qk::tr::kRecSeq));
  EXPECT_EQ(read, (std::vector<uint32_t>{2, 14, 16, 18, 20, 22, 24}));
  EXPECT_EQ(img.word(qk::tr::kHdrReaderSeq), 26u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Numbers that leap by more than half their range make the oldest record look unread again
// (a damaged ring; the fuzzer's find): the reader starts again once, not round and round.
TEST(ReaderRing, NumbersThatLookPassedOverInAStillRingSendTheReaderRoundOnlyOnce) {
  Image img(4096);
  uint32_t w = img.add(rec(0).done());
  img.add(rec(0x40000000).done());
  img.add(rec(0x80000000).done());
  img.fill();
  img.write_offset(w);
  Result r = read_image(img);
  EXPECT_EQ(seqs(r.out), (std::vector<uint32_t>{0, 0x40000000, 0x80000000, 0, 0x40000000,
                                                0x80000000}));
}

// The writer gives up on a reader that has not read for its patience and overwrites what the
// reader had still to read. The reader, once it reads on, must say where it is in the writer's
// numbering: a word left behind would count every record in the ring as unread, and the
// writer would drop nearly all it traces from then on, each time until the patience is out.
TEST(ReaderRing, AReaderOvertakenByTheWriterHoldsItBackNoLongerOnceItHasCaughtUp) {
  for (const char* v : {"QK_TR_TRACE", "QK_TR_FILENAME", "QK_TR_SIZE", "QK_TR_TRACELEVELS"})
    unsetenv(v);
  qk::testing::TempRoot root;
  qk::tr::reset_for_tests();
  ASSERT_EQ(tr_set_filename_1("/var/qk/IW/log/test/trace"), TR_OK);
  ASSERT_EQ(tr_set_size_1(4096), TR_OK);
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, i), TR_OK);
  qk::tr::Ring& ring = qk::tr::library().ring();
  ring.set_reader_patience_ms(50);

  Output report(nullptr);
  auto f = TraceFile::open(root("/var/qk/IW/log/test/trace"), 0, "trcfmt", report);
  ASSERT_TRUE(f);
  f->attach(StartSpec(), true);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f->step(), TraceFile::Step::Record);
  // The reader stops; the writer fills the room it has read and is held back, then after the
  // patience runs round the ring without it, more than once.
  uint64_t held = ring.dropped();
  for (uint32_t i = 0; i < 10 && ring.dropped() == held; ++i)
    ASSERT_EQ(tr_record_values_32_1("_TST", 1, 1000u + i), TR_OK);
  ASSERT_GT(ring.dropped(), held);
  usleep(80 * 1000);
  held = ring.dropped();
  for (uint32_t i = 0; i < 400; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, 2000u + i), TR_OK);
  EXPECT_EQ(ring.dropped(), held) << "the writer went on over the reader";
  int steps = 0;
  while (steps < 1000 && f->step() == TraceFile::Step::Record) ++steps;
  ASSERT_LT(steps, 1000);

  // Caught up, it holds nothing back: the writer keeps every record, as long as it waits.
  ring.set_reader_patience_ms(60000);
  uint64_t dropped = ring.dropped();
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(tr_record_values_32_1("_TST", 1, 3000u + i), TR_OK);
  EXPECT_EQ(ring.dropped(), dropped);
  // And it reads them.
  size_t queued = f->queue.size();
  steps = 0;
  while (steps < 1000 && f->step() == TraceFile::Step::Record) ++steps;
  EXPECT_EQ(steps, 20);
  EXPECT_EQ(f->queue.size(), queued + 20);
  f->release();
  qk::tr::reset_for_tests();
}

TEST(ReaderStart, SelectionsPickTheRecordsTheyName) {
  // Five records one second apart, from 1000 s on.
  auto image = [] {
    Image img(4096);
    for (uint32_t i = 0; i < 5; ++i) img.add(rec(2 + 2 * i, 1000 + i).done());
    img.write_offset(img.fill());
    return img;
  };
  struct Case {
    StartSpec::Kind kind;
    uint64_t n;
    int64_t at;  // for Time
    std::vector<uint32_t> shown;
  };
  const Case cases[] = {
      {StartSpec::Absent, 0, 0, {2, 4, 6, 8, 10}},
      {StartSpec::PlusRecords, 0, 0, {2, 4, 6, 8, 10}},
      {StartSpec::PlusRecords, 1, 0, {2, 4, 6, 8, 10}},
      {StartSpec::PlusRecords, 3, 0, {6, 8, 10}},
      {StartSpec::PlusRecords, 9, 0, {}},
      {StartSpec::MinusRecords, 0, 0, {10}},
      {StartSpec::MinusRecords, 2, 0, {6, 8, 10}},
      {StartSpec::MinusRecords, 10, 0, {2, 4, 6, 8, 10}},
      {StartSpec::PlusSeconds, 2, 0, {8, 10}},
      {StartSpec::MinusSeconds, 2, 0, {8, 10}},
      {StartSpec::MinusSeconds, 5000, 0, {2, 4, 6, 8, 10}},
      {StartSpec::Time, 0, 1002, {8, 10}},
      {StartSpec::Time, 0, 999, {2, 4, 6, 8, 10}},
  };
  for (const Case& c : cases) {
    Image img = image();
    ReadOptions o;
    o.start.kind = c.kind;
    o.start.n = c.n;
    o.start.at = {c.at, 0};
    Result r = read_image(img, o);
    EXPECT_EQ(seqs(r.out), c.shown) << "kind " << int(c.kind) << " n " << c.n;
  }
}

TEST(ReaderStart, MinusSecondsBeyondTheLastRecordShowsEverything) {
  Image img(4096);
  for (uint32_t i = 0; i < 3; ++i) img.add(rec(2 + 2 * i, 1 + i).done());  // last at 3 s
  img.write_offset(img.fill());
  ReadOptions o;
  o.start.kind = StartSpec::MinusSeconds;
  o.start.n = 5;
  EXPECT_EQ(seqs(read_image(img, o).out), (std::vector<uint32_t>{2, 4, 6}));
}

TEST(ReaderStart, StartValuesParse) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct timespec now = {86400 * 10 + 3600, 5};  // 11 Jan 1970, 01:00:00
  struct Case {
    const char* value;
    int result;
    StartSpec::Kind kind;
    uint64_t n;
    int64_t sec;
    long nsec;
  };
  const Case cases[] = {
      {"", 0, StartSpec::Time, 0, 86400 * 10 + 3600, 5},
      {"   ", 0, StartSpec::Time, 0, 86400 * 10 + 3600, 5},
      {"+5r", 0, StartSpec::PlusRecords, 5, 0, 0},
      {"  -0r", 0, StartSpec::MinusRecords, 0, 0, 0},
      {"+12s", 0, StartSpec::PlusSeconds, 12, 0, 0},
      {"-3s", 0, StartSpec::MinusSeconds, 3, 0, 0},
      {"+5", 52, StartSpec::Absent, 0, 0, 0},
      {"+5rx", 52, StartSpec::Absent, 0, 0, 0},
      {"+r", 52, StartSpec::Absent, 0, 0, 0},
      {"-5m", 52, StartSpec::Absent, 0, 0, 0},
      {"02:30:00", 0, StartSpec::Time, 0, 86400 * 10 + 9000, 0},
      {"02:30:00.25", 0, StartSpec::Time, 0, 86400 * 10 + 9000, 250000000},
      {"02:30:00.123456789", 0, StartSpec::Time, 0, 86400 * 10 + 9000, 123456789},
      {"01/02/70 00:00:10", 0, StartSpec::Time, 0, 86400 + 10, 0},
      {"25:00:00", 53, StartSpec::Absent, 0, 0, 0},
      {"02:30:00 later", 53, StartSpec::Absent, 0, 0, 0},
      {"02:30:00.", 53, StartSpec::Absent, 0, 0, 0},
      {"5r", 53, StartSpec::Absent, 0, 0, 0},
  };
  for (const Case& c : cases) {
    StartSpec s;
    EXPECT_EQ(parse_start(c.value, now, s), c.result) << c.value;
    if (c.result) continue;
    EXPECT_EQ(s.kind, c.kind) << c.value;
    EXPECT_EQ(s.n, c.n) << c.value;
    if (c.kind == StartSpec::Time) {
      EXPECT_EQ(s.at.tv_sec, c.sec) << c.value;
      EXPECT_EQ(s.at.tv_nsec, c.nsec) << c.value;
    }
  }
}

}  // namespace
}  // namespace trc
