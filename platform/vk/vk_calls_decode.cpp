// Reading response records into the typed responses of vk_calls.h, and releasing them.
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_calls_internal.h"
#include "platform/vk/vk_rsp_block.h"

namespace vkcalls {

namespace {

// An offset field holding this value means that nothing was sent: text_at() then gives a null
// string, varieties() an empty list, and value() and action_result() take the record to have no
// data block. It is success, unlike an offset that falls outside the record.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Gives null both for a null input and when malloc fails, so a caller that has to tell the two
// apart must look at its source pointer too, as copy_error() does.
char* dup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char* d = static_cast<char*>(malloc(n));
  if (d != nullptr) memcpy(d, s, n);
  return d;
}

// Offsets of the family fields (from the record start), as the daemon writes them.
namespace off {
// enumerate, query, set, define, undefine, refresh, invoke: the handle and class name
constexpr size_t kHandle = 56, kClassName = 76;
constexpr size_t kEnumCount = qorp::kRspEnumCount, kEnumHandles = qorp::kRspEnumHandles;
// Each list is described by where its count lies, where its first entry starts and how long one
// entry is, so entry i starts at first + size * i. For a query, entry 2 starts at 88 + 24 * 2 =
// 136.
constexpr size_t kQryCount = 84, kQryEntries = 88, kQryEntry = 24;
constexpr size_t kSetCount = 84, kSetEntries = 88, kSetEntry = 24;
// The same offset serves as kActNode in class action records. Which meaning holds depends on the
// response type being decoded, not on anything in the record.
constexpr size_t kDefHandle = 80;
constexpr size_t kActNode = 80;
// definition queries
constexpr size_t kClsProps = 56, kClsName = 60, kClsId = 64, kClsDisplay = 68, kClsDesc = 72,
                 kClsLocator = 76, kClsCounts = 80, kClsRmCount = 112, kClsRms = 116, kClsRm = 12;
constexpr size_t kPaProps = 56, kPaName = 60, kPaDisplay = 64, kPaGroup = 68, kPaDesc = 72,
                 kPaId = 76, kPaGroupId = 80, kPaType = 84, kPaVar = 88, kPaVarCount = 92,
                 kPaDefault = 96;
// The three value slots take 8 bytes each (104, 112, 120), the width that Rec::value() requires,
// while the text fields around them are 4-byte offsets.
constexpr size_t kDaProps = 56, kDaName = 60, kDaDisplay = 64, kDaGroup = 68, kDaDesc = 72,
                 kDaId = 76, kDaGroupId = 80, kDaType = 84, kDaVarType = 88, kDaVar = 92,
                 kDaVarCount = 96, kDaInit = 104, kDaMin = 112, kDaMax = 120, kDaExpr = 128,
                 kDaExprDesc = 132, kDaRearm = 136, kDaRearmDesc = 140, kDaPtx = 144;
constexpr size_t kSdId = 56, kSdName = 60, kSdUsage = 64, kSdCount = 72, kSdElems = 76,
                 kSdElem = 20;
constexpr size_t kVvId = 56, kVvUsage = 60, kVvType = 64, kVvCount = 76, kVvEntries = 80,
                 kVvEntry = 32;
constexpr size_t kAcClassId = 56, kAcCount = 60, kAcEntries = 64, kAcEntry = 40;
}  // namespace off

}  // namespace

// ---- Rec --------------------------------------------------------------------------------------

bool Rec::has(size_t o, size_t n) const { return qk::in_bounds(o, n, len); }
// A field outside the record reads as 0, so a short record yields zero ids and empty lists rather
// than an error. Where 0 would be misleading, the caller has to test has() first, as text() does.
uint32_t Rec::u32(size_t o) const { return has(o, 4) ? qk::get_h32(p + o) : 0; }
uint16_t Rec::u16(size_t o) const { return has(o, 2) ? qk::get_h16(p + o) : 0; }

// A handle that does not fit comes back with all bits set. This is no decoding failure, so callers
// cannot notice a short record from here. The two 16-bit fields come first, then the four id words
// at +4, +8, +12 and +16.
qk_resource_handle_t Rec::handle(size_t o) const {
  qk_resource_handle_t h;
  memset(&h, 0xff, sizeof h);
  if (!has(o, qorp::kHandleSize)) return h;
  h.header = qk::get_h16(p + o);
  h.field1 = qk::get_h16(p + o + 2);
  for (int i = 0; i < 4; ++i) h.id[i] = qk::get_h32(p + o + 4 + 4 * size_t(i));
  return h;
}

