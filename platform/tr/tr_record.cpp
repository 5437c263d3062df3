// Record encoding: each record call builds its slot image in a per-thread buffer (outside the
// ring's lock) and hands it to the ring, which fills in length, sequence and time.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/tr/tr.h"
#include "platform/tr/tr_file.h"
#include "platform/tr/tr_internal.h"

namespace qk::tr {
namespace {

// One buffer per thread, reused by every record call here, so encoding needs no lock. A record
// must be finished before the same thread begins another, as both would write to this Writer.
Writer& buffer() {
  static thread_local Writer w(256);
  return w;
}

// The common header up to the trace point id; the ring fills length, sequence and time.
void begin(Writer& w, uint16_t type, const char* component) {
  std::vector<uint8_t>& b = w.buffer();
  // Drops the thread's previous record and leaves exactly kRecId zero bytes, so the next value
  // appended lands at kRecId. Bytes of the header not set below stay zero.
  b.assign(kRecId, 0);
  put_h16(b.data() + kRecType, type);
  // A short name keeps its zero padding from the assign; one of kComponentLen characters or more
  // is cut there and has no NUL.
  for (size_t i = 0; i < kComponentLen && component[i]; ++i)
    b[kRecComponent + i] = uint8_t(component[i]);
  put_h32(b.data() + kRecThread, thread_id());
}

// Aligns and pads before the length is taken, because the ring refuses a record that is shorter
// than kRecordHeader or not a multiple of 4.
int finish(Writer& w) {
  w.align(4);
  if (w.size() < kRecordHeader) w.zeros(kRecordHeader - w.size());
  put_h32(w.at(kRecLength), uint32_t(w.size()));
  return library().ring().append(w.data(), uint32_t(w.size()));
}

// Arguments are checked before the on/off state, so a bad call fails even while tracing is off. A
// null `v` is accepted when `count` is 0.
int values(const char* component, uint32_t id, const uint64_t* v, unsigned count, bool wide,
           bool force_array) {
  if (!component || (count && !v)) return TR_EINVAL;
  Library& lib = library();
  if (!lib.on()) return TR_OK;
  Writer& w = buffer();
  // Up to two values get a record type that itself tells how many follow, so no count word is
  // written; `count` indexes the table. More values, or `force_array`, take the array form with a
  // count.
  if (!force_array && count <= 2) {
    static constexpr uint16_t narrow[] = {kTypeId, kTypeValue32, kTypeValues32};
    static constexpr uint16_t broad[] = {kTypeId, kTypeValue64, kTypeValues64};
    begin(w, wide ? broad[count] : narrow[count], component);
    w.h32(id);
    for (unsigned i = 0; i < count; ++i) wide ? w.h64(v[i]) : w.h32(uint32_t(v[i]));
    return finish(w);
  }
  begin(w, wide ? kTypeArray64 : kTypeArray32, component);
  w.h32(id);
  // The division rounds down to whole values: 20 bytes left hold two 64-bit or five 32-bit values.
  // The clamp comes before the count is written, so the count matches what is stored.
  unsigned room = (lib.max_record() - uint32_t(kArrayValues)) / (wide ? 8 : 4);
  if (count > room) count = room;
  w.h32(count);
  for (unsigned i = 0; i < count; ++i) wide ? w.h64(v[i]) : w.h32(uint32_t(v[i]));
  return finish(w);
}

// Strings back to back, each NUL-terminated, within `budget` bytes of record; a string that
// does not fit is cut and ends the list.
int strings(const char* component, uint32_t id, const char* const* s, unsigned count) {
  // Checks neither the arguments nor whether tracing is on; the callers do that first.
  Library& lib = library();
  Writer& w = buffer();
  begin(w, kTypeStrings, component);
  w.h32(id);
  w.h32(0);  // count
  w.h32(0);  // bytes
  uint32_t budget = lib.max_record();
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    // Room for the NUL is tested first, which also keeps the unsigned subtraction below from
    // wrapping. With a budget of 100 and 90 bytes used, room is 9: a 12-character string is stored
    // as 9 characters and a NUL, and the list ends.
    if (w.size() + 1 > budget) break;
    // A null entry is stored as an empty string and counted, so later strings keep their
    // positions.
    const char* t = s[i] ? s[i] : "";
    size_t len = strlen(t);
    size_t room = budget - w.size() - 1;
    bool cut = len > room;
    if (cut) len = room;
    w.bytes(t, len);
    w.u8(0);
    ++n;
    if (cut) break;
  }
  put_h32(w.at(kStrCount), n);
  // Taken before finish() aligns the record, so it counts the strings and their NULs but no
  // padding.
  put_h32(w.at(kStrBytes), uint32_t(w.size() - kStrText));
  return finish(w);
}

// Formats into `out` (at most `limit` bytes with the NUL): a stack buffer first, the heap
// only for long texts.
void vformat(std::string& out, size_t limit, const char* format, va_list args) {
  char small[1024];
  va_list again;
  // The first vsnprintf uses up `args`; the second pass for long texts needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  if (n < 0) n = 0;
  if (size_t(n) < sizeof small) {
    // `n` is the full length without the NUL, so 1023 characters still fit in `small` and 1024 go
    // to the heap.
    out.assign(small, size_t(n) < limit ? size_t(n) : limit - 1);
  } else {
    // The string briefly includes the NUL: with n = 1500 and limit = 1200 it is sized to 1200,
    // receives 1199 characters and a NUL, and is then cut to 1199.
    out.assign(std::min(size_t(n) + 1, limit), '\0');
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(out.size() - 1);
  }
  va_end(again);
}

// This record type has no id: the text starts at kRecId, where the others store theirs, hence the
// limit of max_record() less kRecId.
int text(const char* component, const char* format, va_list args) {
  Library& lib = library();
  static thread_local std::string t;
  vformat(t, lib.max_record() - kRecId, format, args);
  Writer& w = buffer();
  begin(w, kTypeText, component);
  w.bytes(t.data(), t.size());
  w.u8(0);
  return finish(w);
}

// Encoded as a list of one string. The text is held apart from buffer(), which strings() resets,
// and strings() makes the final cut once its header is counted.
int fmt_string(const char* component, uint32_t id, const char* format, va_list args) {
  Library& lib = library();
  static thread_local std::string t;
  vformat(t, lib.max_record(), format, args);
  const char* v[1] = {t.c_str()};
  return strings(component, id, v, 1);
}

// The error record: fixed fields, the arguments, then the texts the offsets point at.
int error_record(const char* component, uint32_t id, const char* function, int line,
                 const char* file, const cu_error_t* e, size_t text_cap, bool with_args) {
  Library& lib = library();
  Writer& w = buffer();
  begin(w, kTypeError, component);
  w.h32(id);
  unsigned nargs = with_args && e->cu_args ? e->cu_arg_cnt : 0;
  w.h32(uint32_t(e->cu_error_id));
  w.h32(uint32_t(line));
  // Zeroes all fixed fields up to the arguments. An offset that is not filled in later stays 0,
  // which marks a text that was not given.
  w.zeros(kErrArgs - kErrFunctionOff);
  put_h32(w.at(kErrSet), uint32_t(e->cu_msg_set));
  put_h32(w.at(kErrMsgNum), uint32_t(e->cu_msg_num));
  put_h32(w.at(kErrArgCount), nargs);
  // All argument slots are reserved before the first text, so the offsets taken from w.size()
  // below are final.
  w.zeros(kErrArgSize * nargs);

  auto text_at = [&](size_t field, const char* t, bool keep_empty) {
    if (!t) {
      if (!keep_empty) return;
      t = "";
    }
    // strnlen reads no further than `text_cap`; a cap of 0 leaves just the NUL.
    size_t len = strnlen(t, text_cap);
    put_h32(w.at(field), uint32_t(w.size()));
    w.bytes(t, len);
    w.u8(0);
  };
  text_at(kErrFunctionOff, function, true);
  text_at(kErrFileOff, file, true);
  text_at(kErrQerbOff, e->cu_qerb_id, false);
  text_at(kErrCatalogOff, e->cu_msg_cat, false);
  text_at(kErrDefaultOff, e->cu_msg_default, false);
  for (unsigned i = 0; i < nargs; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    size_t slot = kErrArgs + kErrArgSize * i;
    put_h32(w.at(slot), uint32_t(a.cu_arg_type));
    uint64_t v = 0;
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
        // Widened through int64_t to keep the sign: -1 becomes 64 one bits.
        v = uint64_t(int64_t(a.cu_arg_value.cu_arg_int));
        break;
      case CU_ERROR_ARG_LONG:
        v = uint64_t(int64_t(a.cu_arg_value.cu_arg_long));
        break;
      case CU_ERROR_ARG_LONG_LONG:
        v = uint64_t(a.cu_arg_value.cu_arg_long_long);
        break;
      case CU_ERROR_ARG_DOUBLE:
        memcpy(&v, &a.cu_arg_value.cu_arg_double, 8);
        break;
      case CU_ERROR_ARG_VOID_PTR:
        v = uint64_t(uintptr_t(a.cu_arg_value.cu_arg_void_ptr));
        break;
      case CU_ERROR_ARG_CHAR_STR:
        if (a.cu_arg_value.cu_arg_char_str) {
          // A string argument holds the offset of its text in place of a value; a null string
          // leaves it 0.
          put_h32(w.at(slot + 4), uint32_t(w.size()));
          size_t len = strnlen(a.cu_arg_value.cu_arg_char_str, text_cap);
          w.bytes(a.cu_arg_value.cu_arg_char_str, len);
          w.u8(0);
        }
        // Skips the store after the switch, which would overwrite the offset with v = 0.
        continue;
      default:
        break;
    }
    put_h64(w.at(slot + 4), v);
  }
  // Aligned before the size check so that the length tested is the final one. The -1 makes
  // tr_record_error_1 try again with less.
  w.align(4);
  if (w.size() > lib.max_record()) return -1;
  return finish(w);
}

}  // namespace
}  // namespace qk::tr

