// The ring writer: file creation and adoption, and the placing of records in the ring under
// the reader handshake of tr_file.h.

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/cu/cu_time.h"
#include "platform/tr/tr_file.h"
#include "platform/tr/tr_internal.h"

namespace qk::tr {

namespace {

constexpr int64_t kAliveCheckNs = 100 * 1000000ll;
constexpr int64_t kRetryOpenNs = 1000 * 1000000ll;
// How often a record held back by a positioning reader looks whether the reader is done.
constexpr long kAttachPollNs = 100 * 1000;
// Fillers looked past when deciding whether a filler guards unread records.
constexpr int kFillerLookahead = 64;

int64_t mono_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000ll + t.tv_nsec;
}

// Header words that a reader in another process reads or writes while we run.
uint32_t load_word(const uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE);
}
void store_word(uint8_t* p, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
}
void store_half(uint8_t* p, uint16_t v) {
  __atomic_store_n(reinterpret_cast<uint16_t*>(p), v, __ATOMIC_RELEASE);
}
uint16_t load_half(const uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<const uint16_t*>(p), __ATOMIC_ACQUIRE);
}

bool valid_slot(const SlotHeader& h, uint32_t off, uint32_t end) {
  return h.length >= kRecordHeader && h.length % 4 == 0 && h.length <= end - off;
}

bool is_record(const SlotHeader& h) { return !is_empty_type(h.type); }

}  // namespace

Ring::Ring() = default;
Ring::~Ring() { close(); }

void Ring::configure(const std::string& path, uint32_t size, const std::string& root) {
  std::lock_guard<SpinLock> g(mu_);
  want_path_ = path;
  want_root_ = root;
  want_size_ = size;
  retry_after_ns_ = 0;
}

void Ring::close() {
  std::lock_guard<SpinLock> g(mu_);
  unmap_locked();
}

uint64_t Ring::unfiled() const {
  std::lock_guard<SpinLock> g(mu_);
  return unfiled_;
}

uint64_t Ring::dropped() const {
  std::lock_guard<SpinLock> g(mu_);
  return dropped_total_;
}

void Ring::set_reader_patience_ms(int ms) {
  std::lock_guard<SpinLock> g(mu_);
  patience_ns_ = int64_t(ms) * 1000000ll;
}

void Ring::set_recheck_ms(int ms) {
  std::lock_guard<SpinLock> g(mu_);
  recheck_ns_ = int64_t(ms) * 1000000ll;
}

// The parent's pid is taken before the fork: read in the child, getppid() already names the
// reaper when the parent ended first (a daemon's first fork exits at once), and the child
// would then never see its parent go.
void Ring::fork_prepare() {
  mu_.lock();
  forking_pid_ = getpid();
}
void Ring::fork_parent() { mu_.unlock(); }
void Ring::fork_child() {
  if (map_) forked_from_ = forking_pid_;
  mu_.unlock();
}

void Ring::unmap_locked() {
  if (map_) munmap(map_, size_);
  map_ = nullptr;
  size_ = 0;
  path_.clear();
}

int Ring::append(uint8_t* rec, uint32_t len) {
  std::lock_guard<SpinLock> g(mu_);
  return append_locked(rec, len);
}

bool Ring::ensure_open_locked() {
  if (map_ && path_ == want_path_ && size_ == want_size_) return true;
  if (want_path_.empty() || want_size_ < kMinSize) return false;
  int64_t now = mono_ns();
  if (retry_after_ns_ && now < retry_after_ns_) return false;
  unmap_locked();
  if (!adopt_existing_locked(want_path_, want_size_) &&
      !create_new_locked(want_path_, want_size_)) {
    retry_after_ns_ = now + kRetryOpenNs;
    return false;
  }
  retry_after_ns_ = 0;
  frozen_ = blocked_ = false;
  start_record_locked();
  return true;
}

