#include "tools/trcfmt/trc_file.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "common/qk/codec.h"
#include "platform/cu/cu_time.h"
#include "platform/tr/tr_file.h"
#include "tools/trcfmt/trc_msg.h"

namespace trc {

using namespace qk::tr;

namespace {

constexpr size_t kEntryHead = 16;  // a queue entry's head, counted with its record
constexpr uint32_t kMarkerLength = 28;
constexpr int kAttachWaits = 5;
constexpr int kAttachWaitMs = 10;
constexpr int kFollowPollMs = 100;

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Open files, for the fault handler: it may only touch these words and descriptors.
constexpr int kMaxOpen = 256;
struct OpenSlot {
  std::atomic<uint8_t*> map{nullptr};
  std::atomic<int> fd{-1};
};
OpenSlot g_open[kMaxOpen];

// Per reader thread: where a fault while reading the mapping returns to.
thread_local sigjmp_buf* t_fault_jmp = nullptr;

}  // namespace

// ---- start values -----------------------------------------------------------------------------

int parse_start(const char* value, const struct timespec& now, StartSpec& out) {
  const char* s = value;
  while (*s == ' ' || *s == '\t') ++s;
  if (!*s) {
    out.kind = StartSpec::Time;
    out.at = now;
    return 0;
  }
  if (*s == '+' || *s == '-') {
    bool plus = *s == '+';
    ++s;
    if (*s < '0' || *s > '9') return 52;
    uint64_t n = 0;
    while (*s >= '0' && *s <= '9') {
      if (n > (UINT64_MAX - 9) / 10) return 52;
      n = n * 10 + uint64_t(*s++ - '0');
    }
    char unit = *s++;
    if ((unit != 'r' && unit != 's') || *s) return 52;
    out.n = n;
    out.kind = unit == 'r' ? (plus ? StartSpec::PlusRecords : StartSpec::MinusRecords)
                           : (plus ? StartSpec::PlusSeconds : StartSpec::MinusSeconds);
    return 0;
  }
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char* p = strptime(s, "%Ex", &tm);
  if (p) {
    while (*p == ' ' || *p == '\t') ++p;
  } else {
    time_t t = now.tv_sec;
    localtime_r(&t, &tm);
    p = s;
  }
  p = strptime(p, "%EX", &tm);
  if (!p) return 53;
  long nsec = 0;
  if (*p == '.') {
    ++p;
    if (*p < '0' || *p > '9') return 53;
    long scale = 100000000;
    for (; *p >= '0' && *p <= '9'; ++p) {
      nsec += (*p - '0') * scale;
      scale /= 10;
    }
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p) return 53;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == time_t(-1)) return 53;
  out.kind = StartSpec::Time;
  out.at = {t, nsec};
  return 0;
}

// ---- opening ----------------------------------------------------------------------------------

TraceFile::~TraceFile() {
  stop_reader();
  release();
}

void TraceFile::register_open() {
  for (int i = 0; i < kMaxOpen; ++i) {
    int none = -1;
    if (g_open[i].fd.compare_exchange_strong(none, fd_)) {
      g_open[i].map.store(map_);
      slot_ = i;
      return;
    }
  }
}

void TraceFile::unregister_open() {
  if (slot_ < 0) return;
  g_open[slot_].map.store(nullptr);
  g_open[slot_].fd.store(-1);
  slot_ = -1;
}

void TraceFile::fault_release_all() {
  for (OpenSlot& s : g_open) {
    uint8_t* m = s.map.load();
    int fd = s.fd.load();
    if (m) {
      __atomic_store_n(reinterpret_cast<uint32_t*>(m + kHdrAttach), 0u, __ATOMIC_RELEASE);
      __atomic_store_n(reinterpret_cast<uint32_t*>(m + kHdrReaderSeq), kNoReader, __ATOMIC_RELEASE);
    }
    if (fd >= 0) ::close(fd);
    s.map.store(nullptr);
    s.fd.store(-1);
  }
}

