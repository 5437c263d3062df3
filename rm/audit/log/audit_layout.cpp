/*
 * Converts field values to the bytes of a record and back. encodedSize gives the room a value
 * needs and encodeField then fills exactly that much, so the two must change together, along with
 * the reading side. For reading, a RecordView first bounds the whole record, fieldSound then
 * checks one field, and decodeField relies on that check and makes none of its own. A slot holds
 * an offset from the start of the file, while an array cell holds one from the start of the
 * field's data.
 */
#include "rm/audit/log/audit_layout.h"

#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_error.h"

namespace audit {

namespace {

// A null handle is stored as 20 zero bytes and therefore reads back as a handle of zeros, not as
// null.
void putHandle(uint8_t* out, const qk_resource_handle_t* h) {
  if (h == nullptr) {
    std::memset(out, 0, kHandleBytes);
    return;
  }
  qk::put_le16(out, h->header);
  qk::put_le16(out + 2, h->field1);
  for (int k = 0; k < 4; ++k) qk::put_le32(out + 4 + 4 * k, h->id[k]);
}

qk_resource_handle_t* newHandle(const uint8_t* in) {
  auto* h = static_cast<qk_resource_handle_t*>(std::malloc(sizeof(qk_resource_handle_t)));
  if (h == nullptr) return nullptr;
  h->header = qk::get_le16(in);
  h->field1 = qk::get_le16(in + 2);
  for (int k = 0; k < 4; ++k) h->id[k] = qk::get_le32(in + 4 + 4 * k);
  return h;
}

// The length comes from strlen, so the terminator must lie inside the record; fieldSound has
// looked for it beforehand.
char* newText(const uint8_t* p) {
  size_t n = std::strlen(reinterpret_cast<const char*>(p));
  char* s = static_cast<char*>(std::malloc(n + 1));
  if (s) std::memcpy(s, p, n + 1);
  return s;
}

// A number of `type` as it sits in an 8-byte cell (4-byte types in the first word).
qk_value_t cellValue(qk_data_type_t type, const uint8_t* cell) {
  qk_value_t v{};
  switch (type) {
    case QK_INT32:
    case QK_UINT32:
    // A float travels as its bit pattern through the union's 32-bit member, so no conversion takes
    // place.
    case QK_FLOAT32:
      v.val_uint32 = qk::get_le32(cell);
      break;
    default:
      v.val_uint64 = qk::get_le64(cell);
      break;
  }
  return v;
}

// For the 4-byte types only the first half of the cell is written and the other half keeps what it
// held, which is why encodeField clears array cells first.
void putCell(qk_data_type_t type, const qk_value_t& v, uint8_t* cell) {
  switch (type) {
    case QK_INT32:
    case QK_UINT32:
    case QK_FLOAT32:
      qk::put_le32(cell, v.val_uint32);
      break;
    default:
      qk::put_le64(cell, v.val_uint64);
      break;
  }
}

// Null and the empty text both take one byte, the terminator, so they are stored alike and a null
// comes back as an empty text.
uint64_t textBytes(const char* s) { return (s ? std::strlen(s) : 0) + 1; }

// An array value whose element type does not fit the field's cannot be stored; an empty array
// of any element type stands for "no elements".
bool arrayFits(qk_data_type_t type, const qk_array_t* a) {
  return a == nullptr || a->count == 0 || a->element_type == cu_dtc_base_types_1[type];
}

}  // namespace

uint32_t chkSum(const unsigned char* data, int64_t length) {
  uint32_t sum = 0;
  for (int64_t i = 0; data && i < length; ++i) sum += data[i];
  return sum;
}

bool fieldTypeStored(qk_data_type_t t) {
  return (t >= QK_INT32 && t <= QK_RSRC_HANDLE_PTR) ||
         (t >= QK_INT32_ARRAY && t <= QK_RSRC_HANDLE_PTR_ARRAY);
}

uint64_t encodedSize(qk_data_type_t type, const qk_value_t& v) {
  if (inSlot(type)) return 0;
  switch (type) {
    case QK_CHAR_PTR:
      // "abcd" needs 5 bytes with its terminator and takes 8.
      return pad4(textBytes(v.ptr_char));
    case QK_BINARY_PTR:
      return 4 + pad4(v.ptr_binary ? v.ptr_binary->length : 0);
    case QK_RSRC_HANDLE_PTR:
      return kHandleBytes;
    default:
      break;
  }
  // This test must come before arrayFits, which uses the type as an index into the table of
  // element types.
  if (type < QK_INT32_ARRAY || type > QK_RSRC_HANDLE_PTR_ARRAY) return UINT64_MAX;
  const qk_array_t* a = v.ptr_array;
  if (!arrayFits(type, a)) return UINT64_MAX;
  uint64_t n = a ? a->count : 0;
  uint64_t size = kArrayHead + n * kArrayCell;
  switch (type) {
    case QK_CHAR_PTR_ARRAY:
      // Texts in an array are packed without gaps and only the total is padded: {"ab", "c"} takes
      // 8 + 16 + 3 + 2 = 29 bytes, rounded up to 32.
      for (uint64_t k = 0; k < n; ++k) size += textBytes(a->elements[k].ptr_char);
      return pad4(size);
    case QK_BINARY_PTR_ARRAY:
      for (uint64_t k = 0; k < n; ++k) {
        const qk_binary_t* b = a->elements[k].ptr_binary;
        // Each binary is padded by itself, which keeps the length word of the next one on a 4-byte
        // boundary. One of 5 bytes adds 4 + 8 = 12.
        size += 4 + pad4(b ? b->length : 0);
      }
      return size;
    case QK_RSRC_HANDLE_PTR_ARRAY:
      return size + n * kHandleBytes;
    default:
      return size;  // numbers, one cell each
  }
}

void encodeField(qk_data_type_t type, const qk_value_t& v, uint8_t* slot, uint8_t* data,
                 uint32_t dataOffset) {
  if (inSlot(type)) {
    putCell(type, v, slot);
    return;
  }
  qk::put_le32(slot, dataOffset);
  switch (type) {
    case QK_CHAR_PTR: {
      uint64_t n = textBytes(v.ptr_char);
      if (v.ptr_char) std::memcpy(data, v.ptr_char, n - 1);
      // Writes the terminator and the padding in one go: for "abcd" n is 5, so bytes 4 to 7 are
      // cleared. Padding has to be set because the record's checksum covers it.
      std::memset(data + n - 1, 0, pad4(n) - (n - 1));
      return;
    }
    case QK_BINARY_PTR: {
      uint32_t n = v.ptr_binary ? v.ptr_binary->length : 0;
      qk::put_le32(data, n);
      if (n) std::memcpy(data + 4, v.ptr_binary->data, n);
      std::memset(data + 4 + n, 0, pad4(n) - n);
      return;
    }
    case QK_RSRC_HANDLE_PTR:
      putHandle(data, v.ptr_rsrc_handle);
      return;
    default:
      break;
  }
  const qk_array_t* a = v.ptr_array;
  uint32_t n = a ? a->count : 0;
  qk::put_le32(data, n);
  qk::put_le32(data + 4, 0);
  uint8_t* cells = data + kArrayHead;
  qk_data_type_t el = cu_dtc_base_types_1[type];
  // The element data starts behind all the cells, at 24 for two elements. With {"ab", "c"} the
  // first text goes to 24, the second to 27, and at ends as 29.
  uint64_t at = kArrayHead + uint64_t(n) * kArrayCell;  // element data, from the field's start
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t* cell = cells + size_t(k) * kArrayCell;
    std::memset(cell, 0, kArrayCell);
    const qk_value_t& e = a->elements[k];
    switch (type) {
      case QK_CHAR_PTR_ARRAY: {
        uint64_t len = textBytes(e.ptr_char);
        // Being relative to the field's data, this word stays right wherever the record is placed;
        // the offset in the slot does not.
        qk::put_le32(cell, uint32_t(at));
        if (e.ptr_char) std::memcpy(data + at, e.ptr_char, len - 1);
        data[at + len - 1] = 0;
        at += len;
        break;
      }
      case QK_BINARY_PTR_ARRAY: {
        uint32_t len = e.ptr_binary ? e.ptr_binary->length : 0;
        qk::put_le32(cell, uint32_t(at));
        qk::put_le32(data + at, len);
        if (len) std::memcpy(data + at + 4, e.ptr_binary->data, len);
        std::memset(data + at + 4 + len, 0, pad4(len) - len);
        at += 4 + pad4(len);
        break;
      }
      case QK_RSRC_HANDLE_PTR_ARRAY:
        qk::put_le32(cell, uint32_t(at));
        putHandle(data + at, e.ptr_rsrc_handle);
        at += kHandleBytes;
        break;
      default:
        putCell(el, e, cell);
        break;
    }
  }
  // Only arrays of texts can end off a 4-byte boundary; for the other types this clears nothing.
  std::memset(data + at, 0, pad4(at) - at);
}