// The file is written only through its map: every block of it must exist before the first
// store, or a full file system ends the process with SIGBUS instead of losing a record. An
// earlier file's holes are filled the same way. Extends the file to `size`.
bool Ring::reserve_blocks(int fd, uint32_t size) {
  int e = posix_fallocate(fd, 0, off_t(size));
  if (e != 0) errno = e;
  return e == 0;
}

// Takes over a trace file of an earlier run when it is ours in every respect: same size,
// same platform, a ring whose slots tile the area and whose write offset is a slot start.
bool Ring::adopt_existing_locked(const std::string& path, uint32_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size ||
      !reserve_blocks(fd, size)) {
    ::close(fd);
    return false;
  }
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return false;
  ino_ = st.st_ino;
  auto* p = static_cast<uint8_t*>(m);
  uint32_t area = get_h32(p + kHdrAreaOffset);
  uint32_t w = get_h32(p + kHdrWriteOffset);
  bool ok = get_u8(p + kHdrFlags) == (kFlagLittleEndian | kFlag64Bit) &&
            get_u8(p + kHdrPlatform) == kPlatformLinuxIntel &&
            get_h16(p + kHdrVersion) <= kMaxFileVersion && get_h32(p + kHdrFileSize) == size &&
            area >= kHeaderSize && area % 4 == 0 && area < size && size - area >= kRecordHeader &&
            w >= area && w < size;
  // Walk the slots once: they must tile the area, and the write offset must be a slot start.
  // The newest record is the last one before the write offset in ring order.
  bool w_seen = false;
  bool have_newest = false;
  uint32_t newest_after_w = 0, newest_before_w = 0;
  bool have_after = false, have_before = false;
  for (uint32_t off = area; ok && off < size;) {
    SlotHeader h = read_slot_header(p + off);
    if (!valid_slot(h, off, size)) {
      ok = false;
      break;
    }
    if (off == w) w_seen = true;
    if (is_record(h) && h.seq % 2 == 0) {
      if (off >= w) {
        newest_after_w = h.seq;
        have_after = true;
      } else {
        newest_before_w = h.seq;
        have_before = true;
      }
    }
    off += h.length;
  }
  if (!ok || !w_seen) {
    munmap(m, size);
    return false;
  }
  map_ = p;
  size_ = size;
  area_ = area;
  w_ = w;
  path_ = path;
  have_newest = have_before || have_after;
  uint32_t newest = have_before ? newest_before_w : newest_after_w;
  next_seq_ = have_newest ? newest + 2 : 0;
  write_header_identity_locked();
  return true;
}

bool Ring::create_new_locked(const std::string& path, uint32_t size) {
  struct stat root_st;
  if (!want_root_.empty() && path.compare(0, want_root_.size(), want_root_) == 0 &&
      ::stat(want_root_.c_str(), &root_st) != 0)
    return false;
  if (make_parent_dirs(path, 0755) != 0) return false;
  std::string tmp = path + ".new." + std::to_string(getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  struct stat st;
  if (!reserve_blocks(fd, size) || fstat(fd, &st) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  ino_ = st.st_ino;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) {
    ::unlink(tmp.c_str());
    return false;
  }
  map_ = static_cast<uint8_t*>(m);
  size_ = size;
  area_ = kHeaderSize;
  path_ = path;
  put_u8(map_ + kHdrFlags, kFlagLittleEndian | kFlag64Bit);
  put_u8(map_ + kHdrPlatform, kPlatformLinuxIntel);
  put_h16(map_ + kHdrVersion, kFileVersion);
  put_h16(map_ + kHdrStatus, 0);
  put_h16(map_ + kHdrNode, 0);
  put_h32(map_ + kHdrAreaOffset, area_);
  put_h32(map_ + kHdrReaderSeq, kNoReader);
  put_h32(map_ + kHdrAttach, 0);
  put_h32(map_ + kHdrFileSize, size);
  reset_ring_locked();
  write_header_identity_locked();
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    unmap_locked();
    return false;
  }
  return true;
}

