/*
 * Turns text into typed values and prints typed values as text, for numbers, strings, binaries,
 * resource handles, structured data and arrays. parse_value() makes a Reader over the caller's
 * Dialect, and Reader::value() picks the routine by type; sd() and array() call value() again for
 * their elements, one level deeper. The routines move the cursor and hand over a result only on
 * success, and a failure is reported at most once, then passed up as -1. In the other direction
 * write_value() recurses through containers, while the Writer's stack tells write_string() which
 * container it is in.
 */
#include "cli/vk/text/value_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vktext {
namespace {

// Nesting of arrays and structured data read from one text; deeper text is refused as the
// container's syntax fault rather than recursing without bound.
constexpr int kMaxNesting = 8;

// Skips spaces only; tabs and newlines stay in the text.
const char* skip_blanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// Gives -1 for anything but a hex digit, the terminating NUL included, so digit loops stop at the
// end of the text without a check of their own.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The magnitude and sign of an integer text. `limit` is where the magnitude saturates.
struct Integer {
  bool negative = false;
  bool over = false;  // the magnitude went beyond `limit`
  uint64_t magnitude = 0;
  // Just after the last digit, or the start of the text when there was no digit, which is how a
  // missing number is recognized.
  const char* end = nullptr;
};

Integer read_integer(const char* s, uint64_t limit) {
  Integer r;
  r.end = s;
  const char* p = s;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') {
    r.negative = *p == '-';
    ++p;
  }
  int base = 10;
  // The prefix counts only with a hex digit after it. Otherwise 0x is the octal number 0, and the
  // end is left at the x.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexval(p[2]) >= 0) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading 0 is not skipped, so that a lone 0 still counts as a digit read.
    base = 8;
  }
  const char* digits = p;
  for (;; ++p) {
    int v = hexval(*p);
    if (v < 0 || v >= base) break;
    // Digits after saturation are still consumed, so that the end lies behind the whole number.
    if (r.over) continue;
    // Asks whether magnitude * base + v would exceed the limit, without overflowing. With limit
    // 4294967295 and the text 4294967296, the last digit compares 429496729 with (4294967295 - 6)
    // / 10 = 429496728 and saturates.
    if (r.magnitude > (limit - static_cast<uint64_t>(v)) / static_cast<uint64_t>(base)) {
      r.over = true;
      r.magnitude = limit;
      continue;
    }
    r.magnitude = r.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
  }
  if (p == digits) {
    r.negative = false;
    r.magnitude = 0;
    return r;  // no conversion: the end stays at the start
  }
  r.end = p;
  return r;
}

template <typename S>
S signed_from(const Integer& r) {
  using U = std::make_unsigned_t<S>;
  const uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<S>::max());
  if (r.negative) {
    // The negative side reaches one further: for int32_t a magnitude of 2147483648 is still in
    // range.
    if (r.over || r.magnitude > max_pos + 1) return std::numeric_limits<S>::min();
    // Negated as unsigned, because the minimum has no positive counterpart in S.
    return static_cast<S>(static_cast<U>(0) - static_cast<U>(r.magnitude));
  }
  if (r.over || r.magnitude > max_pos) return std::numeric_limits<S>::max();
  return static_cast<S>(r.magnitude);
}

// A saturated magnitude gives the maximum whatever the sign; otherwise a minus sign wraps, so -1
// becomes 4294967295 for uint32_t. The integer must have been read with U's own maximum as limit,
// or the cast would cut off high bits.
template <typename U>
U unsigned_from(const Integer& r) {
  if (r.over) return std::numeric_limits<U>::max();
  U v = static_cast<U>(r.magnitude);
  return r.negative ? static_cast<U>(static_cast<U>(0) - v) : v;
}

// Keeps only a reference to the dialect, which must outlive it. Cursor, shape and depth travel as
// arguments, so nested reads do not disturb each other.
struct Reader {
  const Dialect& d;

  // Called where a fault is found. The containers above it return the -1 without calling it again,
  // so one failure gives one report.
  int fail(Fault f, const char* text) {
    if (d.report) d.report(d.ctx, f, text);
    return -1;
  }

  bool is_term(char c, const char* terms) const {
    // strchr() also finds the terminating NUL of terms, so the end of the text is excluded first.
    return terms != nullptr && c != '\0' && strchr(terms, c) != nullptr;
  }

