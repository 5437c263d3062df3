// Daemon start-up: the set-up calls, the start-mode check, moving into the background, the
// session, signals, standard files and the process-controller channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/dae/dae_internal.h"

#define DAE_VERSION "1.1"

dae_prof__INTERNAL__t dae_prof__INTERNAL__;
pid_t dae_pid__INTERNAL__ = 0;
keb::SubsysChannel dae_channel__INTERNAL__;

namespace {

bool frozen() { return dae_pid__INTERNAL__ != 0; }

template <class F>
void each_mode(int modes, F f) {
  for (int m = 0; m < 3; ++m)
    if (modes & (1 << m)) f(dae_prof__INTERNAL__.mode[m]);
}

// The reaper for SIGCHLD.
void reap(int) {
  int e = errno;
  for (;;) {
    pid_t p = ::waitpid(-1, nullptr, WNOHANG);
    if (p > 0) continue;
    if (p < 0 && errno == EINTR) continue;
    break;
  }
  errno = e;
}

void exit0(int) { ::_exit(0); }

struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

}  // namespace

void dae_init_psalloc(int modes, uint32_t v1, uint32_t v2, uint32_t v3) {
  if (frozen()) return;
  each_mode(modes, [&](dae_mode_rec__INTERNAL__& r) {
    r.ps[0] = v1;
    r.ps[1] = v2;
    r.ps[2] = v3;
    r.flags |= DAE_F_PS;
  });
}

void dae_init_lowps(int modes, uint32_t value, int flag) {
  if (frozen()) return;
  each_mode(modes, [&](dae_mode_rec__INTERNAL__& r) {
    r.lowps = value;
    r.flags |= DAE_F_LOWPS;
    if (flag)
      r.flags |= DAE_F_LOWPS_FLAG;
    else
      r.flags &= ~DAE_F_LOWPS_FLAG;
  });
}

void dae_init_prevent_zombies(int modes, int restart) {
  if (frozen()) return;
  each_mode(modes, [&](dae_mode_rec__INTERNAL__& r) {
    r.child_handler = reap;
    r.flags |= DAE_F_ZOMBIES;
    if (restart)
      r.flags |= DAE_F_CHILD_RESTART;
    else
      r.flags &= ~DAE_F_CHILD_RESTART;
  });
}

void dae_init_exclusive(int modes, const char* path, unsigned char projid) {
  if (frozen()) return;
  each_mode(modes, [&](dae_mode_rec__INTERNAL__& r) {
    r.excl_path = path;
    r.excl_projid = projid;
    r.flags |= DAE_F_EXCL;
  });
}

void dae_init_keep_files_open(int modes) {
  if (frozen()) return;
  each_mode(modes, [&](dae_mode_rec__INTERNAL__& r) { r.flags |= DAE_F_KEEP_FILES; });
}

void dae_init_KEB_sig(int normsig, int forcesig, const dae_KEB_sig_handlers_t* h, int restart) {
  if (frozen()) return;
  auto& p = dae_prof__INTERNAL__;
  p.form = DAE_KEB_SIG;
  p.normsig = normsig;
  p.forcesig = forcesig;
  p.sig_normal = h ? h->normal_stop : nullptr;
  p.sig_forced = h ? h->forced_stop : nullptr;
  p.term = h ? h->term : nullptr;
  p.restart = restart;
  p.h = dae_KEB_handlers_t{};
  p.msq_key = 0;
  p.msq_type = 0;
  p.channel = nullptr;
}

void dae_init_term_sig(dae_sig_handler_t handler, int restart) {
  dae_KEB_sig_handlers_t h{handler, handler, handler};
  dae_init_KEB_sig(SIGTERM, SIGTERM, &h, restart);
}

void dae_init_KEB_msq(int* channel, key_t key, long mtype, const dae_KEB_handlers_t* h,
                      int restart) {
  if (frozen()) return;
  auto& p = dae_prof__INTERNAL__;
  p.form = DAE_KEB_MSQ;
  p.channel = channel;
  p.msq_key = key;
  p.msq_type = mtype;
  p.h = h ? *h : dae_KEB_handlers_t{};
  p.term = p.h.term;
  p.restart = restart;
  p.normsig = p.forcesig = 0;
  p.sig_normal = p.sig_forced = nullptr;
}

