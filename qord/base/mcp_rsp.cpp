// Error-data records, response messages, command buffers and the command-group header.
#include <nl_types.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_msg.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/pmsg/rmp_layout.h"
#include "qord/base/base_client.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Builds the answers that go to clients and peer daemons, and the command buffers of tracking
// blocks. An error becomes a self-contained record of catalog text and typed arguments, which the
// response makers measure and then copy into a buffer of the session's pending block. Completing
// that block adds a header and queues it for writing, or hands it over whole when the session is a
// peer, which is marked by fd -1. Commands gather in the tracking block's cmd_buf in the same way,
// and the group header must be made last because it records their number and lengths.
static const char qord_src_version[] = "1.4";

// Head of a ring of sessions linked through dq_next; null when the ring is empty.
cci_conn* delayed_response_queue;
// Upper limit, 64 MiB, on the bytes waiting in one session's write queue; a session that goes
// beyond it is closed.
uint64_t cci_max_queued_output = 64u << 20;

namespace {

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

// qord's catalog in a client's locale, opened at its first text and kept for the daemon's life,
// as the catalog of its own locale is. Most sessions' first commands bring an error detail (a
// command that asks a given name's definition of both kinds is refused the kind the name is
// not), and each one opened the catalog anew: a file search, a map and, at the close, an unmap
// that every processor that ran one of qord's threads takes part in, all before the commands
// after it were routed. A few locales are kept; for others (*kept false) the caller closes it.
nl_catd own_catalog(const char* locale, bool* kept) {
  struct Kept {
    std::string locale;
    nl_catd cat;
  };
  static std::mutex mu;
  // Never destroyed: the catalogs stay open (and reachable) until the process ends.
  static auto* table = new std::vector<Kept>();
  constexpr size_t kLocalesKept = 8;
  // Held across the open as well, so two threads that bring the same new locale cannot both open
  // and store it.
  std::lock_guard<std::mutex> g(mu);
  for (const Kept& k : *table) {
    if (k.locale == locale) {
      *kept = true;
      return k.cat;
    }
  }
  // A failed open is not stored, so the next text in that locale tries again. The caller then gets
  // -1 with *kept false and must not close it.
  nl_catd c = cat_open_loc_cat(locale, "qk_qor.cat");
  *kept = c != reinterpret_cast<nl_catd>(-1) && table->size() < kLocalesKept;
  if (*kept) table->push_back({locale, c});
  return c;
}

// A catalog text in a locale (null: the daemon's own catalog), copied before the catalog closes.
std::string qord_text(const char* locale, int msg_no) {
  if (locale == nullptr) return cat_msg(msg_no);
  bool kept = false;
  nl_catd c = own_catalog(locale, &kept);
  std::string t = cu_msgtbl_get_1(c, &cu_msgset_qord_set, msg_no);
  if (!kept && c != reinterpret_cast<nl_catd>(-1)) cu_catclose_1(c);
  return t;
}

// One argument while a record is being built. Strings are copied into str, so they no longer
// depend on the caller's memory; their value field stays unused, because the record stores an
// offset instead.
struct ced_arg {
  uint32_t type;
  uint64_t value;
  std::string str;
};

// Makes the record in one allocation: the head, 16 bytes for each argument, the text, then the
// string arguments, each text ending in a zero byte. The head holds the body length, the text's
// offset and the argument count, and offsets count from the end of the head. With the text "Bad",
// one integer and the string "ab", the body is 32 + 4 + 3 = 39 bytes, the text lies at 32 and the
// string at 36. The caller releases the record with free().
uint8_t* build_ced(const std::string& text, const std::vector<ced_arg>& args) {
  QORD_ASSERT(args.size() <= CED_MAX_ARGS, uint32_t(args.size()), 0, "error record arguments");
  uint32_t n = uint32_t(args.size());
  uint32_t body = 16 * n + uint32_t(text.size()) + 1;
  for (const ced_arg& a : args)
    if (a.type == CED_ARG_STRING) body += uint32_t(a.str.size()) + 1;
  auto* r = static_cast<uint8_t*>(qord_malloc_clear(CED_HEAD + body));
  qk::put_h32(r, body);
  qk::put_h32(r + 4, 16 * n);
  qk::put_h32(r + 8, n);
  uint32_t at = 16 * n;  // from the end of the head
  std::memcpy(r + CED_HEAD + at, text.c_str(), text.size() + 1);
  at += uint32_t(text.size()) + 1;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* slot = r + CED_HEAD + 16 * i;
    qk::put_h32(slot, args[i].type);
    if (args[i].type == CED_ARG_STRING) {
      qk::put_h64(slot + 8, at);
      std::memcpy(r + CED_HEAD + at, args[i].str.c_str(), args[i].str.size() + 1);
      at += uint32_t(args[i].str.size()) + 1;
    } else {
      qk::put_h64(slot + 8, args[i].value);
    }
  }
  return r;
}

}  // namespace

