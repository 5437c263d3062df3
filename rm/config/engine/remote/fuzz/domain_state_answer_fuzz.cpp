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
#include <cstring>
#include <deque>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/remote/cfd_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<qk_structured_data_t*> sds;
  std::deque<qk_resource_handle_t> handles;
  size_t at = 0;
  auto take = [&](void* out, size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  };
  while (at < size && sds.size() < 32) {
    unsigned count = data[at++] & 15u;
    qk_structured_data_t* sd = cu_new_sd_1(count ? count : 1);
    if (!sd) break;
    sd->count = count;
    for (unsigned i = 0; i < count; ++i) {
      qk_sd_element_t& el = sd->elements[i];
      el.data_type = QK_NONE;
      uint8_t type = 4;
      if (!take(&type, 1)) break;
      if (type == 0 && take(&el.value.val_uint32, 4)) el.data_type = QK_UINT32;
      if (type == 1 && take(&el.value.val_uint64, 8)) el.data_type = QK_UINT64;
      if (type == 2) {
        handles.emplace_back();
        if (take(&handles.back(), sizeof(qk_resource_handle_t))) {
          el.data_type = QK_RSRC_HANDLE_PTR;
          el.value.ptr_rsrc_handle = &handles.back();
        }
      }
      if (type == 3) {
        el.data_type = QK_RSRC_HANDLE_PTR;
        el.value.ptr_rsrc_handle = nullptr;
      }
    }
    sds.push_back(sd);
  }
  configrm::SubDomainState ours;
  ours.opState = 1;
  ours.handle.header = 0x4001;
  ours.handle.id[0] = 7;
  ours.onlineCount = 1;
  ours.lowestOnline = 2;
  const qk_resource_handle_t zero{};
  for (qk_structured_data_t* sd : sds) {
    configrm::SubDomainState theirs;
    int got = configrm::readDomainStateValue(sd, &theirs);
    if (got < 0 || got > 2) std::abort();
    if (got == 0 && theirs.opState != 2) std::abort();
    if (got != 2 && !cu_rsrcs_are_same_1(&theirs.handle, &zero)) std::abort();
    // Without the details the other side is never taken for a sub-domain of this domain.
    if (got != 2 && configrm::decideMerge(ours, theirs, false) != 1) std::abort();
    int d = configrm::decideMerge(ours, theirs, false);
    if (d != 1 && d != -1) std::abort();
    std::free(sd);
  }
  return 0;
}
