#include "cli/reg/text/reg_value_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace regtext {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
const char* skip_blanks(const char* p) {
  while (blank(*p)) ++p;
  return p;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of one hexadecimal digit character, as the client commands' shared converter gives
// it: "a" to "f" 10 to 15, any other character its code minus 55 ("A" to "F" 10 to 15).
unsigned c2b(unsigned ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return ch - 55;
}

// The magnitude of an integer text as the standard conversions read it. *neg tells the sign,
// *ovf a magnitude beyond 64 bits; *end is s when no digit was read.
uint64_t read_magnitude(const char* s, const char** end, bool* neg, bool* ovf) {
  const char* p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  *neg = false;
  *ovf = false;
  if (*p == '+' || *p == '-') *neg = *p++ == '-';
  // strtoull would take a second sign or more white space; the conversion of a 32-bit value
  // does not.
  if (!(*p >= '0' && *p <= '9')) {
    *end = s;
    return 0;
  }
  errno = 0;
  char* e = nullptr;
  unsigned long long m = std::strtoull(p, &e, 0);
  *ovf = errno == ERANGE;
  *end = e;
  return m;
}

struct Reader {
  const Reporter& rep;

  int report(Fault f, const char* text) {
    if (rep.report) rep.report(rep.ctx, f, text);
    return -1;
  }

  int string(qk_value_t* out, const char** cursor, const char* stop) {
    const char* p = *cursor;
    const char* b;
    const char* e;
    const char* next;
    if (*p == '"' || *p == '\'') {
      char q = *p;
      b = p + 1;
      e = b;
      while (*e && !(*e == q && e[-1] != '\\')) ++e;
      if (!*e) return report(kFaultQuote, p);
      next = skip_blanks(e + 1);
    } else {
      b = p;
      e = p;
      if (stop)
        while (*e && !std::strchr(stop, *e)) ++e;
      else
        e += std::strlen(e);
      next = skip_blanks(e);
    }
    char* s = static_cast<char*>(std::malloc(size_t(e - b) + 1));
    if (!s) return report(kFaultNoMem, p);
    std::memcpy(s, b, size_t(e - b));
    s[e - b] = 0;
    out->ptr_char = s;
    *cursor = next;
    return 0;
  }

  int binary(qk_value_t* out, const char** cursor) {
    const char* p = *cursor;
    if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return report(kFaultBinary, p);
    const char* d = p + 2;
    size_t n = 0;
    while (is_hex(d[n])) ++n;
    if (n % 2) return report(kFaultBinary, p);
    std::vector<uint8_t> bytes(n / 2);
    for (size_t i = 0; i < n / 2; ++i)
      bytes[i] = uint8_t(c2b(uint8_t(d[2 * i])) * 16 + c2b(uint8_t(d[2 * i + 1])));
    qk_binary_t* b = cu_new_binary_1(bytes.data(), uint32_t(bytes.size()));
    if (!b) return report(kFaultNoMem, p);
    out->ptr_binary = b;
    *cursor = d + n;
    return 0;
  }

  int handle(qk_value_t* out, const char** cursor) {
    const char* p = skip_blanks(*cursor);
    const char* start = p;
    qk_resource_handle_t h{};
    if (parse_handle(&p, &h) != 0) return report(kFaultHandle, start);
    auto* ph = static_cast<qk_resource_handle_t*>(std::malloc(sizeof h));
    if (!ph) return report(kFaultNoMem, start);
    *ph = h;
    out->ptr_rsrc_handle = ph;
    *cursor = skip_blanks(p);
    return 0;
  }

  int sd(qk_value_t* out, const char** cursor, const SdShape* shape) {
    const char* p = *cursor;
    if (*p != '[') return report(kFaultSd, p);
    ++p;
    uint32_t n = shape ? shape->count : 0;
    qk_value_t whole{};
    whole.ptr_sd = cu_new_sd_1(n);
    if (!whole.ptr_sd) return report(kFaultNoMem, *cursor);
    for (uint32_t i = 0; i < n; ++i) {
      qk_sd_element_t& el = whole.ptr_sd->elements[i];
      el.data_type = shape->types[i];
      if (value(&el.value, &p, el.data_type, ",]", nullptr) != 0) {
        el.data_type = QK_NONE;
        cu_free_value_1(QK_SD_PTR, &whole);
        return -1;
      }
      if (i + 1 < n) {
        if (*p != ',') {
          cu_free_value_1(QK_SD_PTR, &whole);
          return report(kFaultSd, p);
        }
        ++p;
      }
    }
    if (*p != ']') {
      cu_free_value_1(QK_SD_PTR, &whole);
      return report(kFaultSd, p);
    }
    *out = whole;
    *cursor = skip_blanks(p + 1);
    return 0;
  }

  int array(qk_value_t* out, const char** cursor, qk_data_type_t type, const SdShape* shape) {
    const char* p = skip_blanks(*cursor);
    if (*p != '{') return report(kFaultArray, p);
    ++p;
    qk_data_type_t et = cu_dtc_base_types_1[type];
    std::vector<qk_value_t> els;
    auto drop = [&] {
      for (auto& v : els) cu_free_value_1(et, &v);
    };
    while (*p != '}') {
      qk_value_t v{};
      if (value(&v, &p, et, ",}", shape) != 0) {
        drop();
        return -1;
      }
      els.push_back(v);
      if (*p == ',') {
        ++p;
      } else if (*p != '}') {
        drop();
        return report(kFaultArray, p);
      }
    }
    qk_array_t* a = cu_new_array_1(type, uint32_t(els.size()));
    if (!a) {
      drop();
      return report(kFaultNoMem, *cursor);
    }
    for (size_t i = 0; i < els.size(); ++i) a->elements[i] = els[i];
    out->ptr_array = a;
    *cursor = skip_blanks(p + 1);
    return 0;
  }

  int value(qk_value_t* out, const char** cursor, qk_data_type_t type, const char* stop,
            const SdShape* shape) {
    const char* e = *cursor;
    qk_value_t v{};
    switch (type) {
      case QK_INT32:
        v.val_int32 = text_to_int32(*cursor, &e);
        break;
      case QK_UINT32:
        v.val_uint32 = text_to_uint32(*cursor, &e);
        break;
      case QK_INT64:
        v.val_int64 = text_to_int64(*cursor, &e);
        break;
      case QK_UINT64:
        v.val_uint64 = text_to_uint64(*cursor, &e);
        break;
      case QK_FLOAT32: {
        char* end = nullptr;
        v.val_float32 = std::strtof(*cursor, &end);
        e = end;
        break;
      }
      case QK_FLOAT64: {
        char* end = nullptr;
        v.val_float64 = std::strtod(*cursor, &end);
        e = end;
        break;
      }
      case QK_CHAR_PTR:
        return string(out, cursor, stop);
      case QK_BINARY_PTR:
        return binary(out, cursor);
      case QK_RSRC_HANDLE_PTR:
        return handle(out, cursor);
      case QK_SD_PTR:
        return sd(out, cursor, shape);
      default:
        if (cu_dtc_is_array_1(type)) return array(out, cursor, type, shape);
        return 0;  // nothing to read for this type
    }
    *out = v;
    *cursor = e;
    return 0;
  }
};

}  // namespace

