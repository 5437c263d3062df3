// The daemon's main program: command line, start-up steps with one exit code each, directories,
// the daemon library, the signal thread and the orderly shutdown.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/dae/dae.h"
#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/qerb/qerb.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/cas_errlog.h"
#include "security/cas/daemon/cas_trace.h"

cas_thread_t main_thread, disp_thread, sig_thread, rseeder_thread;

namespace {

std::string progname = "qkcasd";
pid_t cas_pid;
int bootstrap;
std::atomic<bool> sig_thread_running{false};

const char* const kSocDir = "/var/qk/IW/soc";
const char* const kCasSocDir = "/var/qk/IW/soc/qkcas";
const char* const kClientDir = "/var/qk/IW/soc/qkcas/client";
const char* const kServerDir = "/var/qk/IW/soc/qkcas/server";
const char* const kRunDir = "/var/qk/IW/run";
const char* const kWorkDir = "/var/qk/IW/run/qkcas";
// The daemon's directories (its socket's and their parent): writable by the daemon's user
// alone. The client directory takes every user's client socket: world-writable, and sticky
// so that a user cannot remove or replace another user's socket.
constexpr mode_t kCasMode = 0755;
constexpr mode_t kClientMode = 01777;

void print_usage() { std::printf("%s  [-b] [-h]\n", progname.c_str()); }

void trace_exit() {
  if (cas_tr_info()) tr_record_strings_1(kCasTrace, CTP_END, "qkcasd", std::to_string(cas_pid));
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

int setup_sys_signals();
int setup_usr_signals();
void server_cleanup();

void sys_sig_handler(int sig) {
  // A process-controller stop (SIGTERM) becomes an orderly shutdown on the signal thread;
  // otherwise the default action (restored by SA_RESETHAND) takes place.
  if (sig == SIGTERM && sig_thread_running.load()) {
    pthread_kill(sig_thread.tid, SIGUSR1);
    return;
  }
  kill(getpid(), sig);
}

int setup_sys_signals() {
  for (int sig : {SIGSEGV, SIGTRAP, SIGTERM}) {
    struct sigaction sa {};
    if (sigemptyset(&sa.sa_mask) != 0) {
      int e = errno;
      feb_ERRID_CASD_INT_ER_full(FEB_POS, "sigemtpyset", e, "cas__setup_sys_signals");
      return cas_err(CAS_ETHREAD, CASM_THREAD, "sigemtpyset", e);
    }
    sa.sa_handler = sys_sig_handler;
    sa.sa_flags = SA_RESETHAND;
    if (sigaction(sig, &sa, nullptr) != 0) {
      int e = errno;
      feb_ERRID_CASD_INT_ER_full(FEB_POS, "sigaction", e, "cas__setup_sys_signals");
      return cas_err(CAS_ETHREAD, CASM_THREAD, "sigaction", e);
    }
  }
  return CAS_OK;
}

sigset_t waited_signals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGPIPE, SIGCONT, SIGINT, SIGUSR1}) sigaddset(&s, sig);
  return s;
}

void* usr_sig_handler_routine(void*) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  sigset_t set = waited_signals();
  for (;;) {
    siginfo_t info{};
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    if (sig == SIGINT || sig == SIGUSR1) server_cleanup();
    if (sig == SIGPIPE && cas_tr_info()) tr_record_id_1(kCasTrace, CTP_SIGPIPE);
    if (sig == SIGCONT && cas_tr_info()) tr_record_id_1(kCasTrace, CTP_SIGCONT);
  }
  return nullptr;
}