bool TraceFile::check_header(const std::string& prog) {
  const uint8_t* h = map_;
  uint8_t flags = qk::get_u8(h + kHdrFlags);
  uint32_t area = qk::get_h32(h + kHdrAreaOffset);
  uint32_t w = qk::get_h32(h + kHdrWriteOffset);
  bool ok =
      (flags & kFlagReservedMask) == 0 && qk::get_u8(h + kHdrPlatform) == kPlatformLinuxIntel &&
      qk::get_h16(h + kHdrVersion) <= kMaxFileVersion && qk::get_h32(h + kHdrFileSize) == size_;
  // The record area and the write offset must lie where slots can be: a file that puts them
  // elsewhere cannot be walked.
  ok = ok && area >= kHeaderSize && area <= size_ && size_ - area >= kRecordHeader && w >= area &&
       w <= size_ - kRecordHeader;
  if (!ok) {
    error(TRC_NOT_TRACE, {prog, path_});
    return false;
  }
  area_ = area;
  for (int i = 0; i < kTimeCvtWords; ++i) {
    view.cvt[i] = qk::get_h32(h + kHdrTimeCvt + 4 * size_t(i));
    rcvt_[i] = view.cvt[i];
  }
  view.is64 = (flags & kFlag64Bit) != 0;
  return true;
}

std::unique_ptr<TraceFile> TraceFile::open(const std::string& path, int index,
                                           const std::string& prog, Output& report) {
  std::unique_ptr<TraceFile> f(new TraceFile);
  f->path_ = path;
  f->prog_ = prog;
  f->view.index = index;
  f->fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f->fd_ < 0) {
    sys_error(TRC_OPEN, errno, {prog, path});
    return nullptr;
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(f->fd_, F_OFD_SETLK, &fl) != 0) {
    if (errno == EACCES || errno == EAGAIN) {
      report.raw(format(TRC_IN_USE, {prog, path}));
      report.flush();
    } else {
      sys_error(TRC_LOCK, errno, {prog});
    }
    return nullptr;
  }
  struct stat st;
  if (fstat(f->fd_, &st) != 0) {
    sys_error(TRC_STAT, errno, {prog, path});
    return nullptr;
  }
  if (st.st_size < off_t(kHeaderSize)) {
    error(TRC_TOO_SMALL, {prog, path});
    return nullptr;
  }
  if (uint64_t(st.st_size) > 0xFFFFFFFFull) {  // its size word cannot match
    error(TRC_NOT_TRACE, {prog, path});
    return nullptr;
  }
  f->size_ = size_t(st.st_size);
  void* m = mmap(nullptr, f->size_, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd_, 0);
  if (m == MAP_FAILED) {
    sys_error(TRC_MAP, errno, {prog, path});
    return nullptr;
  }
  f->map_ = static_cast<uint8_t*>(m);
  f->mapped_ = true;
  if (!f->check_header(prog)) return nullptr;
  f->register_open();

  const uint8_t* h = f->map_;
  uint8_t flags = qk::get_u8(h + kHdrFlags);
  unsigned platform = qk::get_u8(h + kHdrPlatform);
  report.raw(format(TRC_PROP_FILE, {path, qk::get_cstr_field(h + kHdrProgram, kProgramField)}));
  report.raw(text(flags & kFlagLittleEndian ? TRC_PROP_LITTLE : TRC_PROP_BIG));
  report.raw(text(flags & kFlag64Bit ? TRC_PROP_64 : TRC_PROP_32));
  report.raw(text(TRC_PROP_PLATFORM));
  report.raw(text(TRC_PLATFORM_0 + int(platform <= 5 ? platform : 0)));
  report.raw("\n");
  report.raw(format(TRC_PROP_VERSION, {int(qk::get_h16(h + kHdrVersion))}));
  report.raw(format(TRC_PROP_NODE, {int(qk::get_h16(h + kHdrNode))}));
  report.raw(format(TRC_PROP_PID, {int(qk::get_h32(h + kHdrPid))}));
  report.raw(format(TRC_PROP_MACHINE, {qk::get_h32(h + kHdrMachineId)}));
  return f;
}

std::unique_ptr<TraceFile> TraceFile::from_memory(uint8_t* data, size_t size, int index,
                                                  const std::string& prog) {
  std::unique_ptr<TraceFile> f(new TraceFile);
  f->path_ = "(memory)";
  f->prog_ = prog;
  f->view.index = index;
  f->map_ = data;
  f->size_ = size;
  if (size < kHeaderSize) {
    error(TRC_TOO_SMALL, {prog, f->path_});
    return nullptr;
  }
  if (uint64_t(size) > 0xFFFFFFFFull || !f->check_header(prog)) return nullptr;
  return f;
}

