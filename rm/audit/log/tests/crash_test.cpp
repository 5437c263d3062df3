// A writer killed with SIGKILL at any moment (while adding, deleting, trimming, or rebuilding at
// its start) leaves a log that the next start turns into a consistent one: the chain in time
// order, every record whole, sequence numbers unique, and the start after that finds nothing
// to repair.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rm/audit/log/audit_log.h"
#include "rm/audit/log/tests/audit_fixture.h"

namespace {

using namespace audit;
using namespace audit_test;

// The writer's view of the log: two subsystems, three templates.
struct Writer {
  std::unique_ptr<AuditLog> log;
  std::vector<std::unique_ptr<Subsystem>> subsystems;
  std::vector<std::unique_ptr<Template>> templates;
  explicit Writer(const std::string& path) : log(std::make_unique<AuditLog>(path)) {
    for (uint32_t i = 0; i < 2; ++i) {
      subsystems.push_back(std::make_unique<Subsystem>(i ? "Beta" : "Alpha", i, "x.cat", 1, 1, 0,
                                                       i ? 40000u : 2147483647u));
      log->setSSIndexEntry(i, subsystems.back().get());
    }
    auto tp = [&](uint32_t ss, uint32_t id, std::vector<FieldDef> defs) {
      Val d = fieldDefs(defs);
      templates.emplace_back(log->addTemplate(
          subsystems[ss]->name().c_str(), id,
          [&](Subsystem* s) { return new Template(s, id, 1, "f", 0, d.v.ptr_array); }));
    };
    tp(0, 1, {{"Host", QK_CHAR_PTR}, {"Names", QK_CHAR_PTR_ARRAY}});
    tp(0, 2, {{"Code", QK_INT32}});
    tp(1, 1, {{"Blob", QK_BINARY_PTR}, {"Hs", QK_RSRC_HANDLE_PTR_ARRAY}});
  }
  std::string add(uint32_t ss, int64_t time, uint32_t tid, std::vector<Val> fields) {
    std::vector<Val> in;
    in.push_back(i64(time));
    in.push_back(u32(0));
    in.push_back(u32(tid));
    in.push_back(u32(0));
    for (auto& f : fields) in.push_back(std::move(f));
    Val sd = sdOf(std::move(in));
    return messageOf(log->addRecord(subsystems[ss].get(), sd.v.ptr_sd));
  }
};

// Adds, deletes and trims for ever; tells `ready` after its first records.
[[noreturn]] void runWriter(const std::string& path, int ready, unsigned seed) {
  Writer w(path);
  w.log->prepareFile();
  std::mt19937 rnd(seed);
  int64_t t = int64_t(w.log->lastSequence()) * 10;
  // Bounded, so that a step that is never reached fails the test instead of hanging it.
  for (uint64_t i = 0; i < 20000; ++i) {
    t += 10;
    int64_t time = rnd() % 5 == 0 ? t - int64_t(rnd() % 200) : t;
    switch (rnd() % 4) {
      case 0: {
        std::vector<Val> f;
        f.push_back(text(std::string(rnd() % 40, 'h').c_str()));
        f.push_back(texts({"a", "bb", std::string(rnd() % 30, 'c').c_str()}));
        w.add(0, time, 1, std::move(f));
        break;
      }
      case 1: {
        std::vector<Val> f;
        f.push_back(i32(int32_t(i)));
        w.add(0, time, 2, std::move(f));
        break;
      }
      default: {
        std::vector<Val> f;
        f.push_back(binary(std::string(rnd() % 100, 'b')));
        f.push_back(handles({1, 2, uint32_t(i)}));
        w.add(1, time, 1, std::move(f));  // Beta's limit makes it trim its oldest
      }
    }
    if (i % 50 == 49) {
      std::vector<Val> in;
      in.push_back(text(("Subsystem == 'Alpha' && Time < " + std::to_string(t - 3000)).c_str()));
      Val sd = sdOf(std::move(in));
      uint32_t n = 0;
      cu_rel_error_1(w.log->deleteRecords(nullptr, sd.v.ptr_sd, &n));
    }
    if (i == 20 && ready >= 0) {
      char c = 1;
      (void)!write(ready, &c, 1);
      close(ready);
    }
  }
  _exit(0);
}

// What a start after a kill must find: a consistent log (checked again by a second start).
// Returns the sequence numbers kept.
std::vector<int64_t> startAfterKill(const std::string& path, Prepared* how) {
  std::vector<int64_t> seqs;
  {
    Writer w(path);
    Prepared p = w.log->prepareFile();
    if (how) *how = p;
    std::vector<Val> in;
    in.push_back(text(""));
    in.push_back(u32(1));
    Val sd = sdOf(std::move(in));
    std::vector<int64_t> times;
    RecordSink sink{[&](const qk_structured_data_t* r) {
                      times.push_back(r->elements[0].value.val_int64);
                      seqs.push_back(r->elements[2].value.val_int64);
                    },
                    [] {}};
    cu_error_t* e = w.log->getRecords(nullptr, sd.v.ptr_sd, 0, "C", sink);
    EXPECT_EQ(e, nullptr);
    cu_rel_error_1(e);
    // Every record of the chain was returned whole, in time order, numbered once.
    EXPECT_EQ(seqs.size(), w.log->recordCount());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    std::set<int64_t> unique(seqs.begin(), seqs.end());
    EXPECT_EQ(unique.size(), seqs.size());
    if (!seqs.empty()) {
      EXPECT_LE(uint64_t(*unique.rbegin()), w.log->lastSequence());
    }
    EXPECT_EQ(w.subsystems[0]->recordCount + w.subsystems[1]->recordCount, seqs.size());
  }
  Writer again(path);
  EXPECT_EQ(again.log->prepareFile(), Prepared::kChecked);
  EXPECT_EQ(again.log->recordCount(), seqs.size());
  return seqs;
}

// Runs a writer in a child that stops itself with SIGKILL at the `nth` time it reaches `stepNo`
// (0: killed from outside after a random time).
void killWriter(const std::string& path, int stepNo, int nth, unsigned seed, std::mt19937& rnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    static int wanted, left;
    wanted = stepNo;
    left = nth;
    if (stepNo)
      auditStepHook = [](int s) {
        if (s == wanted && --left == 0) raise(SIGKILL);
      };
    if (stepNo) close(fds[1]);
    runWriter(path, stepNo ? -1 : fds[1], seed);
  }
  close(fds[1]);
  if (stepNo == 0) {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    usleep(useconds_t(rnd() % 20000));
    kill(pid, SIGKILL);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

class AuditCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/IW/run/vk/ZOV.AuditRM"), 0755), 0);
    path = qk::path("/var/qk/IW/run/vk/ZOV.AuditRM/auditlog");
  }
  qk::testing::TempRoot root;
  std::string path;
  std::mt19937 rnd{12345};
};

