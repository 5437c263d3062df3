// The response commands: the runner's environment, kept output and audit records by outcome,
// and the queue with its four command threads and their stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rm/er/core/er_cmdq.h"
#include "rm/er/core/er_event.h"
#include "testing/temp_root.h"

namespace {

using errm::Event;
using errm::RunCommand;

// One audit record as the runner built it.
struct Record {
  // Values come from fixed element positions: index 0 is the time, 5 the condition name, 7 the
  // command text and 8 the response name.
  int64_t time;
  uint32_t category, templateId, one, eventType;
  std::string condition;
  int64_t eventTime;
  std::string command, response;
  std::vector<int32_t> codes;      // RetCode, ExpCode
  std::vector<std::string> texts;  // StdOut, StdErr
};

// Command threads write here while a test thread reads, so the list is touched only under the
// mutex, and `get` hands out a copy instead of a reference.
struct Sink : errm::ERAuditSink {
  std::mutex mu;
  std::vector<Record> records;
  int makeAuditRecord(qk_structured_data_t* sd) override {
    Record r{};
    const qk_sd_element_t* e = sd->elements;
    EXPECT_GE(sd->count, 9u);
    EXPECT_EQ(e[0].data_type, QK_INT64);
    r.time = e[0].value.val_int64;
    r.category = e[1].value.val_uint32;
    r.templateId = e[2].value.val_uint32;
    r.one = e[3].value.val_uint32;
    r.eventType = e[4].value.val_uint32;
    r.condition = e[5].value.ptr_char;
    r.eventTime = e[6].value.val_int64;
    r.command = e[7].value.ptr_char;
    r.response = e[8].value.ptr_char;
    // The first nine elements have fixed places; what follows depends on the outcome and is sorted
    // by type alone. A checked command that prints to both streams and exits with 2 instead of 0
    // gives codes {2, 0} and texts {"out\n", "err\n"}.
    for (uint32_t i = 9; i < sd->count; ++i) {
      if (e[i].data_type == QK_INT32)
        r.codes.push_back(e[i].value.val_int32);
      else
        r.texts.push_back(e[i].value.ptr_char);
    }
    // The record is complete before the lock is taken, so threads that finish together wait only
    // for the append.
    std::lock_guard<std::mutex> g(mu);
    records.push_back(r);
    return 0;
  }
  std::vector<Record> get() {
    std::lock_guard<std::mutex> g(mu);
    return records;
  }
};

struct NoMessages : errm::ERMsgSource {
  const char* utf8Msg(int) override { return nullptr; }
};

// The fixed fields are the values the tests look for later: event type 91, ERRM_VALUE=9, and the
// time that a record shows in microseconds.
Event* newEvent(uint32_t flags = 0) {
  // Static, because the event is given the address of this source and lives on after the function
  // returns.
  static NoMessages msgs;
  qk_resource_handle_t h{0x4001, 0xffff, {1, 2, 3, 4}};
  timeval t{1700000000, 250000};
  qk_value_t v{};
  v.val_uint32 = 9;
  auto* e = new Event(&h, "cond1", "alpha", nullptr, 2, &h, "r0", nullptr, "ZOV.Test", &t, flags,
                      "OpState > 5", nullptr, "OpState", QK_UINT32, &v, &h, &msgs);
  // Must come before `command`, which reads the response name from the event when it builds the
  // RunCommand.
  e->setEventResponseName("resp1");
  return e;
}

qk_array_t* texts(std::vector<const char*> v) {
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(v.size()));
  // The texts are heap copies, so the array never points at the caller's literals and can be
  // handed to `freeArray` as a whole.
  for (size_t i = 0; i < v.size(); ++i) a->elements[i].ptr_char = strdup(v[i]);
  return a;
}

void freeArray(qk_array_t* a) {
  qk_value_t v{};
  v.ptr_array = a;
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
}

RunCommand* command(Sink& sink, Event* e, const std::string& cmd, uint32_t check = 0,
                    int32_t expected = 0, uint32_t mask = RunCommand::kKeepStderr,
                    const qk_array_t* envList = nullptr) {
  // The reference is counted before the command exists, so the event cannot go away while a queued
  // or running command still has its pointer.
  e->refCount.fetch_add(1);
  return new RunCommand(&sink, e->getEventTypeMsgId(), e->getConditionName(), cmd.c_str(),
                        e->getEventResponseName(), e->getEventTimestamp(), check, expected, envList,
                        e, mask, 512);
}

