#include "testing/node.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qk::testing {

bool sleep_ms(int ms) {
  timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return true;
}

namespace {

std::string resolve(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  return program(prog);
}

std::vector<std::string> with_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool overridden = false;
    for (const auto& x : extra)
      if (s.compare(0, s.find('=') + 1, x, 0, x.find('=') + 1) == 0) overridden = true;
    if (!overridden) env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

namespace {

// Runs `prog` with argv (argv[0] as the caller gave it: programs name themselves by it).
RunResult run_core(const std::string& prog, const std::vector<std::string>& argv, int timeout_ms,
                   const std::vector<std::string>& env, const std::string& input,
                   int (*prepare)(void*), void* arg);

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, int timeout_ms,
                      const std::vector<std::string>& env, const std::string& input) {
  if (argv.empty()) return RunResult{};
  return run_core(resolve(argv[0]), argv, timeout_ms, env, input, nullptr, nullptr);
}

RunResult run_program_with(const std::vector<std::string>& argv, int timeout_ms,
                           const std::vector<std::string>& env, const std::string& input,
                           int (*prepare)(void*), void* arg) {
  if (argv.empty()) return RunResult{};
  return run_core(argv[0], argv, timeout_ms, env, input, prepare, arg);
}

namespace {

RunResult run_core(const std::string& prog, const std::vector<std::string>& argv, int timeout_ms,
                   const std::vector<std::string>& env, const std::string& input,
                   int (*prepare)(void*), void* arg) {
  RunResult r;
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) return r;
  std::vector<std::string> envs = with_env(env);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t p = ::fork();
  if (p < 0) return r;
  if (p == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (prepare && prepare(arg) != 0) ::_exit(126);
    ::execve(prog.c_str(), a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // Large input must not block against a program that does not read it yet.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  size_t fed = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  char buf[4096];
  while (out_open || err_open) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) {
      r.timed_out = true;
      ::kill(p, SIGKILL);
      break;
    }
    pollfd pf[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                    {err_open ? err[0] : -1, POLLIN, 0},
                    {in[1], POLLOUT, 0}};
    if (::poll(pf, 3, left) <= 0) continue;
    if (in[1] >= 0 && (pf[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], input.data() + fed, input.size() - fed);
      if (n > 0) fed += size_t(n);
      if (fed == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!(pf[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return r;
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* p = std::getenv("PATH");
  std::string dirs = std::string(p ? p : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t b = 0;
  while (b <= dirs.size()) {
    size_t e = dirs.find(':', b);
    if (e == std::string::npos) e = dirs.size();
    std::string d = dirs.substr(b, e - b);
    if (!d.empty()) {
      std::string f = d + "/" + name;
      struct stat st {};
      if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(f.c_str(), X_OK) == 0)
        return f;
    }
    b = e + 1;
  }
  return "";
}

std::string locate_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const std::string& d : {bin_dir(), testbin_dir()}) {
    std::string f = d + "/" + name;
    if (!d.empty() && ::access(f.c_str(), X_OK) == 0) return f;
  }
  return find_program(name);
}

unsigned long namespace_inode(const std::string& kind, pid_t pid) {
  std::string p =
      (pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/ns/" + kind;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

namespace {

// The reply of an exec request: "status W OUTLEN ERRLEN\n" OUT ERR (or "timeout ...").
RunResult parse_exec_reply(const std::string& r) {
  RunResult out;
  size_t nl = r.find('\n');
  if (nl == std::string::npos) {
    out.err = "qk_nsinit: " + r;
    return out;
  }
  char kind[16] = {};
  int st = 0;
  unsigned long on = 0, en = 0;
  if (std::sscanf(r.substr(0, nl).c_str(), "%15s %d %lu %lu", kind, &st, &on, &en) != 4 ||
      nl + 1 + on + en != r.size()) {
    out.err = "qk_nsinit: bad reply";
    return out;
  }
  out.out = r.substr(nl + 1, on);
  out.err = r.substr(nl + 1 + on, en);
  out.timed_out = std::strcmp(kind, "timeout") == 0;
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return out;
}

}  // namespace

Node::Node() {
  const char* r = std::getenv("QK_ROOT");
  if (!r || !*r) {
    own_root_ = std::make_unique<TempRoot>();
    root_ = own_root_->dir();
  } else {
    root_ = r;
  }
  ctl_path_ = root_ + "/.nsinit";
  log_path_ = root_ + "/.node.log";
}

Node::Node(const std::string& root, const Isolation& isolation) : root_(root), iso_(isolation) {
  ctl_path_ = root_ + "/.nsinit";
  log_path_ = root_ + "/.node.log";
}

Node::~Node() { stop(); }

std::string Node::bin(const std::string& name) { return program(name); }

std::string Node::ctl(const std::vector<std::string>& words, int timeout_ms) const {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ctl_path_.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  std::string msg;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) msg += '\0';
    msg += words[i];
  }
  for (size_t off = 0; off < msg.size();) {
    ssize_t n = ::send(s, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(s);
      return "";
    }
    off += size_t(n);
  }
  ::shutdown(s, SHUT_WR);
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    pollfd pf{s, POLLIN, 0};
    if (left <= 0 || ::poll(&pf, 1, left) <= 0) break;
    ssize_t k = ::read(s, buf, sizeof buf);
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  ::close(s);
  return out;
}

bool Node::start_namespace() { return launch_namespace() && wait_namespace(10000); }

bool Node::launch_namespace() {
  if (unshare_ > 0) return true;
  ::unlink(ctl_path_.c_str());
  std::string init = testbin_dir() + "/qk_nsinit";
  std::string unshare = find_program("unshare");
  if (unshare.empty()) return false;
  std::string outer;
  for (const char* k : {"pid", "mnt", "uts", "net", "ipc"})
    outer += std::string(outer.empty() ? "" : ",") + k + "=" + std::to_string(namespace_inode(k));
  std::vector<std::string> argv{unshare, "--pid", "--fork", "--mount-proc", "--kill-child"};
  if (iso_.host) {
    for (const char* f : {"--net", "--uts", "--ipc"}) argv.push_back(f);
  } else if (iso_.net) {
    argv.push_back("--net");
  }
  argv.insert(argv.end(), {init, "--outer", outer});
  if (iso_.host) {
    argv.push_back("--node");
    if (!iso_.hostname.empty()) argv.insert(argv.end(), {"--hostname", iso_.hostname});
    if (!iso_.hosts_file.empty()) argv.insert(argv.end(), {"--hosts", iso_.hosts_file});
  }
  argv.push_back(ctl_path_);
  std::vector<std::string> extra = iso_.env;
  extra.push_back("QK_ROOT=" + root_);
  std::vector<std::string> envs = with_env(extra);
  std::vector<char*> a, e;
  for (auto& x : argv) a.push_back(x.data());
  a.push_back(nullptr);
  for (auto& x : envs) e.push_back(x.data());
  e.push_back(nullptr);
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t p = ::fork();
  if (p < 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (p == 0) {
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // A process of its own group, so that the whole node can be signalled at once; and one
    // that goes (taking the namespace with it) when the test dies without cleaning up.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  if (fd >= 0) ::close(fd);
  unshare_ = p;
  return true;
}

bool Node::wait_namespace(int timeout_ms) {
  if (unshare_ <= 0) return false;
  struct stat st {};
  bool up = poll_until(
      [&] {
        int w = 0;
        if (::waitpid(unshare_, &w, WNOHANG) == unshare_) {  // process 1 refused or failed
          unshare_ = -1;
          return true;
        }
        return ::stat(ctl_path_.c_str(), &st) == 0 && ctl({"alive", "1"}) == "yes";
      },
      timeout_ms);
  return up && unshare_ > 0;
}

pid_t Node::spawn(const std::vector<std::string>& argv) {
  std::vector<std::string> w{"spawn", log_path_};
  for (size_t i = 0; i < argv.size(); ++i) w.push_back(i == 0 ? resolve(argv[0]) : argv[i]);
  std::string r = ctl(w);
  if (r.rfind("pid ", 0) != 0) return -1;
  return pid_t(std::atoi(r.c_str() + 4));
}

pid_t Node::spawn_env(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      bool session) {
  if (argv.empty()) return -1;
  std::vector<std::string> w{"start", session ? "s" : "-", log_path_, std::to_string(env.size())};
  w.insert(w.end(), env.begin(), env.end());
  std::string prog = locate_program(argv[0]);
  if (prog.empty()) return -1;
  w.push_back(prog);
  w.insert(w.end(), argv.begin(), argv.end());
  std::string r = ctl(w);
  if (r.rfind("pid ", 0) != 0) return -1;
  return pid_t(std::atoi(r.c_str() + 4));
}

RunResult Node::exec(const std::vector<std::string>& argv, int timeout_ms,
                     const std::vector<std::string>& env, const std::string& input) const {
  RunResult r;
  if (argv.empty()) return r;
  std::string prog = locate_program(argv[0]);
  if (prog.empty()) {
    r.err = "no program " + argv[0];
    return r;
  }
  std::vector<std::string> w{"exec", std::to_string(timeout_ms), std::to_string(env.size())};
  w.insert(w.end(), env.begin(), env.end());
  w.push_back(input);
  w.push_back(prog);
  w.insert(w.end(), argv.begin(), argv.end());  // argv[0] as given: programs name themselves by it
  return parse_exec_reply(ctl(w, timeout_ms + 10000));
}

std::vector<pid_t> Node::pids(const std::string& name) const {
  std::vector<pid_t> out;
  std::string r = ctl({"pids", name});
  if (r.rfind("pids", 0) != 0) return out;
  const char* c = r.c_str() + 4;
  char* end = nullptr;
  for (long v; (v = std::strtol(c, &end, 10)), end != c; c = end) out.push_back(pid_t(v));
  return out;
}

pid_t Node::start_kebmstr(const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin("kebmstr")};
  argv.insert(argv.end(), args.begin(), args.end());
  kebmstr_ = spawn(argv);
  return kebmstr_;
}

bool Node::wait_ready(int timeout_ms) {
  return poll_until(
      [&] {
        RunResult r = run({"kebstatus", "-a"}, 5000, {"KEB_TIMEOUT=2"});
        return r.status == 0;
      },
      timeout_ms);
}

bool Node::start(const std::vector<std::string>& kebmstr_args) {
  if (!start_namespace()) return false;
  if (start_kebmstr(kebmstr_args) < 0) return false;
  return wait_ready();
}

bool Node::kill(pid_t nspid, int sig) {
  return ctl({"kill", std::to_string(nspid), std::to_string(sig)}) == "ok";
}

int Node::wait_exit(pid_t nspid, int timeout_ms) {
  std::string r =
      ctl({"wait", std::to_string(nspid), std::to_string(timeout_ms)}, timeout_ms + 5000);
  if (r.rfind("status ", 0) != 0) return -1;
  return std::atoi(r.c_str() + 7);
}

bool Node::alive(pid_t nspid) { return ctl({"alive", std::to_string(nspid)}) == "yes"; }

RunResult Node::run(const std::vector<std::string>& argv, int timeout_ms,
                    const std::vector<std::string>& env) const {
  std::vector<std::string> e{"QK_ROOT=" + root_};
  e.insert(e.end(), env.begin(), env.end());
  return run_program(argv, timeout_ms, e);
}

bool Node::define(const std::string& name, const std::string& path,
                  const std::vector<std::string>& more, int uid) {
  std::vector<std::string> a{"kebmksys", "-s", name, "-p", path, "-u", std::to_string(uid)};
  a.insert(a.end(), more.begin(), more.end());
  return run(a).status == 0;
}

std::string Node::log() const { return read_file(log_path_); }

void Node::stop() {
  if (unshare_ <= 0) return;
  // Process 1 kills everything in the namespace and ends; the kernel lets it end only once the
  // namespace is empty, and unshare ends with it.
  ctl({"quit"}, 3000);
  int st;
  bool gone = poll_until([&] { return ::waitpid(unshare_, &st, WNOHANG) == unshare_; }, 10000);
  if (!gone) {
    // unshare passes its end on to process 1 (--kill-child), which takes the namespace along.
    ::kill(unshare_, SIGKILL);
    while (::waitpid(unshare_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  unshare_ = -1;
  kebmstr_ = -1;
  if (!iso_.host) drop_ipc_left();
}

// Process 1 ends the node's daemons without their exit handlers, and what they made in the
// machine's IPC namespace outlives them: qord's segments (named by the key files of the node's
// root) and the authentication daemon's exclusive-run set (keyed on a file of the root).
void Node::drop_ipc_left() {
  std::string dir = root_ + "/var/qk/IW/lck/vk";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() < 4 || n.compare(n.size() - 3, 3, "SHM") != 0) continue;
      // "ID SIZE"; 0 is an id like any other (the first of a fresh IPC namespace).
      std::string text = read_file(dir + "/" + n);
      if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
        ::shmctl(std::atoi(text.c_str()), IPC_RMID, nullptr);
    }
    ::closedir(d);
  }
  for (const char* f : {"/usr/sbin/talm/bin/qkcasd", "/var/qk/IW/soc/qkcas"}) {
    std::string file = root_ + f;
    if (::access(file.c_str(), F_OK) != 0) continue;
    int id = ::semget(::ftok(file.c_str(), 102), 1, 0);
    if (id >= 0) ::semctl(id, 0, IPC_RMID);
    break;
  }
}

}  // namespace qk::testing