// ---- reading ------------------------------------------------------------------------------

RecordView::RecordView(const uint8_t* base, uint64_t total, uint64_t off) {
  // off is compared with total before the subtraction, which would wrap around in unsigned
  // arithmetic otherwise.
  if (base == nullptr || off == 0 || off % 4 != 0 || off > total || total - off < kMinRecord)
    return;
  uint64_t len = qk::get_le32(base + off + kRecLength);
  // At least 60 bytes are left here, so taking off the prefix cannot wrap. With total 200 and off
  // 100 the length may be 40 to 80. A deleted record has length 0 and so gives an invalid view.
  if (len < kMinLength || len > total - off - kRecPrefix) return;
  base_ = base;
  p_ = base + off;
  off_ = uint32_t(off);
  end_ = off + kRecPrefix + len;
}

bool RecordView::dataAt(uint32_t word, uint64_t need, uint64_t* start) const {
  // Data may not begin in the prefix or the common slots. The test against end_ precedes the
  // subtraction so that end_ - word stays positive.
  uint64_t first = uint64_t(off_) + kFieldSlots;
  if (word < first || word >= end_ || need > end_ - word) return false;
  *start = word;
  return true;
}

bool RecordView::fieldSound(uint32_t i, qk_data_type_t type) const {
  // Widening i keeps a huge index from wrapping past the test. A length of 56 gives 7 slots, so
  // fields 0 and 1 pass and field 2 does not.
  if (!valid() || uint64_t(i) + kCommonSlots >= slotCount()) return false;
  if (inSlot(type)) return true;
  uint32_t word = qk::get_le32(slot(kCommonSlots + i));
  uint64_t at = 0;
  auto textAt = [&](uint64_t from) {
    return from < end_ && std::memchr(base_ + from, 0, size_t(end_ - from)) != nullptr;
  };
  switch (type) {
    case QK_CHAR_PTR:
      return dataAt(word, 1, &at) && textAt(at);
    case QK_BINARY_PTR:
      // dataAt has made sure of the 4 bytes of the length word, so the subtraction cannot go below
      // zero.
      return dataAt(word, 4, &at) && qk::get_le32(base_ + at) <= end_ - at - 4;
    case QK_RSRC_HANDLE_PTR:
      return dataAt(word, kHandleBytes, &at);
    default:
      break;
  }
  if (type < QK_INT32_ARRAY || type > QK_RSRC_HANDLE_PTR_ARRAY) return false;
  if (!dataAt(word, kArrayHead, &at)) return false;
  uint64_t n = qk::get_le32(base_ + at);
  // Dividing the space left avoids multiplying an unchecked count: with 32 bytes from the array's
  // start to the record's end, at most (32 - 8) / 8 = 3 cells fit.
  if (n > (end_ - at - kArrayHead) / kArrayCell) return false;
  // Numbers sit in the cells themselves, so once the cells fit there is nothing more to follow.
  if (type <= QK_FLOAT64_ARRAY) return true;
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t el = at + qk::get_le32(base_ + at + kArrayHead + k * kArrayCell);
    if (el >= end_) return false;
    switch (type) {
      case QK_CHAR_PTR_ARRAY:
        if (!textAt(el)) return false;
        break;
      case QK_BINARY_PTR_ARRAY:
        if (end_ - el < 4 || qk::get_le32(base_ + el) > end_ - el - 4) return false;
        break;
      default:
        if (end_ - el < kHandleBytes) return false;
        break;
    }
  }
  return true;
}

