// The daemon's shared core state: the flag word, the two descriptor-handler tables with their
// select masks, the signal state and the three work queues that the control loop drains.
//
// Everything here belongs to the main thread; the signal catchers touch only the caught flags,
// the signal counters and the self-pipe.
#pragma once

#include <signal.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>

// ---- qord_flags --------------------------------------------------------------------------
// The daemon's 32-bit flag word. The bits the spine sets or reads; other module groups add
// theirs here so that no two groups take the same bit.
enum : uint32_t {
  QF_MODE_SR = 0x1,              // peer-domain mode
  QF_MODE_DD = 0x2,              // distinguished daemon of a management domain
  QF_MODE_MN = 0x4,              // managed node
  QF_REMOTE_CLIENTS = 0x8,       // TCP clients accepted
  QF_STOP_NORMAL = 0x20,         // normal stop requested by the process controller
  QF_STOP_FORCED = 0x40,         // forced stop requested
  QF_IMMED_OBSV = 0x80,          // immediate observation pending
  QF_AWAKE_Q = 0x100,            // awake queue not empty
  QF_QRY_AWAKE_Q = 0x200,        // query-awake queue not empty
  QF_PEER_MEMBER = 0x400,        // member of the peer domain
  QF_GS_CONNECTED = 0x800,       // connected to group services
  QF_COMM_ENABLED = 0x1000,      // client and resource-manager servers open
  QF_SEC_THREAD = 0x80000,       // security thread running
  QF_UTIL_MEASURE = 0x100000,    // utilization measurement interval running
  QF_NO_SELECT_WAIT = 0x200000,  // skip select on the next pass
  QF_NLM_ASSIGN = 0x400000,      // assign configured nodes to class node maps
  QF_PRM_INIT = 0x800000,        // reliable peer messaging initialised once
  QF_MSGAUTH_REQUIRED = 0x1000000,
  QF_MSGAUTH_DISABLED = 0x2000000,
};
extern uint32_t qord_flags;

// ---- descriptor-handler tables -----------------------------------------------------------
// One row per descriptor select() can watch (FD_SETSIZE), indexed by descriptor. A row's
// argument is whatever its registrant wants handed back (a descriptor, a connection block);
// pointer-sized on this build.
constexpr int QORD_MAX_FDS = FD_SETSIZE;
typedef void (*soc_handler_t)(uintptr_t arg);
struct soc_call_row {
  uintptr_t arg;
  soc_handler_t handler;
};
extern soc_call_row soc_call_tbl[QORD_MAX_FDS];
extern soc_call_row wsoc_call_tbl[QORD_MAX_FDS];
extern fd_set read_select_mask;
extern fd_set write_select_mask;
extern int highest_fd;  // highest descriptor registered for reading (-1: none)
extern int num_wfds;    // descriptors in the write set

// The handler of an empty row: traces its argument.
void null_func(uintptr_t arg);
// Puts {descriptor, null_func} into every row of both tables and clears both masks.
void init_call_tables();

// REQUIRES: main thread; 0 <= fd < 256 (an internal assertion otherwise).
// Registers `handler(arg)` as the read handler of fd.
void add_read_select(int fd, uintptr_t arg, soc_handler_t handler);
// REQUIRES: fd registered for reading (internal assertion otherwise). Clears the row and the
// bit, and lowers highest_fd to the highest descriptor still holding a real handler.
void free_read_select(int fd);
// Registers / removes a write handler; removing an unregistered descriptor does nothing.
void add_write_select(int fd, uintptr_t arg, soc_handler_t handler);
void free_write_select(int fd);
// Waits (when `block`, else only looks) with `mask` as the thread's signal mask until a
// registered descriptor is ready, and fills rset and wset (wset may be null: no write
// handlers then) with the ready ones as select would, *nfds with the highest of them + 1.
// Returns the count of set bits, or -1 with errno (EINTR when a signal ended the wait).
int wait_ready(fd_set* rset, fd_set* wset, int* nfds, bool block, const sigset_t* mask);
// A command has gone to a local manager: the next wait looks for its answer for a short while
// before it sleeps.
void qord_answer_due();
// An answer has gone to a client: the next wait looks for the client's next request for a short
// while before it sleeps, as long as the waits after answers have mostly been that short.
void qord_answer_sent();

// ---- signals -----------------------------------------------------------------------------
extern sigset_t signal_mask;  // {SIGALRM, SIGTERM, SIGCHLD}
extern int dsig_pfds[2];      // self-pipe: read end, write end
extern volatile sig_atomic_t caught_alrm;
extern volatile sig_atomic_t caught_term;
extern volatile sig_atomic_t caught_chld;
extern volatile uint32_t signal_count;
extern volatile uint32_t signal_caught_count;

// ---- work queues -------------------------------------------------------------------------
// A queued object embeds a qord_qlink and is found back from it by its owner
// (qord_container_of). An object is on at most one of these queues through one link; owners
// keep their own on-queue flag so they never append twice.
struct qord_qlink {
  qord_qlink* next;
};
struct qord_queue {
  qord_qlink* head;
  qord_qlink* tail;
};
void qord_enqueue(qord_queue* q, qord_qlink* link);
// Detaches the whole list (head first) and leaves the queue empty.
qord_qlink* qord_dequeue_all(qord_queue* q);
inline bool qord_queue_empty(const qord_queue* q) { return q->head == nullptr; }

#define qord_container_of(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

extern qord_queue routing_queue;   // command groups ready for routing
extern qord_queue response_queue;  // connections with responses to send
extern qord_queue command_queue;   // resource managers with commands to send
// Writes the commands queued for resource managers (also those queued meanwhile).
void qord_send_commands();

// ---- options -----------------------------------------------------------------------------
extern char peer_group_name[64];
extern double redir_delay_SR;
extern unsigned shm_alloc_size;

// ---- exit --------------------------------------------------------------------------------
// exit(status) when status is 0 or the core-signal set-up has not run; abort() otherwise.
[[noreturn]] void qord_exit(int status);
extern bool core_signals_set;
// The test hook: when set, qord_exit calls it instead of exit/abort (it must not return).
extern void (*qord_exit_hook)(int status, bool would_abort);

// ---- locale ------------------------------------------------------------------------------
// The daemon's own locale description, built once at start and copied into the commands the
// daemon builds for resource managers. Layout (host byte order, see qord_locale.cpp):
// u32 total length (a multiple of 4), u32 version 1, then seven NUL-terminated texts: code
// set, LC_CTYPE, LC_COLLATE, LC_TIME, LC_NUMERIC, LC_MONETARY, LC_MESSAGES, zero padding.
extern uint8_t* daemon_locale_info;
extern uint32_t daemon_locale_info_len;
// Builds daemon_locale_info from the common utilities' locale information; a failure is an
// internal assertion.
void build_daemon_locale_info();

// ---- the loop's pass counter and the daemon's start ------------------------------------------
extern uint64_t ctrl_loop_passes;