using namespace qk;
using namespace qk::tr;

extern "C" {

int tr_record_id_1(const char* component, uint32_t id) {
  return values(component, id, nullptr, 0, false, false);
}

int tr_record_values_32_v_1(const char* component, uint32_t id, const uint32_t* v, unsigned count) {
  // Needed here because the widening loop reads `v` before values() could refuse it.
  if (count && !v) return TR_EINVAL;
  uint64_t wide[64];
  uint64_t* p = wide;
  std::vector<uint64_t> heap;
  if (count > 64) {
    heap.resize(count);
    p = heap.data();
  }
  for (unsigned i = 0; i < count; ++i) p[i] = v[i];
  return values(component, id, p, count, false, false);
}

int tr_record_values_64_v_1(const char* component, uint32_t id, const uint64_t* v, unsigned count) {
  return values(component, id, v, count, true, false);
}

int tr_record_array_32_1(const char* component, uint32_t id, const uint32_t* v, unsigned count) {
  if (count && !v) return TR_EINVAL;
  // values() takes 64-bit input and narrows it again, so nothing is lost. An empty array is still
  // written as an array record with count 0.
  std::vector<uint64_t> wide(v, v + count);
  return values(component, id, wide.data(), count, false, true);
}

int tr_record_array_64_1(const char* component, uint32_t id, const uint64_t* v, unsigned count) {
  return values(component, id, v, count, true, true);
}

int tr_record_data_v_1(const char* component, uint32_t id, const tr_block_t* blocks,
                       unsigned count) {
  if (!component || (count && !blocks)) return TR_EINVAL;
  Library& lib = library();
  if (!lib.on()) return TR_OK;
  Writer& w = buffer();
  begin(w, kTypeData, component);
  w.h32(id);
  w.h32(0);  // count
  uint32_t budget = lib.max_record();
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (w.size() + 4 > budget) break;
    // A block without data is stored with length 0 and still counted.
    size_t len = blocks[i].data ? blocks[i].length : 0;
    size_t room = budget - w.size() - 4;
    if (len > room) len = room;
    w.h32(uint32_t(len));
    w.bytes(blocks[i].data, len);
    // The length word holds the unpadded length, so finding the next block means rounding it up to
    // 4.
    w.align(4);
    ++n;
  }
  put_h32(w.at(kDataCount), n);
  return finish(w);
}

