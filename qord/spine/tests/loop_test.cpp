// The control loop in-process: the self-pipe and its catchers, the order of one pass, the
// stop paths, options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/errlog_line.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_main.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// Drives the daemon's control loop one pass at a time inside the test process and checks what it
// does with signals, ready descriptors, queued work, due actions and stop requests. Hooks and
// select handlers append a word to this shared list, so the order of its entries is the order in
// which the loop called them. The loop's flags, queues and signal counters are process globals, so
// the fixture resets what tests change, and counters that are not reset are compared with a value
// taken beforehand. Paths that end the daemon surface as a qord_exited exception, and their reason
// is read back from the error log.
std::vector<std::string> events;

// Keeps only records with the given label, in file order, so the last element is the newest of its
// kind.
std::vector<qb::ErrlogRecord> errlog_records(const std::string& label) {
  std::vector<qb::ErrlogRecord> out;
  std::string text = qk::testing::read_file(qk::path("/var/adm/qk/errlog"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(std::string_view(text).substr(pos, end - pos), &r) &&
        r.label == label)
      out.push_back(r);
    pos = end + 1;
  }
  return out;
}

// One process-wide set-up: the loop's state is global, as in the daemon.
class LoopTest : public ::testing::Test {
 protected:
  // Runs once ahead of the first test of this fixture. From here on the caught signals stay
  // blocked in the test thread except during the loop's wait.
  static void SetUpTestSuite() {
    init_call_tables();
    setup_signal_handling();
  }
  // Dropping the hooks matters as much as clearing the flags: a hook left from an earlier test
  // would add its words to the next test's events. signal_count is left alone, which is why tests
  // compare it with a starting value.
  void SetUp() override {
    events.clear();
    qord_flags = 0;
    qord_install_hooks({});
    caught_alrm = 0;
    caught_term = 0;
    caught_chld = 0;
  }
  int pipe_bytes() {
    int n = 0;
    // FIONREAD reports the unread bytes without consuming them, so looking at the pipe does not
    // change what the next pass finds.
    ioctl(dsig_pfds[0], FIONREAD, &n);
    return n;
  }
  SpineEnv env;
};

TEST_F(LoopTest, TwoPendingSignalsAreBothTakenWithoutWaitingAndThePipeDrains) {
  // The table is installed by address, so it has static storage; its lambdas capture nothing and
  // reach the test through the global event list.
  static constexpr qord_hooks_t hooks = {.rmc_reap_children = [] { events.push_back("reap"); }};
  qord_install_hooks({&hooks});
  uint32_t caught0 = signal_count;
  // Both arrive while the loop is not waiting (blocked). The wait lets one in per call and
  // returns at once for it; neither pass may sleep, and neither signal may be lost.
  raise(SIGCHLD);
  kill(getpid(), SIGALRM);
  ctrl_loop_pass();
  // Which of the two signals came first is left open: the counter rises by one per pass, and the
  // reap is checked only after both passes.
  EXPECT_EQ(signal_count, caught0 + 1);
  EXPECT_EQ(signal_caught_count, 0u) << "the pass drains what its signal wrote";
  EXPECT_EQ(pipe_bytes(), 0);
  ctrl_loop_pass();  // the one still pending ends this wait at once
  EXPECT_EQ(signal_count, caught0 + 2);
  EXPECT_EQ(events, std::vector<std::string>{"reap"});
  EXPECT_EQ(caught_alrm, 0);
  EXPECT_EQ(caught_chld, 0);
  EXPECT_EQ(signal_caught_count, 0u);
  EXPECT_EQ(pipe_bytes(), 0);
}