// Makes the whole record area one never-written slot.
void Ring::reset_ring_locked() {
  uint8_t* s = map_ + area_;
  put_h32(s + kRecLength, size_ - area_);
  put_h16(s + kRecType, kTypeUnused);
  put_h16(s + kRecSpare, 0);
  put_h32(s + kRecSeq, kFillerSeq);
  w_ = area_;
  store_word(map_ + kHdrWriteOffset, w_);
  next_seq_ = 0;
}

void Ring::write_header_identity_locked() {
  forked_from_ = 0;
  uint32_t cvt[kTimeCvtWords];
  cu_get_time_cvt_1(cvt);
  for (int i = 0; i < kTimeCvtWords; ++i) put_h32(map_ + kHdrTimeCvt + 4 * i, cvt[i]);
  put_h32(map_ + kHdrMachineId, uint32_t(gethostid()));
  put_h32(map_ + kHdrPid, uint32_t(getpid()));
  put_cstr_field(map_ + kHdrProgram, kProgramField, program_invocation_short_name);
}

// The trace library's own start record: the pid and the time-conversion data in force.
void Ring::start_record_locked() {
  uint8_t rec[kStartRecordSize];
  std::memset(rec, 0, sizeof rec);
  put_h16(rec + kRecType, kTypeStart);
  std::memcpy(rec + kRecComponent, kLibraryComponent, kComponentLen);
  put_h32(rec + kRecThread, thread_id());
  put_h32(rec + kRecId, 0);
  put_h32(rec + kStartValue, uint32_t(getpid()));
  uint32_t cvt[kTimeCvtWords];
  cu_get_time_cvt_1(cvt);
  for (int i = 0; i < kTimeCvtWords; ++i) put_h32(rec + kStartTimeCvt + 4 * i, cvt[i]);
  append_locked(rec, sizeof rec);
}

bool Ring::reader_alive_locked(int64_t now) {
  if (alive_checked_at_ && now - alive_checked_at_ < kAliveCheckNs) return alive_cached_;
  alive_checked_at_ = now;
  // A reader holds a lock on the whole file for as long as it reads. The descriptor is
  // opened only for the question and closed at once.
  alive_cached_ = false;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) == 0) alive_cached_ = fl.l_type != F_UNLCK;
    ::close(fd);
  }
  return alive_cached_;
}

