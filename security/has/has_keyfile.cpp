// The local host's key files: names, reading a key file into a token, writing a token into an
// open key file, and replacing both files with a new pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "security/has/has_error.h"
#include "security/has/has_file.h"
#include "security/has/has_token.h"
#include "security/has/token_layout.h"

using namespace sec_layout;

namespace {

constexpr size_t kNameBuf = 4096;

// Reads exactly n bytes; false on a short read (errno kept, 0 for the end of the file).
bool read_exact(int fd, void* buf, size_t n) {
  // read may return fewer bytes than asked for, so the loop goes on from where it stopped. For n
  // of 0 it succeeds without reading, which is how a key of length 0 passes.
  char* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A read that meets the end of the file leaves errno alone; clearing it keeps a stale code
      // out of the caller's message.
      if (r == 0) errno = 0;
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Gives the directory to flush after a rename: "/x/k" gives "/x", "/k" gives "/", and "k" gives
// ".".
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is an update of the directory, so it survives a crash for certain only once the
// directory itself is flushed. Failures are ignored: by then the new files are already in place.
void sync_dir(const std::string& path) {
  int fd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Status of a failed create or rename of a key file.
qk_int32_t create_errno(int err, const char* file, const char* what, const char* caller) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return sec_err::fileacc(SEC_S_MISSING, file, err);
    case EACCES:
    case EPERM:
    case EROFS:
      return sec_err::fileacc(SEC_S_ACCESS, file, err);
    case ENOSPC:
    case EDQUOT:
      return sec_err::set(SEC_S_MISSING, SEC_MSG_NOSPACE, {caller, file});
    case ENOMEM:
      return sec_err::nomem(what, 0);
    default:
      return sec_err::internal(what, err, caller);
  }
}

}  // namespace

extern "C" {

// *filename must be null on entry, so a name the caller still owns cannot be overwritten and lost.
// The caller releases the result with sec__safe_free and kNameBuf as the length, which holds
// because the buffer has that fixed size.
qk_int32_t sec__get_keyfile_name(qk_uint32_t tok_type, char** filename) {
  const char* fn = "sec__get_keyfile_name";
  if (tok_type != SEC_TOKEN_PRIVATE && tok_type != SEC_TOKEN_PUBLIC)
    return sec_err::badparm(SEC_S_INTERNAL, fn, 1, tok_type);
  if (!filename || *filename) return sec_err::badparm(SEC_S_INTERNAL, fn, 2, uintptr_t(filename));
  const char* env = std::getenv(tok_type == SEC_TOKEN_PRIVATE ? "QKSEC_TESTING_PVTK_FILE"
                                                              : "QKSEC_TESTING_PUBK_FILE");
  // An environment variable that is set but empty counts as unset and leaves the default path in
  // force.
  std::string name = env && *env
                         ? std::string(env)
                         : qk::path(tok_type == SEC_TOKEN_PRIVATE ? "/var/qk/cfg/qk_has.qkf"
                                                                  : "/var/qk/cfg/qk_has.pkf");
  char* buf = static_cast<char*>(std::calloc(kNameBuf, 1));
  if (!buf) return sec_err::nomem(fn, long(kNameBuf));
  // The buffer is zero-filled and its last byte is not copied to, so the name stays terminated. A
  // name of 5000 characters would be cut to 4095.
  std::strncpy(buf, name.c_str(), kNameBuf - 1);
  *filename = buf;
  return SEC_S_OK;
}

// Writes from offset 0 but does not truncate, so a longer old file would keep its tail.
// sec_store_localhost_keys therefore passes a newly created file. The token must hold at least its
// header; a token with nothing after it is stored with key length 0.
qk_int32_t sec__record_hostid_token(const sec_buffer_s* htoken, const char* filename, int fildes) {
  const char* fn = "sec__record_hostid_token";
  if (!htoken || htoken->length < qk_int32_t(kTokenHeader) || !htoken->value)
    return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(htoken));
  if (!filename || !*filename) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  if (fildes < 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 3, uintptr_t(fildes));
  const uint8_t* v = static_cast<const uint8_t*>(htoken->value);
  const qk_uint32_t n = qk_uint32_t(htoken->length) - kTokenHeader;
  qk_int32_t rc = sec__seek_in_file(fildes, 0, 0, fn, nullptr);
  if (rc) return rc;
  uint8_t header[kKeyFileHeader];
  // The token's words are read with get_be32 and stored with put_h32, the form
  // sec_get_localhost_token reads back with get_h32. Changing one side alone would make existing
  // key files unreadable.
  qk::put_h32(header + kKfMagicOff, qk::get_be32(v + kTokenMagicOff));
  qk::put_h32(header + kKfTypeOff, qk::get_be32(v + kTokenTypeOff));
  qk::put_h32(header + kKfLengthOff, n);
  // Three writes as the layout has three words and then the key; the first failure ends it.
  rc = sec__write_to_file(filename, fildes, header + kKfMagicOff, 4, fn);
  if (!rc) rc = sec__write_to_file(filename, fildes, header + kKfTypeOff, 4, fn);
  if (!rc) rc = sec__write_to_file(filename, fildes, header + kKfLengthOff, 4, fn);
  if (!rc) rc = sec__write_to_file(filename, fildes, v + kTokenKeyOff, n, fn);
  if (rc) return rc;
  // Some file systems report a full disk or an exceeded quota only when the data is flushed, so
  // the no-space case is tested here again after the writes have succeeded.
  if (fdatasync(fildes) != 0) {
    int err = errno;
    if (err == ENOSPC || err == EDQUOT)
      return sec_err::set(SEC_S_MISSING, SEC_MSG_NOSPACE, {fn, filename});
    return sec_err::internal("fdatasync", err, fn);
  }
  return SEC_S_OK;
}

