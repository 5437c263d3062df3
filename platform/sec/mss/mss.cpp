// Typed key files: reading, adding and removing versions under a lock file.
#include "platform/sec/mss/mss.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"

namespace {

struct Key {
  int32_t version;
  std::vector<uint8_t> value;
};

// A key file in memory, in file order, so keys[0] is the active key. The destructor zeroes the
// values on every return path, including a load that failed halfway.
struct File {
  uint32_t type = 0;
  std::vector<Key> keys;
  ~File() {
    for (auto& k : keys) std::fill(k.value.begin(), k.value.end(), 0);
  }
};

int errno_status(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return MSS_S_NOPERM;
    case ENOMEM:
      return MSS_S_NOMEM;
    case ENOSPC:
    case EDQUOT:
      return MSS_S_NOSPACE;
    case ENOENT:
    case ENOTDIR:
      // A directory on the path is missing: the file cannot be made or opened there.
      return MSS_S_NOSPACE;
    default:
      return MSS_S_INTERNAL;
  }
}

// An exclusive lock on "<path>.lck", taken for every access: the key file itself is replaced
// by rename, so a lock on it would not outlive a change.
class Lock {
 public:
  // Opens the lock file for writing and creates it if absent, so even a pure read needs that much
  // access beside the key file. The lock file is left in place afterwards.
  explicit Lock(const std::string& path) {
    std::string l = path + ".lck";
    fd_ = open(l.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      status_ = errno_status(errno);
      return;
    }
    // The deadline is checked only after a failed attempt, so a free lock is taken at the first
    // try. The steady clock keeps the two seconds independent of changes to the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > end) {
        status_ = MSS_S_LOCKED;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    status_ = 0;
  }
  ~Lock() {
    // Closing the descriptor also drops the flock.
    if (fd_ >= 0) close(fd_);
  }
  int status() const { return status_; }

 private:
  int fd_ = -1;
  int status_ = 23;
};

// Reads the whole file. 0; 37 missing or unreadable; 36; 21 damaged; 6.
int load(const std::string& path, File* f) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 36 : 37;
  std::vector<uint8_t> data;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return MSS_S_INTERNAL;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
    // The largest well-formed file is 16 + 4096 * (8 + 1024) = 4,227,088 bytes; reading stops once
    // the data exceeds that.
    if (data.size() >
        mss_wire::kHeaderSize + size_t(mss_wire::kMaxKeys) * (8 + mss_wire::kMaxKey)) {
      close(fd);
      return MSS_S_CORRUPT;
    }
  }
  close(fd);
  qk::Reader r(data.data(), data.size());
  uint32_t magic = 0, format = 0, count = 0;
  int rc = 0;
  if (!r.be32(magic) || !r.be32(format) || !r.be32(f->type) || !r.be32(count) ||
      magic != mss_wire::kMagic || format != mss_wire::kFormat || count > mss_wire::kMaxKeys)
    rc = MSS_S_CORRUPT;
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    uint32_t v = 0, len = 0;
    // The length is checked against the limit and the remaining bytes before anything is
    // allocated, which is why the result of r.bytes below can be ignored.
    if (!r.be32(v) || !r.be32(len) || len > mss_wire::kMaxKey || r.left() < len) {
      rc = MSS_S_CORRUPT;
      break;
    }
    Key k{int32_t(v), std::vector<uint8_t>(len)};
    r.bytes(k.value.data(), len);
    f->keys.push_back(std::move(k));
  }
  // The records must end exactly at the end of the file; trailing bytes count as damage.
  if (rc == 0 && r.left() != 0) rc = MSS_S_CORRUPT;
  std::fill(data.begin(), data.end(), 0);
  // A file with no keys gets the same status as a missing one. sec_write_typed_key tells the two
  // apart with stat.
  if (rc == 0 && f->keys.empty()) rc = MSS_S_NOSPACE;
  return rc;
}

// Writes the file beside the old one and renames it over. 0; 36; 37; 23.
int store(const std::string& path, const File& f) {
  qk::Writer w;
  w.be32(mss_wire::kMagic);
  w.be32(mss_wire::kFormat);
  w.be32(f.type);
  w.be32(uint32_t(f.keys.size()));
  for (const Key& k : f.keys) {
    w.be32(uint32_t(k.version));
    w.be32(uint32_t(k.value.size()));
    w.bytes(k.value.data(), k.value.size());
  }
  // The fixed name relies on the caller holding the Lock, which keeps two writers off it. O_TRUNC
  // discards what an interrupted write left behind.
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int rc = 0;
  if (fd < 0) {
    rc = errno_status(errno);
  } else {
    // The mode given to open applies only when the file is created, so a leftover file would
    // otherwise keep its old mode.
    fchmod(fd, 0600);
    size_t off = 0;
    while (off < w.size()) {
      ssize_t n = write(fd, w.data() + off, w.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = errno_status(errno);
        break;
      }
      off += size_t(n);
    }
    // Flushed before the rename, so that the new name is not given to contents still waiting to be
    // written. On a failure up to and including the rename, the old file stays as it was.
    if (rc == 0 && fsync(fd) != 0) rc = errno_status(errno);
    close(fd);
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = errno_status(errno);
    if (rc) unlink(tmp.c_str());
  }
  std::fill(w.buffer().begin(), w.buffer().end(), 0);
  return rc;
}

