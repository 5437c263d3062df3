#include "testing/node.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

RunResult run_program(const std::vector<std::string>& argv, int timeout_ms,
                      const std::vector<std::string>& env, const std::string& input) {
  RunResult r;
  if (argv.empty()) return r;
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) return r;
  std::vector<std::string> envs = with_env(env);
  std::string prog = resolve(argv[0]);
  pid_t p = ::fork();
  if (p < 0) return r;
  if (p == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(prog.c_str(), a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  if (!input.empty()) {
    ssize_t n = ::write(in[1], input.data(), input.size());
    (void)n;
  }
  ::close(in[1]);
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
    pollfd pf[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (::poll(pf, 2, left) <= 0) continue;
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
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return r;
}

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
  ssize_t n = ::write(s, msg.data(), msg.size());
  (void)n;
  ::shutdown(s, SHUT_WR);
  std::string out;
  char buf[256];
  pollfd pf{s, POLLIN, 0};
  while (::poll(&pf, 1, timeout_ms) > 0) {
    ssize_t k = ::read(s, buf, sizeof buf);
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  ::close(s);
  return out;
}

bool Node::start_namespace() {
  if (unshare_ > 0) return true;
  ::unlink(ctl_path_.c_str());
  std::string init = bin("qk_nsinit");
  pid_t p = ::fork();
  if (p < 0) return false;
  if (p == 0) {
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // A process of its own group, so that the whole node can be signalled at once; and one
    // that goes (taking the namespace with it) when the test dies without cleaning up.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "--kill-child", init.c_str(),
             ctl_path_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  unshare_ = p;
  struct stat st {};
  return poll_until(
      [&] {
        return ::stat(ctl_path_.c_str(), &st) == 0 && ctl({"alive", "1"}) == "yes";
      },
      10000);
}

pid_t Node::spawn(const std::vector<std::string>& argv) {
  std::vector<std::string> w{"spawn", log_path_};
  for (size_t i = 0; i < argv.size(); ++i) w.push_back(i == 0 ? resolve(argv[0]) : argv[i]);
  std::string r = ctl(w);
  if (r.rfind("pid ", 0) != 0) return -1;
  return pid_t(std::atoi(r.c_str() + 4));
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
  ctl({"quit"}, 3000);
  // unshare passes its end on to process 1 (--kill-child), which takes the namespace with it.
  ::kill(unshare_, SIGKILL);
  int st;
  while (::waitpid(unshare_, &st, 0) < 0 && errno == EINTR) {
  }
  unshare_ = -1;
  kebmstr_ = -1;
}

}  // namespace qk::testing