int RecordView::decodeField(uint32_t i, qk_data_type_t type, qk_value_t* out) const {
  *out = qk_value_t{};
  const uint8_t* s = slot(kCommonSlots + i);
  if (inSlot(type)) {
    *out = cellValue(type, s);
    return 0;
  }
  const uint8_t* d = base_ + qk::get_le32(s);
  switch (type) {
    case QK_CHAR_PTR:
      out->ptr_char = newText(d);
      return out->ptr_char ? 0 : CU_ENOMEM;
    case QK_BINARY_PTR:
      out->ptr_binary = cu_new_binary_1(d + 4, qk::get_le32(d));
      return out->ptr_binary ? 0 : CU_ENOMEM;
    case QK_RSRC_HANDLE_PTR:
      out->ptr_rsrc_handle = newHandle(d);
      return out->ptr_rsrc_handle ? 0 : CU_ENOMEM;
    default:
      break;
  }
  uint32_t n = qk::get_le32(d);
  qk_array_t* a = cu_new_array_1(type, n);
  if (a == nullptr) return CU_ENOMEM;
  qk_data_type_t el = cu_dtc_base_types_1[type];
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* cell = d + kArrayHead + size_t(k) * kArrayCell;
    const uint8_t* e = d + qk::get_le32(cell);
    bool ok = true;
    switch (type) {
      case QK_CHAR_PTR_ARRAY:
        ok = (a->elements[k].ptr_char = newText(e)) != nullptr;
        break;
      case QK_BINARY_PTR_ARRAY:
        ok = (a->elements[k].ptr_binary = cu_new_binary_1(e + 4, qk::get_le32(e))) != nullptr;
        break;
      case QK_RSRC_HANDLE_PTR_ARRAY:
        ok = (a->elements[k].ptr_rsrc_handle = newHandle(e)) != nullptr;
        break;
      default:
        a->elements[k] = cellValue(el, cell);
        break;
    }
    // The array is released as one value together with the elements made so far. out receives the
    // array only after the loop, so on failure it still holds the empty value set at the start.
    if (!ok) {
      qk_value_t v{};
      v.ptr_array = a;
      cu_free_value_1(type, &v);
      return CU_ENOMEM;
    }
  }
  out->ptr_array = a;
  return 0;
}

}  // namespace audit
