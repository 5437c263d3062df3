// Stored values read back from damaged bytes: every data type, and a row of several columns.
// Whatever the bytes, reading never goes past them, allocates without bound or leaks; what
// reads cleanly writes back to the same bytes.
#include <cstdint>
#include <cstring>

#include "platform/sr/sr_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qk_data_type_t type = qk_data_type_t(data[0] % QK_DATA_TYPE_COUNT);
  qk::Reader r(data + 1, size - 1);
  qk_value_t v = sr_zero_value();
  bool nomem = false;
  if (sr::decode_value(r, type, &v, &nomem)) {
    size_t used = r.pos();
    if (sr::check_value(type, v) == 0) {
      qk::Writer w;
      sr::encode_value(w, type, v);
      if (w.size() != used || (used && std::memcmp(w.data(), data + 1, used) != 0)) __builtin_trap();
    }
    cu_free_value_1(type, &v);
  }
  std::vector<sr::SdElement> sd;
  sr::decode_sd(data + 1, size - 1, &sd);
  return 0;
}