void dae_init_KEB_sock(int* channel, const dae_KEB_handlers_t* h, int restart) {
  if (frozen()) return;
  auto& p = dae_prof__INTERNAL__;
  p.form = DAE_KEB_SOCK;
  p.channel = channel;
  p.want_fd = channel ? *channel : -1;
  p.h = h ? *h : dae_KEB_handlers_t{};
  p.term = p.h.term;
  p.restart = restart;
  p.normsig = p.forcesig = 0;
  p.sig_normal = p.sig_forced = nullptr;
  p.msq_key = 0;
  p.msq_type = 0;
}

void dae_init_KEB_sock_block(void) {
  if (frozen()) return;
  dae_prof__INTERNAL__.blocking = 1;
}

bool dae_process_is_the_daemon(void) {
  return dae_pid__INTERNAL__ > 0 && dae_pid__INTERNAL__ == ::getpid();
}

void dae_pause_for_debugger(void) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCONT, &sa, &old);
  ::pause();
  ::sigaction(SIGCONT, &old, nullptr);
}

namespace {

int install(int sig, dae_sig_handler_t h, int flags, const sigset_t* mask) {
  struct sigaction sa {};
  sa.sa_handler = h ? h : SIG_DFL;
  if (mask)
    sa.sa_mask = *mask;
  else
    sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  if (::sigaction(sig, &sa, nullptr) != 0) {
    DAE_ERRNO("sigaction", errno);
    return -1;
  }
  return 0;
}

// The parent's entry, read once per process.
bool parent_entry(dae_procentry_t& e) {
  static pid_t for_pid = 0;
  static dae_procentry_t cached;
  static bool ok = false;
  if (for_pid != ::getpid()) {
    for_pid = ::getpid();
    ok = dae_getprocs(::getppid(), &cached) == 1;
  }
  e = cached;
  return ok;
}

int find_mode(int& mode) {
  int allowed = dae_prof__INTERNAL__.modes;
  if (allowed == 0 || (allowed & ~7)) {
    DAE_ERR("DAE_EM_PINVALID");
    return DAE_E_PINVALID;
  }
  // inetd: 0, 1 and 2 are IPv4 sockets with one and the same local address.
  bool inetd = true;
  sockaddr_in first{};
  for (int fd = 0; fd < 3 && inetd; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (errno == EBADF || errno == ENOTSOCK) {
        inetd = false;
        break;
      }
      DAE_ERRNO("getsockname", errno);
      return DAE_E_PARENT;
    }
    if (a.sin_family != AF_INET) {
      inetd = false;
      break;
    }
    if (fd == 0)
      first = a;
    else if (a.sin_addr.s_addr != first.sin_addr.s_addr || a.sin_port != first.sin_port)
      inetd = false;
  }
  if (inetd) {
    if (!(allowed & DAE_P_INETD)) {
      DAE_ERR("DAE_EM_PWRONG_INETD");
      return DAE_E_PWRONG;
    }
    mode = DAE_MODE_INETD;
    return 0;
  }
  dae_procentry_t pe;
  if (!parent_entry(pe)) return DAE_E_PARENT;
  if (pe.state < 3) {
    DAE_ERR("DAE_EM_PPROCENTRYSTATE");
    return DAE_E_PARENT;
  }
  if (pe.pid != ::getppid()) {
    DAE_ERR("DAE_EM_PPROCENTRYPID");
    return DAE_E_PARENT;
  }
  if (keb::is_master_process({.comm = pe.comm,
                              .uid = pe.uid,
                              .ppid = pe.ppid,
                              .pid = pe.pid,
                              .pgrp = pe.pgrp,
                              .sid = pe.sid,
                              .tty = pe.tty})) {
    if (!(allowed & DAE_P_KEB)) {
      DAE_ERR("DAE_EM_PWRONG_KEB");
      return DAE_E_PWRONG;
    }
    mode = DAE_MODE_KEB;
    return 0;
  }
  if (!(allowed & DAE_P_OTHER)) {
    DAE_ERR("DAE_EM_PWRONG_OTHER");
    return DAE_E_PWRONG;
  }
  mode = DAE_MODE_OTHER;
  return 0;
}