// ---- header words -----------------------------------------------------------------------------

uint32_t TraceFile::write_offset() const {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(map_ + kHdrWriteOffset),
                         __ATOMIC_ACQUIRE);
}
void TraceFile::store_reader_seq(uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(map_ + kHdrReaderSeq), v, __ATOMIC_RELEASE);
}
void TraceFile::store_attach(uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(map_ + kHdrAttach), v, __ATOMIC_RELEASE);
}

// ---- walking the ring ---------------------------------------------------------------------------

void TraceFile::position() {
  uint32_t w = write_offset();
  if (w < area_ || w > size_ - kRecordHeader) {  // the end test reports it
    cur_ = w;
    return;
  }
  cur_ = w;
  SlotHeader h = read_slot_header(map_ + cur_);
  rsw_ = h.seq;
  store_reader_seq(rsw_);
  // Past the empty slots to the oldest record; every slot is at least a header long, so a
  // full turn takes no more steps than this.
  size_t max_steps = size_ / kRecordHeader + 2;
  for (size_t step = 0; is_empty_type(h.type) && step < max_steps; ++step) {
    if (h.length < kRecordHeader || h.length > size_ - cur_) return;
    if (cur_ < w && cur_ + h.length > w) return;
    uint32_t next = cur_ + h.length;
    if (next == size_) next = area_;
    if (next == w) {
      cur_ = next;
      return;
    }
    cur_ = next;
    // A damaged length can leave less than a slot header before the end of the file.
    if (size_ - cur_ < kRecordHeader) return;
    h = read_slot_header(map_ + cur_);
    rsw_ = h.seq;
    store_reader_seq(rsw_);
    struct timespec t = record_time(map_ + cur_, kRecordHeader, rcvt_);
    if (later(t, newest_)) newest_ = t;
  }
}

void TraceFile::setup_selection(const StartSpec& start) {
  // Walks the records from the current position to the write offset without reading them.
  auto walk = [&](auto&& visit) {
    uint32_t w = write_offset();
    uint32_t off = cur_;
    uint32_t seq = rsw_;
    size_t max_steps = size_ / kRecordHeader + 2;
    for (size_t step = 0; step < max_steps; ++step) {
      if (off < area_ || off > size_ - kRecordHeader) return;
      SlotHeader h = read_slot_header(map_ + off);
      if (off == w && !(h.seq == seq && h.type != kTypeUnused)) return;
      if (h.length < kRecordHeader || h.length > size_ - off) return;
      if (off < w && off + h.length > w) return;
      visit(off, h);
      if (!is_filler(h)) seq += 2;
      off += h.length;
      if (off == size_) off = area_;
    }
  };
  switch (start.kind) {
    case StartSpec::Absent:
      sel_ = Sel::None;
      break;
    case StartSpec::Time:
      sel_ = Sel::Time;
      sel_time_ = start.at;
      break;
    case StartSpec::PlusRecords:
      sel_ = Sel::Count;
      skip_ = start.n;
      break;
    case StartSpec::MinusRecords: {
      uint64_t n = 0;
      walk([&](uint32_t, const SlotHeader& h) {
        if (is_shown_type(h.type)) ++n;
      });
      sel_ = Sel::Count;
      skip_ = n > start.n ? n - start.n : 0;
      break;
    }
    case StartSpec::PlusSeconds: {
      struct timespec t = {0, 0};
      if (cur_ >= area_ && cur_ <= size_ - kRecordHeader)
        t = record_time(map_ + cur_, kRecordHeader, rcvt_);
      sel_ = Sel::Time;
      sel_time_ = {t.tv_sec + time_t(start.n), t.tv_nsec};
      break;
    }
    case StartSpec::MinusSeconds: {
      struct timespec last = {0, 0};
      walk([&](uint32_t off, const SlotHeader& h) {
        if (!is_empty_type(h.type)) last = record_time(map_ + off, kRecordHeader, rcvt_);
      });
      sel_ = Sel::Time;
      if (uint64_t(last.tv_sec) < start.n || last.tv_sec < 0)
        sel_time_ = {0, 0};
      else
        sel_time_ = {last.tv_sec - time_t(start.n), last.tv_nsec};
      break;
    }
  }
  counted_ = 0;
}

