// A log that was left damaged or half-changed: the rebuild copy protocol, damage of every kind
// found by the start-up check and repaired by a rebuild from the raw file, the order and the
// sequence numbers a rebuild gives, the conversion of the older format, and a file that can no
// longer grow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "rm/audit/log/audit_log.h"
#include "rm/audit/log/tests/audit_fixture.h"

namespace {

using namespace audit;
using namespace audit_test;

std::string readAll(const std::string& p) { return qk::testing::read_file(p); }
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
void poke32(const std::string& path, uint64_t at, uint32_t v) {
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b[4];
  qk::put_le32(b, v);
  ASSERT_EQ(::pwrite(fd, b, 4, off_t(at)), 4);
  ::close(fd);
}
uint32_t peek32(const std::string& path, uint64_t at) {
  std::string s = readAll(path);
  return at + 4 <= s.size() ? qk::get_le32(reinterpret_cast<const uint8_t*>(s.data()) + at) : 0;
}

class Recovery : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    a = subsystem("Alpha");
    b = subsystem("Beta");
    tmpl(a, 1, {{"Host", QK_CHAR_PTR}, {"Codes", QK_INT32_ARRAY}});
    tmpl(a, 2, {{"Code", QK_INT32}});
    tmpl(b, 1, {{"Size", QK_UINT64}});
    tmpl(b, 9, {});
    ASSERT_EQ(open(), Prepared::kNew);
  }
  std::string addA(int64_t time, const char* host = "host") {
    std::vector<Val> f;
    f.push_back(text(host));
    f.push_back(numbers(QK_INT32_ARRAY, {1, 2, 3}));
    return add(a, time, 1, std::move(f));
  }
  std::string addCode(int64_t time, int32_t code) {
    std::vector<Val> f;
    f.push_back(i32(code));
    return add(a, time, 2, std::move(f));
  }
  std::string addB(int64_t time) {
    std::vector<Val> f;
    f.push_back(u64(uint64_t(time)));
    return add(b, time, 1, std::move(f));
  }
  std::vector<uint32_t> offsets() {
    AuditLog::Guard g(*log, false);
    return log->chainLocked();
  }
  // After a rebuild the log must pass the check of the next start as it is.
  void expectSoundOnRestart() {
    std::vector<int64_t> before = seqs();
    EXPECT_EQ(reopen(), Prepared::kChecked);
    EXPECT_EQ(seqs(), before);
    EXPECT_EQ(log->recordCount(), before.size());
    EXPECT_EQ(ss(a)->recordCount + ss(b)->recordCount, before.size());
    EXPECT_EQ(addB(1000000), "");  // and takes new records
  }
  uint32_t a = 0, b = 0;
};

TEST_F(Recovery, TheRebuildCopyProtocol) {
  ASSERT_EQ(addA(1), "");
  close();
  std::string bak = path + ".bak";
  std::string saved = readAll(path);

  // Log gone, copy present: the copy becomes the log (and is checked like any log).
  ASSERT_EQ(::rename(path.c_str(), bak.c_str()), 0);
  EXPECT_EQ(open(), Prepared::kChecked);
  EXPECT_FALSE(exists(bak));
  EXPECT_EQ(seqs(), (std::vector<int64_t>{1}));
  close();

  // Both present: the copy may be half written; it is discarded and the log used.
  ASSERT_TRUE(qk::testing::write_file(bak, "half written", 0600));
  EXPECT_EQ(open(), Prepared::kChecked);
  EXPECT_FALSE(exists(bak));
  EXPECT_EQ(seqs(), (std::vector<int64_t>{1}));
  close();

  // Neither: a new, empty log.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(open(), Prepared::kNew);
  EXPECT_TRUE(seqs().empty());
  EXPECT_EQ(log->lastSequence(), 0u);
}

