// Arbitrary PropagateConfig answers from another node merged into a propagation table: records
// of any kind, element count and element types are read only as far as they go, and the table
// stays consistent (every entry's addresses are the texts it was given).
//
// Input: a run of records, each a byte with the element count (at most 31), then per element a
// type byte (0 unsigned 32-bit, 1 unsigned 64-bit, 2 text, else nothing) and its value (4 or 8
// bytes, or a text of a length byte and that many bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rm/config/engine/domain/cfd_propagate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<qk_structured_data_t*> sds;
  std::vector<std::string> texts;
  texts.reserve(size);
  size_t at = 0;
  auto take = [&](void* out, size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  };
  while (at < size && sds.size() < 64) {
    unsigned count = data[at++] & 31u;
    qk_structured_data_t* sd = cu_new_sd_1(count ? count : 1);
    sd->count = count;
    for (unsigned i = 0; i < count; ++i) {
      qk_sd_element_t& el = sd->elements[i];
      el.data_type = QK_NONE;
      uint8_t type = 3;
      if (!take(&type, 1)) break;
      if (type == 0 && take(&el.value.val_uint32, 4)) el.data_type = QK_UINT32;
      if (type == 1 && take(&el.value.val_uint64, 8)) el.data_type = QK_UINT64;
      uint8_t n = 0;
      if (type == 2 && take(&n, 1)) {
        size_t len = std::min<size_t>(n, size - at);
        texts.emplace_back(reinterpret_cast<const char*>(data + at), len);
        at += len;
        el.data_type = QK_CHAR_PTR;
        el.value.ptr_char = texts.back().data();
      }
    }
    sds.push_back(sd);
  }
  configrm::Propagation p(nullptr, 1);
  p.setParms(configrm::kModeMajority, 10);
  configrm::PropagTableEntry self, other;
  self.nodeId = 1;
  self.version = 3;
  self.propState = configrm::kPropDone;
  other.nodeId = 2;
  other.addrs = {"198.18.0.2"};
  p.table().push_back(self);
  p.table().push_back(other);
  p.setLocalEntry(&p.table().front());
  vk_class_action_rsp_2_t r{};
  r.vk_sd_count = uint32_t(sds.size());
  r.vk_sds = sds.data();
  p.handleAnswer(&p.table().back(), &r);
  bool finished = false;
  p.evaluate(0, &finished);
  for (auto* sd : sds) std::free(sd);
  return 0;
}
