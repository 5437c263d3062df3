/*
 * Turns one raw trace record into readable lines. format_record first updates the per-file state,
 * then start_rec writes the prefix, body lays out the content by record type, and end_rec closes
 * the line and settles the thread's depth. Record text passes through ch, which takes out depth
 * markers and indents; the prefix goes through raw, which does neither. FileView carries
 * time-conversion data and thread depths from one record to the next, so a file's records must be
 * formatted in sequence.
 */
#include "tools/trcfmt/trc_output.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_time.h"
#include "platform/tr/tr_file.h"
#include "tools/trcfmt/trc_msg.h"
#include "tools/trcfmt/trc_template.h"

namespace trc {

using namespace qk::tr;

namespace {

// Bounded access to a record copy: fields beyond its end read as 0.
struct Rec {
  const uint8_t* p;
  uint32_t n;
  uint32_t u32(size_t off) const { return off + 4 <= n ? qk::get_h32(p + off) : 0; }
  uint16_t u16(size_t off) const { return off + 2 <= n ? qk::get_h16(p + off) : 0; }
  uint64_t u64(size_t off) const { return off + 8 <= n ? qk::get_h64(p + off) : 0; }
  // NUL-terminated text at off, or up to the end of the record.
  std::string str(size_t off) const {
    if (off >= n) return std::string();
    const void* z = memchr(p + off, 0, n - off);
    size_t len = z ? size_t(static_cast<const uint8_t*>(z) - (p + off)) : n - off;
    return std::string(reinterpret_cast<const char*>(p + off), len);
  }
  std::string component() const {
    char c[5] = {};
    if (n >= kRecComponent + kComponentLen) memcpy(c, p + kRecComponent, kComponentLen);
    return std::string(c, strnlen(c, 4));
  }
};

std::string without_final_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// cut_packed reports in `used` how many bytes the template's parameters took. What remains is
// dumped in hex after the text, unless has_rest holds for the template: of 12 bytes with 8 used,
// the last 4 are dumped.
void print_packed(Output& out, const Format& t, const uint8_t* data, size_t n, bool is64) {
  size_t used = 0;
  std::vector<Value> v = cut_packed(t, data, n, is64, used);
  format_parms(t, v, is64, out);
  if (used < n && !has_rest(t)) out.hex(data + used, n - used);
}

// Packed data of `count` bytes at `off`, bounded by the record.
void body_packed(Output& out, const Format& t, const Rec& r, size_t off, size_t count, bool is64) {
  // The offset is clamped before the count, so r.n - off cannot wrap. In a record of 40 bytes, off
  // 32 and count 16 yield 8 bytes.
  if (off > r.n) off = r.n;
  if (count > r.n - off) count = r.n - off;
  print_packed(out, t, r.p + off, count, is64);
}

// Each block is a 32-bit length followed by its bytes, and the next length starts at a multiple of
// 4 from the record's start: data from 40 to 45 puts it at 48. The blocks point into the record
// and must not outlive it.
std::vector<Block> data_blocks(const Rec& r) {
  std::vector<Block> b;
  uint32_t count = r.u32(kDataCount);
  size_t off = kDataBlocks;
  for (uint32_t i = 0; i < count; ++i) {
    // The stored count is only an upper limit: the walk ends where no further length fits, which
    // is also what happens after a block that had to be cut.
    if (off + 4 > r.n) break;
    uint32_t len = r.u32(off);
    off += 4;
    if (len > r.n - off) len = uint32_t(r.n - off);
    b.push_back({r.p + off, len});
    off += len;
    off = (off + 3) & ~size_t(3);
  }
  return b;
}

void body_data(Output& out, FileView& f, const PrintSettings& s, const Rec& r,
               const std::string& comp, uint32_t id) {
  std::vector<Block> blocks = data_blocks(r);
  const Format* t = s.raw ? nullptr : s.templates->find(comp, id, -1);
  size_t done = 0;
  if (t) {
    // Without parameters only the template's text is printed and done stays 0, so the loop below
    // starts at the first block. With 2 parameters and 5 blocks, done is 2 and blocks 2, 3 and 4
    // remain.
    if (t->params.empty()) {
      format_parms(*t, {}, f.is64, out);
    } else {
      format_parms(*t, cut_blocks(*t, blocks, f.is64), f.is64, out);
      done = std::min(t->params.size(), blocks.size());
    }
  } else {
    out.text(format(TRC_RAW_ID, {id}));
    out.ch('\n');
  }
  if (s.brief) return;
  for (size_t k = done; k < blocks.size(); ++k) {
    const Format* tk = s.raw ? nullptr : s.templates->find(comp, id, int(k));
    if (tk) {
      print_packed(out, *tk, blocks[k].data, blocks[k].size, f.is64);
    } else {
      out.text(format(TRC_RAW_BLOCK, {int(k)}));
      out.hex(blocks[k].data, blocks[k].size);
    }
  }
}

// Rebuilds the error package from the record and has the common utilities make the message from
// it. The package borrows pointers from the local strings and vectors, so these are sized before
// they are filled and must stay unchanged until cu_get_errmsg_1 has returned.
void body_error(Output& out, FileView&, const PrintSettings& s, const Rec& r,
                const std::string& comp, uint32_t id) {
  // Texts are stored as offsets from the record's start. Offset 0 or one beyond the record means
  // no text, and the flag tells that apart from an empty text.
  auto text_at = [&](size_t field, bool& has) {
    uint32_t off = r.u32(field);
    has = off != 0 && off < r.n;
    return has ? r.str(off) : std::string();
  };
  bool has_fn, has_file, has_qerb, has_cat, has_def;
  std::string fn = text_at(kErrFunctionOff, has_fn);
  std::string file = text_at(kErrFileOff, has_file);
  std::string qerb = text_at(kErrQerbOff, has_qerb);
  std::string cat = text_at(kErrCatalogOff, has_cat);
  std::string def = text_at(kErrDefaultOff, has_def);
  int errnum = int(r.u32(kErrNumber));
  int line = int(r.u32(kErrLine));

  // The package as the common utilities take it, pointing into copies of the record's texts.
  uint32_t nargs = r.u32(kErrArgCount);
  size_t room = r.n > kErrArgs ? (r.n - kErrArgs) / kErrArgSize : 0;
  // Limits the count to the argument slots that fit in the record, which also bounds the two
  // allocations below.
  if (nargs > room) nargs = uint32_t(room);
  std::vector<std::string> strs(nargs);
  std::vector<cu_error_arg_t> args(nargs);
  for (uint32_t i = 0; i < nargs; ++i) {
    size_t slot = kErrArgs + kErrArgSize * i;
    uint32_t type = r.u32(slot);
    cu_error_arg_t& a = args[i];
    a.cu_arg_type =
        type <= CU_ERROR_ARG_VOID_PTR ? cu_error_arg_type_t(type) : CU_ERROR_ARG_RESERVED;
    uint64_t v = r.u64(slot + 4);
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
        a.cu_arg_value.cu_arg_int = int(int64_t(v));
        break;
      case CU_ERROR_ARG_LONG:
        a.cu_arg_value.cu_arg_long = long(int64_t(v));
        break;
      case CU_ERROR_ARG_LONG_LONG:
        a.cu_arg_value.cu_arg_long_long = (long long)v;
        break;
      case CU_ERROR_ARG_DOUBLE:
        memcpy(&a.cu_arg_value.cu_arg_double, &v, 8);
        break;
      case CU_ERROR_ARG_CHAR_STR: {
        uint32_t off = uint32_t(v);
        strs[i] = off && off < r.n ? r.str(off) : std::string();
        // Offset 0 stays a null pointer, while a nonzero offset outside the record gives an empty
        // string.
        a.cu_arg_value.cu_arg_char_str = off ? strs[i].data() : nullptr;
        break;
      }
      case CU_ERROR_ARG_VOID_PTR:
        a.cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(uintptr_t(v));
        break;
      default:
        a.cu_arg_value.cu_arg_long_long = 0;
        break;
    }
  }
  cu_error_t e{};
  e.cu_error_id = errnum;
  e.cu_qerb_id = has_qerb ? qerb.data() : nullptr;
  e.cu_msg_cat = has_cat ? cat.data() : nullptr;
  e.cu_msg_set = int32_t(r.u32(kErrSet));
  e.cu_msg_num = int32_t(r.u32(kErrMsgNum));
  e.cu_msg_default = has_def ? def.data() : nullptr;
  e.cu_arg_cnt = nargs;
  e.cu_args = nargs ? args.data() : nullptr;
  char* msg = nullptr;
  bool has_msg = cu_get_errmsg_1(&e, &msg) == CU_OK && msg;
  cu_clear_error_1();
  std::string message = has_msg ? without_final_newline(msg) : std::string();
  cu_rel_errmsg_1(msg);

