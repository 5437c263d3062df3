/*
 * Feeds the daemon's records to the platform trace library and appends protocol messages to a
 * separate binary file. Levels chosen at start-up wait in init_trace_levels until trc_enable
 * registers the component and applies them; run-time requests come in through trc_set_level. Both
 * then look at the "msgs" level to decide whether the message file is opened, and a non-negative
 * msgtrace_fd is what lets dump_msg and dump_msg_iov write. Client messages go through
 * msgtrace_mask_tokens on a private copy first. The levels, descriptor and sequence number are
 * plain globals without locking.
 */
#include "qord/spine/qord_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/pmsg/qorp.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_xcb.h"

static const char qord_src_version[] = "1.9";

static const char kComp[] = "_VKD";

// A row's position is not its level index: "cci" is row 0 but owns trace_levels[4]. Levels must be
// reached through level_index, which has to agree with the enum in the header.
const tr_category_t trace_categories[num_trace_levels] = {
    {4, "cci", 1, 1},     {1, "config", 1, 1},   {19, "cmdproc", 0, 0}, {24, "dcfg", 1, 1},
    {13, "eval", 0, 0},   {7, "evgn", 1, 1},     {12, "gsi", 1, 1},     {0, "init", 1, 1},
    {2, "insts", 0, 0},   {25, "iolists", 0, 0}, {5, "mcp", 1, 1},      {10, "msgs", 0, 0},
    {6, "obsv", 0, 0},    {9, "pci", 1, 1},      {11, "query", 0, 0},   {22, "rcv", 0, 0},
    {14, "rdi", 0, 0},    {8, "reg", 1, 1},      {3, "rmctrl", 1, 1},   {18, "routg", 1, 1},
    {21, "rstree", 0, 0}, {20, "sami", 0, 0},    {15, "sched", 0, 0},   {17, "sec", 1, 1},
    {16, "shm", 0, 0},    {23, "sri", 0, 0},
};
uint8_t trace_levels[num_trace_levels];
uint8_t init_trace_levels[num_trace_levels];

const char* const qord_msgtrace_file = "/var/qk/IW/log/vk/msgtrace";
int msgtrace_fd = -1;
uint32_t msgtrace_seqno;
// True between trc_suspend and trc_restore. A level change made meanwhile updates the levels but
// leaves the file closed.
static bool msgtrace_suspended;

// ---- record calls ------------------------------------------------------------------------

void trc_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  tr_record_vprintf_1(kComp, fmt, ap);
  va_end(ap);
}

void trc_id(uint32_t id) { tr_record_id_1(kComp, id); }

void trc_values32(uint32_t id, int count, const uint32_t* values) {
  tr_record_values_32_v_1(kComp, id, values, count);
}

void trc_values64(uint32_t id, int count, const uint64_t* values) {
  tr_record_values_64_v_1(kComp, id, values, count);
}

void trc_data(uint32_t id, const void* data, uint32_t len) {
  tr_block_t b = {data, len};
  tr_record_data_v_1(kComp, id, &b, 1);
}

void trc_data_v(uint32_t id, const tr_block_t* blocks, int count) {
  tr_record_data_v_1(kComp, id, blocks, unsigned(count));
}

void trc_strings(uint32_t id, int count, const char* const* strings) {
  tr_record_strings_v_1(kComp, id, strings, count);
}

// ---- levels ------------------------------------------------------------------------------

static int category_index(const char* name) {
  for (const tr_category_t& c : trace_categories)
    if (std::strcmp(c.name, name) == 0) return c.level_index;
  return -1;
}