// ---- error-data records ------------------------------------------------------------------------

namespace {

// Takes one variable argument for each letter of fmt, so letters and arguments must agree in order
// and type; one mismatch spoils the arguments after it too. A null fmt means no arguments, and a
// null string becomes an empty one.
std::vector<ced_arg> ced_args(int msg_no, const char* fmt, va_list ap) {
  std::vector<ced_arg> args;
  for (const char* f = fmt ? fmt : ""; *f; ++f) {
    ced_arg a{};
    switch (*f) {
      case 'i':
        a.type = CED_ARG_INT;
        // Going through uint32_t keeps the sign from spreading into the upper half: -1 is stored
        // as 0x00000000FFFFFFFF.
        a.value = uint64_t(uint32_t(va_arg(ap, int)));
        break;
      case 'L':
        a.type = CED_ARG_LONG_LONG;
        a.value = uint64_t(va_arg(ap, long long));
        break;
      case 's': {
        a.type = CED_ARG_STRING;
        const char* s = va_arg(ap, const char*);
        a.str = s ? s : "";
        break;
      }
      default:
        log_assert(QORD_POS, uint32_t(*f), uint32_t(msg_no), "mcp_make_ced: format letter");
    }
    args.push_back(std::move(a));
  }
  QORD_ASSERT(args.size() <= CED_MAX_ARGS, uint32_t(args.size()), uint32_t(msg_no),
              "mcp_make_ced: arguments");
  return args;
}

}  // namespace

// Uses up ap but does not end it; va_end stays with the caller, as in mcp_make_ced.
uint8_t* mcp_vmake_ced(const char* locale, int msg_no, const char* fmt, va_list ap) {
  return build_ced(qord_text(locale, msg_no), ced_args(msg_no, fmt, ap));
}

uint8_t* mcp_make_ced_with_cause(const char* locale, int msg_no, const std::string& cause,
                                 const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vector<ced_arg> args = ced_args(msg_no, fmt, ap);
  va_end(ap);
  std::string text = qord_text(locale, msg_no);
  for (char ch : cause) {
    text += ch;
    // The record's text is a format for its arguments, so a percent sign in the cause is doubled
    // to come out as itself: "50% full" is stored as "50%% full".
    if (ch == '%') text += '%';
  }
  return build_ced(text, args);
}

std::string mcp_text(const char* locale, int msg_no) { return qord_text(locale, msg_no); }

uint8_t* mcp_make_ced(const char* locale, int msg_no, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  uint8_t* r = mcp_vmake_ced(locale, msg_no, fmt, ap);
  va_end(ap);
  return r;
}

