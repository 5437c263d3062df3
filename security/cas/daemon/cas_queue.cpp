// The request queue, the dispatcher and the elastic worker pool.
//
// Locks: the queue lock protects the queue, its slots, counters and the in-progress list; the
// pool lock the pool, its lists, counters and the descriptors' states. Whoever needs both takes
// the queue lock first. Threads leave their loops when cas__stopping is set (under the queue
// lock) and the conditions are broadcast, so no thread is ever cancelled while it holds a lock.
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_error.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/cas_errlog.h"
#include "security/cas/daemon/cas_trace.h"

// Passes client requests from the listener to worker threads through a fixed ring of slots, and
// grows or shrinks the set of workers with the load. A queued request wakes the dispatcher, not a
// worker; the dispatcher adjusts the pool and then signals one worker, which copies the request
// out of its slot, serves it without the queue lock and cleans it up. Each worker returning for
// more work wakes the dispatcher again, so the pool is reassessed. The queue and pool must be
// initialised before any thread starts, and requests are held until the random generator has been
// seeded.
cas_rqueue_t CAS_RQUEUE;
cas_thpool_t CAS_THPOOL;
// Atomic because the listener also reads it without holding the queue lock.
std::atomic<bool> cas__stopping{false};
// Longest time a caller waits for a free slot in a full queue before the client is told that the
// server is busy.
int cas__queue_wait_ms = 30000;

namespace {

cas_rqueue_t& Q = CAS_RQUEUE;
cas_thpool_t& P = CAS_THPOOL;

// Gives an absolute time on the monotonic clock, the form pthread_cond_timedwait expects. With the
// clock at 10.7 s and ms = 2500, the sum is 12 s and 1200000000 ns, which the carry turns into
// 13.2 s.
timespec deadline_ms(int64_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return ts;
}

uint32_t now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(ts.tv_sec);
}

// The clock must match the one deadline_ms reads. On the default real-time clock a monotonic
// deadline would normally lie far in the past, and each timed wait would return at once.
int cond_init(pthread_cond_t* c) {
  pthread_condattr_t a;
  int rc = pthread_condattr_init(&a);
  if (rc == 0) rc = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
  return rc;
}

int thread_error(const char* call, int rc, const char* routine) {
  feb_ERRID_CTS_THRD_ER(FEB_POS, call, rc, routine);
  return cas_err(CAS_ETHREAD, CASM_THREAD, call, rc);
}

// ---- lists --------------------------------------------------------------------------------------

template <class T>
void add_elem(T** head, T* e) {
  // New elements go to the front, so the head of the idle list is the worker that became idle
  // last. The links live in the element itself, so it can be on only one list at a time.
  e->prev = nullptr;
  e->next = *head;
  if (*head) (*head)->prev = e;
  *head = e;
}