// *htoken must be null on entry and is set on success alone; the caller then releases the token
// with sec_release_host_token.
qk_int32_t sec_get_localhost_token(qk_uint32_t tok_type, sec_buffer_s** htoken) {
  const char* fn = "sec_get_localhost_token";
  if (tok_type != SEC_TOKEN_PRIVATE && tok_type != SEC_TOKEN_PUBLIC)
    return sec_err::badparm(SEC_S_BADARG, fn, 1, tok_type);
  if (!htoken || *htoken) return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(htoken));
  char* name = nullptr;
  qk_int32_t rc = sec__get_keyfile_name(tok_type, &name);
  if (rc) return rc;
  int fd = -1;
  rc = sec__open_file(name, 0, &fd);
  if (rc) {
    sec__safe_free(name, kNameBuf);
    return rc;
  }
  // The shared lock is held across header and key, so a process that takes the write lock on this
  // file cannot change one between the two reads.
  rc = sec__readlock_file(fd, fn);
  if (rc) {
    sec__close_file(&fd);
    sec__safe_free(name, kNameBuf);
    return rc;
  }
  uint8_t header[kKeyFileHeader];
  uint8_t* key = nullptr;
  qk_uint32_t n = 0;
  if (!read_exact(fd, header, sizeof header)) {
    rc = sec_err::fileacc(SEC_S_MISSING, name, errno);
  } else {
    n = qk::get_h32(header + kKfLengthOff);
    // A length beyond the file's end is a short read; find it before allocating for it.
    struct stat st;
    // The header has just been read in full, so the file size is at least kKeyFileHeader when it
    // is subtracted. Bytes after the key are tolerated; a key that is too short is not. If fstat
    // itself fails, the check is skipped and read_exact finds the short file.
    if (fstat(fd, &st) == 0 && uint64_t(n) > uint64_t(st.st_size) - kKeyFileHeader) {
      rc = sec_err::fileacc(SEC_S_MISSING, name, 0);
    } else if (n > uint32_t(INT32_MAX) - kTokenHeader) {
      // A token stores header plus key as a signed 32-bit length, so a key that would push the sum
      // past INT32_MAX cannot be represented.
      rc = sec_err::fileacc(SEC_S_MISSING, name, 0);
    } else if (!(key = static_cast<uint8_t*>(std::malloc(n ? n : 1)))) {
      rc = sec_err::nomem(fn, long(n));
    } else if (!read_exact(fd, key, n)) {
      rc = sec_err::fileacc(SEC_S_MISSING, name, errno);
    }
  }
  // Everything needed is in memory by now, so the file is released before the token is built.
  sec__unlock_file(fd, fn);
  sec__close_file(&fd);
  if (!rc) {
    sec_buffer_s* t = nullptr;
    rc = sec__create_hostid_token(key, n, qk::get_h32(header + kKfTypeOff), &t);
    if (!rc) *htoken = t;
  }
  // The key bytes may be the private key and are cleared before the memory goes back. After an
  // early failure key is still null and the call does nothing.
  sec__safe_free(key, n);
  sec__safe_free(name, kNameBuf);
  return rc;
}

