// The process-table watch over a process table the test controls, the watch table, and the
// watch over real processes.
#include "rm/host/program/procwatch.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmf/base/cexception.h"
#include "testing/temp_root.h"

namespace {

// A null array gives an empty vector, so a missing pid list and an empty one compare alike in the
// tests.
std::vector<long long> ids(const qk_array_t* a) {
  std::vector<long long> v;
  if (a)
    for (uint32_t i = 0; i < a->count; i++) v.push_back(a->elements[i].val_int64);
  return v;
}
using Ids = std::vector<long long>;

// ---- a process table of the test's own ----------------------------------------------------

struct FakeProcs {
  std::vector<cu_proc_info_t> table;
  std::map<int, std::string> args;  // pid -> NUL-separated arguments
  int argsCalls = 0;
  bool failTable = false;
};
// The process source is three plain function pointers with no context argument, so the fakes reach
// the running test's table through this global. The fixture sets it before the watch is made.
FakeProcs* gFake = nullptr;

// Gives the count and a malloc'd copy of the table, so a test may change `table` afterwards
// without touching a block already handed out. Failure is -1 with errno set; an empty table is 0
// with a null pointer.
int fakeGetProcs(cu_proc_info_t** out) {
  *out = nullptr;
  if (gFake->failTable) {
    errno = EIO;
    return -1;
  }
  if (gFake->table.empty()) return 0;
  *out = static_cast<cu_proc_info_t*>(malloc(gFake->table.size() * sizeof(cu_proc_info_t)));
  memcpy(*out, gFake->table.data(), gFake->table.size() * sizeof(cu_proc_info_t));
  return int(gFake->table.size());
}
int fakeGetProcInfo(cu_proc_info_t* e, pid_t pid) {
  for (const auto& p : gFake->table)
    if (p.pid == pid) {
      *e = p;
      return 1;
    }
  return 0;
}
// Counts every call, failed ones too, so a test can tell a repeated read from a remembered one.
int fakeGetProcArgs(pid_t pid, char* buf, size_t size) {
  gFake->argsCalls++;
  auto it = gFake->args.find(pid);
  if (it == gFake->args.end()) {
    errno = ESRCH;
    return -1;
  }
  // One NUL ends the last argument and one more ends the block: "sleep" takes 7 bytes here. A
  // buffer that is too small gets EFAULT and no partial data, which makes the reader try again
  // with a larger one.
  std::string a = it->second + std::string(2, '\0');
  if (a.size() > size) {
    errno = EFAULT;
    return -1;
  }
  memcpy(buf, a.data(), a.size());
  return 0;
}
const hr_procwatch::ProcSource kFakeSource = {fakeGetProcs, fakeGetProcInfo, fakeGetProcArgs};

// Sets the real and effective user to the same id; a test that needs them to differ changes the
// entry afterwards. Everything not named here is zero.
cu_proc_info_t proc(int pid, const char* comm, uint64_t start = 100, unsigned uid = 0,
                    char state = 'S', uint32_t flags = 0) {
  cu_proc_info_t e;
  memset(&e, 0, sizeof e);
  e.pid = pid;
  e.ruid = e.euid = uid;
  e.state = state;
  e.flags = flags;
  e.start_time = start;
  snprintf(e.comm, sizeof e.comm, "%s", comm);
  return e;
}

// ---- the class side -----------------------------------------------------------------------

class Host : public ProcWatchHost {
 public:
  std::recursive_mutex m;
  int armed = 0;
  void lockWatch() override { m.lock(); }
  void unlockWatch() override { m.unlock(); }
  void armTimers() override { armed++; }
};

struct Report {
  int cur, prev;
  Ids current, change;
};

class Program : public WatchedProgram {
 public:
  Program(const char* name, const char* filter = nullptr) { setWatch(name, filter); }
  std::vector<Report> reports;