int32_t text_to_int32(const char* s, const char** end) {
  bool neg, ovf;
  uint64_t m = read_magnitude(s, end, &neg, &ovf);
  if (neg) return (ovf || m > 0x80000000ull) ? INT32_MIN : int32_t(-int64_t(m));
  return (ovf || m > 0x7fffffffull) ? INT32_MAX : int32_t(m);
}

uint32_t text_to_uint32(const char* s, const char** end) {
  bool neg, ovf;
  uint64_t m = read_magnitude(s, end, &neg, &ovf);
  if (ovf || m > 0xffffffffull) return UINT32_MAX;
  return neg ? uint32_t(0u - uint32_t(m)) : uint32_t(m);
}

int64_t text_to_int64(const char* s, const char** end) {
  char* e = nullptr;
  long long v = std::strtoll(s, &e, 0);
  *end = e;
  return v;
}

uint64_t text_to_uint64(const char* s, const char** end) {
  char* e = nullptr;
  unsigned long long v = std::strtoull(s, &e, 0);
  *end = e;
  return v;
}

int parse_handle(const char** cursor, qk_resource_handle_t* out) {
  static const struct {
    int offset;
    uint32_t max;
    int width;
  } fmt[6] = {{0, 0xffff, 2},     {2, 0xffff, 2},      {4, 0xffffffff, 4},
              {8, 0xffffffff, 4}, {12, 0xffffffff, 4}, {16, 0xffffffff, 4}};
  const char* p = *cursor;
  uint32_t f[6];
  for (int i = 0; i < 6; ++i) {
    p = skip_blanks(p);
    if (!*p) return -1;
    const char* e;
    bool neg, ovf;
    uint64_t m = read_magnitude(p, &e, &neg, &ovf);
    if (e == p) return -1;
    uint32_t v =
        (ovf || m > 0xffffffffull) ? UINT32_MAX : (neg ? uint32_t(0u - uint32_t(m)) : uint32_t(m));
    if (v > fmt[i].max) return -1;
    f[i] = v;
    p = e;
  }
  out->header = uint16_t(f[0]);
  out->field1 = uint16_t(f[1]);
  for (int i = 0; i < 4; ++i) out->id[i] = f[2 + i];
  *cursor = p;
  return 0;
}