// Runs one command to its end as a command thread does.
std::vector<Record> runOne(const std::string& cmd, uint32_t check, int32_t expected, uint32_t mask,
                           const qk_array_t* envList = nullptr) {
  Sink sink;
  Event* e = newEvent();
  RunCommand* c = command(sink, e, cmd, check, expected, mask, envList);
  // Runs in the calling thread. Both records are in the sink once the command has ended and been
  // deleted, so the caller need not wait for them.
  c->startCommand();
  delete c;
  // Comes after the delete, because the command was built with the event's pointer.
  errm::releaseEvent(e);
  return sink.get();
}

TEST(RunCommand, TheCompletionRecordFollowsTheOutcome) {
  const uint32_t both = RunCommand::kKeepStdout | RunCommand::kKeepStderr;
  const uint32_t err = RunCommand::kKeepStderr;
  // The template depends on the check and on which kept streams have output. Unchecked gives 40,
  // 43, 44, 45 for none, out, err, both; checked and as expected gives 41, 46, 47, 48; checked and
  // different gives 42, 49, 50, 51. Only the last group has category 1 and adds the expected code
  // after the actual one.
  struct Case {
    const char* cmd;
    uint32_t check;
    int32_t expected;
    uint32_t mask;
    uint32_t templateId, category;
    std::vector<int32_t> codes;
    std::vector<std::string> texts;
  } cases[] = {
      {"exit 3", 0, 0, err, 40, 0, {3}, {}},
      {"echo out; exit 3", 0, 0, err, 40, 0, {3}, {}},  // standard output not kept
      {"echo out", 0, 0, both, 43, 0, {0}, {"out\n"}},
      {"echo err >&2", 0, 0, both, 44, 0, {0}, {"err\n"}},
      {"echo out; echo err >&2", 0, 0, both, 45, 0, {0}, {"out\n", "err\n"}},
      {"true", 1, 0, both, 41, 0, {0}, {}},
      {"echo out; echo err >&2", 1, 0, both, 48, 0, {0}, {"out\n", "err\n"}},
      {"echo out; exit 5", 1, 5, both, 46, 0, {5}, {"out\n"}},
      {"echo err >&2; exit 5", 1, 5, both, 47, 0, {5}, {"err\n"}},
      {"exit 2", 1, 0, both, 42, 1, {2, 0}, {}},
      {"echo out; exit 2", 1, 0, both, 49, 1, {2, 0}, {"out\n"}},
      {"echo err >&2; exit 2", 1, 0, both, 50, 1, {2, 0}, {"err\n"}},
      {"echo out; echo err >&2; exit 2", 1, 0, both, 51, 1, {2, 0}, {"out\n", "err\n"}},
      {"exit 2", 0, 0, both, 40, 0, {2}, {}},  // differs, but nothing was to be checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " check " + std::to_string(c.check));
    auto r = runOne(c.cmd, c.check, c.expected, c.mask);
    // The first record is the start (39), which carries neither codes nor texts; the second is the
    // completion. The assertion also guards the indexing below.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].templateId, 39u);
    EXPECT_EQ(r[0].category, 0u);
    EXPECT_TRUE(r[0].codes.empty() && r[0].texts.empty());
    EXPECT_EQ(r[1].templateId, c.templateId);
    EXPECT_EQ(r[1].category, c.category);
    EXPECT_EQ(r[1].codes, c.codes);
    EXPECT_EQ(r[1].texts, c.texts);
    for (const Record& x : r) {
      EXPECT_EQ(x.one, 1u);
      EXPECT_EQ(x.eventType, 91u);
      EXPECT_EQ(x.condition, "cond1");
      EXPECT_EQ(x.response, "resp1");
      EXPECT_EQ(x.command, c.cmd);
      // Seconds and microseconds become one number, 1700000000250000. The LL suffix keeps the
      // product out of 32-bit arithmetic.
      EXPECT_EQ(x.eventTime, 1700000000LL * 1000000 + 250000);
    }
    // Equal times are allowed, since a short command can start and end within one clock step.
    EXPECT_LE(r[0].time, r[1].time);
  }
}