// For a category this only stores the level; the library hears of it in trc_enable. A bare name
// means level 1, and numbers are clamped to fit a byte: "cci=300" stores 255 and "cci=-4" stores
// 0.
int set_initial_trace_level(const char* spec) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s", spec);
  int level = 1;
  if (char* eq = std::strchr(buf, '=')) {
    *eq = 0;
    long v = std::strtol(eq + 1, nullptr, 10);
    level = v < 0 ? 0 : v > 255 ? 255 : int(v);
  }
  if (std::strcmp(buf, "all") == 0 || std::strcmp(buf, "all_but_msgs") == 0) {
    std::memset(init_trace_levels, level, sizeof init_trace_levels);
    // The memset has just covered this entry too, so iolists needs an option of its own, given
    // after "all".
    init_trace_levels[TRC_IOLISTS] = 0;
    // The two accepted words differ at index 3, where "all" ends and "all_but_msgs" has its
    // underscore.
    if (buf[3] == '_') init_trace_levels[TRC_MSGS] = 0;
    return 0;
  }
  int idx = category_index(buf);
  if (idx >= 0) {
    init_trace_levels[idx] = uint8_t(level);
    return 0;
  }
  // Not a category, so the level goes straight to the hook. The option is accepted even when no
  // hook is connected.
  if (std::strcmp(buf, "prm") == 0) {
    if (qord_hook.prm_trace) qord_hook.prm_trace(level);
    return 0;
  }
  return -1;
}

static void msgtrace_open() {
  if (msgtrace_fd >= 0) return;
  std::string p = qk::path(qord_msgtrace_file);
  // O_APPEND adds to existing records instead of overwriting them, and O_CLOEXEC keeps the
  // descriptor out of programs the daemon executes.
  int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    log_error(QORD_2610_115_ER, QORD_POS, errno, qord_msgtrace_file);
    // With no file to copy into, msgs is switched off in the library. The level byte is cleared
    // directly as well, so it is 0 even if that call fails.
    int r = tr_set_trace_levels_1("_VKD:msgs=0");
    if (r != TR_OK) log_trace_err(QORD_POS, r, "_VKD:msgs=0");
    trace_levels[TRC_MSGS] = 0;
    return;
  }
  // Protocol messages are the daemon's business alone, whoever created the file first.
  fchmod(fd, 0600);
  msgtrace_fd = fd;
  tr_record_printf_1(kComp, "Open msg trc file %s\n", qord_msgtrace_file);
}

static void msgtrace_close() {
  if (msgtrace_fd < 0) return;
  close(msgtrace_fd);
  // With -1 the dump functions return at once and the next msgtrace_open really opens the file.
  msgtrace_fd = -1;
}

void trc_enable() {
  int r = tr_set_filename_1("/var/qk/IW/log/vk/trace");
  if (r != TR_OK) {
    log_trace_err(QORD_POS, r, "/var/qk/IW/log/vk/trace");
    return;
  }
  r = tr_set_size_1(0x100000);
  if (r != TR_OK) {
    log_trace_err(QORD_POS, r, "0x100000");
    return;
  }
  // The library receives the trace_levels array itself and keeps it current, which is why levels
  // are changed below by text specs and not by writing bytes.
  r = tr_register_component_1(kComp, trace_levels, trace_categories, num_trace_levels);
  if (r != TR_OK) {
    log_trace_err(QORD_POS, r, kComp);
    return;
  }
  for (const tr_category_t& c : trace_categories) {
    char spec[64];
    int lvl = init_trace_levels[c.level_index];
    // A level of 0 is sent without "=level", which selects the default from trace_categories:
    // "_VKD:cci" gives 1 and "_VKD:sched" gives 0. A stored 3 is sent as "_VKD:cci=3".
    if (lvl != 0)
      std::snprintf(spec, sizeof spec, "%s:%s=%d", kComp, c.name, lvl);
    else
      std::snprintf(spec, sizeof spec, "%s:%s", kComp, c.name);
    r = tr_set_trace_levels_1(spec);
    if (r != TR_OK) {
      log_trace_err(QORD_POS, r, spec);
      return;
    }
  }
  // Tested only after the loop, because applying the specs is what sets this byte.
  if (trace_levels[TRC_MSGS]) msgtrace_open();
}

