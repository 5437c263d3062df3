// qk_nsinit: process 1 of a test node's pid namespace. It reaps every process that ends in the
// namespace and serves a control socket through which the test harness starts programs as its
// children (so that kebmstr is a child of process 1), runs commands with their output captured,
// signals processes and waits for them. When it ends, the kernel ends everything else in the
// namespace.
//
//   qk_nsinit --outer pid=N,mnt=N,uts=N,net=N,ipc=N [--node [--hostname NAME] [--hosts FILE]]
//             CONTROL-SOCKET [PROGRAM ARG...]
//
// It is started only by the test harness (testing/node.h, testing/cluster.h), as process 1 of a
// pid namespace the harness made: it refuses to run unless it is process 1 and its pid
// namespace differs both from the machine's first one and from the harness's own (`--outer`
// names the namespaces the harness runs in, by inode). Signals to all processes therefore only
// ever reach this namespace.
//
// --node sets up a whole test host first, each step only in a namespace that differs from the
// harness's: tmpfs on /run and /dev/shm (mount), FILE bind-mounted on /etc/hosts (mount), the
// host name (UTS), the loopback interface up (network).
//
// With a program, it is started at once as the first child (its output goes to qk_nsinit's).
//
// One request per connection: NUL-separated words, ended by the client's shutdown.
//   spawn LOG ARG...                -> "pid N"     (stdout and stderr of the program append to
//                                                  LOG; ARG0 is an absolute path)
//   start FLAGS LOG NENV ENV... PROG ARG0 ARG...  -> "pid N": PROG (a path, or a name looked
//                                       up on PATH) runs with ARG0... as its arguments and NENV
//                                       "NAME=value" entries added to the environment; FLAGS
//                                       "s": a new session (signal the whole group with
//                                       kill -PID), "-": none
//   exec MS NENV ENV... INPUT PROG ARG0 ARG... -> "status W OUTLEN ERRLEN\n" OUT ERR, or
//                                    "timeout W ..."
//                                    when the command ran past MS ms and its session was
//                                    killed. W is the raw wait status. INPUT is fed to stdin.
//   kill PID SIG                    -> "ok" | "err"  (PID > 1 a process, PID < -1 a group)
//   wait PID MS                     -> "status W" | "timeout"  (PID must be a child of this one)
//   alive PID                       -> "yes" | "no"
//   pids NAME                       -> "pids P1 P2 ..."  processes whose command name or
//                                     program base name is NAME (never process 1)
//   quit                            -> "ok", then everything in the namespace is killed
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The machine's first pid namespace always has this inode.
constexpr unsigned long kInitialPidNs = 0xEFFFFFFCUL;
// Captured output beyond this is dropped (the rest of the command's output is still drained).
constexpr size_t kMaxCapture = size_t(64) << 20;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: qk_nsinit --outer pid=N,mnt=N,uts=N,net=N,ipc=N [--node [--hostname NAME]\n"
               "                 [--hosts FILE]] CONTROL-SOCKET [PROGRAM ARG...]\n"
               "Process 1 of a test node's pid namespace; started by the test harness, never by "
               "hand.\n");
}

[[noreturn]] void die(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "qk_nsinit: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::exit(2);
}