  int string(qk_value_t* out, const char** cursor, const char* terms) {
    const char* start = *cursor;
    const char* p = start;
    const char* from;
    const char* to;
    // Only a quote at the very start opens quoted text, and only the same kind of quote closes it.
    // Terminators are not looked at inside.
    if (*p == '"' || *p == '\'') {
      char q = *p;
      from = p + 1;
      to = from;
      // to[-1] is at worst the opening quote, which escapes nothing.
      while (*to != '\0' && !(*to == q && to[-1] != '\\')) ++to;
      if (*to == '\0') {
        // The read fails either way; the dialect decides only whether anyone is told.
        if (!d.report_open_quote) return -1;
        return fail(kFaultQuote, start);
      }
      p = to + 1;
    } else {
      from = p;
      to = p;
      while (*to != '\0' && !is_term(*to, terms)) ++to;
      p = to;
    }
    // Backslashes are copied as they stand; only the enclosing quotes are left out.
    size_t n = static_cast<size_t>(to - from);
    char* s = static_cast<char*>(malloc(n + 1));
    if (s == nullptr) return fail(kFaultNoMem, start);
    memcpy(s, from, n);
    s[n] = '\0';
    out->ptr_char = s;
    *cursor = p;
    return 0;
  }

  int binary(qk_value_t* out, const char** cursor) {
    const char* start = *cursor;
    const char* p = start;
    if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return fail(kFaultBinary, start);
    p += 2;
    const char* digits = p;
    while (hexval(*p) >= 0) ++p;
    size_t n = static_cast<size_t>(p - digits);
    // Two digits make a byte, so 0xabc is refused. The length is bounded before it is narrowed to
    // 32 bits.
    if (n % 2 != 0 || n / 2 > 0x7fffffff) return fail(kFaultBinary, start);
    qk_binary_t* b = cu_new_binary_1(nullptr, static_cast<uint32_t>(n / 2));
    if (b == nullptr) return fail(kFaultNoMem, start);
    for (size_t i = 0; i < n / 2; ++i) {
      b->data[i] = static_cast<uint8_t>(hexval(digits[2 * i]) * 16 + hexval(digits[2 * i + 1]));
    }
    out->ptr_binary = b;
    *cursor = p;
    return 0;
  }

  int handle(qk_value_t* out, const char** cursor) {
    const char* start = *cursor;
    qk_resource_handle_t h;
    const char* p = start;
    // Parsing into a local first means that a bad handle allocates nothing.
    if (parse_handle(&p, &h) != 0) return fail(kFaultHandle, start);
    auto* copy = static_cast<qk_resource_handle_t*>(malloc(sizeof h));
    if (copy == nullptr) return fail(kFaultNoMem, start);
    *copy = h;
    out->ptr_rsrc_handle = copy;
    *cursor = p;
    return 0;
  }

  // The number of elements written in [..] as the comma count outside quotes and braces, plus
  // one when the closing bracket was found.
  static uint32_t count_sd_elements(const char* p) {
    // This only looks ahead; the elements are still checked as they are read. An unclosed [1,2
    // counts as 1, so sd() reads the 1 and then fails on the comma where it wants the bracket.
    bool dq = false, sq = false, braces = false, closed = false;
    uint32_t commas = 0;
    for (; *p != '\0'; ++p) {
      char c = *p;
      if (c == '"' && !sq) {
        dq = !dq;
      } else if (c == '\'' && !dq) {
        sq = !sq;
      } else if (dq || sq) {
        continue;
      } else if (c == '{' || c == '}') {
        braces = !braces;
      } else if (braces) {
        continue;
      } else if (c == ',') {
        ++commas;
      } else if (c == ']') {
        closed = true;
        break;
      }
    }
    return commas + (closed ? 1 : 0);
  }

