#include "qord/spine/qord_spine.h"

#include <errno.h>
#include <sched.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/qk/follow.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.6";

uint32_t qord_flags;

soc_call_row soc_call_tbl[QORD_MAX_FDS];
soc_call_row wsoc_call_tbl[QORD_MAX_FDS];
fd_set read_select_mask;
fd_set write_select_mask;
int highest_fd = -1;
int num_wfds;

sigset_t signal_mask;
int dsig_pfds[2] = {-1, -1};
volatile sig_atomic_t caught_alrm;
volatile sig_atomic_t caught_term;
volatile sig_atomic_t caught_chld;
volatile uint32_t signal_count;
volatile uint32_t signal_caught_count;

qord_queue routing_queue;
qord_queue response_queue;
qord_queue command_queue;

char peer_group_name[64] = "qor_peers";
double redir_delay_SR = 1.0;
unsigned shm_alloc_size;

bool core_signals_set;
void (*qord_exit_hook)(int status, bool would_abort);

// ---- the wait set ------------------------------------------------------------------------
// The masks say what the loop waits for; an epoll set mirrors them so that a wait costs the
// kernel only the descriptors that became ready, not a poll of every registered one. Each
// registration change is applied to the set at once: a descriptor's owner frees it before
// closing it, so the set never holds a closed descriptor's stale entry.

namespace {

int wait_set_fd = -1;
uint8_t wait_set_armed[QORD_MAX_FDS];  // what the set holds per descriptor: 1 read, 2 write
// Descriptors the set cannot hold (regular files and the like): select reports them ready at
// all times, and so does the wait.
fd_set always_ready;
int num_always_ready;

constexpr uint8_t kArmRead = 1, kArmWrite = 2;

// A local manager answers a command within a few tens of microseconds. Falling asleep for that
// long and being woken again costs about as much as the wait itself, and the client waits
// through both, so the loop looks again and again for so long (qk::kFollowLookNs) before it
// sleeps. Only after a command went out, and while such looks pay (common/qk/follow.h): an idle
// daemon still sleeps at once, and so does one whose looks lose their processor.
bool answer_due;
qk::FollowGate answer_gate;

// What follows an answer to a client, in the same way.
bool answer_sent;
qk::FollowGate follow_gate;

struct Look {
  int n;      // the number ready, 0 for none (the caller then sleeps), -1 as the wait's error
  bool lost;  // the look lost its processor on the way
};

// Looks without sleeping from `start` until something is ready or kFollowLookNs have passed.
Look look_until(epoll_event* evs, const sigset_t* mask, int64_t start) {
  int64_t last = start;
  bool gap = false;
  for (;;) {
    int n = epoll_pwait(wait_set_fd, evs, QORD_MAX_FDS, 0, mask);
    int64_t now = qk::mono_ns();
    gap |= now - last > qk::kFollowGapNs;
    last = now;
    if (n != 0 || now - start >= qk::kFollowLookNs) return {n, gap};
  }
}

void open_wait_set() {
  wait_set_fd = epoll_create1(EPOLL_CLOEXEC);
  QORD_ASSERT(wait_set_fd >= 0, uint32_t(errno), 0, "epoll_create1");
  std::memset(wait_set_armed, 0, sizeof wait_set_armed);
  FD_ZERO(&always_ready);
  num_always_ready = 0;
}

void set_always_ready(int fd, bool on) {
  if (on == bool(FD_ISSET(fd, &always_ready))) return;
  if (on) {
    FD_SET(fd, &always_ready);
    ++num_always_ready;
  } else {
    FD_CLR(fd, &always_ready);
    --num_always_ready;
  }
}

// Brings the set in line with the masks for fd. `renew` re-adds a descriptor the set is
// believed to hold: a new registration may name a descriptor number whose earlier file was
// closed (and so left the set) without being freed first.
void arm(int fd, bool renew) {
  if (wait_set_fd < 0) open_wait_set();
  uint8_t want = uint8_t((FD_ISSET(fd, &read_select_mask) ? kArmRead : 0) |
                         (FD_ISSET(fd, &write_select_mask) ? kArmWrite : 0));
  uint8_t& have = wait_set_armed[fd];
  if (want == have && !renew) return;
  if (want == 0) {
    epoll_ctl(wait_set_fd, EPOLL_CTL_DEL, fd, nullptr);  // gone already when closed: no matter
    have = 0;
    set_always_ready(fd, false);
    return;
  }
  epoll_event ev{};
  ev.events = ((want & kArmRead) ? uint32_t(EPOLLIN) : 0u) | ((want & kArmWrite) ? uint32_t(EPOLLOUT) : 0u);
  ev.data.fd = fd;
  int op = have ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int r = epoll_ctl(wait_set_fd, op, fd, &ev);
  if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) r = epoll_ctl(wait_set_fd, EPOLL_CTL_ADD, fd, &ev);
  if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) r = epoll_ctl(wait_set_fd, EPOLL_CTL_MOD, fd, &ev);
  set_always_ready(fd, r != 0 && errno == EPERM);
  have = want;
}

}  // namespace

void qord_answer_due() { answer_due = true; }

void qord_answer_sent() { answer_sent = true; }