// Rebuilds a library error as a record in the client's locale. The error's default text is used
// when it names no catalog, the catalog does not open or the message is not in it; a null locale
// means the daemon's own. The error itself is only read and stays with the caller.
uint8_t* mcp_make_ced_from_cu_error(const char* locale, const cu_error_t* e) {
  QORD_ASSERT(e != nullptr, 0, 0, "mcp_make_ced_from_cu_error");
  std::string text = e->cu_msg_default ? e->cu_msg_default : "";
  if (e->cu_msg_cat && e->cu_msg_cat[0]) {
    nl_catd c = locale ? cat_open_loc_cat(locale, e->cu_msg_cat)
                       : cu_catopen_1(nullptr, e->cu_msg_cat, NL_CAT_LOCALE);
    if (c != reinterpret_cast<nl_catd>(-1)) {
      // The result has to be copied into the string before the close, since it may point into the
      // catalog.
      text = cu_catgets_1(c, e->cu_msg_set, e->cu_msg_num, text.c_str());
      cu_catclose_1(c);
    }
  }
  QORD_ASSERT(e->cu_arg_cnt <= CED_MAX_ARGS, e->cu_arg_cnt, 0, "cu error arguments");
  std::vector<ced_arg> args;
  for (uint32_t i = 0; i < e->cu_arg_cnt; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    ced_arg c{};
    c.type = uint32_t(a.cu_arg_type);
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_CHAR_STR:
        c.str = a.cu_arg_value.cu_arg_char_str ? a.cu_arg_value.cu_arg_char_str : "";
        break;
      case CU_ERROR_ARG_VOID_PTR:
        log_assert(QORD_POS, i, 0, "cu error pointer argument");
      default: {
        uint64_t v;
        // Copies the value's raw eight bytes whatever the argument type; the type word beside it
        // tells the reader how to take them.
        std::memcpy(&v, &a.cu_arg_value, sizeof v);
        c.value = v;
        break;
      }
    }
    args.push_back(std::move(c));
  }
  return build_ced(text, args);
}

// Full size in bytes, head included, for copying a record; 0 for null.
uint32_t ced_size(const uint8_t* ced) { return ced ? CED_HEAD + qk::get_h32(ced) : 0; }

// The pointer leads into the record, so it lasts only as long as the record does.
const char* ced_text(const uint8_t* ced) {
  if (!ced) return nullptr;
  return reinterpret_cast<const char*>(ced + CED_HEAD + qk::get_h32(ced + 4));
}

// ---- response messages --------------------------------------------------------------------------

constexpr uint32_t kMaxRspSlots = 32767;

// Hands out a zeroed buffer for one response and appends it to the session's pending block,
// starting a block if there is none. The block owns the buffer. The caller must fill it before
// asking for another one on this session, because that request can complete the block, and
// completion may queue, pass on or free it.
uint8_t* mcp_get_next_rsp_buf(cci_conn* s, uint32_t size, uint32_t expected, uint8_t order) {
  QORD_ASSERT(s != nullptr && std::memcmp(s->tag, "BCCL", 4) == 0, 0, 0, "response: session");
  // The message header carries one byte order for all its responses, so a change of order closes
  // the current message. Peer blocks get no such header here and are left to grow.
  if (s->pending && s->pending_order != order && s->fd != -1) mcp_complete_response(s);
  if (!s->pending) {
    // Two slots are added for the signature and the header, with a minimum of three in all: an
    // expected count of 0 or 1 gives 3, and 10 gives 12.
    uint32_t cap = expected + 2 > kMaxRspSlots ? kMaxRspSlots : expected + 2;
    qord_xcb* x = alloc_xcb(nullptr, int(cap < 3 ? 3 : cap), 0);
    x->kind = s->fd == -1 ? XCB_PEERRSP : XCB_CLNTRSP;
    x->owner = s;
    x->slots_used = 2;  // the signature blocks and the header come at completion
    s->pending = x;
    s->pending_order = order;
    // The flags keep a session from being linked twice; one already on the delayed queue is
    // completed from there.
    if (!(s->flags & (CCI_F_ON_RSPQ | CCI_F_ON_DELAYQ))) {
      s->flags |= CCI_F_ON_RSPQ;
      qord_enqueue(&response_queue, &s->rsp_link);
    }
  }
  qord_xcb* x = s->pending;
  if (x->slots_used == x->slot_cap) {
    if (uint32_t(x->slot_cap) + 5 > kMaxRspSlots) {
      // A transfer block holds at most 32767 buffers: the rest goes in the next message.
      mcp_complete_response(s);
      // The completed block is no longer pending, so this call starts a fresh one and goes no
      // deeper.
      return mcp_get_next_rsp_buf(s, size, expected, order);
    }
    // Growing may move the block, so the session's pointer has to follow it.
    s->pending = x = realloc_xcb(x, 1);
  }
  qord_xcb_slot& slot = x->slots[x->slots_used++];
  slot.buf = static_cast<uint8_t*>(qord_malloc_clear(size));
  slot.owned_size = size;
  slot.len = size;
  return slot.buf;
}