TEST(RunCommand, KeepsTheFirst2048BytesOfAStream) {
  // The zero bytes are turned into x because a record holds C strings, which would end at the
  // first zero. Of the 5000 bytes, the last 2952 must be missing from the record.
  auto r = runOne("head -c 5000 /dev/zero | tr '\\0' x", 0, 0,
                  RunCommand::kKeepStdout | RunCommand::kKeepStderr);
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[1].texts.size(), 1u);
  EXPECT_EQ(r[1].texts[0], std::string(2048, 'x'));
}

TEST(RunCommand, SeesTheEventsVariablesThenItsOwnAndNothingElse) {
  // Set in the test process itself, so finding it in the output would mean that the command
  // inherits the daemon's environment.
  setenv("ERRM_TEST_OUTSIDE", "leaked", 1);
  // ERRM_COND_NAME is also set by the event. Both entries are expected in the command's
  // environment, the event's first and the command's own after it.
  qk_array_t* env = texts({"ERRM_COND_NAME=override", "EXTRA=value with blanks"});
  // The environment the command was given, as the kernel has it (a shell keeps one entry of a
  // name only).
  auto r = runOne("tr '\\0' '\\n' < /proc/$$/environ", 0, 0, RunCommand::kKeepStdout, env);
  freeArray(env);
  unsetenv("ERRM_TEST_OUTSIDE");
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[1].texts.size(), 1u);
  const std::string& out = r[1].texts[0];
  size_t event = out.find("ERRM_COND_NAME=cond1\n"), own = out.find("ERRM_COND_NAME=override\n");
  EXPECT_NE(event, std::string::npos) << out;
  EXPECT_NE(own, std::string::npos) << out;
  EXPECT_LT(event, own);
  EXPECT_NE(out.find("EXTRA=value with blanks\n"), std::string::npos);
  EXPECT_NE(out.find("ERRM_VALUE=9\n"), std::string::npos);
  EXPECT_NE(out.find("ERRM_ER_NAME=resp1\n"), std::string::npos);
  EXPECT_EQ(out.find("ERRM_TEST_OUTSIDE"), std::string::npos);
}

TEST(RunCommand, EventTextsReachTheCommandAsValuesNotAsItsText) {
  // A resource name made to look like shell syntax stays a value of the environment.
  static NoMessages msgs;
  qk_resource_handle_t h{0x4001, 0xffff, {1, 2, 3, 4}};
  timeval t{1, 0};
  qk_value_t v{};
  // Each text uses another way to break out of a command line: substitution here, a semicolon in
  // the condition name and a closing quote in the resource name.
  v.ptr_char = const_cast<char*>("$(touch pwned); `touch pwned2`");
  qk::testing::TempRoot root;
  std::string dir = root.dir();
  auto* e = new Event(&h, "c; touch pwned3", "n", nullptr, 0, &h, "r'; touch pwned4; '", nullptr,
                      "ZOV.Test", &t, 0, "x", nullptr, "String", QK_CHAR_PTR, &v, &h, &msgs);
  e->setEventResponseName("r");
  Sink sink;
  // The command changes to the temporary directory first, so a file created by any of the texts
  // would land where the loop at the end looks for it.
  RunCommand* c =
      command(sink, e, "cd '" + dir + "' && echo \"$ERRM_VALUE|$ERRM_RSRC_NAME|$ERRM_COND_NAME\"",
              0, 0, RunCommand::kKeepStdout);
  c->startCommand();
  delete c;
  errm::releaseEvent(e);
  auto r = sink.get();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[1].texts.size(), 1u);
  // The shell expands the quoted variables once and does not evaluate the result again, so the
  // three texts come out unchanged.
  EXPECT_EQ(r[1].texts[0], "$(touch pwned); `touch pwned2`|r'; touch pwned4; '|c; touch pwned3\n");
  for (const char* f : {"pwned", "pwned2", "pwned3", "pwned4"})
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + f)) << f;
}