  // Reads [..] with the element types given by shape. Elements get no shape of their own, so
  // structured data nested in structured data can only be empty.
  int sd(qk_value_t* out, const char** cursor, const SdShape* shape, int depth) {
    const char* start = *cursor;
    const char* p = start;
    if (*p != '[' || depth >= kMaxNesting) return fail(kFaultSd, start);
    ++p;
    uint32_t count = 0;
    const char* inner = d.blanks_around_all ? skip_blanks(p) : p;
    if (shape != nullptr && shape->count > 0 && !(d.sd_empty_brackets && *inner == ']')) {
      if (d.sd_count_commas) {
        count = count_sd_elements(p);
        // Keeps types[i] within the shape. Surplus elements are not dropped silently: the comma
        // before them fails the check for the closing bracket.
        if (count > shape->count) count = shape->count;
      } else {
        count = shape->count;
      }
    }
    qk_structured_data_t* sdv = cu_new_sd_1(count);
    if (sdv == nullptr) return fail(kFaultNoMem, start);
    // cu_free_value_1() takes a value, so the pointer is wrapped in one for the error paths below,
    // which release the elements read so far with it.
    qk_value_t whole;
    whole.ptr_sd = sdv;
    for (uint32_t i = 0; i < count; ++i) {
      qk_data_type_t t = shape->types[i];
      // value() consumes nothing for QK_UNKNOWN, so any text in such a place fails at the next
      // separator check.
      if (!cu_dtc_valid_1(t)) t = QK_UNKNOWN;
      sdv->elements[i].data_type = t;
      sdv->elements[i].value.val_uint64 = 0;
      if (value(&sdv->elements[i].value, &p, t, ",]", nullptr, depth + 1) != 0) {
        // The failed element received no value, so its type is cleared before the whole is freed.
        sdv->elements[i].data_type = QK_NONE;
        cu_free_value_1(QK_SD_PTR, &whole);
        return -1;
      }
      // value() skips trailing blanks itself, except for a type it does not read, where it returns
      // at once.
      if (d.blanks_around_all) p = skip_blanks(p);
      if (i + 1 < count) {
        if (*p != ',') {
          cu_free_value_1(QK_SD_PTR, &whole);
          return fail(kFaultSd, d.report_from_failure ? p : start);
        }
        ++p;
      }
    }
    // With no elements nothing has moved past the blanks in [ ], so take the position that has.
    if (count == 0) p = inner;
    if (*p != ']') {
      cu_free_value_1(QK_SD_PTR, &whole);
      return fail(kFaultSd, d.report_from_failure ? p : start);
    }
    out->ptr_sd = sdv;
    *cursor = p + 1;
    return 0;
  }

