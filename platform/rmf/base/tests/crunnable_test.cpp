/*
 * Exercises the thread wrapper CRunnable and the exception classes beside it. Each runnable
 * overrides run, which start launches on its own thread; join then hands back what run returned,
 * or -1 after an exception went to handleException. A loop that polls stopRequested ends through
 * requestStop, while syncStop also ends a thread that never polls.
 */
#include "platform/rmf/base/crunnable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "platform/rmf/base/cexception.h"

namespace {

struct Loop : talm_base::CRunnable {
  std::atomic<int> passes{0};
  int run(void* arg) override {
    *static_cast<int*>(arg) = 7;
    while (!stopRequested()) {
      ++passes;
      usleep(1000);
    }
    return 5;
  }
};

TEST(CRunnable, StartJoinAndStop) {
  Loop l;
  int seen = 0;
  ASSERT_EQ(l.start(&seen), 0);
  // A start during a run is refused, since the loop cannot end before requestStop below.
  EXPECT_EQ(l.start(&seen), EBUSY);
  while (l.passes < 3) usleep(1000);
  l.requestStop();
  int result = 0;
  EXPECT_EQ(l.join(&result), 0);
  EXPECT_EQ(result, 5);
  // Read after join, so the thread's write through arg is complete.
  EXPECT_EQ(seen, 7);
  EXPECT_FALSE(l.getRunning());
  // A second run of the same object.
  ASSERT_EQ(l.start(&seen), 0);
  l.syncStop();
  EXPECT_FALSE(l.getRunning());
}

TEST(CRunnable, SyncStopEndsABlockedThread) {
  struct Blocked : talm_base::CRunnable {
    std::atomic<bool> cleaned{false};
    int run(void*) override {
      struct Guard {
        std::atomic<bool>* f;
        // Runs only if the stack is unwound, because the loop below has no exit of its own.
        ~Guard() { *f = true; }
      } g{&cleaned};
      for (;;) pause();
    }
  } b;
  ASSERT_EQ(b.start(), 0);
  // Gives the thread time to enter run and construct the guard; otherwise cleaned could stay
  // false.
  usleep(20000);
  b.syncStop();
  EXPECT_FALSE(b.getRunning());
  EXPECT_TRUE(b.cleaned) << "cancellation unwinds the thread's stack";
}

TEST(CRunnable, ExceptionGoesToHandleException) {
  struct Thrower : talm_base::CRunnable {
    std::string seen;
    int run(void*) override { throw talm_base::CException("f", 1, "x.cpp", 42, "boom"); }
    void handleException() override {
      try {
        // A bare rethrow needs an exception in flight, so this must be called from within a catch
        // handler.
        throw;
      } catch (const talm_base::CException& e) {
        seen = std::to_string(e.getErrorCode()) + " " + e.getText();
      }
    }
  } t;
  ASSERT_EQ(t.start(), 0);
  int r = 0;
  t.join(&r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(t.seen, "42 boom");
}

TEST(CErrorException, CarriesACopyOfThePackage) {
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 0x18000, nullptr, "x.cat", 1, 2, "bad %1$s\n", "thing"), 0);
  talm_base::CErrorException ex("fn", 3, "a.cpp", e);
  // Released before the checks, so they read the package that ex holds itself.
  cu_rel_error_1(e);
  EXPECT_EQ(ex.getErrorCode(), 0x18000);
  ASSERT_NE(ex.getError(), nullptr);
  EXPECT_EQ(ex.getError()->cu_error_id, 0x18000);
  EXPECT_NE(std::string(ex.what()).find("bad thing"), std::string::npos) << ex.what();
  talm_base::CErrorException copy(ex);
  EXPECT_NE(copy.getError(), ex.getError());
  EXPECT_EQ(copy.getError()->cu_msg_num, 2);
}

}  // namespace