// Copies the string at record offset o into memory the caller frees. The terminator must lie
// inside the record: with len 200 and o 190, only the last 10 bytes are searched. That check is
// what keeps the strlen in dup() within the record.
bool Rec::text_at(uint32_t o, char** out) const {
  *out = nullptr;
  if (o == kNone) return true;
  if (o >= len || memchr(p + o, 0, len - o) == nullptr) return false;
  *out = dup(reinterpret_cast<const char*>(p + o));
  // A null here can only mean that the copy could not be allocated, since the source pointer is
  // not null.
  return *out != nullptr;
}

bool Rec::text(size_t field, char** out) const {
  *out = nullptr;
  // Without this test a missing field would read as 0, and text_at() would take the start of the
  // record for the string.
  if (!has(field, 4)) return false;
  return text_at(u32(field), out);
}

// Reads the 8-byte slot at slot_off as a value of type t. Slots of types that carry no value
// succeed with 0. For the others, the parser gets the slot plus the record's data block, where the
// content of pointer types lies.
bool Rec::value(size_t slot_off, qk_data_type_t t, qk_value_t* out) const {
  // Cleared before anything can fail, so an early return leaves a zero value rather than stale
  // bits that a later release could take for a pointer.
  out->val_uint64 = 0;
  if (!has(slot_off, 8)) return false;
  if (!cu_dtc_valid_1(t) || t == QK_UNKNOWN || t == QK_NONE) return true;
  const uint8_t* region = nullptr;
  uint32_t region_len = 0;
  uint32_t ro = u32(qorp::kRspDataOff), rl = u32(qorp::kRspDataLen);
  if (ro != kNone && rl != 0) {
    // The parser is given only a block that lies wholly in the record. A block that is announced
    // but does not fit fails the value, even for types that would not need it.
    if (!has(ro, rl)) return false;
    region = p + ro;
    region_len = rl;
  }
  // Without value data only the "none" slot of a pointer type reads (as a null pointer).
  return qk_pmsg_parse_protocol_value_1(t, p + slot_off, region, region_len, out) == 0;
}

// Reads an array of 8-byte first/last pairs found through an offset field and a count field. The
// list is one flat allocation, so a plain free() releases it. The outputs are set only once it is
// complete, and an absent list is a success with null and 0.
bool Rec::varieties(size_t field, size_t count_field, vk_variety_t** list, uint32_t* count) const {
  *list = nullptr;
  *count = 0;
  uint32_t o = u32(field), n = u32(count_field);
  if (o == kNone || n == 0) return true;
  // The division comes first so that n * 8 cannot overflow: a record of 200 bytes admits at most
  // 25 pairs, whatever count it claims. It also bounds the calloc below by the record's size.
  if (n > len / 8 || !has(o, size_t(n) * 8)) return false;
  auto* v = static_cast<vk_variety_t*>(calloc(n, sizeof(vk_variety_t)));
  if (v == nullptr) return false;
  for (uint32_t i = 0; i < n; ++i) {
    v[i].vk_first = int32_t(qk::get_h32(p + o + 8 * i));
    v[i].vk_last = int32_t(qk::get_h32(p + o + 8 * i + 4));
  }
  *list = v;
  *count = n;
  return true;
}

// ---- errors -------------------------------------------------------------------------------------

bool copy_error(const vk_response_t& r, vk_errnum_t* out) {
  out->vk_errnum = r.vk_error.vk_errnum;
  out->vk_error_msg = dup(r.vk_error.vk_error_msg);
  out->vk_ffdc_id = dup(r.vk_error.vk_ffdc_id);
  return (r.vk_error.vk_error_msg == nullptr || out->vk_error_msg != nullptr) &&
         (r.vk_error.vk_ffdc_id == nullptr || out->vk_ffdc_id != nullptr);
}

void free_error(vk_errnum_t* e) {
  free(e->vk_error_msg);
  free(e->vk_ffdc_id);
  // Cleared so that a second call on the same error frees nothing twice.
  e->vk_error_msg = e->vk_ffdc_id = nullptr;
}

// The text goes in as an argument of "%1$s", so a percent sign in it is not read as a format
// directive. Returning the code lets callers write "return set_error(...)".
int set_error(int code, const char* text) {
  cu_set_error_1(code, nullptr, nullptr, 0, 0, "%1$s", text);
  return code;
}

// ---- decoders -----------------------------------------------------------------------------------