template <class T>
void rem_elem(T** head, T* e) {
  // An element without a predecessor is unlinked from the head only if it really is the head; one
  // that is on no list leaves the list as it was.
  if (e->prev)
    e->prev->next = e->next;
  else if (*head == e)
    *head = e->next;
  if (e->next) e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

// Pool lock held for all four.
void add_wthread_to_ipool(cas_thread_t* d) {
  add_elem(&P.idlel, d);
  // P.workers counts idle and busy workers together, so the moves between the two lists below
  // change only P.idle.
  P.workers++;
  P.idle++;
  d->state = CAS_T_IDLE;
}
// Afterwards the descriptor is on no list and belongs to its own thread, which frees it in
// cas__thread_cleanup. The state test makes a second call harmless to the counters.
void rem_wthread_from_ipool(cas_thread_t* d) {
  if (d->state != CAS_T_IDLE) return;
  rem_elem(&P.idlel, d);
  P.workers--;
  P.idle--;
  d->state = CAS_T_REMOVED;
}
void move_wthread_to_apool(cas_thread_t* d) {
  if (d->state != CAS_T_IDLE) return;
  rem_elem(&P.idlel, d);
  add_elem(&P.busy, d);
  P.idle--;
  d->state = CAS_T_RUNNING;
}
void move_wthread_to_ipool(cas_thread_t* d) {
  if (d->state != CAS_T_RUNNING) return;
  rem_elem(&P.busy, d);
  add_elem(&P.idlel, d);
  P.idle++;
  d->state = CAS_T_IDLE;
}

// Takes the pool lock itself, so the caller must not already hold it; holding the queue lock is
// fine and keeps to the lock order.
bool removed(cas_thread_t* d) {
  pthread_mutex_lock(&P.lock);
  bool r = d->state == CAS_T_REMOVED;
  pthread_mutex_unlock(&P.lock);
  return r;
}

void* worker_routine(void* arg);

// One more worker; pool lock held.
int create_worker_thread(cas_thread_t** out) {
  pthread_attr_t attr;
  pthread_attr_t* use = nullptr;
  if (cas_cfg.thread_stack_size != 0) {
    if (pthread_attr_init(&attr) == 0) {
      if (pthread_attr_setstacksize(&attr, size_t(cas_cfg.thread_stack_size)) == 0) {
        use = &attr;
        if (cas_tr_info())
          tr_record_values_32_1(kCasTrace, CTP_STACK, uint32_t(cas_cfg.thread_stack_size));
      } else {
        // The attribute object was initialised but stays unused, and with use still null the later
        // clean-up would miss it.
        pthread_attr_destroy(&attr);
      }
    }
    if (!use) {
      // A size the threads library refuses: the default for the rest of the run.
      tr_record_values_32_1(kCasTrace, CTP_STACK_REFUSED, uint32_t(cas_cfg.thread_stack_size));
      cas_cfg.thread_stack_size = 0;
    }
  }
  auto* d = static_cast<cas_thread_t*>(std::calloc(1, sizeof(cas_thread_t)));
  if (!d) {
    if (use) pthread_attr_destroy(use);
    return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  }
  // The worker may run before it is in the pool: it finds itself idle only once added, which
  // happens below, still under the pool lock it would need to see its state.
  int rc = pthread_create(&d->tid, use, worker_routine, d);
  if (use) pthread_attr_destroy(use);
  if (rc != 0) {
    std::free(d);
    return cas_err(CAS_ETHREAD, CASM_THREAD, "pthread_create", rc);
  }
  // No thread joins a worker. Its end is reported through P.ended and ended_cv instead.
  pthread_detach(d->tid);
  add_wthread_to_ipool(d);
  if (out) *out = d;
  return CAS_OK;
}

// One idle worker less; pool lock held. The worker ends when it next looks at its state.
void destroy_worker_thread(cas_thread_t* d) {
  if (d->state != CAS_T_IDLE) return;
  rem_wthread_from_ipool(d);
  // A broadcast, because all idle workers sleep on the same condition: a single signal could wake
  // a different worker, which would go back to sleep and leave the removed one waiting.
  pthread_cond_broadcast(&Q.req_avail);
}

void* worker_routine(void* arg) {
  auto* d = static_cast<cas_thread_t*>(arg);
  pthread_mutex_lock(&Q.lock);
  for (;;) {
    // Tells the dispatcher that a worker is free, so it can hand on the next request or, if
    // nothing waits, shrink the pool.
    pthread_cond_signal(&Q.wakeup);
    bool leave = false;
    for (;;) {
      // Checked before the queue, so a worker already taken out of the pool does not pick up
      // another request.
      if (cas__stopping || removed(d)) {
        leave = true;
        break;
      }
      // Testing the count before sleeping means a signal sent while all workers were busy is not
      // missed: a returning worker sees the waiting request by itself.
      if (Q.waiting > 0) break;
      pthread_cond_wait(&Q.req_avail, &Q.lock);
    }
    if (leave) break;
    pthread_mutex_lock(&P.lock);
    move_wthread_to_apool(d);
    pthread_mutex_unlock(&P.lock);
    cas_request_t* r = nullptr;
    if (int rc = cas__dequeue_request(&r)) {
      cas__trace_error_pkg(rc, "cas__worker_routine");
    } else {
      pthread_cond_signal(&Q.space_avail);
      if (cas_tr_at(CAS_TR_INFO, {4, 8}))
        tr_record_values_32_1(kCasTrace, CTP_TAKEN, uint32_t(uintptr_t(d)), r->seq);
      // Serving may take long, so it runs without the queue lock. The worker uses its own copy of
      // the request, and the slot can be filled again meanwhile.
      pthread_mutex_unlock(&Q.lock);
      cas__serve_request(r);
      pthread_mutex_lock(&Q.lock);
      cas__cleanup_request(r);
    }
    pthread_mutex_lock(&P.lock);
    move_wthread_to_ipool(d);
    pthread_mutex_unlock(&P.lock);
  }
  pthread_mutex_unlock(&Q.lock);
  cas__thread_cleanup(d);
  return nullptr;
}

// Needs both locks, as the broadcast in destroy_worker_thread must not fall between a worker's
// check and its sleep. Each pass takes the head off the idle list, so the loop ends; busy workers
// are left alone.
void shrink_to_min() {
  while (P.idlel && P.workers > P.min) {
    destroy_worker_thread(P.idlel);
    if (cas_tr_at(CAS_TR_PERF, {7})) tr_record_values_32_1(kCasTrace, CTP_WORKER_REMOVED, P.workers);
  }
}

void* rqueue_dispatcher(void*) {
  pthread_mutex_lock(&Q.lock);
  // No request is served before the random generator is seeded.
  while (Q.seeded == 0 && !cas__stopping) pthread_cond_wait(&Q.seeded_cv, &Q.lock);
  if (cas_tr_info()) tr_record_id_1(kCasTrace, CTP_DISPATCH_SEEDED);
  while (!cas__stopping) {
    int64_t wait_ms;
    // A wake-up sent while the dispatcher was not yet waiting is lost, but the count still shows
    // the request and selects one of the shorter waits.
    if (Q.waiting > 0) {
      pthread_mutex_lock(&P.lock);
      bool idle = P.idle > 0;
      pthread_mutex_unlock(&P.lock);
      // With idle workers the wait is only a yield, so they can take the queue lock.
      wait_ms = idle ? 20 : 2000;
    } else {
      wait_ms = 30000;
    }
    timespec dl = deadline_ms(wait_ms);
    int w = pthread_cond_timedwait(&Q.wakeup, &Q.lock, &dl);
    if (cas__stopping) break;
    pthread_mutex_lock(&P.lock);
    if (Q.waiting > 0) {
      uint32_t oldest = Q.slots[Q.head].queued_at;
      // The pool grows when more than four requests wait or the oldest is over two seconds old:
      // queued at 100, it counts as late from 103, not at 102. At most one worker is added per
      // round, and only when none is idle.
      if (Q.waiting > 4 || oldest + 2 < now_s()) {
        if (P.idle == 0 && P.workers < P.max) {
          if (int rc = create_worker_thread(nullptr)) {
            if (cas_tr_err()) tr_record_strings_1(kCasTrace, CTP_FAILED, "cas__create_worker_thread", std::to_string(rc));
          } else if (cas_tr_at(CAS_TR_PERF, {7})) {
            tr_record_values_32_1(kCasTrace, CTP_WORKER_ADDED, P.workers);
          }
        }
      } else {
        while (P.idlel && Q.waiting < P.idle && P.workers > P.min) destroy_worker_thread(P.idlel);
      }
      pthread_mutex_unlock(&P.lock);
      // Wakes one worker per round. Further waiting requests are covered by the next rounds, which
      // come after at most 20 ms while workers are idle.
      pthread_cond_signal(&Q.req_avail);
      continue;
    }
    // Nothing waits: an idle tick or a wake-up by a worker going back to wait both bring the
    // pool back towards its minimum.
    (void)w;
    shrink_to_min();
    pthread_mutex_unlock(&P.lock);
  }
  pthread_mutex_unlock(&Q.lock);
  cas__thread_cleanup(&disp_thread);
  return nullptr;
}

}  // namespace