  const Format* t = s.raw ? nullptr : s.templates->find(comp, id, -1);
  if (t) {
    // The template takes its values by position: error number, function, line, file, message, qerb
    // id. Missing texts count as present but empty, so the positions hold.
    std::vector<Value> v(6);
    v[0].present = true, v[0].bits = uint64_t(int64_t(errnum));
    v[1].present = v[1].is_text = true, v[1].text = fn;
    v[2].present = true, v[2].bits = uint64_t(int64_t(line));
    v[3].present = v[3].is_text = true, v[3].text = file;
    v[4].present = v[4].is_text = true, v[4].text = message;
    v[5].present = v[5].is_text = true, v[5].text = qerb;
    format_parms(*t, v, false, out);
    return;
  }
  out.text(format(TRC_RAW_ID, {id}));
  out.text(format(TRC_RAW_ERROR, {errnum, fn, line, file}));
  out.ch('\n');
  if (has_msg) {
    out.text(format(TRC_RAW_MESSAGE, {message}));
    out.ch('\n');
  }
  if (has_qerb) {
    out.text(format(TRC_RAW_QERBID, {qerb}));
    out.ch('\n');
  }
}

void body(Output& out, FileView& f, const PrintSettings& s, const Rec& r) {
  uint16_t type = r.u16(kRecType);
  std::string comp = r.component();
  uint32_t id = r.u32(kRecId);
  auto tpl = [&](uint32_t tid) -> const Format* {
    return s.raw ? nullptr : s.templates->find(comp, tid, -1);
  };
  switch (type) {
    case kTypeId:
      if (const Format* t = tpl(id)) {
        format_parms(*t, {}, f.is64, out);
      } else {
        out.text(format(TRC_RAW_ID, {id}));
        out.ch('\n');
      }
      break;
    case kTypeText:
      out.ch(' ');
      // A text record has its text where the others keep the id, so the id read above is not used
      // here.
      out.text(without_final_newline(r.str(kRecId)));
      out.ch('\n');
      break;
    case kTypeData:
      body_data(out, f, s, r, comp, id);
      break;
    case 4:
    case 6:
      if (const Format* t = tpl(id))
        body_packed(out, *t, r, kRecPayload, 4, f.is64);
      else
        out.text(format(TRC_RAW_VAL32, {id, r.u32(32)}));
      break;
    case 5:
    case 7:
      if (const Format* t = tpl(id))
        body_packed(out, *t, r, kRecPayload, 8, f.is64);
      else
        out.text(format(TRC_RAW_VALS32, {id, r.u32(32), r.u32(36)}));
      break;
    case 8:
    case 10:
      if (const Format* t = tpl(id))
        body_packed(out, *t, r, kRecPayload, 8, f.is64);
      else
        out.text(format(TRC_RAW_VAL64, {id, (unsigned long long)r.u64(32)}));
      break;
    case 9:
    case 11:
      if (const Format* t = tpl(id))
        body_packed(out, *t, r, kRecPayload, 16, f.is64);
      else
        out.text(format(TRC_RAW_VALS64,
                        {id, (unsigned long long)r.u64(32), (unsigned long long)r.u64(40)}));
      break;
    case kTypeArray32: {
      uint32_t count = r.u32(kArrayCount);
      if (const Format* t = tpl(id)) {
        body_packed(out, *t, r, kArrayValues, size_t(count) * 4, f.is64);
        break;
      }
      // Without this limit a large stored count would print a zero for every element past the
      // record's end.
      uint32_t fit = r.n > kArrayValues ? uint32_t((r.n - kArrayValues) / 4) : 0;
      if (count > fit) count = fit;
      out.text(format(TRC_RAW_ID, {id}));
      for (uint32_t i = 0; i < count; ++i) {
        // More than four values go four to a row, with a break before the first: 6 values give
        // rows of 4 and 2, while 3 stay on the id's line.
        out.ch(i % 4 == 0 && count > 4 ? '\n' : ' ');
        out.text(format(TRC_RAW_ELEM32, {int(i), r.u32(kArrayValues + 4 * i)}));
      }
      out.ch('\n');
      break;
    }
    case kTypeArray64: {
      uint32_t count = r.u32(kArrayCount);
      if (const Format* t = tpl(id)) {
        body_packed(out, *t, r, kArrayValues, size_t(count) * 8, f.is64);
        break;
      }
      uint32_t fit = r.n > kArrayValues ? uint32_t((r.n - kArrayValues) / 8) : 0;
      if (count > fit) count = fit;
      out.text(format(TRC_RAW_ID, {id}));
      for (uint32_t i = 0; i < count; ++i) {
        out.ch(i % 2 == 0 && count > 2 ? '\n' : ' ');
        uint64_t v = r.u64(kArrayValues + 8 * size_t(i));
        out.text(format(TRC_RAW_ELEM64, {int(i), uint32_t(v >> 32), uint32_t(v)}));
      }
      out.text(format(TRC_NEWLINE));
      break;
    }
    case kTypeError:
      body_error(out, f, s, r, comp, id);
      break;
    case kTypeStrings: {
      if (const Format* t = tpl(id)) {
        body_packed(out, *t, r, kStrText, r.u32(kStrBytes), f.is64);
        break;
      }
      uint32_t count = r.u32(kStrCount);
      size_t end = kStrText + size_t(r.u32(kStrBytes));
      if (end > r.n) end = r.n;
      if (id != 0xFFFFFFFFu) out.text(format(TRC_RAW_ID, {id}));
      out.ch(' ');
      size_t off = kStrText;
      for (uint32_t i = 0; i < count && off < end; ++i) {
        // The view ends at `end` rather than at the record's end, so a last string without a NUL
        // stops with the string area.
        std::string str = Rec{r.p, uint32_t(end)}.str(off);
        off += str.size() + 1;
        if (count > 1) {
          out.ch('\n');
          out.text(format(TRC_RAW_INDEX, {int(i)}));
        }
        out.text(without_final_newline(str));
      }
      out.text(format(TRC_NEWLINE));
      break;
    }
    case kTypeStart:
      if (const Format* t = tpl(0)) {
        body_packed(out, *t, r, kStartValue, 4, f.is64);
      } else {
        out.text(format(TRC_RAW_ID, {0}));
        out.text(format(TRC_RAW_ELEM32, {0, r.u32(kStartValue)}));
        out.ch('\n');
      }
      break;
    case kTypeDiscard:
      out.text(format(TRC_DISCARDED, {s.prog}));
      break;
    default:
      break;
  }
}

}  // namespace