namespace {
// The view refers to the response's own record, so it must not be used after that record is gone.
Rec rec_of(const vk_response_t& r) { return Rec{r.vk_record, r.vk_length}; }

// The array for the n entries of `size` bytes that start at `first`: false when they do not lie
// in the record or there is no memory; else *out holds n zeroed elements and *count is n.
template <class T, class C>
bool entries(const Rec& x, uint32_t n, size_t first, size_t size, T** out, C* count) {
  // Dividing first keeps n * size from overflowing. With 24-byte entries and a 200-byte record,
  // any n above 8 is refused before memory is requested, and has() then also accounts for where
  // the list starts.
  if (n > x.len / size || !x.has(first, size_t(n) * size)) return false;
  *out = static_cast<T*>(calloc(n, sizeof(T)));
  // The count is stored only after the array exists. As the elements start zeroed, release() can
  // walk all n of them even if decoding stops in the middle: names not reached are null, which
  // free() ignores.
  if (*out == nullptr) return false;
  *count = C(n);
  return true;
}
}  // namespace

// Like the decoders below, it may return false with *o partly filled, and what was stored by then
// is left for release(). With no entries it does not touch vk_rms or vk_rm_count, so *o must be
// zeroed beforehand.
bool decode(const vk_response_t& r, vk_qdef_rsrc_class_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_class_props = x.u32(off::kClsProps);
  o->vk_class_id = x.u16(off::kClsId);
  if (!x.text(off::kClsName, &o->vk_class_name) || !x.text(off::kClsDisplay, &o->vk_display_name) ||
      !x.text(off::kClsDesc, &o->vk_description) || !x.text(off::kClsLocator, &o->vk_locator)) {
    return false;
  }
  // The order of these pointers is the order of the counts in the record: the first is read at
  // offset 80, the seventh at 104. Reordering them would swap counts without any error.
  uint32_t* counts[] = {&o->vk_class_pattr_count, &o->vk_class_dattr_count,
                        &o->vk_rsrc_pattr_count,  &o->vk_rsrc_dattr_count,
                        &o->vk_rsrc_action_count, &o->vk_class_action_count,
                        &o->vk_error_count};
  for (size_t i = 0; i < 7; ++i) *counts[i] = x.u32(off::kClsCounts + 4 * i);
  uint32_t n = x.u32(off::kClsRmCount);
  if (n == 0) return true;
  if (!entries(x, n, off::kClsRms, off::kClsRm, &o->vk_rms, &o->vk_rm_count)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    // Entry 2, for example, starts at 116 + 12 * 2 = 140, with its name offset at 140 and its two
    // keys at 144 and 148.
    size_t e = off::kClsRms + off::kClsRm * i;
    if (!x.text(e, &o->vk_rms[i].vk_rm_name)) return false;
    o->vk_rms[i].vk_first_key = x.u32(e + 4);
    o->vk_rms[i].vk_last_key = x.u32(e + 8);
  }
  return true;
}

bool decode(const vk_response_t& r, vk_qdef_pattr_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_properties = x.u32(off::kPaProps);
  o->vk_id = x.u32(off::kPaId);
  o->vk_group_id = x.u32(off::kPaGroupId);
  o->vk_data_type = qk_data_type_t(x.u32(off::kPaType));
  // The type is made valid before it is stored, because both value() and release() decide by it
  // how to treat the default value. An unknown type does not reject the definition; its default
  // just reads as 0.
  if (!cu_dtc_valid_1(o->vk_data_type)) o->vk_data_type = QK_UNKNOWN;
  if (!x.text(off::kPaName, &o->vk_program_name) || !x.text(off::kPaDisplay, &o->vk_display_name) ||
      !x.text(off::kPaGroup, &o->vk_group_name) || !x.text(off::kPaDesc, &o->vk_description)) {
    return false;
  }
  if (!x.varieties(off::kPaVar, off::kPaVarCount, &o->vk_varieties, &o->vk_variety_count)) {
    return false;
  }
  // Names and varieties are taken from an error response too, but its default value is not read.
  if (r.vk_error.vk_errnum != 0) return true;
  return x.value(off::kPaDefault, o->vk_data_type, &o->vk_default_value);
}