TEST_F(LoopTest, SignalsReachAWaitingLoopAndStayBlockedOutsideTheWait) {
  // A signal sent while the loop sleeps with nothing else to do ends the wait at once; a
  // pipe written by a helper only after a long delay tells a missed signal apart.
  static int late[2];
  // The pipe is static because the handler below must be a plain function pointer and cannot
  // capture a local.
  ASSERT_EQ(pipe(late), 0);
  add_read_select(late[0], 0, [](uintptr_t) {
    events.push_back("deadline");
    char b;
    ASSERT_EQ(read(late[0], &b, 1), 1);
  });
  struct {
    const char* what;
    int sig;
    volatile sig_atomic_t* flag;
    std::vector<std::string> events;
  } cases[] = {{"SIGCHLD reaps", SIGCHLD, &caught_chld, {"reap"}},
               {"SIGALRM looks at the work queue", SIGALRM, &caught_alrm, {}}};
  static constexpr qord_hooks_t hooks = {.rmc_reap_children = [] { events.push_back("reap"); }};
  qord_install_hooks({&hooks});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    // Taken before the helper starts, so that exactly one more signal must be counted by the end
    // of the pass.
    uint32_t caught0 = signal_count;
    std::atomic<bool> done{false};
    // The helper inherits the blocked signals, so only the waiting loop can take them.
    std::thread helper([&] {
      // The pause lets the loop reach its wait first. If the signal comes earlier it stays pending
      // and still ends the wait, so the result does not depend on the timing.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      kill(getpid(), c.sig);
      // Up to 200 naps of 50 ms give the pass about ten seconds. Only then is the byte written, so
      // a missed signal fails with a "deadline" event instead of hanging the test.
      for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) {
        EXPECT_EQ(write(late[1], "x", 1), 1);
      }
    });
    ctrl_loop_pass();
    done = true;
    helper.join();
    // The SIGALRM case expects no event at all; for it the counter and the cleared flag are the
    // evidence.
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(signal_count, caught0 + 1);
    EXPECT_EQ(*c.flag, 0) << "the pass did not act on the signal";
    sigset_t now;
    // With a null new set the call changes nothing and only reports the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    for (int sig : {SIGALRM, SIGTERM, SIGCHLD})
      EXPECT_TRUE(sigismember(&now, sig)) << "signal " << sig << " let in outside the wait";
    while (signal_caught_count > 0) ctrl_loop_pass();  // drains the self-pipe
  }
  // The select entry goes before its descriptor is closed, or a later pass in another test would
  // wait on a closed descriptor.
  free_read_select(late[0]);
  close(late[0]);
  close(late[1]);
}

TEST_F(LoopTest, PassRunsWriteThenReadHandlersThenTheQueuesInOrder) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With one byte in the pipe the read end is readable while the write end still has room, so both
  // handlers are due in the same pass.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  static int rfd;
  rfd = p[0];
  // The read handler is registered first but must run second, so the expected order comes from the
  // loop and not from registration. Each handler removes its own entry while it is being called.
  add_read_select(p[0], 7, [](uintptr_t a) {
    events.push_back("read " + std::to_string(a));
    char c;
    ASSERT_EQ(read(rfd, &c, 1), 1);
    free_read_select(rfd);
    static qord_qlink route;
    // Starts a chain through the queues: this element makes route_list run, which queues a
    // response, and send_response in turn queues a command. Each stage feeds a later one, so a
    // single pass must reach all of them. The elements are static because they are linked into
    // global queues.
    qord_enqueue(&routing_queue, &route);
  });
  static int wfd;
  wfd = p[1];
  add_write_select(p[1], 9, [](uintptr_t a) {
    events.push_back("write " + std::to_string(a));
    free_write_select(wfd);
  });
  static constexpr qord_hooks_t hooks = {
      .route_list =
          [](qord_qlink* l) {
            int n = 0;
            for (; l; l = l->next) ++n;
            events.push_back("route " + std::to_string(n));
            static qord_qlink conn;
            qord_enqueue(&response_queue, &conn);
          },
      .pci_flush_sends = [] { events.push_back("flush"); },
      .send_response =
          [](qord_qlink*) {
            events.push_back("response");
            static qord_qlink rm;
            qord_enqueue(&command_queue, &rm);
          },
      .rm_send_commands = [](qord_qlink*) { events.push_back("commands"); },
  };
  qord_install_hooks({&hooks});
  ctrl_loop_pass();
  // The sends are flushed twice, once after routing and once after the responses, and the commands
  // go last.
  EXPECT_EQ(events, (std::vector<std::string>{"write 9", "read 7", "route 1", "flush", "response",
                                              "flush", "commands"}));
  EXPECT_TRUE(qord_queue_empty(&routing_queue));
  EXPECT_TRUE(qord_queue_empty(&response_queue));
  EXPECT_TRUE(qord_queue_empty(&command_queue));
  EXPECT_EQ(num_wfds, 0);
  close(p[0]);
  close(p[1]);
}

