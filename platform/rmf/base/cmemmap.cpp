/*
 * Keeps blocks of varying size in a file used through a shared mapping. The constructor locks the
 * file, reserves 4 GiB of address space and maps the file over its start, so growth happens in
 * place and pointers stay good. It then walks the block chain to fill `free_`, an in-memory index
 * of free blocks by offset, which alloc, free and compress update along with the words in the
 * file. `mu_` guards that state; blockAt, addFree, reserve and mapTo take no lock themselves and
 * rely on their caller for it.
 */
#include "platform/rmf/base/cmemmap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/rmf/base/cexception.h"

namespace talm_base {

namespace {

constexpr char kMagic[8] = {'Q', 'K', 'M', 'M', 'A', 'P', '0', '1'};
constexpr size_t kOffHdrSize = 8, kOffCount = 12, kOffEnd = 16;
constexpr uint32_t kUsed = 0x44455355;            // "USED"
constexpr uint32_t kFree = 0x45455246;            // "FREE"
constexpr uint64_t kReserve = uint64_t(1) << 32;  // offsets are 32-bit
constexpr uint64_t kGrowUnit = 64 * 1024;

// Rounds up to a multiple of 8: 52 gives 56, and 56 stays 56. The result is cut to 32 bits, so
// callers bound `n` beforehand.
uint32_t align8(uint64_t n) { return uint32_t((n + 7) & ~uint64_t(7)); }

}  // namespace

CMemMap::CMemMap(const char* path, uint32_t headerSize, int, void*)
    : path_(path ? path : ""), hdrSize_(headerSize) {
  if (path_.empty() || headerSize > (1u << 20))
    throw CException("CMemMap::CMemMap", __LINE__, __FILE__, EINVAL, "bad store path or header");
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw CException("CMemMap::CMemMap", __LINE__, __FILE__, errno, "open failed");
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd_);
    throw CException("CMemMap::CMemMap", __LINE__, __FILE__, e, "store is in use");
  }
  struct stat st {};
  fstat(fd_, &st);
  // Only addresses are taken here: PROT_NONE with MAP_NORESERVE commits no memory. mapTo later
  // lays the file over the front of this range.
  void* r = mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) {
    int e = errno;
    close(fd_);
    throw CException("CMemMap::CMemMap", __LINE__, __FILE__, e, "mmap failed");
  }
  base_ = static_cast<uint8_t*>(r);
  reserved_ = kReserve;
  first_ = align8(kStoreHeader + uint64_t(hdrSize_));

  // No destructor runs when a constructor throws, so the mapping and the descriptor are released
  // by hand. Callers pass `errno` as an argument, which reads it before munmap or close can change
  // it.
  auto fail = [&](int e, const char* what) {
    munmap(base_, reserved_);
    close(fd_);
    throw CException("CMemMap::CMemMap", __LINE__, __FILE__, e, what);
  };

  if (st.st_size == 0) {
    // With a 20-byte header area `first_` is align8(52) = 56, so the new file gets one 64 KiB
    // unit.
    uint64_t cap = (first_ + kGrowUnit - 1) / kGrowUnit * kGrowUnit;
    if (!reserve(cap)) fail(errno, "posix_fallocate failed");
    if (!mapTo(cap)) fail(errno, "mmap failed");
    std::memcpy(base_, kMagic, 8);
    qk::put_le32(base_ + kOffHdrSize, hdrSize_);
    qk::put_le32(base_ + kOffCount, 0);
    qk::put_le64(base_ + kOffEnd, first_);
    return;
  }
  if (uint64_t(st.st_size) >= kReserve) fail(EFBIG, "store too large");
  if (!mapTo(uint64_t(st.st_size))) fail(errno, "mmap failed");
  // A store grown without reserving its blocks (by an earlier version) may have holes; they
  // are filled now when there is room, else before the first block is handed out.
  reserve(capacity_);
  // Check the store: header, then every block up to the end.
  if (uint64_t(st.st_size) < kStoreHeader || std::memcmp(base_, kMagic, 8) != 0 ||
      qk::get_le32(base_ + kOffHdrSize) != hdrSize_) {
    corrupted_ = true;
    return;
  }
  uint64_t end = qk::get_le64(base_ + kOffEnd);
  if (end < first_ || end > capacity_) {
    corrupted_ = true;
    return;
  }
  uint32_t used = 0;
  uint64_t off = first_;
  while (off < end) {
    if (end - off < kBlockHeader) {
      corrupted_ = true;
      break;
    }
    uint32_t size = qk::get_le32(base_ + off);
    uint32_t state = qk::get_le32(base_ + off + 4);
    // A size of 0 would keep the walk on the same spot for ever, and one above `end - off` would
    // carry it past the last block. Multiples of 8 keep each following header aligned.
    if (size < kBlockHeader || size % 8 != 0 || size > end - off ||
        (state != kUsed && state != kFree)) {
      corrupted_ = true;
      break;
    }
    if (state == kUsed)
      ++used;
    else
      addFree(uint32_t(off), size);
    off += size;
  }
  // The chain can be sound while the stored count disagrees with it; that counts as damage too.
  if (!corrupted_ && used != qk::get_le32(base_ + kOffCount)) corrupted_ = true;
}