bool decode(const vk_response_t& r, vk_qdef_dattr_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_properties = x.u32(off::kDaProps);
  o->vk_id = x.u32(off::kDaId);
  o->vk_group_id = x.u32(off::kDaGroupId);
  o->vk_data_type = qk_data_type_t(x.u32(off::kDaType));
  if (!cu_dtc_valid_1(o->vk_data_type)) o->vk_data_type = QK_UNKNOWN;
  o->vk_variable_type = x.u32(off::kDaVarType);
  if (!x.text(off::kDaName, &o->vk_program_name) || !x.text(off::kDaDisplay, &o->vk_display_name) ||
      !x.text(off::kDaGroup, &o->vk_group_name) || !x.text(off::kDaDesc, &o->vk_description) ||
      !x.text(off::kDaExpr, &o->vk_expression) ||
      !x.text(off::kDaExprDesc, &o->vk_expression_description) ||
      !x.text(off::kDaRearm, &o->vk_rearm_expression) ||
      !x.text(off::kDaRearmDesc, &o->vk_rearm_description) ||
      !x.text(off::kDaPtx, &o->vk_ptx_name)) {
    return false;
  }
  if (!x.varieties(off::kDaVar, off::kDaVarCount, &o->vk_varieties, &o->vk_variety_count)) {
    return false;
  }
  if (r.vk_error.vk_errnum != 0) return true;
  if (!x.value(off::kDaInit, o->vk_data_type, &o->vk_init_value)) return false;
  // Bounds are read only for types held directly in the value. release() frees the initial value
  // alone, so a pointer stored in the minimum or maximum would leak. The results are not checked:
  // a bound whose slot is outside the record stays 0 and does not fail the definition.
  if (!cu_dtc_is_pointer_1(o->vk_data_type)) {
    x.value(off::kDaMin, o->vk_data_type, &o->vk_min_value);
    x.value(off::kDaMax, o->vk_data_type, &o->vk_max_value);
  }
  return true;
}

bool decode(const vk_response_t& r, vk_qdef_sd_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_id = x.u32(off::kSdId);
  o->vk_usage = x.u32(off::kSdUsage);
  if (!x.text(off::kSdName, &o->vk_program_name)) return false;
  uint32_t n = x.u32(off::kSdCount);
  if (n == 0) return true;
  if (!entries(x, n, off::kSdElems, off::kSdElem, &o->vk_elements, &o->vk_element_count))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    // Each 20-byte element has three text offsets at +0, +4 and +8, then the type at +12 and the
    // index at +16.
    size_t e = off::kSdElems + off::kSdElem * i;
    vk_sd_element_def_t& d = o->vk_elements[i];
    if (!x.text(e, &d.vk_element_name) || !x.text(e + 4, &d.vk_display_name) ||
        !x.text(e + 8, &d.vk_description)) {
      return false;
    }
    d.vk_data_type = qk_data_type_t(x.u32(e + 12));
    if (!cu_dtc_valid_1(d.vk_data_type)) d.vk_data_type = QK_UNKNOWN;
    d.vk_element_index = x.u32(e + 16);
  }
  return true;
}

// Each 32-byte entry begins with two value slots, low at +0 and high at +8, followed by the label
// offset, the element index and the type. The type in the head is reported as sent, while the
// slots are read by each entry's own type.
bool decode(const vk_response_t& r, vk_qdef_vv_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_id = x.u32(off::kVvId);
  o->vk_usage = x.u32(off::kVvUsage);
  o->vk_data_type = qk_data_type_t(x.u32(off::kVvType));
  if (!cu_dtc_valid_1(o->vk_data_type)) o->vk_data_type = QK_UNKNOWN;
  uint32_t n = x.u32(off::kVvCount);
  if (n == 0) return true;
  if (!entries(x, n, off::kVvEntries, off::kVvEntry, &o->vk_entries, &o->vk_count)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    size_t e = off::kVvEntries + off::kVvEntry * i;
    vk_vv_entry_t& v = o->vk_entries[i];
    if (!x.text(e + 16, &v.vk_label)) return false;
    v.vk_element_index = x.u32(e + 20);
    qk_data_type_t et = qk_data_type_t(x.u32(e + 24));
    // Must come before the next line, which uses the type as a table index.
    if (!cu_dtc_valid_1(et)) et = QK_UNKNOWN;
    et = cu_dtc_base_types_1[et];  // lists of an array type hold element values
    // Stored before the slots are read, since release() goes by this type when it frees the
    // entry's values.
    v.vk_element_type = et;
    if (!x.value(e, et, &v.vk_low)) return false;
    // Pointer types use only the low slot; the high value then keeps the zero from the array's
    // allocation.
    if (!cu_dtc_is_pointer_1(et) && !x.value(e + 8, et, &v.vk_high)) return false;
  }
  return true;
}

