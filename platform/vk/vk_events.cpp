// The event calls of the client library: registration with a per-session table of callbacks,
// decoding of event records, and the per-session queue that vk_dispatch_1 delivers.
#include "platform/vk/vk_events.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_calls_internal.h"
#include "platform/vk/vk_event_record.h"
#include "platform/vk/vk_raw.h"
#include "platform/vk/vk_rec.h"
#include "platform/vk/vk_rsp_block.h"

namespace {

// Registration ids the library hands out: small numbers, reused, so that the daemon's
// per-session index stays small.
constexpr uint32_t kMaxRegId = 0xFFFF;

struct registration {
  vk_event_cb_2_t cb;
  void* arg;
};

struct queued {
  uint32_t reg_id;
  vk_event_2_t* ev;
};

// The event state of one session. Held by the session (through its user word) and by a
// running dispatch loop, so that a loop outlives a session ended under it.
struct ev_state {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint32_t, registration> regs;
  std::set<uint32_t> reserved;  // ids handed out whose registration is outstanding or recorded
  std::deque<queued> q;
  int wake[2] = {-1, -1};
  bool ended = false;  // vk_end_session_1 ran
  bool lost = false;   // the daemon closed the session
  int dispatchers = 0;
  std::thread::id dispatcher;
  uint32_t running = 0;  // registration id whose callback runs now (0: none)

  ev_state() {
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }
  ~ev_state() {
    for (queued& x : q) vk_rsp_block_free(x.ev);
    if (wake[0] >= 0) close(wake[0]);
    if (wake[1] >= 0) close(wake[1]);
  }
  void poke() {
    if (wake[1] >= 0) {
      char c = 1;
      ssize_t r = write(wake[1], &c, 1);
      (void)r;
    }
  }
  void drain_wake() {
    char buf[64];
    while (wake[0] >= 0 && read(wake[0], buf, sizeof buf) > 0) {
    }
  }
};

std::mutex g_mu;  // guards the creation of states and the hooks

using state_ref = std::shared_ptr<ev_state>;

void on_event(vk_session_t s, const uint8_t* rec, uint32_t len);
void on_end(vk_session_t s);

void install_hooks() {
  std::lock_guard<std::mutex> g(g_mu);
  if (vk_event_hook != on_event) vk_event_hook = on_event;
  if (vk_session_end_hook != on_end) vk_session_end_hook = on_end;
}

// The state of a session (made on first use when `create`).
state_ref state_of(vk_session_t s, bool create) {
  std::lock_guard<std::mutex> g(g_mu);
  auto* holder = static_cast<state_ref*>(vk_get_session_user_1(s));
  if (holder) return *holder;
  if (!create) return nullptr;
  auto* h = new state_ref(std::make_shared<ev_state>());
  if (vk_set_session_user_1(s, h) != 0) {
    delete h;
    return nullptr;
  }
  return *h;
}

int set_error(int code, const char* text) { return vkcalls::set_error(code, text); }

// ---- decoding -----------------------------------------------------------------------------------

void release_event(void* array, uint32_t count) {
  auto* e = static_cast<vk_event_2_t*>(array);
  for (uint32_t i = 0; i < count; ++i) {
    vkcalls::free_error(&e[i].vk_error);
    std::free(e[i].vk_class_name);
    std::free(e[i].vk_node_name);
    for (uint32_t k = 0; k < e[i].vk_attr_count; ++k) {
      std::free(e[i].vk_attrs[k].vk_at_name);
      cu_free_value_1(e[i].vk_attrs[k].vk_at_dtype, &e[i].vk_attrs[k].vk_at_value);
    }
    std::free(e[i].vk_attrs);
  }
}

}  // namespace