TEST(RunCommand, ACommandThatCannotRunStillHasItsStartRecord) {
  auto r = runOne("/nonexistent/program", 0, 0, RunCommand::kKeepStderr);
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0].templateId, 39u);
  // One record is enough. If a shell was started and did not find the program, there is a second
  // one with the shell's usual exit code 127.
  if (r.size() == 2) {
    EXPECT_EQ(r[1].codes, (std::vector<int32_t>{127}));
  }
}

// ---- the queue and its threads ----------------------------------------------------------------

struct Threads : ::testing::Test {
  qk::testing::TempRoot root;
  // Declared before `threads`, and therefore destroyed after it, as commands run by the threads
  // write their records here.
  Sink sink;
  errm::ERCmdThreads threads;
  std::string dir = root.dir();
  void SetUp() override { threads.start(nullptr); }
  // A command that marks its start and waits until it is released.
  std::string blocker(int n) {
    // The file start.N shows that command N runs; the command then polls every 10 ms for
    // release.N. The test thus decides when each command ends, without relying on timing.
    return "touch '" + dir + "/start." + std::to_string(n) + "'; while [ ! -e '" + dir +
           "/release." + std::to_string(n) + "' ]; do sleep 0.01; done";
  }
  bool started(int n) { return std::filesystem::exists(dir + "/start." + std::to_string(n)); }
  void release(int n) { qk::testing::write_file(dir + "/release." + std::to_string(n), ""); }
  int startedCount(int upto) {
    int k = 0;
    for (int i = 0; i < upto; ++i) k += started(i);
    return k;
  }
  template <class P>
  bool wait(P p, int ms = 10000) {
    // Polls every 10 ms, 1000 rounds by default, and tests once more after the last sleep, so a
    // condition that comes true at the very end still counts.
    for (int i = 0; i < ms / 10; ++i) {
      if (p()) return true;
      usleep(10000);
    }
    return p();
  }
};

TEST_F(Threads, FourCommandsRunAtOnceAndTheFifthWhenOneEnds) {
  Event* e = newEvent();
  e->refCount.fetch_add(1);  // the queueing side's own reference
  for (int i = 0; i < 5; ++i) threads.queue()->AddRunCommand(command(sink, e, blocker(i)));
  errm::releaseEvent(e);
  ASSERT_TRUE(wait([&] { return startedCount(5) == 4; }));
  // Gives a wrongly started fifth command time to show itself; without the pause the count of four
  // could simply have been read too early.
  usleep(100000);
  EXPECT_EQ(startedCount(5), 4);
  EXPECT_FALSE(started(4)) << "the oldest commands start first";
  release(0);
  ASSERT_TRUE(wait([&] { return started(4); }));
  for (int i = 1; i < 5; ++i) release(i);
  // Five commands with a start and a completion record each make ten.
  ASSERT_TRUE(wait([&] { return sink.get().size() == 10; }));
  EXPECT_EQ(threads.queue()->size(), 0u);
}

TEST_F(Threads, StopWaitsForRunningCommandsAndRunsNoQueuedOne) {
  Event* e = newEvent();
  e->refCount.fetch_add(1);
  for (int i = 0; i < 4; ++i) threads.queue()->AddRunCommand(command(sink, e, blocker(i)));
  // All four threads must be busy before more is queued; otherwise it would be open which commands
  // are running when the stop comes.
  ASSERT_TRUE(wait([&] { return startedCount(4) == 4; }));
  for (int i = 4; i < 7; ++i) threads.queue()->AddRunCommand(command(sink, e, blocker(i)));
  errm::releaseEvent(e);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    // `cancel` blocks until the running commands end, and these wait for this test to release
    // them, so it needs a thread of its own.
    threads.cancel();
    stopped = true;
  });
  usleep(100000);
  EXPECT_FALSE(stopped) << "the stop waits for the running commands";
  for (int i = 0; i < 4; ++i) release(i);
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(threads.finished(), 4);
  usleep(50000);
  for (int i = 4; i < 7; ++i) EXPECT_FALSE(started(i)) << i;
  // Start and completion records of the four commands that ran, none of the others.
  EXPECT_EQ(sink.get().size(), 8u);
  // The three commands that were not started stay in the queue after the stop.
  EXPECT_EQ(threads.queue()->size(), 3u);
}

}  // namespace