bool decode(const vk_response_t& r, vk_qdef_actions_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_class_id = x.u16(off::kAcClassId);
  uint32_t n = x.u32(off::kAcCount);
  // An error response yields no actions, even if its count field is not 0.
  if (n == 0 || r.vk_error.vk_errnum != 0) return true;
  if (!entries(x, n, off::kAcEntries, off::kAcEntry, &o->vk_actions, &o->vk_action_count))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    size_t e = off::kAcEntries + off::kAcEntry * i;
    vk_action_def_t& a = o->vk_actions[i];
    a.vk_properties = x.u32(e);
    if (!x.text(e + 4, &a.vk_action_name) || !x.text(e + 8, &a.vk_display_name) ||
        !x.text(e + 12, &a.vk_description) || !x.text(e + 16, &a.vk_confirm_prompt)) {
      return false;
    }
    a.vk_action_id = x.u32(e + 20);
    // The list's offset and count sit inside the entry itself, so each action gets its own
    // varieties array. For the second action, which starts at 64 + 40 = 104, they are read at 128
    // and 132.
    if (!x.varieties(e + 24, e + 28, &a.vk_varieties, &a.vk_variety_count)) return false;
    a.vk_timeout = x.u32(e + 32);
    a.vk_permissions = x.u32(e + 36);
  }
  return true;
}

// The handles are stored inline, 16 + 16 + 4 * 32 bits of content each, so the whole list is a
// single array. An error response still delivers the class handle and name, but no list.
bool decode(const vk_response_t& r, vk_enum_rsrc_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_class_hndl = x.handle(off::kHandle);
  if (!x.text(off::kClassName, &o->vk_class_name)) return false;
  if (r.vk_error.vk_errnum != 0) return true;
  uint32_t n = x.u32(off::kEnumCount);
  if (n == 0) return true;
  if (!entries(x, n, off::kEnumHandles, qorp::kHandleSize, &o->vk_rsrc_hndls, &o->vk_rsrc_count))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    o->vk_rsrc_hndls[i] = x.handle(off::kEnumHandles + qorp::kHandleSize * i);
  }
  return true;
}

bool decode(const vk_response_t& r, vk_query_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_rsrc_hndl = x.handle(off::kHandle);
  if (!x.text(off::kClassName, &o->vk_class_name)) return false;
  if (r.vk_error.vk_errnum != 0) return true;
  uint32_t n = x.u32(off::kQryCount);
  if (n == 0) return true;
  if (!entries(x, n, off::kQryEntries, off::kQryEntry, &o->vk_attrs, &o->vk_attr_count))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    size_t e = off::kQryEntries + off::kQryEntry * i;
    vk_attribute_t& a = o->vk_attrs[i];
    a.vk_at_id = int32_t(x.u32(e + 4));
    qk_data_type_t t = qk_data_type_t(x.u32(e + 8));
    // Stricter than the definition decoders, which turn a bad type into QK_UNKNOWN: here one
    // attribute with an invalid type fails the whole response.
    if (!cu_dtc_valid_1(t)) return false;
    a.vk_at_dtype = t;
    // The name is read first, so if it fails the value slot was never parsed, although the type is
    // already stored. Resetting the type keeps release() from treating the slot as an owned
    // pointer in either case.
    if (!x.text(e, &a.vk_at_name) || !x.value(e + 16, t, &a.vk_at_value)) {
      a.vk_at_dtype = QK_UNKNOWN;  // nothing of the value to release
      return false;
    }
  }
  return true;
}

