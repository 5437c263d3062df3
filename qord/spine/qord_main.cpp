/*
 * Brings the daemon up in a fixed order and then runs its control loop until a stop request ends
 * the process through qord_exit. A signal reaches the loop twice over: its catcher sets a flag
 * that the pass tests after waiting, and writes a self-pipe whose read end the loop waits on. A
 * pass waits, acts on the flags, runs the handlers of ready descriptors, then empties the wake-up,
 * routing and response queues. Other parts are called through qord_hook entries; an optional one
 * is skipped when null, while the router and the response sender are asserted once their queue
 * holds work.
 */
#include "qord/spine/qord_main.h"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/dae/dae.h"
#include "platform/cu/cu_msg.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_sockprune.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.21";

uint64_t ctrl_loop_passes;

namespace {

// The thread's mask while the loop waits: the signals the daemon catches let in (none before
// their catchers are set), all else as it was.
sigset_t loop_wait_mask;
// False until a mask has been taken, so a pass run without setup_signals still computes one before
// it waits. setup_signals takes it again after blocking the signals.
bool loop_wait_mask_known;

// With a null set pthread_sigmask only reports the current mask, so nothing is blocked or released
// here. Signals blocked for other reasons stay blocked during the wait.
void note_loop_wait_mask() {
  pthread_sigmask(SIG_BLOCK, nullptr, &loop_wait_mask);
  for (int sig : {SIGALRM, SIGTERM, SIGCHLD})
    if (sigismember(&signal_mask, sig) == 1) sigdelset(&loop_wait_mask, sig);
  loop_wait_mask_known = true;
}

// Takes the error as an argument rather than reading errno, because pthread_sigmask returns its
// error code instead of setting errno.
[[noreturn]] void syscall_fail(const char* call, int err) {
  log_syscall_err(QORD_POS, call, err);
  qord_exit(1);
}

// ---- signals -----------------------------------------------------------------------------

// The catchers only count, set their flag and wake the loop; the first signal since the pipe
// was drained writes the pipe once.
void note_signal(volatile sig_atomic_t* flag) {
  // The interrupted code may be about to test errno, and write can change it, so the old value is
  // put back on the way out.
  int saved = errno;
  signal_count = signal_count + 1;
  signal_caught_count = signal_caught_count + 1;
  *flag = 1;
  // Three signals before the pipe is drained raise the count to 3 but write one word. The word
  // only makes the pipe readable; dsig_read discards its value.
  if (signal_caught_count == 1) {
    uint32_t word = signal_count;
    ssize_t n = write(dsig_pfds[1], &word, sizeof word);
    if (n != ssize_t(sizeof word)) log_assert(QORD_POS, uint32_t(n), uint32_t(errno), "dsig");
  }
  errno = saved;
}

void catch_alrm(int) { note_signal(&caught_alrm); }
void catch_term(int) { note_signal(&caught_term); }
void catch_chld(int) { note_signal(&caught_chld); }

// Each call takes one signal off the count and leaves the pipe unread while more remain: from a
// count of 3, two calls return early and the third drains. Draining only at zero matches
// note_signal, which writes again when the count goes from 0 to 1.
void dsig_read(uintptr_t) {
  signal_caught_count = signal_caught_count - 1;
  if (signal_caught_count > 0) return;
  char buf[256];
  // Reads until the pipe reports that it is empty, which relies on the read end being
  // non-blocking. End of file or any other error ends the daemon.
  for (;;) {
    ssize_t n = read(dsig_pfds[0], buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    log_assert(QORD_POS, uint32_t(n), uint32_t(errno), "dsig_read");
  }
}

void setup_signal_pipe() {
  if (pipe(dsig_pfds) != 0) syscall_fail("pipe", errno);
  // The loop's handler tables are indexed by descriptor, so a number at or past the limit is
  // refused before it is registered.
  QORD_ASSERT(dsig_pfds[0] < QORD_MAX_FDS, dsig_pfds[0], dsig_pfds[1], "signal pipe descriptor");
  for (int fd : dsig_pfds) {
    // A program started by exec does not inherit the pipe, so it can neither wake the loop nor
    // hold the pipe open.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) syscall_fail("fcntl", errno);
  }
  int fl = fcntl(dsig_pfds[0], F_GETFL);
  if (fl < 0 || fcntl(dsig_pfds[0], F_SETFL, fl | O_NONBLOCK) != 0) syscall_fail("fcntl", errno);
  // A full pipe must never block a catcher.
  fl = fcntl(dsig_pfds[1], F_GETFL);
  if (fl < 0 || fcntl(dsig_pfds[1], F_SETFL, fl | O_NONBLOCK) != 0) syscall_fail("fcntl", errno);
  add_read_select(dsig_pfds[0], 0, dsig_read);
}

void setup_signals() {
  // With SIGPIPE ignored, writing to a closed connection fails with EPIPE instead of killing the
  // daemon.
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&signal_mask);
  sigaddset(&signal_mask, SIGALRM);
  sigaddset(&signal_mask, SIGTERM);
  sigaddset(&signal_mask, SIGCHLD);
  struct {
    int sig;
    void (*fn)(int);
    int flags;
  } catchers[] = {{SIGALRM, catch_alrm, SA_RESTART},
                  {SIGTERM, catch_term, SA_RESTART},
                  {SIGCHLD, catch_chld, SA_RESTART | SA_NOCLDSTOP}};
  for (auto& c : catchers) {
    struct sigaction sa {};
    sa.sa_handler = c.fn;
    // All three signals are held off while one catcher runs, so on this thread the counter updates
    // in note_signal cannot interrupt each other.
    sa.sa_mask = signal_mask;
    sa.sa_flags = c.flags;
    if (sigaction(c.sig, &sa, nullptr) != 0) syscall_fail("sigaction", errno);
  }
  // From here on this thread takes the signals only inside the loop's wait. Threads it creates
  // later inherit the blocked mask.
  int r = pthread_sigmask(SIG_BLOCK, &signal_mask, nullptr);
  if (r != 0) syscall_fail("pthread_sigmask", r);
  note_loop_wait_mask();
}

}  // namespace

