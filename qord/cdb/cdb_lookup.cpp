// Look-ups over the loaded class database, and the data type table they rely on.
#include <cstring>
#include <string>

#include "qord/cdb/cdb.h"

namespace {

// A look-up called with a class that is not loaded or a kind it does not take: the daemon's
// internal assertion (an error-log record, then the end of the daemon).
[[noreturn]] void lookup_assert(uint32_t d1, uint32_t d2, const char* what, int line) {
  // The record goes out as row 4, with the two words in nums. For a wrong kind the second word is
  // the character's code, so kind 'x' is logged as 120.
  cdb_errlog_rec r{};
  r.row = 4;
  r.label = "QORD_2610_101_ER";
  r.nums[0] = int(d1);
  r.nums[1] = int(d2);
  r.n_nums = 2;
  r.text = what;
  r.file = __FILE__;
  r.line = line;
  // This call must not return, because the function is declared noreturn and its callers have no
  // value to give back after it. The second argument is the exit status.
  cdb_report_fatal(r, 1);
}

rsrc_class_ctrl* loaded_class(uint16_t id, char kind, int line) {
  rsrc_class_ctrl* c = cdbi_class(id);
  // The line comes from the calling look-up, so the record points at that look-up and not at this
  // helper.
  if (!c) lookup_assert(id, uint32_t(kind), "class not loaded", line);
  return c;
}

template <class T>
const T* by_name(const std::vector<T>& v, const char* name) {
  if (!name) return nullptr;
  // The first match wins and unnamed entries are passed over. The result points into the vector
  // itself, so it must not be kept once the database is unloaded.
  for (const T& x : v)
    if (x.name && std::strcmp(x.name, name) == 0) return &x;
  return nullptr;
}

}  // namespace

rsrc_class_ctrl* cdbi_class(uint16_t id) {
  // The highest id is itself a valid index, hence the > test. An id inside the range can still
  // give nullptr, because ids may have gaps.
  if (!rsrc_class_ctrl_ptrs || id > CDB_max_class_id) return nullptr;
  return rsrc_class_ctrl_ptrs[id];
}

rsrc_mgr_ctrl* cdbi_rm(uint16_t id) {
  if (!rsrc_mgr_ctrl_ptrs || id > CDB_max_rm_id) return nullptr;
  return rsrc_mgr_ctrl_ptrs[id];
}

int cdbi_get_rm_id(const char* name) {
  if (!rsrc_mgr_ctrl_ptrs || !name) return -1;
  for (size_t i = 0; i <= CDB_max_rm_id; ++i)
    if (rsrc_mgr_ctrl_ptrs[i] && std::strcmp(rsrc_mgr_ctrl_ptrs[i]->rm_name, name) == 0)
      return int(i);
  return -1;
}

uint16_t cdbi_get_class_id(const char* name) {
  if (!rsrc_class_ctrl_ptrs || !name) return CDB_NO_CLASS;
  // The counter is wider than the 16-bit id, so the inclusive bound still ends the loop when the
  // highest id is 65535.
  for (size_t i = 0; i <= CDB_max_class_id; ++i)
    if (rsrc_class_ctrl_ptrs[i] && std::strcmp(rsrc_class_ctrl_ptrs[i]->name, name) == 0)
      return uint16_t(i);
  return CDB_NO_CLASS;
}

const cdb_pattr* cdbi_get_pattr_p(uint16_t class_id, const char* name, char kind) {
  rsrc_class_ctrl* c = loaded_class(class_id, kind, __LINE__);
  if (kind == 'P') return by_name(c->class_pattrs, name);
  if (kind != 'p')
    lookup_assert(class_id, uint32_t(kind), "bad kind for persistent attribute", __LINE__);
  if (const cdb_pattr* a = by_name(c->rsrc_pattrs, name)) return a;
  // NodeNameList is kept outside rsrc_pattrs, so it needs its own comparison, and it exists just
  // for classes with a NodeIDs attribute. The name is tested again because by_name also returns
  // nullptr for a null name.
  if (c->nodeids_attr_id >= 0 && name && std::strcmp(name, c->nodenamelist.name) == 0)
    return &c->nodenamelist;
  return nullptr;
}

const cdb_dattr* cdbi_get_dattr_p(uint16_t class_id, const char* name, char kind) {
  rsrc_class_ctrl* c = loaded_class(class_id, kind, __LINE__);
  if (kind == 'D') return by_name(c->class_dattrs, name);
  if (kind == 'd') return by_name(c->rsrc_dattrs, name);
  // No return follows, because lookup_assert does not come back.
  lookup_assert(class_id, uint32_t(kind), "bad kind for dynamic attribute", __LINE__);
}

const cdb_action* cdbi_get_action_p(uint16_t class_id, const char* name, char kind) {
  rsrc_class_ctrl* c = loaded_class(class_id, kind, __LINE__);
  if (kind == 'c') return by_name(c->class_actions, name);
  if (kind == 'r') return by_name(c->rsrc_actions, name);
  lookup_assert(class_id, uint32_t(kind), "bad kind for action", __LINE__);
}

bool cdbi_attr_is_locator(uint16_t class_id, uint32_t attr_id) {
  rsrc_class_ctrl* c = cdbi_class(class_id);
  // A locator id of 0xFFFF means the class has none. Without that test, attribute id 65535 would
  // match such a class.
  return c && c->locator_id != 0xFFFF && attr_id == c->locator_id;
}

int cdbi_get_sd_field_id(const cdb_sd_def* sd, const char* name) {
  if (!sd || !name) return -1;
  for (size_t i = 0; i < sd->elements.size(); ++i)
    if (sd->elements[i].name && std::strcmp(sd->elements[i].name, name) == 0) return int(i);
  return -1;
}

bool cdb_type_is_pointer(uint32_t t) { return t >= QK_CHAR_PTR && t < QK_DATA_TYPE_COUNT; }
bool cdb_type_is_array(uint32_t t) { return t >= QK_INT32_ARRAY && t <= QK_SD_PTR_ARRAY; }
qk_data_type_t cdb_array_base_type(uint32_t t) {
  // This relies on the array types standing in the same order as their element types:
  // QK_INT32_ARRAY + 2 gives QK_INT32 + 2. A type that is not an array is its own base.
  if (cdb_type_is_array(t)) return qk_data_type_t(t - QK_INT32_ARRAY + QK_INT32);
  return t < QK_DATA_TYPE_COUNT ? qk_data_type_t(t) : QK_UNKNOWN;
}
