/*
 * Runs a virtual run() on a pthread and passes its result to join(). start() launches trampoline,
 * which calls run(), stores the result and clears `running_`. `mu_` serialises start, join and the
 * cancelling step of syncStop, while the atomic flags can be read without it.
 */
#include "platform/rmf/base/crunnable.h"

#include <cxxabi.h>

#include <cerrno>
#include <exception>

#include "platform/tr/tr.h"

namespace talm_base {

CRunnable::CRunnable(int stackKb, int priority, int joinable, int catchExceptions)
    : stackKb_(stackKb), priority_(priority), joinable_(joinable), catch_(catchExceptions) {}

CRunnable::~CRunnable() {
  if (running_) syncStop();
  join();
}

void CRunnable::handleException() {
  try {
    // Rethrowing with no operand needs a current exception, so this must be called from inside a
    // catch block, as trampoline does.
    throw;
  } catch (const std::exception& e) {
    tr_record_printf_1("_RMF", "thread %lu ended by exception: %s\n", (unsigned long)pthread_self(),
                       e.what());
  } catch (...) {
    tr_record_printf_1("_RMF", "thread %lu ended by an unknown exception\n",
                       (unsigned long)pthread_self());
  }
}

void CRunnable::handleSyncSignals(int) {}

void* CRunnable::trampoline(void* p) {
  auto* self = static_cast<CRunnable*>(p);
  int rc = 0;
  if (self->catch_) {
    try {
      rc = self->run(self->arg_);
    } catch (...) {
      // Cancellation unwinds through here as a foreign exception (no C++ type): it must go on.
      if (abi::__cxa_current_exception_type() == nullptr) {
        self->running_ = false;
        throw;
      }
      self->handleException();
      rc = -1;
    }
  } else {
    rc = self->run(self->arg_);
  }
  self->result_ = rc;
  self->running_ = false;
  return nullptr;
}

int CRunnable::start(void* arg) {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return EBUSY;
  // A joinable thread that has ended still holds its resources until joined, and `tid_` is about
  // to be overwritten.
  if (started_ && joinable_) {
    pthread_join(tid_, nullptr);
    started_ = false;
  }
  arg_ = arg;
  stop_ = false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackKb_ > 0) pthread_attr_setstacksize(&attr, size_t(stackKb_) * 1024);
  if (!joinable_) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Set before the thread exists: a short run() could finish before pthread_create returns, and
  // setting it afterwards would leave it true.
  running_ = true;
  int rc = pthread_create(&tid_, &attr, &CRunnable::trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    running_ = false;
    return rc;
  }
  started_ = joinable_ != 0;
  return 0;
}

int CRunnable::join(int* result) {
  std::lock_guard<std::mutex> g(mu_);
  if (!started_) {
    if (result) *result = result_;
    return 0;
  }
  if (pthread_equal(tid_, pthread_self())) return EDEADLK;
  pthread_join(tid_, nullptr);
  started_ = false;
  // With `catch_` 0, cancellation unwinds past the line in trampoline that clears this.
  running_ = false;
  if (result) *result = result_;
  return 0;
}

void CRunnable::syncStop() {
  stop_ = true;
  {
    // The lock ends with this scope because join() takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(mu_);
    if (!started_ || pthread_equal(tid_, pthread_self())) return;
    if (running_) pthread_cancel(tid_);
  }
  join();
}

}  // namespace talm_base