int trc_set_level(const char* spec) {
  if (std::strcmp(spec, "regs") == 0) {
    if (qord_hook.dump_reg_events) qord_hook.dump_reg_events();
  } else if (std::strcmp(spec, "olists") == 0) {
    if (qord_hook.dump_obsv_lists) qord_hook.dump_obsv_lists();
  } else if (std::strcmp(spec, "dcfgs") == 0) {
    if (qord_hook.dump_cached_tables) qord_hook.dump_cached_tables();
  } else if (std::strncmp(spec, "prm", 3) == 0) {
    const char* eq = std::strchr(spec, '=');
    // A bare "prm" passes 0 here, whereas at start-up it passes 1.
    int n = eq ? std::atoi(eq + 1) : 0;
    if (qord_hook.prm_trace) qord_hook.prm_trace(n);
  }
  std::string cat = spec;
  std::string rest;
  // The level part keeps its "=", so only the name is replaced: "all=3" becomes "_VKD:*=3".
  if (size_t eq = cat.find('='); eq != std::string::npos) {
    rest = cat.substr(eq);
    cat.resize(eq);
  }
  bool all = cat == "all", all_but_msgs = cat == "all_but_msgs";
  if (all || all_but_msgs) cat = "*";
  std::string full = std::string(kComp) + ":" + cat + rest;
  if (full.size() > 31) full.resize(31);
  int r = tr_set_trace_levels_1(full.c_str());
  if (r != TR_OK) return r;
  // These exceptions must follow the wildcard, which has just set iolists and msgs along with the
  // others.
  if (all || all_but_msgs) tr_set_trace_levels_1("_VKD:iolists=0");
  if (all_but_msgs) tr_set_trace_levels_1("_VKD:msgs=0");
  if (trace_levels[TRC_MSGS]) {
    if (!msgtrace_suspended) msgtrace_open();
  } else if (msgtrace_fd >= 0) {
    msgtrace_close();
    tr_record_printf_1(kComp, "Close msg trc file\n");
  }
  return 0;
}

void trc_suspend() {
  msgtrace_suspended = true;
  msgtrace_close();
}

void trc_restore() {
  msgtrace_suspended = false;
  // The level is read afresh, so a change to msgs during the suspension takes effect here.
  if (trace_levels[TRC_MSGS]) msgtrace_open();
}

// ---- message trace -----------------------------------------------------------------------

namespace {

// Zeroes n bytes at an offset relative to the element, cut to the end of the element and of the
// message. With elem 40, elem_len 60, off 48, n 100 and len 120, start is 88 and limit 100, so
// bytes 88 to 99 are cleared.
void mask_range(uint8_t* msg, uint32_t len, uint32_t elem, uint32_t elem_len, int32_t off,
                uint32_t n) {
  if (off < 0 || n == 0) return;
  // The sums are 64-bit so that large 32-bit offsets and lengths cannot wrap round to a small
  // position.
  uint64_t start = uint64_t(elem) + uint32_t(off);
  uint64_t end = start + n;
  uint64_t limit = uint64_t(elem) + elem_len;
  if (limit > len) limit = len;
  if (start >= limit) return;
  if (end > limit) end = limit;
  std::memset(msg + start, 0, size_t(end - start));
}

}  // namespace

// Works in place, so the caller passes a copy. The message holds an element count at byte 24 and,
// from byte 28, one 32-bit offset per element, counted from the message start. Each element begins
// with its length and its command code.
void msgtrace_mask_tokens(uint32_t type, uint8_t* msg, uint32_t len) {
  if ((type != XCB_CLNTCMD && type != XCB_CLNTRSP) || len < 32) return;
  uint32_t count = qk::get_h32(msg + 24);
  // The division bounds the count without overflow: a 40-byte message has room for at most 3
  // offsets.
  if (count == 0 || count > (len - 28) / 4) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t off = qk::get_h32(msg + 28 + 4 * i);
    if (off > len || len - off < 12) continue;
    uint32_t elen = qk::get_h32(msg + off);
    uint32_t code = qk::get_h32(msg + off + 4) & qorp::kCodeIndexMask;
    // The authenticate command and its answer carry the tokens.
    if (code != (qorp::kCmdAuthenticate & qorp::kCodeIndexMask)) continue;
    // The token's offset and length form an 8-byte pair, at byte 32 of a command element and byte
    // 56 of a response element.
    uint32_t at = type == XCB_CLNTCMD ? 32 : 56;
    if (len - off < at + 8) continue;
    int32_t toff = int32_t(qk::get_h32(msg + off + at));
    uint32_t tlen = qk::get_h32(msg + off + at + 4);
    mask_range(msg, len, off, elen, toff, tlen);
  }
}