// The pipe must exist first, because a catcher may write to it as soon as it is installed.
void setup_signal_handling() {
  setup_signal_pipe();
  setup_signals();
}

namespace {

// ---- start-up steps ----------------------------------------------------------------------

void open_comm_interfaces() {
  if (qord_hook.obsv_init) qord_hook.obsv_init();
  cci_prune_client_sock_files(3600);
  if (qord_hook.cci_open_unix) qord_hook.cci_open_unix();
  // TCP needs both the -r option and its hook; the Unix side needs only its hook.
  if ((qord_flags & QF_REMOTE_CLIENTS) && qord_hook.cci_open_tcp) qord_hook.cci_open_tcp(0);
  if (qord_hook.rmc_open_server) qord_hook.rmc_open_server();
  qord_flags |= QF_COMM_ENABLED;
  if (qord_hook.shm_reclaim) qord_hook.shm_reclaim();
  if (qord_hook.rmc_check_locks) qord_hook.rmc_check_locks(0);
}

// The template's argument field takes a C string, so the letter gets a terminator: an unknown -x
// is logged as "x".
void bad_option(char opt) {
  char text[2] = {opt, 0};
  log_error(QORD_2610_100_ER, QORD_POS, text);
}

}  // namespace

// ---- options -----------------------------------------------------------------------------

void qord_parse_options(int argc, char** argv) {
  // Silences getopt's own messages, since bad options are logged here. Resetting optind lets the
  // function parse another argument vector in the same process.
  opterr = 0;
  optind = 1;
  int c;
  // The leading colon makes getopt return ':' for a missing argument and '?' for an unknown
  // letter. Both are logged and parsing goes on, so a bad option does not stop the start.
  while ((c = getopt(argc, argv, ":R:T:d:mMrs:")) != -1) {
    switch (c) {
      case 'R': {
        char* end = nullptr;
        double d = std::strtod(optarg, &end);
        // 2.5 is taken as given; 0, -2 or text that is not a number falls back to 1.0.
        redir_delay_SR = (end != optarg && d > 0) ? d : 1.0;
        break;
      }
      case 'T':
        std::snprintf(peer_group_name, sizeof peer_group_name, "%s", optarg);
        break;
      case 'd':
        if (set_initial_trace_level(optarg) != 0) log_error(QORD_2610_100_ER, QORD_POS, optarg);
        break;
      case 'm':
        qord_flags |= QF_MSGAUTH_REQUIRED;
        break;
      case 'M':
        qord_flags |= QF_MSGAUTH_DISABLED;
        break;
      case 'r':
        qord_flags |= QF_REMOTE_CLIENTS;
        break;
      case 's':
        shm_alloc_size = unsigned(std::strtoul(optarg, nullptr, 10));
        break;
      case ':':
      case '?':
      default:
        bad_option(char(optopt));
        break;
    }
  }
}

// ---- core signals and limits -------------------------------------------------------------