struct timespec record_time(const uint8_t* rec, uint32_t len, const uint32_t* cvt) {
  struct timespec t = {0, 0};
  if (len < kRecId) return t;
  cu_cvt_time_1(qk::get_h32(rec + kRecTimeLow), qk::get_h32(rec + kRecTimeHigh), cvt, &t);
  return t;
}

void Output::flush() {
  if (f_ && !buf_.empty()) {
    fwrite(buf_.data(), 1, buf_.size(), f_);
    fflush(f_);
    buf_.clear();
  }
}

void Output::raw(std::string_view s) {
  for (char c : s) {
    put(c);
    column_ = c == '\n' ? 0 : column_ + 1;
  }
}

void Output::blanks_to(int col) {
  while (column_ < col) {
    put(' ');
    ++column_;
  }
}

// At the start of a record's text the first '>' or '<' is held back until the next character shows
// whether it is half of a marker. A doubled one is swallowed and changes the thread's depth; one
// followed by ordinary text is written after the indentation.
void Output::ch(char c) {
  if (start_of_text_) {
    if (c == '>' || c == '<') {
      if (!pending_) {
        pending_ = c;
        return;
      }
      if (c != pending_) return;
      // An opening marker only notes the change, so its own record prints at the old depth. A
      // closing marker acts at once, which lines it up with the record that opened the level: with
      // a prefix width of 20, both start at column 20 and the records between them at 22.
      if (c == '>') {
        if (ts_) ts_->deepen = true;
      } else if (ts_) {
        ts_->depth = int16_t(ts_->depth - 1);
        if (ts_->depth == 0) ts_->blank = true;
      }
      indent_ = prefix_width_ + 2 * (ts_ ? ts_->depth : 0);
      blanks_to(indent_);
      start_of_text_ = false;
      return;
    }
    indent_ = prefix_width_ + 2 * (ts_ ? ts_->depth : 0);
    blanks_to(indent_);
    start_of_text_ = false;
    if (pending_) {
      put(pending_);
      ++column_;
    }
  }
  if (c == '\n') {
    put(c);
    column_ = 0;
    return;
  }
  // Later lines of the same text start under the first. The padding waits for a character, so
  // empty lines get no trailing blanks.
  if (column_ == 0) blanks_to(indent_);
  put(c);
  ++column_;
}

