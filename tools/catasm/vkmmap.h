// VKMmap: a memory area backed by a mapped file or by the heap, that can grow.
//
// A file area opened private (copy on write) is read from an existing file and never changes
// it; a shared area writes through to the file, which is created with mode 0644 when missing.
// An empty file opened shared is first filled to the requested size rounded up to whole pages,
// so that a full disk shows as a write error here rather than as a fault when storing into the
// mapping later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class VKMmap {
 public:
  enum Mode { kShared = 1, kPrivate = 2 };

  // Construction failures.
  struct Exception {
    enum Code {
      kNoMemory = 1,
      kSeekFailed = 2,
      kWriteFailed = 3,
      kMapNewFailed = 4,
      kOpenDenied = 5,  // also: mapping an existing file failed
      kOpenFailed = 6,
      kStatFailed = 7,
      kNoSpace = 8,
    };
    int code;
    int err;  // errno of the failing call
  };

  // A file area. Throws Exception.
  VKMmap(const char* path, Mode mode, size_t size);
  // A heap area of `size` bytes. Throws Exception (kNoMemory).
  explicit VKMmap(size_t size);
  // A file area is flushed synchronously and unmapped; a heap area is freed.
  ~VKMmap();
  VKMmap(const VKMmap&) = delete;
  VKMmap& operator=(const VKMmap&) = delete;

  static size_t PageSize();

  uint8_t* locate(size_t offset) const { return base_ + offset; }
  uint8_t* base() const { return base_; }

  // Copies `length` bytes from `source` to `offset`, growing the area first when the copy
  // passes the total; *delta gives how far the base moved. With `adjust`, a source inside this
  // area is moved by delta too; with `overlap` the copy is overlap-safe. Returns 0, or the
  // growth's error (-1).
  int set(size_t offset, const void* source, size_t length, ptrdiff_t* delta, bool adjust,
          bool overlap);

  // Grows the area so that `end` lies inside it: a file is extended to `end` rounded up to
  // whole pages (the new bytes are written, so a full disk fails here with errno ENOSPC) and
  // remapped when the mapping is shorter than the new total; a heap area is reallocated.
  // *delta gives how far the base moved. Returns 0 or -1 (errno set).
  int increaseActualBytes(ptrdiff_t* delta, size_t end);

  bool contains(size_t offset, size_t length) const {
    return offset <= total_ && length <= total_ - offset;
  }
  size_t available(size_t offset) const { return offset < total_ ? total_ - offset : 0; }
  bool containsAddress(const void* p) const {
    auto q = static_cast<const uint8_t*>(p);
    return q >= base_ && q < base_ + total_;
  }
  size_t totalBytes() const { return total_; }

  // When `size` is not above the total: a file is cut to `size` rounded up to whole pages, a
  // heap area reallocated to `size`.
  void truncateTo(size_t size);
  // Cuts a file to exactly `length` bytes and flushes its data. Returns 0 or -1.
  static int TruncateTo(const char* path, size_t length);

  // The area on standard output, 32 bytes a line: the address, then each byte as two hex
  // digits, a blank after every 4 bytes.
  void dump() const;

  VKMmap* link = nullptr;  // for the owner's use

 private:
  int growFile(size_t new_size);
  static void InitializePages(int fd, size_t from, size_t to);  // throws Exception

  uint8_t* base_ = nullptr;
  std::string path_;  // empty for a heap area
  size_t mapped_ = 0;
  size_t total_ = 0;
  Mode mode_ = kShared;
  bool heap_ = false;
};