void set_core_signals() {
  // An ignored signal stays ignored across exec, so the default actions are set explicitly rather
  // than assumed.
  for (int sig : {SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  core_signals_set = true;
  // Every limit as high as it goes. A resource the system will not lift to unlimited (the
  // open-file limit is capped by the kernel) gets its soft limit raised to its hard maximum;
  // a failure for one resource does not keep the others from being raised.
  for (int r = 0; r <= 10; ++r) {
#if defined(__SANITIZE_ADDRESS__)
    // An address-sanitizer build reserves terabytes of shadow memory; a core file of that
    // would take the machine's disk and minutes, so such a build keeps core files off.
    if (r == RLIMIT_CORE) continue;
#endif
    struct rlimit inf = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(__rlimit_resource(r), &inf) == 0) continue;
    struct rlimit cur {};
    if (getrlimit(__rlimit_resource(r), &cur) != 0) continue;
    if (r == RLIMIT_NOFILE) {
      // The kernel's ceiling for open files, when it says.
      if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long nr = 0;
        // Raises the hard limit too, and only upwards: a hard limit of 4096 under a ceiling of
        // 1048576 makes both limits 1048576. If that is refused, cur keeps the old values and the
        // step below lifts the soft limit to the hard one.
        if (std::fscanf(f, "%llu", &nr) == 1 && nr > cur.rlim_max) {
          struct rlimit up = {rlim_t(nr), rlim_t(nr)};
          if (setrlimit(RLIMIT_NOFILE, &up) == 0) cur = up;
        }
        std::fclose(f);
      }
    }
    if (cur.rlim_cur != cur.rlim_max) {
      cur.rlim_cur = cur.rlim_max;
      setrlimit(__rlimit_resource(r), &cur);
    }
  }
}

// ---- responsiveness ------------------------------------------------------------------------

void sa_responsiveness_cb(uintptr_t, uintptr_t) {
  daemon_cntrs[DC_GS_RESP_CB]++;
  get_utilization_stats();
  log_test_default();
  if (qord_hook.shm_check) qord_hook.shm_check();
  if (qord_hook.rh_collect_invalid) qord_hook.rh_collect_invalid();
  // Queues the next run, which is what makes the action periodic; qord_main queues the first one.
  sched_action(sa_responsiveness_cb, 0, 120);
}

// ---- the loop ----------------------------------------------------------------------------

static void run_handlers(fd_set* ready, soc_call_row* table, int* count, int nfds) {
  // The count holds the ready descriptors still to be served and is shared by the write and read
  // runs. The scan stops as soon as it reaches 0, without looking at the remaining descriptors.
  for (int fd = 0; fd<nfds&& * count> 0; ++fd) {
    if (!FD_ISSET(fd, ready)) continue;
    --*count;
    table[fd].handler(table[fd].arg);
  }
}

static void stop_daemon(int how) {
  log_error(QORD_INFO_1_ST, QORD_POS, how);
  qord_exit(0);
}

