/*
 * Resolves a domain's name, node number and paths, and reads and writes whole files for that. A
 * name is first turned into an id by domainIdOf(); the id then goes to nodeNumberOf() and to the
 * path functions, which are built on domainPath(). Lookups return an empty string or -1 on failure
 * and give no reason.
 */
#include "platform/ts/ts_domain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/qk/path.h"

namespace ts {

namespace {
// Tells whether a string can serve as a single path component of at most 63 characters. An id is
// pasted between slashes, so a separator or a dot name would lead to another directory.
bool plain(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.size() < 64;
}
}  // namespace

bool readFile(const std::string& path, std::string& out, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A file of exactly `limit` bytes is still accepted. When this fails, `out` holds what had
    // been read up to then.
    if (n < 0 || out.size() + size_t(n) > limit) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  if (qk::make_parent_dirs(path, 0755) != 0) return false;
  // The process id keeps two processes from writing the same temporary, and the shared directory
  // keeps the rename within one file system.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close() and unlink() may change errno, so the cause of the failure is saved across them.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = err;
      return false;
    }
    done += size_t(n);
  }
  // The mode given to open() is cut down by the umask, so it is set again here. The fsync() comes
  // before the rename so that the new name does not appear ahead of its data.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

std::string domainIdOf(const std::string& name) {
  if (name.empty()) return "";
  std::string text;
  if (!readFile(qk::path("/var/qk/cfg/clusters"), text, 1u << 20)) return "";
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string id, n;
    if (!(w >> id >> n) || id[0] == '#') continue;
    // The first line with this name decides: if its id is not plain, the answer is empty even if a
    // later line matches too.
    if (n == name) return plain(id) ? id : "";
  }
  return "";
}

int nodeNumberOf(const std::string& id) {
  if (!plain(id)) return -1;
  std::string text;
  if (!readFile(domainPath(id, "/cfg/nodedef.cfg"), text, 4096)) return -1;
  std::istringstream w(text);
  std::string first;
  if (!(w >> first)) return -1;
  char* end = nullptr;
  long v = std::strtol(first.c_str(), &end, 10);
  // The test of *end rejects text such as "12a". A number too large for long comes back as its
  // limit and fails the range test.
  if (*end || v < 1 || v > 2047) return -1;
  return int(v);
}

std::string domainPath(const std::string& id, const std::string& sub) {
  return qk::path("/var/qk/" + id + sub);
}
std::string machineListPath(const std::string& id) { return domainPath(id, "/cfg/machine.lst"); }
std::string confPath(const std::string& id) { return domainPath(id, "/run/qkwyts/corosync.conf"); }
std::string stateDirPath(const std::string& id) { return domainPath(id, "/run/qkwyts/state"); }
std::string engineLogPath(const std::string& id) {
  return domainPath(id, "/log/qkwyts/corosync.log");
}
std::string socketPath(const std::string& id) {
  return domainPath(id, "/soc/qkwyts/server_socket");
}
std::string portFilePath(const std::string& id) { return domainPath(id, "/cfg/qkwyts.cfg"); }
std::string localSettingsPath() { return qk::path("/var/qk/cfg/qkwyts.local"); }

std::string argPath(const std::string& arg) {
  if (arg.empty() || arg[0] != '/') return arg;
  std::string root = qk::root();
  // The slash belongs to the comparison: with the root /tmp/a, the path /tmp/ab/x does not count
  // as lying under it.
  if (!root.empty() && arg.compare(0, root.size() + 1, root + "/") == 0) return arg;
  return qk::path(arg);
}

}  // namespace ts
