// File helpers: test, time, open, close, whole-file locks with a bounded retry, seek, write,
// permission change and the file-system space check; and the release of sensitive memory.
#include "security/has/has_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/has/has_error.h"

using sec_err::badparm;
using sec_err::fileacc;
using sec_err::internal;
using sec_err::nomem;

namespace {

// Status of a failed stat or open of `file` by errno, reported for routine `what` called from
// `caller` when unexpected.
qk_int32_t file_errno(int err, const char* file, const char* what, const char* caller) {
  // Missing path components and symbolic link loops share one status with a missing file. EPERM
  // and EROFS are not listed here, so a caller that can meet them, such as sec__open_file, has to
  // sort them out first or they end up as internal errors.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return fileacc(SEC_S_MISSING, file, err);
    case ENOMEM:
      return nomem(what, 0);
    case EACCES:
      return fileacc(SEC_S_ACCESS, file, err);
    default:
      return internal(what, err, caller);
  }
}

bool bad_name(const char* name) { return !name || !*name; }

// Whole seconds of the time of day.
long now_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return long(tv.tv_sec);
}

// Shared by the read and write lock entry points; `type` picks the lock and the call name put into
// error reports. F_SETLK returns at once when another process holds a conflicting lock, so the
// waiting is done by this loop and stays bounded, which F_SETLKW would not give.
qk_int32_t lock_whole(int fd, short type, const char* subroutine) {
  const char* what = type == F_RDLCK ? "fcntl(F_RDLCK)" : "fcntl(F_WRLCK)";
  if (fd < 0)
    return badparm(SEC_S_INTERNAL, subroutine ? subroutine : "sec__lock_file", 1, uintptr_t(fd));
  const long start = now_seconds();
  // The clock is compared in whole seconds. A start at 10.9 is stored as 10 and the loop ends once
  // the clock reads 12, about 1.1 seconds later; a start at 10.0 gets the full two seconds.
  while (now_seconds() - start < 2) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // A length of 0 from offset 0 covers the file to its end, however far it grows while the lock
    // is held.
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) == 0) return SEC_S_OK;
    int err = errno;
    // EAGAIN and EACCES both mean that another process holds a conflicting lock, and EINTR is a
    // signal; these are worth another try. Other errors would repeat, so they end the loop at
    // once.
    if (err != EAGAIN && err != EACCES && err != EINTR) return internal(what, err, subroutine);
    usleep(31);
  }
  return sec_err::set(SEC_S_LOCKED, SEC_MSG_LOCK, {subroutine ? subroutine : ""});
}

}  // namespace

