// Pid lists of a program: sorted sets, growth, and the batching of additions and removals
// into reports that each hold one kind of change.
#include "rm/host/program/program_pids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Copies the elements into a vector so lists compare by value. A null array gives an empty vector,
// so the tests can't tell a list never allocated from one with a count of 0.
std::vector<long long> ids(const qk_array_t* a) {
  std::vector<long long> v;
  if (a)
    for (uint32_t i = 0; i < a->count; i++) v.push_back(a->elements[i].val_int64);
  return v;
}

// One report as sent: the pid counts after and before the batch, the list now held, and the pids
// that changed. Going from {3, 5, 9} to {3, 9} gives cur 2, prev 3, current {3, 9}, change {5}.
struct Report {
  int cur, prev;
  std::vector<long long> current, change;
};

// Records every Processes value it would send, then acts as the report does.
class Recorder : public ProgramPids {
 public:
  std::vector<Report> reports;
  Report now() const {
    qk_structured_data_t* sd = processesValue();
    Report r{sd->elements[0].value.val_int32, sd->elements[1].value.val_int32,
             ids(sd->elements[2].value.ptr_array), ids(sd->elements[3].value.ptr_array)};
    EXPECT_EQ(sd->count, 4u);
    EXPECT_EQ(sd->elements[2].data_type, QK_INT64_ARRAY);
    EXPECT_EQ(sd->elements[3].data_type, QK_INT64_ARRAY);
    // ids() has already copied both lists, so r keeps no pointer into the freed value.
    free(sd);
    return r;
  }

 protected:
  void reportProcesses() override {
    // The snapshot must come before reported(), which closes the batch: the next report then has
    // this cur as its prev and starts a fresh change list.
    reports.push_back(now());
    reported();
  }
};

TEST(Int64Set, InsertKeepsOrderAndRefusesDuplicates) {
  qk_array_t* a = nullptr;
  unsigned cap = 0;
  struct Step {
    long long value;
    int result;
    std::vector<long long> after;
  };
  const Step steps[] = {
      {5, 1, {5}},
      {3, 1, {3, 5}},
      {9, 1, {3, 5, 9}},
      {5, 0, {3, 5, 9}},
      {-7, 1, {-7, 3, 5, 9}},
      {4, 1, {-7, 3, 4, 5, 9}},
      {1LL << 40, 1, {-7, 3, 4, 5, 9, 1LL << 40}},
  };
  // One array runs through all the steps, so `after` is the whole set so far. The second 5 returns
  // 0 and changes nothing; 1LL << 40 needs more than 32 bits and must still sort last.
  for (const Step& s : steps) {
    EXPECT_EQ(insertInt64ArrayElm(&a, &cap, s.value), s.result) << s.value;
    EXPECT_EQ(ids(a), s.after) << s.value;
    EXPECT_EQ(a->element_type, QK_INT64);
  }
  EXPECT_EQ(cap, 8u);
  EXPECT_EQ(removeInt64ArrayElm(&a, &cap, 4), 1);
  EXPECT_EQ(removeInt64ArrayElm(&a, &cap, 4), 0);
  EXPECT_EQ(removeInt64ArrayElm(&a, &cap, -7), 1);
  EXPECT_EQ(removeInt64ArrayElm(&a, &cap, 1LL << 40), 1);
  EXPECT_EQ(ids(a), (std::vector<long long>{3, 5, 9}));
  // Removal never shrinks the storage: three elements are left in the eight slots.
  EXPECT_EQ(cap, 8u);
  free(a);

  // A null array counts as an empty set, so removal answers 0.
  qk_array_t* none = nullptr;
  EXPECT_EQ(removeInt64ArrayElm(&none, &cap, 1), 0);
}

TEST(Int64Set, NinthElementDoublesTheCapacity) {
  qk_array_t* a = nullptr;
  unsigned cap = 0;
  // Inserting 80 down to 10 puts each new value at the front, and the eighth fills the capacity
  // exactly.
  for (int i = 8; i >= 1; i--) insertInt64ArrayElm(&a, &cap, i * 10);
  EXPECT_EQ(cap, 8u);
  // The ninth element belongs between 40 and 50, so this one call both grows the array and shifts
  // its tail.
  insertInt64ArrayElm(&a, &cap, 45);
  EXPECT_EQ(cap, 16u);
  EXPECT_EQ(ids(a), (std::vector<long long>{10, 20, 30, 40, 45, 50, 60, 70, 80}));
  // Nine held plus eight more make 17, one over 16, so the last insertion doubles the capacity
  // again.
  for (int i = 0; i < 8; i++) insertInt64ArrayElm(&a, &cap, 1000 + i);
  EXPECT_EQ(cap, 32u);
  EXPECT_EQ(a->count, 17u);
  free(a);
}

