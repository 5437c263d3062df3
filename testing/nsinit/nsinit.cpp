// qk_nsinit: process 1 of a test node's pid namespace. It reaps every process that ends in the
// namespace and serves a control socket through which the test harness starts programs as
// its children (so that kebmstr is a child of process 1), signals them and waits for them.
// When it ends, the kernel ends everything else in the namespace.
//
//   qk_nsinit CONTROL-SOCKET [PROGRAM ARG...]
//
// With a program, it is started at once as the first child (its output goes to qk_nsinit's).
//
// One request per connection: NUL-separated words, ended by the client's shutdown.
//   spawn LOG ARG...   -> "pid N"      (stdout and stderr of the program append to LOG)
//   kill PID SIG       -> "ok" | "err"
//   wait PID MS        -> "status N" | "timeout"   (PID must be a child of this process)
//   alive PID          -> "yes" | "no"
//   quit               -> "ok", then everything in the namespace is killed
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<pid_t, int> g_ended;
int g_sigfd = -1;

void reap() {
  int st;
  pid_t p;
  while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) g_ended[p] = st;
}

bool alive(pid_t p) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(p));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* c = std::strrchr(buf, ')');
  return c && c[1] == ' ' && c[2] != 'Z' && c[2] != 'X';
}

std::string serve(const std::vector<std::string>& w) {
  if (w.empty()) return "err";
  if (w[0] == "spawn" && w.size() >= 3) {
    pid_t p = ::fork();
    if (p < 0) return "err";
    if (p == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int fd = ::open(w[1].c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int nul = ::open("/dev/null", O_RDONLY);
      if (nul >= 0) ::dup2(nul, 0);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (size_t i = 2; i < w.size(); ++i) argv.push_back(const_cast<char*>(w[i].c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return "pid " + std::to_string(p);
  }
  if (w[0] == "kill" && w.size() == 3)
    return ::kill(pid_t(std::atoi(w[1].c_str())), std::atoi(w[2].c_str())) == 0 ? "ok" : "err";
  if (w[0] == "alive" && w.size() == 2) {
    reap();
    return alive(pid_t(std::atoi(w[1].c_str()))) ? "yes" : "no";
  }
  if (w[0] == "wait" && w.size() == 3) {
    pid_t p = pid_t(std::atoi(w[1].c_str()));
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(w[2].c_str()));
    for (;;) {
      reap();
      auto it = g_ended.find(p);
      if (it != g_ended.end()) return "status " + std::to_string(it->second);
      if (std::chrono::steady_clock::now() >= deadline) return "timeout";
      pollfd pf{g_sigfd, POLLIN, 0};
      ::poll(&pf, 1, 20);
      signalfd_siginfo si;
      while (::read(g_sigfd, &si, sizeof si) > 0) {
      }
    }
  }
  return "err";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  g_sigfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);

  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
  ::unlink(argv[1]);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) return 3;
  ::chmod(argv[1], 0600);

  if (argc > 2) {
    pid_t p = ::fork();
    if (p == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[2], argv + 2);
      ::_exit(127);
    }
  }
  bool quit = false;
  while (!quit) {
    pollfd p[2] = {{ls, POLLIN, 0}, {g_sigfd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(g_sigfd, &si, sizeof si) == ssize_t(sizeof si))
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) quit = true;
      reap();
    }
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string in;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) in.append(buf, size_t(n));
    std::vector<std::string> words;
    size_t b = 0;
    for (size_t i = 0; i <= in.size(); ++i)
      if (i == in.size() || in[i] == '\0') {
        if (i > b || i < in.size()) words.push_back(in.substr(b, i - b));
        b = i + 1;
      }
    std::string out;
    if (!words.empty() && words[0] == "quit") {
      out = "ok";
      quit = true;
    } else {
      out = serve(words);
    }
    ssize_t wn = ::write(c, out.data(), out.size());
    (void)wn;
    ::close(c);
  }
  ::unlink(argv[1]);
  ::kill(-1, SIGKILL);
  return 0;
}