CMemMap::~CMemMap() {
  if (base_) munmap(base_, reserved_);
  if (fd_ >= 0) close(fd_);
}

// Every byte of the file up to `cap` gets its disk blocks before it is written through the
// map: a write into a hole of a full file system would end the process with SIGBUS, a failed
// reservation is an error the caller handles. Extends the file to `cap` when it is shorter.
// False with errno (ENOSPC, EDQUOT, ...) and the file's size as it was.
bool CMemMap::reserve(uint64_t cap) {
  if (cap <= backed_) return true;
  int e = posix_fallocate(fd_, off_t(backed_), off_t(cap - backed_));
  // posix_fallocate returns its error rather than setting errno, and it may have lengthened the
  // file before failing. The file is cut back, but not below `capacity_`, because touching mapped
  // pages beyond the end of a file raises SIGBUS.
  if (e != 0) {
    struct stat st {};
    if (fstat(fd_, &st) == 0 && uint64_t(st.st_size) > std::max(capacity_, backed_))
      (void)!ftruncate(fd_, off_t(std::max(capacity_, backed_)));
    errno = e;
    return false;
  }
  backed_ = cap;
  return true;
}

bool CMemMap::mapTo(uint64_t cap) {
  if (cap > reserved_) {
    errno = EFBIG;
    return false;
  }
  // MAP_FIXED at `base_` replaces whatever was mapped there, so a larger `cap` shows the same file
  // bytes at the same addresses.
  void* p = mmap(base_, cap, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0);
  if (p == MAP_FAILED) return false;
  capacity_ = cap;
  return true;
}

void CMemMap::addFree(uint32_t off, uint32_t size) { free_[off] = size; }

void* CMemMap::getHeader() const { return base_ + kStoreHeader; }

void* CMemMap::getPtr(uint32_t off) const {
  std::lock_guard<std::mutex> g(mu_);
  // In a corrupted store the end word may hold anything, so the mapped size is the limit instead.
  // Any offset below the limit is accepted, not just the start of a block's data.
  uint64_t limit = corrupted_ ? capacity_ : qk::get_le64(base_ + kOffEnd);
  if (off == 0 || off >= limit) return nullptr;
  return base_ + off;
}

uint32_t CMemMap::offset(const void* p) const {
  auto* b = static_cast<const uint8_t*>(p);
  if (b < base_ || b >= base_ + capacity_) return 0;
  return uint32_t(b - base_);
}

uint32_t CMemMap::getTotalSize() const {
  std::lock_guard<std::mutex> g(mu_);
  if (corrupted_) return uint32_t(capacity_);
  return uint32_t(qk::get_le64(base_ + kOffEnd));
}

uint32_t CMemMap::getBlockCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return corrupted_ ? 0 : qk::get_le32(base_ + kOffCount);
}

// Turns a data pointer into the offset of its block header, or 0 when the checks fail. With
// `first_` 56, the first block's data lies at 64 and gives 56; a pointer to 65 gives 57, which is
// not aligned like `first_`, and is refused. Needs `mu_` held.
uint32_t CMemMap::blockAt(const void* p) const {
  uint32_t data = offset(p);
  if (data < first_ + kBlockHeader || corrupted_) return 0;
  uint32_t off = data - kBlockHeader;
  if (off % 8 != uint32_t(first_ % 8)) return 0;
  uint64_t end = qk::get_le64(base_ + kOffEnd);
  if (off >= end) return 0;
  if (qk::get_le32(base_ + off + 4) != kUsed) return 0;
  uint32_t size = qk::get_le32(base_ + off);
  if (size < kBlockHeader || size > end - off) return 0;
  return off;
}

uint32_t CMemMap::getBlkSize(const void* block) const {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t off = blockAt(block);
  return off ? qk::get_le32(base_ + off) : 0;
}