 protected:
  // The elements are, in order, the current count, the previous count, the current pids and the
  // changed pids. ids() copies both lists before the value is freed, so the kept reports do not
  // point into it.
  void reportProcesses() override {
    qk_structured_data_t* sd = processesValue();
    reports.push_back({sd->elements[0].value.val_int32, sd->elements[1].value.val_int32,
                       ids(sd->elements[2].value.ptr_array), ids(sd->elements[3].value.ptr_array)});
    free(sd);
    reported();
  }
};

class FakeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    gFake = &fake;
    hr_procwatch::setProcSource(&kFakeSource);
    watch = std::make_unique<ProcWatch>(&host);
  }
  void TearDown() override {
    // The watch is destroyed while the fake source and its table are still in place, so that
    // anything it does on the way out cannot reach the real process table.
    watch.reset();
    hr_procwatch::setProcSource(nullptr);
    gFake = nullptr;
  }
  // One check-new timer run.
  int tick() {
    int n = watch->checkNewProcs(1);
    if (n) watch->sendChanges();
    return n;
  }
  void remove(int pid) {
    for (auto it = fake.table.begin(); it != fake.table.end(); ++it)
      if (it->pid == pid) {
        fake.table.erase(it);
        return;
      }
  }
  FakeProcs fake;
  // Declared before `watch`, which holds its address, so that it is destroyed after it.
  Host host;
  std::unique_ptr<ProcWatch> watch;
};

TEST_F(FakeWatch, NoProgramMakesNoRecords) {
  fake.table = {proc(1, "init"), proc(2, "sleep")};
  EXPECT_EQ(watch->checkNewProcs(0), 0);
  EXPECT_EQ(watch->procCount(), 0u);
  EXPECT_EQ(host.armed, 0);
}

TEST_F(FakeWatch, BeginFindsTheStartingStateWithoutReporting) {
  // Pid 40 stands before 7, yet the list is expected as {7, 40}: it is kept in pid order, not
  // table order. "sleepy" shows that a longer name with the same start does not match.
  fake.table = {proc(1, "init"), proc(40, "sleep"), proc(7, "sleep"), proc(8, "sleepy"),
                proc(9, "bash")};
  Program sleep("sleep");
  EXPECT_EQ(watch->beginMonitoring(&sleep), 2);
  EXPECT_EQ(ids(sleep.currentList()), (Ids{7, 40}));
  EXPECT_EQ(sleep.changeState(), ProgramPids::kNoChange);
  EXPECT_TRUE(sleep.reports.empty());
  EXPECT_EQ(host.armed, 1);
  EXPECT_EQ(watch->monitoredPrograms(), 1);
  // Two of the five processes have records; those that no program names get none.
  EXPECT_EQ(watch->procCount(), 2u);
  EXPECT_EQ(LKEB_watch_count(), 2);

  // A second begin does nothing.
  EXPECT_EQ(watch->beginMonitoring(&sleep), 0);
  EXPECT_EQ(watch->monitoredPrograms(), 1);
  EXPECT_EQ(host.armed, 1);

  // The next scan finds the same processes: nothing to report.
  EXPECT_EQ(tick(), 0);
  EXPECT_TRUE(sleep.reports.empty());
  watch->endMonitoring(&sleep);
  EXPECT_EQ(watch->procCount(), 0u);
  EXPECT_EQ(LKEB_watch_count(), 0);
  EXPECT_EQ(watch->monitoredPrograms(), 0);
}

TEST_F(FakeWatch, NewProcessesAreOneAdditionBatch) {
  fake.table = {proc(10, "sleep")};
  Program sleep("sleep"), ssh("ssh");
  watch->beginMonitoring(&sleep);
  watch->beginMonitoring(&ssh);
  // Processes of another name in the same bucket, between the new ones, do not split the batch.
  fake.table = {proc(10, "sleep"), proc(11, "sleep"), proc(12, "ssh"), proc(13, "sshd"),
                proc(14, "sleep")};
  // Pids 11 and 14 join sleep and 12 joins ssh, which makes 3. Pid 13 is "sshd" and matches
  // neither. Pid 10 was there at the beginning, so it appears only as the previous count of 1.
  EXPECT_EQ(tick(), 3);
  ASSERT_EQ(sleep.reports.size(), 1u);
  EXPECT_EQ(sleep.reports[0].cur, 3);
  EXPECT_EQ(sleep.reports[0].prev, 1);
  EXPECT_EQ(sleep.reports[0].change, (Ids{11, 14}));
  ASSERT_EQ(ssh.reports.size(), 1u);
  EXPECT_EQ(ssh.reports[0].change, (Ids{12}));
}