// Each kind of damage, made to a log of five records; what the next start keeps.
TEST_F(Recovery, DamageIsFoundAndRepaired) {
  struct Case {
    const char* what;
    // Damages the closed file; `at` are the five records' offsets in chain order.
    std::function<void(const std::string& path, const std::vector<uint32_t>& at)> damage;
    Prepared outcome;
    std::vector<int64_t> kept;
  };
  // Store layout facts the damage relies on (the store's own header before the log header).
  constexpr uint64_t kLogHeader = talm_base::CMemMap::kStoreHeader;
  std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, Prepared::kChecked, {1, 2, 3, 4, 5}},
      {"next link into nowhere",
       [](auto& p, auto& at) { poke32(p, at[1] + kRecNext, 0x7FFFFFF0u); },
       Prepared::kRecovered,
       {1, 2, 3, 4, 5}},
      {"next link off a record",
       [](auto& p, auto& at) { poke32(p, at[1] + kRecNext, at[3] + 8); },
       Prepared::kRecovered,
       {1, 2, 3, 4, 5}},
      {"previous link wrong",
       [](auto& p, auto& at) { poke32(p, at[3] + kRecPrev, at[0]); },
       Prepared::kRecovered,
       {1, 2, 3, 4, 5}},
      {"linked but never finished (no magic)",
       [](auto& p, auto& at) { poke32(p, at[2] + kRecMagic, 0); },
       Prepared::kRecovered,
       {1, 2, 4, 5}},
      {"a cycle back to the first",
       [](auto& p, auto& at) { poke32(p, at[4] + kRecNext, at[0]); },
       Prepared::kRecovered,
       {1, 2, 3, 4, 5}},
      {"last record offset wrong",
       [](auto& p, auto& at) { poke32(p, kLogHeader + kHdrLast, at[2]); },
       Prepared::kRecovered,
       {1, 2, 3, 4, 5}},
      {"text slot out of its record, chain broken too",
       [](auto& p, auto& at) {
         poke32(p, at[0] + kFieldSlots, 8);
         poke32(p, at[3] + kRecPrev, 0);
       },
       Prepared::kRecovered,
       {2, 3, 4, 5}},
      {"text slot out of its record, chain whole",
       [](auto& p, auto& at) { poke32(p, at[0] + kFieldSlots, at[4]); },
       Prepared::kRecovered,
       {2, 3, 4, 5}},
      {"length beyond the file",
       [](auto& p, auto& at) { poke32(p, at[4] + kRecLength, 0x10000000u); },
       Prepared::kRecovered,
       {1, 2, 3, 4}},
      {"content changed, chain broken",
       [](auto& p, auto& at) {
         poke32(p, at[1] + kSlotTime, 77);
         poke32(p, at[2] + kRecPrev, 4);
       },
       Prepared::kRecovered,
       {1, 3, 4, 5}},
      {"store header damaged",
       [](auto& p, auto&) { poke32(p, 12, 99); },  // the store's count of blocks in use
       Prepared::kRecovered,
       {1, 2, 3, 4, 5}},
      {"log header magic unknown while records are stored",
       [](auto& p, auto&) { poke32(p, kLogHeader, 0x58585858u); },
       Prepared::kRecovered,
       {1, 2, 3, 4, 5}},
      {"record of a template that is gone",
       [](auto& p, auto& at) {
         poke32(p, at[2] + kSlotTemplate, 5);  // template 2 -> 5, the checksum made to fit
         poke32(p, at[2] + kRecChecksum, peek32(p, at[2] + kRecChecksum) + 3);
       },
       Prepared::kRecovered,
       {1, 2, 4, 5}},
      {"record of a subsystem that is gone ends the scan",
       [](auto& p, auto& at) {
         uint32_t sum = peek32(p, at[2] + kRecChecksum) + 7;  // subsystem 0 -> 7
         poke32(p, at[2] + kSlotSubsystem, 7);
         poke32(p, at[2] + kRecChecksum, sum);
       },
       Prepared::kRecovered,
       {1, 2}},
      {"file cut in the last record",
       [](auto& p, auto& at) { ASSERT_EQ(::truncate(p.c_str(), at[4] + 30), 0); },
       Prepared::kRecovered,
       {1, 2, 3, 4}},
      {"file of garbage",
       [](auto& p, auto&) { qk::testing::write_file(p, std::string(5000, '\xA7'), 0600); },
       Prepared::kRecovered,
       {}},
      {"empty file",
       [](auto& p, auto&) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
       Prepared::kNew,
       {}},
      {"file shorter than its header",
       [](auto& p, auto&) { ::truncate(p.c_str(), 40); },
       Prepared::kRecovered,
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    close();
    ::unlink(path.c_str());
    ASSERT_EQ(open(), Prepared::kNew);
    ASSERT_EQ(addA(10), "");
    ASSERT_EQ(addB(20), "");
    ASSERT_EQ(addCode(30, 7), "");
    ASSERT_EQ(addA(40), "");
    ASSERT_EQ(addB(50), "");
    std::vector<uint32_t> at = offsets();
    ASSERT_EQ(at.size(), 5u);
    close();
    c.damage(path, at);
    EXPECT_EQ(open(), c.outcome);
    EXPECT_EQ(seqs(), c.kept);
    EXPECT_FALSE(exists(path + ".bak"));
    expectSoundOnRestart();
  }
}