namespace {

// Lays out the error part of a response (arguments, text, strings, error-capture id) from the
// fixed size on; returns the total size (8-aligned) and fills `rsp` when given.
uint32_t error_part(uint8_t* rsp, uint32_t fixed, const uint8_t* ced, const char* ffdc) {
  uint32_t at = fixed;
  if (ced) {
    uint32_t n = qk::get_h32(ced + 8);
    uint32_t text_off = qk::get_h32(ced + 4);
    uint32_t body = qk::get_h32(ced);
    const uint8_t* b = ced + CED_HEAD;
    uint32_t args_at = at;
    at += 16 * n;
    uint32_t text_at = at;
    const char* text = reinterpret_cast<const char*>(b + text_off);
    // The search for the end of the text stops at the end of the record's body, even if no zero
    // byte is found.
    uint32_t tlen = uint32_t(strnlen(text, body - text_off)) + 1;
    at += tlen;
    if (rsp) {
      // Only the characters are copied; the closing zero byte is already there because the buffer
      // was handed out cleared.
      std::memcpy(rsp + text_at, text, tlen - 1);
      qk::put_h32(rsp + qorp::kRspMsg, text_at);
      qk::put_h32(rsp + qorp::kRspArgs, n ? args_at : qorp::kNone);
      qk::put_h32(rsp + qorp::kRspArgCount, n);
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* slot = b + 16 * i;
      uint32_t type = qk::get_h32(slot);
      uint64_t value = qk::get_h64(slot + 8);
      if (type == CED_ARG_STRING) {
        // An offset outside the body yields an empty string instead of a read beyond the record.
        const char* str = value < body ? reinterpret_cast<const char*>(b + value) : "";
        uint32_t slen = uint32_t(strnlen(str, value < body ? body - uint32_t(value) : 0)) + 1;
        if (rsp) {
          std::memcpy(rsp + at, str, slen - 1);
          // Record offsets count from the end of its head, response offsets from the start of the
          // response, so the stored value is replaced by the new place.
          value = at;
        }
        at += slen;
      }
      if (rsp) {
        qk::put_h32(rsp + args_at + 16 * i, type);
        qk::put_h64(rsp + args_at + 16 * i + 8, value);
      }
    }
  }
  if (ffdc && ffdc[0]) {
    at = align8(at);
    uint32_t flen = uint32_t(std::strlen(ffdc)) + 1;
    if (rsp) {
      std::memcpy(rsp + at, ffdc, flen);
      qk::put_h32(rsp + qorp::kRspFfdc, at);
    }
    at += flen;
  }
  return align8(at);
}

// Marks each optional part as absent, with kNone for its offset and 0 for its length or count. It
// has to run before the data, error part and trailer are written, since it would wipe out the
// offsets they set.
void put_head(uint8_t* r, uint32_t len, uint32_t code, uint32_t id, uint8_t version,
              uint32_t error) {
  qk::put_h32(r + qorp::kRspLength, len);
  qk::put_h32(r + qorp::kRspCode, code);
  qk::put_h32(r + qorp::kRspId, id);
  qk::put_h32(r + qorp::kRspComplete, 0);
  qk::put_h32(r + qorp::kRspRegId, qorp::kNone);
  qk::put_h32(r + qorp::kRspDataOff, qorp::kNone);
  qk::put_h32(r + qorp::kRspDataLen, 0);
  qk::put_h32(r + qorp::kRspV16, version == 16 ? 0 : qorp::kNone);
  qk::put_h32(r + qorp::kRspError, error);
  qk::put_h32(r + qorp::kRspFfdc, qorp::kNone);
  qk::put_h32(r + qorp::kRspMsg, qorp::kNone);
  qk::put_h32(r + qorp::kRspArgs, qorp::kNone);
  qk::put_h32(r + qorp::kRspArgCount, 0);
  qk::put_h32(r + qorp::kRspTrailer, qorp::kNone);
}

// Ends a response to a peer. Without a tracking block the index is kNone and the sequence 0, so
// the answer names no sender's block.
void put_trailer(uint8_t* r, uint32_t at, const ctb* b, uint32_t extra, int flag) {
  qk::put_h32(r + qorp::kRspTrailer, at);
  // A peer's block names the sender's send-message block it answers.
  qk::put_h32(r + at, b ? b->origin_index : qorp::kNone);
  qk::put_h32(r + at + 4, b ? b->origin_seq : 0);
  qk::put_h32(r + at + 8, extra);
  qk::put_h16(r + at + 12, uint16_t(flag ? 1 : 0));
  qk::put_h16(r + at + 14, 0);
}

}  // namespace