int background(int mode) {
  if (mode != DAE_MODE_OTHER || ::getppid() == 1) return 0;
  int fds[2];
  if (::pipe(fds) != 0) {
    DAE_ERRNO("pipe", errno);
    return DAE_E_BACKGROUND;
  }
  pid_t p = ::fork();
  if (p < 0) {
    DAE_ERRNO("fork", errno);
    return DAE_E_BACKGROUND;
  }
  if (p > 0) {
    ::close(fds[0]);
    ::_exit(0);
  }
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  while (::getppid() != 1) ::sleep(1);
  return 0;
}

bool has_ctty() {
  char name[L_ctermid];
  if (!::ctermid(name)) return true;
  int fd = ::open(name, O_RDWR | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return errno != ENXIO;
}

int session() {
  ::setsid();
  if (::getsid(0) != ::getpid() && ::getpgrp() != ::getpid()) {
    DAE_ERR("DAE_EM_SESSION");
    return DAE_E_SESSION;
  }
  if (has_ctty()) {
    char name[L_ctermid];
    if (::ctermid(name)) {
      int fd = ::open(name, O_RDWR | O_NOCTTY);
      if (fd >= 0) {
        ::ioctl(fd, TIOCNOTTY, 0);
        ::close(fd);
      }
    }
    if (has_ctty()) {
      DAE_ERR("DAE_EM_SESSION");
      return DAE_E_SESSION;
    }
  }
  return 0;
}

int std_files() {
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0) continue;
    if (errno != EBADF) {
      DAE_ERRNO("fstat", errno);
      return DAE_E_DEVNULL;
    }
    int n = ::open("/dev/null", O_RDWR);
    if (n < 0) {
      DAE_ERRNO("open", errno);
      return DAE_E_DEVNULL;
    }
    if (n != fd) {
      ::close(n);
      DAE_ERR("DAE_EM_DEVNULLFD");
      return DAE_E_DEVNULL;
    }
  }
  return 0;
}

}  // namespace

namespace {

// The detail of a channel that could not be set up; `permission` names the form's refusal.
int channel_fault(const keb::SubsysFault& f, const char* permission) {
  switch (f.kind) {
    case keb::SubsysFault::kNone:
      return 0;
    case keb::SubsysFault::kPermission:
      DAE_ERR(permission);
      break;
    case keb::SubsysFault::kFdRange:
      DAE_ERR("DAE_EM_KEB_SOCK_FD");
      break;
    case keb::SubsysFault::kFdTaken:
      DAE_ERR("DAE_EM_KEB_SOCK_DUP");
      break;
    case keb::SubsysFault::kSystem:
      DAE_ERRNO(f.call, f.err);
      break;
  }
  return DAE_E_KEB;
}

}  // namespace

