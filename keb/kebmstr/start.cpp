// Starting one instance of a subsystem: the checks, the fork with a status pipe, and the
// child that prepares the process and executes the program (also used by respawns).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/qk/path.h"
#include "keb/kebmstr/master.h"
#include "platform/keb/keb.h"

namespace kebm {

using namespace keb;

void Master::do_start(const Requester& r, const StartReq& q) {
  const std::string& name = q.head.subsysname;
  std::vector<ValidSubsys*> defs;
  bool group = !name.empty() && name[0] == GROUP_MARK;
  if (group) {
    std::string g = name.substr(1);
    for (auto& v : table_)
      if (v->group() == g) defs.push_back(v.get());
    if (defs.empty()) {
      keb_auditlog("KEB_Start", 1, g.c_str(), int(g.size()));
      reply_code(r, -9004);
      return;
    }
  } else {
    defs.push_back(find_def(name));
  }
  reply_code(r, int16_t(defs.size()));
  for (ValidSubsys* def : defs) {
    std::string n = def ? def->name() : name;
    int rc = def ? start_one(def, r, q.args, q.env, q.rstrt) : -9004;
    if (rc < 0) keb_auditlog("KEB_Start", 1, n.c_str(), int(n.size()));
    reply(r, encode_strtreply({rc, n}));
  }
}

int Master::start_one(ValidSubsys* def, const Requester& r, const std::string& args,
                      const std::string& env, int16_t rstrt) {
  auto e = std::make_unique<ActiveEntry>();
  e->parm = args;
  e->env = env;
  e->subsys = def;
  const KEBsubsys& s = def->subsys;
  if (r.requid != 0 && r.requid != s.uid) return -9135;
  e->action = rstrt == 1 ? 2 : s.action;
  if (!s.multi || s.contact == 1) {
    for (auto& a : active_) {
      const KEBsubsys& o = a->subsys->subsys;
      bool clash =
          (!s.multi && a->subsys->name() == def->name()) ||
          (s.contact == 1 && o.contact == 1 && o.svrkey == s.svrkey && (!s.multi || !o.multi));
      if (!clash) continue;
      // A conflicting instance that is already gone only blocks until its death is handled.
      if (keb_process_gone(a->pid, a->starttime)) post_death(a->pid, 0);
      return -9029;
    }
  }
  int pid = spawn(*e);
  if (pid < 0) return pid;
  e->state = S_ACTIVE;
  e->recount = 0;
  e->stoptime = 0;
  e->warntime = 0;
  ActiveEntry* raw = e.get();
  active_.push_back(std::move(e));
  def->forked++;
  if (!opt_.no_state) {
    if (write_active_list() < 0) {
      KEBELOG(def->name().c_str(), 0, -9131, errno);
      write_retry_ = true;
    } else {
      remove_process_file(*raw);
    }
  }
  keb_auditlog("KEB_Start", 0, def->name().c_str(), int(def->name().size()));
  keb_trace("started %s pid %d", def->name().c_str(), pid);
  return pid;
}

int Master::spawn(ActiveEntry& e) {
  // The account is looked up here rather than in each child: the lookup may load the
  // system's account modules, which then stay loaded in the master.
  Account acct;
  if (!lookup_account(uid_t(e.subsys->subsys.uid), acct)) return -9012;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -9034;
  if (e.subsys->subsys.contact == 3) {
    sockaddr_un a;
    if (kebafunixsockaddr(&a, 1) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return -9057;
    }
    e.sockpath = a.sun_path;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -9015;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_side(e, fds[1], acct);
  }
  ::close(fds[1]);
  int32_t code = 0;
  size_t got = 0;
  bool err = false;
  while (got < sizeof code) {
    ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = true;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fds[0]);
  if (err) return -9034;
  if (got > 0) {
    // The child failed before exec and reported why; its death comes later and finds no entry.
    if (!e.sockpath.empty()) ::unlink(e.sockpath.c_str());
    return got == sizeof code && code < 0 ? code : -9015;
  }
  keb_procsinfo pi;
  if (keb_getprocs(pid, pi) < 0) return -9017;
  e.pid = pid;
  e.starttime = pi.pi_start;
  return pid;
}

namespace {

void nothing(int) {}

[[noreturn]] void fail(int code) {
  int32_t c = code;
  ssize_t n = ::write(3, &c, sizeof c);
  (void)n;
  ::_exit(255);
}

// Opens `path` on the lowest free descriptor, bounded by a 15-second alarm so that a FIFO or
// a device that blocks fails instead of hanging the start.
int open_std(const char* path, int flags) {
  int fd = ::open(path, flags | O_NOCTTY, 0777);
  if (fd < 0) fd = ::open(path, flags | O_NOCTTY | O_NONBLOCK, 0777);
  return fd;
}

}  // namespace

bool lookup_account(uid_t uid, Account& a) {
  struct passwd pwbuf, *pw = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pwbuf, buf.data(), buf.size(), &pw) != 0 || !pw) return false;
  a.user = pw->pw_name;
  a.home = pw->pw_dir;
  a.gid = pw->pw_gid;
  int n = 64;
  a.groups.assign(size_t(n), 0);
  if (::getgrouplist(pw->pw_name, pw->pw_gid, a.groups.data(), &n) < 0) {
    a.groups.assign(size_t(n), 0);
    if (::getgrouplist(pw->pw_name, pw->pw_gid, a.groups.data(), &n) < 0) n = 0;
  }
  a.groups.resize(size_t(n));
  return true;
}