TEST_F(FakeWatch, EntriesThatAreNotRunningNeverJoin) {
  // Each of pids 20 to 23 has one thing that keeps it out: zombie state, blank state, the system
  // flag or the exiting flag. Only 24 is left to join.
  fake.table = {proc(20, "sleep", 1, 0, 'Z'), proc(21, "sleep", 1, 0, ' '),
                proc(22, "sleep", 1, 0, 'S', CU_PROC_SYSTEM),
                proc(23, "sleep", 1, 0, 'S', CU_PROC_EXITING), proc(24, "sleep", 1, 0, 'R')};
  Program sleep("sleep");
  watch->beginMonitoring(&sleep);
  EXPECT_EQ(ids(sleep.currentList()), (Ids{24}));
  EXPECT_EQ(watch->procCount(), 1u);
}

TEST_F(FakeWatch, EndedProcessLeavesAtDetectDeadNotAtTheScan) {
  fake.table = {proc(30, "sleep"), proc(31, "sleep")};
  Program sleep("sleep");
  watch->beginMonitoring(&sleep);
  remove(30);
  // Pid 30 has gone from the table, but the scan only handles entries it finds there, so it counts
  // no change and 30 stays listed until detectDeadProcs runs.
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(ids(sleep.currentList()), (Ids{30, 31}));
  watch->detectDeadProcs();
  EXPECT_EQ(ids(sleep.currentList()), (Ids{31}));
  ASSERT_EQ(sleep.reports.size(), 1u);
  EXPECT_EQ(sleep.reports[0].cur, 1);
  EXPECT_EQ(sleep.reports[0].prev, 2);
  EXPECT_EQ(sleep.reports[0].change, (Ids{30}));
  EXPECT_EQ(watch->findProcData(30), nullptr);
  EXPECT_EQ(LKEB_watch_count(), 1);
  // A run that finds nothing ended reports nothing.
  watch->detectDeadProcs();
  EXPECT_EQ(sleep.reports.size(), 1u);
}

TEST_F(FakeWatch, ReusedPidMovesToTheNewProgram) {
  fake.table = {proc(50, "sleep", 100)};
  Program sleep("sleep"), cat("cat");
  watch->beginMonitoring(&sleep);
  watch->beginMonitoring(&cat);
  fake.table = {proc(50, "cat", 200)};
  // One pid gives two changes: the old process leaves sleep and the new one joins cat. The start
  // time, 100 against 200, is what tells the two processes apart.
  EXPECT_EQ(tick(), 2);
  EXPECT_TRUE(ids(sleep.currentList()).empty());
  EXPECT_EQ(ids(cat.currentList()), (Ids{50}));
  ASSERT_EQ(sleep.reports.size(), 1u);
  EXPECT_EQ(sleep.reports[0].change, (Ids{50}));
  ASSERT_EQ(cat.reports.size(), 1u);
  EXPECT_EQ(cat.reports[0].change, (Ids{50}));
  ASSERT_NE(watch->findProcData(50), nullptr);
  EXPECT_EQ(watch->findProcData(50)->startTime, 200u);

  // The same name and a new start time is a new process of the same program: it stays listed
  // (one removal and one addition, in two reports).
  fake.table = {proc(50, "cat", 300)};
  EXPECT_EQ(tick(), 2);
  EXPECT_EQ(ids(cat.currentList()), (Ids{50}));
  // The first report is the join above. The restart adds two more, so the current count goes 1, 0,
  // 1; a single report would hide that the process was replaced.
  ASSERT_EQ(cat.reports.size(), 3u);
  EXPECT_EQ(cat.reports[1].cur, 0);
  EXPECT_EQ(cat.reports[2].cur, 1);
}

