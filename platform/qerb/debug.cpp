/*
 * Keeps a fixed-size trace file that processes share and write in a circle. debug_setup takes the
 * path from the environment and has a missing file allocated, zero-filled and given a header.
 * qb_debug then builds an entry, opens the file, locks it and hands over to record_debug_info. The
 * write position, recycle count and size live in the file's own header, so they must be read and
 * rewritten under the one lock. Failures come back as QERB codes, while debug_setup just leaves
 * tracing off.
 */
#include "platform/qerb/debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"

namespace qerb {

// Returns 1 when the file exists, 2 when the path is set but nothing is there yet, 3 when the
// variable is unset or empty, otherwise an error code. The name is stored only for 1 and 2.
int qb_is_debug_file_set(std::string* name) {
  if (name == nullptr) return QERB_INV_PARAM1;
  const char* v = std::getenv("QERBDEBUG");
  if (v == nullptr || *v == '\0') return 3;
  if (std::strlen(v) >= 4096) return QERB_NAME_TOO_LONG;
  struct stat st {};
  if (::stat(v, &st) != 0) {
    switch (errno) {
      case ENOENT:
        *name = v;
        return 2;
      // EOVERFLOW means the file exists but its size or another number does not fit struct stat,
      // so it counts as present.
      case EOVERFLOW:
        *name = v;
        return 1;
      case ENAMETOOLONG:
        return QERB_NAME_TOO_LONG;
      case EACCES:
        return QERB_DIR_ACCESS;
      case ENOTDIR:
        return QERB_DIR_MISSING;
      case ELOOP:
        return QERB_LINK_LOOP;
      case ESTALE:
        return QERB_STALE_FILE;
      default:
        return QERB_FAILURE;
    }
  }
  if (S_ISDIR(st.st_mode)) return QERB_IS_DIR;
  *name = v;
  return 1;
}

static std::string header_text(long offset, long wraps, long size) {
  // The file's sizes keep each number within its five places (36 bytes in all); the buffer has
  // room for any long all the same.
  char buf[96];
  // Left-justified fields keep the tags at bytes 0, 12 and 24 and the numbers at 6, 18 and 30,
  // where parse_header expects them. The modulo holds the recycle count to five digits.
  std::snprintf(buf, sizeof buf, "%s%-5ld %s%-5ld %s%-5ld\n", "QBTFO=", offset,
                "QBTFW=", wraps % 100000, "QBTFS=", size);
  return buf;
}

// Resumes after partial writes and interruptions. A zero return counts as failure, as otherwise
// the loop might never end.
static bool pwrite_all(int fd, const void* p, size_t n, off_t off) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, c, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
    off += w;
  }
  return true;
}

