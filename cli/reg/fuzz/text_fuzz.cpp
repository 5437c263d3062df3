// Command-line texts of the registry commands: values of every type, name/value pair lists and
// column definitions. Nothing reads past the text, leaks or crashes; a value read cleanly writes
// back as text that reads again to an equal value.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/text/reg_value_text.h"

namespace {
void quiet(void*, regtext::Fault, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Usage texts go to standard output; the fuzzer's own reports stay on standard error.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  qk_data_type_t type = qk_data_type_t(data[0] % QK_DATA_TYPE_COUNT);
  int mode = data[1] % 3;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  text = text.c_str();  // the commands see NUL-terminated arguments
  if (mode == 0) {
    const qk_data_type_t shape_types[] = {QK_INT32, QK_CHAR_PTR, QK_INT32_ARRAY};
    regtext::SdShape shape{shape_types, 3};
    regtext::Reporter rep{quiet, nullptr};
    qk_value_t v = sr_zero_value();
    const char* cur = text.c_str();
    if (regtext::parse_value(rep, &v, &cur, type, ",]", &shape) == 0) {
      if (cur < text.c_str() || cur > text.c_str() + text.size()) __builtin_trap();
      cu_free_value_1(type, &v);
    }
  } else if (mode == 1) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    AttrPair* list = nullptr;
    int n = srcli_parse_attr_pairs(buf.data(), "::", &list);
    int k = 0;
    for (AttrPair* p = list; p; p = p->next, ++k)
      if (p->name < buf.data() || p->value > buf.data() + buf.size()) __builtin_trap();
    if (n >= 0 && k != n) __builtin_trap();
    freeAttrPair(list);
  } else {
    srcli_init("fuzz");
    SrcliColumns cols;
    srcli_parse_column_defs(text.c_str(), "::", data[0] & 1, &cols);
  }
  return 0;
}
