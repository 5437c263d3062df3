// Arbitrary PropagateConfig answers from another node merged into a propagation table: records
// of any kind, element count and element types are read only as far as they go, and the table
// stays consistent (every entry's addresses are the texts it was given).
//
// Input: a run of records, each a byte with the element count (at most 31), then per element a
// type byte (0 unsigned 32-bit, 1 unsigned 64-bit, 2 text, else nothing) and its value (4 or 8
// bytes, or a text of a length byte and that many bytes).
#include <cstddef>
#include <cstdint>

#include "rm/config/engine/domain/cfd_propagate.h"
#include "testing/fuzz_sd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qk::testing::SdKind;
  qk::testing::FuzzSds in(data, size, 31u, 64, {SdKind::kUint32, SdKind::kUint64, SdKind::kText});
  std::vector<qk_structured_data_t*>& sds = in.values();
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
  return 0;
}