// Sets or releases a lock over the whole file (length 0 reaches to the end of file) and waits
// while another process holds it.
static int lock_fd(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (::fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// "a" gives ".", "/a" gives "/", and "/a/b" gives "/a".
static std::string dir_of(const std::string& path) {
  std::string::size_type s = path.find_last_of('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

int qb_allocate_file(int dbg, const char* dbgfile, const std::string& path, int64_t wished,
                     int64_t minimum, int64_t* size) {
  static const char* R = "qb_allocate_file";
  if (path.empty()) return QERB_INV_PARAM3;
  for (;;) {
    int64_t reserved = 0;
    int rc = qb_determine_max_fsize(dbg, dbgfile, dir_of(path), wished, minimum, &reserved);
    if (rc != QERB_SUCCESS) return rc;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // O_EXCL lets one creator win. Losing to another process is success too, but *size is then
      // left unset.
      if (errno == EEXIST) return QERB_SUCCESS;
      rc = errno == ENOSPC                       ? QERB_NO_SPACE
           : (errno == EROFS || errno == EACCES) ? QERB_READ_ONLY
           : (errno == EMFILE || errno == ENFILE || errno == EFBIG || errno == EDQUOT)
               ? QERB_FILE_LIMIT
               : QERB_FAILURE;
      QB_TRACE(dbg, dbgfile, R, "create %s: Returning %s(%d)", path.c_str(), rc_name(rc), rc);
      return rc;
    }
    // Every process of every user appends to this file: the mode is not the umask's choice.
    ::fchmod(fd, 0666);
    if (lock_fd(fd, F_WRLCK) != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return QERB_LOCK;
    }
    if (fclear(fd, reserved) != reserved) {
      ::close(fd);
      ::unlink(path.c_str());
      return QERB_NO_SPACE;
    }
    std::string hdr = header_text(kDebugHeaderSize, 0, long(reserved));
    if (!pwrite_all(fd, hdr.data(), hdr.size(), 0)) {
      ::close(fd);
      ::unlink(path.c_str());
      return QERB_NO_SPACE;
    }
    struct statvfs vfs {};
    if (::statvfs(dir_of(path).c_str(), &vfs) != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return QERB_FAILURE;
    }
    // Blocks not available to ordinary users count as used. With 1000 blocks the reserve is 50, so
    // more than 950 used is too full.
    uint64_t reserve = uint64_t(vfs.f_blocks) * 5 / 100;
    if (uint64_t(vfs.f_blocks - vfs.f_bavail) > uint64_t(vfs.f_blocks) - reserve) {
      // Our own file pushed the file system into its reserve: try a smaller one.
      ::close(fd);
      ::unlink(path.c_str());
      uint64_t bsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
      wished = reserved - int64_t(2 * bsize);
      // The file must be unlinked before the retry, or O_EXCL would find it and report success.
      // With 4096-byte blocks, each round asks for 8192 bytes less than was reserved.
      if (wished > kDebugMinSize) continue;
      return QERB_NO_SPACE;
    }
    lock_fd(fd, F_UNLCK);
    ::close(fd);
    if (size) *size = reserved;
    QB_TRACE(dbg, dbgfile, R, "%s: %lld bytes", path.c_str(), (long long)reserved);
    return QERB_SUCCESS;
  }
}

int qb_create_debug_file(const std::string& name) {
  int64_t size = 0;
  return qb_allocate_file(0, nullptr, name, kDebugWishedSize, kDebugMinSize, &size);
}

// Parses the 36-byte header; false when a tag is missing or a number is out of range.
static bool parse_header(const char* h, long* offset, long* wraps, long* size) {
  if (std::memcmp(h, "QBTFO=", 6) != 0 || std::memcmp(h + 12, "QBTFW=", 6) != 0 ||
      std::memcmp(h + 24, "QBTFS=", 6) != 0)
    return false;
  // Copies the five characters out because the field has no terminating zero: "36   " reads as 36,
  // and a blank or negative field fails.
  auto num = [](const char* p, long* out) {
    char tmp[6];
    std::memcpy(tmp, p, 5);
    tmp[5] = 0;
    char* end = nullptr;
    long v = std::strtol(tmp, &end, 10);
    if (end == tmp || v < 0) return false;
    *out = v;
    return true;
  };
  return num(h + 6, offset) && num(h + 18, wraps) && num(h + 30, size);
}

// Appends one entry at the header's offset, recycling to the front when it would not fit. The
// caller must hold the write lock.
static int record_debug_info(int fd, const std::string& entry) {
  char h[kDebugHeaderSize];
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  long off = 0, wraps = 0, size = 0;
  if (n != kDebugHeaderSize || !parse_header(h, &off, &wraps, &size)) return QERB_FILE_CORRUPT;
  struct stat st {};
  const long end_len = long(std::strlen(kEndMarker));
  // The last test refuses an entry too long even for an otherwise empty file, so that one recycle
  // is always enough.
  if (::fstat(fd, &st) != 0 || size > st.st_size || off < kDebugHeaderSize ||
      off + end_len > size || long(entry.size()) + kDebugHeaderSize + 23 >= size)
    return QERB_FILE_CORRUPT;
  // The 23 bytes keep room for the 22-byte recycle marker after the entry. With size 1000, offset
  // 900 and an 80-byte entry, 1003 >= 1000, so the marker goes to 900, bytes 922 to 999 are
  // cleared and the entry lands right behind the header.
  if (off + long(entry.size()) + 23 >= size) {
    static const char marker[] = "[FILE RECYCLES HERE]\n";  // written with its zero byte
    if (!pwrite_all(fd, marker, sizeof marker, off)) return QERB_FILE_CORRUPT;
    // pwrite does not move the file position, so it is set here for fclear.
    if (::lseek(fd, off + long(sizeof marker), SEEK_SET) < 0) return QERB_FILE_CORRUPT;
    if (fclear(fd, size - off - long(sizeof marker)) < 0) return QERB_FILE_CORRUPT;
    off = kDebugHeaderSize;
    ++wraps;
  }
  if (!pwrite_all(fd, entry.data(), entry.size(), off)) return QERB_FILE_CORRUPT;
  off += long(entry.size());
  if (!pwrite_all(fd, kEndMarker, size_t(end_len), off)) return QERB_FILE_CORRUPT;
  if (wraps != 0) {
    // Clear what is left of the entry we wrote over, so that the next readable entry behind
    // the end marker is a whole one.
    long from = off + end_len;
    char buf[1024];
    // 1024 bytes are enough to reach the next entry start: qb_debug builds at most 511 bytes of
    // head and 510 of formatted text.
    long want = size - from < 1024 ? size - from : 1024;
    ssize_t got = want > 0 ? ::pread(fd, buf, size_t(want), from) : 0;
    if (got < 0) return QERB_FILE_CORRUPT;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == 0) break;
      // 0x01 opens an entry. If it is found 40 bytes on, those 40 bytes are zeroed; a zero byte
      // met first means there is no remnant to clear.
      if (buf[i] == 0x01) {
        if (i > 0) {
          std::string zeros(size_t(i), '\0');
          if (!pwrite_all(fd, zeros.data(), zeros.size(), from)) return QERB_FILE_CORRUPT;
        }
        break;
      }
    }
  }
  // The header goes last: if an earlier write fails, the old offset stands and the next entry
  // starts there again.
  std::string hdr = header_text(off, wraps, size);
  if (!pwrite_all(fd, hdr.data(), hdr.size(), 0)) return QERB_FILE_CORRUPT;
  return QERB_SUCCESS;
}

// Splits the text into lines of a tab and at most 72 characters.
static std::string format_debug_info(const char* text) {
  std::string out;
  const char* p = text;
  size_t len = std::strlen(text);
  while (len > 0) {
    size_t take = len < 72 ? len : 72;
    const void* nl = std::memchr(p, '\n', take);
    size_t line;
    bool had_nl = false;
    if (nl) {
      line = size_t(static_cast<const char*>(nl) - p);
      // A newline just behind a full 72 characters is consumed with them, otherwise an empty line
      // would follow. A text of 100 characters without newlines becomes lines of 72 and 28.
      had_nl = true;
    } else if (take < len && p[take] == '\n') {
      line = take;
      had_nl = true;
    } else {
      line = take;
    }
    out += '\t';
    out.append(p, line);
    out += '\n';
    p += line + (had_nl ? 1 : 0);
    len -= line + (had_nl ? 1 : 0);
  }
  return out;
}

int qb_debug(const char* dbgfile, const char* routine, const char* fmt, ...) {
  if (dbgfile == nullptr || *dbgfile == '\0') return QERB_INV_PARAM1;
  if (routine == nullptr) return QERB_INV_PARAM2;
  if (fmt == nullptr) return QERB_INV_PARAM3;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 255 characters.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  time_t now = ::time(nullptr);
  char tbuf[64];
  struct tm tm {};
  ::localtime_r(&now, &tm);
  if (::asctime_r(&tm, tbuf) == nullptr) std::strcpy(tbuf, "?\n");
  char head[512];
  // asctime_r ends its text with a newline, so the routine name begins a line of its own.
  std::snprintf(head, sizeof head, "%s%s\t%s%s\n\t%s%d %s%d\n", "\x01", tbuf,
                "QERB Routine: ", routine, "Called by PID ", int(::getpid()), "Thread ",
                int(::syscall(SYS_gettid)));
  std::string entry = head + format_debug_info(text);
  int fd;
  do {
    // Without O_CREAT a missing file is an error here, and O_NOFOLLOW makes a symbolic link as the
    // last path component fail with ELOOP.
    fd = ::open(dbgfile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
        return QERB_FILE_MISSING;
      case EACCES:
        return QERB_FILE_ACCESS;
      case ENOTDIR:
        return QERB_DIR_MISSING;
      case EMFILE:
      case ENFILE:
        return QERB_FILE_LIMIT;
      case EROFS:
        return QERB_READ_ONLY;
      case ELOOP:
        return QERB_LINK_LOOP;
      default:
        return QERB_FAILURE;
    }
  }
  if (lock_fd(fd, F_WRLCK) != 0) {
    ::close(fd);
    return QERB_LOCK;
  }
  int rc = record_debug_info(fd, entry);
  // An unlock failure is reported only when the entry was written, so it does not hide an earlier
  // error.
  if (lock_fd(fd, F_UNLCK) != 0 && rc == QERB_SUCCESS) rc = QERB_UNLOCK;
  ::close(fd);
  return rc;
}

Debug debug_setup() {
  Debug d;
  std::string name;
  int r = qb_is_debug_file_set(&name);
  if (r == 1) {
    d.on = 1;
    d.file = name;
  } else if (r == 2 && qb_create_debug_file(name) == QERB_SUCCESS) {
    d.on = 1;
    d.file = name;
  }
  return d;
}

}  // namespace qerb
