// Any text read as a value of any type, in both dialects, and the value written back.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/vk/text/value_text.h"

// The first input byte picks the type. In the second, bit 0 picks the dialect and bit 7 the
// terminators.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  qk_data_type_t type = qk_data_type_t(data[0] % QK_DATA_TYPE_COUNT);
  bool registry = (data[1] & 1) != 0;
  // The parser sees the text only up to its first NUL byte, which may come before size - 2.
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const qk_data_type_t shape_t[] = {QK_CHAR_PTR, QK_INT32, QK_INT32_ARRAY, QK_RSRC_HANDLE_PTR,
                                    QK_BINARY_PTR};
  vktext::SdShape shape{shape_t, uint32_t(1 + (data[1] >> 1) % 5)};
  vktext::Dialect d;
  if (registry) {
    d.blanks_around_all = d.sd_count_commas = d.sd_empty_brackets = d.report_open_quote = false;
    d.report_from_failure = true;
  }
  const char* terms = (data[1] & 0x80) != 0 ? ",}" : nullptr;
  qk_value_t v;
  // Some types are accepted without writing v, so it must start at zero before it is printed and
  // freed.
  v.val_uint64 = 0;
  const char* p = text.c_str();
  if (vktext::parse_value(d, &v, &p, type, terms, &shape) == 0) {
    // The cursor may stop at the terminating NUL but never beyond it.
    if (p < text.c_str() || p > text.c_str() + text.size()) __builtin_trap();
    FILE* out = fopen("/dev/null", "w");
    vktext::Writer w;
    vktext::write_value(w, out, type, v);
    fclose(out);
    cu_free_value_1(type, &v);
  }
  return 0;
}