int cas__request_queue_init() {
  const char* call = nullptr;
  int rc = pthread_mutex_init(&Q.lock, nullptr);
  if (rc) call = "pthread_mutex_init";
  pthread_cond_t* conds[] = {&Q.req_avail, &Q.space_avail, &Q.wakeup, &Q.seeded_cv};
  // Counts the conditions that were created, so a failure part-way destroys just those. If the
  // mutex failed, the loop creates none and the mutex is not destroyed either.
  int made = 0;
  for (pthread_cond_t* c : conds) {
    if (call) break;
    if ((rc = cond_init(c)) != 0) {
      call = "pthread_cond_init";
      break;
    }
    ++made;
  }
  if (call) {
    feb_ERRID_CTS_THRDI_ER(FEB_POS, call, "pthread_cond_t", nullptr, 0);
    for (int i = 0; i < made; ++i) pthread_cond_destroy(conds[i]);
    if (std::strcmp(call, "pthread_mutex_init") != 0) pthread_mutex_destroy(&Q.lock);
    return cas_err(CAS_ETHREAD, CASM_THREAD, call, rc);
  }
  Q.size = uint32_t(cas_cfg.rqueue_size);
  Q.slots = static_cast<cas_request_t*>(std::calloc(Q.size, sizeof(cas_request_t)));
  if (!Q.slots) {
    feb_ERRID_CTS_QUE_ER(FEB_POS, "cas__request_queue_init", uint32_t(Q.size * sizeof(cas_request_t)));
    for (pthread_cond_t* c : conds) pthread_cond_destroy(c);
    pthread_mutex_destroy(&Q.lock);
    return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  }
  // Zero is a valid descriptor, so the zeroed slots need -1 to mean that they hold no socket.
  for (uint32_t i = 0; i < Q.size; ++i) Q.slots[i].socket = -1;
  // Head and tail are equal both when the ring is empty and when it is full; Q.waiting tells the
  // two apart.
  Q.head = Q.tail = Q.waiting = Q.inprogress = Q.seqctr = 0;
  Q.inprog = nullptr;
  return CAS_OK;
}

