// The process's one pseudo-random generator: seeded once from the true-random source on a
// thread of its own (gathering entropy takes time), shared afterwards by the workers under a
// lock that serialises every draw.
#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "platform/cu/cu_time.h"
#include "security/ambrel/random.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/cas_trace.h"

namespace {

prng_state CAS_PRNGSTATE;
std::mutex g_prng_mu;

void seed_and_announce() {
  uint32_t l0 = 0, h0 = 0, l1 = 0, h1 = 0;
  cu_get_ctr_1(&l0, &h0);
  {
    std::lock_guard<std::mutex> lock(g_prng_mu);
    VULT_seedPrng(&CAS_PRNGSTATE, nullptr, 16);
  }
  cu_get_ctr_1(&l1, &h1);
  if (cas_tr_at(CAS_TR_PERF, {1, 2, 3})) {
    uint64_t ns = ((uint64_t(h1) << 32) | l1) - ((uint64_t(h0) << 32) | l0);
    tr_record_values_32_1(kCasTrace, CTP_SEED_TIME, uint32_t(ns / 1000000000),
                          uint32_t(ns % 1000000000));
  }
  pthread_mutex_lock(&CAS_RQUEUE.lock);
  CAS_RQUEUE.seeded++;
  pthread_cond_broadcast(&CAS_RQUEUE.seeded_cv);
  pthread_mutex_unlock(&CAS_RQUEUE.lock);
}

void* random_seeder(void*) {
  seed_and_announce();
  return nullptr;
}

}  // namespace

int cas__start_randseeder_thread() {
  // The seeder starts before the signal thread exists: it must not take the signals that
  // thread waits for (SIGUSR1 would end the process).
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGPIPE, SIGCONT, SIGINT, SIGUSR1, SIGTERM}) sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int rc = pthread_create(&rseeder_thread.tid, nullptr, random_seeder, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const char* call = "pthread_create";
  if (rc == 0) {
    // Named, so that one can tell the short-lived seeder from the threads that stay.
    pthread_setname_np(rseeder_thread.tid, "qkcasd-seeder");
    rc = pthread_detach(rseeder_thread.tid);
    call = "pthread_detach";
    if (rc == 0) {
      rseeder_thread.state = CAS_T_RUNNING;
      if (cas_tr_info()) tr_record_values_64_1(kCasTrace, CTP_SEEDER, uint64_t(rseeder_thread.tid));
      return CAS_OK;
    }
    return cas_err(CAS_ETHREAD, CASM_THREAD, call, rc);
  }
  tr_record_id_1(kCasTrace, CTP_SEEDED_INLINE);
  seed_and_announce();
  return cas_err(CAS_ETHREAD, CASM_THREAD, call, rc);
}

void cas__random_generator(uint32_t n, uint8_t* buffer) {
  if (n == 0 || !buffer) return;
  std::lock_guard<std::mutex> lock(g_prng_mu);
  VULT_prng(&CAS_PRNGSTATE, buffer, int(n));
}