qk_int32_t sec_print_localhost_token(char** idhex, char** methname) {
  const char* fn = "sec_print_localhost_token";
  if (!idhex || *idhex) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(idhex));
  if (!methname || *methname) return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(methname));
  sec_buffer_s* t = nullptr;
  qk_int32_t rc = sec_get_localhost_token(SEC_TOKEN_PUBLIC, &t);
  if (rc) return rc;
  rc = sec_print_host_token(t, idhex, methname);
  // The token is released whether or not printing worked; the two strings, on success, belong to
  // the caller.
  sec_release_host_token(&t);
  return rc;
}

// Both tokens are checked and both names worked out before a file is touched. Each key then goes
// to a temporary file beside its target, so until the renames start, a failure leaves the
// installed pair as it was.
qk_int32_t sec_store_localhost_keys(const sec_buffer_s* pvttoken, const sec_buffer_s* pubtoken) {
  const char* fn = "sec_store_localhost_keys";
  if (!pvttoken || pvttoken->length < qk_int32_t(kTokenHeader) || !pvttoken->value)
    return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(pvttoken));
  if (!pubtoken || pubtoken->length < qk_int32_t(kTokenHeader) || !pubtoken->value)
    return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(pubtoken));
  const sec_buffer_s* tokens[2] = {pvttoken, pubtoken};
  const mode_t modes[2] = {0400, 0444};
  std::string finals[2], temps[2];
  for (int k = 0; k < 2; ++k) {
    char* name = nullptr;
    // The token type is the index plus one, so the order private, public in the arrays above must
    // match the numeric order of the two type constants.
    qk_int32_t rc = sec__get_keyfile_name(qk_uint32_t(k + 1), &name);
    if (rc) return rc;
    finals[k] = name;
    // Cutting at 4092 leaves room for the four-character suffix within 4096. The temporary file
    // shares the target's directory, since rename cannot cross file systems.
    temps[k] = finals[k].substr(0, 4092) + ".tmp";
    sec__safe_free(name, kNameBuf);
  }
  auto discard = [&]() {
    for (const std::string& t : temps) unlink(t.c_str());
  };
  for (int k = 0; k < 2; ++k) {
    // A temporary file left by an interrupted run would make the O_EXCL open fail with EEXIST.
    // O_EXCL also refuses a symbolic link at that name instead of following it.
    unlink(temps[k].c_str());
    int fd = open(temps[k].c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, k ? 0644 : 0600);
    if (fd < 0) {
      qk_int32_t rc = create_errno(errno, temps[k].c_str(), "open", fn);
      discard();
      return rc;
    }
    qk_int32_t rc = sec__writelock_file(fd, fn);
    if (!rc) rc = sec__record_hostid_token(tokens[k], temps[k].c_str(), fd);
    // The final mode is read-only and set through the descriptor, which stays writable. fchmod
    // ignores the umask, so the result is exactly 0400 or 0444.
    if (!rc && fchmod(fd, modes[k]) != 0) rc = create_errno(errno, temps[k].c_str(), "fchmod", fn);
    // The fdatasync in sec__record_hostid_token came before the mode change and need not cover it;
    // this flush does.
    if (!rc && fsync(fd) != 0) rc = create_errno(errno, temps[k].c_str(), "fsync", fn);
    sec__unlock_file(fd, fn);
    close(fd);
    if (rc) {
      discard();
      return rc;
    }
  }
  // Both complete and on disk: install them back to back.
  for (int k = 0; k < 2; ++k) {
    // rename replaces the target in one step and needs write permission on the directory, not on
    // the old read-only file. A reader that already has the old file open goes on reading the old
    // content.
    if (rename(temps[k].c_str(), finals[k].c_str()) != 0) {
      qk_int32_t rc = create_errno(errno, finals[k].c_str(), "rename", fn);
      discard();
      return rc;
    }
  }
  sync_dir(finals[0]);
  // The default names share one directory, which is flushed once; the environment variables can
  // place the two files apart.
  if (dir_of(finals[1]) != dir_of(finals[0])) sync_dir(finals[1]);
  return SEC_S_OK;
}

}  // extern "C"