vk_event_2_t* vk_event_decode(const uint8_t* rec, uint32_t len) {
  using namespace vkevr;
  vkcalls::Rec r{rec, len};
  if (len < kEntries || qk::get_h32(rec) > len) return nullptr;
  auto* e = static_cast<vk_event_2_t*>(vk_rsp_block_new(1, sizeof(vk_event_2_t), release_event));
  if (!e) return nullptr;
  bool ok = true;
  vkrec::Response head{rec, len};
  e->vk_error.vk_errnum = int32_t(head.error());
  std::string msg;
  if (head.message(&msg) && !msg.empty()) e->vk_error.vk_error_msg = strdup(msg.c_str());
  ok = r.text(qorp::kRspFfdc, &e->vk_error.vk_ffdc_id) && ok;
  e->vk_reg_id = r.u32(kRegId);
  e->vk_code = r.u32(qorp::kRspCode);
  e->vk_event_flags = r.u32(kFlags);
  e->vk_rsrc_hndl = r.handle(kHandle);
  e->vk_timestamp.tv_sec = time_t(int64_t(qk::get_h64(rec + kTimeSec)));
  e->vk_timestamp.tv_usec = suseconds_t(r.u32(kTimeUsec));
  ok = r.text(kClassName, &e->vk_class_name) && ok;
  if (r.u32(kNodeName) != 0) ok = r.text(kNodeName, &e->vk_node_name) && ok;
  uint32_t n = r.u32(kCount);
  if (n > (len - kEntries) / kEntrySize) ok = false;
  if (ok && n > 0) {
    e->vk_attrs = static_cast<vk_attribute_t*>(std::calloc(n, sizeof(vk_attribute_t)));
    if (!e->vk_attrs) ok = false;
  }
  for (uint32_t i = 0; ok && i < n; ++i) {
    size_t at = kEntries + kEntrySize * i;
    vk_attribute_t& a = e->vk_attrs[i];
    e->vk_attr_count = i + 1;
    ok = r.text_at(r.u32(at + kEName), &a.vk_at_name);
    a.vk_at_id = int32_t(r.u32(at + kEId));
    uint32_t t = r.u32(at + kEType);
    a.vk_at_dtype = cu_dtc_valid_1(int(t)) ? qk_data_type_t(t) : QK_UNKNOWN;
    if (ok) ok = r.value(at + kEValue, a.vk_at_dtype, &a.vk_at_value);
    if (!ok) a.vk_at_dtype = QK_UNKNOWN;
  }
  if (!ok) {
    vk_rsp_block_free(e);
    return nullptr;
  }
  return e;
}

namespace {

// ---- the hooks ----------------------------------------------------------------------------------

void on_event(vk_session_t s, const uint8_t* rec, uint32_t len) {
  state_ref st = state_of(s, false);
  if (!st) return;
  vk_event_2_t* e = vk_event_decode(rec, len);
  if (!e) return;
  std::lock_guard<std::mutex> g(st->mu);
  if (st->ended || !st->regs.count(e->vk_reg_id)) {
    vk_rsp_block_free(e);
    return;
  }
  st->q.push_back({e->vk_reg_id, e});
  st->cv.notify_all();
  if (st->dispatchers && st->dispatcher != std::this_thread::get_id()) st->poke();
}

void on_end(vk_session_t s) {
  state_ref st;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto* holder = static_cast<state_ref*>(vk_get_session_user_1(s));
    if (!holder) return;
    st = *holder;
    delete holder;
    vk_set_session_user_1(s, nullptr);
  }
  std::unique_lock<std::mutex> g(st->mu);
  st->ended = true;
  st->poke();
  st->cv.notify_all();
  // A dispatch loop on another thread must be out before the session's memory goes.
  if (st->dispatchers && st->dispatcher != std::this_thread::get_id())
    st->cv.wait(g, [&] { return st->dispatchers == 0; });
}