TEST_F(Recovery, AnOrphanBlockIsLinkedInByTime) {
  ASSERT_EQ(addCode(10, 1), "");
  ASSERT_EQ(addCode(30, 3), "");
  {
    // A record written into its block but never linked (the writer stopped in between).
    AuditLog::Guard g(*log, true);
    RecordView src = log->record(log->chainLocked()[0]);
    uint32_t size = kRecPrefix + src.length();
    auto* p = static_cast<uint8_t*>(log->map()->alloc(size, 1));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, src.bytes(), size);
    qk::put_le64(p + kSlotTime, 20);
    qk::put_le64(p + kSlotSequence, 3);
    qk::put_le32(p + kRecNext, 0);
    qk::put_le32(p + kRecPrev, 0);
    qk::put_le32(p + kRecChecksum, chkSum(p + kRecPrefix, src.length()));
  }
  EXPECT_EQ(reopen(), Prepared::kRecovered);
  EXPECT_EQ(chainTimes(), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(seqs(), (std::vector<int64_t>{1, 3, 2}));
  // The header takes the largest sequence number kept.
  EXPECT_EQ(log->lastSequence(), 3u);
  EXPECT_EQ(addCode(40, 4), "");
  EXPECT_EQ(seqs().back(), 4);
  expectSoundOnRestart();
}

TEST_F(Recovery, ARebuildOrdersByTime) {
  // File order 30, 10, 20, 10, 30: the chain becomes 10 10 20 30 30, a time equal to the
  // first record's going before it and one equal to the last record's after it.
  for (int64_t t : {30, 10, 20, 10, 30}) ASSERT_EQ(addCode(t, int32_t(t)), "");
  EXPECT_EQ(seqs(), (std::vector<int64_t>{2, 4, 3, 1, 5}));
  std::vector<uint32_t> at = offsets();
  close();
  poke32(path, at[0] + kRecPrev, 1);
  EXPECT_EQ(open(), Prepared::kRecovered);
  EXPECT_EQ(chainTimes(), (std::vector<int64_t>{10, 10, 20, 30, 30}));
  EXPECT_EQ(seqs(), (std::vector<int64_t>{4, 2, 3, 1, 5}));
  expectSoundOnRestart();
}