// Writes the prefix and sets the state that ch and end_rec rely on, so each call needs a matching
// end_rec. ts_ points into the file's thread map: std::map keeps entries in place when others are
// added, but the map must not be cleared before end_rec.
void Output::start_rec(FileView& f, const PrintSettings& s, const uint8_t* rec, uint32_t len,
                       uint32_t offset) {
  if (column_ != 0) raw("\n");
  start_of_text_ = true;
  pending_ = 0;
  Rec r{rec, len};
  ts_ = &f.threads[r.u32(kRecThread)];
  struct timespec t = record_time(rec, len, f.cvt);
  if (t.tv_sec > f.newest.tv_sec || (t.tv_sec == f.newest.tv_sec && t.tv_nsec > f.newest.tv_nsec))
    f.newest = t;
  int width = 0;
  char buf[128];
  auto emit = [&](const char* str) {
    raw(str);
    width += int(strlen(str));
  };
  if (s.nfiles > 1) {
    snprintf(buf, sizeof buf, "[%2.2d]", f.index);
    emit(buf);
  }
  auto local = [&]() -> const struct tm& {
    // Converts again only when the second differs from the last one converted.
    if (t.tv_sec != tm_sec_) {
      time_t sec = t.tv_sec;
      if (!localtime_r(&sec, &tm_)) memset(&tm_, 0, sizeof tm_);
      tm_sec_ = t.tv_sec;
    }
    return tm_;
  };
  for (char field : s.fields) {
    switch (field) {
      case 'c':
        snprintf(buf, sizeof buf, " %4.4s", r.component().c_str());
        emit(buf);
        break;
      case 'd':
        buf[0] = ' ';
        if (!strftime(buf + 1, sizeof buf - 1, "%Ex", &local())) buf[1] = 0;
        emit(buf);
        break;
      case 'f':
        snprintf(buf, sizeof buf, " %2d", int(r.u16(kRecType)));
        emit(buf);
        break;
      case 'i':
        snprintf(buf, sizeof buf, " T(%3d)", int(r.u32(kRecThread)));
        emit(buf);
        break;
      case 'o':
        snprintf(buf, sizeof buf, " 0x%08x", offset);
        emit(buf);
        break;
      case 's':
        snprintf(buf, sizeof buf, " 0x%08x", r.u32(kRecSeq));
        emit(buf);
        break;
      case 't': {
        buf[0] = ' ';
        if (!strftime(buf + 1, sizeof buf - 1, "%EX", &local())) buf[1] = 0;
        emit(buf);
        // Rounds to the nearest microsecond, but caps instead of carrying into the second already
        // printed: 1234567 ns gives .001235, 999999700 ns gives .999999.
        long us = (t.tv_nsec + 500) / 1000;
        if (us > 999999) us = 999999;
        snprintf(buf, sizeof buf, ".%06ld", us);
        emit(buf);
        break;
      }
      default:
        break;
    }
  }
  column_ = width;
  // The extra column separates prefix and text. With the thread field alone, thread 7 takes 7
  // columns and the text starts at column 8, counted from 0.
  prefix_width_ = width + 1;
}