int setup_usr_signals() {
  // The waited-for signals must not be ignored: a pending ignored signal may be dropped.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGUSR1, &dfl, nullptr);
  sigset_t block = waited_signals();
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  int rc = pthread_create(&sig_thread.tid, nullptr, usr_sig_handler_routine, nullptr);
  const char* call = "pthread_create";
  if (rc == 0) {
    rc = pthread_detach(sig_thread.tid);
    call = "pthread_detach";
  }
  if (rc != 0) {
    feb_ERRID_CTS_THRD_ER(FEB_POS, call, rc, "cas__setup_usr_signals");
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    return cas_err(CAS_ETHREAD, CASM_THREAD, call, rc);
  }
  pthread_mutex_lock(&CAS_THPOOL.lock);
  sig_thread.state = CAS_T_RUNNING;
  pthread_mutex_unlock(&CAS_THPOOL.lock);
  sig_thread_running = true;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  return CAS_OK;
}

bool ended(const cas_thread_t& t) { return t.state == CAS_T_ENDED || t.state == CAS_T_REMOVED; }

void server_cleanup() {
  feb_ERRID_CASD_DN_IN(FEB_POS);
  pthread_mutex_lock(&CAS_RQUEUE.lock);
  cas__stopping = true;
  pthread_mutex_lock(&CAS_THPOOL.lock);
  CAS_THPOOL.ended = 0;
  pthread_mutex_unlock(&CAS_THPOOL.lock);
  cas__queue_drop_requests();
  // New connections stop with the file; the listener leaves its wait and ends.
  if (!udsfilename.empty()) unlink(udsfilename.c_str());
  cas__wake_listener();
  cas__queue_wake_all();
  cas__clean_client_udsockets();
  pthread_mutex_unlock(&CAS_RQUEUE.lock);

  pthread_mutex_lock(&CAS_THPOOL.lock);
  bool done = false;
  for (int i = 0; i < 10 && !done; ++i) {
    done = CAS_THPOOL.ended == CAS_THPOOL.workers && ended(main_thread) && ended(disp_thread);
    if (done) break;
    timespec dl{};
    clock_gettime(CLOCK_MONOTONIC, &dl);
    dl.tv_nsec += 50 * 1000000;
    if (dl.tv_nsec >= 1000000000) {
      dl.tv_sec++;
      dl.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(&CAS_THPOOL.ended_cv, &CAS_THPOOL.lock, &dl);
    done = CAS_THPOOL.ended == CAS_THPOOL.workers && ended(main_thread) && ended(disp_thread);
  }
  pthread_mutex_unlock(&CAS_THPOOL.lock);
  if (!done) {
    // Threads that do not end within half a second: SIGKILL ends the whole process.
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  if (udsocket >= 0) close(udsocket);
  udsocket = -1;
  trace_exit();
  std::exit(0);
}

}  // namespace

int cas__create_directory(const char* path, mode_t mode) {
  if (mkdir(path, mode) != 0) return cas_err(CAS_EDIR, CASM_MKDIR, path, errno);
  // The mode must not depend on the umask.
  if (chmod(path, mode) != 0) return cas_err(CAS_EDIR, CASM_CHMOD, path, errno);
  return CAS_OK;
}

int cas__check_socket_directories() {
  if (!is_dir(qk::path(kSocDir))) return cas_err(CAS_EDIR, CASM_NO_VARQK);
  // The daemon's own directories hold its socket: only its user may add, rename or remove
  // entries there, or another user could put a socket of its own at the daemon's path. The
  // client directory takes every user's client socket; sticky, so that no user can remove or
  // replace another's.
  if (int rc = cas__secure_directory(qk::path(kCasSocDir).c_str(), kCasMode)) return rc;
  if (int rc = cas__secure_directory(qk::path(kServerDir).c_str(), kCasMode)) return rc;
  return cas__secure_directory(qk::path(kClientDir).c_str(), kClientMode);
}

int cas__secure_directory(const char* path, mode_t mode) {
  struct stat st {};
  if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path);
  if (lstat(path, &st) != 0) return cas__create_directory(path, mode);
  // Opened without following a link, then changed through the descriptor: a name swapped
  // meanwhile changes nothing but the directory looked at.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cas_err(CAS_EDIR, CASM_CHMOD, path, errno);
  int rc = CAS_OK;
  if (fstat(fd, &st) != 0)
    rc = cas_err(CAS_EDIR, CASM_CHMOD, path, errno);
  else if ((st.st_uid != geteuid() || st.st_gid != 0) && fchown(fd, geteuid(), 0) != 0)
    rc = cas_err(CAS_EDIR, CASM_CHMOD, path, errno);
  else if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)
    rc = cas_err(CAS_EDIR, CASM_CHMOD, path, errno);
  close(fd);
  return rc;
}