  // The number of elements is not known in advance, so they gather in a growing buffer and are
  // copied into an array of the exact size at the end. The shape is passed on unchanged to every
  // element.
  int array(qk_value_t* out, const char** cursor, qk_data_type_t type, const SdShape* shape,
            int depth) {
    const char* start = *cursor;
    const char* p = start;
    if (*p != '{' || depth >= kMaxNesting) return fail(kFaultArray, start);
    ++p;
    qk_data_type_t et = cu_dtc_base_types_1[type];
    uint32_t room = 8, n = 0;
    auto* elems = static_cast<qk_value_t*>(malloc(room * sizeof(qk_value_t)));
    if (elems == nullptr) return fail(kFaultNoMem, start);
    // n counts finished elements only. The one that failed holds nothing to release.
    auto drop = [&] {
      for (uint32_t i = 0; i < n; ++i) cu_free_value_1(et, &elems[i]);
      free(elems);
    };
    for (;;) {
      const char* q = d.blanks_around_all ? skip_blanks(p) : p;
      if (*q == '}') {  // "{}", or a comma just before the brace
        p = q + 1;
        break;
      }
      if (n == room) {
        // room doubles from 8, and the last doubling allowed is from 2^26 to 2^27. Beyond that the
        // text is refused as out of memory, well before 2 * room could overflow 32 bits.
        if (room > (1u << 26)) {
          drop();
          return fail(kFaultNoMem, start);
        }
        // A failed realloc() leaves the old block allocated, so elems is replaced only after the
        // check and drop() can still free it.
        auto* bigger = static_cast<qk_value_t*>(realloc(elems, 2 * room * sizeof(qk_value_t)));
        if (bigger == nullptr) {
          drop();
          return fail(kFaultNoMem, start);
        }
        elems = bigger;
        room *= 2;
      }
      elems[n].val_uint64 = 0;
      if (value(&elems[n], &p, et, ",}", shape, depth + 1) != 0) {
        drop();
        return -1;
      }
      ++n;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p != ',') {
        drop();
        return fail(kFaultArray, d.report_from_failure ? p : start);
      }
      ++p;
    }
    qk_array_t* a = cu_new_array_1(type, n);
    if (a == nullptr) {
      drop();
      return fail(kFaultNoMem, start);
    }
    // The copy hands whatever the elements point to over to the array, so only the buffer is freed
    // here; drop() would free the elements too.
    memcpy(a->elements, elems, n * sizeof(qk_value_t));
    free(elems);
    out->ptr_array = a;
    *cursor = p;
    return 0;
  }

  // Whether the integer at p fits `type` (always true unless the dialect asks): a magnitude the
  // type holds, and no minus sign before a non-zero unsigned value.
  bool fits(const char* p, qk_data_type_t type) const {
    if (!d.numbers_in_range) return true;
    switch (type) {
      case QK_INT32:
      case QK_INT64: {
        // Read with the widest limit, so that the type's own bound decides: -2147483648 fits
        // QK_INT32 and 2147483648 does not. Text without digits has magnitude 0 and passes here;
        // whole() refuses it later.
        Integer r = read_integer(p, UINT64_MAX);
        uint64_t max = type == QK_INT32 ? uint64_t(INT32_MAX) : uint64_t(INT64_MAX);
        return !r.over && r.magnitude <= max + (r.negative ? 1 : 0);
      }
      case QK_UINT32:
      case QK_UINT64: {
        Integer r = read_integer(p, type == QK_UINT32 ? UINT32_MAX : UINT64_MAX);
        return !r.over && !(r.negative && r.magnitude != 0);
      }
      default:
        return true;
    }
  }

  // Whether a number read from p up to end is the whole of its text (under the dialect's
  // numbers_in_range): at least one digit, and no letter, digit or point right after it; with
  // no terminators the number is the whole rest of the text, blanks after it aside. Any other
  // character after it is the container's to judge (a separator it does not take).
  bool whole(const char* p, const char* end, const char* terms) const {
    if (!d.numbers_in_range) return true;
    if (end == p) return false;
    if (terms == nullptr) return *skip_blanks(end) == '\0';
    return !(isalnum(static_cast<unsigned char>(*end)) || *end == '.');
  }

  // Reads one value at the cursor. On failure both out and the cursor are as they were before the
  // call, and depth is what stops runaway nesting.
  int value(qk_value_t* out, const char** cursor, qk_data_type_t type, const char* terms,
            const SdShape* shape, int depth) {
    const char* p = *cursor;
    bool around = d.blanks_around_all;
    if (around) p = skip_blanks(p);
    const char* end = p;
    int rc = 0;
    // Checked before converting, because the text_to functions clamp or wrap without saying so.
    if (!fits(p, type)) return fail(kFaultRange, p);
    const qk_value_t before = *out;
    switch (type) {
      case QK_INT32:
        out->val_int32 = text_to_int32(p, &end);
        break;
      case QK_UINT32:
        out->val_uint32 = text_to_uint32(p, &end);
        break;
      case QK_INT64:
        out->val_int64 = text_to_int64(p, &end);
        break;
      case QK_UINT64:
        out->val_uint64 = text_to_uint64(p, &end);
        break;
      case QK_FLOAT32: {
        char* e = nullptr;
        // strtof() leaves errno alone on success, so an older ERANGE has to be cleared first.
        errno = 0;
        float f = strtof(p, &e);
        // Beyond the type's range the conversion gives infinity, not what was written.
        if (d.numbers_in_range && errno == ERANGE && std::isinf(f)) return fail(kFaultRange, p);
        out->val_float32 = f;
        end = e;
        break;
      }
      case QK_FLOAT64: {
        char* e = nullptr;
        errno = 0;
        double f = strtod(p, &e);
        // ERANGE can also mean underflow, hence the test for infinity: 1e-400 is taken as 0. A
        // written inf does not set ERANGE and is accepted.
        if (d.numbers_in_range && errno == ERANGE && std::isinf(f)) return fail(kFaultRange, p);
        out->val_float64 = f;
        end = e;
        break;
      }
      case QK_CHAR_PTR:
        rc = string(out, &p, terms);
        end = p;
        // Even without blanks_around_all the blanks after a string, handle, structured data or
        // array are skipped; those after a number or binary are not.
        if (rc == 0 && !around) end = skip_blanks(end);
        break;
      case QK_BINARY_PTR:
        rc = binary(out, &p);
        end = p;
        break;
      case QK_RSRC_HANDLE_PTR:
        // Blanks before a handle or an array are skipped in every dialect. Before a string they
        // would belong to the text.
        p = skip_blanks(p);
        rc = handle(out, &p);
        end = p;
        if (rc == 0 && !around) end = skip_blanks(end);
        break;
      case QK_SD_PTR:
        rc = sd(out, &p, shape, depth);
        end = p;
        if (rc == 0 && !around) end = skip_blanks(end);
        break;
      default:
        if (cu_dtc_is_array_1(type)) {
          p = skip_blanks(p);
          rc = array(out, &p, type, shape, depth);
          end = p;
          if (rc == 0 && !around) end = skip_blanks(end);
        } else {
          return 0;  // QK_UNKNOWN, QK_NONE, QK_SBS_PTR, unknown codes: nothing to read
        }
        break;
    }
    if (rc != 0) return rc;
    // Relies on the number types lying together in the enum, from QK_INT32 to QK_FLOAT64.
    if (type >= QK_INT32 && type <= QK_FLOAT64 && !whole(p, end, terms)) {
      *out = before;
      return fail(kFaultNumber, p);
    }
    if (around) end = skip_blanks(end);
    *cursor = end;
    return 0;
  }
};

}  // namespace

