/*
 * Tests paths, writes zeros, works out how large a file may grow, copies detail files into the
 * dump directory and formats short texts for records and terminals. The path test is the base: the
 * directory test reinterprets its codes, the dump name builder counts a missing file as success,
 * and the dump copier runs all of these before it opens anything. Failures travel as result codes,
 * mostly translated from errno right after the failing call. No routine keeps state between calls;
 * QERBPNAME and COLUMNS are read afresh when needed.
 */
#include "platform/qerb/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/qk/path.h"
#include "platform/qerb/debug.h"
#include "platform/qerb/rc.h"

namespace qerb {

std::string stack_dir() { return qk::path(kStackDir); }
std::string dump_dir() { return qk::path(kDumpDir); }

// Zeros go out from one shared static block, so a count of 2500 is written as 1024, 1024 and 452.
// If a write fails midway, the bytes already written stay in the file.
ssize_t fclear(int fd, off_t count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Seeking by 0 from the current position moves nothing; it finds the position and rejects pipes
  // and sockets, which cannot seek.
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) {
    errno = EINVAL;
    return -1;
  }
  // Comparing against the maximum minus count avoids computing pos + count, which could itself
  // overflow. A negative count is refused with the same EFBIG.
  if (count < 0 || pos > std::numeric_limits<off_t>::max() - count) {
    errno = EFBIG;
    return -1;
  }
  static const char zeros[1024] = {};
  off_t left = count;
  while (left > 0) {
    size_t n = left > 1024 ? 1024 : size_t(left);
    ssize_t w = ::write(fd, zeros, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write may accept fewer bytes than asked, so the remainder shrinks by what was really
    // written.
    left -= w;
  }
  return ssize_t(count);
}

int file_errno_code(int err) {
  switch (err) {
    case ENOENT:
      return QERB_FILE_MISSING;
    case EACCES:
    case EPERM:
      return QERB_FILE_ACCESS;
    case ENOTDIR:
      return QERB_DIR_MISSING;
    case ELOOP:
      return QERB_LINK_LOOP;
    case ENAMETOOLONG:
      return QERB_NAME_TOO_LONG;
    case EMFILE:
    case ENFILE:
      return QERB_FILE_LIMIT;
    case EROFS:
      return QERB_READ_ONLY;
    case ESTALE:
      return QERB_STALE_FILE;
    default:
      return QERB_FAILURE;
  }
}

// Gives "." for a bare name and "/" for an entry in the root, where cutting at the slash would
// leave an empty string. "/a/b" gives "/a".
static std::string dir_of(const std::string& path) {
  std::string::size_type s = path.find_last_of('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

int qb_test_for_file(int dbg, const char* dbgfile, const std::string& path) {
  static const char* R = "qb_test_for_file";
  if (path.empty()) {
    QB_TRACE(dbg, dbgfile, R, "Returning %s(%d)", rc_name(QERB_INV_PARAM1), QERB_INV_PARAM1);
    return QERB_INV_PARAM1;
  }
  struct stat st {};
  int rc = QERB_SUCCESS;
  // Testing the directory first tells a missing directory from a missing file, since stat on the
  // full path reports ENOENT for both.
  if (::stat(dir_of(path).c_str(), &st) != 0) {
    rc = errno == EACCES                         ? QERB_DIR_ACCESS
         : (errno == ENOENT || errno == ENOTDIR) ? QERB_DIR_MISSING
                                                 : QERB_FAILURE;
  } else if (!S_ISDIR(st.st_mode)) {
    rc = QERB_DIR_MISSING;
  } else if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR is still possible here, for example when the path ends in a slash but names a plain
    // file.
    rc = errno == EACCES    ? QERB_FILE_ACCESS
         : errno == ENOTDIR ? QERB_DIR_MISSING
         : errno == ENOENT  ? QERB_FILE_MISSING
                            : QERB_FAILURE;
  } else if (S_ISDIR(st.st_mode)) {
    rc = QERB_IS_DIR;
  }
  QB_TRACE(dbg, dbgfile, R, "%s: Returning %s(%d)", path.c_str(), rc_name(rc), rc);
  return rc;
}

// Reuses the file test and swaps two results: its QERB_IS_DIR becomes success and its success
// becomes QERB_NOT_DIR. Other codes pass through unchanged.
int qb_test_for_dir(int dbg, const char* dbgfile, const std::string& path) {
  int rc = qb_test_for_file(dbg, dbgfile, path);
  if (rc == QERB_IS_DIR)
    rc = QERB_SUCCESS;
  else if (rc == QERB_SUCCESS)
    rc = QERB_NOT_DIR;
  QB_TRACE(dbg, dbgfile, "qb_test_for_dir", "%s: Returning %s(%d)", path.c_str(), rc_name(rc), rc);
  return rc;
}

int max_fsize_rule(uint64_t bsize, uint64_t total, uint64_t avail, int64_t wished, int64_t minimum,
                   int64_t* out) {
  // Block counts that contradict each other are refused first, because total - avail would wrap
  // around as an unsigned number.
  if (bsize == 0 || avail > total) return QERB_FAILURE;
  uint64_t reserve = total * 5 / 100;
  uint64_t used = total - avail;
  uint64_t limit = total - reserve;
  if (used > limit) return QERB_NO_SPACE;
  int64_t size = wished;
  for (;;) {
    // With 1000 blocks of 4096 bytes and 500 available, the reserve is 50, used is 500 and limit
    // is 950. A wish of 500 blocks shrinks by two at a time to 448, where 448 + 500 + 1 = 949 is
    // below 950, so the result is 1835008 bytes.
    uint64_t needed = size > 0 ? uint64_t(size) / bsize : 0;
    if (needed + used + 1 < limit) {
      *out = size;
      return QERB_SUCCESS;
    }
    size -= int64_t(2 * bsize);
    // The minimum is compared after a reduction, so a wished size that fits at once is accepted
    // without looking at it. A reduced size must stay above the minimum, not equal to it.
    if (size <= minimum) return QERB_NO_SPACE;
  }
}

int qb_determine_max_fsize(int dbg, const char* dbgfile, const std::string& path, int64_t wished,
                           int64_t minimum, int64_t* out) {
  static const char* R = "qb_determine_max_fsize";
  int rc;
  struct statvfs vfs {};
  if (path.empty()) {
    rc = QERB_INV_PARAM3;
  } else if (out == nullptr) {
    rc = QERB_INV_PARAM4;
  } else if (::statvfs(path.c_str(), &vfs) != 0) {
    rc = errno == EACCES                         ? QERB_DIR_ACCESS
         : (errno == ENOENT || errno == ENOTDIR) ? QERB_DIR_MISSING
         : errno == ESTALE                       ? QERB_STALE_FILE
                                                 : QERB_FAILURE;
  } else {
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0. Using f_bavail
    // means blocks kept for the superuser count as used.
    uint64_t bsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    rc = max_fsize_rule(bsize, vfs.f_blocks, vfs.f_bavail, wished, minimum, out);
  }
  QB_TRACE(dbg, dbgfile, R, "%s wished %lld minimum %lld: Returning %s(%d)", path.c_str(),
           (long long)wished, (long long)minimum, rc_name(rc), rc);
  return rc;
}

int qb_get_dump_file_name(int dbg, const char* dbgfile, std::string* out, const char* pname) {
  static const char* R = "qb_get_dump_file_name";
  if (pname == nullptr) pname = std::getenv("QERBPNAME");
  // A slash or ".." would let the name lead out of the dump directory.
  if (pname == nullptr || *pname == '\0' || std::strchr(pname, '/') != nullptr ||
      std::strcmp(pname, "..") == 0) {
    QB_TRACE(dbg, dbgfile, R, "Returning %s(%d)", rc_name(QERB_INV_ENV), QERB_INV_ENV);
    return QERB_INV_ENV;
  }
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[4096];
  std::snprintf(buf, sizeof buf, "%s/%s.%d.%4d%.2d%.2d.%.2d%.2d%.2d", dump_dir().c_str(), pname,
                int(::getpid()), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  int rc = qb_test_for_file(dbg, dbgfile, buf);
  // The usual meaning is turned round: an existing entry is the failure and a missing one the
  // success. *out is set just in that case, so other failures leave it untouched.
  if (rc == QERB_SUCCESS || rc == QERB_IS_DIR) {
    rc = QERB_FILE_EXIST;
  } else if (rc == QERB_FILE_MISSING) {
    *out = buf;
    rc = QERB_SUCCESS;
  }
  QB_TRACE(dbg, dbgfile, R, "%s: Returning %s(%d)", buf, rc_name(rc), rc);
  return rc;
}

// Owns both descriptors and closes them on failure as well, so callers must not close them again.
int qb_copy_file(int dbg, const char* dbgfile, int in_fd, int out_fd) {
  char buf[1024];
  int rc = QERB_SUCCESS;
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = QERB_IO_ERROR;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // Repeats until the whole piece is out, since write may take part of it. The break on error
    // leaves this inner loop alone, hence the second check of rc below it.
    while (off < n) {
      ssize_t w = ::write(out_fd, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        rc = (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) ? QERB_NO_SPACE : QERB_FAILURE;
        break;
      }
      off += w;
    }
    if (rc != QERB_SUCCESS) break;
  }
  ::close(in_fd);
  ::close(out_fd);
  QB_TRACE(dbg, dbgfile, "qb_copy_file", "Returning %s(%d)", rc_name(rc), rc);
  return rc;
}

int qb_make_dump_file_copy(int dbg, const char* dbgfile, const std::string& input, std::string* out,
                           const char* pname) {
  static const char* R = "qb_make_dump_file_copy";
  if (input.empty()) return QERB_INV_PARAM3;
  if (out == nullptr) return QERB_INV_PARAM4;
  int rc = qb_test_for_file(dbg, dbgfile, input);
  // The caller's *out has not been set yet at this point; from the next line on, later failures
  // leave it naming the original file.
  if (rc != QERB_SUCCESS) return rc;
  *out = input;
  rc = qb_test_for_dir(dbg, dbgfile, dump_dir());
  if (rc != QERB_SUCCESS) return rc;
  std::string name;
  rc = qb_get_dump_file_name(dbg, dbgfile, &name, pname);
  if (rc != QERB_SUCCESS) return rc;
  // O_EXCL makes the open fail if another process created the same name after it was tested,
  // rather than appending to that file.
  int ofd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (ofd < 0) {
    rc = errno == ENOSPC                                           ? QERB_NO_SPACE
         : errno == EROFS                                          ? QERB_READ_ONLY
         : (errno == EMFILE || errno == ENFILE || errno == EDQUOT) ? QERB_FILE_LIMIT
                                                                   : QERB_FAILURE;
    QB_TRACE(dbg, dbgfile, R, "create %s: Returning %s(%d)", name.c_str(), rc_name(rc), rc);
    return rc;
  }
  // The input is opened second, so a failure here has to close and remove the empty dump file just
  // created.
  int ifd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (ifd < 0) {
    rc = (errno == EMFILE || errno == ENFILE || errno == EDQUOT) ? QERB_FILE_LIMIT
         : errno == ENOSPC                                       ? QERB_NO_SPACE
                                                                 : QERB_FAILURE;
    ::close(ofd);
    ::unlink(name.c_str());
    return rc;
  }
  rc = qb_copy_file(dbg, dbgfile, ifd, ofd);
  // Both descriptors are already closed by qb_copy_file. A partial copy is removed so that *out
  // never names an incomplete dump.
  if (rc != QERB_SUCCESS) {
    ::unlink(name.c_str());
  } else {
    *out = name;
  }
  QB_TRACE(dbg, dbgfile, R, "%s -> %s: Returning %s(%d)", input.c_str(), out->c_str(), rc_name(rc),
           rc);
  return rc;
}

int qb_make_file_info_msg(int, const char*, std::string* out, const std::string& product,
                          const std::string& file, const std::string& version, int line,
                          unsigned flags) {
  std::string p = (flags & kInfoNoProduct) ? "pps_product" : product;
  std::string f = (flags & kInfoNoFile) ? "unknown_file" : file;
  std::string::size_type s = f.find_last_of('/');
  // Keeps the part after the last slash, so "qord/main.cpp" becomes "main.cpp".
  if (s != std::string::npos) f = f.substr(s + 1);
  std::string v = (flags & kInfoNoVersion) ? "no_version_num" : version;
  int l = (flags & kInfoNoLine) ? 0 : line;
  std::string text = p + "," + f + "," + v + "," + std::to_string(l);
  // Both branches end at exactly 46 characters. "QORD,main.cpp,1.7,321" has 21 and gets 25 blanks;
  // a text of 46 fits as it is, and one of 47 keeps 45 and gains the ">" mark.
  if (text.size() > 46) {
    text.resize(45);
    text += '>';
  } else {
    text.resize(46, ' ');
  }
  *out = text;
  return 46;
}

int qb_determine_bsd_priority(int event_type, bool* invalid) {
  // Indexed by event type in the order of the names in event_type_value: type 1 (QERB_ERROR) gives
  // 3 and type 3 (QERB_PERF) gives 4.
  static const int prio[] = {0, 3, 5, 4, 6, 7, 7};
  if (event_type >= 0 && event_type <= 6) return prio[event_type];
  // The flag is set but never cleared, so a caller must start it as false.
  if (invalid) *invalid = true;
  return 7;
}

int event_type_value(const std::string& name) {
  static const char* names[] = {"QERB_EMERG", "QERB_ERROR", "QERB_STATE", "QERB_PERF",
                                "QERB_TRACE", "QERB_RECOV", "QERB_DEBUG"};
  for (int i = 0; i < 7; ++i)
    if (name == names[i]) return i;
  return -1;
}

int terminal_width() {
  const char* c = std::getenv("COLUMNS");
  if (c == nullptr || *c == '\0') return 80;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(c, &end, 10);
  // Requires the whole value to be a number: "132" gives 132, while "80x", "0" and a value too
  // large for int fall back to 80. errno is cleared beforehand because strtol sets it on overflow
  // but does not reset it.
  if (errno != 0 || *end != '\0' || v < 1 || v > INT_MAX) return 80;
  return int(v);
}

void qb_truncate_description(std::string& text, int start_column) {
  // With a width of 80 and start column 20, 60 bytes are kept; at column 80 no room is left and
  // the text stays whole.
  int room = terminal_width() - start_column;
  if (room < 1) return;
  if (text.size() > size_t(room)) text.resize(size_t(room));
}

}  // namespace qerb