void TraceFile::attach(const StartSpec& start, bool wait_for_writer) {
  attached_ = true;
  store_attach(kAttachRequest);
  if (wait_for_writer) {
    for (int i = 0; i < kAttachWaits; ++i) {
      sleep_ms(kAttachWaitMs);
      uint16_t status =
          __atomic_load_n(reinterpret_cast<const uint16_t*>(map_ + kHdrStatus), __ATOMIC_ACQUIRE);
      if (status & kStatusAttached) break;
    }
  }
  position();
  setup_selection(start);
  store_attach(0);
}

// The slot at the write offset holds the oldest record, which the writer fills next. While we
// keep ahead of the writer we have read it; one we have not read means the writer gave up on us
// (we had stopped reading for longer than it waits for a reader) and went on over what we had
// still to read, so that our position may now lie inside a newer record. The writer may fill
// that slot while we look: then the write offset has moved on, and the new record there proves
// nothing.
bool TraceFile::passed_over(uint32_t w) const {
  SlotHeader o = read_slot_header(map_ + w);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (write_offset() != w) return false;
  return is_shown_type(o.type) && o.seq % 2 == 0 && int32_t(o.seq - rsw_) >= 0;
}

TraceFile::Step TraceFile::step() {
  uint32_t w = write_offset();
  if (cur_ > size_ - kRecordHeader || cur_ < area_ || w < area_ || w > size_ - kRecordHeader) {
    uint32_t off = cur_ > size_ - kRecordHeader || cur_ < area_ ? cur_ : w;
    fprintf(stderr, "Bad trace file, last record extends beyond end of file, offset = %d (0x%x).\n",
            int(off), off);
    return Step::Bad;
  }
  // Once for each place of the writer: until it writes again it cannot pass us again, and a
  // damaged ring does not send us round it for ever.
  if (cur_ != w && w != restarted_at_ && passed_over(w)) {
    restarted_at_ = w;
    position();
    w = write_offset();
    if (cur_ > size_ - kRecordHeader || cur_ < area_) return step();  // reported there
  }
  SlotHeader h = read_slot_header(map_ + cur_);
  if (cur_ == w && !(h.seq == rsw_ && h.type != kTypeUnused)) return Step::End;
  if (h.length > size_ - cur_) {
    fprintf(stderr, "Bad trace file, last record extends beyond end of file, offset = %d (0x%x).\n",
            int(cur_), cur_);
    return Step::Bad;
  }
  if (h.length < kRecordHeader || (cur_ < w && cur_ + h.length > w)) {
    fprintf(stderr,
            "Bad trace file, last record length is not correct. offset=%d (0x%x), length=%d, "
            "function=%d, seqNumber=%d (0x%x)\n",
            int(cur_), cur_, int(h.length), int(h.type), int(h.seq), h.seq);
    return Step::Bad;
  }
  uint32_t len = h.length;
  uint32_t next = cur_ + len;
  if (next == size_) next = area_;
  // A ring of nothing but fillers would be walked for ever; a full turn without a record
  // is the end.
  if (!is_shown_type(h.type) && ++since_record_ > size_ / kRecordHeader + 2) return Step::End;

  if (is_shown_type(h.type)) {
    since_record_ = 0;
    struct timespec t = record_time(map_ + cur_, len, rcvt_);
    if (later(t, newest_)) newest_ = t;
    bool show = true;
    if (sel_ == Sel::Count) {
      ++counted_;
      show = counted_ >= skip_;
      if (show) sel_ = Sel::None;
    } else if (sel_ == Sel::Time) {
      show = later(t, sel_time_);
      if (show) sel_ = Sel::None;
    }
    if (show) queue_record(map_ + cur_, len, cur_, t);
    if (h.type == kTypeStart && len >= kStartRecordSize)
      for (int i = 0; i < kTimeCvtWords; ++i)
        rcvt_[i] = qk::get_h32(map_ + cur_ + kStartTimeCvt + 4 * size_t(i));
  }
  if (!is_filler(h)) {
    // Records come in steps of two. One further on means the writer went on over records we
    // had not read (it gives up on a reader that stops for long): the word follows the
    // writer's numbering again, or it would count every record in the ring as unread.
    if (h.seq % 2 == 0 && int32_t(h.seq - rsw_) > 0)
      rsw_ = h.seq + 2;
    else
      rsw_ += 2;
    store_reader_seq(rsw_);
  }
  cur_ = next;
  return Step::Record;
}