// Queues a connection with no frame; cas__serve_request then reads the request from the socket on
// the worker.
int cas__queue_request(int sock, int kind) {
  cas_buf_t none{};
  return cas__queue_request_frame(sock, kind, &none);
}

// Takes over the frame whether it succeeds or fails and leaves *frame empty. The socket is taken
// over only on success, when cas__cleanup_request closes it later; on failure it stays the
// caller's to close.
int cas__queue_request_frame(int sock, int kind, cas_buf_t* frame) {
  pthread_mutex_lock(&Q.lock);
  int rc = 0;
  if (Q.waiting == Q.size && cas_tr_info())
    tr_record_values_32_1(kCasTrace, CTP_QUEUE_FULL, Q.size);
  // Computed once, before the loop, so that wake-ups that find the queue still full do not extend
  // the total wait.
  timespec dl = deadline_ms(cas__queue_wait_ms);
  while (rc == 0 && Q.waiting == Q.size && !cas__stopping) {
    int w = pthread_cond_timedwait(&Q.space_avail, &Q.lock, &dl);
    // A timeout counts as failure only if the queue is still full; a slot freed at the last moment
    // is used.
    if (w == ETIMEDOUT && Q.waiting == Q.size)
      rc = cas_err(CAS_ETIMEOUT, CASM_TIMEOUT);
    else if (w != 0 && w != ETIMEDOUT)
      rc = cas_err(CAS_ETHREAD, CASM_THREAD, "pthread_cond_timedwait", w);
  }
  if (rc == 0 && cas__stopping) rc = cas_err(CAS_ETIMEOUT, CASM_TIMEOUT);
  if (rc) {
    pthread_mutex_unlock(&Q.lock);
    // The client learns that the server is busy: a bare header with return code 109.
    cas_xdata_t h{cas_wire::kMagic, cas_wire::kVersion, 0, 0, CAS_EBUSY, {0, 0, 0}, 0, nullptr};
    cas_buf_t b{};
    // Building and sending the busy reply may set an error of its own, so the one describing the
    // failure is kept aside and put back for the caller.
    cu_error_t* saved = nullptr;
    cu_get_error_1(&saved);
    if (cas__marshal_xdata(&h, &b) == 0) cas__send_data(sock, &b);
    cas_buf_free(&b);
    if (saved) {
      cu_aset_error_1(saved->cu_error_id, saved->cu_qerb_id, saved->cu_msg_cat, saved->cu_msg_set,
                      saved->cu_msg_num, saved->cu_msg_default, saved->cu_args, saved->cu_arg_cnt);
      cu_rel_error_1(saved);
    }
    cas__safe_free(frame->value, frame->length);
    *frame = cas_buf_t{};
    return rc;
  }
  cas_request_t& s = Q.slots[Q.tail];
  s.seq = ++Q.seqctr;
  s.queued_at = now_s();
  s.counter = 0;
  s.socket = sock;
  s.kind = kind;
  s.frame = *frame;
  *frame = cas_buf_t{};
  s.state = 1;
  Q.waiting++;
  // The index wraps at the end of the ring: with 8 slots, 7 is followed by 0.
  Q.tail = (Q.tail + 1) % Q.size;
  if (cas_tr_at(CAS_TR_INFO, {4, 8}))
    tr_record_values_32_1(kCasTrace, CTP_QUEUED, s.seq, uint32_t(sock), uint32_t(kind), 1u);
  pthread_cond_signal(&Q.wakeup);
  pthread_mutex_unlock(&Q.lock);
  return CAS_OK;
}