// Builds a response that the daemon itself gives. The buffer is sized first, then filled with
// head, error part and, for a peer, trailer; flag and extra travel only in that trailer. The error
// record is copied, so it stays with the caller. The returned buffer is still pending, which lets
// the caller fill in the fields between the head and the fixed size.
uint8_t* mcprsp_d_common(cci_conn* s, uint8_t version, const ctb* b, uint32_t code, uint32_t id,
                         uint32_t expected, uint32_t fixed, uint32_t error, const char* ffdc,
                         const uint8_t* ced, int flag, uint32_t extra) {
  QORD_ASSERT(fixed % 8 == 0 && fixed >= qorp::kRspHeadSize, fixed, code, "response fixed size");
  bool peer = s->fd == -1;
  uint32_t size = error_part(nullptr, fixed, ced, ffdc);
  uint32_t trailer_at = size;
  if (peer) size += qorp::kRspTrailerSize;
  uint8_t* r = mcp_get_next_rsp_buf(s, size, expected, qorp::kOrderLittle);
  put_head(r, size, code, id, version, error);
  error_part(r, fixed, ced, ffdc);
  if (peer) put_trailer(r, trailer_at, b, extra, flag);
  return r;
}

// Builds the response for a manager's answer: the fixed part, the manager's data, then the error
// part. An error code of 0 or a null err gives no text or arguments, though an error-capture id is
// still passed on when err has one.
uint8_t* mcprsp_rm_common(const ctb* b, uint32_t code, uint32_t id, uint32_t fixed,
                          uint32_t pending, const mcp_rm_error* err, uint16_t rsp_word,
                          uint16_t rsp_flags, const uint8_t* data, uint32_t data_len) {
  QORD_ASSERT(b && b->session, 0, 0, "manager response without a session");
  cci_conn* s = b->session;
  // The manager's message in the client's locale, with the manager's default text behind it.
  std::string text;
  if (err && err->code != 0) {
    text = err->default_text ? err->default_text : "";
    if (err->catalog && err->catalog[0]) {
      nl_catd c = cat_open_loc_cat(b->locale_name, err->catalog);
      if (c != reinterpret_cast<nl_catd>(-1)) {
        text = cu_catgets_1(c, int(err->set), int(err->number), text.c_str());
        cu_catclose_1(c);
      }
    }
  }
  std::vector<ced_arg> args;
  if (err && err->code != 0) {
    // The manager's count is cut to the limit here because build_ced asserts on anything larger.
    uint32_t n = err->arg_count > CED_MAX_ARGS ? CED_MAX_ARGS : err->arg_count;
    for (uint32_t i = 0; i < n; ++i) {
      ced_arg a{};
      a.type = uint32_t(err->args[i].cu_arg_type);
      if (a.type == CED_ARG_STRING) {
        const char* t = err->args[i].cu_arg_value.cu_arg_char_str;
        a.str = t ? t : "";
      } else {
        std::memcpy(&a.value, &err->args[i].cu_arg_value, sizeof a.value);
      }
      args.push_back(std::move(a));
    }
  }
  uint8_t* ced = err && err->code != 0 ? build_ced(text, args) : nullptr;
  bool peer = s->fd == -1;
  // The error part starts on a multiple of 8 after the data: a fixed size of 64 with 10 bytes of
  // data puts it at 80.
  uint32_t at = align8(fixed + data_len);
  uint32_t size = error_part(nullptr, at, ced, err ? err->ffdc : nullptr);
  uint32_t trailer_at = size;
  if (peer) size += qorp::kRspTrailerSize;
  uint8_t* r = mcp_get_next_rsp_buf(s, size, 1, qorp::kOrderLittle);
  put_head(r, size, code, id, b->version, err ? err->code : 0);
  if (data && data_len) {
    std::memcpy(r + fixed, data, data_len);
    qk::put_h32(r + qorp::kRspDataOff, fixed);
    qk::put_h32(r + qorp::kRspDataLen, data_len);
  }
  error_part(r, at, ced, err ? err->ffdc : nullptr);
  // The flag needs both bit 0 of rsp_flags and nothing pending: with that bit set, pending 2 gives
  // 0 and pending 0 gives 1.
  if (peer) put_trailer(r, trailer_at, b, rsp_word, (rsp_flags & 1) && pending == 0);
  // The record served only as a source for error_part, which has copied what it needs.
  std::free(ced);
  return r;
}