// Delivers the queued events; returns with the lock held. False when the session ended while a
// callback ran (the session must not be touched any more).
bool deliver(vk_session_t s, ev_state& st, std::unique_lock<std::mutex>& g) {
  while (!st.q.empty()) {
    queued x = st.q.front();
    st.q.pop_front();
    auto it = st.regs.find(x.reg_id);
    if (it == st.regs.end()) {
      vk_rsp_block_free(x.ev);
      continue;
    }
    registration r = it->second;
    st.running = x.reg_id;
    g.unlock();
    r.cb(s, x.ev, r.arg);
    g.lock();
    st.running = 0;
    st.cv.notify_all();
    if (st.ended) return false;
  }
  return !st.ended;
}

// ---- registration -----------------------------------------------------------------------------

void release_reg_rsp(void* array, uint32_t count) {
  auto* r = static_cast<vk_reg_event_rsp_t*>(array);
  for (uint32_t i = 0; i < count; ++i) vkcalls::free_error(&r[i].vk_error);
}
void release_unreg_rsp(void* array, uint32_t count) {
  auto* r = static_cast<vk_unreg_event_rsp_t*>(array);
  for (uint32_t i = 0; i < count; ++i) vkcalls::free_error(&r[i].vk_error);
}
void release_qevent_rsp(void* array, uint32_t count) {
  auto* r = static_cast<vk_query_event_rsp_t*>(array);
  for (uint32_t i = 0; i < count; ++i) vkcalls::free_error(&r[i].vk_error);
}

uint32_t reserve_id(ev_state& st) {
  std::lock_guard<std::mutex> g(st.mu);
  for (uint32_t id = 1; id <= kMaxRegId; ++id)
    if (!st.reserved.count(id)) {
      st.reserved.insert(id);
      return id;
    }
  return 0;
}

// Runs one registration command built for id; the callback is entered before the command goes,
// so that events the daemon sends right after its answer find it.
int do_register(vk_session_t s, vk_reg_event_rsp_t** rsp, uint32_t options, vk_event_cb_2_t cb,
                void* arg, vkrec::Bytes (*build)(uint32_t id, const void* ctx), const void* ctx) {
  if (!s || !rsp) return set_error(VK_EINVAL, "A client library call was given a bad argument.");
  *rsp = nullptr;
  install_hooks();
  state_ref st = state_of(s, true);
  if (!st) return set_error(VK_EBADSESSION, "The session is not valid.");
  uint32_t id = reserve_id(*st);
  if (!id) return set_error(VK_ENOMEM, "The session has no registration id left.");
  bool keep = !(options & VK_REG_OPTS_NO_REG) && cb != nullptr;
  if (keep) {
    std::lock_guard<std::mutex> g(st->mu);
    st->regs[id] = {cb, arg};
  }
  vkrec::Bytes rec = build(id, ctx);
  vk_response_t* raw = nullptr;
  uint32_t n = 0;
  int rc = vkcalls::run_one(s, rec, &raw, &n);
  bool recorded = false;
  if (rc == 0 && n == 0) rc = set_error(VK_EPROTO, "The daemon sent no response to the command.");
  if (rc == 0) {
    auto* out = static_cast<vk_reg_event_rsp_t*>(
        vk_rsp_block_new(1, sizeof(vk_reg_event_rsp_t), release_reg_rsp));
    if (!out || !vkcalls::copy_error(raw[0], &out->vk_error)) {
      vk_rsp_block_free(out);
      rc = set_error(VK_ENOMEM, "Out of memory.");
    } else {
      out->vk_reg_id = id;
      recorded = raw[0].vk_error.vk_errnum == 0 && keep;
      *rsp = out;
    }
  }
  vk_free_response_1(raw);
  if (!recorded) {
    std::lock_guard<std::mutex> g(st->mu);
    st->regs.erase(id);
    st->reserved.erase(id);
    for (auto it = st->q.begin(); it != st->q.end();)
      if (it->reg_id == id) {
        vk_rsp_block_free(it->ev);
        it = st->q.erase(it);
      } else {
        ++it;
      }
  }
  return rc;
}

struct reg_args {
  uint32_t options;
  const char* class_name;
  const char* selection;
  const qk_resource_handle_t* handle;
  std::vector<std::string> attrs;
  const char* expr;
  const char* rearm;
};