bool parse_long(const std::string& s, long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

unsigned long ns_inode(const char* kind) {
  std::string p = std::string("/proc/self/ns/") + kind;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

struct Options {
  std::map<std::string, unsigned long> outer;
  bool node = false;
  std::string hostname, hosts, socket;
  std::vector<std::string> program;
};

Options parse_args(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* opt) -> std::string {
    if (i + 1 >= argc) die("missing value for", opt);
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      std::exit(0);
    } else if (a == "--outer") {
      std::string v = value("--outer");
      size_t b = 0;
      while (b <= v.size()) {
        size_t e = v.find(',', b);
        if (e == std::string::npos) e = v.size();
        std::string item = v.substr(b, e - b);
        size_t eq = item.find('=');
        long ino = 0;
        if (eq == std::string::npos || !parse_long(item.substr(eq + 1), &ino) || ino <= 0)
          die("bad --outer entry", item);
        o.outer[item.substr(0, eq)] = static_cast<unsigned long>(ino);
        b = e + 1;
      }
    } else if (a == "--node") {
      o.node = true;
    } else if (a == "--hostname") {
      o.hostname = value("--hostname");
    } else if (a == "--hosts") {
      o.hosts = value("--hosts");
    } else if (a == "--") {
      ++i;
      break;
    } else if (!a.empty() && a[0] == '-') {
      usage(stderr);
      die("unknown option", a);
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage(stderr);
    die("no control socket given");
  }
  o.socket = argv[i++];
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  if (o.socket.empty() || o.socket[0] != '/' || o.socket.size() >= sizeof(sockaddr_un{}.sun_path))
    die("the control socket must be an absolute path that fits a socket address", o.socket);
  if (!o.program.empty() && o.program[0].find('/') == std::string::npos)
    die("the program must be given by its path", o.program[0]);
  if ((!o.hostname.empty() || !o.hosts.empty()) && !o.node)
    die("--hostname and --hosts belong to --node");
  return o;
}

// Refuses everything unless this process is 1 of a pid namespace that is neither the machine's
// first nor the harness's, and each namespace --node changes is not the harness's either.
void check_namespaces(const Options& o) {
  if (::getpid() != 1)
    die("not process 1 of a new pid namespace; the test harness starts it (see testing/node.h)");
  for (const char* k : {"pid", "mnt", "uts", "net", "ipc"})
    if (!o.outer.count(k)) die("--outer must name the harness's namespaces; missing", k);
  unsigned long pid = ns_inode("pid");
  if (pid == 0 || pid == kInitialPidNs || pid == o.outer.at("pid"))
    die("this pid namespace is not a new one");
  // /proc must be this namespace's own (mounted after it was made, in mounts of its own):
  // through another one, the pids it names would be those of processes outside.
  char self[32] = {};
  if (::readlink("/proc/self", self, sizeof self - 1) <= 0 || std::strcmp(self, "1") != 0)
    die("/proc is not this pid namespace's own (start it with unshare --mount-proc)");
  if (!o.node) return;
  for (const char* k : {"mnt", "uts", "net"}) {
    unsigned long mine = ns_inode(k);
    if (mine == 0 || mine == o.outer.at(k))
      die("--node needs a namespace of its own, and shares this one with the harness", k);
  }
}

void setup_node(const Options& o) {
  // Nothing mounted here may reach the harness's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die("cannot make the mounts private", std::strerror(errno));
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    die("cannot mount /run", std::strerror(errno));
  if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    die("cannot mount /dev/shm", std::strerror(errno));
  if (!o.hosts.empty() && ::mount(o.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    die("cannot bind the hosts file", std::strerror(errno));
  if (!o.hostname.empty() && ::sethostname(o.hostname.data(), o.hostname.size()) != 0)
    die("cannot set the host name", std::strerror(errno));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("cannot read lo", std::strerror(errno));
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("cannot bring lo up", std::strerror(errno));
  ::close(s);
}

std::map<pid_t, int> g_ended;  // reaped children and their wait status
// Output pipes of answered commands that programs they left running still write to: read and
// dropped until those programs end, so that they never die of a closed pipe.
std::vector<int> g_sinks;

void sink(int& fd) {
  if (fd >= 0) g_sinks.push_back(fd);
  fd = -1;
}

void reap() {
  int st;
  pid_t p;
  while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) g_ended[p] = st;
}

std::string proc_stat(pid_t p) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(p));
  FILE* f = std::fopen(path, "r");
  if (!f) return "";
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n);
}

bool alive(pid_t p) {
  std::string s = proc_stat(p);
  size_t c = s.rfind(')');
  return c != std::string::npos && c + 2 < s.size() && s[c + 2] != 'Z' && s[c + 2] != 'X';
}

std::string read_small(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string(buf, n);
}

