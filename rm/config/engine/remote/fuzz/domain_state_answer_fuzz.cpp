// Arbitrary GetDomainState answers from a node of the other sub-domain: values of any element
// count and types are read only as far as they go, and a value read is either the state alone
// (the handle left all zero) or the state with every detail, so the decision never takes a
// half-read answer for this domain.
//
// Input: a run of values, each a byte with the element count (at most 15), then per element a
// type byte (0 unsigned 32-bit, 1 unsigned 64-bit, 2 a handle of 20 bytes, 3 a handle element
// without its handle, else nothing) and its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/remote/cfd_merge.h"
#include "testing/fuzz_sd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qk::testing::SdKind;
  qk::testing::FuzzSds in(data, size, 15u, 32,
                          {SdKind::kUint32, SdKind::kUint64, SdKind::kHandle, SdKind::kNullHandle});
  configrm::SubDomainState ours;
  ours.opState = 1;
  ours.handle.header = 0x4001;
  ours.handle.id[0] = 7;
  ours.onlineCount = 1;
  ours.lowestOnline = 2;
  const qk_resource_handle_t zero{};
  for (qk_structured_data_t* sd : in.values()) {
    configrm::SubDomainState theirs;
    int got = configrm::readDomainStateValue(sd, &theirs);
    if (got < 0 || got > 2) std::abort();
    if (got == 0 && theirs.opState != 2) std::abort();
    if (got != 2 && !cu_rsrcs_are_same_1(&theirs.handle, &zero)) std::abort();
    // Without the details the other side is never taken for a sub-domain of this domain.
    if (got != 2 && configrm::decideMerge(ours, theirs, false) != 1) std::abort();
    int d = configrm::decideMerge(ours, theirs, false);
    if (d != 1 && d != -1) std::abort();
  }
  return 0;
}