int tr_record_strings_v_1(const char* component, uint32_t id, const char* const* s,
                          unsigned count) {
  if (!component || (count && !s)) return TR_EINVAL;
  if (!library().on()) return TR_OK;
  return strings(component, id, s, count);
}

int tr_record_printf_1(const char* component, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = tr_record_vprintf_1(component, format, ap);
  va_end(ap);
  return rc;
}

int tr_record_vprintf_1(const char* component, const char* format, va_list args) {
  if (!component || !format) return TR_EINVAL;
  // Tested before formatting, so a call costs little while tracing is off.
  if (!library().on()) return TR_OK;
  return text(component, format, args);
}

int tr_record_fmt_string_1(const char* component, uint32_t id, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = tr_record_vfmt_string_1(component, id, format, ap);
  va_end(ap);
  return rc;
}

int tr_record_vfmt_string_1(const char* component, uint32_t id, const char* format, va_list args) {
  if (!component || !format) return TR_EINVAL;
  if (!library().on()) return TR_OK;
  return fmt_string(component, id, format, args);
}

int tr_record_error_1(const char* component, uint32_t id, const char* function, int line,
                      const char* file, const cu_error_t* error) {
  if (!component || !error) return TR_EINVAL;
  if (!library().on()) return TR_OK;
  // Too large for the ring: shorter texts first, then without the arguments.
  int rc = error_record(component, id, function, line, file, error, 4096, true);
  // The cap applies to each text, not to their sum, so many arguments can still overflow at 200;
  // the next attempts therefore drop them. Each attempt rebuilds the record from begin().
  if (rc < 0) rc = error_record(component, id, function, line, file, error, 200, true);
  if (rc < 0) rc = error_record(component, id, function, line, file, error, 64, false);
  if (rc < 0) rc = error_record(component, id, function, line, file, error, 0, false);
  return rc < 0 ? TR_OK : rc;
}

}  // extern "C"