TEST(ProgramPids, EmptyProgramReportsZerosAndEmptyLists) {
  Recorder p;
  Report r = p.now();
  EXPECT_EQ(r.cur, 0);
  EXPECT_EQ(r.prev, 0);
  EXPECT_TRUE(r.current.empty());
  EXPECT_TRUE(r.change.empty());
}

TEST(ProgramPids, AdditionsThenRemovalGiveTwoBatches) {
  Recorder p;
  EXPECT_EQ(p.addPid(5), 1);
  EXPECT_EQ(p.addPid(3), 1);
  EXPECT_EQ(p.addPid(9), 1);
  EXPECT_EQ(p.addPid(5), 0);
  // Additions only gather; a report waits for a change of the other kind or a flush.
  EXPECT_TRUE(p.reports.empty());
  EXPECT_EQ(p.changeState(), ProgramPids::kAdditions);

  // The pending additions go out before 5 leaves the list, so the first report still shows 5 and a
  // cur of 3.
  EXPECT_EQ(p.removePid(5), 1);
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_EQ(p.reports[0].cur, 3);
  EXPECT_EQ(p.reports[0].prev, 0);
  EXPECT_EQ(p.reports[0].current, (std::vector<long long>{3, 5, 9}));
  EXPECT_EQ(p.reports[0].change, (std::vector<long long>{3, 5, 9}));

  EXPECT_EQ(p.changeState(), ProgramPids::kRemovals);
  p.flushPidChanges();
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_EQ(p.reports[1].cur, 2);
  EXPECT_EQ(p.reports[1].prev, 3);
  EXPECT_EQ(p.reports[1].current, (std::vector<long long>{3, 9}));
  EXPECT_EQ(p.reports[1].change, (std::vector<long long>{5}));

  // Nothing pending: no report.
  p.flushPidChanges();
  EXPECT_EQ(p.reports.size(), 2u);
}

TEST(ProgramPids, RemovalsThenAdditionFlushTheRemovalsFirst) {
  Recorder p;
  for (int pid : {1, 2, 3, 4}) p.addPid(pid);
  p.flushPidChanges();
  p.removePid(2);
  p.removePid(4);
  // Adding 7 sends both removals as one report before 7 enters the list: 4 - 2 = 2 pids, with prev
  // 4 from the flush above.
  p.addPid(7);
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_EQ(p.reports[1].cur, 2);
  EXPECT_EQ(p.reports[1].prev, 4);
  EXPECT_EQ(p.reports[1].change, (std::vector<long long>{2, 4}));
  p.flushPidChanges();
  EXPECT_EQ(p.reports[2].cur, 3);
  EXPECT_EQ(p.reports[2].prev, 2);
  EXPECT_EQ(p.reports[2].change, (std::vector<long long>{7}));
}

// Calls that change nothing leave a pending batch alone: the scan asks every program of a
// bucket to drop pids it never held.
TEST(ProgramPids, NoOpCallsDoNotCutABatch) {
  Recorder p;
  p.addPid(10);
  EXPECT_EQ(p.removePid(11), 0);
  EXPECT_EQ(p.addPid(10), 0);
  EXPECT_TRUE(p.reports.empty());
  // Sends the addition of 10 as the first report, so the removal below starts a batch of its own.
  p.flushPidChanges();
  p.removePid(10);
  EXPECT_EQ(p.addPid(10 + 0 * 1), 1);  // the same pid again: a new process, flushes removal
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_EQ(p.reports[1].change, (std::vector<long long>{10}));
  // The report was made after 10 left and before it came back, hence 0 pids now and 1 before.
  EXPECT_EQ(p.reports[1].cur, 0);
  EXPECT_EQ(p.reports[1].prev, 1);
}

TEST(ProgramPids, ClearKeepsStorageAndForgetsChanges) {
  Recorder p;
  for (int pid = 1; pid <= 9; pid++) p.addPid(pid);
  EXPECT_EQ(p.currentCapacity(), 16u);
  // Drops the pending change list but leaves the previous count alone, so cur is 9 while prev
  // stays 0.
  p.clearChanges();
  Report r = p.now();
  EXPECT_EQ(r.cur, 9);
  EXPECT_EQ(r.prev, 0);
  EXPECT_TRUE(r.change.empty());
  p.clearPids();
  EXPECT_EQ(p.pidCount(), 0u);
  EXPECT_EQ(p.currentCapacity(), 16u);
  p.flushPidChanges();
  EXPECT_TRUE(p.reports.empty());
}

}  // namespace