TEST_F(FakeWatch, ExecToAnotherBucketMovesInOneScan) {
  // The start time stays 5 through all the steps below, so each new name is the same process after
  // an exec and not a reused pid.
  fake.table = {proc(60, "sh", 5)};
  Program sh("sh"), tail("tail");
  watch->beginMonitoring(&sh);
  watch->beginMonitoring(&tail);
  fake.table = {proc(60, "tail", 5)};
  EXPECT_EQ(tick(), 2);
  EXPECT_TRUE(ids(sh.currentList()).empty());
  EXPECT_EQ(ids(tail.currentList()), (Ids{60}));
  ProcData* rec = watch->findProcData(60);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->name, "tail");
  // Both counts are 1 and not 2, so leaving sh took its share off the record before tail added its
  // own.
  EXPECT_EQ(rec->matchCount, 1);
  EXPECT_EQ(rec->watchCount, 1);

  // Exec within the bucket (same first byte).
  Program tar("tar");
  watch->beginMonitoring(&tar);
  fake.table = {proc(60, "tar", 5)};
  tick();
  EXPECT_TRUE(ids(tail.currentList()).empty());
  EXPECT_EQ(ids(tar.currentList()), (Ids{60}));

  // Exec to a name no program watches: the record goes.
  fake.table = {proc(60, "vi", 5)};
  tick();
  EXPECT_TRUE(ids(tar.currentList()).empty());
  EXPECT_EQ(watch->findProcData(60), nullptr);
  EXPECT_EQ(LKEB_watch_count(), 0);
}

TEST_F(FakeWatch, FilterOnUsersArgsAndExec) {
  struct passwd* nob = getpwnam("nobody");
  ASSERT_NE(nob, nullptr);
  unsigned nobody = nob->pw_uid;
  const unsigned ghost = 54321;  // no password entry
  // The case user == '' relies on an id that has no name; if this host had an entry for it, pid 72
  // would not be found.
  ASSERT_EQ(getpwuid(ghost), nullptr);

  // Real user root with effective user nobody: the one entry for which `ruser` and `user` give
  // different answers.
  cu_proc_info_t mixed = proc(75, "sleep", 1, 0);
  mixed.euid = nobody;
  cu_proc_info_t forked = proc(76, "sleep", 1, 0, 'S', CU_PROC_NOEXEC);
  fake.table = {proc(70, "sleep", 1, 0), proc(71, "sleep", 1, nobody), proc(72, "sleep", 1, ghost),
                mixed, forked};
  // The length is given because the text holds a NUL: 5 + 1 + 3 = 9 bytes. The literal is in two
  // pieces because "\0100" in one piece would be read as the octal escape \010 followed by '0'.
  fake.args[70] = std::string(
      "sleep\0"
      "100",
      9);
  fake.args[71] = std::string(
      "sleep\0"
      "5",
      7);
  fake.args[72] = std::string(
      "sleep\0"
      "100",
      9);
  fake.args[75] = std::string(
      "sleep\0"
      "7",
      7);
  fake.args[76] = std::string(
      "sleep\0"
      "100",
      9);

  struct Case {
    const char* filter;
    Ids expect;
  };
  // `user` tests the effective id and `ruser` the real one, so pid 75 is found by user == 'nobody'
  // but not by ruser == 'nobody'. The exec cases split on pid 76, the only entry with the no-exec
  // flag.
  const Case cases[] = {
      {"user == 'root'", {70, 76}},
      {"user == 'nobody'", {71, 75}},
      {"ruser == 'nobody'", {71}},
      {"ruser == 'root' && user == 'nobody'", {75}},
      {"user == ''", {72}},
      {"args |< {'100'}", {70, 72, 76}},
      {"exec == 1", {70, 71, 72, 75}},
      {"exec == 0 || user == 'nobody'", {71, 75, 76}},
  };
  for (const Case& c : cases) {
    Program p("sleep", c.filter);
    watch->beginMonitoring(&p);
    EXPECT_EQ(ids(p.currentList()), c.expect) << c.filter;
    watch->endMonitoring(&p);
    // Refused processes keep their records until a scan finds no program of their name.
    watch->checkNewProcs(1);
    EXPECT_EQ(watch->procCount(), 0u) << c.filter;
  }
}

