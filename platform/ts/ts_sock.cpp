/*
 * Opens the listening and connecting ends of local stream sockets. Both functions first turn the
 * path into a socket address through one shared helper, which may hand back a directory
 * descriptor. That descriptor has to stay open until bind or connect has resolved the address, and
 * is closed right after. Errors are saved before any cleanup call that could overwrite errno.
 */
#include "platform/ts/ts_sock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ts {

namespace {

// Fills `a` for `path`; a long path goes through a descriptor of its directory, which the
// caller closes (dirfd >= 0) once the call on the address is done.
bool address(const std::string& path, sockaddr_un& a, int& dirfd) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  dirfd = -1;
  // Strictly less leaves room for the null: with Linux's 108-byte sun_path, 107 characters still
  // fit.
  if (path.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::string dir = slash == 0 ? "/" : path.substr(0, slash), base = path.substr(slash + 1);
  dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  std::string via = "/proc/self/fd/" + std::to_string(dirfd) + "/" + base;
  // The prefix is short, so this happens only when the last path component itself is too long.
  if (via.size() >= sizeof a.sun_path) {
    ::close(dirfd);
    dirfd = -1;
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a.sun_path, via.c_str(), via.size() + 1);
  return true;
}

}  // namespace

int listenUnix(const std::string& path, std::string& error) {
  sockaddr_un a;
  int dirfd;
  if (!address(path, a, dirfd)) {
    error = "socket path " + path + ": " + std::strerror(errno);
    return -1;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    if (dirfd >= 0) ::close(dirfd);
    return -1;
  }
  struct stat st;
  // Only a socket is removed; a regular file at the path stays and makes bind fail.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // bind creates the file under this mask, so it is open to its owner alone from the start. The
  // mask is process-wide and is restored at once.
  mode_t old = ::umask(077);
  int rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::umask(old);
  if (dirfd >= 0) ::close(dirfd);
  if (rc != 0 || ::listen(s, 16) != 0) {
    // After a good bind the failure is listen's, and errno still has to be fetched.
    if (rc == 0) err = errno;
    error = "bind " + path + ": " + std::strerror(err);
    ::close(s);
    return -1;
  }
  return s;
}

int connectUnix(const std::string& path) {
  sockaddr_un a;
  int dirfd;
  if (!address(path, a, dirfd)) return -1;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(s);
    s = -1;
    errno = err;
  }
  if (dirfd >= 0) {
    int err = errno;
    ::close(dirfd);
    errno = err;
  }
  return s;
}

}  // namespace ts
