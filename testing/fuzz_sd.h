// Structured-data values made from a fuzzer's input, for the targets that feed arbitrary
// answers of other nodes to the code that reads them.
//
// Input: a run of values, each a byte with the element count (masked by the target's own
// mask), then per element a type byte and its value. The type byte indexes the target's table
// of element kinds; a byte past the table, or a value cut short by the end of the input, leaves
// the element without a type. An unsigned element takes 4 or 8 bytes, a text a length byte and
// up to that many bytes, a handle the whole handle; a null handle takes nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"

namespace qk::testing {

enum class SdKind { kUint32, kUint64, kText, kHandle, kNullHandle };

// The values read and what their elements point to; the values are freed with the object.
class FuzzSds {
 public:
  FuzzSds(const uint8_t* data, size_t size, unsigned count_mask, size_t max_values,
          std::initializer_list<SdKind> kinds)
      : data_(data), size_(size), kinds_(kinds) {
    while (at_ < size_ && sds_.size() < max_values) {
      unsigned count = data_[at_++] & count_mask;
      qk_structured_data_t* sd = cu_new_sd_1(count ? count : 1);
      if (!sd) break;
      sd->count = count;
      for (unsigned i = 0; i < count; ++i)
        if (!element(sd->elements[i])) break;
      sds_.push_back(sd);
    }
  }
  ~FuzzSds() {
    for (auto* sd : sds_) std::free(sd);
  }
  FuzzSds(const FuzzSds&) = delete;
  FuzzSds& operator=(const FuzzSds&) = delete;

  std::vector<qk_structured_data_t*>& values() { return sds_; }

 private:
  bool take(void* out, size_t n) {
    if (size_ - at_ < n) return false;
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return true;
  }
  // False once the input has run out.
  bool element(qk_sd_element_t& el) {
    el.data_type = QK_NONE;
    uint8_t type = 0;
    if (!take(&type, 1)) return false;
    if (type >= kinds_.size()) return true;
    switch (kinds_[type]) {
      case SdKind::kUint32:
        if (take(&el.value.val_uint32, 4)) el.data_type = QK_UINT32;
        break;
      case SdKind::kUint64:
        if (take(&el.value.val_uint64, 8)) el.data_type = QK_UINT64;
        break;
      case SdKind::kText: {
        uint8_t n = 0;
        if (!take(&n, 1)) break;
        size_t len = std::min<size_t>(n, size_ - at_);
        texts_.emplace_back(reinterpret_cast<const char*>(data_ + at_), len);
        at_ += len;
        el.data_type = QK_CHAR_PTR;
        el.value.ptr_char = texts_.back().data();
        break;
      }
      case SdKind::kHandle:
        handles_.emplace_back();
        if (take(&handles_.back(), sizeof(qk_resource_handle_t))) {
          el.data_type = QK_RSRC_HANDLE_PTR;
          el.value.ptr_rsrc_handle = &handles_.back();
        }
        break;
      case SdKind::kNullHandle:
        el.data_type = QK_RSRC_HANDLE_PTR;
        el.value.ptr_rsrc_handle = nullptr;
        break;
    }
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  std::vector<SdKind> kinds_;
  std::vector<qk_structured_data_t*> sds_;
  // Deques, so that an element's pointer stays valid as more are read.
  std::deque<std::string> texts_;
  std::deque<qk_resource_handle_t> handles_;
};

}  // namespace qk::testing