// The list holds one error for each attribute reported, with its own code, message and FFDC id. An
// entry is 24 bytes: name, code, message offset, FFDC id, argument count and argument offset.
bool decode(const vk_response_t& r, vk_set_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_rsrc_hndl = x.handle(off::kHandle);
  if (!x.text(off::kClassName, &o->vk_class_name)) return false;
  if (r.vk_error.vk_errnum != 0) return true;
  uint32_t n = x.u32(off::kSetCount);
  if (n == 0) return true;
  if (!entries(x, n, off::kSetEntries, off::kSetEntry, &o->vk_error_attrs, &o->vk_error_count))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    size_t e = off::kSetEntries + off::kSetEntry * i;
    vk_error_attr_t& a = o->vk_error_attrs[i];
    if (!x.text(e, &a.vk_at_name)) return false;
    a.vk_error.vk_errnum = int32_t(x.u32(e + 4));
    if (!x.text(e + 12, &a.vk_error.vk_ffdc_id)) return false;
    // The message with its arguments applied, the way the head's message is.
    uint32_t msg_at = x.u32(e + 8), argc = x.u32(e + 16), args_at = x.u32(e + 20);
    char* text = nullptr;
    if (!x.text_at(msg_at, &text)) return false;
    // No message was sent for this attribute; its code and FFDC id are kept and the next entry
    // follows.
    if (text == nullptr) continue;
    // With more than 8 arguments, or arguments not wholly in the record, the message is still
    // delivered, only without substitution. Ownership of text passes to the entry here, so it is
    // not freed.
    if (argc > 8 || (argc > 0 && !x.has(args_at, size_t(argc) * qorp::kErrArgSize))) {
      a.vk_error.vk_error_msg = text;
      continue;
    }
    std::vector<cu_error_arg_t> args(argc);
    bool ok = true;
    // Stops at the first argument that cannot be used, as the message is either formatted with all
    // its arguments or not at all.
    for (uint32_t k = 0; k < argc && ok; ++k) {
      const uint8_t* q = x.p + args_at + qorp::kErrArgSize * k;
      uint32_t type = qk::get_h32(q);
      uint64_t v = qk::get_h64(q + 8);
      args[k].cu_arg_type = cu_error_arg_type_t(type);
      if (type == CU_ERROR_ARG_CHAR_STR) {
        // A string argument carries a record offset as its 64-bit value. It is compared in full
        // width before being narrowed to size_t, and the string must end within the record because
        // the formatter gets a bare pointer.
        ok = v < x.len && memchr(x.p + v, 0, x.len - size_t(v)) != nullptr;
        if (ok) {
          // Points into the record without a copy, which is enough because the arguments are used
          // only by the formatting call below.
          args[k].cu_arg_value.cu_arg_char_str =
              const_cast<char*>(reinterpret_cast<const char*>(x.p + v));
        }
      } else if (type == CU_ERROR_ARG_INT || type == CU_ERROR_ARG_LONG ||
                 type == CU_ERROR_ARG_LONG_LONG || type == CU_ERROR_ARG_DOUBLE) {
        memcpy(&args[k].cu_arg_value, &v, sizeof v);
      } else {
        ok = false;
      }
    }
    char* formatted = nullptr;
    if (ok && cu_fmt_errmsg_1(text, args.data(), argc, &formatted) == 0 && formatted != nullptr) {
      // The formatter's buffer has its own release call, while free_error() uses free(). Hence the
      // copy, after which both the buffer and the unformatted text are given up.
      a.vk_error.vk_error_msg = dup(formatted);
      cu_rel_errmsg_1(formatted);
      free(text);
      if (a.vk_error.vk_error_msg == nullptr) return false;
    } else {
      a.vk_error.vk_error_msg = text;  // shown as it stands
    }
  }
  return true;
}

namespace {
// Serves define and undefine, whose records have the same layout. T only needs the member names
// used here. The class handle is at 56 and the resource handle at 80, after the class name's
// offset field at 76.
template <class T>
bool decode_define(const vk_response_t& r, T* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_class_hndl = x.handle(off::kHandle);
  o->vk_rsrc_hndl = x.handle(off::kDefHandle);
  return x.text(off::kClassName, &o->vk_class_name);
}
}  // namespace

bool decode(const vk_response_t& r, vk_define_rsrc_rsp_t* o) { return decode_define(r, o); }
bool decode(const vk_response_t& r, vk_undefine_rsrc_rsp_t* o) { return decode_define(r, o); }

bool decode(const vk_response_t& r, vk_refresh_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_class_hndl = x.handle(off::kHandle);
  return x.text(off::kClassName, &o->vk_class_name);
}

// Takes no class name, so the only way to fail is running out of memory while copying the error; a
// record too short for the handle gives one with all bits set.
bool decode(const vk_response_t& r, vk_rsrc_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_rsrc_hndl = x.handle(off::kHandle);
  return true;
}