// Tells a peer that its command has moved: an ordinary response without error, patched afterwards
// with the completion mark, the redirect bit and the node id. The patching works because the
// buffer is still pending, so nothing may complete the session's block in between.
void mcprsp_peer_moved(const ctb* b, int slot, uint32_t code, uint32_t entry, uint64_t node_id) {
  QORD_ASSERT(b && b->session && b->session->fd == -1, 0, 0, "moved answer without a peer");
  uint8_t* r = mcprsp_d_common(b->session, b->version, b, code, b->slots[slot].cmd_id, 1,
                               qorp::kRspHeadSize, 0, nullptr, nullptr, 1, entry);
  qk::put_h32(r + qorp::kRspComplete, 1);
  uint32_t at = qk::get_h32(r + qorp::kRspTrailer);
  // Combining with the old value keeps the flag bits already set in the trailer.
  qk::put_h16(r + at + qorp::kTrlFlags,
              uint16_t(qk::get_h16(r + at + qorp::kTrlFlags) | qorp::kTrlRedirect));
  qk::put_h64(r + at + qorp::kTrlNodeId, node_id);
}

namespace {

// A client that stopped reading is closed on the next pass (not inside whoever is answering).
void close_overloaded(uintptr_t lcid, uintptr_t unique) {
  mcpx_close_session(uint16_t(lcid), uint32_t(unique));
}

}  // namespace