std::vector<pid_t> pids_named(const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    long p = 0;
    if (!parse_long(e->d_name, &p) || p <= 1) continue;
    if (!alive(pid_t(p))) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string comm = read_small(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string cmd = read_small(dir + "/cmdline");
    std::string arg0 = cmd.substr(0, cmd.find('\0'));
    std::string base = arg0.substr(arg0.rfind('/') == std::string::npos ? 0 : arg0.rfind('/') + 1);
    if (comm == name || base == name) out.push_back(pid_t(p));
  }
  ::closedir(d);
  return out;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The environment of a started program: this one's, with `extra` entries replacing theirs.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string key = s.substr(0, s.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra)
      if (x.compare(0, x.find('=') + 1, key) == 0) replaced = true;
    if (!replaced) env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void child_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

// Forks a program. stdin/stdout/stderr become the given descriptors (-1: /dev/null).
pid_t launch(const std::string& prog, std::vector<std::string> argv, std::vector<std::string> env,
             bool session, int in, int out, int err) {
  std::vector<char*> a = cstrings(argv), e = cstrings(env);
  pid_t p = ::fork();
  if (p != 0) return p;
  child_signals();
  if (session) ::setsid();
  int nul = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : nul, 0);
  ::dup2(out >= 0 ? out : nul, 1);
  ::dup2(err >= 0 ? err : nul, 2);
  ::execvpe(prog.c_str(), a.data(), e.data());
  std::fprintf(stderr, "qk_nsinit: cannot run %s: %s\n", prog.c_str(), std::strerror(errno));
  ::_exit(127);
}

// A connection: its request until the client's shutdown, then maybe a command it waits for.
struct Conn {
  int fd = -1;
  std::string in;
  bool got = false;
  // wait / exec in progress
  pid_t pid = 0;
  bool is_exec = false;
  Clock::time_point deadline;
  bool timed_out = false;
  int out = -1, err = -1;
  std::string outbuf, errbuf;
  std::string input;  // what is left to feed (exec)
  int inpipe = -1;
};

