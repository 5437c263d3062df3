#include "platform/rmf/base/ccommand.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rmf/base/cexception.h"

namespace talm_base {

namespace {

struct UserInfo {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home, shell;
  std::vector<gid_t> groups;
};

UserInfo look_up_user(const char* user) {
  UserInfo u;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size < 1024) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw, *res = nullptr;
  if (user == nullptr || *user == 0) {
    u.uid = getuid();
    u.gid = getgid();
    if (getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
      u.name = pw.pw_name;
      u.home = pw.pw_dir ? pw.pw_dir : "/";
      u.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
    } else {
      u.name = "root";
      u.home = "/";
      u.shell = "/bin/sh";
    }
    return u;
  }
  int rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || res == nullptr)
    throw CException("CCommand::runUserCommandWait", __LINE__, __FILE__, rc ? rc : ENOENT,
                     (std::string("no such user: ") + user).c_str());
  u.switch_user = true;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name;
  u.home = pw.pw_dir && *pw.pw_dir ? pw.pw_dir : "/";
  u.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  int n = 64;
  u.groups.resize(size_t(n));
  while (getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) < 0)
    u.groups.resize(size_t(n) + 16), n = int(u.groups.size());
  u.groups.resize(size_t(n));
  return u;
}

std::string find_program(const std::string& name, char* const* env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (env)
    for (char* const* e = env; *e; ++e)
      if (std::strncmp(*e, "PATH=", 5) == 0) path = *e + 5;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return name;
}

void close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max <= 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) close(fd);
}

}  // namespace

CCommand::CCommand(int bufferSize) : bufferSize_(bufferSize < 64 ? 64 : bufferSize) {}

CCommand::~CCommand() {
  if (getRunning()) join();
}

void CCommand::outputCapture(char*, int, char*, int) {}
void CCommand::commandComplete(int) {}
void CCommand::commandError(int) {}

std::vector<std::string> CCommand::splitWords(const char* command) {
  std::vector<std::string> words;
  if (command == nullptr) return words;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (const char* p = command; *p; ++p) {
    char c = *p;
    if (quote) {
      if (c == quote)
        quote = 0;
      else if (c == '\\' && quote == '"' && p[1] != 0)
        cur += *++p;
      else
        cur += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (have) words.push_back(cur), cur.clear(), have = false;
      continue;
    }
    have = true;
    if (c == '\'' || c == '"')
      quote = c;
    else if (c == '\\' && p[1] != 0)
      cur += *++p;
    else
      cur += c;
  }
  if (have) words.push_back(cur);
  return words;
}

int CCommand::runUserCommandWait(const char* command, char* const* env, const char* user,
                                 int* status, int flags) {
  std::vector<std::string> argv;
  if (flags & kShellLine) {
    if (command == nullptr || *command == 0)
      throw CException("CCommand::runUserCommandWait", __LINE__, __FILE__, EINVAL, "empty command");
    argv = {"/bin/sh", "-c", command};
  } else {
    argv = splitWords(command);
  }
  if (argv.empty())
    throw CException("CCommand::runUserCommandWait", __LINE__, __FILE__, EINVAL, "empty command");
  return execute(argv, env, user, status, flags);
}

int CCommand::runCommandWait(const char* command, char* const* env, int* status, int flags) {
  return runUserCommandWait(command, env, nullptr, status, flags);
}

int CCommand::runUserArgvWait(char* const* argv, char* const* env, const char* user, int* status,
                              int flags) {
  std::vector<std::string> words;
  for (char* const* a = argv; a && *a; ++a) words.emplace_back(*a);
  if (words.empty())
    throw CException("CCommand::runUserArgvWait", __LINE__, __FILE__, EINVAL, "empty command");
  return execute(words, env, user, status, flags);
}