TEST_F(AuditCrash, AWriterStoppedAtAnyStepOfAChange) {
  // Each step of adding and deleting, several times over on the same file.
  int steps[] = {kStepBlockTaken,  kStepRecordWritten, kStepRecordLinked,
                 kStepRecordAdded, kStepMagicCleared,  kStepRecordUnlinked};
  size_t most = 0;
  for (int round = 0; round < 3; ++round)
    for (int s : steps) {
      SCOPED_TRACE("step " + std::to_string(s) + " round " + std::to_string(round));
      killWriter(path, s, 1 + int(rnd() % 40), unsigned(round * 10 + s), rnd);
      Prepared how;
      most = std::max(most, startAfterKill(path, &how).size());
      // Only a record whose magic is written is whole; every other stop leaves a block or a
      // link that the check finds and the rebuild repairs.
      EXPECT_EQ(how, s == kStepRecordAdded ? Prepared::kChecked : Prepared::kRecovered);
    }
  EXPECT_GT(most, 20u);
}

TEST_F(AuditCrash, ARebuildStoppedAtAnyStepLosesNothing) {
  int steps[] = {kStepCopyWritten, kStepOldLogRemoved, kStepNewLogLinked};
  for (int s : steps) {
    SCOPED_TRACE("step " + std::to_string(s));
    killWriter(path, 0, 0, unsigned(s), rnd);
    std::vector<int64_t> before = startAfterKill(path, nullptr);
    ASSERT_GT(before.size(), 3u);
    // Damage the chain so that the next start rebuilds, and stop that start in the middle.
    {
      Writer w(path);
      w.log->prepareFile();
      AuditLog::Guard g(*w.log, true);
      std::vector<uint32_t> chain = w.log->chainLocked();
      uint8_t* rec = const_cast<uint8_t*>(w.log->record(chain[1]).bytes());
      qk::put_le32(rec + kRecPrev, 4);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static int wanted;
      wanted = s;
      auditStepHook = [](int x) {
        if (x == wanted) raise(SIGKILL);
      };
      Writer w(path);
      w.log->prepareFile();
      _exit(3);  // not reached: the rebuild passes every step
    }
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::vector<int64_t> after = startAfterKill(path, nullptr);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
}

TEST_F(AuditCrash, AWriterKilledFromOutside) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    killWriter(path, 0, 0, unsigned(100 + round), rnd);
    startAfterKill(path, nullptr);
  }
}

}  // namespace
