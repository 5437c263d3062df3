#include "qord/spine/qord_spine.h"

#include <cstdlib>

#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.6";

uint32_t qord_flags;
qord_hooks_t qord_hook;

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
}

void add_read_select(int fd, uintptr_t arg, soc_handler_t handler) {
  QORD_ASSERT(fd >= 0 && fd < QORD_MAX_FDS, fd, 0, "add_read_select: descriptor");
  FD_SET(fd, &read_select_mask);
  if (fd > highest_fd) highest_fd = fd;
  soc_call_tbl[fd] = {arg, handler};
}

void free_read_select(int fd) {
  QORD_ASSERT(fd >= 0 && fd < QORD_MAX_FDS && FD_ISSET(fd, &read_select_mask), fd, 0,
              "free_read_select: not registered");
  FD_CLR(fd, &read_select_mask);
  soc_call_tbl[fd] = {uintptr_t(fd), null_func};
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
}

void free_write_select(int fd) {
  if (fd < 0 || fd >= QORD_MAX_FDS || !FD_ISSET(fd, &write_select_mask)) return;
  FD_CLR(fd, &write_select_mask);
  num_wfds--;
  wsoc_call_tbl[fd] = {uintptr_t(fd), null_func};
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