TEST_F(Recovery, WhatARebuildDropsAndTheSequenceItKeeps) {
  ASSERT_EQ(addB(1), "");
  ASSERT_EQ(add(b, 2, 9, {}), "");  // a template without fields: length 40
  ASSERT_EQ(addB(3), "");
  std::vector<uint32_t> at = offsets();
  EXPECT_EQ(log->record(at[1]).length(), 40u);
  close();
  // The header lost count of its sequence: the rebuild takes the largest kept.
  poke32(path, talm_base::CMemMap::kStoreHeader + kHdrLastSeq, 1);
  poke32(path, at[0] + kRecPrev, 9);
  EXPECT_EQ(open(), Prepared::kRecovered);
  EXPECT_EQ(seqs(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(log->lastSequence(), 3u);
  // A header ahead of every record keeps its own number.
  at = offsets();
  close();
  poke32(path, talm_base::CMemMap::kStoreHeader + kHdrLastSeq, 500);
  poke32(path, at[1] + kRecPrev, 0);
  EXPECT_EQ(open(), Prepared::kRecovered);
  EXPECT_EQ(log->lastSequence(), 500u);
  EXPECT_EQ(addB(4), "");
  EXPECT_EQ(seqs().back(), 501);
}

TEST_F(Recovery, TheOlderFormatIsConverted) {
  close();
  ::unlink(path.c_str());
  // An older log of three records: two words of links, then the record from its time on.
  struct Old {
    int64_t time;
    uint32_t ss, tid;
    uint64_t seq;
    std::string host;
  } olds[] = {{5, 0, 1, 7, "one"}, {6, 1, 1, 8, ""}, {9, 0, 1, 9, "three-ish"}};
  std::vector<uint32_t> sizes;
  {
    talm_base::CMemMap m(path.c_str(), kLogHeaderSize);
    uint8_t* base = static_cast<uint8_t*>(m.getHeader()) - talm_base::CMemMap::kStoreHeader;
    uint8_t* h = static_cast<uint8_t*>(m.getHeader());
    qk::put_le32(h, kMagicAudt);
    qk::put_le64(h + 4, 9);
    uint32_t prev = 0;
    for (const Old& o : olds) {
      bool alpha = o.ss == 0;
      uint32_t fields = alpha ? 2 : 1;
      uint32_t data = alpha ? uint32_t(pad4(o.host.size() + 1) + 8 + 3 * 8) : 0;
      uint32_t n = kOldFixed + 8 * fields + data;
      auto* p = static_cast<uint8_t*>(m.alloc(n, 1));
      uint32_t off = m.offset(p);
      sizes.push_back(m.getBlkSize(p) - m.getBlkHdrSize());
      qk::put_le32(p + kOldPrev, prev);
      if (prev)
        qk::put_le32(base + prev + kOldNext, off);
      else
        qk::put_le32(h + 12, off);
      prev = off;
      uint8_t* r = p + kOldBody - kRecPrefix;  // so that record offsets apply
      qk::put_le64(r + kSlotTime, uint64_t(o.time));
      qk::put_le32(r + kSlotSubsystem, o.ss);
      qk::put_le64(r + kSlotSequence, o.seq);
      qk::put_le32(r + kSlotTemplate, o.tid);
      if (alpha) {
        uint32_t d = kOldFixed + 16;
        Val host = text(o.host.c_str());
        encodeField(QK_CHAR_PTR, host.v, r + kFieldSlots, p + d, off + d);
        Val codes = numbers(QK_INT32_ARRAY, {int64_t(o.seq), 2, 3});
        uint32_t d2 = d + uint32_t(pad4(o.host.size() + 1));
        encodeField(QK_INT32_ARRAY, codes.v, r + kFieldSlots + 8, p + d2, off + d2);
      } else {
        qk::put_le64(r + kFieldSlots, 4242);
      }
    }
    m.sync();
  }
  EXPECT_EQ(open(), Prepared::kConverted);
  EXPECT_FALSE(exists(path + ".bak"));
  std::vector<Val> all = get(nullptr, "", 1);
  ASSERT_EQ(all.size(), 3u);
  std::vector<uint32_t> at = offsets();
  for (size_t i = 0; i < 3; ++i) {
    const qk_structured_data_t* r = all[i].v.ptr_sd;
    EXPECT_EQ(r->elements[0].value.val_int64, olds[i].time);
    EXPECT_EQ(r->elements[2].value.val_int64, int64_t(olds[i].seq));
    // Each record is 12 bytes longer than the older one: its new prefix.
    EXPECT_EQ(kRecPrefix + log->record(at[i]).length(), sizes[i] + 12);
    if (olds[i].ss == 0) {
      EXPECT_EQ(std::string(r->elements[6].value.ptr_char), olds[i].host);
      EXPECT_EQ(r->elements[7].value.ptr_array->elements[0].val_int32, int32_t(olds[i].seq));
    } else {
      EXPECT_EQ(r->elements[6].value.val_uint64, 4242u);
    }
  }
  EXPECT_EQ(log->lastSequence(), 9u);
  EXPECT_EQ(ss(a)->recordCount, 2u);
  expectSoundOnRestart();
}

TEST_F(Recovery, AFileThatCannotGrowGivesUpTheWritersOwnRecordsOnly) {
  uint32_t g = subsystem("Gamma");
  tmpl(g, 1, {{"Size", QK_UINT64}});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(addA(100 + i, "x"), "");
  // From here the file may not grow (the limit of the process on file sizes).
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct Restore {
    rlimit r;
    ~Restore() { setrlimit(RLIMIT_FSIZE, &r); }
  } restore{saved};
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  rlimit cap = saved;
  cap.rlim_cur = rlim_t(st.st_size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
  // Beta fills the file, then gives up its own oldest records for its new ones.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(addB(1000 + i), "") << i;
  uint32_t beta = ss(b)->recordCount;
  EXPECT_LT(beta, 1000u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), uint64_t(cap.rlim_cur));
  // A writer without records of its own finds no room; another's records stay.
  std::vector<Val> f;
  f.push_back(u64(1));
  EXPECT_EQ(add(g, 5000, 1, std::move(f)).rfind("2639-034", 0), 0u);
  // Alpha gives up as many of its oldest as a larger record needs.
  EXPECT_EQ(addA(5001, "a longer host name"), "");
  EXPECT_GE(ss(a)->recordCount, 1u);
  EXPECT_LT(ss(a)->recordCount, 4u);
  EXPECT_EQ(ss(b)->recordCount, beta);
  EXPECT_EQ(seqs(ss(a)).back(), int64_t(log->lastSequence()));
  setrlimit(RLIMIT_FSIZE, &saved);
  expectSoundOnRestart();
}

}  // namespace