void mcp_complete_response(cci_conn* s) {
  qord_xcb* x = s->pending;
  if (!x) return;
  // Detached before anything else, so a response made from here on starts a new block and this one
  // is not completed twice.
  s->pending = nullptr;
  // A session being closed gets no more output; its block is dropped.
  if (s->flags & CCI_F_CLOSING) {
    free_xcb(x);
    return;
  }
  if (s->fd == -1) {
    // The callback takes over the block; without one it has to be freed here.
    if (base_up().peer_response)
      base_up().peer_response(s, x);
    else
      free_xcb(x);
    return;
  }
  uint32_t count = x->slots_used - 2;
  uint32_t hlen = qorp::rsp_hdr_len(count);
  uint8_t* h = static_cast<uint8_t*>(qord_malloc_clear(hlen));
  x->slots[1].buf = h;
  x->slots[1].owned_size = hlen;
  x->slots[1].len = hlen;
  uint32_t total = hlen;
  for (uint32_t i = 2; i < x->slots_used; ++i) total += x->slots[i].len;
  // Sequence numbers run from 1 to 0xFFFFFFFF and then return to 1, so 0 is not used again after a
  // wrap.
  s->rsp_seq = s->rsp_seq == 0xFFFFFFFF ? 1 : s->rsp_seq + 1;
  qk::put_h32(h + qorp::kHdrTotalLen, total);
  h[qorp::kHdrVersion] = uint8_t(s->version ? s->version : qorp::kVersionImplicit);
  h[qorp::kHdrOrder] = s->pending_order;
  h[qorp::kHdrByte6] = 1;
  h[qorp::kHdrByte7] = 0;
  qk::put_h32(h + qorp::kHdrMagic, qorp::kMagic);
  qk::put_h16(h + qorp::kHdrMark, qorp::kRspMark);
  qk::put_h16(h + qorp::kHdrFlags, 0);
  qk::put_h32(h + qorp::kHdrSeq, s->rsp_seq);
  qk::put_h32(h + qorp::kHdrLen, hlen);
  qk::put_h32(h + qorp::kHdrCount, count);
  // Offsets count from the start of the header: with a header of 48 bytes and responses of 80 and
  // 96, they are 48 and 128, and the total is 224.
  uint32_t off = hlen;
  for (uint32_t i = 0; i < count; ++i) {
    qk::put_h32(h + qorp::kHdrOffsets + 4 * i, off);
    off += x->slots[2 + i].len;
  }
  x->total_len = total;
  // Comes after the last header field is written in host order and before signing, so that the
  // signing step sees the header as it will be sent.
  if ((s->pending_order & 3) != qorp::kOrderLittle) {
    int rc = qk_pmsg_convert_qorcp_hdr_1(h, hlen, count);
    QORD_ASSERT(rc == 0, uint32_t(rc), count, "qk_pmsg_convert_qorcp_hdr_1");
    qk::put_h32(h, qk::bswap32(qk::get_h32(h)));
  }
  // A message that cannot be signed is dropped, not sent unsigned; its sequence number stays used.
  if ((s->flags & CCI_F_PROTECT) && !mcpx_sign_message(s, x)) {
    free_xcb(x);
    return;
  }
  if (s->wq.tail)
    s->wq.tail->next = x;
  else
    s->wq.head = x;
  s->wq.tail = x;
  s->wq_bytes += x->total_len;
  if (s->wq_bytes > cci_max_queued_output && !(s->flags & CCI_F_CLOSING)) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_204, int(CCI_BAD_OUTPUT));
    // Setting the flag at once makes later completions drop their blocks, so the queue stops
    // growing and the close is scheduled only once.
    s->flags |= CCI_F_CLOSING;
    // Passes the session's two numbers instead of a pointer, since the session may be gone when
    // the action runs.
    sched_action2(close_overloaded, s->lcid, s->unique, 0);
  }
}

// Completes whatever the sessions on both queues have pending. It does not unlink them, so the
// queues must be emptied elsewhere; a session without a pending block costs nothing.
void mcp_complete_response_queue() {
  for (qord_qlink* l = response_queue.head; l; l = l->next) {
    cci_conn* c = qord_container_of(l, cci_conn, rsp_link);
    if (!(c->flags & CCI_F_FREE_ON_RSPQ)) mcp_complete_response(c);
  }
  if (cci_conn* first = delayed_response_queue) {
    cci_conn* c = first;
    do {
      // The link is read before completion, and the loop compares with the current head each time,
      // so the walk does not rely on c staying in the ring.
      cci_conn* next = c->dq_next;
      if (c->pending) mcp_complete_response(c);
      c = next;
    } while (delayed_response_queue && c != delayed_response_queue);
  }
}

// ---- command buffers ----------------------------------------------------------------------------

uint8_t* mcp_get_next_cmd_buf(ctb* b, uint32_t size, uint32_t nslots) {
  // The first call fixes the block's size, so its nslots must cover all commands to come. Slot 0
  // is kept for the group header and the last slot for the selection text: 3 commands make 5
  // slots, with the commands in 1 to 3.
  if (!b->cmd_buf) {
    qord_xcb* x = alloc_xcb(nullptr, int(nslots + 2), 0);
    x->kind = XCB_CMDLIST;
    x->owner = b;
    x->slots_used = 1;
    b->cmd_buf = x;
  }
  qord_xcb* x = b->cmd_buf;
  // The extra 1 protects the last slot, which mcp_set_selection_buf fills.
  QORD_ASSERT(x->slots_used + 1u < x->slot_cap, x->slots_used, x->slot_cap,
              "mcp_get_next_cmd_buf: past the last entry");
  qord_xcb_slot& s = x->slots[x->slots_used++];
  s.buf = static_cast<uint8_t*>(qord_malloc_clear(size));
  s.owned_size = size;
  s.len = size;
  return s.buf;
}

