#include "rm/host/program/program_pids.h"

#include <cstdlib>
#include <cstring>

#include "rm/host/program/program_trace.h"

namespace {

// Index of the first element not less than value.
uint32_t lowerBound(const qk_array_t* a, long long value) {
  uint32_t lo = 0, hi = a->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (a->elements[mid].val_int64 < value)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

int findInt64ArrayElm(const qk_array_t* array, long long value) {
  if (!array) return 0;
  uint32_t at = lowerBound(array, value);
  return at < array->count && array->elements[at].val_int64 == value;
}

int insertInt64ArrayElm(qk_array_t** array, unsigned* capacity, long long value) {
  qk_array_t* a = *array;
  uint32_t count = a ? a->count : 0;
  uint32_t at = a ? lowerBound(a, value) : 0;
  if (a && at < count && a->elements[at].val_int64 == value) return 0;
  if (!a || *capacity < count + 1) {
    unsigned grown = *capacity == 0 ? 8 : *capacity * 2;
    auto* n = static_cast<qk_array_t*>(malloc(size_t(grown) * 8 + 8));
    if (!n) hr_trace::operError("insertInt64ArrayElm", "malloc", 0);
    n->count = count + 1;
    n->element_type = QK_INT64;
    if (at) memcpy(n->elements, a->elements, at * sizeof(qk_value_t));
    n->elements[at].val_int64 = value;
    if (count > at)
      memcpy(n->elements + at + 1, a->elements + at, (count - at) * sizeof(qk_value_t));
    free(a);
    *array = n;
    *capacity = grown;
    return 1;
  }
  memmove(a->elements + at + 1, a->elements + at, (count - at) * sizeof(qk_value_t));
  a->elements[at].val_int64 = value;
  a->count = count + 1;
  return 1;
}

int removeInt64ArrayElm(qk_array_t** array, unsigned*, long long value) {
  qk_array_t* a = *array;
  if (!a) return 0;
  uint32_t at = lowerBound(a, value);
  if (at >= a->count || a->elements[at].val_int64 != value) return 0;
  memmove(a->elements + at, a->elements + at + 1, (a->count - at - 1) * sizeof(qk_value_t));
  a->count--;
  return 1;
}

ProgramPids::~ProgramPids() {
  free(currentList_);
  free(changeList_);
}

int ProgramPids::addPid(int pid) {
  // A pid that is already listed changes nothing, so it must not cut a pending batch short.
  if (findInt64ArrayElm(currentList_, pid)) return 0;
  if (changeState_ == kRemovals) flushPidChanges();
  insertInt64ArrayElm(&currentList_, &currentCapacity_, pid);
  try {
    insertInt64ArrayElm(&changeList_, &changeCapacity_, pid);
  } catch (...) {
    removeInt64ArrayElm(&currentList_, &currentCapacity_, pid);
    throw;
  }
  changeState_ = kAdditions;
  return 1;
}

int ProgramPids::removePid(int pid) {
  if (!findInt64ArrayElm(currentList_, pid)) return 0;
  if (changeState_ == kAdditions) flushPidChanges();
  // Make room in ChangeList first, so that a failure leaves both lists as they were.
  insertInt64ArrayElm(&changeList_, &changeCapacity_, pid);
  removeInt64ArrayElm(&currentList_, &currentCapacity_, pid);
  changeState_ = kRemovals;
  return 1;
}

void ProgramPids::flushPidChanges() {
  if (changeState_ != kNoChange) reportProcesses();
}

qk_structured_data_t* ProgramPids::processesValue() const {
  auto* sd = static_cast<qk_structured_data_t*>(
      malloc(sizeof(qk_structured_data_t) + 4 * sizeof(qk_sd_element_t)));
  if (!sd) return nullptr;
  sd->count = 4;
  sd->pad = 0;
  int32_t cur = 0, prev = 0;
  if (currentList_) {
    cur = int32_t(currentList_->count);
    int32_t changes = changeList_ ? int32_t(changeList_->count) : 0;
    if (changeState_ == kAdditions) prev = cur - changes;
    if (changeState_ == kRemovals) prev = cur + changes;
  }
  qk_sd_element_t* e = sd->elements;
  e[0] = {QK_INT32, 0, {}};
  e[0].value.val_int32 = cur;
  e[1] = {QK_INT32, 0, {}};
  e[1].value.val_int32 = prev;
  e[2] = {QK_INT64_ARRAY, 0, {}};
  e[2].value.ptr_array = currentList_ ? currentList_ : cu_ptr_empty_array_1;
  e[3] = {QK_INT64_ARRAY, 0, {}};
  e[3].value.ptr_array = currentList_ && changeList_ ? changeList_ : cu_ptr_empty_array_1;
  return sd;
}

void ProgramPids::reported() {
  changeState_ = kNoChange;
  if (changeList_) changeList_->count = 0;
}

void ProgramPids::clearPids() {
  if (currentList_) currentList_->count = 0;
  if (changeList_) changeList_->count = 0;
  changeState_ = kNoChange;
}

void ProgramPids::clearChanges() {
  if (changeList_) changeList_->count = 0;
  changeState_ = kNoChange;
}