int CCommand::execute(const std::vector<std::string>& words, char* const* env, const char* user,
                      int* status, int flags) {
  UserInfo u = look_up_user(user);

  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_store;
  std::vector<char*> env_ptrs;
  if (env == nullptr) {
    env_store.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    env_store.push_back("HOME=" + u.home);
    env_store.push_back("USER=" + u.name);
    env_store.push_back("LOGNAME=" + u.name);
    env_store.push_back("SHELL=" + u.shell);
    if (const char* r = std::getenv("QK_ROOT"); r && *r)
      env_store.push_back(std::string("QK_ROOT=") + r);
    // The domain a caller names for the platform's control commands it runs.
    if (const char* c = std::getenv("QK_CLUSTER_NAME"); c && *c)
      env_store.push_back(std::string("QK_CLUSTER_NAME=") + c);
    for (auto& s : env_store) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    env = env_ptrs.data();
  }
  std::string prog = find_program(words[0], env);
  std::vector<std::string> argv_store = words;
  std::vector<char*> argv_ptrs;
  for (auto& s : argv_store) argv_ptrs.push_back(s.data());
  argv_ptrs.push_back(nullptr);
  std::string home = u.switch_user ? u.home : std::string("/");

  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0)
    throw CException("CCommand::execute", __LINE__, __FILE__, errno, "cannot open /dev/null");
  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {devnull, outp[0], outp[1], errp[0], errp[1]})
      if (fd >= 0) close(fd);
  };
  if (((flags & kCaptureStdout) && pipe2(outp, O_CLOEXEC) != 0) ||
      ((flags & kCaptureStderr) && pipe2(errp, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    throw CException("CCommand::execute", __LINE__, __FILE__, e, "pipe failed");
  }

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    throw CException("CCommand::execute", __LINE__, __FILE__, e, "fork failed");
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    dup2(devnull, 0);
    dup2(outp[1] >= 0 ? outp[1] : devnull, 1);
    dup2(errp[1] >= 0 ? errp[1] : devnull, 2);
    close_from(3);
    setsid();
    if (u.switch_user) {
      if (setgroups(u.groups.size(), u.groups.data()) != 0 || setgid(u.gid) != 0 ||
          setuid(u.uid) != 0)
        _exit(126);
    }
    if (chdir(home.c_str()) != 0 && chdir("/") != 0) _exit(126);
    execve(prog.c_str(), argv_ptrs.data(), env);
    _exit(127);
  }
  child_ = pid;
  close(devnull);
  if (outp[1] >= 0) close(outp[1]);
  if (errp[1] >= 0) close(errp[1]);

  std::vector<char> buf(static_cast<size_t>(bufferSize_));
  int fds[2] = {outp[0], errp[0]};
  bool exited = false;
  int wstatus = 0;
  for (;;) {
    struct pollfd p[2];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[n].fd = fds[i], p[n].events = POLLIN, p[n].revents = 0, ++n;
    if (n == 0 && exited) break;
    if (!exited) {
      pid_t w = waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) exited = true;
    }
    if (n == 0) {
      // Nothing to read: wait for the end itself.
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      break;
    }
    // Once the command has ended, only what is already in the pipes is read: a program it left
    // running in the background may keep them open.
    int rc = poll(p, nfds_t(n), exited ? 0 : 100);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      if (exited) break;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(p[i].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool is_out = p[i].fd == fds[0];
      if (got <= 0) {
        close(p[i].fd);
        (is_out ? fds[0] : fds[1]) = -1;
        continue;
      }
      if (is_out)
        outputCapture(buf.data(), int(got), nullptr, 0);
      else
        outputCapture(nullptr, 0, buf.data(), int(got));
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (!exited)
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  child_ = 0;
  int st = 0;
  if (WIFEXITED(wstatus))
    st = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    st = 128 + WTERMSIG(wstatus);
  if (status) *status = st;
  return 0;
}

int CCommand::runUserCommand(const char* command, char* const* env, const char* user, int flags) {
  if (getRunning()) return EBUSY;
  asyncCommand_ = command ? command : "";
  asyncUser_ = user ? user : "";
  asyncEnv_.clear();
  asyncHasEnv_ = env != nullptr;
  for (char* const* e = env; e && *e; ++e) asyncEnv_.emplace_back(*e);
  asyncFlags_ = flags;
  return start(nullptr);
}

int CCommand::run(void*) {
  std::vector<char*> env;
  for (auto& s : asyncEnv_) env.push_back(s.data());
  env.push_back(nullptr);
  int status = 0;
  try {
    runUserCommandWait(asyncCommand_.c_str(), asyncHasEnv_ ? env.data() : nullptr,
                       asyncUser_.c_str(), &status, asyncFlags_);
  } catch (const CException& e) {
    commandError(e.getErrorCode());
    return -1;
  }
  commandComplete(status);
  return 0;
}

}  // namespace talm_base