int32_t text_to_int32(const char* s, const char** end) {
  // The limit is 64 bits wide even here, as signed_from() does the clamping to 32.
  Integer r = read_integer(s, UINT64_MAX);
  if (end) *end = r.end;
  return signed_from<int32_t>(r);
}
uint32_t text_to_uint32(const char* s, const char** end) {
  // With the type's maximum as limit, over means exactly that the number does not fit.
  Integer r = read_integer(s, UINT32_MAX);
  if (end) *end = r.end;
  return unsigned_from<uint32_t>(r);
}
int64_t text_to_int64(const char* s, const char** end) {
  Integer r = read_integer(s, UINT64_MAX);
  if (end) *end = r.end;
  return signed_from<int64_t>(r);
}
uint64_t text_to_uint64(const char* s, const char** end) {
  Integer r = read_integer(s, UINT64_MAX);
  if (end) *end = r.end;
  return unsigned_from<uint64_t>(r);
}

// Reads six numbers with optional blanks before each. A field that is missing, signed or too large
// fails the whole handle, and out and the cursor are written only after all six have passed.
int parse_handle(const char** cursor, qk_resource_handle_t* out) {
  static constexpr uint64_t kLimit[6] = {0xffff,     0xffff,     0xffffffff,
                                         0xffffffff, 0xffffffff, 0xffffffff};
  const char* p = *cursor;
  uint64_t f[6];
  for (int i = 0; i < 6; ++i) {
    while (*p == ' ') ++p;
    if (*p == '-' || *p == '+') return -1;
    Integer r = read_integer(p, UINT64_MAX);
    const char* e = r.end;
    if (e == p || r.over || r.negative || r.magnitude > kLimit[i]) return -1;
    f[i] = r.magnitude;
    p = e;
  }
  out->header = static_cast<uint16_t>(f[0]);
  out->field1 = static_cast<uint16_t>(f[1]);
  for (int i = 0; i < 4; ++i) out->id[i] = static_cast<uint32_t>(f[2 + i]);
  *cursor = p;
  return 0;
}

// The caller owns what a successful read allocates and releases it with cu_free_value_1(). For a
// type with nothing to read this succeeds without setting out, so out should be initialized
// beforehand.
int parse_value(const Dialect& d, qk_value_t* out, const char** cursor, qk_data_type_t type,
                const char* terms, const SdShape* sd) {
  Reader r{d};
  return r.value(out, cursor, type, terms, sd, 0);
}

// ---- writing ----------------------------------------------------------------------------------

void Writer::push(int kind) {
  // Levels that do not fit are only counted, so that each push still has its pop.
  if (depth + 1 < kDepth) {
    stack[++depth] = kind;
  } else {
    ++overflow;
  }
}

void Writer::pop() {
  // The counted levels were pushed last, so they go first. At the base a further pop does nothing.
  if (overflow > 0) {
    --overflow;
  } else if (depth > 0) {
    --depth;
  }
}

namespace {
// Whether a backslash before `next` is doubled by a writer that escapes control bytes: before
// every character that a selection string's quoted text reads as an escape after a backslash
// (so the printed text, quoted in a selection, stands for the stored value again), and before
// any byte that is itself escaped, or at the end of the text.
bool backslash_escaped(char next) {
  unsigned char c = static_cast<unsigned char>(next);
  // At the end, so that the closing quote after it in a selection is not taken as escaped.
  if (c == 0) return true;
  return strchr("xntr\\\"'", next) != nullptr || c < 0x20 || c == 0x7f;
}
}  // namespace