int cas__check_current_directory() {
  std::string work = qk::path(kWorkDir);
  if (is_dir(work)) {
    struct stat st {};
    lstat(work.c_str(), &st);
    if ((st.st_mode & 07777) != 0750 && chmod(work.c_str(), 0750) != 0)
      return cas_err(CAS_EDIR, CASM_CHMOD, work.c_str(), errno);
  } else {
    if (exists(work)) unlink(work.c_str());
    if (!is_dir(qk::path(kRunDir))) return cas_err(CAS_EDIR, CASM_NO_VARQK);
    if (int rc = cas__create_directory(work.c_str(), 0750)) return rc;
  }
  if (chdir(work.c_str()) != 0) return cas_err(CAS_EDIR, CASM_CHDIR, errno);
  return CAS_OK;
}

void cas__clean_client_udsockets() {
  std::string client = qk::path(kClientDir);
  DIR* d = opendir(client.c_str());
  if (!d) {
    if (cas_tr_err()) tr_record_strings_1(kCasTrace, CTP_NO_CLIENT_DIR, client);
    return;
  }
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string p = client + "/" + e->d_name;
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(p.c_str());
  }
  closedir(d);
}

namespace {

int daemon_init() {
  setlocale(LC_ALL, "");
  if (geteuid() != 0) {
    feb_ERRID_CTS_ENV_ER(FEB_POS, "cas__daemon_init");
    return cas_err(CAS_ENOTROOT, CASM_NOT_ROOT);
  }
  if (int rc = cas__check_socket_directories()) return rc;
  cas__clean_client_udsockets();
  if (!bootstrap) {
    dae_init_KEB_sig(0, 0, nullptr, 0);
    // The exclusive-run lock is keyed on the installed program; a node without it (a test
    // root) keys on its own socket directory, so that nodes side by side do not exclude
    // each other.
    std::string key = qk::path("/usr/sbin/talm/bin/qkcasd");
    if (access(key.c_str(), F_OK) != 0) key = qk::path(kCasSocDir);
    dae_init_exclusive(DAE_P_KEB, key.c_str(), 102);
    const char* dbg = std::getenv("DAE_DEBUG");
    if (dbg && std::strcmp(dbg, "stop") == 0) dae_pause_for_debugger();
    int modes = DAE_P_KEB;
    dae_detail_t detail{};
    int rc = dae_init(&modes, &detail);
    if (rc != DAE_OK) {
      feb_ERRID_CTS_ENV_ER(FEB_POS, "cas__daemon_init");
      char file[21] = {}, version[11] = {};
      std::memcpy(file, detail.file, sizeof detail.file);
      std::memcpy(version, detail.version, sizeof detail.version);
      std::string line = std::to_string(detail.line);
      return cas_err(CAS_EDAE, CASM_DAE_INIT, rc, file, version, line.c_str());
    }
  }
  if (int rc = cas__check_current_directory()) return rc;
  umask(022);
  return CAS_OK;
}

[[noreturn]] void step_failed(int exitcode, int rc, const char* step) {
  if (cas_tr_err()) tr_record_strings_1(kCasTrace, CTP_ERROR_TEXT, std::to_string(rc), step, cas__error_text());
  cu_clear_error_1();
  trace_exit();
  std::exit(exitcode);
}

const char* method_name(uint32_t m) {
  return m == sec_layout::kMethodRsa512    ? "RSA512"
         : m == sec_layout::kMethodRsa1024 ? "RSA1024"
                                           : "UNKNOWN";
}

void trace_start() {
  if (!cas_tr_info()) return;
  tr_record_strings_1(kCasTrace, CTP_START, "qkcasd", std::to_string(cas_pid));
  auto env = [](const char* n) {
    const char* v = std::getenv(n);
    return std::string(v ? v : "NULL");
  };
  tr_record_strings_1(kCasTrace, CTP_ENV, env("QK_TR_TRACE"), env("QK_TR_TRACELEVELS"),
                      env("QK_TR_FILENAME"), env("QK_TR_SIZE"));
  const cas_settings& s = cas_cfg;
  std::string stack = s.thread_stack_size ? std::to_string(s.thread_stack_size) : "[default]";
  tr_record_strings_1(kCasTrace, CTP_SETTINGS, s.trace ? "ON" : "OFF", s.tracefile, s.tracelevel,
                      std::to_string(s.tracesize), std::to_string(s.rqueue_size),
                      std::to_string(s.thpool_max), std::to_string(s.thpool_min),
                      s.hba_using_ssh_keys ? "TRUE" : "FALSE", stack, s.traceservices,
                      method_name(s.key_method), s.private_key, s.public_key, s.thl);
}

}  // namespace