TEST_F(FakeWatch, RefusedProcessIsMatchedButNotWatched) {
  fake.table = {proc(80, "sleep", 1, 0)};
  Program p("sleep", "user == 'nobody'");
  watch->beginMonitoring(&p);
  ProcData* rec = watch->findProcData(80);
  ASSERT_NE(rec, nullptr);
  // matchCount counts the programs whose name fits and watchCount those whose filter also admits
  // the process. With no program admitting it, the pid gets no entry in the watch table.
  EXPECT_EQ(rec->matchCount, 1);
  EXPECT_EQ(rec->watchCount, 0);
  EXPECT_FALSE(rec->flags & kProcWatched);
  EXPECT_EQ(LKEB_watch_count(), 0);

  // A second program of the same name that admits it: watched once, counted by both.
  Program all("sleep");
  watch->beginMonitoring(&all);
  rec = watch->findProcData(80);
  ASSERT_NE(rec, nullptr);
  // Both programs match by name but only `all` admits the process, hence 2 and 1.
  EXPECT_EQ(rec->matchCount, 2);
  EXPECT_EQ(rec->watchCount, 1);
  EXPECT_TRUE(rec->flags & kProcWatched);
  EXPECT_EQ(LKEB_watch_count(), 1);
  EXPECT_EQ(ids(all.currentList()), (Ids{80}));
  EXPECT_TRUE(ids(p.currentList()).empty());

  watch->endMonitoring(&all);
  // Ending the only program that admits the process takes it off the watch table, although `p`
  // still matches its name.
  EXPECT_EQ(LKEB_watch_count(), 0);
  watch->endMonitoring(&p);
}

TEST_F(FakeWatch, ArgumentsAreReadOncePerCommandName) {
  fake.table = {proc(90, "sleep", 1)};
  fake.args[90] = "sleep";
  Program p("sleep", "args |< {'sleep'}");
  watch->beginMonitoring(&p);
  // The count is still 1 after two more scans, so the filter works on arguments kept from the
  // first read. A read at every scan would give 3.
  EXPECT_EQ(fake.argsCalls, 1);
  tick();
  tick();
  EXPECT_EQ(fake.argsCalls, 1);
  EXPECT_EQ(ids(p.currentList()), (Ids{90}));

  // Long arguments: the buffer grows until they fit.
  std::string big(5000, 'x');
  fake.table.push_back(proc(91, "sleep", 1));
  // The block is 5 + 1 + 5000 + 2 = 5008 bytes. The number of calls is not checked from here on,
  // since each buffer that is too small costs another one.
  fake.args[91] = "sleep" + std::string(1, '\0') + big;
  tick();
  EXPECT_EQ(ids(p.currentList()), (Ids{90, 91}));
  qk_array_t* a = ProcWatch::getProcArgs(91);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->count, 2u);
  EXPECT_STREQ(a->elements[0].ptr_char, "sleep");
  EXPECT_EQ(std::string(a->elements[1].ptr_char), big);
  // The argument texts go with the array; they are not freed one by one.
  free(a);
}