void TraceFile::queue_record(const uint8_t* p, uint32_t len, uint32_t offset,
                             const struct timespec& t) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (discard) return;
  }
  Entry e;
  e.offset = offset;
  e.time = t;
  e.rec.assign(p, p + len);  // may throw std::bad_alloc: the reader ends the file
  last_hdr_.assign(p, p + kMarkerLength);
  last_offset_ = offset;
  last_time_ = t;
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(mu);
    was_empty = queue.empty();
    bytes += len + kEntryHead;
    queue.push_back(std::move(e));
    if (bytes >= 2 * size_) {
      discard = true;
      Entry m;
      m.offset = last_offset_;
      m.time = last_time_;
      m.rec = last_hdr_;
      qk::put_h32(m.rec.data() + kRecLength, kMarkerLength);
      qk::put_h16(m.rec.data() + kRecType, kTypeDiscard);
      bytes += kMarkerLength + kEntryHead;
      queue.push_back(std::move(m));
    }
  }
  // The printer waits only on an empty queue.
  if (wake_ && was_empty) wake_->notify();
}

// ---- the reader thread --------------------------------------------------------------------------

void TraceFile::start_reader(const StartSpec& start, bool follow, Wakeup* wake) {
  wake_ = wake;
  try {
    thread_ = std::thread(&TraceFile::reader_main, this, start, follow, wake);
  } catch (const std::system_error& e) {
    sys_error(TRC_THREAD, e.code().value(), {prog_, path_});
    finished = true;
  }
}

void TraceFile::reader_main(StartSpec start, bool follow, Wakeup* wake) {
  // Signals that stop the command go to the main thread.
  sigset_t set;
  sigemptyset(&set);
  for (int s :
       {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGCHLD, SIGCONT, SIGPIPE})
    sigaddset(&set, s);
  for (int s = 20; s <= 30; ++s) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  sigjmp_buf jmp;
  if (sigsetjmp(jmp, 1) == 0) {
    t_fault_jmp = &jmp;
    try {
      attach(start, true);
      while (!stop_) {
        Step s = step();
        if (s == Step::Record) {
          idle = false;
          continue;
        }
        if (!follow) break;
        if (!idle) {
          idle = true;
          if (wake) wake->notify();
        }
        std::unique_lock<std::mutex> g(sleep_mu_);
        sleep_cv_.wait_for(g, std::chrono::milliseconds(kFollowPollMs),
                           [&] { return stop_.load(); });
      }
    } catch (const std::bad_alloc&) {
      sys_error(TRC_NOMEM, ENOMEM, {prog_});
    }
  }
  // A fault while reading the mapping (the file was cut short under us) ends this file only.
  t_fault_jmp = nullptr;
  finished = true;
  if (wake) wake->notify();
}

void TraceFile::stop_reader() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(sleep_mu_);
    stop_ = true;
  }
  sleep_cv_.notify_all();
  thread_.join();
}

void TraceFile::release() {
  if (attached_ && map_) {
    store_attach(0);
    store_reader_seq(kNoReader);
  }
  unregister_open();
  if (mapped_ && map_) munmap(map_, size_);
  map_ = nullptr;
  mapped_ = false;
  if (fd_ < 0) return;
  if (attached_) {
    struct timespec newest = later(view.newest, newest_) ? view.newest : newest_;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    if (newest.tv_sec || newest.tv_nsec) {
      times[1].tv_sec = newest.tv_sec;
      times[1].tv_nsec = newest.tv_nsec / 1000 * 1000;
    } else {
      times[1].tv_sec = 0;
      times[1].tv_nsec = UTIME_OMIT;
    }
    futimens(fd_, times);
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace trc

// The reader thread's fault recovery point (used by the command's signal handler).
extern "C" bool trc_reader_fault_return() {
  if (!trc::t_fault_jmp) return false;
  siglongjmp(*trc::t_fault_jmp, 1);
}
