#include "tools/catasm/vkmmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

size_t round_pages(size_t n) {
  size_t pg = VKMmap::PageSize();
  if (n == 0) return pg;
  return (n + pg - 1) / pg * pg;
}

// The fill block: the byte values 0 to 255 in order.
struct ResizeBytes {
  uint8_t b[256];
  ResizeBytes() {
    for (int i = 0; i < 256; ++i) b[i] = uint8_t(i);
  }
};

}  // namespace

size_t VKMmap::PageSize() {
  static const size_t pg = size_t(::sysconf(_SC_PAGESIZE));
  return pg;
}

void VKMmap::InitializePages(int fd, size_t from, size_t to) {
  static const ResizeBytes block;
  if (::lseek(fd, off_t(from), SEEK_SET) < 0) throw Exception{Exception::kSeekFailed, errno};
  size_t pos = from;
  while (pos < to) {
    size_t n = to - pos < sizeof block.b ? to - pos : sizeof block.b;
    ssize_t w = ::write(fd, block.b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : ENOSPC;
      throw Exception{e == ENOSPC || e == EDQUOT ? Exception::kNoSpace : Exception::kWriteFailed,
                      e};
    }
    pos += size_t(w);
  }
}

VKMmap::VKMmap(const char* path, Mode mode, size_t size) : path_(path), mode_(mode) {
  int fd = mode == kPrivate ? ::open(path, O_RDONLY) : ::open(path, O_RDWR);
  if (fd < 0 && mode == kShared && errno == ENOENT) {
    // A new file gets exactly 0644, whatever the umask.
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 && ::fchmod(fd, 0644) != 0) {
      int e = errno;
      ::close(fd);
      throw Exception{Exception::kOpenFailed, e};
    }
  }
  if (fd < 0) {
    int e = errno;
    throw Exception{e == EACCES || e == EPERM ? Exception::kOpenDenied : Exception::kOpenFailed, e};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw Exception{Exception::kStatFailed, e};
  }
  total_ = size_t(st.st_size);
  bool filled = false;
  if (total_ == 0 && mode == kShared) {
    size_t want = round_pages(size);
    try {
      InitializePages(fd, 0, want);
    } catch (...) {
      ::close(fd);
      throw;
    }
    total_ = want;
    filled = true;
  }
  mapped_ = 2 * total_;
  void* p = mapped_ ? ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                             mode == kPrivate ? MAP_PRIVATE : MAP_SHARED, fd, 0)
                    : MAP_FAILED;
  int e = mapped_ ? errno : EINVAL;
  ::close(fd);
  if (p == MAP_FAILED) {
    mapped_ = 0;
    throw Exception{filled ? Exception::kMapNewFailed : Exception::kOpenDenied, e};
  }
  base_ = static_cast<uint8_t*>(p);
}

VKMmap::VKMmap(size_t size) : heap_(true) {
  base_ = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
  if (!base_) throw Exception{Exception::kNoMemory, ENOMEM};
  total_ = size;
  mapped_ = size;
}

VKMmap::~VKMmap() {
  if (heap_) {
    std::free(base_);
    return;
  }
  if (base_) {
    if (mode_ == kShared) ::msync(base_, total_, MS_SYNC);
    ::munmap(base_, mapped_);
  }
}

int VKMmap::growFile(size_t new_size) {
  int fd = ::open(path_.c_str(), O_RDWR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  try {
    if (size_t(st.st_size) < new_size) InitializePages(fd, size_t(st.st_size), new_size);
  } catch (const Exception& x) {
    ::close(fd);
    errno = x.err;
    return -1;
  }
  return ::close(fd);
}

int VKMmap::increaseActualBytes(ptrdiff_t* delta, size_t end) {
  if (delta) *delta = 0;
  if (end <= total_) return 0;
  uint8_t* old = base_;
  if (heap_) {
    void* p = std::realloc(base_, end);
    if (!p) {
      errno = ENOMEM;
      return -1;
    }
    base_ = static_cast<uint8_t*>(p);
    std::memset(base_ + total_, 0, end - total_);
    total_ = mapped_ = end;
  } else {
    if (mode_ == kPrivate) {
      errno = EROFS;
      return -1;
    }
    size_t want = round_pages(end);
    if (growFile(want) != 0) return -1;
    total_ = want;
    if (mapped_ < total_) {
      int fd = ::open(path_.c_str(), O_RDWR);
      if (fd < 0) return -1;
      void* p = ::mmap(nullptr, 2 * total_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      int e = errno;
      ::close(fd);
      if (p == MAP_FAILED) {
        errno = e;
        return -1;
      }
      ::msync(base_, mapped_, MS_SYNC);
      ::munmap(base_, mapped_);
      base_ = static_cast<uint8_t*>(p);
      mapped_ = 2 * total_;
    }
  }
  if (delta) *delta = base_ - old;
  return 0;
}

int VKMmap::set(size_t offset, const void* source, size_t length, ptrdiff_t* delta, bool adjust,
                bool overlap) {
  ptrdiff_t moved = 0;
  const uint8_t* src = static_cast<const uint8_t*>(source);
  bool inside = containsAddress(src);
  if (!contains(offset, length)) {
    if (increaseActualBytes(&moved, offset + length) != 0) return -1;
  }
  if (delta) *delta = moved;
  if (adjust && inside) src += moved;
  if (overlap)
    std::memmove(base_ + offset, src, length);
  else
    std::memcpy(base_ + offset, src, length);
  return 0;
}

void VKMmap::truncateTo(size_t size) {
  if (size > total_) return;
  if (heap_) {
    void* p = std::realloc(base_, size ? size : 1);
    if (p) base_ = static_cast<uint8_t*>(p);
    total_ = mapped_ = size;
    return;
  }
  size_t cut = round_pages(size);
  if (cut > total_) return;
  if (::truncate(path_.c_str(), off_t(cut)) == 0) total_ = cut;
}

int VKMmap::TruncateTo(const char* path, size_t length) {
  int fd = ::open(path, O_RDWR);
  if (fd < 0) return -1;
  int rc = ::ftruncate(fd, off_t(length));
  if (rc == 0) rc = ::fdatasync(fd);
  if (::close(fd) != 0) rc = -1;
  return rc;
}

void VKMmap::dump() const {
  for (size_t off = 0; off < total_; off += 32) {
    std::printf("%p:", static_cast<void*>(base_ + off));
    for (size_t i = off; i < off + 32 && i < total_; ++i) {
      if ((i - off) % 4 == 0) std::printf(" ");
      std::printf("%02x", base_[i]);
    }
    std::printf("\n");
  }
}