TEST_F(FakeWatch, ArgumentBlocks) {
  struct Case {
    std::string raw;
    std::vector<std::string> texts;
  };
  // The second raw text ends in its own NUL, so three NULs close the block, and still no empty
  // third argument appears.
  const Case cases[] = {
      {"", {""}},  // two NULs at the start: one empty text
      {std::string("a\0bc\0", 5), {"a", "bc"}},
      {"one", {"one"}},
      {std::string("x\0\0y", 4), {"x"}},  // the double NUL ends the arguments
  };
  for (const Case& c : cases) {
    fake.args[5] = c.raw;  // the source adds the closing two NULs
    qk_array_t* a = ProcWatch::getProcArgs(5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->element_type, QK_CHAR_PTR);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < a->count; i++) got.push_back(a->elements[i].ptr_char);
    free(a);
    EXPECT_EQ(got, c.texts) << c.raw.size();
  }
  // The source has no arguments for pid 6 and fails, which gives null and not an empty array.
  EXPECT_EQ(ProcWatch::getProcArgs(6), nullptr);
}

TEST_F(FakeWatch, UserNamesAreCachedAndMissesAreNot) {
  EXPECT_STREQ(watch->getUserName(0), "root");
  const char* first = watch->getUserName(0);
  EXPECT_EQ(first, watch->getUserName(0));
  // An id without a name gives an empty text, not null, so that it can be compared in a filter.
  EXPECT_STREQ(watch->getUserName(54321), "");
}

TEST_F(FakeWatch, UnreadableTableFailsTheScanAndTheBeginning) {
  fake.table = {proc(100, "sleep")};
  Program p("sleep");
  fake.failTable = true;
  EXPECT_THROW(watch->beginMonitoring(&p), talm_base::CException);
  // The failed beginning must leave the program unmonitored, because beginning again on a
  // monitored program does nothing and the retry below would find no process.
  EXPECT_FALSE(watch->isMonitored(&p));
  EXPECT_EQ(watch->monitoredPrograms(), 0);
  fake.failTable = false;
  watch->beginMonitoring(&p);
  fake.failTable = true;
  EXPECT_THROW(watch->checkNewProcs(1), talm_base::CException);
  fake.failTable = false;
  // The failed scan left the earlier list as it was; an unreadable table is not taken for an empty
  // one.
  EXPECT_EQ(ids(p.currentList()), (Ids{100}));
}

TEST_F(FakeWatch, WatchTableGrowsAtTheTwentyFirstProcess) {
  // Pids 200 to 219 are exactly 20 processes and fill the first 20 slots; pid 220 forces the table
  // to 40.
  for (int pid = 200; pid < 220; pid++) fake.table.push_back(proc(pid, "sleep"));
  Program p("sleep");
  watch->beginMonitoring(&p);
  EXPECT_EQ(LKEB_watch_slots(), 20);
  EXPECT_EQ(LKEB_watch_count(), 20);
  fake.table.push_back(proc(220, "sleep"));
  tick();
  EXPECT_EQ(LKEB_watch_slots(), 40);
  EXPECT_EQ(LKEB_watch_count(), 21);
  // All ended at once: reaped in one run.
  fake.table.clear();
  watch->detectDeadProcs();
  EXPECT_EQ(p.pidCount(), 0u);
  EXPECT_EQ(LKEB_watch_count(), 0);
}