void* CMemMap::alloc(uint32_t size, int grow) {
  std::lock_guard<std::mutex> g(mu_);
  // The bound leaves room to add the header and round up without overflowing 32 bits.
  if (corrupted_ || size > 0x7FFFFFF0u) return nullptr;
  uint32_t need = align8(uint64_t(size) + kBlockHeader);
  // Only size 0 gets here with less than 16: it would need 8 bytes, a header with no data behind
  // it.
  if (need < 16) need = 16;
  uint64_t end = qk::get_le64(base_ + kOffEnd);
  uint32_t at = 0;
  // First fit, lowest offset first, since the map is ordered by offset.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < need) continue;
    at = it->first;
    uint32_t have = it->second;
    free_.erase(it);
    // The rest is split off only when it can hold a header and 8 bytes of data. A 72-byte block
    // asked for 40 leaves a free block of 32; asked for 64 it is handed out whole, and its size
    // word keeps 72.
    if (have - need >= 16) {
      uint32_t rest = at + need;
      qk::put_le32(base_ + rest, have - need);
      qk::put_le32(base_ + rest + 4, kFree);
      addFree(rest, have - need);
    } else {
      need = have;
    }
    break;
  }
  // 0 can stand for "nothing found" because blocks begin at `first_`, which is at least 32.
  if (at == 0) {
    // A free block at the end is taken into the new one.
    uint64_t start = end;
    if (!free_.empty()) {
      auto last = std::prev(free_.end());
      if (last->first + uint64_t(last->second) == end) {
        start = last->first;
        free_.erase(last);
      }
    }
    uint64_t new_end = start + need;
    // The end must stay below 2^32 so that it and each offset fit in 32 bits.
    if (new_end >= reserved_) return nullptr;
    // With `grow` 0 the end may still advance within the part of the file already mapped; just
    // enlarging the file is refused.
    if (new_end > capacity_) {
      if (!grow) {
        if (start != end) {  // put the tail block back
          addFree(uint32_t(start), uint32_t(end - start));
        }
        return nullptr;
      }
      // Grows by a quarter, but by no less than 64 KiB: 64 KiB becomes 128 KiB, and 1 MiB becomes
      // 1.25 MiB. A request that needs more sets the size itself.
      uint64_t cap = capacity_ + std::max<uint64_t>(kGrowUnit, capacity_ / 4);
      if (cap < new_end) cap = new_end;
      cap = (cap + kGrowUnit - 1) / kGrowUnit * kGrowUnit;
      if (cap > reserved_) cap = reserved_;
      // reserve comes first because it lengthens the file; the new pages must have file behind
      // them before they are written.
      if (!reserve(cap) || !mapTo(cap)) {
        int e = errno;
        if (start != end) addFree(uint32_t(start), uint32_t(end - start));
        errno = e;
        return nullptr;
      }
    } else if (!reserve(capacity_)) {
      // Reached when the reservation tried at opening had failed. Once it has succeeded, reserve
      // returns at once. errno is kept across the map insertion, which may allocate.
      int e = errno;
      if (start != end) addFree(uint32_t(start), uint32_t(end - start));
      errno = e;
      return nullptr;
    }
    at = uint32_t(start);
    qk::put_le64(base_ + kOffEnd, new_end);
  }
  qk::put_le32(base_ + at, need);
  qk::put_le32(base_ + at + 4, kUsed);
  // A reused block still holds its former data, so the promise of zeroed memory needs this.
  std::memset(base_ + at + kBlockHeader, 0, need - kBlockHeader);
  qk::put_le32(base_ + kOffCount, qk::get_le32(base_ + kOffCount) + 1);
  return base_ + at + kBlockHeader;
}

void CMemMap::free(void* block) {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t off = blockAt(block);
  if (off == 0) return;
  uint32_t size = qk::get_le32(base_ + off);
  // Join with the free neighbours on both sides.
  auto next = free_.find(off + size);
  if (next != free_.end()) {
    size += next->second;
    free_.erase(next);
  }
  auto it = free_.lower_bound(off);
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    // The map holds no block that overlaps this one, so just the nearest lower entry can touch it.
    // A free block at 40 of size 72 ends at 112 and joins a block freed at 112.
    if (prev->first + prev->second == off) {
      off = prev->first;
      size += prev->second;
      free_.erase(prev);
    }
  }
  qk::put_le32(base_ + off, size);
  qk::put_le32(base_ + off + 4, kFree);
  addFree(off, size);
  qk::put_le32(base_ + kOffCount, qk::get_le32(base_ + kOffCount) - 1);
}

void CMemMap::compress() {
  std::lock_guard<std::mutex> g(mu_);
  if (corrupted_ || free_.empty()) return;
  uint64_t end = qk::get_le64(base_ + kOffEnd);
  auto last = std::prev(free_.end());
  // Only a free block that reaches the end can be given back; gaps between used blocks stay for
  // alloc to fill.
  if (last->first + uint64_t(last->second) != end) return;
  end = last->first;
  free_.erase(last);
  qk::put_le64(base_ + kOffEnd, end);
  uint64_t cap = (end + kGrowUnit - 1) / kGrowUnit * kGrowUnit;
  // The end word is lowered even if the file keeps its size. An end of 70000 needs 131072 bytes,
  // so a file of 196608 loses one unit.
  if (cap < capacity_ && ftruncate(fd_, off_t(cap)) == 0) {
    // The cut range has lost its disk blocks, so a later growth must reserve them again.
    backed_ = std::min(backed_, cap);
    munmap(base_ + cap, capacity_ - cap);
    // Keep the freed range reserved so that the mapping cannot be reused by others.
    mmap(base_ + cap, capacity_ - cap, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    capacity_ = cap;
  }
}

int CMemMap::sync() {
  std::lock_guard<std::mutex> g(mu_);
  if (msync(base_, capacity_, MS_SYNC) != 0) return errno;
  return 0;
}

}  // namespace talm_base