void Master::child_side(ActiveEntry& e, int pipefd, const Account& acct) {
  const KEBsubsys& s = e.subsys->subsys;
  ::setpgid(0, 0);
  std::vector<int> mine;
  master_socket_fds(mine);
  for (int fd : mine) ::close(fd);
  if (pipefd != 3) {
    ::dup2(pipefd, 3);
    ::close(pipefd);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (::close_range(4, 255, 0) != 0)
    for (int fd = 4; fd < 256; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < 64; ++sig)
    if (sig != SIGTRAP && sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);

  if (s.priority != 0) {
    errno = 0;
    int cur = ::nice(0) + 20;
    if (s.priority != cur) {
      errno = 0;
      ::nice(s.priority - cur);
    }
  }
  const std::string& user = acct.user;
  const std::string& home = acct.home;
  gid_t gid = acct.gid;

  if (s.contact == 3) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, e.sockpath.data(), e.sockpath.size());
    int fd = keb_setup_socket(&a, SOCK_DGRAM, 8192, 0);
    if (fd < 0) fail(-9057);
    // The instance's socket belongs to root like every socket in the directory.
    ::chmod(a.sun_path, 0660);
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    if (fd != 0) {
      ::dup2(fd, 0);
      ::close(fd);
    }
  }
  if (!opt_.no_state && write_process_file(e, ::getpid()) < 0)
    KEBELOG(e.subsys->name().c_str(), 0, -9130, errno);

  if (::setgroups(acct.groups.size(), acct.groups.data()) != 0 && ::getuid() == 0) fail(-9012);
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid_t(s.uid), uid_t(s.uid), uid_t(s.uid)) != 0)
    fail(-9012);

  struct sigaction sa {
  }, old{};
  sa.sa_handler = nothing;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, &old);
  ::alarm(15);
  if (s.contact != 3) {
    ::close(0);
    if (open_std(s.standin, O_RDONLY | O_CREAT) != 0) fail(-9046);
  }
  ::close(1);
  ::close(2);
  if (open_std(s.standout, O_WRONLY | O_CREAT | O_TRUNC) != 1) fail(-9047);
  if (open_std(s.standerr, O_WRONLY | O_CREAT | O_TRUNC) != 2) fail(-9048);
  ::alarm(0);
  ::sigaction(SIGALRM, &old, nullptr);

  int msq = -1;
  if (s.contact == 1) {
    msq = ::msgget(key_t(s.svrkey), IPC_CREAT | IPC_EXCL | 0600);
    if (msq < 0 && errno == EEXIST) {
      int old_q = ::msgget(key_t(s.svrkey), 0);
      if (old_q >= 0) ::msgctl(old_q, IPC_RMID, nullptr);
      msq = ::msgget(key_t(s.svrkey), IPC_CREAT | IPC_EXCL | 0600);
    }
    if (msq < 0) fail(-9033);
  }

  std::vector<std::string> words{keb::field(s.path)}, w;
  if (keb_split_words(keb::field(s.cmdargs), w) != 0) fail(-9016);
  words.insert(words.end(), w.begin(), w.end());
  if (keb_split_words(e.parm, w) != 0) fail(-9016);
  words.insert(words.end(), w.begin(), w.end());
  std::vector<std::string> envs;
  if (keb_split_words(e.env, envs) != 0) fail(-9016);
  envs.push_back("USER=" + user);
  envs.push_back("LOGNAME=" + user);
  envs.push_back("HOME=" + home);
  envs.push_back("PATH=/usr/bin:$HOME");
  // A node run under a private root: its daemons must resolve their paths under it too.
  if (!qk::root().empty()) envs.push_back("QK_ROOT=" + qk::root());
  if (words.size() > 255 || envs.size() > 255) fail(-9016);
  std::vector<char*> argv, envp;
  for (auto& x : words) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : envs) envp.push_back(x.data());
  envp.push_back(nullptr);

  if (::chdir(home.c_str()) != 0) ::chdir("/");
  // Only a program named by its full path is run: a bare name would depend on the search path.
  if (argv[0][0] == '/') ::execve(argv[0], argv.data(), envp.data());
  if (msq >= 0) ::msgctl(msq, IPC_RMID, nullptr);
  fail(-9015);
}

}  // namespace kebm
