// Arbitrary bytes as a security configuration and as the tagged buffers a peer may send:
// every input is either refused or decoded without reading past its end.
#include <cstddef>
#include <cstdint>

#include "security/bin/mal/mal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sec_config_rec_t* list = nullptr;
  uint32_t count = 0;
  sec__parse_config(reinterpret_cast<const char*>(data), size, &list, &count);
  sec__free_config_recs(list);

  sec_buffer_s in{int32_t(size), const_cast<uint8_t*>(data)}, out{};
  uint32_t code = 0, flags = 0;
  uint8_t v = 0, a = 0, b = 0;
  sec__unwrap_mech_ccdb(&in, &code, &v, &a, &b, &out);
  sec__free_buffer(&out);
  sec__unwrap_seal_buff(&in, &code, &v, &out);
  sec__free_buffer(&out);
  sec_privset_info_t id{};
  if (sec__unwrap_cid_buff(&in, &code, &v, &flags, &id) == 0) sec__free_privset_info(&id);
  return 0;
}