namespace {
// The result structured data of an action: the record's data block, its container at block
// offset 0. None when the response carries no block.
bool action_result(const Rec& x, uint32_t* count, qk_structured_data_t*** sds) {
  *count = 0;
  *sds = nullptr;
  uint32_t ro = x.u32(qorp::kRspDataOff), rl = x.u32(qorp::kRspDataLen);
  if (ro == kNone || rl == 0) return true;
  if (!x.has(ro, rl)) return false;
  uint8_t slot[8];
  // The parser expects a slot that says where in the block the content lies. The record has none
  // for this result, so one is made up: offset 0 and the whole length. For a block of 64 bytes the
  // slot holds 0 and 64.
  qk::put_h32(slot, 0);
  qk::put_h32(slot + 4, rl);
  qk_value_t v;
  v.ptr = nullptr;
  if (qk_pmsg_parse_protocol_value_1(QK_SD_PTR, slot, x.p + ro, rl, &v) != 0) return false;
  *sds = static_cast<qk_structured_data_t**>(calloc(1, sizeof(qk_structured_data_t*)));
  if (*sds == nullptr) {
    // The parsed data has no owner yet at this point, so it must be freed here; the caller sees
    // only a null array and a count of 0.
    cu_free_value_1(QK_SD_PTR, &v);
    return false;
  }
  (*sds)[0] = v.ptr_sd;
  *count = 1;
  return true;
}
}  // namespace

// Does not look at the error code before reading the result, so data sent along with an error is
// delivered as well.
bool decode(const vk_response_t& r, vk_action_rsp_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_rsrc_hndl = x.handle(off::kHandle);
  if (!x.text(off::kClassName, &o->vk_class_name)) return false;
  return action_result(x, &o->vk_sd_count, &o->vk_sds);
}

bool decode(const vk_response_t& r, vk_class_action_rsp_2_t* o) {
  Rec x = rec_of(r);
  if (!copy_error(r, &o->vk_error)) return false;
  o->vk_class_hndl = x.handle(off::kHandle);
  if (!x.text(off::kClassName, &o->vk_class_name)) return false;
  // The node name is optional: a record that ends before offset 84 is accepted and leaves
  // vk_node_name as it was. If the field is present, though, its text must be readable.
  if (x.has(off::kActNode, 4) && !x.text(off::kActNode, &o->vk_node_name)) return false;
  return action_result(x, &o->vk_sd_count, &o->vk_sds);
}

// ---- release ------------------------------------------------------------------------------------

namespace {
// Values of other types are held in the union itself and own nothing. The type passed must be the
// one the value was decoded with, or a number could be freed as a pointer.
void free_value(qk_data_type_t t, qk_value_t* v) {
  if (cu_dtc_is_pointer_1(t)) cu_free_value_1(t, v);
}
// Frees each structured data through the value interface, wrapping the pointer in a qk_value_t,
// and then the pointer array that action_result() allocated.
void free_sds(uint32_t n, qk_structured_data_t** sds) {
  for (uint32_t i = 0; i < n && sds != nullptr; ++i) {
    qk_value_t v;
    v.ptr_sd = sds[i];
    cu_free_value_1(QK_SD_PTR, &v);
  }
  free(sds);
}
}  // namespace