void write_string(Writer& w, FILE* out, const char* text) {
  bool quote = w.quote_all;
  if (!quote && text != nullptr) {
    int k = w.top();
    // These are the characters that end unquoted text when an array or structured data is read, so
    // without quotes the text would be split on the way back.
    if (k == kOutArray) quote = strpbrk(text, ",}") != nullptr;
    if (k == kOutSd) quote = strpbrk(text, ",]") != nullptr;
  }
  if (text == nullptr) {
    if (quote) fputs("\"\"", out);
    return;
  }
  if (quote) fputc('"', out);
  for (const char* p = text; *p != '\0'; ++p) {
    // Handled before the control bytes, so a newline never prints in hex: a final one is dropped,
    // any other becomes a backslash and n.
    if (*p == '\n') {
      if (p[1] != '\0') fputs("\\n", out);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (w.escape_controls && (c < 0x20 || c == 0x7f)) {
      fprintf(out, "\\x%02x", c);
      continue;
    }
    // The branches exclude each other, so a backslash gains at most one more. Inside quotes it
    // always does; outside, only under escape_controls and depending on what follows.
    if (quote && (*p == '"' || *p == '\\')) {
      fputc('\\', out);
    } else if (w.escape_controls && *p == '\\' && backslash_escaped(p[1])) {
      // A backslash that would read as the start of an escape is doubled, so that a stored
      // backslash, x and two digits never prints as a control byte does. Any other backslash
      // prints as it stands, as the commands read it.
      fputc('\\', out);
    }
    fputc(*p, out);
  }
  if (quote) fputc('"', out);
}

void write_binary(FILE* out, const qk_binary_t* b) {
  // An empty binary prints nothing, not even the prefix.
  if (b == nullptr || b->length == 0) return;
  fputs("0x", out);
  for (uint32_t i = 0; i < b->length; ++i) fprintf(out, "%02x", b->data[i]);
}

void write_handle(FILE* out, const qk_resource_handle_t* h) {
  if (h == nullptr) {
    fputs("\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"", out);
    return;
  }
  fprintf(out, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->field1, h->id[0],
          h->id[1], h->id[2], h->id[3]);
}

// Prints v as the member that type selects, so the two must match. Null pointers are allowed
// throughout: a null container prints as an empty one.
void write_value(Writer& w, FILE* out, qk_data_type_t type, const qk_value_t& v) {
  switch (type) {
    case QK_INT32:
      fprintf(out, "%d", v.val_int32);
      return;
    case QK_UINT32:
      fprintf(out, "%u", v.val_uint32);
      return;
    case QK_INT64:
      fprintf(out, "%lld", static_cast<long long>(v.val_int64));
      return;
    case QK_UINT64:
      fprintf(out, "%llu", static_cast<unsigned long long>(v.val_uint64));
      return;
    case QK_FLOAT32:
      // float_format goes to fprintf() with a single double, so it must contain exactly one
      // floating-point conversion.
      fprintf(out, w.float_format, static_cast<double>(v.val_float32));
      return;
    case QK_FLOAT64:
      fprintf(out, w.float_format, v.val_float64);
      return;
    case QK_CHAR_PTR:
      write_string(w, out, v.ptr_char);
      return;
    case QK_BINARY_PTR:
      write_binary(out, v.ptr_binary);
      return;
    case QK_RSRC_HANDLE_PTR:
      write_handle(out, v.ptr_rsrc_handle);
      return;
    case QK_SD_PTR: {
      const qk_structured_data_t* sd = v.ptr_sd;
      w.push(kOutSd);
      fputc('[', out);
      if (sd != nullptr) {
        for (uint32_t i = 0; i < sd->count; ++i) {
          if (i > 0) fputc(',', out);
          // Each element carries its own type. One that has no written form leaves its place
          // between the commas empty.
          write_value(w, out, sd->elements[i].data_type, sd->elements[i].value);
        }
      }
      fputc(']', out);
      w.pop();
      return;
    }
    default:
      break;
  }
  if (!cu_dtc_is_array_1(type)) return;
  const qk_array_t* a = v.ptr_array;
  qk_data_type_t et = cu_dtc_base_types_1[type];
  // Pushed before the elements and popped after them, so a string inside sees this array, and one
  // that follows sees the outer container again.
  w.push(kOutArray);
  fputc('{', out);
  if (a != nullptr) {
    for (uint32_t i = 0; i < a->count; ++i) {
      if (i > 0) fputc(',', out);
      write_value(w, out, et, a->elements[i]);
    }
  }
  fputc('}', out);
  w.pop();
}

}  // namespace vktext
