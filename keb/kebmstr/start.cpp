// Starting one instance of a subsystem: the checks, and the child that prepares the process
// and executes the program (also used by respawns). The child shares the master's memory
// until the exec (a clone that holds the master meanwhile), so a start costs no copy of the
// master's address space.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/qk/path.h"
#include "keb/kebmstr/master.h"
#include "platform/keb/keb.h"

#if defined(__SANITIZE_ADDRESS__)
#define QK_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_ASAN_BUILD 1
#endif
#endif
#ifndef QK_ASAN_BUILD
#define QK_ASAN_BUILD 0
#endif
#if QK_ASAN_BUILD
#include <sanitizer/asan_interface.h>
#endif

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
      reply_code(r, KEB_E_NOT_ACTIVE);
      return;
    }
  } else {
    defs.push_back(find_def(name));
  }
  reply_code(r, int16_t(defs.size()));
  for (ValidSubsys* def : defs) {
    std::string n = def ? def->name() : name;
    int rc = def ? start_one(def, r, q.args, q.env, q.rstrt) : KEB_E_NOT_ACTIVE;
    // The active list (written by the start) and the audit record come before the answer.
    if (rc < 0)
      keb_auditlog("KEB_Start", 1, n.c_str(), int(n.size()));
    else
      note_started(n, rc);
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
  if (r.requid != 0 && r.requid != s.uid) return KEB_E_USER_DENIED;
  e->action = rstrt == 1 ? int16_t(SUBSYS_ONCE) : s.action;
  if (!s.multi || s.contact == CONTACT_MSGQ) {
    for (auto& a : active_) {
      const KEBsubsys& o = a->subsys->subsys;
      bool clash = (!s.multi && a->subsys->name() == def->name()) ||
                   (s.contact == CONTACT_MSGQ && o.contact == CONTACT_MSGQ &&
                    o.svrkey == s.svrkey && (!s.multi || !o.multi));
      if (!clash) continue;
      // A conflicting instance that is already gone only blocks until its death is handled.
      if (keb_process_gone(a->pid, a->starttime)) post_death(a->pid, 0);
      return KEB_E_ALREADY_ACTIVE;
    }
  }
  int pid = spawn(*e);
  if (pid < 0) return pid;
  e->state = S_ACTIVE;
  e->recount = 0;
  e->stoptime = 0;
  e->warntime = 0;
  ActiveEntry* raw = e.get();
  raw->process_file = !opt_.no_state;
  active_.push_back(std::move(e));
  def->forked++;
  list_changed();
  return pid;
}

void Master::note_started(const std::string& name, int pid) {
  keb_auditlog("KEB_Start", 0, name.c_str(), int(name.size()));
  keb_trace("started %s pid %d", name.c_str(), pid);
}