extern "C" {

// freelen must not exceed the allocated size; a length of 0 frees without clearing. explicit_bzero
// is used because a plain memset just before free may be removed by the compiler as a dead store.
void sec__safe_free(void* freeaddr, qk_uint32_t freelen) {
  if (!freeaddr) return;
  if (freelen) explicit_bzero(freeaddr, freelen);
  std::free(freeaddr);
}

void sec__simple_init(pthread_mutex_t* mutex) { pthread_mutex_init(mutex, nullptr); }

// Success says that the path resolves, with symbolic links followed. stat needs search permission
// on the directories but no permission on the file itself, so a later open can still be refused.
qk_int32_t sec__test_file(const char* filename) {
  if (bad_name(filename)) return badparm(SEC_S_INTERNAL, "sec__test_file", 1);
  struct stat st;
  if (stat(filename, &st) == 0) return SEC_S_OK;
  return file_errno(errno, filename, "stat", "sec__test_file");
}

qk_int32_t sec__test_file_and_size(const char* filename, qk_uint64_t* filesize) {
  if (bad_name(filename)) return badparm(SEC_S_INTERNAL, "sec__test_file_and_size", 1);
  struct stat st;
  if (stat(filename, &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      // ENOENT alone gets the separate status, so a caller can tell a file not yet created from a
      // bad path: ENOTDIR and ELOOP still go through file_errno and give SEC_S_MISSING.
      fileacc(SEC_S_NOFILE, filename, err);
      return SEC_S_NOFILE;
    }
    return file_errno(err, filename, "stat", "sec__test_file_and_size");
  }
  // An empty file is reported with errno 0, as no system call failed. *filesize is written on
  // success alone, and a null filesize is accepted when just the test is wanted.
  if (st.st_size <= 0) return fileacc(SEC_S_MISSING, filename, 0);
  if (filesize) *filesize = qk_uint64_t(st.st_size);
  return SEC_S_OK;
}

qk_int32_t sec__time_file(const char* filename, qk_uint32_t* tstamp) {
  if (bad_name(filename)) return badparm(SEC_S_INTERNAL, "sec__time_file", 1);
  if (!tstamp) return badparm(SEC_S_INTERNAL, "sec__time_file", 2);
  struct stat st;
  if (stat(filename, &st) != 0) return file_errno(errno, filename, "stat", "sec__time_file");
  *tstamp = qk_uint32_t(st.st_mtime);
  return SEC_S_OK;
}

// On failure *thl_fd keeps its old value. Callers here preset it to -1 and close the descriptor
// with sec__close_file.
qk_int32_t sec__open_file(const char* thl_file, int rw, int* thl_fd) {
  if (bad_name(thl_file)) return badparm(SEC_S_INTERNAL, "sec__open_htl", 1);
  if (!thl_fd) return badparm(SEC_S_INTERNAL, "sec__open_htl", 3);
  qk_int32_t rc = sec__test_file(thl_file);
  if (rc) return rc;
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by exec. There is no
    // O_CREAT, so a file removed after the test above gives ENOENT here and the missing status.
    fd = open(thl_file, (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A read-write open on a read-only file system counts as an access failure; file_errno would
    // report these two codes as internal errors.
    if (err == EROFS || err == EPERM) return fileacc(SEC_S_ACCESS, thl_file, err);
    return file_errno(err, thl_file, "open", "sec__open_htl");
  }
  *thl_fd = fd;
  return SEC_S_OK;
}

// Storing -1 makes a second call on the same variable harmless. Under POSIX rules, closing any
// descriptor of a file drops all record locks this process holds on it, even those taken through
// another descriptor.
qk_int32_t sec__close_file(int* thl_fd) {
  if (thl_fd && *thl_fd >= 0) {
    close(*thl_fd);
    *thl_fd = -1;
  }
  return SEC_S_OK;
}

// The descriptor must be open for reading, and for sec__writelock_file open for writing; otherwise
// fcntl fails with EBADF, which is reported as an internal error without a retry.
qk_int32_t sec__readlock_file(int fildes, const char* subroutine) {
  return lock_whole(fildes, F_RDLCK, subroutine);
}

qk_int32_t sec__writelock_file(int fildes, const char* subroutine) {
  return lock_whole(fildes, F_WRLCK, subroutine);
}

qk_int32_t sec__unlock_file(int fildes, const char* subroutine) {
  if (fildes < 0) return badparm(SEC_S_INTERNAL, subroutine ? subroutine : "sec__unlock_file", 1);
  struct flock fl;
  // The zeroed start and length make this cover the whole file, matching the range that lock_whole
  // takes. Unlocking a file that is not locked also succeeds.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  while (fcntl(fildes, F_SETLK, &fl) != 0) {
    if (errno != EINTR) return internal("fcntl(F_UNLCK)", errno, subroutine);
  }
  return SEC_S_OK;
}

qk_int32_t sec__seek_in_file(int fildes, qk_uint32_t offincr, int offwhence, const char* subroutine,
                             qk_uint32_t* newoffset) {
  // Values other than 1 and 2 all mean the start of the file; none is rejected.
  int whence = offwhence == 1 ? SEEK_CUR : offwhence == 2 ? SEEK_END : SEEK_SET;
  off_t r = lseek(fildes, off_t(offincr), whence);
  if (r < 0) return internal("lseek", errno, subroutine);
  if (newoffset) *newoffset = qk_uint32_t(r);
  return SEC_S_OK;
}

// After a failure part of the data may already be in the file and the offset has moved, so the
// caller has to discard or rewrite the file. A length of 0 succeeds without a write call.
qk_int32_t sec__write_to_file(const char* filename, int fildes, const void* outdata,
                              qk_uint32_t outlen, const char* subroutine) {
  const char* p = static_cast<const char*>(outdata);
  qk_uint32_t left = outlen;
  while (left) {
    ssize_t n = write(fildes, p, left);
    if (n < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      if (err == ENOSPC || err == EDQUOT)
        return sec_err::set(SEC_S_MISSING, SEC_MSG_NOSPACE, {subroutine, filename});
      return internal("write", err, subroutine);
    }
    // With 10 bytes to write and a return of 4, p moves on by 4 and left drops to 6, and the next
    // pass writes the rest.
    p += n;
    left -= qk_uint32_t(n);
  }
  return SEC_S_OK;
}

qk_int32_t sec__change_file_perms(const char* thl_file, int newperms) {
  // This call also rejects a null or empty name. The missing cases are handled again after chmod
  // because the file can disappear between the two calls.
  qk_int32_t rc = sec__test_file(thl_file);
  if (rc) return rc;
  if (chmod(thl_file, mode_t(newperms)) == 0) return SEC_S_OK;
  int err = errno;
  switch (err) {
    case EPERM:
    case EACCES:
    case EROFS:
      return fileacc(SEC_S_ACCESS, thl_file, err);
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return fileacc(SEC_S_MISSING, thl_file, err);
    case ENOMEM:
      return nomem("chmod", 0);
    default:
      return internal("chmod", err, "sec__change_file_perms");
  }
}

// Compares the blocks in use after the growth, plus a reserve, with the total of the file system.
// This is an estimate at one moment: nothing is reserved, so a later write can still run out of
// space.
qk_int32_t sec__test_filesys_space(const char* fname, int fildes, qk_int32_t added_size) {
  if (added_size <= 0) return SEC_S_OK;
  if (bad_name(fname) && fildes < 0) return badparm(SEC_S_INTERNAL, "sec__test_filesys_space", 1);
  struct stat st;
  int rc;
  std::string name = fname ? std::string(fname).substr(0, 4096) : std::string();
  // An open descriptor takes precedence over the name, which then serves for messages alone.
  if (fildes >= 0)
    rc = fstat(fildes, &st);
  else
    rc = stat(name.c_str(), &st);
  if (rc != 0) {
    int err = errno;
    switch (err) {
      case ENOENT:
      case EBADF:
      case ENOTDIR:
      case ELOOP:
        return fileacc(SEC_S_MISSING, fname, err);
      case ENOMEM:
        return nomem("stat", 0);
      case EACCES:
        return fileacc(SEC_S_ACCESS, fname, err);
      default:
        return internal("stat", err, "sec__test_filesys_space");
    }
  }
  struct statfs fs;
  if (fildes >= 0) {
    rc = fstatfs(fildes, &fs);
  } else {
    size_t slash = name.rfind('/');
    // The file system is found through the parent directory: "/a/b" gives "/a", "/a" gives "/",
    // and a bare "b" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    rc = statfs(dir.c_str(), &fs);
  }
  if (rc != 0) {
    int err = errno;
    if (err == EACCES || err == ENOENT || err == ESTALE) return fileacc(SEC_S_MISSING, fname, err);
    return internal("statfs", err, "sec__test_filesys_space");
  }
  // A reported block size of 0 becomes 1, as the divisions below would otherwise trap.
  const uint64_t bsize = fs.f_bsize ? uint64_t(fs.f_bsize) : 1;
  const uint64_t total = uint64_t(fs.f_blocks), freeb = uint64_t(fs.f_bfree);
  const uint64_t cur = uint64_t(st.st_size);
  // Both sizes are rounded up to whole blocks, so growth within the last block costs nothing. With
  // 4096-byte blocks, 5000 bytes take 2 blocks and 15000 bytes take 4.
  const uint64_t now_blocks = (cur + bsize - 1) / bsize;
  const uint64_t after_blocks = (cur + uint64_t(added_size) + bsize - 1) / bsize;
  const uint64_t cushion = uint64_t(double(total) * 0.03);
  const int64_t used = int64_t(total) - int64_t(freeb);
  // Signed arithmetic, as the file's old blocks are taken off before the new ones are added. With
  // 1000 blocks in total, 100 free, and growth from 2 to 4 blocks, needed is 900 - 2 + 4 + 30 =
  // 932 and passes; with 31 free it is 969 - 2 + 4 + 30 = 1001 and fails.
  const int64_t needed = used - int64_t(now_blocks) + int64_t(after_blocks) + int64_t(cushion);
  if (needed > int64_t(total))
    return sec_err::set(SEC_S_MISSING, SEC_MSG_NOSPACE, {"sec__test_filesys_space", fname});
  return SEC_S_OK;
}

}  // extern "C"