vkrec::Bytes build_select(uint32_t id, const void* ctx) {
  auto* a = static_cast<const reg_args*>(ctx);
  return vkrec::register_select(a->class_name, a->selection, a->expr, a->rearm, a->attrs,
                                a->options, id);
}
vkrec::Bytes build_handle(uint32_t id, const void* ctx) {
  auto* a = static_cast<const reg_args*>(ctx);
  return vkrec::register_handle(*a->handle, a->expr, a->rearm, a->attrs, a->options, id);
}
vkrec::Bytes build_class(uint32_t id, const void* ctx) {
  auto* a = static_cast<const reg_args*>(ctx);
  return vkrec::register_class(a->class_name, a->expr, a->rearm, a->attrs, a->options, id);
}

}  // namespace

int vk_reg_event_select_bp_2(vk_session_t s, vk_reg_event_rsp_t** rsp, uint32_t options,
                             const char* class_name, const char* selection,
                             const char* const* attrs, uint32_t attr_count, const char* expr,
                             const char* rearm, vk_event_cb_2_t cb, void* arg) {
  reg_args a{options, class_name, selection, nullptr, vkcalls::names_of(attrs, attr_count),
             expr,    rearm};
  return do_register(s, rsp, options, cb, arg, build_select, &a);
}

int vk_reg_event_handle_bp_2(vk_session_t s, vk_reg_event_rsp_t** rsp, uint32_t options,
                             const qk_resource_handle_t* handle, const char* const* attrs,
                             uint32_t attr_count, const char* expr, const char* rearm,
                             vk_event_cb_2_t cb, void* arg) {
  if (!handle) return set_error(VK_EINVAL, "A client library call was given a bad argument.");
  reg_args a{options, nullptr, nullptr, handle, vkcalls::names_of(attrs, attr_count), expr, rearm};
  return do_register(s, rsp, options, cb, arg, build_handle, &a);
}

int vk_reg_class_event_bp_2(vk_session_t s, vk_reg_event_rsp_t** rsp, uint32_t options,
                            const char* class_name, const char* const* attrs, uint32_t attr_count,
                            const char* expr, const char* rearm, vk_event_cb_2_t cb, void* arg) {
  reg_args a{options, class_name, nullptr, nullptr, vkcalls::names_of(attrs, attr_count),
             expr,    rearm};
  return do_register(s, rsp, options, cb, arg, build_class, &a);
}

int vk_unreg_event_bp_1(vk_session_t s, vk_unreg_event_rsp_t** rsp, uint32_t reg_id) {
  if (!s || !rsp) return set_error(VK_EINVAL, "A client library call was given a bad argument.");
  *rsp = nullptr;
  vk_response_t* raw = nullptr;
  uint32_t n = 0;
  int rc = vkcalls::run_one(s, vkrec::unregister(reg_id), &raw, &n);
  if (rc == 0 && n == 0) rc = set_error(VK_EPROTO, "The daemon sent no response to the command.");
  if (rc == 0) {
    auto* out = static_cast<vk_unreg_event_rsp_t*>(
        vk_rsp_block_new(1, sizeof(vk_unreg_event_rsp_t), release_unreg_rsp));
    if (!out || !vkcalls::copy_error(raw[0], &out->vk_error)) {
      vk_rsp_block_free(out);
      rc = set_error(VK_ENOMEM, "Out of memory.");
    } else {
      out->vk_reg_id = reg_id;
      *rsp = out;
    }
  }
  bool gone = rc == 0 && raw[0].vk_error.vk_errnum == 0;
  vk_free_response_1(raw);
  if (gone) {
    if (state_ref st = state_of(s, false)) {
      std::unique_lock<std::mutex> g(st->mu);
      st->regs.erase(reg_id);
      st->reserved.erase(reg_id);
      for (auto it = st->q.begin(); it != st->q.end();)
        if (it->reg_id == reg_id) {
          vk_rsp_block_free(it->ev);
          it = st->q.erase(it);
        } else {
          ++it;
        }
      // A callback of this registration running on the dispatch thread ends first.
      if (st->dispatcher != std::this_thread::get_id())
        st->cv.wait(g, [&] { return st->running != reg_id || st->ended; });
    }
  }
  return rc;
}