int copy_out(const Key& k, uint32_t type, sec_key_s* out) {
  out->type = type;
  out->version = k.version;
  out->length = int32_t(k.value.size());
  out->schedule = nullptr;
  // malloc(0) may return null, which would look like a lack of memory, so an empty value gets one
  // byte.
  out->value = std::malloc(k.value.empty() ? 1 : k.value.size());
  if (!out->value) return MSS_S_NOMEM;
  if (!k.value.empty()) std::memcpy(out->value, k.value.data(), k.value.size());
  return 0;
}

}  // namespace

extern "C" qk_int32_t sec_read_typed_keyfile(const char* path, void* buffer, qk_int32_t* size,
                                             sec_key_s** first) {
  if (!path || !*path || !size || (buffer && !first)) return MSS_S_BADARG;
  Lock lock(path);
  if (lock.status()) return lock.status();
  File f;
  if (int rc = load(path, &f)) return rc;
  // Example: where sec_key_s takes 32 bytes, three keys need 96, and the filling call then sets
  // *size to 3. Each call locks separately, so the file can grow in between; the second call then
  // returns MSS_S_BADARG and leaves *size alone.
  size_t need = f.keys.size() * sizeof(sec_key_s);
  if (!buffer) {
    *size = qk_int32_t(need);
    return 0;
  }
  if (size_t(*size) < need) return MSS_S_BADARG;
  auto* keys = static_cast<sec_key_s*>(buffer);
  for (size_t i = 0; i < f.keys.size(); ++i) {
    if (copy_out(f.keys[i], f.type, &keys[i])) {
      // Undoes the copies already made; keys[i].value itself is null after the failed malloc.
      for (size_t j = 0; j < i; ++j) {
        std::memset(keys[j].value, 0, size_t(keys[j].length));
        std::free(keys[j].value);
        keys[j].value = nullptr;
      }
      return MSS_S_NOMEM;
    }
  }
  *size = qk_int32_t(f.keys.size());
  *first = keys;
  return 0;
}

extern "C" qk_int32_t sec_read_typed_key(const char* path, qk_int32_t version, sec_key_s* key) {
  if (!path || !*path || !key || version < -1) return MSS_S_BADARG;
  Lock lock(path);
  if (lock.status()) return lock.status();
  File f;
  if (int rc = load(path, &f)) return rc;
  // For -1 the first record matches at once, and that is the active key.
  for (const Key& k : f.keys)
    if (version == -1 || k.version == version) return copy_out(k, f.type, key);
  return MSS_S_VERSION;
}

extern "C" qk_int32_t sec_write_typed_key(const char* path, const sec_key_s* key) {
  if (!path || !*path || !key || key->version < -1 || key->length <= 0 ||
      uint32_t(key->length) > mss_wire::kMaxKey || !key->value)
    return MSS_S_BADARG;
  Lock lock(path);
  if (lock.status()) return lock.status();
  File f;
  int rc = load(path, &f);
  if (rc == MSS_S_NOSPACE) {
    struct stat st {};
    // Only a missing file starts a new one; an unreadable one stays an error.
    if (stat(path, &st) == 0) return rc;
    f.type = key->type;
    f.keys.clear();
  } else if (rc) {
    return rc;
  }
  if (f.type != key->type) return MSS_S_TYPE;
  int32_t version = key->version;
  // The highest version is searched for because the active key need not have it: versions 3, 7, 5
  // give 8. INT32_MAX is refused, since adding 1 would overflow.
  if (version == -1) {
    version = 0;
    for (const Key& k : f.keys) version = std::max(version, k.version);
    if (version == INT32_MAX) return MSS_S_BADARG;
    ++version;
  }
  for (const Key& k : f.keys)
    if (k.version == version) return MSS_S_VERSION;
  if (f.keys.size() >= mss_wire::kMaxKeys) return MSS_S_NOSPACE;
  const auto* p = static_cast<const uint8_t*>(key->value);
  // Inserting at the front is what makes the key active: adding 6 to 5, 3 gives 6, 5, 3. The bytes
  // are copied, so the caller keeps its own.
  f.keys.insert(f.keys.begin(), Key{version, std::vector<uint8_t>(p, p + key->length)});
  return store(path, f);
}

extern "C" qk_int32_t sec_delete_typed_key(const char* path, qk_int32_t options, qk_uint32_t type,
                                           qk_int32_t version) {
  if (!path || !*path || options != 1 || version < 0) return MSS_S_BADARG;
  Lock lock(path);
  if (lock.status()) return lock.status();
  File f;
  if (int rc = load(path, &f)) return rc;
  if (f.type != type) return MSS_S_TYPE;
  for (size_t i = 0; i < f.keys.size(); ++i) {
    if (f.keys[i].version != version) continue;
    // Index 0 is the active key. Refusing it also means a delete cannot leave a file without keys,
    // which load would reject.
    if (i == 0) return MSS_S_BADARG;
    // Zeroed here because the destructor of File reaches only keys still in the list.
    std::fill(f.keys[i].value.begin(), f.keys[i].value.end(), 0);
    f.keys.erase(f.keys.begin() + long(i));
    return store(path, f);
  }
  return MSS_S_VERSION;
}
