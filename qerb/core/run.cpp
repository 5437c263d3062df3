/*
 * Starts helper programs with fork and execve, collects their output through a pipe if asked, and
 * manages a scratch directory. run_program and run_capture share start, which builds the child's
 * environment and redirects its standard streams, and wait_for, which turns the wait status into
 * one integer. PrivateTmpDir stands apart from them, but a descriptor from its create can serve as
 * an Invocation's out_fd.
 */
#include "qerb/core/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"

extern char** environ;

namespace qerb {

namespace {

std::vector<std::string> child_env(const Invocation& inv) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : inv.env)
      if (k == name) replaced = true;
    if (!replaced) out.push_back(kv);
  }
  for (const auto& [k, v] : inv.env) out.push_back(k + "=" + v);
  return out;
}

// argv and envp point into the strings of inv and env, so both must live until execve. The
// allocations are all done before fork, because the child of a threaded process may find the heap
// locked.
pid_t start(const Invocation& inv, int out_fd) {
  if (inv.argv.empty()) return -1;
  std::vector<std::string> env = child_env(inv);
  std::vector<char*> argv, envp;
  for (const auto& a : inv.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(out_fd >= 0 ? out_fd : null, 1);
  if (!inv.keep_stderr) ::dup2(null, 2);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int run_program(const Invocation& inv) {
  pid_t pid = start(inv, inv.out_fd);
  if (pid < 0) return -1;
  return wait_for(pid);
}

int run_capture(const Invocation& inv, std::string* out, size_t limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  // The parent closes its write end before it reads; while that stayed open, read would never
  // report end of file.
  pid_t pid = start(inv, p[1]);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return -1;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes past the limit are read and dropped, since a child writing to a full pipe would block
    // and never exit. With a limit of 5000, two reads of 4096 bytes store 4096 and then 904.
    if (out->size() < limit) out->append(buf, std::min(size_t(n), limit - out->size()));
  }
  ::close(p[0]);
  return wait_for(pid);
}

// The word it's becomes 'it'\''s', and an empty word becomes '', which the shell still counts as
// an argument.
std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

PrivateTmpDir::PrivateTmpDir() {
  std::string base = qk::path("/tmp");
  if (qk::make_dirs(base, 01777) != 0) return;
  std::string tmpl = base + "/qerb.XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

PrivateTmpDir::~PrivateTmpDir() {
  if (dir_.empty()) return;
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd >= 0) {
    // closedir closes the descriptor behind d, so it gets a duplicate and dfd stays usable for
    // unlinkat. The names are gathered first because deleting entries during readdir can disturb
    // the listing.
    if (DIR* d = ::fdopendir(::dup(dfd))) {
      std::vector<std::string> names;
      while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.push_back(e->d_name);
      ::closedir(d);
      for (const auto& n : names) ::unlinkat(dfd, n.c_str(), 0);
    }
    ::close(dfd);
  }
  ::rmdir(dir_.c_str());
}

int PrivateTmpDir::create(std::string* path) {
  if (dir_.empty()) return -1;
  std::string p = dir_ + "/out." + std::to_string(++counter_);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && path) *path = p;
  return fd;
}

}  // namespace qerb