// Like mcp_get_next_cmd_buf, but no slot is set aside for a header or a selection, so count is the
// exact number of buffers, with at least one slot made for a count of 0.
uint8_t* mcp_get_next_mcmd_buf(ctb* b, uint32_t size, uint32_t count) {
  if (!b->cmd_buf) {
    qord_xcb* x = alloc_xcb(nullptr, int(count ? count : 1), 0);
    x->kind = XCB_MCMDLST;
    x->owner = b;
    b->cmd_buf = x;
  }
  qord_xcb* x = b->cmd_buf;
  QORD_ASSERT(x->slots_used < x->slot_cap, x->slots_used, x->slot_cap,
              "mcp_get_next_mcmd_buf: past the last entry");
  qord_xcb_slot& s = x->slots[x->slots_used++];
  s.buf = static_cast<uint8_t*>(qord_malloc_clear(size ? size : 1));
  // An empty command still gets one byte, so it has a real buffer marked as owned, while its
  // length stays 0.
  s.owned_size = size ? size : 1;
  s.len = size;
  return s.buf;
}

// Stores a copy of the text, with its zero byte, in the slot kept free at the end, releasing any
// earlier copy. slots_used is not raised, so the text is neither counted nor measured as a command
// of the group.
void mcp_set_selection_buf(ctb* b, const char* text) {
  QORD_ASSERT(b->cmd_buf && b->cmd_buf->kind == XCB_CMDLIST, 0, 0, "selection without commands");
  qord_xcb_slot& s = b->cmd_buf->slots[b->cmd_buf->slot_cap - 1];
  if (s.owned_size) std::free(s.buf);
  size_t n = std::strlen(text) + 1;
  s.buf = static_cast<uint8_t*>(qord_malloc(n));
  std::memcpy(s.buf, text, n);
  s.owned_size = uint32_t(n);
  s.len = uint32_t(n);
}

// Puts the packet header into slot 0 once all the block's commands are there; the assertion on
// nslots refuses a partly filled group. The header holds the command count, the offset of each
// command and the locale. Calling it again replaces the earlier header.
void mcp_make_cmd_grp_pkt_hdr(ctb* b) {
  QORD_ASSERT(b->kind == CTB_K_RMCMD && b->cmd_buf, b->kind, 0, "command group header: kind");
  qord_xcb* x = b->cmd_buf;
  uint32_t c = uint32_t(x->slots_used) - 1;
  QORD_ASSERT(c == b->nslots, c, b->nslots, "command group header: slots");
  uint32_t hsize = rmp::cm_locale_off(c) + b->locale_len;
  // Summed in 64 bits, so that large commands cannot wrap the total below the limit it is checked
  // against.
  uint64_t total = hsize;
  for (uint32_t i = 1; i <= c; ++i) total += x->slots[i].len;
  QORD_ASSERT(total <= rmp::kMaxMessage, uint32_t(total), c, "command group too long");
  uint8_t* h = static_cast<uint8_t*>(qord_malloc_clear(hsize));
  qk::put_h32(h + rmp::kCmBlock, rmp::block_word(rmp::kKindCommand, uint32_t(total)));
  qk::put_h32(h + rmp::kCmCmdCount, c);
  qk::put_h32(h + rmp::kCmLocaleLen, b->locale_len);
  qk::put_h32(h + rmp::kCmMinusOne, 0xFFFFFFFF);
  qk::put_h32(h + rmp::kCmLocaleOff, rmp::cm_locale_off(c));
  // Commands follow the header without gaps: a header of 100 bytes with commands of 40 and 24
  // gives offsets 100 and 140 and a total of 164.
  uint32_t off = hsize;
  for (uint32_t i = 0; i < c; ++i) {
    qk::put_h32(h + rmp::kCmOffsets + rmp::kCmOffsetEntry * i, off);
    off += x->slots[1 + i].len;
  }
  if (b->locale_len) std::memcpy(h + rmp::cm_locale_off(c), b->locale, b->locale_len);
  if (x->slots[0].owned_size) std::free(x->slots[0].buf);
  x->slots[0].buf = h;
  x->slots[0].owned_size = hsize;
  x->slots[0].len = hsize;
  x->total_len = uint32_t(total);
}