TEST_F(FakeWatch, WatchEntriesOfZombiesAndVanishedPids) {
  KEB_ke_if* ke = loadKEBke();
  fake.table = {proc(300, "x", 1, 0, 'Z'), proc(301, "y")};
  // Cleared first so that the ESRCH checked below must come from this call.
  errno = 0;
  EXPECT_EQ(ke->watchproc(0, 300), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(ke->watchproc(0, 301), 0);
  EXPECT_EQ(ke->watchproc(0, 302), 0);  // not there at all: added, found ended next
  // Returns how many entries are now ended: 302, which was never in the process table, but not
  // 301. reapaproc then hands out ended pids one at a time and gives 0 when none is left.
  EXPECT_EQ(LKEB_checkproc(), 1);
  EXPECT_EQ(ke->reapaproc(0), 302);
  EXPECT_EQ(ke->reapaproc(0), 0);
  // An ended entry that runs again goes back to running.
  remove(301);
  EXPECT_EQ(LKEB_checkproc(), 1);
  fake.table.push_back(proc(301, "y"));
  EXPECT_EQ(LKEB_checkproc(), 0);
  EXPECT_EQ(ke->reapaproc(0), 0);
  EXPECT_EQ(ke->forgetproc(0, 301), 0);
  EXPECT_EQ(ke->forgetproc(0, 301), -1);
  EXPECT_EQ(ke->pollprocs(0, 0, 0), 0);
}

// ---- real processes -----------------------------------------------------------------------

// A copy of sleep under a name of its own, so other tests' processes do not join.
class RealWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // At most 7 characters, short enough for the kernel's command name to hold it whole, which the
    // comparison in spawn() needs.
    name = "hw" + std::to_string(getpid() % 100000);
    path = root.dir() + "/" + name;
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    // Closed before the first exec, since Linux refuses to run a file that is open for writing.
    out.close();
    chmod(path.c_str(), 0755);
    watch = std::make_unique<ProcWatch>(&host);
  }
  void TearDown() override {
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    watch.reset();
  }
  // Uid 0 means no change of user. Any other uid needs the test to run as root, or the child exits
  // with 127. The child leaves by _exit so that it does not run the test program's own exit
  // handlers.
  pid_t spawn(uid_t uid = 0) {
    pid_t p = fork();
    if (p == 0) {
      if (uid != 0 && setuid(uid) != 0) _exit(127);
      execl(path.c_str(), name.c_str(), "30", nullptr);
      _exit(127);
    }
    children.push_back(p);
    // Until it has exec'd and carries its name.
    for (int i = 0; i < 500; i++) {
      cu_proc_info_t e;
      // Until the exec the child carries the test program's name. The wait is at most 500 tries of
      // 2 ms, about a second, and the pid is returned even when it runs out.
      if (cu_get_proc_info_1(&e, p) == 1 && name == e.comm) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p;
  }
  void stop(pid_t p) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
    // Taken off the list so that TearDown does not signal a pid that has been reaped and may
    // belong to another process by then.
    std::erase(children, p);
  }
  qk::testing::TempRoot root;
  std::string name, path;
  std::vector<pid_t> children;
  Host host;
  std::unique_ptr<ProcWatch> watch;
};

TEST_F(RealWatch, FollowsStartAndEndOfProcessesOfOneUser) {
  struct passwd* nob = getpwnam("nobody");
  ASSERT_NE(nob, nullptr);
  // The child that becomes nobody must be able to pass through this directory to exec the copy.
  chmod(root.dir().c_str(), 0755);
  pid_t a = spawn();
  pid_t other = spawn(nob->pw_uid);
  Program p(name.c_str(), "user == 'root'");
  watch->beginMonitoring(&p);
  EXPECT_EQ(ids(p.currentList()), (Ids{a}));

  pid_t b = spawn();
  EXPECT_EQ(watch->checkNewProcs(1), 1);
  watch->sendChanges();
  Ids both{a, b};
  // Pids can wrap round, so `b` may be lower than `a`, while the list is in pid order.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids(p.currentList()), both);
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_EQ(p.reports[0].change, (Ids{b}));

  stop(a);  // reaped: gone from /proc
  watch->detectDeadProcs();
  EXPECT_EQ(ids(p.currentList()), (Ids{b}));
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_EQ(p.reports[1].change, (Ids{a}));

  // A zombie counts as ended too.
  kill(b, SIGKILL);
  // kill() returns before the process has ended, so the test waits for state Z. Nobody waits for
  // `b` until TearDown, which keeps it a zombie for the check below.
  for (int i = 0; i < 500; i++) {
    cu_proc_info_t e;
    if (cu_get_proc_info_1(&e, b) == 1 && e.state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  watch->detectDeadProcs();
  EXPECT_TRUE(ids(p.currentList()).empty());
  (void)other;
  watch->endMonitoring(&p);
}

}  // namespace