namespace {

void nothing(int) {}

// Everything the child needs, made ready by the master before the child exists: the child
// shares the master's memory until it executes the program (or fails), so it allocates
// nothing, calls no function that may lock or allocate, and writes only its own stack and the
// two result fields.
struct ChildPlan {
  int keep_closed[2] = {-1, -1};  // the master's own descriptors
  int priority = 0;
  int contact = 0;
  sockaddr_un sock{};                 // contact 3: the instance's socket
  const char* record_path = nullptr;  // the process file's name without the pid
  const char* record_tail = nullptr;  // the record after its pid
  size_t record_tail_len = 0;
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  bool groups_must_set = false;  // a master run by root must be able to set them
  gid_t gid = 0;
  uid_t uid = 0;
  const char* standin = nullptr;
  const char* standout = nullptr;
  const char* standerr = nullptr;
  key_t svrkey = 0;
  const char* home = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Written by the child, read by the master once the child has executed or ended.
  volatile int code = 0;            // why the start failed before the program ran
  volatile int record_errno = 0;    // the process file could not be written
  volatile uint32_t starttime = 0;  // the child's start in clock ticks, 0 unknown
};

// Opens `path` on the lowest free descriptor; a FIFO or device that blocks is bounded by the
// caller's alarm.
int open_std(const char* path, int flags) {
  int fd = ::open(path, flags | O_NOCTTY, 0777);
  if (fd < 0) fd = ::open(path, flags | O_NOCTTY | O_NONBLOCK, 0777);
  return fd;
}

// Decimal digits of `v` at `out`; their count.
size_t put_decimal(char* out, unsigned long long v) {
  char rev[24];
  size_t n = 0;
  do {
    rev[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

// The start time (field 22 of /proc/self/stat) of the calling process; false when unreadable.
bool own_start_ticks(unsigned long long& ticks) {
  char b[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, b, sizeof b - 1);
  ::close(fd);
  if (n <= 0) return false;
  b[n] = '\0';
  const char* p = nullptr;
  for (const char* q = b; *q; ++q)
    if (*q == ')') p = q;  // the command may hold ')' itself: the last one ends it
  if (!p) return false;
  // After the command: field 3 (state) … field 22 (start time), separated by one blank each.
  for (int field = 2; field < 22; ++field) {
    while (*p && *p != ' ') ++p;
    if (!*p) return false;
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  ticks = 0;
  for (; *p >= '0' && *p <= '9'; ++p) ticks = ticks * 10 + unsigned(*p - '0');
  return true;
}

// The process file, written by the child before it becomes the program: a master that dies
// between the start and its next active list still leaves the instance to its successor.
void write_own_record(ChildPlan& c) {
  pid_t pid = pid_t(::syscall(SYS_getpid));
  unsigned long long ticks = 0;
  bool shown = own_start_ticks(ticks);
  if (shown) c.starttime = uint32_t(ticks);
  char path[PATH_MAX];
  size_t plen = std::strlen(c.record_path);
  if (plen + 24 > sizeof path) {
    c.record_errno = ENAMETOOLONG;
    return;
  }
  std::memcpy(path, c.record_path, plen);
  path[plen + put_decimal(path + plen, (unsigned long long)pid)] = '\0';
  char head[64];
  size_t hlen = 0;
  if (shown) {
    std::memcpy(head, "V01 ", 4);
    hlen = 4 + put_decimal(head + 4, uint32_t(ticks));
    head[hlen++] = '\n';
  }
  hlen += put_decimal(head + hlen, (unsigned long long)pid);
  ::unlink(path);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    c.record_errno = errno ? errno : EIO;
    return;
  }
  iovec v[2] = {{head, hlen}, {const_cast<char*>(c.record_tail), c.record_tail_len}};
  ssize_t want = ssize_t(hlen + c.record_tail_len);
  ssize_t n = ::writev(fd, v, 2);
  int e = n == want ? 0 : (n < 0 ? errno : EIO);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e) c.record_errno = e;
}

// The child between the clone and the program. Returns (ending the child) only on failure,
// with the reason in `code`.
int child_main(void* arg) {
  ChildPlan& c = *static_cast<ChildPlan*>(arg);
  // Default dispositions first, then the mask opened: no handler of the master ever runs here.
  for (int sig = 1; sig < 65; ++sig)
    if (sig != SIGTRAP && sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  for (int fd : c.keep_closed)
    if (fd >= 0) ::close(fd);
  if (::close_range(3, 255, 0) != 0)
    for (int fd = 3; fd < 256; ++fd) ::close(fd);

  if (c.priority != 0) {
    errno = 0;
    int cur = ::nice(0) + 20;
    if (c.priority != cur) ::nice(c.priority - cur);
  }
  if (c.contact == CONTACT_SOCKET) {
    int fd = keb_setup_socket(&c.sock, SOCK_DGRAM, 8192, 0);
    if (fd < 0) return c.code = KEB_E_SOCKET_CREATE, 255;
    // The instance's socket belongs to root like every socket in the directory.
    ::chmod(c.sock.sun_path, 0660);
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    if (fd != 0) {
      ::dup2(fd, 0);
      ::close(fd);
    }
  }
  if (c.record_path) write_own_record(c);

  // Raw system calls: the library's wrappers would act for every thread of the master.
  if (::syscall(SYS_setgroups, c.ngroups, c.groups) != 0 && c.groups_must_set)
    return c.code = KEB_E_DEF_USER_UNKNOWN, 255;
  if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0 ||
      ::syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0)
    return c.code = KEB_E_DEF_USER_UNKNOWN, 255;

  struct sigaction sa {
  }, old{};
  sa.sa_handler = nothing;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, &old);
  ::alarm(15);
  if (c.contact != CONTACT_SOCKET) {
    ::close(0);
    if (open_std(c.standin, O_RDONLY | O_CREAT) != 0) return c.code = KEB_E_OPEN_STDIN, 255;
  }
  ::close(1);
  ::close(2);
  if (open_std(c.standout, O_WRONLY | O_CREAT | O_TRUNC) != 1)
    return c.code = KEB_E_OPEN_STDOUT, 255;
  if (open_std(c.standerr, O_WRONLY | O_CREAT | O_TRUNC) != 2)
    return c.code = KEB_E_OPEN_STDERR, 255;
  ::alarm(0);
  ::sigaction(SIGALRM, &old, nullptr);

  int msq = -1;
  if (c.contact == CONTACT_MSGQ) {
    msq = ::msgget(c.svrkey, IPC_CREAT | IPC_EXCL | 0600);
    if (msq < 0 && errno == EEXIST) {
      int old_q = ::msgget(c.svrkey, 0);
      if (old_q >= 0) ::msgctl(old_q, IPC_RMID, nullptr);
      msq = ::msgget(c.svrkey, IPC_CREAT | IPC_EXCL | 0600);
    }
    if (msq < 0) return c.code = KEB_E_MSGQ_CREATE, 255;
  }
  if (::chdir(c.home) != 0) (void)::chdir("/");
  // Only a program named by its full path is run: a bare name would depend on the search path.
  if (c.argv[0][0] == '/') ::execve(c.argv[0], c.argv, c.envp);
  if (msq >= 0) ::msgctl(msq, IPC_RMID, nullptr);
  return c.code = KEB_E_START_FAILED, 255;
}

// One stack for the children: the master starts one at a time and waits until it has left it.
constexpr size_t kChildStack = 256 * 1024;

char* child_stack() {
  static char* stack = nullptr;
  if (!stack) {
    void* p = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    stack = static_cast<char*>(p);
  }
#if QK_ASAN_BUILD
  // Frames of an earlier child that never returned are still marked on this stack.
  __asan_unpoison_memory_region(stack, kChildStack);
#endif
  return stack;
}

}  // namespace

int Master::spawn(ActiveEntry& e) {
  const KEBsubsys& s = e.subsys->subsys;
  // The account is looked up here rather than in each child: the lookup may load the
  // system's account modules, which then stay loaded in the master.
  Account acct;
  if (!lookup_account(uid_t(s.uid), acct)) return KEB_E_DEF_USER_UNKNOWN;

  // The program's words and environment, made ready here: the child allocates nothing.
  std::vector<std::string> words{keb::field(s.path)}, w;
  if (keb_split_words(keb::field(s.cmdargs), w) != 0) return KEB_E_NO_MEMORY;
  words.insert(words.end(), w.begin(), w.end());
  if (keb_split_words(e.parm, w) != 0) return KEB_E_NO_MEMORY;
  words.insert(words.end(), w.begin(), w.end());
  std::vector<std::string> envs;
  if (keb_split_words(e.env, envs) != 0) return KEB_E_NO_MEMORY;
  envs.push_back("USER=" + acct.user);
  envs.push_back("LOGNAME=" + acct.user);
  envs.push_back("HOME=" + acct.home);
  envs.push_back("PATH=/usr/bin:$HOME");
  // A node run under a private root: its daemons must resolve their paths under it too.
  if (!qk::root().empty()) envs.push_back("QK_ROOT=" + qk::root());
  if (words.size() > 255 || envs.size() > 255) return KEB_E_NO_MEMORY;
  std::vector<char*> argv, envp;
  for (auto& x : words) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : envs) envp.push_back(x.data());
  envp.push_back(nullptr);