int dae_KEB_init__INTERNAL__(void) {
  auto& p = dae_prof__INTERNAL__;
  int flags = p.restart ? SA_RESTART : 0;
  if (p.channel) *p.channel = -1;
  switch (p.form) {
    case DAE_KEB_SIG: {
      if (p.normsig > 30 || p.forcesig > 30 || p.normsig < 0 || p.forcesig < 0) {
        DAE_ERR("DAE_EM_KEB_SIG");
        return DAE_E_KEB;
      }
      sigset_t mask;
      sigemptyset(&mask);
      if (p.normsig) sigaddset(&mask, p.normsig);
      if (p.forcesig) sigaddset(&mask, p.forcesig);
      auto one = [&](int sig, dae_sig_handler_t h, dae_sig_handler_t other, int other_sig) {
        if (sig == 0) {
          if (h) {
            DAE_ERR("DAE_EM_KEB_SIG");
            return false;
          }
          return true;
        }
        if (sig == SIGTERM) {
          if (h != p.term) {
            DAE_ERR("DAE_EM_KEB_SIG");
            return false;
          }
          return true;
        }
        if (sig == other_sig && h != other) {
          DAE_ERR("DAE_EM_KEB_SIG");
          return false;
        }
        return install(sig, h ? h : exit0, flags, &mask) == 0;
      };
      if (!one(p.normsig, p.sig_normal, p.sig_forced, p.forcesig)) return DAE_E_KEB;
      if (!one(p.forcesig, p.sig_forced, p.sig_normal, p.normsig)) return DAE_E_KEB;
      if (install(SIGTERM, p.term, flags, &mask) != 0) return DAE_E_KEB;
      return 0;
    }
    case DAE_KEB_MSQ: {
      keb::SubsysFault f =
          dae_channel__INTERNAL__.open_queue(p.msq_key, p.msq_type, p.h.other != nullptr);
      if (f) return channel_fault(f, "DAE_EM_KEB_MSQ_PERM");
      break;
    }
    case DAE_KEB_SOCK: {
      keb::SubsysFault f =
          dae_channel__INTERNAL__.take_socket(p.want_fd, p.blocking != 0, p.h.other != nullptr);
      if (f) return channel_fault(f, "DAE_EM_KEB_SOCK_PERM");
      break;
    }
    default:
      DAE_ERR("DAE_EM_KEB_COMM");
      return DAE_E_KEB;
  }
  if (p.channel) *p.channel = dae_channel__INTERNAL__.id();
  if (install(SIGTERM, p.term, flags, nullptr) != 0) return DAE_E_KEB;
  return 0;
}

int dae_init(int* modes, dae_detail_t* detail) {
  ErrnoKeeper keep;
  auto& p = dae_prof__INTERNAL__;
  if (p.channel) *p.channel = -1;
  dae_detail_init__INTERNAL__(detail, "dae_init");
  if (dae_pid__INTERNAL__ != 0) {
    DAE_ERR("DAE_EM_NOTAGAIN");
    return DAE_E_AGAIN;
  }
  auto failed = [](int code) {
    dae_pid__INTERNAL__ = -1;
    return code;
  };
  if (modes) {
    p.modes = *modes;
    *modes = 0;
  }
  int mode = 0;
  if (int rc = find_mode(mode)) return failed(rc);
  if (modes) *modes = 1 << mode;
  const dae_mode_rec__INTERNAL__& rec = p.mode[mode];
  const int ign[] = {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
  for (int s : ign)
    if (install(s, SIG_IGN, 0, nullptr) != 0) return failed(DAE_E_SIGNAL);
  if (int rc = background(mode)) return failed(rc);
  if (rec.flags & DAE_F_PS)
    if (int rc = dae_set_psalloc__INTERNAL__(rec.ps[0])) return failed(rc);
  if (int rc = session()) return failed(rc);
  if (install(SIGPIPE, SIG_IGN, 0, nullptr) != 0) return failed(DAE_E_SIGNAL);
  if (mode != DAE_MODE_KEB && install(SIGTERM, p.term, p.restart ? SA_RESTART : 0, nullptr) != 0)
    return failed(DAE_E_SIGNAL);
  if (rec.flags & DAE_F_ZOMBIES) {
    int fl = SA_NOCLDSTOP | ((rec.flags & DAE_F_CHILD_RESTART) ? SA_RESTART : 0);
    if (install(SIGCHLD, rec.child_handler, fl, nullptr) != 0) return failed(DAE_E_SIGNAL);
  }
  if (!(rec.flags & DAE_F_KEEP_FILES)) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max <= 0) max = 2000;
    if (max > 65536) max = 65536;
    for (int fd = mode == DAE_MODE_OTHER ? 0 : 3; fd < max; ++fd) ::close(fd);
  }
  if (int rc = std_files()) return failed(rc);
  if (::chdir("/") != 0) {
    DAE_ERRNO("chdir", errno);
    return failed(DAE_E_CHDIR);
  }
  ::umask(0);
  if (mode == DAE_MODE_KEB)
    if (int rc = dae_KEB_init__INTERNAL__()) return failed(rc);
  if (int rc = std_files()) return failed(rc);
  if (rec.flags & DAE_F_EXCL)
    if (int rc = dae_exclusive__INTERNAL__(rec.excl_path, rec.excl_projid)) return failed(rc);
  dae_pid__INTERNAL__ = ::getpid();
  return 0;
}