int Ring::append_locked(uint8_t* rec, uint32_t len) {
  if (!ensure_open_locked()) {
    ++unfiled_;
    ++unfiled_pending_;
    return TR_EFILE;
  }
  if (forked_from_ && getppid() != forked_from_) {
    put_h32(map_ + kHdrPid, uint32_t(getpid()));
    forked_from_ = 0;
  }
  uint32_t lo, hi;
  cu_get_time_1(&lo, &hi);
  put_h32(rec + kRecTimeLow, lo);
  put_h32(rec + kRecTimeHigh, hi);
  // Once a second: is the file at our path still the one we map? One removed, replaced or
  // cut short is made again (writing on into it would lose the records, or fault).
  int64_t wall = int64_t((uint64_t(hi) << 32) | lo);
  if (wall - checked_at_ >= recheck_ns_ || wall < checked_at_) {
    checked_at_ = wall;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0 || st.st_ino != ino_ || uint64_t(st.st_size) != size_) {
      unmap_locked();
      if (!ensure_open_locked()) {
        ++unfiled_;
        ++unfiled_pending_;
        return TR_EFILE;
      }
    }
  }
  int64_t now = 0;

  // Attach request: stand still while the reader positions, unless it has gone or takes
  // longer than our patience. The reader positions within a few milliseconds of seeing our
  // answer, so the record waits for it rather than being lost: a reader that looks at the ring
  // now and then (a test polling for a line, an administrator) would otherwise drop the very
  // records it looks for.
  uint32_t attach = load_word(map_ + kHdrAttach);
  uint16_t status = load_half(map_ + kHdrStatus);
  if (attach == kAttachRequest) {
    if (!(status & kStatusAttached)) store_half(map_ + kHdrStatus, status | kStatusAttached);
    now = mono_ns();
    if (!frozen_) {
      frozen_ = true;
      frozen_since_ = now;
    }
    bool alive = reader_alive_locked(now);
    while (alive && now - frozen_since_ < patience_ns_ &&
           load_word(map_ + kHdrAttach) == kAttachRequest) {
      struct timespec pause = {0, kAttachPollNs};
      nanosleep(&pause, nullptr);
      now = mono_ns();
      alive = reader_alive_locked(now);
    }
    if (load_word(map_ + kHdrAttach) != kAttachRequest) {
      frozen_ = false;
      blocked_ = false;  // the reader has just positioned: it has stopped nowhere yet
    } else if (!alive) {
      store_word(map_ + kHdrAttach, 0);
      store_word(map_ + kHdrReaderSeq, kNoReader);
      frozen_ = false;
    }
    // Otherwise out of patience: a reader that stopped half-way does not hold the writer for
    // ever; the records go on as if it were not there.
  }
  if (!frozen_) {
    status = load_half(map_ + kHdrStatus);
    if (status & kStatusAttached) store_half(map_ + kHdrStatus, status & ~kStatusAttached);
  }

  uint32_t rsw = load_word(map_ + kHdrReaderSeq);
  bool honor = rsw != kNoReader;
  if (honor && blocked_ && blocked_rsw_ == rsw) {
    if (!now) now = mono_ns();
    if (now - blocked_since_ >= patience_ns_) honor = false;  // the reader has stopped reading
  }

  // First a note of what was dropped (for a reader, or for want of a file), then the record.
  auto note = [&](uint64_t& pending, const char* why) {
    if (!pending) return;
    char text[112];
    int n = snprintf(text, sizeof text, "%llu trace records were dropped %s\n",
                     static_cast<unsigned long long>(pending), why);
    uint32_t nlen = uint32_t(kRecId + n + 1);
    nlen = (nlen + 3) & ~3u;
    if (nlen < kRecordHeader) nlen = kRecordHeader;
    uint8_t rec_note[kRecId + sizeof text + 4];
    std::memset(rec_note, 0, sizeof rec_note);
    put_h16(rec_note + kRecType, kTypeText);
    std::memcpy(rec_note + kRecComponent, kLibraryComponent, kComponentLen);
    put_h32(rec_note + kRecThread, thread_id());
    // The note is as old as the record it comes with: without a time it would sort before
    // everything else in a report that merges files.
    put_h32(rec_note + kRecTimeLow, get_h32(rec + kRecTimeLow));
    put_h32(rec_note + kRecTimeHigh, get_h32(rec + kRecTimeHigh));
    std::memcpy(rec_note + kRecId, text, size_t(n));
    if (place_locked(rec_note, nlen, honor, rsw)) pending = 0;
  };
  note(unfiled_pending_, "while no trace file could be made");
  note(dropped_pending_, "while a reader held the ring");
  if (!dropped_pending_ && !unfiled_pending_ && place_locked(rec, len, honor, rsw)) {
    // Past a reader that has stopped, the records go on over it until it reads again (its
    // word moves): forgetting it here would hold the next record back for a whole patience.
    if (honor || rsw == kNoReader) blocked_ = false;
    return TR_OK;
  }

  // Blocked by a reader that has not read the records we would overwrite.
  if (!now) now = mono_ns();
  if (!blocked_ || blocked_rsw_ != rsw) {
    blocked_ = true;
    blocked_rsw_ = rsw;
    blocked_since_ = now;
  }
  if (!reader_alive_locked(now)) {
    store_word(map_ + kHdrAttach, 0);
    store_word(map_ + kHdrReaderSeq, kNoReader);
    blocked_ = false;
    if (place_locked(rec, len, false, kNoReader)) return TR_OK;
  }
  ++dropped_total_;
  ++dropped_pending_;
  return TR_OK;
}