// The caller holds the queue lock and has checked that Q.waiting is above zero. Memory is
// allocated before anything changes, so on failure the request simply stays at the head of the
// queue.
int cas__dequeue_request(cas_request_t** out) {
  auto* r = static_cast<cas_request_t*>(std::malloc(sizeof(cas_request_t)));
  if (!r) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  cas_request_t& s = Q.slots[Q.head];
  *r = s;
  r->state = 2;
  add_elem(&Q.inprog, r);
  Q.inprogress++;
  // The copy now owns the socket and the frame; clearing the slot keeps a later pass over the
  // slots from releasing them a second time.
  std::memset(&s, 0, sizeof s);
  s.socket = -1;
  Q.waiting--;
  Q.head = (Q.head + 1) % Q.size;
  *out = r;
  return CAS_OK;
}

// Called with the queue lock held, since it changes the in-progress list. If cas__serve_request
// took the frame, it emptied r->frame, so the buffer is not freed twice.
void cas__cleanup_request(cas_request_t* r) {
  rem_elem(&Q.inprog, r);
  Q.inprogress--;
  if (r->socket >= 0) close(r->socket);
  cas__safe_free(r->frame.value, r->frame.length);
  std::memset(r, 0, sizeof *r);
  std::free(r);
}

void cas__queue_drop_requests() {
  // Requests being served are only shut down, which ends a worker's blocking read or write on the
  // socket. Closing stays with cas__cleanup_request, because a descriptor closed here could be
  // reused and then closed again by the worker.
  for (cas_request_t* r = Q.inprog; r; r = r->next)
    if (r->socket >= 0) shutdown(r->socket, SHUT_RDWR);
  // Waiting requests have no worker to clean up after them, so their sockets are closed and their
  // frames freed here.
  for (uint32_t i = 0, k = Q.head; i < Q.waiting; ++i, k = (k + 1) % Q.size) {
    cas_request_t& s = Q.slots[k];
    if (s.socket >= 0) {
      shutdown(s.socket, SHUT_RDWR);
      close(s.socket);
      s.socket = -1;
    }
    cas__safe_free(s.frame.value, s.frame.length);
    s.frame = cas_buf_t{};
  }
  Q.waiting = 0;
}

// Each sleeper rechecks cas__stopping when it wakes, so the flag must be set before this call;
// otherwise the threads would go back to waiting.
void cas__queue_wake_all() {
  pthread_cond_broadcast(&Q.req_avail);
  pthread_cond_broadcast(&Q.space_avail);
  pthread_cond_broadcast(&Q.wakeup);
  pthread_cond_broadcast(&Q.seeded_cv);
}