void dump_msg_iov(uint32_t type, uint32_t flags, uint32_t id, const struct iovec* iov, int n) {
  if (msgtrace_fd < 0) return;
  uint64_t msg_len = 0;
  for (int i = 0; i < n; ++i) msg_len += iov[i].iov_len;
  ++msgtrace_seqno;
  // The same sequence number goes into the ordinary trace and the file header, so the two can be
  // matched.
  tr_record_values_32_1(kComp, 335, msgtrace_seqno, type);
  uint8_t hdr[QOR_TRACE_MSG_HDR_LEN];
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  qk::put_h32(hdr + 0, QOR_TRACE_MSG_MAGIC);
  qk::put_h32(hdr + 4, msgtrace_seqno);
  // The recorded length includes the header: a 100-byte message is written as 132.
  qk::put_h32(hdr + 8, uint32_t(msg_len + QOR_TRACE_MSG_HDR_LEN));
  qk::put_h32(hdr + 12, type);
  qk::put_h32(hdr + 16, flags);
  qk::put_h32(hdr + 20, id);
  qk::put_h32(hdr + 24, uint32_t(tv.tv_sec));
  qk::put_h32(hdr + 28, uint32_t(tv.tv_usec));

  // Client messages are copied whole so their tokens can be masked without touching the
  // buffers that are being sent or processed.
  std::vector<uint8_t> copy;
  std::vector<struct iovec> v;
  v.push_back({hdr, sizeof hdr});
  if (type == XCB_CLNTCMD || type == XCB_CLNTRSP) {
    copy.reserve(size_t(msg_len));
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
      copy.insert(copy.end(), p, p + iov[i].iov_len);
    }
    msgtrace_mask_tokens(type, copy.data(), uint32_t(copy.size()));
    if (!copy.empty()) v.push_back({copy.data(), copy.size()});
  } else {
    for (int i = 0; i < n; ++i)
      if (iov[i].iov_len) v.push_back(iov[i]);
  }
  uint64_t written = 0;
  for (size_t at = 0; at < v.size();) {
    // writev takes a limited number of pieces, 1024 on Linux, so 2050 pieces go out as 1024, 1024
    // and 2.
    int cnt = int(v.size() - at > 1024 ? 1024 : v.size() - at);
    size_t asked = 0;
    for (int i = 0; i < cnt; ++i) asked += v[at + size_t(i)].iov_len;
    ssize_t w = writev(msgtrace_fd, v.data() + at, cnt);
    if (w < 0 || size_t(w) < asked) return;  // the record is lost; nothing more is said
    written += uint64_t(w);
    at += size_t(cnt);
  }
  QORD_ASSERT(written == msg_len + QOR_TRACE_MSG_HDR_LEN, uint32_t(written), uint32_t(msg_len),
              "message trace record length");
}

void dump_msg(const qord_xcb* xcb, uint32_t id) {
  // Repeats the test in dump_msg_iov to avoid building the vector while the file is closed.
  if (msgtrace_fd < 0) return;
  std::vector<struct iovec> v;
  for (unsigned i = 0; i < xcb->slots_used; ++i)
    if (xcb->slots[i].len) v.push_back({xcb->slots[i].buf, xcb->slots[i].len});
  dump_msg_iov(xcb->kind, xcb->flags, id, v.data(), int(v.size()));
}