int cas_main(int argc, char** argv) {
  cas_pid = getpid();
  main_thread.tid = pthread_self();
  main_thread.state = CAS_T_RUNNING;
  if (argc > 0 && argv[0]) {
    const char* s = std::strrchr(argv[0], '/');
    progname = s ? s + 1 : argv[0];
  }
  qb_init_1(0);
  casd__cfg_defaults();

  opterr = 0;
  int errors = 0, c;
  while ((c = getopt(argc, argv, "bh")) != -1) {
    if (c == 'b')
      ++bootstrap;
    else
      ++errors;
  }
  if (errors) {
    print_usage();
    std::exit(1);
  }
  if (daemon_init() != 0) std::exit(1);
  if (int rc = casd__read_cfg()) {
    if (rc == CAS_EINVAL)
      feb_ERRID_CASD_ENV_VAR_ER(FEB_POS);
    else
      feb_ERRID_CTS_DCFG_ER(FEB_POS);
    std::exit(2);
  }
  if (cas__setup_trace() != 0) feb_ERRID_CASD_TRACE_ER(FEB_POS);
  trace_start();

  struct Step {
    int (*fn)();
    const char* name;
    int exitcode;
  } steps[] = {
      {cas__request_queue_init, "cas__request_queue_init", 3},
      {cas__start_randseeder_thread, "cas__start_randseeder_thread", 13},
      {cas__thread_pool_init, "cas__thread_pool_init", 4},
      {cas__setup_has, "cas__setup_has", 5},
      {cas__registry_init, "cas__registry_init", 6},
      {cas__register_services, "cas__register_services", 7},
      {setup_sys_signals, "cas__setup_sys_signals", 8},
      {setup_usr_signals, "cas__setup_usr_signals", 9},
      {cas__start_dispatcher_thread, "cas__start_dispatcher_thread", 10},
      {cas__start_worker_threads, "cas__start_worker_threads", 11},
      {cas__make_unix_server, "cas__make_unix_server", 12},
  };
  for (const Step& s : steps)
    if (int rc = s.fn()) step_failed(s.exitcode, rc, s.name);

  feb_ERRID_CASD_UP_IN(FEB_POS);
  if (cas_tr_info())
    tr_record_strings_1(kCasTrace, CTP_KEY_METHOD, method_name(cas_cfg.key_method),
                        std::to_string(cas_pid));
  cas__listen_for_requests();
  cas__thread_cleanup(&main_thread);
  // The signal thread finishes the shutdown and ends the process; the main thread stays (its
  // thread-local state with it) until then.
  for (;;) pause();
}