int cas__start_dispatcher_thread() {
  // The new thread begins by taking the queue lock, so it cannot run on until its count and state
  // are recorded below.
  pthread_mutex_lock(&Q.lock);
  int rc = pthread_create(&disp_thread.tid, nullptr, rqueue_dispatcher, nullptr);
  if (rc == 0) rc = pthread_detach(disp_thread.tid) == 0 ? 0 : -1;
  if (rc != 0) {
    pthread_mutex_unlock(&Q.lock);
    return thread_error(rc == -1 ? "pthread_detach" : "pthread_create", rc,
                        "cas__start_dispatcher_thread");
  }
  Q.dispatchers++;
  pthread_mutex_lock(&P.lock);
  disp_thread.state = CAS_T_RUNNING;
  pthread_mutex_unlock(&P.lock);
  pthread_mutex_unlock(&Q.lock);
  if (cas_tr_info()) tr_record_id_1(kCasTrace, CTP_DISPATCHER);
  return CAS_OK;
}

int cas__thread_pool_init() {
  int rc = pthread_mutex_init(&P.lock, nullptr);
  const char* call = rc ? "pthread_mutex_init" : nullptr;
  if (!call && (rc = cond_init(&P.ended_cv)) != 0) {
    call = "pthread_cond_init";
    pthread_mutex_destroy(&P.lock);
  }
  if (call) {
    feb_ERRID_CTS_THRDI_ER(FEB_POS, call, "pthread_mutex_t", nullptr, 0);
    return cas_err(CAS_ETHREAD, CASM_THREAD, call, rc);
  }
  if (cas_cfg.thpool_max == 0) cas_cfg.thpool_max = 10;
  // A minimum that is zero or above the maximum becomes 1: a minimum of 20 with a maximum of 8
  // gives 1 and 8.
  if (cas_cfg.thpool_min == 0 || cas_cfg.thpool_min > cas_cfg.thpool_max) cas_cfg.thpool_min = 1;
  P.max = uint32_t(cas_cfg.thpool_max);
  P.min = uint32_t(cas_cfg.thpool_min);
  P.workers = P.ended = P.idle = 0;
  P.busy = P.idlel = nullptr;
  return CAS_OK;
}

int cas__start_worker_threads() {
  pthread_mutex_lock(&P.lock);
  // The pool lock is held throughout, so a new worker cannot get past its first look at its state,
  // and its descriptor stays valid for the trace.
  for (uint32_t i = 0; i < P.min; ++i) {
    cas_thread_t* d = nullptr;
    if (create_worker_thread(&d) != 0) {
      cu_clear_error_1();
      break;
    }
    if (cas_tr_info()) tr_record_values_64_1(kCasTrace, CTP_WORKER, uint64_t(d->tid));
  }
  uint32_t n = P.workers;
  pthread_mutex_unlock(&P.lock);
  // Fewer workers than the minimum is accepted, and the error of the failed creation has been
  // cleared; only a pool with no worker at all stops the start.
  if (n == 0) {
    feb_ERRID_CTS_THRD_ER(FEB_POS, "pthread_create", 0, "cas__start_worker_threads");
    return cas_err(CAS_ETHREAD, CASM_MIN_WORKERS);
  }
  return CAS_OK;
}

// Both numbers are read under one lock and so belong to the same moment. Either pointer may be
// null.
void cas__pool_counts(uint32_t* workers, uint32_t* idle) {
  pthread_mutex_lock(&P.lock);
  if (workers) *workers = P.workers;
  if (idle) *idle = P.idle;
  pthread_mutex_unlock(&P.lock);
}

void cas__thread_cleanup(cas_thread_t* d) {
  pthread_mutex_lock(&P.lock);
  bool worker = d != &main_thread && d != &disp_thread;
  // A worker leaving because of the shutdown is still on a pool list, so its descriptor is kept,
  // marked ended and counted. One removed earlier is on no list and can be freed. The main and
  // dispatcher descriptors are not counted as workers.
  if (d->state != CAS_T_REMOVED) {
    if (worker) P.ended++;
    d->state = CAS_T_ENDED;
  } else {
    std::memset(d, 0, sizeof *d);
    std::free(d);
  }
  pthread_cond_broadcast(&P.ended_cv);
  pthread_mutex_unlock(&P.lock);
}