// Whether the slots from `from` (a slot start) up to `to` may be overwritten, and where the
// last slot touched ends.
Ring::Region Ring::check_region_locked(uint32_t from, uint32_t to, bool honor, uint32_t rsw) const {
  Region r;
  uint32_t off = from;
  while (off < to) {
    SlotHeader h = read_slot_header(map_ + off);
    if (!valid_slot(h, off, size_)) {
      r.corrupt = true;
      return r;
    }
    if (honor && slot_unread_locked(off, h, rsw)) return r;
    off += h.length;
  }
  r.ok = true;
  r.end = off;
  return r;
}

// An unread record is one whose sequence number is the reader's word or later. A filler
// counts as unread when the first record after it in the file does, since the reader may be
// about to step over it. A filler that runs to the end of the file guards nothing: what the
// reader finds after it is the start of the ring, which a record placed in the filler does not
// touch (the records it would reach are checked themselves), and counting the oldest records
// there as guarded would hold every record back while a reader reads from the start.
bool Ring::slot_unread_locked(uint32_t off, const SlotHeader& h, uint32_t rsw) const {
  auto unread_record = [&](const SlotHeader& r) {
    return r.seq % 2 == 0 && int32_t(r.seq - rsw) >= 0;
  };
  if (h.type == kTypeUnused) return false;
  if (!is_filler(h)) return unread_record(h);
  uint32_t next = off + h.length;
  for (int i = 0; i < kFillerLookahead; ++i) {
    if (next >= size_) return false;
    if (next == w_) return false;
    SlotHeader n = read_slot_header(map_ + next);
    if (!valid_slot(n, next, size_)) return false;
    if (n.type == kTypeUnused) return false;
    if (!is_filler(n)) return unread_record(n);
    next += n.length;
  }
  return true;
}

void Ring::write_filler_locked(uint32_t off, uint32_t len) {
  uint8_t* s = map_ + off;
  put_h32(s + kRecSeq, kFillerSeq);
  put_h16(s + kRecSpare, 0);
  put_h16(s + kRecType, kTypeEmpty);
  put_h32(s + kRecLength, len);
}

bool Ring::place_locked(uint8_t* rec, uint32_t len, bool honor, uint32_t rsw) {
  if (len < kRecordHeader || len % 4 || len > size_ - area_) return false;
  uint32_t pos = w_;
  bool pad = false;
  Region r;
  if (pos + uint64_t(len) > size_) {
    r = check_region_locked(pos, size_, honor, rsw);
    if (r.corrupt) {
      reset_ring_locked();
      return place_locked(rec, len, honor, rsw);
    }
    if (!r.ok) return false;
    pad = true;
    pos = area_;
  }
  r = check_region_locked(pos, pos + len, honor, rsw);
  if (r.corrupt) {
    reset_ring_locked();
    return place_locked(rec, len, honor, rsw);
  }
  if (!r.ok) return false;

  // A rest of the cut slot too short for a slot header is taken into the record.
  uint32_t slot = len;
  if (r.end > pos + len && r.end - (pos + len) < kRecordHeader) slot = r.end - pos;

  if (pad) write_filler_locked(w_, size_ - w_);
  uint8_t* s = map_ + pos;
  // The slot at the write offset keeps a sequence number that no reader waits for until the
  // write offset has moved past it: a reader at the write offset then sees the end, and one
  // that steps on finds the whole record.
  put_h32(s + kRecSeq, kFillerSeq);
  std::memcpy(s + kRecComponent, rec + kRecComponent, len - kRecComponent);
  if (slot > len) std::memset(s + len, 0, slot - len);
  put_h16(s + kRecSpare, 0);
  put_h16(s + kRecType, get_h16(rec + kRecType));
  put_h32(s + kRecLength, slot);
  if (r.end > pos + slot) write_filler_locked(pos + slot, r.end - (pos + slot));
  uint32_t next = pos + slot;
  if (next >= size_) next = area_;
  w_ = next;
  store_word(map_ + kHdrWriteOffset, w_);
  store_word(s + kRecSeq, next_seq_);
  next_seq_ += 2;
  return true;
}

}  // namespace qk::tr
