// The reader/writer lock of the host list cache (writers preferred), with promotion and
// demotion. Every wait is a cancellation point; a cancelled waiter leaves the counters as if it
// had never waited.
#include <pthread.h>

#include <cstring>

#include "security/has/has_cache.h"

namespace {

void unlock_mutex(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

// A writer cancelled while waiting: it stops counting as waiting, and when it was the last
// waiting writer and no writer holds the lock, the readers it held back may go.
void writer_gave_up(void* p) {
  sec_rwlock_s* l = static_cast<sec_rwlock_s*>(p);
  --l->writers;
  if (l->writers == 0 && l->count >= 0) pthread_cond_broadcast(&l->r_cond);
  pthread_mutex_unlock(&l->mutex);
}

// Waits for the write lock with the mutex held and this thread counted in `writers`.
void wait_as_writer(sec_rwlock_s* l) {
  pthread_cleanup_push(writer_gave_up, l);
  while (l->count != 0) pthread_cond_wait(&l->w_cond, &l->mutex);
  pthread_cleanup_pop(0);
  l->count = -1;
  --l->writers;
}

void wait_as_reader(sec_rwlock_s* l) {
  pthread_cleanup_push(unlock_mutex, &l->mutex);
  while (l->count < 0 || l->writers > 0) pthread_cond_wait(&l->r_cond, &l->mutex);
  pthread_cleanup_pop(0);
  ++l->count;
}

// Releases a held write lock (mutex held): one waiting writer, else all readers.
void release_writer(sec_rwlock_s* l) {
  l->count = 0;
  if (l->writers > 0)
    pthread_cond_signal(&l->w_cond);
  else
    pthread_cond_broadcast(&l->r_cond);
}

}  // namespace

extern "C" {

void sec__lock_init(sec_rwlock_s* lock) {
  pthread_mutex_init(&lock->mutex, nullptr);
  pthread_cond_init(&lock->r_cond, nullptr);
  pthread_cond_init(&lock->w_cond, nullptr);
  lock->count = 0;
  lock->writers = 0;
}

void sec__lock_destroy(sec_rwlock_s* lock) {
  pthread_mutex_destroy(&lock->mutex);
  pthread_cond_destroy(&lock->r_cond);
  pthread_cond_destroy(&lock->w_cond);
  std::memset(lock, 0, sizeof *lock);
}

void sec__lock_read(sec_rwlock_s* lock) {
  pthread_mutex_lock(&lock->mutex);
  wait_as_reader(lock);
  pthread_mutex_unlock(&lock->mutex);
}

void sec__unlock_read(sec_rwlock_s* lock) {
  pthread_mutex_lock(&lock->mutex);
  if (lock->count > 0 && --lock->count == 0) pthread_cond_signal(&lock->w_cond);
  pthread_mutex_unlock(&lock->mutex);
}

void sec__lock_write(sec_rwlock_s* lock) {
  pthread_mutex_lock(&lock->mutex);
  ++lock->writers;
  wait_as_writer(lock);
  pthread_mutex_unlock(&lock->mutex);
}

void sec__unlock_write(sec_rwlock_s* lock) {
  pthread_mutex_lock(&lock->mutex);
  release_writer(lock);
  pthread_mutex_unlock(&lock->mutex);
}

int sec__trylock_write(sec_rwlock_s* lock) {
  pthread_mutex_lock(&lock->mutex);
  int rc = -1;
  if (lock->count == 0) {
    lock->count = -1;
    rc = 0;
  }
  pthread_mutex_unlock(&lock->mutex);
  return rc;
}

void sec__lock_promote(sec_rwlock_s* lock) {
  pthread_mutex_lock(&lock->mutex);
  if (lock->count > 0 && --lock->count == 0) pthread_cond_signal(&lock->w_cond);
  ++lock->writers;
  wait_as_writer(lock);
  pthread_mutex_unlock(&lock->mutex);
}

void sec__lock_demote(sec_rwlock_s* lock) {
  pthread_mutex_lock(&lock->mutex);
  release_writer(lock);
  wait_as_reader(lock);
  pthread_mutex_unlock(&lock->mutex);
}

}  // extern "C"