TEST_F(LoopTest, ZeroDelayActionRunsOnTheNextPassWithoutWaiting) {
  sched_action([](uintptr_t, uintptr_t) { events.push_back("due"); }, 0, 0);
  // A zero delay raises this flag so that the next wait does not block, and the pass clears it
  // again. Left set, it would make the loop spin.
  EXPECT_TRUE(qord_flags & QF_NO_SELECT_WAIT);
  ctrl_loop_pass();  // would block in select without the flag
  EXPECT_EQ(events, std::vector<std::string>{"due"});
  EXPECT_FALSE(qord_flags & QF_NO_SELECT_WAIT);
}

TEST_F(LoopTest, StopPathsLogHowAndExitZero) {
  struct {
    const char* what;
    uint32_t flags;
    bool term;
    int how;
  } cases[] = {{"normal stop", QF_STOP_NORMAL, false, 1},
               {"forced stop", QF_STOP_FORCED, false, 2},
               {"SIGTERM wins over a stop request", QF_STOP_NORMAL, true, 3}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = errlog_records("QORD_INFO_1_ST").size();
    // Assigned before sched_action on purpose: that call adds QF_NO_SELECT_WAIT to the same word,
    // and a later assignment would wipe it out.
    qord_flags = c.flags;
    if (c.term)
      raise(SIGTERM);
    else
      sched_action([](uintptr_t, uintptr_t) {}, 0, 0);  // a pass that does not wait
    try {
      ctrl_loop_pass();
      ADD_FAILURE() << "the pass returned";
    } catch (const qord_exited& e) {
      EXPECT_EQ(e.status, 0);
    }
    auto recs = errlog_records("QORD_INFO_1_ST");
    // The error log grows over the cases, so one more record than before is expected, and the
    // newest carries the number of the stop path.
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_NE(recs.back().details.find(": " + std::to_string(c.how)), std::string::npos)
        << recs.back().details;
    // Cleared together with the stop flag below; with either still set, the draining pass would
    // take a stop path again and throw.
    caught_term = 0;
    // Drain what the SIGTERM left in the pipe.
    if (c.term) {
      sched_action([](uintptr_t, uintptr_t) {}, 0, 0);
      qord_flags = 0;
      ctrl_loop_pass();
    }
  }
}

TEST(Options, ValuesAndBadOptions) {
  SpineEnv env;
  struct {
    std::vector<std::string> args;
    double delay;
  } cases[] = {{{"-R", "0"}, 1.0},
               {{"-R", "-5"}, 1.0},
               {{"-R", "abc"}, 1.0},
               {{"-R", "2.5"}, 2.5},
               {{}, 1.0}};
  for (auto& c : cases) {
    std::vector<std::string> a{"qord"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so the string vector must not change once
    // argv is filled. The closing null is not counted in the argument count.
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The variable is global, and the 2.5 case would otherwise leak into the last case, which
    // passes no option and expects 1.0.
    redir_delay_SR = 1.0;
    qord_parse_options(int(a.size()), argv.data());
    EXPECT_DOUBLE_EQ(redir_delay_SR, c.delay);
  }
  std::vector<std::string> a{"qord", "-x", "-T", "grp", "-r", "-m", "-s", "40", "-d"};
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  qord_flags = 0;
  qord_parse_options(int(a.size()), argv.data());
  EXPECT_STREQ(peer_group_name, "grp");
  EXPECT_TRUE(qord_flags & QF_REMOTE_CLIENTS);
  EXPECT_TRUE(qord_flags & QF_MSGAUTH_REQUIRED);
  EXPECT_EQ(shm_alloc_size, 40u);
  // The unknown -x and the -d without its argument were logged with the option letter.
  auto bad = errlog_records("QORD_2610_100_ER");
  // The log also covers the -R cases above, so exactly two records means that their bad values
  // were replaced without a record of this label. Neither bad option stops the parsing.
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_NE(bad[0].details.find(": x"), std::string::npos) << bad[0].details;
  EXPECT_NE(bad[1].details.find(": d"), std::string::npos) << bad[1].details;
  qord_flags = 0;
}

}  // namespace