// Like the overloads below, it frees what the response owns but not the response itself, which is
// an element of the array built by typed(). It must also cope with an element whose decoding
// stopped early, hence the test of the array pointer beside the count.
void release(vk_qdef_rsrc_class_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
  free(e->vk_display_name);
  free(e->vk_description);
  free(e->vk_locator);
  for (uint32_t i = 0; i < e->vk_rm_count && e->vk_rms; ++i) free(e->vk_rms[i].vk_rm_name);
  free(e->vk_rms);
}
void release(vk_qdef_pattr_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_program_name);
  free(e->vk_display_name);
  free(e->vk_group_name);
  free(e->vk_description);
  free(e->vk_varieties);
  free_value(e->vk_data_type, &e->vk_default_value);
}
void release(vk_qdef_dattr_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_program_name);
  free(e->vk_display_name);
  free(e->vk_group_name);
  free(e->vk_description);
  free(e->vk_varieties);
  free(e->vk_expression);
  free(e->vk_expression_description);
  free(e->vk_rearm_expression);
  free(e->vk_rearm_description);
  free(e->vk_ptx_name);
  // The minimum and maximum need no release, because decode() fills them only for types that own
  // no memory.
  free_value(e->vk_data_type, &e->vk_init_value);
}
void release(vk_qdef_sd_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_program_name);
  for (uint32_t i = 0; i < e->vk_element_count && e->vk_elements; ++i) {
    free(e->vk_elements[i].vk_element_name);
    free(e->vk_elements[i].vk_display_name);
    free(e->vk_elements[i].vk_description);
  }
  free(e->vk_elements);
}
void release(vk_qdef_vv_rsp_t* e) {
  free_error(&e->vk_error);
  for (uint32_t i = 0; i < e->vk_count && e->vk_entries; ++i) {
    free(e->vk_entries[i].vk_label);
    free_value(e->vk_entries[i].vk_element_type, &e->vk_entries[i].vk_low);
    free_value(e->vk_entries[i].vk_element_type, &e->vk_entries[i].vk_high);
  }
  free(e->vk_entries);
}
void release(vk_qdef_actions_rsp_t* e) {
  free_error(&e->vk_error);
  // The elements go before the array that holds them, as the only pointers to their strings and
  // varieties are stored in it.
  for (uint32_t i = 0; i < e->vk_action_count && e->vk_actions; ++i) {
    vk_action_def_t& a = e->vk_actions[i];
    free(a.vk_action_name);
    free(a.vk_display_name);
    free(a.vk_description);
    free(a.vk_confirm_prompt);
    free(a.vk_varieties);
  }
  free(e->vk_actions);
}
void release(vk_enum_rsrc_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
  free(e->vk_rsrc_hndls);
}
void release(vk_query_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
  for (uint32_t i = 0; i < e->vk_attr_count && e->vk_attrs; ++i) {
    free(e->vk_attrs[i].vk_at_name);
    // An attribute whose value could not be read has type QK_UNKNOWN here, set by decode() for
    // this call.
    free_value(e->vk_attrs[i].vk_at_dtype, &e->vk_attrs[i].vk_at_value);
  }
  free(e->vk_attrs);
}
void release(vk_set_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
  for (uint32_t i = 0; i < e->vk_error_count && e->vk_error_attrs; ++i) {
    free(e->vk_error_attrs[i].vk_at_name);
    // Each entry owns a message and an FFDC id of its own, apart from those of the response's
    // head.
    free_error(&e->vk_error_attrs[i].vk_error);
  }
  free(e->vk_error_attrs);
}
void release(vk_define_rsrc_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
}
void release(vk_undefine_rsrc_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
}
void release(vk_refresh_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
}
void release(vk_rsrc_rsp_t* e) { free_error(&e->vk_error); }
void release(vk_action_rsp_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
  free_sds(e->vk_sd_count, e->vk_sds);
}
void release(vk_class_action_rsp_2_t* e) {
  free_error(&e->vk_error);
  free(e->vk_class_name);
  free(e->vk_node_name);
  free_sds(e->vk_sd_count, e->vk_sds);
}

// ---- typed arrays -------------------------------------------------------------------------------

namespace {
// Gives all response types one untyped signature, so that the block can keep it as a callback. T
// selects the release() overload for the elements.
template <class T>
void release_array(void* array, uint32_t count) {
  T* a = static_cast<T*>(array);
  for (uint32_t i = 0; i < count; ++i) release(&a[i]);
}
}  // namespace

// Turns n raw responses into one array of T. It is all or nothing: *out is null unless every
// response was decoded, and the result is 0, VK_ENOMEM or VK_EPROTO. The array comes from
// vk_rsp_block_new(), so it must go back through vk_rsp_block_free() and not free().
template <class T>
int typed(const vk_response_t* rsps, uint32_t n, T** out) {
  *out = nullptr;
  T* a = static_cast<T*>(vk_rsp_block_new(n, sizeof(T), release_array<T>));
  if (a == nullptr) return set_error(VK_ENOMEM, "The client library could not allocate memory.");
  for (uint32_t i = 0; i < n; ++i) {
    if (!decode(rsps[i], &a[i])) {
      // Gives up the whole block, including the responses decoded before the bad one and the part
      // of this one that was already filled.
      vk_rsp_block_free(a);
      return set_error(VK_EPROTO, "A response of the daemon does not have the expected form.");
    }
  }
  *out = a;
  return 0;
}

// The template's body is in this source file, so other files can link only to the instances listed
// here. A new response type needs a decode() and a release() overload as well as a line in this
// list.
template int typed(const vk_response_t*, uint32_t, vk_qdef_rsrc_class_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_qdef_pattr_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_qdef_dattr_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_qdef_sd_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_qdef_vv_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_qdef_actions_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_enum_rsrc_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_query_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_set_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_define_rsrc_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_undefine_rsrc_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_refresh_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_rsrc_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_action_rsp_t**);
template int typed(const vk_response_t*, uint32_t, vk_class_action_rsp_2_t**);

}  // namespace vkcalls
