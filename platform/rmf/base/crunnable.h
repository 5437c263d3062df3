// A thread object: derive, override run(), start() it with an argument, join() it.
//
//   struct Worker : talm_base::CRunnable {
//     int run(void* arg) override { while (!stopRequested()) ...; return 0; }
//   };
//   Worker w; w.start(&data); ... w.syncStop();
//
// An exception that leaves run() is caught on the thread and handed to handleException() (the
// base records it in the trace); the thread then ends. A cancelled thread (syncStop) unwinds:
// destructors and clean-up handlers run.
//
// Thread-safe: start, join, syncStop and the queries may be called from any other thread; one
// object runs one thread at a time (start again after join).
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace talm_base {

class CRunnable {
 public:
  // The four words are kept as given: the stack size in KiB (0: the system's), a scheduling
  // hint (unused), joinable (1; 0 makes the thread detached) and whether exceptions are caught
  // (1; 0 lets one end the process).
  CRunnable(int stackKb = 0, int priority = 0, int joinable = 1, int catchExceptions = 1);
  // REQUIRES: the thread is not running, or it is stopped here first (syncStop).
  virtual ~CRunnable();
  CRunnable(const CRunnable&) = delete;
  CRunnable& operator=(const CRunnable&) = delete;

  // The thread's work. Its result is what join() gives.
  virtual int run(void* arg) = 0;
  // Called on the thread when run() throws (the exception is current: rethrow to inspect it).
  virtual void handleException();
  // Called on the thread for a synchronous signal the thread caught (none by default).
  virtual void handleSyncSignals(int signal);

  // Starts the thread with `arg`. 0, EBUSY when it runs already, or the pthread error.
  int start(void* arg = nullptr);
  // Waits for the thread to end. 0 (also when it never ran), or EDEADLK from the thread itself.
  int join(int* result = nullptr);
  // Asks the thread to stop (stopRequested() becomes true), cancels it at its next
  // cancellation point and waits for it to end. From the thread itself it only sets the flag.
  void syncStop();
  // Sets the stop flag without waiting.
  void requestStop() { stop_ = true; }
  bool stopRequested() const { return stop_; }
  bool getRunning() const { return running_; }
  pthread_t getThreadId() const { return tid_; }

 private:
  static void* trampoline(void* self);
  int stackKb_;
  [[maybe_unused]] int priority_;  // kept as given: threads run at the process's priority
  int joinable_, catch_;
  std::mutex mu_;
  pthread_t tid_{};
  bool started_ = false;  // a thread exists that was not joined
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  void* arg_ = nullptr;
  int result_ = 0;
};

}  // namespace talm_base