  ChildPlan c;
  c.keep_closed[0] = sock_;
  c.keep_closed[1] = sigfd_;
  c.priority = s.priority;
  c.contact = s.contact;
  if (s.contact == CONTACT_SOCKET) {
    if (kebafunixsockaddr(&c.sock, 1) != 0) return KEB_E_SOCKET_CREATE;
    e.sockpath = c.sock.sun_path;
  }
  std::string record_path, record_tail;
  if (!opt_.no_state) {
    record_path = state_dir() + "/active_file." + e.subsys->name() + ".";
    record_tail = format_record_tail(e, s);
    c.record_path = record_path.c_str();
    c.record_tail = record_tail.data();
    c.record_tail_len = record_tail.size();
  }
  c.groups = acct.groups.data();
  c.ngroups = acct.groups.size();
  c.groups_must_set = ::getuid() == 0;
  c.gid = acct.gid;
  c.uid = uid_t(s.uid);
  c.standin = s.standin;
  c.standout = s.standout;
  c.standerr = s.standerr;
  c.svrkey = key_t(s.svrkey);
  c.home = acct.home.c_str();
  c.argv = argv.data();
  c.envp = envp.data();

  char* stack = child_stack();
  if (!stack) return KEB_E_START_FAILED;
  // Every signal held until the child has put back the default dispositions; the master goes
  // on only once the child has executed the program or ended.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::clone(child_main, stack + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    e.sockpath.clear();
    return KEB_E_START_FAILED;
  }
  if (c.record_errno) KEBELOG(e.subsys->name().c_str(), 0, KEB_E_PROCESS_FILE, c.record_errno);
  if (c.code < 0) {
    // The child failed before exec and reported why; its death comes later and finds no entry,
    // and nothing of it is left to take back.
    if (!e.sockpath.empty()) ::unlink(e.sockpath.c_str());
    if (c.record_path) ::unlink(process_file(e.subsys->name(), pid).c_str());
    return c.code;
  }
  e.pid = pid;
  e.starttime = c.starttime;
  if (e.starttime == 0) {
    keb_procsinfo pi;
    if (keb_getprocs(pid, pi) < 0) return KEB_E_PROCESS_MISSING;
    e.starttime = pi.pi_start;
  }
  return pid;
}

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

}  // namespace kebm