int wait_ready(fd_set* rset, fd_set* wset, int* nfds, bool block, const sigset_t* mask) {
  FD_ZERO(rset);
  if (wset) FD_ZERO(wset);
  *nfds = 0;
  if (wait_set_fd < 0) open_wait_set();
  epoll_event evs[QORD_MAX_FDS];
  bool wait = block && num_always_ready == 0;
  // The gate that learns from this wait: a manager's answer's when one is due (what follows an
  // answer to a client is learnt only when none is), none where the loop must not look.
  qk::FollowGate* gate = nullptr;
  if (wait && (answer_due || answer_sent) && qk::may_look())
    gate = answer_due ? &answer_gate : &follow_gate;
  answer_due = false;
  answer_sent = false;
  int64_t start = gate ? qk::mono_ns() : 0;
  Look look{0, false};
  if (gate && gate->look()) look = look_until(evs, mask, start);
  int n = look.n;
  if (n == 0) n = epoll_pwait(wait_set_fd, evs, QORD_MAX_FDS, wait ? -1 : 0, mask);
  if (n < 0) return -1;
  if (gate) {
    bool looked = gate->look();
    gate->waited(look.lost                                   ? qk::FollowWait::kLost
                 : qk::mono_ns() - start < qk::kFollowLookNs ? qk::FollowWait::kSoon
                                                             : qk::FollowWait::kLate);
    if (gate->look() != looked)
      QTRC(TRC_CCI, "cci: looking for %s: %s%s\n",
           gate == &answer_gate ? "a manager's answer" : "a client's next request after an answer",
           looked ? "off" : "on", look.lost ? " (the look lost its processor)" : "");
  }
  int count = 0;
  auto mark = [&](int fd, bool rd, bool wr) {
    if (rd && FD_ISSET(fd, &read_select_mask) && !FD_ISSET(fd, rset)) {
      FD_SET(fd, rset);
      ++count;
    }
    if (wr && wset && FD_ISSET(fd, &write_select_mask) && !FD_ISSET(fd, wset)) {
      FD_SET(fd, wset);
      ++count;
    }
    if ((rd || wr) && fd >= *nfds) *nfds = fd + 1;
  };
  for (int i = 0; i < n; ++i) {
    int fd = evs[i].data.fd;
    if (fd < 0 || fd >= QORD_MAX_FDS) continue;
    uint32_t e = evs[i].events;
    // What select counts as readable and as writable.
    mark(fd, e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR), e & (EPOLLOUT | EPOLLERR));
  }
  for (int fd = 0; num_always_ready > 0 && fd < QORD_MAX_FDS; ++fd)
    if (FD_ISSET(fd, &always_ready)) mark(fd, true, true);
  return count;
}

void null_func(uintptr_t arg) { trc_printf("main: null_func(0x%08x)\n", unsigned(arg)); }

void init_call_tables() {
  for (int i = 0; i < QORD_MAX_FDS; ++i) {
    soc_call_tbl[i] = {uintptr_t(i), null_func};
    wsoc_call_tbl[i] = {uintptr_t(i), null_func};
  }
  FD_ZERO(&read_select_mask);
  FD_ZERO(&write_select_mask);
  highest_fd = -1;
  num_wfds = 0;
  // The set is made with the first registration: the daemon closes every descriptor it holds
  // when it detaches, after the tables are filled and before anything is registered.
  wait_set_fd = -1;
  std::memset(wait_set_armed, 0, sizeof wait_set_armed);
  FD_ZERO(&always_ready);
  num_always_ready = 0;
}

void add_read_select(int fd, uintptr_t arg, soc_handler_t handler) {
  QORD_ASSERT(fd >= 0 && fd < QORD_MAX_FDS, fd, 0, "add_read_select: descriptor");
  FD_SET(fd, &read_select_mask);
  if (fd > highest_fd) highest_fd = fd;
  soc_call_tbl[fd] = {arg, handler};
  arm(fd, true);
}

void free_read_select(int fd) {
  QORD_ASSERT(fd >= 0 && fd < QORD_MAX_FDS && FD_ISSET(fd, &read_select_mask), fd, 0,
              "free_read_select: not registered");
  FD_CLR(fd, &read_select_mask);
  soc_call_tbl[fd] = {uintptr_t(fd), null_func};
  arm(fd, false);
  if (fd == highest_fd) {
    int h = fd - 1;
    while (h >= 0 && soc_call_tbl[h].handler == null_func) --h;
    highest_fd = h;
  }
}

void add_write_select(int fd, uintptr_t arg, soc_handler_t handler) {
  QORD_ASSERT(fd >= 0 && fd < QORD_MAX_FDS, fd, 0, "add_write_select: descriptor");
  if (!FD_ISSET(fd, &write_select_mask)) {
    FD_SET(fd, &write_select_mask);
    num_wfds++;
  }
  wsoc_call_tbl[fd] = {arg, handler};
  arm(fd, true);
}

void free_write_select(int fd) {
  if (fd < 0 || fd >= QORD_MAX_FDS || !FD_ISSET(fd, &write_select_mask)) return;
  FD_CLR(fd, &write_select_mask);
  num_wfds--;
  wsoc_call_tbl[fd] = {uintptr_t(fd), null_func};
  arm(fd, false);
}

void qord_enqueue(qord_queue* q, qord_qlink* link) {
  link->next = nullptr;
  if (q->tail)
    q->tail->next = link;
  else
    q->head = link;
  q->tail = link;
}

qord_qlink* qord_dequeue_all(qord_queue* q) {
  qord_qlink* h = q->head;
  q->head = q->tail = nullptr;
  return h;
}

void qord_send_commands() {
  while (!qord_queue_empty(&command_queue)) {
    qord_qlink* l = qord_dequeue_all(&command_queue);
    QORD_ASSERT(qord_hook.rm_send_commands != nullptr, 0, 0, "command queue without a sender");
    while (l) {
      qord_qlink* next = l->next;
      qord_hook.rm_send_commands(l);
      l = next;
    }
  }
}

void qord_exit(int status) {
  bool would_abort = status != 0 && core_signals_set;
  if (qord_exit_hook != nullptr) qord_exit_hook(status, would_abort);
  if (would_abort) abort();
  exit(status);
}