void reply(Conn& c, const std::string& text) {
  size_t off = 0;
  int fl = ::fcntl(c.fd, F_GETFL);
  ::fcntl(c.fd, F_SETFL, fl & ~O_NONBLOCK);
  while (off < text.size()) {
    ssize_t n = ::send(c.fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(c.fd);
  c.fd = -1;
}

void drain(int& fd, std::string& buf) {
  if (fd < 0) return;
  char b[65536];
  for (;;) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) {
      if (buf.size() < kMaxCapture) buf.append(b, std::min(size_t(n), kMaxCapture - buf.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::close(fd);
      fd = -1;
    }
    return;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Answers a request at once, or arms the connection for a wait or an exec. False: the
// connection is done (answered).
bool serve(Conn& c, const std::vector<std::string>& w, bool* quit) {
  auto answer = [&](const std::string& s) {
    reply(c, s);
    return false;
  };
  if (w.empty()) return answer("err");
  const std::string& op = w[0];
  if (op == "quit") {
    *quit = true;
    return answer("ok");
  }
  if (op == "spawn" && w.size() >= 3) {
    if (w[2].empty() || w[2][0] != '/') return answer("err");
    int fd = ::open(w[1].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t p = launch(w[2], {w.begin() + 2, w.end()}, environment({}), false, -1, fd, fd);
    close_fd(fd);
    return answer(p > 0 ? "pid " + std::to_string(p) : "err");
  }
  if (op == "start" && w.size() >= 6) {
    long nenv = 0;
    if (!parse_long(w[3], &nenv) || nenv < 0 || size_t(nenv) + 6 > w.size()) return answer("err");
    std::vector<std::string> env(w.begin() + 4, w.begin() + 4 + nenv);
    std::string prog = w[4 + nenv];
    std::vector<std::string> argv(w.begin() + 5 + nenv, w.end());
    bool session = w[1].find('s') != std::string::npos;
    int fd = ::open(w[2].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t p = launch(prog, argv, environment(env), session, -1, fd, fd);
    close_fd(fd);
    return answer(p > 0 ? "pid " + std::to_string(p) : "err");
  }
  if (op == "exec" && w.size() >= 6) {
    long ms = 0, nenv = 0;
    if (!parse_long(w[1], &ms) || ms < 0 || !parse_long(w[2], &nenv) || nenv < 0 ||
        size_t(nenv) + 6 > w.size())
      return answer("err");
    std::vector<std::string> env(w.begin() + 3, w.begin() + 3 + nenv);
    std::string input = w[3 + nenv];
    std::string prog = w[4 + nenv];
    std::vector<std::string> argv(w.begin() + 5 + nenv, w.end());
    int o[2], e[2], i[2];
    if (::pipe2(o, O_CLOEXEC) != 0) return answer("err");
    if (::pipe2(e, O_CLOEXEC) != 0) {
      ::close(o[0]);
      ::close(o[1]);
      return answer("err");
    }
    if (::pipe2(i, O_CLOEXEC) != 0) {
      for (int fd : {o[0], o[1], e[0], e[1]}) ::close(fd);
      return answer("err");
    }
    pid_t p = launch(prog, argv, environment(env), true, i[0], o[1], e[1]);
    ::close(o[1]);
    ::close(e[1]);
    ::close(i[0]);
    if (p < 0) {
      for (int fd : {o[0], e[0], i[1]}) ::close(fd);
      return answer("err");
    }
    for (int fd : {o[0], e[0], i[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    c.pid = p;
    c.is_exec = true;
    c.deadline = Clock::now() + std::chrono::milliseconds(ms);
    c.out = o[0];
    c.err = e[0];
    c.input = input;
    c.inpipe = i[1];
    if (c.input.empty()) close_fd(c.inpipe);
    return true;
  }
  if (op == "kill" && w.size() == 3) {
    long p = 0, sig = 0;
    if (!parse_long(w[1], &p) || !parse_long(w[2], &sig) || sig < 0 || sig > 64)
      return answer("err");
    // Never this process, never "every process", never our own group.
    if ((p >= -1 && p <= 1) || p < -INT_MAX || p > INT_MAX) return answer("err");
    return answer(::kill(pid_t(p), int(sig)) == 0 ? "ok" : "err");
  }
  if (op == "alive" && w.size() == 2) {
    long p = 0;
    if (!parse_long(w[1], &p) || p <= 0 || p > INT_MAX) return answer("err");
    reap();
    return answer(alive(pid_t(p)) ? "yes" : "no");
  }
  if (op == "pids" && w.size() == 2) {
    std::string s = "pids";
    for (pid_t p : pids_named(w[1])) s += " " + std::to_string(p);
    return answer(s);
  }
  if (op == "wait" && w.size() == 3) {
    long p = 0, ms = 0;
    if (!parse_long(w[1], &p) || p <= 1 || p > INT_MAX || !parse_long(w[2], &ms) || ms < 0)
      return answer("err");
    c.pid = pid_t(p);
    c.deadline = Clock::now() + std::chrono::milliseconds(ms);
    return true;
  }
  return answer("err");
}

// Moves a waiting connection on; false once it has been answered.
bool progress(Conn& c) {
  if (c.is_exec) {
    if (c.inpipe >= 0) {
      ssize_t n = ::write(c.inpipe, c.input.data(), c.input.size());
      if (n > 0) c.input.erase(0, size_t(n));
      if (c.input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(c.inpipe);
    }
    drain(c.out, c.outbuf);
    drain(c.err, c.errbuf);
  }
  auto it = g_ended.find(c.pid);
  // A command killed for its time is answered once all of its session is gone too, so that
  // nothing it started outlives the answer.
  if (it != g_ended.end() && c.timed_out && ::kill(-c.pid, 0) == 0 &&
      Clock::now() < c.deadline + std::chrono::seconds(5)) {
    ::kill(-c.pid, SIGKILL);
    return true;
  }
  if (it != g_ended.end()) {
    int st = it->second;
    if (!c.is_exec) {
      reply(c, "status " + std::to_string(st));
      return false;
    }
    // What the command wrote before it ended is in the pipes; what is left there belongs to
    // programs it left running.
    drain(c.out, c.outbuf);
    drain(c.err, c.errbuf);
    sink(c.out);
    sink(c.err);
    close_fd(c.inpipe);
    reply(c, std::string(c.timed_out ? "timeout " : "status ") + std::to_string(st) + " " +
                 std::to_string(c.outbuf.size()) + " " + std::to_string(c.errbuf.size()) + "\n" +
                 c.outbuf + c.errbuf);
    g_ended.erase(it);
    return false;
  }
  if (Clock::now() >= c.deadline) {
    if (!c.is_exec) {
      reply(c, "timeout");
      return false;
    }
    if (!c.timed_out) {
      c.timed_out = true;
      ::kill(-c.pid, SIGKILL);
      ::kill(c.pid, SIGKILL);
    }
  }
  return true;
}

std::vector<std::string> split_words(const std::string& in) {
  std::vector<std::string> words;
  size_t b = 0;
  for (size_t i = 0; i <= in.size(); ++i)
    if (i == in.size() || in[i] == '\0') {
      words.push_back(in.substr(b, i - b));
      b = i + 1;
    }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse_args(argc, argv);
  check_namespaces(opt);
  if (opt.node) setup_node(opt);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  int sigfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", opt.socket.c_str());
  ::unlink(opt.socket.c_str());
  // Only the harness (root) may ever reach the socket, also before the chmod below.
  mode_t old_mask = ::umask(077);
  if (sigfd < 0 || ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(ls, 64) != 0)
    die("cannot serve the control socket", std::strerror(errno));
  ::chmod(opt.socket.c_str(), 0600);
  ::umask(old_mask);

  if (!opt.program.empty()) launch(opt.program[0], opt.program, environment({}), false, -1, 1, 2);

  std::vector<std::unique_ptr<Conn>> conns;
  bool quit = false;
  while (!quit) {
    std::vector<pollfd> pf{{ls, POLLIN, 0}, {sigfd, POLLIN, 0}};
    for (int fd : g_sinks) pf.push_back({fd, POLLIN, 0});
    int wait_ms = -1;
    auto now = Clock::now();
    for (auto& c : conns) {
      if (!c->got) {
        pf.push_back({c->fd, POLLIN, 0});
        continue;
      }
      if (c->out >= 0) pf.push_back({c->out, POLLIN, 0});
      if (c->err >= 0) pf.push_back({c->err, POLLIN, 0});
      if (c->inpipe >= 0) pf.push_back({c->inpipe, POLLOUT, 0});
      long left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now).count();
      // A killed command is reaped soon; look again every 20 ms until then.
      int t = c->timed_out ? 20 : int(std::max(0L, std::min(left + 1, 60000L)));
      if (wait_ms < 0 || t < wait_ms) wait_ms = t;
    }
    if (::poll(pf.data(), pf.size(), wait_ms) < 0 && errno != EINTR) continue;
    if (pf[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sigfd, &si, sizeof si) == ssize_t(sizeof si))
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) quit = true;
    }
    reap();
    for (size_t i = 0; i < g_sinks.size();) {
      std::string dropped;
      drain(g_sinks[i], dropped);  // closes it at the end of the stream
      if (g_sinks[i] < 0)
        g_sinks.erase(g_sinks.begin() + long(i));
      else
        ++i;
    }
    if (pf[0].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns.push_back(std::move(c));
      }
    }
    for (size_t i = 0; i < conns.size();) {
      Conn& c = *conns[i];
      bool keep = true;
      if (!c.got) {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(c.fd, buf, sizeof buf);
          if (n > 0) {
            c.in.append(buf, size_t(n));
            if (c.in.size() > (size_t(16) << 20)) {
              reply(c, "err");
              keep = false;
              break;
            }
            continue;
          }
          if (n == 0) {
            c.got = true;
            keep = serve(c, split_words(c.in), &quit);
          } else if (errno != EAGAIN && errno != EINTR) {
            close_fd(c.fd);
            keep = false;
          }
          break;
        }
      }
      if (keep && c.got) keep = progress(c);
      if (!keep) {
        close_fd(c.out);
        close_fd(c.err);
        close_fd(c.inpipe);
        conns.erase(conns.begin() + long(i));
      } else {
        ++i;
      }
    }
  }
  ::unlink(opt.socket.c_str());
  // Process 1 of our own namespace (checked at start): -1 reaches only this namespace.
  if (::getpid() == 1) ::kill(-1, SIGKILL);
  return 0;
}