int vk_query_event_bp_2(vk_session_t s, vk_query_event_rsp_t** rsp, uint32_t reg_id) {
  if (!s || !rsp) return set_error(VK_EINVAL, "A client library call was given a bad argument.");
  *rsp = nullptr;
  vk_response_t* raw = nullptr;
  uint32_t n = 0;
  int rc = vkcalls::run_one(s, vkrec::query_event(reg_id), &raw, &n);
  if (rc == 0 && n == 0) rc = set_error(VK_EPROTO, "The daemon sent no response to the command.");
  if (rc == 0) {
    auto* out = static_cast<vk_query_event_rsp_t*>(
        vk_rsp_block_new(n, sizeof(vk_query_event_rsp_t), release_qevent_rsp));
    if (!out) rc = set_error(VK_ENOMEM, "Out of memory.");
    for (uint32_t i = 0; out && i < n; ++i) {
      if (!vkcalls::copy_error(raw[i], &out[i].vk_error)) {
        vk_rsp_block_free(out);
        out = nullptr;
        rc = set_error(VK_ENOMEM, "Out of memory.");
        break;
      }
      vkcalls::Rec r{raw[i].vk_record, raw[i].vk_length};
      out[i].vk_reg_id = raw[i].vk_reg_id;
      out[i].vk_event_count = r.has(56, 4) ? r.u32(56) : 0;
      out[i].vk_rsp_count = n;
    }
    *rsp = out;
  }
  vk_free_response_1(raw);
  return rc;
}

int vk_dispatch_1(vk_session_t s, int mode) {
  if (!s) return set_error(VK_EINVAL, "A client library call was given a bad argument.");
  install_hooks();
  state_ref st = state_of(s, true);
  if (!st) return set_error(VK_EBADSESSION, "The session is not valid.");
  std::unique_lock<std::mutex> g(st->mu);
  if (mode == VK_DISPATCH_ONCE) {
    g.unlock();
    int rc = vk_wait_events_1(s, 0);
    g.lock();
    if (rc == VK_ECONNLOST) st->lost = true;
    deliver(s, *st, g);
    return 0;
  }
  if (st->dispatchers)
    return set_error(VK_EINVAL, "The session's events are already being dispatched.");
  st->dispatchers = 1;
  st->dispatcher = std::this_thread::get_id();
  int fd = vk_raw::fd(s);
  int result = 0;
  for (;;) {
    if (!deliver(s, *st, g)) {
      result = VK_ECONNLOST;
      break;
    }
    if (st->lost) {
      result = VK_EBADSESSION;
      break;
    }
    g.unlock();
    struct pollfd p[2] = {{fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
    // Input the session already holds is taken without a poll (the descriptor would not show it).
    bool held = vk_raw::has_input(s);
    int r = held ? 1 : poll(p, st->wake[0] >= 0 ? 2 : 1, 200);
    if (held) p[0].revents = POLLIN;
    int rc = 0;
    g.lock();
    if (!held && r > 0 && (p[1].revents & POLLIN)) st->drain_wake();
    if (st->ended) continue;  // delivers nothing more and ends above
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      g.unlock();
      rc = held ? vk_wait_events_1(s, 0) : vk_raw::take_events(s);
      g.lock();
      if (rc == VK_ECONNLOST || rc == VK_EBADSESSION || rc == VK_EPROTO) st->lost = true;
    }
  }
  st->dispatchers = 0;
  st->dispatcher = std::thread::id();
  st->cv.notify_all();
  if (result == VK_ECONNLOST)
    set_error(VK_ECONNLOST, "The session was ended.");
  else
    set_error(VK_EBADSESSION, "The daemon closed the session.");
  return result;
}