void Output::end_rec() {
  start_of_text_ = false;
  // The depth rises only now, after the record's text is out, so the thread's next record is the
  // first to move right.
  if (ts_ && ts_->deepen) {
    ts_->depth = int16_t(ts_->depth + 1);
    ts_->deepen = false;
  }
  if (column_ != 0) raw("\n");
  if (ts_ && ts_->blank) {
    raw("\n");
    ts_->blank = false;
  }
  prefix_width_ = 0;
  indent_ = 0;
  ts_ = nullptr;
}

// The total is rounded up to full rows of 16, so the last row is padded and its text column lines
// up: 20 bytes make 32 cells, the last 12 blank. Zero bytes give just a line end.
void Output::hex(const uint8_t* p, size_t n) {
  size_t total = (n + 15) / 16 * 16;
  char text[17] = {};
  char buf[32];
  for (size_t i = 0; i < total; ++i) {
    if (i % 16 == 0) {
      snprintf(buf, sizeof buf, "\n0x%08zx:", i);
      this->text(buf);
    }
    if (i % 4 == 0) ch(' ');
    if (i < n) {
      snprintf(buf, sizeof buf, "%02x", p[i]);
      this->text(buf);
      text[i % 16] = p[i] >= 0x20 && p[i] <= 0x7F ? char(p[i]) : '.';
    } else {
      this->text("  ");
      text[i % 16] = ' ';
    }
    if (i % 16 == 15) {
      this->text(" |");
      this->text(std::string_view(text, 16));
      ch('|');
    }
  }
  ch('\n');
}

void format_record(Output& out, FileView& f, const PrintSettings& s, const uint8_t* rec,
                   uint32_t len, uint32_t offset) {
  Rec r{rec, len};
  uint16_t type = r.u16(kRecType);
  std::string comp = r.component();
  bool library = comp == kLibraryComponent;
  // Must come before start_rec, which takes a pointer into this map.
  if (library && (type == kTypeArray32 || type == kTypeStart)) f.threads.clear();
  // The library's start record is dated with the conversion data it brings itself. Any other
  // component's start record is still dated with the previous data, because its own is stored only
  // after start_rec, and so affects just what follows.
  if (library && type == kTypeStart && len >= kStartRecordSize)
    for (int i = 0; i < kTimeCvtWords; ++i) f.cvt[i] = r.u32(kStartTimeCvt + 4 * size_t(i));
  out.start_rec(f, s, rec, len, offset);
  if (!library && type == kTypeStart && len >= kStartRecordSize)
    for (int i = 0; i < kTimeCvtWords; ++i) f.cvt[i] = r.u32(kStartTimeCvt + 4 * size_t(i));
  body(out, f, s, r);
  out.end_rec();
}

}  // namespace trc
