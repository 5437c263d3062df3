// A file-backed block store: a caller-sized header area and variable-size blocks in one file,
// used in place through a memory mapping.
//
//   talm_base::CMemMap store(path, 20, 0, nullptr);   // opens or creates
//   char* rec = (char*)store.alloc(100, 1);            // may grow the file
//   uint32_t off = store.offset(rec);                  // keep offsets, not pointers, on disk
//   store.getPtr(off) == rec; store.free(rec); store.sync();
//
// Promises: a block keeps its offset until it is freed, through growth and compress() alike;
// the mapping never moves while the object lives, so pointers stay valid too. Offsets are byte
// positions in the file, never 0, and below getTotalSize().
//
// File layout (one header for the layout, written explicitly; all words little-endian):
//   0   8  "QKMMAP01"
//   8   4  header area size H
//   12  4  blocks in use
//   16  8  end of the last block (the store's total size)
//   24  8  reserved (0)
//   32  H  the caller's header area, then zero padding to a multiple of 8
//   then blocks: {u32 size of the whole block (a multiple of 8, header included), u32 state
//   "USED"/"FREE"} followed by the block's data.
//
// A file that is not a store, or whose blocks do not chain up to the end, opens as corrupted
// (isCorrupted()): nothing is changed in it, and alloc refuses. The file is locked (flock) for
// the object's life: a second store on the same file throws CException(EBUSY).
//
// Thread-safe: every call takes the store's mutex; the data of a block is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace talm_base {

class CMemMap {
 public:
  static constexpr uint32_t kStoreHeader = 32;
  static constexpr uint32_t kBlockHeader = 8;

  // Opens the store at `path` (created with mode 0600 when missing or empty) with a header
  // area of `headerSize` bytes. `flags` and `reserved` are unused (0, null). Throws
  // CException with the errno of a failing open/lock/map (EBUSY: locked by another object).
  CMemMap(const char* path, uint32_t headerSize, int flags = 0, void* reserved = nullptr);
  // Unmaps and closes (the data is written back by the system; call sync() to be sure).
  ~CMemMap();
  CMemMap(const CMemMap&) = delete;
  CMemMap& operator=(const CMemMap&) = delete;

  // A new block of at least `size` bytes (zeroed), or null when there is no room: with `grow`
  // 1 the file grows as needed (up to 4 GiB); with 0 only free space is used. The disk blocks
  // behind a block are reserved before it is handed out; null with errno ENOSPC (or EDQUOT)
  // when the file system has none left, EFBIG at the 4 GiB limit.
  void* alloc(uint32_t size, int grow = 1);
  // Returns a block to the store (null, or a pointer that is not a block in use, is ignored).
  void free(void* block);
  // Joins neighbouring free blocks and gives a free tail back to the file system. Blocks in use
  // do not move.
  void compress();
  // Writes the mapping to the file and waits. 0 or errno.
  int sync();

  // The caller's header area (headerSize bytes).
  void* getHeader() const;
  uint32_t getHeaderSize() const { return hdrSize_; }
  // The offset of the first byte after the header area.
  uint32_t getHeaderEnd() const { return kStoreHeader + hdrSize_; }
  // Address <-> offset. getPtr(0) and offsets at or beyond getTotalSize() give null;
  // offset(ptr) of a pointer outside the store gives 0.
  void* getPtr(uint32_t offset) const;
  uint32_t offset(const void* p) const;
  // The end of the last block: every valid offset lies below it.
  uint32_t getTotalSize() const;
  // Blocks handed out and not freed.
  uint32_t getBlockCount() const;
  // The size the store counts for a block in use (header included; at least size + header),
  // or 0 for a pointer that is not one.
  uint32_t getBlkSize(const void* block) const;
  uint32_t getBlkHdrSize() const { return kBlockHeader; }
  bool isCorrupted() const { return corrupted_; }
  const std::string& getPath() const { return path_; }

 private:
  bool mapTo(uint64_t capacity);
  bool reserve(uint64_t capacity);
  void writeStoreHeader();
  uint32_t blockAt(const void* p) const;  // block offset of a data pointer in use, or 0
  void addFree(uint32_t off, uint32_t size);

  std::string path_;
  uint32_t hdrSize_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  uint64_t reserved_ = 0;  // bytes of address space reserved
  uint64_t capacity_ = 0;  // bytes of the file mapped
  uint64_t backed_ = 0;    // bytes of the file whose disk blocks are reserved
  uint32_t first_ = 0;     // offset of the first block
  bool corrupted_ = false;
  std::map<uint32_t, uint32_t> free_;  // free blocks: offset -> size
  mutable std::mutex mu_;
};

}  // namespace talm_base
