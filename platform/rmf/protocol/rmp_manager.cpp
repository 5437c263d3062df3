#include "platform/rmf/protocol/rmp_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "common/qk/path.h"
#include "platform/cu/cu_node.h"
#include "platform/cu/cu_types.h"
#include "platform/pmsg/pmsg.h"

namespace rmp {

using qk::get_h16;
using qk::get_h32;

// ---- Request ------------------------------------------------------------------------------------

RspHead Request::head(bool last, uint16_t code) const {
  RspHead h;
  h.code = code ? code : rec_->code;
  h.flags = last ? kRspLast : 0;
  h.trk_index = msg_->trk_index;
  h.cmd_index = rec_->index;
  if (target_) h.target = *target_;
  return h;
}

bool Request::ids(size_t count_off, size_t first, std::vector<uint32_t>& out) const {
  Msg r = record();
  uint32_t n;
  if (!r.u32(count_off, n) || !r.array(first, n, 4)) return false;
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = get_h32(r.data() + first + 4 * i);
  return true;
}

bool Request::handles(size_t count_off, size_t first, size_t stride,
                      std::vector<qk_resource_handle_t>& out) const {
  Msg r = record();
  uint32_t n;
  if (stride < kHandleSize || !r.u32(count_off, n) || !r.array(first, n, stride)) return false;
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = get_handle(r.data() + first + stride * i);
  return true;
}

bool Request::text(size_t off, std::string_view& out) const { return record().cstr(off, out); }

bool Request::data_block(std::span<const uint8_t>& out) const {
  Msg r = record();
  uint32_t off, len;
  if (!r.u32(kRecDataOff, off) || !r.u32(kRecDataLen, len)) return false;
  if (off == kNone) {
    out = {};
    return true;
  }
  if (!r.has(off, len)) return false;
  out = r.bytes(off, len);
  return true;
}

bool Request::values(size_t count_off, size_t first, std::vector<Value>& out) const {
  Msg r = record();
  uint32_t n, doff, dlen;
  if (!r.u32(count_off, n) || !r.array(first, n, kValueSize)) return false;
  if (!r.u32(kRecDataOff, doff) || !r.u32(kRecDataLen, dlen)) return false;
  if (doff == kNone) doff = 0, dlen = 0;
  out.clear();
  for (uint32_t i = 0; i < n; ++i) {
    ValueView v;
    get_value_rec(r, first + kValueSize * i, v);
    qk_value_t val{};
    if (!parse_value(r, v, doff, dlen, val)) {
      for (auto& x : out) cu_free_value_1(x.type, &x.value);
      out.clear();
      return false;
    }
    out.push_back({v.id, qk_data_type_t(v.type), val});
  }
  return true;
}

// ---- default handlers ---------------------------------------------------------------------------

std::vector<uint8_t> Handler::refuse(const Request& req, const ErrorRec& err) {
  RspHead h = req.head(true);
  switch (req.code()) {
    case kCmdValidate: {
      std::vector<qk_resource_handle_t> hs;
      req.handles(kValCount, kValHandles, kHandleSize, hs);
      std::vector<HandleErr> e;
      for (auto& x : hs) e.push_back({x, &err});
      return rsp_validate(h, e);
    }
    case kCmdBindClass: {
      std::vector<ClassErr> e;
      Msg r = req.record();
      uint32_t n;
      if (r.u32(kBindClsCount, n) && r.array(kBindClsIds, n, 2))
        for (uint32_t i = 0; i < n; ++i)
          e.push_back({get_h16(r.data() + kBindClsIds + 2 * i), &err});
      return rsp_bind_class(h, e);
    }
    case kCmdEnumerate:
    case kCmdEnumerateSel:
    case kCmdMatchSetOn:
      return rsp_handles(h, &err, {});
    case kCmdBindRsrc: {
      std::vector<qk_resource_handle_t> hs;
      req.handles(kBindRsCountAt, kBindRsFirst, kBindRsEntrySize, hs);
      std::vector<BindEntry> e;
      Msg r = req.record();
      for (size_t i = 0; i < hs.size(); ++i) {
        uint32_t ref = 0;
        r.u32(kBindRsFirst + kBindRsEntrySize * i + kHandleSize, ref);
        e.push_back({hs[i], 0, 0, ref, &err});
      }
      return rsp_bind_rsrc(h, e);
    }
    case kCmdUnbindRsrc: {
      std::vector<uint32_t> ids;
      req.ids(kUnbindCount, kUnbindIdx, ids);
      std::vector<IndexErr> e;
      for (uint32_t i : ids) e.push_back({i, &err});
      return rsp_unbind(h, e);
    }
    case kCmdDefine:
    case kCmdUndefine:
      return rsp_define(h, *cu_ptr_invld_rsrc_hndl_1, &err);
    case kCmdInvoke: {
      ActionResult a{nullptr, &err};
      return rsp_action(h, std::span<const ActionResult>(&a, 1));
    }
    case kCmdGetPattr:
    case kCmdPattrNotifyOn: {
      std::vector<uint32_t> ids;
      req.ids(kGetCount, kGetIds, ids);
      std::vector<AttrValue> e;
      for (uint32_t i : ids) e.push_back({i, QK_NONE, {}, &err});
      return rsp_values(h, e);
    }
    case kCmdSetPattr: {
      std::vector<Request::Value> vs;
      req.values(kSetCount, kSetValues, vs);
      std::vector<IdErr> e;
      for (auto& v : vs) {
        e.push_back({v.id, &err});
        cu_free_value_1(v.type, &v.value);
      }
      return rsp_ids(h, e);
    }
    case kCmdPattrNotifyOff: {
      std::vector<uint32_t> ids;
      req.ids(kPnCount, kPnIds, ids);
      std::vector<IdErr> e;
      for (uint32_t i : ids) e.push_back({i, &err});
      return rsp_ids(h, e);
    }
    case kCmdMonitorOn: {
      Msg r = req.record();
      uint32_t n;
      std::vector<MonitorValue> e;
      if (r.u32(kMonCount, n) && r.array(kMonEntries, n, 8))
        for (uint32_t i = 0; i < n; ++i) {
          MonitorValue m;
          m.v = {get_h32(r.data() + kMonEntries + 8 * i + 4), QK_NONE, {}, &err};
          e.push_back(m);
        }
      return rsp_monitor(h, e);
    }
    case kCmdMonitorOff: {
      std::vector<uint32_t> ids;
      req.ids(kMonCount, kMonOffIds, ids);
      std::vector<IdErr> e;
      for (uint32_t i : ids) e.push_back({i, &err});
      return rsp_ids(h, e);
    }
    default:
      return rsp_simple(h, &err);
  }
}

static void refuse_default(Endpoint& ep, const Request& req) {
  ErrorRec e;
  e.code = kErrNotSupported;
  e.has_default = true;
  e.default_text = "The operation is not supported by this resource manager.\n";
  ep.send(Handler::refuse(req, e));
}

void Handler::validate_handles(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::bind_classes(Endpoint& ep, const Request& req) {
  std::vector<ClassErr> e;
  Msg r = req.record();
  uint32_t n;
  if (r.u32(kBindClsCount, n) && r.array(kBindClsIds, n, 2))
    for (uint32_t i = 0; i < n; ++i)
      e.push_back({get_h16(r.data() + kBindClsIds + 2 * i), nullptr});
  ep.send(rsp_bind_class(req.head(true), e));
}
void Handler::enumerate(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::bind_resources(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::unbind_resources(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::define_resource(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::undefine_resource(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::refresh_config(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::invoke_action(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::get_attributes(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::set_attributes(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::online(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::offline(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::reset(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::notify_on(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::notify_off(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::monitor_on(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::monitor_off(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::match_on(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::match_off(Endpoint& ep, const Request& r) { refuse_default(ep, r); }
void Handler::unknown(Endpoint& ep, const Request& r) { refuse_default(ep, r); }

void dispatch(Handler& h, Endpoint& ep, const Request& req) {
  using Fn = void (Handler::*)(Endpoint&, const Request&);
  // Indexed by the low 12 bits of the code (0x4000 .. 0x4024).
  static const Fn table[0x25] = {
      nullptr,                     // 0x4000
      &Handler::validate_handles,  // 0x4001
      &Handler::bind_classes,      // 0x4002
      nullptr,
      nullptr,
      nullptr,              // 0x4003 - 0x4005
      &Handler::enumerate,  // 0x4006
      &Handler::enumerate,  // 0x4007
      nullptr,
      nullptr,
      nullptr,                      // 0x4008 - 0x400a
      &Handler::bind_resources,     // 0x400b
      &Handler::unbind_resources,   // 0x400c
      &Handler::define_resource,    // 0x400d
      &Handler::undefine_resource,  // 0x400e
      &Handler::refresh_config,     // 0x400f
      nullptr,                      // 0x4010
      &Handler::invoke_action,      // 0x4011
      nullptr,                      // 0x4012
      &Handler::get_attributes,     // 0x4013
      &Handler::set_attributes,     // 0x4014
      &Handler::online,             // 0x4015
      &Handler::offline,            // 0x4016
      &Handler::reset,              // 0x4017
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,                // 0x4018 - 0x401d
      &Handler::notify_on,    // 0x401e
      &Handler::notify_off,   // 0x401f
      &Handler::monitor_on,   // 0x4020
      &Handler::monitor_off,  // 0x4021
      nullptr,                // 0x4022
      &Handler::match_on,     // 0x4023
      &Handler::match_off,    // 0x4024
  };
  uint16_t c = req.code();
  Fn fn = nullptr;
  if ((c & rmp::kCodeGroupMask) == rmp::kCodeCommand && (c & rmp::kCodeRowMask) < std::size(table))
    fn = table[c & rmp::kCodeRowMask];
  if (fn == nullptr) fn = &Handler::unknown;
  (h.*fn)(ep, req);
}

// ---- shared-memory header page ------------------------------------------------------------------

std::string shm_cluster_id() {
  cu_cluster_info_t info{};
  if (cu_get_cluster_info_1(&info) == 0 && info.cu_cluster_id[0] != 0) return info.cu_cluster_id;
  return "IW";
}

void write_header_page(uint8_t* page, size_t page_size, std::string_view cluster,
                       std::string_view manager) {
  std::memset(page, 0, kShmRedZone);
  std::memcpy(page + kShmMagic, kShmMagicText, sizeof kShmMagicText);
  qk::put_h32(page + kShmVersion, kShmVersionWord);
  qk::put_cstr_field(page + kShmCluster, 256, cluster);
  qk::put_cstr_field(page + kShmManager, 256, manager);
  qk::put_h32(page + kShmZero, 0);
  uint32_t n = uint32_t((page_size - kShmRedZone) / 4);
  for (uint32_t i = 0; i < n; ++i) qk::put_h32(page + kShmRedZone + 4 * i, n - i);
}

static bool text_field_is(const uint8_t* p, size_t n, std::string_view want) {
  if (want.size() >= n) return false;
  if (std::memcmp(p, want.data(), want.size()) != 0) return false;
  for (size_t i = want.size(); i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool check_header_page(const uint8_t* page, size_t page_size, std::string_view cluster,
                       std::string_view manager) {
  if (page_size < kShmRedZone + 4) return false;
  if (std::memcmp(page + kShmMagic, kShmMagicText, sizeof kShmMagicText) != 0) return false;
  if (qk::get_h32(page + kShmVersion) != kShmVersionWord) return false;
  if (!text_field_is(page + kShmCluster, 256, cluster)) return false;
  if (!text_field_is(page + kShmManager, 256, manager)) return false;
  if (qk::get_h32(page + kShmZero) != 0) return false;
  uint32_t n = uint32_t((page_size - kShmRedZone) / 4);
  for (uint32_t i = 0; i < n; ++i)
    if (qk::get_h32(page + kShmRedZone + 4 * i) != n - i) return false;
  return true;
}

// ---- endpoint -----------------------------------------------------------------------------------

struct Endpoint::Impl {
  std::mutex mu;
  // Held while writing to the connection, and while the connection descriptor or the bytes
  // being written change: another thread's message goes out from that thread when the loop is
  // not writing, in order with everything queued before it.
  std::mutex wmu;
  std::vector<std::vector<uint8_t>> queued;  // messages for the next stream
  // Raw writes, in order with the streams, each with the count of queued messages it carries.
  std::deque<std::pair<std::vector<uint8_t>, uint64_t>> raw;
  std::vector<uint8_t> out;  // bytes being written
  size_t out_done = 0;
  uint64_t out_msgs = 0;  // the queued messages those bytes carry
  // Messages queued and messages settled (written whole, or dropped with their connection),
  // both counted from the start; under mu. A connection's end also counts in `ends`.
  uint64_t queued_count = 0;
  uint64_t settled_count = 0;
  uint64_t ends = 0;
  std::condition_variable settled;
  std::multimap<int64_t, std::function<void()>> timers;
  int wake[2] = {-1, -1};
  bool stopping = false;
  std::vector<uint8_t> in;  // what was read and not yet parsed: the front of the next stream
  size_t in_have = 0;
  // The thread in run(): what it queues is written before its next wait, so it need not wake
  // itself through the pipe.
  std::atomic<std::thread::id> loop_thread{};
  int reannounce_tries = 10, reannounce_ms = 500, reannounce_left = 0;
  bool seen_client_id = false;
};

static int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Endpoint::Endpoint(ManagerConfig cfg, Handler& h)
    : cfg_(std::move(cfg)), h_(h), impl_(std::make_unique<Impl>()) {
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

Endpoint::~Endpoint() {
  if (conn_fd_ >= 0) close(conn_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
  if (seg_base_) shmdt(seg_base_);
  for (int fd : impl_->wake)
    if (fd >= 0) close(fd);
}

// Root's and not writable by group or others.
static int safe_dir(const std::string& dir) {
  if (qk::make_dirs(dir, 0755) != 0) return errno;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return EPERM;
  return 0;
}

int Endpoint::open() {
  if (!safe_name(cfg_.name)) return EINVAL;
  if (int e = safe_dir(qk::path(kLockDir))) return e;
  if (int e = safe_dir(qk::path(kSocketDir))) return e;
  std::string lp = qk::path(lock_path(cfg_.name));
  int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 4;
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    int e = errno;
    close(fd);
    return e == EACCES || e == EAGAIN ? EBUSY : e;
  }
  lock_fd_ = fd;

  std::string sp = qk::path(socket_path(cfg_.name));
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (sp.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  // The lock is ours, so a socket file left behind is a dead instance's.
  unlink(sp.c_str());
  mode_t old = umask(0177);
  int b = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (b != 0 || chmod(sp.c_str(), 0600) != 0 || listen(s, 16) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  listen_fd_ = s;
  return 0;
}

int Endpoint::announce() {
  std::string sp = qk::path(kServerSocket);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (sp.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  StreamBuilder b;
  b.add(ntf_rm_id(cfg_.rm_id));
  std::vector<uint8_t> bytes = b.take();
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = write(s, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EPIPE;
      break;
    }
    done += size_t(n);
  }
  close(s);
  return err;
}

void Endpoint::set_reannounce(int tries, int interval_ms) {
  impl_->reannounce_tries = tries;
  impl_->reannounce_ms = interval_ms;
}

bool Endpoint::connected() const { return conn_fd_ >= 0; }

// Tells the loop that there is output or a timer. Not needed from the loop's own thread: it
// writes the queue and looks at the timers before each wait.
void Endpoint::wake() {
  if (impl_->loop_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  char c = 1;
  [[maybe_unused]] ssize_t r = write(impl_->wake[1], &c, 1);
}

void Endpoint::send(std::vector<uint8_t> msg) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->queued.push_back(std::move(msg));
    ++impl_->queued_count;
  }
  if (impl_->loop_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  // Another thread writes what is queued itself when the loop is not writing (saving the loop's
  // wake-up and pass). The loop goes on with what that write leaves, or with a failed write.
  std::unique_lock<std::mutex> w(impl_->wmu, std::try_to_lock);
  if (w.owns_lock() && conn_fd_ >= 0 && write_out() == WriteOut::kDone) return;
  if (w.owns_lock()) w.unlock();
  wake();
}

void Endpoint::send_raw(std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Whatever was queued before goes out first.
    if (!impl_->queued.empty()) {
      StreamBuilder b;
      for (auto& m : impl_->queued) b.add(std::move(m));
      uint64_t n = impl_->queued.size();
      impl_->queued.clear();
      impl_->raw.emplace_back(b.take(), n);
    }
    impl_->raw.emplace_back(std::move(bytes), 0);
  }
  wake();
}

bool Endpoint::wait_written(int timeout_ms) {
  // The loop writes only between its waits: it cannot wait for itself.
  if (impl_->loop_thread.load(std::memory_order_relaxed) == std::this_thread::get_id())
    return false;
  std::unique_lock<std::mutex> g(impl_->mu);
  const uint64_t target = impl_->queued_count;
  const uint64_t ends = impl_->ends;
  impl_->settled.wait_for(g, std::chrono::milliseconds(timeout_ms),
                          [&] { return impl_->settled_count >= target || impl_->ends != ends; });
  return impl_->ends == ends && impl_->settled_count >= target;
}

void Endpoint::after(int delay_ms, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->timers.emplace(now_ms() + delay_ms, std::move(fn));
  }
  wake();
}

void Endpoint::stop() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->stopping = true;
  }
  wake();
}

void Endpoint::drop_segment() {
  if (seg_base_) shmdt(seg_base_);
  seg_base_ = nullptr;
  seg_id_ = -1;
  seg_size_ = 0;
}

void Endpoint::close_conn() {
  if (conn_fd_ < 0) return;
  {
    std::lock_guard<std::mutex> w(impl_->wmu);
    close(conn_fd_);
    conn_fd_ = -1;
    impl_->out.clear();
    impl_->out_done = 0;
    impl_->out_msgs = 0;
  }
  impl_->in.clear();
  impl_->in_have = 0;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->queued.clear();
    impl_->raw.clear();
    // What was still to write is gone with the connection.
    impl_->settled_count = impl_->queued_count;
    ++impl_->ends;
  }
  impl_->settled.notify_all();
  impl_->seen_client_id = false;
  h_.disconnected(*this);
  impl_->reannounce_left = impl_->reannounce_tries;
  if (impl_->reannounce_left > 0) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->timers.emplace(now_ms() + impl_->reannounce_ms, std::function<void()>());
  }
}

void Endpoint::attach_segment(int shmid) {
  if (seg_base_ && seg_id_ == shmid) return;
  drop_segment();
  // Wherever the kernel puts it: everything in it is addressed by offsets.
  void* p = shmat(shmid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return;
  struct shmid_ds ds {};
  if (shmctl(shmid, IPC_STAT, &ds) != 0) {
    shmdt(p);
    return;
  }
  seg_base_ = static_cast<uint8_t*>(p);
  seg_id_ = shmid;
  seg_size_ = ds.shm_segsz;
  h_.segment(*this, shmid, seg_base_, seg_size_);
}

void Endpoint::on_stream(std::span<const uint8_t> s) {
  StreamHead hd;
  if (!stream_head(s.data(), uint32_t(s.size()), hd)) {
    h_.bad_stream(*this, "stream header");
    close_conn();
    return;
  }
  for (uint32_t i = 0; i < hd.count; ++i) {
    Msg m;
    if (int rc = stream_message(s.data(), hd, i, kFromDaemon, m); rc != kStreamOk) {
      h_.bad_stream(*this, "message " + std::to_string(i) + ": " + std::to_string(rc));
      close_conn();
      return;
    }
    h_.received(*this, m, i, hd.count);
    if (m.kind() == kKindNotify) {
      uint16_t code = m.code();
      uint32_t v = 0;
      if (code == kNtfClientId) {
        impl_->seen_client_id = true;
        impl_->reannounce_left = 0;
        uint32_t ask = kSegmentAsk;
        if (seg_base_ != nullptr) {
          // A segment of an earlier connection that qord still keeps is named again.
          struct shmid_ds ds {};
          if (shmctl(seg_id_, IPC_STAT, &ds) == 0 && !(ds.shm_perm.mode & SHM_DEST))
            ask = uint32_t(seg_id_);
          else
            drop_segment();
        }
        h_.connected(*this);
        send(ntf_rm_segment(cfg_.wants_segment || seg_base_ ? ask : kSegmentAsk));
      } else if (code == kNtfSegmentId && m.u32(kSegmentIdBody, v)) {
        attach_segment(int(v));
      } else if (code == kNtfError && m.u32(kErrorNtfKind, v)) {
        uint32_t off = 0, value = 0;
        if (m.u32(kErrorNtfRecOff, off)) error_code_at(m, off, value);
        h_.error_notice(*this, v, value);
      } else if (code == kNtfRecoveryDone) {
        uint16_t c = 0;
        m.u16(kNtfClassId, c);
        h_.recovery_done(*this, c);
      }
      continue;
    }
    CommandMessage cm;
    std::string why;
    if (!parse_command(m, cm, &why)) {
      h_.bad_stream(*this, why);
      close_conn();
      return;
    }
    for (const CommandRecord& r : cm.cmds) {
      if (cm.targets.empty()) {
        dispatch(h_, *this, Request(cm, r, nullptr));
      } else {
        for (const Target& t : cm.targets) {
          dispatch(h_, *this, Request(cm, r, &t));
          if (conn_fd_ < 0) return;
        }
      }
      if (conn_fd_ < 0) return;
    }
  }
}

// qord writes several streams in a burst (one per pass of its loop, more when it is busy):
// they are read with as few reads as the buffer allows, not a header and a body read each.
static constexpr size_t kReadChunk = 64 * 1024;
// Queued messages whose list keeps its room once drained (a burst's longer list gives it up).
static constexpr size_t kQueuedKept = 256;

void Endpoint::on_readable() {
  for (;;) {
    std::vector<uint8_t>& in = impl_->in;
    size_t want = kReadChunk;
    if (impl_->in_have >= kStrmHdrSize) {
      uint32_t total = get_h32(in.data());
      // Every length off the connection is bounded before anything is allocated for it.
      if (total < kStrmHdrSize || total > kMaxStream) {
        h_.bad_stream(*this, "stream length");
        close_conn();
        return;
      }
      if (total > impl_->in_have && total - impl_->in_have > want) want = total - impl_->in_have;
    }
    if (in.size() < impl_->in_have + want) in.resize(impl_->in_have + want);
    size_t room = in.size() - impl_->in_have;
    ssize_t n = read(conn_fd_, in.data() + impl_->in_have, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close_conn();
      return;
    }
    impl_->in_have += size_t(n);
    h_.input_read(*this);
    // The buffer is the parser's while the handlers run (one may end the connection and with
    // it the input); what follows its complete streams goes back as the next input.
    std::vector<uint8_t> buf;
    buf.swap(in);
    size_t have = impl_->in_have;
    impl_->in_have = 0;
    size_t at = 0;
    while (have - at >= kStrmHdrSize) {
      uint32_t total = get_h32(buf.data() + at);
      if (total < kStrmHdrSize || total > kMaxStream) break;  // refused at the top
      if (have - at < total) break;
      on_stream(std::span<const uint8_t>(buf.data() + at, total));
      if (conn_fd_ < 0) return;
      at += total;
    }
    if (at < have) std::memmove(buf.data(), buf.data() + at, have - at);
    impl_->in_have = have - at;
    // A buffer grown for a large stream goes once it is parsed; the next read takes a chunk.
    if (impl_->in_have == 0 && buf.capacity() > 2 * kReadChunk) std::vector<uint8_t>().swap(buf);
    impl_->in.swap(buf);
    // A short read emptied the socket: asking again would only be told so (a length to refuse
    // at the front is refused at once all the same).
    bool bad_front = false;
    if (impl_->in_have >= kStrmHdrSize) {
      uint32_t total = get_h32(impl_->in.data());
      bad_front = total < kStrmHdrSize || total > kMaxStream;
    }
    if (size_t(n) < room && !bad_front) return;
  }
}

void Endpoint::flush() {
  if (conn_fd_ < 0) return;
  WriteOut r;
  {
    std::lock_guard<std::mutex> w(impl_->wmu);
    r = write_out();
  }
  if (r == WriteOut::kFailed) {
    // qord went away (often right after telling why): what it sent before is still to be
    // read, so take it before the connection goes.
    on_readable();
    if (conn_fd_ >= 0) close_conn();
  }
}

// Writes the bytes begun and then what is queued, stream by stream, until everything is written
// or the connection takes no more. Under wmu.
Endpoint::WriteOut Endpoint::write_out() {
  for (;;) {
    if (impl_->out_done == impl_->out.size()) {
      // Let go of what was written: a burst's stream of answers can be large, and kept it
      // would stay in the heap until a larger one comes.
      std::vector<uint8_t>().swap(impl_->out);
      impl_->out_done = 0;
      std::unique_lock<std::mutex> g(impl_->mu);
      if (impl_->out_msgs > 0) {
        impl_->settled_count += impl_->out_msgs;
        impl_->out_msgs = 0;
        impl_->settled.notify_all();
      }
      if (!impl_->raw.empty()) {
        impl_->out = std::move(impl_->raw.front().first);
        impl_->out_msgs = impl_->raw.front().second;
        impl_->raw.pop_front();
      } else if (!impl_->queued.empty()) {
        StreamBuilder b;
        size_t bytes = kStrmHdrSize;
        size_t i = 0;
        // One stream per pass, split when the messages would not fit one.
        for (; i < impl_->queued.size(); ++i) {
          bytes += impl_->queued[i].size() + kStrmEntrySize;
          if (bytes > kMaxStream && b.count() > 0) break;
          b.add(std::move(impl_->queued[i]));
        }
        impl_->queued.erase(impl_->queued.begin(), impl_->queued.begin() + ptrdiff_t(i));
        // The list of a burst drained: its room goes too.
        if (impl_->queued.empty() && impl_->queued.capacity() > kQueuedKept)
          std::vector<std::vector<uint8_t>>().swap(impl_->queued);
        impl_->out = b.take();
        impl_->out_msgs = i;
      }
      if (impl_->out.empty()) return WriteOut::kDone;
    }
    ssize_t n =
        write(conn_fd_, impl_->out.data() + impl_->out_done, impl_->out.size() - impl_->out_done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WriteOut::kBlocked;
    if (n < 0) return WriteOut::kFailed;
    impl_->out_done += size_t(n);
  }
}

void Endpoint::run() {
  impl_->loop_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  struct LoopEnd {
    Impl* impl;
    ~LoopEnd() { impl->loop_thread.store(std::thread::id{}, std::memory_order_relaxed); }
  } loop_end{impl_.get()};
  for (;;) {
    // Timers due now.
    std::vector<std::function<void()>> due;
    int timeout = -1;
    bool reannounce = false;
    {
      std::lock_guard<std::mutex> g(impl_->mu);
      if (impl_->stopping) {
        impl_->stopping = false;
        return;
      }
      int64_t now = now_ms();
      while (!impl_->timers.empty() && impl_->timers.begin()->first <= now) {
        if (impl_->timers.begin()->second)
          due.push_back(std::move(impl_->timers.begin()->second));
        else
          reannounce = true;
        impl_->timers.erase(impl_->timers.begin());
      }
      if (!impl_->timers.empty()) timeout = int(impl_->timers.begin()->first - now);
    }
    for (auto& f : due) f();
    if (reannounce && impl_->reannounce_left > 0 && !impl_->seen_client_id) {
      --impl_->reannounce_left;
      announce();
      if (impl_->reannounce_left > 0) {
        std::lock_guard<std::mutex> g(impl_->mu);
        impl_->timers.emplace(now_ms() + impl_->reannounce_ms, std::function<void()>());
      }
      continue;
    }
    if (!due.empty()) timeout = 0;
    flush();
    // A write that finds qord gone ends the connection and sets the first reannouncement: the
    // wait must end for it, or the manager would wait for a connection nobody makes.
    if (timeout != 0) {
      std::lock_guard<std::mutex> g(impl_->mu);
      if (!impl_->timers.empty()) {
        int64_t left = impl_->timers.begin()->first - now_ms();
        timeout = left < 0 ? 0 : int(left);
      }
    }
    struct pollfd p[3];
    int n = 0;
    p[n++] = {impl_->wake[0], POLLIN, 0};
    if (listen_fd_ >= 0) p[n++] = {listen_fd_, POLLIN, 0};
    int conn_at = -1;
    if (conn_fd_ >= 0) {
      short ev = POLLIN;
      {
        std::lock_guard<std::mutex> w(impl_->wmu);
        if (impl_->out_done < impl_->out.size()) ev |= POLLOUT;
      }
      conn_at = n;
      p[n++] = {conn_fd_, ev, 0};
    }
    int r = poll(p, nfds_t(n), timeout);
    if (r < 0) continue;
    if (p[0].revents & POLLIN) {
      char buf[256];
      while (read(impl_->wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (listen_fd_ >= 0 && (p[1].revents & POLLIN)) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        struct ucred cred {};
        socklen_t cl = sizeof cred;
        // Only qord, which runs as root, may drive the manager.
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != 0) {
          close(c);
        } else {
          // A new connection replaces the old one: qord restarted or reconnected.
          close_conn();
          impl_->reannounce_left = 0;
          std::lock_guard<std::mutex> w(impl_->wmu);
          conn_fd_ = c;
          conn_at = -1;
        }
      }
    }
    if (conn_at >= 0 && conn_fd_ >= 0) {
      if (p[conn_at].revents & (POLLIN | POLLHUP | POLLERR)) on_readable();
      if (conn_fd_ >= 0 && (p[conn_at].revents & POLLOUT)) flush();
    }
  }
}

}  // namespace rmp
