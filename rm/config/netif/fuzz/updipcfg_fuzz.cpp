// Arbitrary UpdateIPConfig input, as a client may send it: reading it never reads past its
// elements nor follows a null text or handle, and whatever it accepts is made into an input again
// that reads back as the same number of records.
//
// Input: one byte for the element count, then per element one byte that picks its type and the
// bytes of its value (4 or 8 for numbers, 20 for a handle, a length byte and that many bytes for
// a text; a length or handle marker of 255 gives a null pointer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rm/config/netif/netif.h"

namespace {
const qk_data_type_t kTypes[] = {QK_UINT32, QK_INT32, QK_UINT64, QK_CHAR_PTR, QK_RSRC_HANDLE_PTR,
                                 QK_BINARY_PTR};

unsigned records(const configrm::NetIfInfo* l) {
  unsigned n = 0;
  for (; l; l = l->next) ++n;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned count = data[0];
  size_t at = 1;
  qk_structured_data_t* sd = cu_new_sd_1(count);
  if (!sd) return 0;
  std::vector<std::string> texts;
  texts.reserve(count);
  std::vector<qk_resource_handle_t> handles(count);
  auto take = [&](void* out, size_t n) {
    std::memset(out, 0, n);
    size_t k = at + n <= size ? n : size - at;
    std::memcpy(out, data + at, k);
    at += k;
  };
  for (unsigned i = 0; i < count; ++i) {
    uint8_t pick = at < size ? data[at++] : 0;
    qk_sd_element_t& e = sd->elements[i];
    e.data_type = kTypes[pick % (sizeof kTypes / sizeof kTypes[0])];
    e.value.val_uint64 = 0;
    if (e.data_type == QK_UINT32 || e.data_type == QK_INT32) {
      take(&e.value.val_uint32, 4);
    } else if (e.data_type == QK_UINT64) {
      take(&e.value.val_uint64, 8);
    } else if (e.data_type == QK_CHAR_PTR) {
      uint8_t n = at < size ? data[at++] : 0;
      if (n == 255) continue;  // a null text
      size_t k = at + n <= size ? n : size - at;
      texts.emplace_back(reinterpret_cast<const char*>(data + at), k);
      at += k;
      e.value.ptr_char = texts.back().data();
    } else if (e.data_type == QK_RSRC_HANDLE_PTR) {
      uint8_t marker = at < size ? data[at++] : 0;
      if (marker == 255) continue;  // a null handle
      take(&handles[i], sizeof handles[i]);
      e.value.ptr_rsrc_handle = &handles[i];
    }
  }
  configrm::NetIfInfo* list = nullptr;
  if (configrm::NetworkInterfaceRccp::readUpdateIPConfig(sd, &list)) {
    unsigned n = records(list);
    qk_structured_data_t* again = configrm::NetworkInterfaceRccp::makeUpdateIPConfig(list, false);
    configrm::NetIfInfo* back = nullptr;
    if (!configrm::NetworkInterfaceRccp::readUpdateIPConfig(again, &back) || records(back) != n)
      __builtin_trap();
    configrm::NetworkInterfaceRccp::freeNetIfInfo(back);
    std::free(again);
  } else if (list) {
    __builtin_trap();  // refused input leaves nothing behind
  }
  configrm::NetworkInterfaceRccp::freeNetIfInfo(list);
  std::free(sd);
  return 0;
}
