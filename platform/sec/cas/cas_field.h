// Labelled fields: the data of every qkcasd message is a sequence of fields, each a 16-bit
// label, a 32-bit length and the value, all integers big-endian, no padding:
//
//   kind           length word                         value
//   32-bit int     4                                   the integer
//   64-bit int     8                                   high 32 bits first
//   text           UTF-8 bytes with the NUL (0: absent) the UTF-8 bytes
//   byte stream    number of bytes (0: absent/empty)    the bytes
//
// Two forms break the pattern: an end label (the 2-byte label alone) and the host identity
// list (its label directly followed by its own fields: 0xB0F1 count, per entry 0xB0F2 type and
// 0xB0F3 text, end label 0xB0FF).
//
// Compound byte streams: an error block (fields 0xCEB1..0xCEB7, then one field per argument,
// 0xCEB8..0xCEBD by type) and a security key (0xCEA1 type, 0xCEA2 key bytes).
//
// Writers append at a cursor in a buffer (cas_mbuf_t); with `grow` set, a writer that lacks
// room reallocates the buffer to exactly the size needed (new room zeroed), else lack of room
// is error 6 (2651-102). Readers take a bounded qk::Reader positioned on the length word (the
// caller has read the label) and never read outside it; a field that does not fit is 4
// (2651-136).
#pragma once

#include <cstdint>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/sec/cas/cas_types.h"

namespace cas_field {
constexpr uint32_t kHead = 6;  // label + length word
constexpr uint32_t kInt32 = kHead + 4;
constexpr uint32_t kInt64 = kHead + 8;
constexpr uint32_t kEnd = 2;
// Error block labels.
constexpr uint16_t kErrId = 0xCEB1, kErrQerb = 0xCEB2, kErrCat = 0xCEB3, kErrSet = 0xCEB4,
                   kErrNum = 0xCEB5, kErrDefault = 0xCEB6, kErrArgCnt = 0xCEB7,
                   kArgInt = 0xCEB8, kArgLong = 0xCEB9, kArgLongLong = 0xCEBA,
                   kArgDouble = 0xCEBB, kArgStr = 0xCEBC, kArgPtr = 0xCEBD;
// Security key labels.
constexpr uint16_t kKeyType = 0xCEA1, kKeyBytes = 0xCEA2;
// Host identity list labels.
constexpr uint16_t kListCount = 0xB0F1, kListType = 0xB0F2, kListText = 0xB0F3,
                   kListEnd = 0xB0FF;
// Fixed part of the error block estimate: the seven header fields with an error identifier of
// up to 44 characters.
constexpr uint32_t kErrBlockBase = 103;
}  // namespace cas_field

extern "C" {

// The output of the field writers.
typedef struct cas_mbuf {
  uint8_t* start;   // buffer (malloc), or null
  uint8_t* cursor;  // next byte to write
  uint32_t size;    // bytes of the buffer
  int grow;         // may the writers reallocate
} cas_mbuf_t;

// Frees the buffer of a cas_mbuf_t (zeroed first) and clears it.
void cas_mbuf_free(cas_mbuf_t* m);
// Bytes written so far.
inline uint32_t cas_mbuf_used(const cas_mbuf_t* m) {
  return m->start ? uint32_t(m->cursor - m->start) : 0;
}

// Claims `need` more bytes at the cursor. 0, or 6 (2651-102 naming `who` and the size needed).
int cas__marshal_grow_mem(cas_mbuf_t* m, uint32_t need, const char* who);

int cas__marshal_32int(uint16_t label, uint32_t value, cas_mbuf_t* m);
int cas__marshal_64int(uint16_t label, uint32_t low, uint32_t high, cas_mbuf_t* m);
// A local text (converted to UTF-8; null: absent).
int cas__marshal_string(uint16_t label, const char* text, cas_mbuf_t* m);
int cas__marshal_bytestream(uint16_t label, const void* bytes, uint32_t n, cas_mbuf_t* m);
// An error package as a byte stream; null: length 0.
int cas__marshal_errblock(uint16_t label, const cu_error_t* error, cas_mbuf_t* m);
// A key as a byte stream; a null key or one without bytes writes nothing.
int cas__marshal_seckey(uint16_t label, const hba_skey_t* key, cas_mbuf_t* m);
// A host identity list (null: a count of 0).
int cas__marshal_hostidlist(uint16_t label, const cas_hostidlist_t* list, cas_mbuf_t* m);
// The 2-byte end label.
int cas__marshal_endlabel(uint16_t label, cas_mbuf_t* m);

// Size estimates (never too small).
uint32_t cas__marshal_errblock_memcalc(const cu_error_t* error);
uint32_t cas__marshal_seckey_memcalc(const hba_skey_t* key);
// Without the list's own label.
uint32_t cas__marshal_hostidlist_memcalc(const cas_hostidlist_t* list);
// Bytes of a text field's value: the UTF-8 length with the NUL (0 for null).
uint32_t cas__utf8_size(const char* text);

// Whole-block encoders: the inner fields into a new buffer.
int cas__encode_errblock(const cu_error_t* error, cas_buf_t* out);
int cas__encode_seckey(const hba_skey_t* key, cas_buf_t* out);

// Text conversion between the locale's code set and UTF-8. Lengths count the NUL; results are
// new (free() / cas__safe_free). 0; 6 (2651-102); 23 (2651-105); 26 (2651-106, 2651-107).
int cas__conv_str_to_utf8(const char* text, char** out, uint32_t* outlen);
int cas__conv_utf8_to_str(const char* utf8, char** out, uint32_t* outlen);

// Releases the entries of a list (texts zeroed) and, when free_list is set, the list record
// (malloc'd) too; otherwise the list is left empty.
void cas__release_hostidlist(cas_hostidlist_t* list, int free_list);

}  // extern "C"

// Field readers (after the label). Each moves the reader past the field.
int cas__unmarshal_32int(qk::Reader& r, uint32_t* value);
int cas__unmarshal_64int(qk::Reader& r, uint64_t* value);
// A new local text (null for length 0) and its length with the NUL. The UTF-8 bytes must end
// with their only NUL.
int cas__unmarshal_string(qk::Reader& r, uint32_t* length, char** text);
// A new copy of the bytes (null for length 0).
int cas__unmarshal_bytestream(qk::Reader& r, uint32_t* n, uint8_t** bytes);
// A new package (cu_rel_error_1), or null for a block of length 0.
int cas__unmarshal_errblock(qk::Reader& r, uint32_t* block_length, cu_error_t** error);
// Fills *key (type, new bytes, length); *key_length the key's length.
int cas__unmarshal_seckey(qk::Reader& r, uint32_t* key_length, hba_skey_t* key);
// Fills an empty list from the fields after the list's label, up to its end label.
int cas__unmarshal_hostidlist(qk::Reader& r, cas_hostidlist_t* list);
// Reads a 16-bit label; 4 (2651-136) when none is left.
int cas__unmarshal_label(qk::Reader& r, uint16_t* label);
// Skips a field of an unknown label inside a compound field: a 32-bit field giving n, then n
// bytes.
int cas__skip_unknown_inner(qk::Reader& r);