void ctrl_loop_pass() {
  ++ctrl_loop_passes;
  fd_set rset;
  fd_set wset;
  fd_set* wp = num_wfds > 0 ? &wset : nullptr;
  int nfds = 0;
  int ready = 0;
  if (!(qord_flags & QF_NO_SELECT_WAIT)) {
    // Signals are let in only while the loop waits, and the wait lets them in and out in the
    // same call; a catcher that runs just before has written the self-pipe, so the wait
    // returns at once and nothing is missed.
    if (!loop_wait_mask_known) note_loop_wait_mask();
    for (;;) {
      ready = wait_ready(&rset, wp, &nfds, true, &loop_wait_mask);
      if (ready >= 0) break;
      if (errno != EINTR) syscall_fail("epoll_pwait", errno);
    }
  } else {
    // Without a wait the sets are empty and ready stays 0, so no descriptor handler runs and the
    // pass goes on to the flags and queues.
    FD_ZERO(&rset);
    if (wp) FD_ZERO(&wset);
  }
  // Cleared before the handlers run, so that one of them setting it again makes the next pass skip
  // its wait.
  qord_flags &= ~QF_NO_SELECT_WAIT;

  if (caught_term) stop_daemon(3);
  if (caught_chld) {
    caught_chld = 0;
    if (qord_hook.rmc_reap_children) qord_hook.rmc_reap_children();
  }
  if (caught_alrm) {
    caught_alrm = 0;
    sched_process_work_queue();
  }
  if (wp) run_handlers(&wset, wsoc_call_tbl, &ready, nfds);
  run_handlers(&rset, soc_call_tbl, &ready, nfds);

  auto complete = [] {
    if (qord_hook.complete_responses) qord_hook.complete_responses();
  };
  if (qord_flags & QF_QRY_AWAKE_Q) {
    sched_process_qry_awake_queue();
    complete();
  }
  if (qord_flags & QF_AWAKE_Q) {
    sched_process_awake_queue();
    complete();
  }
  if (qord_flags & QF_IMMED_OBSV) {
    // Cleared before the call, so a request made during it is kept for the next pass.
    qord_flags &= ~QF_IMMED_OBSV;
    if (qord_hook.obsv_immediate) qord_hook.obsv_immediate();
    // The hook may have woken queries after their queue was processed above, so that queue is
    // looked at once more.
    if (qord_flags & QF_QRY_AWAKE_Q) {
      sched_process_qry_awake_queue();
      complete();
    }
  }
  // Routing can queue further entries, so the queue is tested again until it stays empty. Running
  // this ahead of the response loop lets responses queued by routing leave in the same pass.
  while (!qord_queue_empty(&routing_queue)) {
    qord_qlink* list = qord_dequeue_all(&routing_queue);
    QORD_ASSERT(qord_hook.route_list != nullptr, 0, 0, "routing queue without a router");
    qord_hook.route_list(list);
  }
  if (qord_hook.pci_flush_sends) qord_hook.pci_flush_sends();
  // Entries queued while the queue is being sent are sent in the same pass.
  while (!qord_queue_empty(&response_queue)) {
    qord_qlink* l = qord_dequeue_all(&response_queue);
    QORD_ASSERT(qord_hook.send_response != nullptr, 0, 0, "response queue without a sender");
    while (l) {
      // Read before the send, so the sender is free to release or requeue the link.
      qord_qlink* next = l->next;
      qord_hook.send_response(l);
      l = next;
    }
  }
  if (qord_hook.pci_flush_sends) qord_hook.pci_flush_sends();
  if (qord_hook.responses_sent) qord_hook.responses_sent();
  qord_send_commands();
  // Tested last, so responses queued in this pass are handed to the sender before the daemon ends.
  // SIGTERM, by contrast, ends it before any descriptor handler of the pass runs. With both flags
  // set, the normal stop is the one logged.
  if (qord_flags & QF_STOP_NORMAL) stop_daemon(1);
  if (qord_flags & QF_STOP_FORCED) stop_daemon(2);
}

void ctrl_loop() {
  for (;;) ctrl_loop_pass();
}

// ---- main --------------------------------------------------------------------------------

int qord_main(int argc, char** argv) {
  const char* dbg = std::getenv("DAE_DEBUG");
  if (dbg != nullptr && std::strcmp(dbg, "stop") == 0) dae_pause_for_debugger();

  umask(022);
  int qerb_code = qb_init_1(0);
  cu_prepare_locale_1();
  setlocale(LC_ALL, "");
  cat_open_cat();

  log_error(QORD_INFO_0_ST, QORD_POS);

  build_daemon_locale_info();
  qord_parse_options(argc, argv);

  env_set(qerb_code);
  init_misc();

  uid_t uid = getuid();
  // The real user must be root. The effective user may differ at this point and is then set back
  // to root.
  if (uid != 0) {
    log_error(QORD_2610_102_ER, QORD_POS, int(uid));
    qord_exit(1);
  }
  if (geteuid() != 0 && seteuid(0) != 0) syscall_fail("seteuid", errno);

  log_open_default();
  env_load();
  init_call_tables();
  daemonize();
  set_core_signals();
  setup_signal_handling();

  if (qord_hook.sec_start) qord_hook.sec_start();
  // The position in this table is the number handed to dcfg_init: 0 for SR, 1 for DD, 2 for MN.
  // The bits are tested one by one, so several modes can be set up.
  static const uint32_t mode_bits[3] = {QF_MODE_SR, QF_MODE_DD, QF_MODE_MN};
  for (int d = 0; d < 3; ++d)
    if ((qord_flags & mode_bits[d]) && qord_hook.dcfg_init) qord_hook.dcfg_init(d);
  if (qord_hook.cdb_read_version) qord_hook.cdb_read_version();
  if (qord_hook.cdb_load) qord_hook.cdb_load();
  if (!(qord_flags & QF_MODE_SR)) {
    get_utilization_stats();
    sched_action(sa_responsiveness_cb, 0, 120);
  } else if (qord_hook.gsi_start) {
    qord_hook.gsi_start();
  }
  if ((qord_flags & (QF_MODE_DD | QF_MODE_MN)) && qord_hook.pci_start) qord_hook.pci_start();
  open_comm_interfaces();
  ctrl_loop();
}
