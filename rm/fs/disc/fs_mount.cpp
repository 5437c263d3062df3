// The mount-table file updates and the checked mount and unmount calls.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/qk/path.h"
#include "rm/fs/disc/fs_disc.h"

namespace fsrm {

namespace {

// Record locks do not keep two threads of one process apart: every update of the file takes
// this first.
std::mutex mtabMu;

bool is_symlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool lock_whole(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

}  // namespace

bool writeToMtab(const std::string& device) {
  std::lock_guard<std::mutex> g(mtabMu);
  std::string mtab = qk::path("/etc/mtab");
  if (is_symlink(mtab)) return false;
  std::vector<MountLine> lines;
  std::string mounts = procFile("mounts");
  if (!readMountTable(mounts, lines)) {
    trace(0, "Cannot open file \"%s\"", mounts.c_str());
    return false;
  }
  const MountLine* found = nullptr;
  for (const MountLine& m : lines)
    if (m.device == device) {
      found = &m;
      break;
    }
  if (found == nullptr) return false;
  int fd = open(mtab.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    trace(0, "open \"%s\" failed", mtab.c_str());
    return false;
  }
  bool locked = lock_whole(fd, F_WRLCK);
  if (!locked) trace(0, "lock mtab failed.");
  bool ok = write_all(fd, found->raw);
  if (!ok) trace(0, "Write to mtab failed.");
  if (locked && !lock_whole(fd, F_UNLCK)) trace(0, "unlock mtab failed.");
  close(fd);
  return ok;
}

bool removeFromMtab(const std::string& device) {
  std::lock_guard<std::mutex> g(mtabMu);
  std::string mtab = qk::path("/etc/mtab");
  std::string tmp = qk::path("/etc/mtab~");
  // A link to the kernel's table is the kernel's to keep; replacing it would freeze it.
  if (is_symlink(mtab)) return false;
  struct stat st;
  if (stat(mtab.c_str(), &st) != 0) {
    trace(0, "Call stat() to \"%s\" failed. ", mtab.c_str());
    return false;
  }
  int fd =
      open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (fd < 0) {
    trace(0, "Cannot open file \"%s\" ", tmp.c_str());
    return false;
  }
  // An exclusive lock: two removals writing one temporary file would mix their lines.
  if (!lock_whole(fd, F_WRLCK)) {
    trace(0, "lock mtab failed.");
    close(fd);
    return false;
  }
  auto give_up = [&] {
    lock_whole(fd, F_UNLCK);
    close(fd);
    unlink(tmp.c_str());
    return false;
  };
  FILE* in = std::fopen(mtab.c_str(), "re");
  if (in == nullptr) {
    trace(0, "Cannot open file \"%s\" ", mtab.c_str());
    return give_up();
  }
  // Lines are copied whole, however long: only the device's own lines are left out.
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  bool ok = true;
  while ((len = getline(&line, &cap, in)) > 0) {
    std::string text(line, size_t(len));
    MountLine m;
    std::string bare = text;
    if (!bare.empty() && bare.back() == '\n') bare.pop_back();
    if (splitMountLine(bare, m) && m.device == device) continue;
    if (!write_all(fd, text)) {
      trace(0, " write() failed for new /etc/mtab.");
      ok = false;
      break;
    }
  }
  std::free(line);
  std::fclose(in);
  if (!ok) return give_up();
  if (fsync(fd) != 0 || rename(tmp.c_str(), mtab.c_str()) != 0) {
    trace(0, "rename mtab failed.");
    return give_up();
  }
  if (!lock_whole(fd, F_UNLCK)) trace(0, "unlock mtab failed.");
  close(fd);
  return true;
}

// ---- mount and unmount ------------------------------------------------------------------------

namespace {

// A path the calls may be given: absolute, with no "." or ".." component (so that a name
// cannot lead elsewhere than it says) and no control character.
bool plain_absolute(const std::string& p) {
  if (p.size() < 2 || p[0] != '/') return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  size_t from = 1;
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    std::string part =
        p.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return true;
}

}  // namespace

int mountDevice(const std::string& device, const std::string& dir, const std::string& vfs) {
  if (dir.empty()) return ENOENT;
  if (!plain_absolute(device) || device.compare(0, 5, "/dev/") != 0 || !plain_absolute(dir) ||
      !supportedType(vfs))
    return EINVAL;
  struct stat st;
  if (stat(device.c_str(), &st) != 0) return errno;
  if (!S_ISBLK(st.st_mode)) return EINVAL;
  if (stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // 0xC0ED0000: the marker of a flag word, with no flag set.
  if (mount(device.c_str(), dir.c_str(), vfs.c_str(), 0xC0ED0000UL, nullptr) != 0) return errno;
  return 0;
}

int unmountDevice(const std::string& device, const std::string& dir) {
  if (dir.empty()) return ENOENT;
  if (!plain_absolute(dir)) return EINVAL;
  // Only this file system: another one mounted on the same directory is not ours to take.
  if (deviceMountedOn(dir) != device) return EINVAL;
  if (umount(dir.c_str()) != 0) return errno;
  return 0;
}

}  // namespace fsrm