int parse_value(const Reporter& rep, qk_value_t* out, const char** cursor, qk_data_type_t type,
                const char* stop, const SdShape* sd) {
  Reader r{rep};
  return r.value(out, cursor, type, stop, sd);
}

// ---- writing ------------------------------------------------------------------------------------

void Out::push(int kind) {
  if (depth_ + 1 < kDepth)
    stack_[++depth_] = kind;
  else
    ++overflow_;
}

void Out::pop() {
  if (overflow_)
    --overflow_;
  else if (depth_ > 0)
    --depth_;
}

std::string string_text(const Out& o, const char* text) {
  std::string out;
  if (!text) return out;
  const char* special = o.top() == kOutArray ? ",}" : o.top() == kOutSd ? ",]" : nullptr;
  bool quote = special && std::strpbrk(text, special);
  if (quote) out += '"';
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      if (p[1]) out += "\\n";
      continue;
    }
    if (quote && (*p == '"' || *p == '\\')) out += '\\';
    out += *p;
  }
  if (quote) out += '"';
  return out;
}

void write_string(const Out& o, FILE* f, const char* text) {
  std::string s = string_text(o, text);
  std::fwrite(s.data(), 1, s.size(), f);
}

void write_value(Out& o, FILE* f, qk_data_type_t type, const qk_value_t& v) {
  switch (type) {
    case QK_INT32:
      std::fprintf(f, "%d", v.val_int32);
      return;
    case QK_UINT32:
      std::fprintf(f, "%u", v.val_uint32);
      return;
    case QK_INT64:
      std::fprintf(f, "%lld", (long long)v.val_int64);
      return;
    case QK_UINT64:
      std::fprintf(f, "%llu", (unsigned long long)v.val_uint64);
      return;
    case QK_FLOAT32:
      std::fprintf(f, "%f", double(v.val_float32));
      return;
    case QK_FLOAT64:
      std::fprintf(f, "%lf", v.val_float64);
      return;
    case QK_CHAR_PTR:
      write_string(o, f, v.ptr_char);
      return;
    case QK_BINARY_PTR:
      if (!v.ptr_binary || v.ptr_binary->length == 0) return;
      std::fputs("0x", f);
      for (uint32_t i = 0; i < v.ptr_binary->length; ++i)
        std::fprintf(f, "%02x", v.ptr_binary->data[i]);
      return;
    case QK_RSRC_HANDLE_PTR: {
      const qk_resource_handle_t* h = v.ptr_rsrc_handle;
      if (!h) {
        std::fputs("\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"", f);
        return;
      }
      std::fprintf(f, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->field1, h->id[0],
                   h->id[1], h->id[2], h->id[3]);
      return;
    }
    case QK_SD_PTR:
      o.push(kOutSd);
      std::fputc('[', f);
      for (uint32_t i = 0; v.ptr_sd && i < v.ptr_sd->count; ++i) {
        if (i) std::fputc(',', f);
        write_value(o, f, v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
      }
      std::fputc(']', f);
      o.pop();
      return;
    default:
      break;
  }
  if (!cu_dtc_is_array_1(type)) return;
  qk_data_type_t et = cu_dtc_base_types_1[type];
  o.push(kOutArray);
  std::fputc('{', f);
  for (uint32_t i = 0; v.ptr_array && i < v.ptr_array->count; ++i) {
    if (i) std::fputc(',', f);
    write_value(o, f, et, v.ptr_array->elements[i]);
  }
  std::fputc('}', f);
  o.pop();
}

}  // namespace regtext
