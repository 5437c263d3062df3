// The message library: the locale information in protocol form, the byte order of client
// protocol messages and their conversion, the structural check of command records, and typed
// values in protocol form. Used by both ends of the client protocol (platform/pmsg/qorp.h) and
// for the data blocks of the resource-manager protocol (platform/pmsg/rmp_layout.h).
//
// Nothing here trusts a length, offset or count before it has been checked against the bytes
// that are really there; a breach is QK_PMSG_EFORMAT, never a read past the end.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_msg.h"
#include "platform/cu/cu_types.h"

extern "C" {

enum {
  QK_PMSG_OK = 0,
  QK_PMSG_ENOMEM = 15,
  QK_PMSG_EINVAL = 17,
  QK_PMSG_EFORMAT = 19,
};

// ---- locale information ------------------------------------------------------------------------
// Protocol form: u32 total length (a multiple of 4), u32 version 1, then seven NUL-terminated
// texts (code set, LC_CTYPE, LC_COLLATE, LC_TIME, LC_NUMERIC, LC_MONETARY, LC_MESSAGES) and zero
// padding, in the sender's byte order (the converters below swap the two words).
//
// Items are named by the C library's category numbers.
enum {
  QK_PMSG_LOC_CTYPE = 0,
  QK_PMSG_LOC_NUMERIC = 1,
  QK_PMSG_LOC_TIME = 2,
  QK_PMSG_LOC_COLLATE = 3,
  QK_PMSG_LOC_MONETARY = 4,
  QK_PMSG_LOC_MESSAGES = 5,
  QK_PMSG_LOC_CODESET = 7,
};
constexpr uint32_t QK_PMSG_LOCALE_VERSION = 1;
constexpr uint32_t QK_PMSG_LOCALE_MAX = 4096;

// The size of the protocol form of `info`; 0 or QK_PMSG_EINVAL.
int qk_pmsg_size_locale_info_1(const cu_locale_info_t* info, uint32_t* size);
// Builds it into buf (size from the call above). 0, QK_PMSG_EINVAL (too small).
int qk_pmsg_build_locale_info_1(const cu_locale_info_t* info, void* buf, uint32_t size);
// A new text (free()) with one item of a block in host order. Refuses with QK_PMSG_EFORMAT a
// block that does not hold the layout, and a locale name that could reach outside the catalog
// directory (a "/", a name that begins with "." or holds "..", a control character, or more
// than 255 characters). An empty name reads as "C".
int qk_pmsg_get_locale_1(const void* block, uint32_t len, int kind, char** out);
// QK_PMSG_OK when the block (host order) holds the layout and every item is a safe name.
int qk_pmsg_check_locale_1(const void* block, uint32_t len);

// ---- byte order of client protocol messages -----------------------------------------------------
// The sender's order shows in the magic word at byte 8 of the header (platform/pmsg/qorp.h). 1 when
// the header (at least 32 bytes) was written in the other byte order, 0 when in ours or when the
// magic does not read either way (the header check then refuses it).
int qk_pmsg_qorcp_swapped_1(const uint8_t* hdr);
// Swaps, in place, the header words after the length word: magic, mark and flag halfwords,
// sequence number, header length, record count and `count` record offsets. The length word and
// the byte fields stay as they are (the caller swaps the length word itself). `hdr_len` bytes
// are available; QK_PMSG_EFORMAT when the offsets do not fit.
int qk_pmsg_convert_qorcp_hdr_1(uint8_t* hdr, uint32_t hdr_len, uint32_t count);
// Converts every command record of a request whose header is already in host order: each
// record's fixed fields, counts, offsets, handles, attribute-value entries, locale block and
// argument block, following the layout of its code. 0, or QK_PMSG_EFORMAT when a record does not
// fit its own layout (nothing beyond the failing record is touched).
int qk_pmsg_convert_qorcp_cmds_1(uint8_t* msg, uint32_t len);
// Checks one command record in host order against the layout of its code word: the record
// holds its fixed fields, every offset and count stays inside it, every string ends inside it,
// the argument block and every value it carries are well formed. 0, or QK_PMSG_EFORMAT with a
// short reason in why (when given; at least 64 bytes).
int qk_pmsg_check_qorcp_cmd_1(const uint8_t* rec, uint32_t len, char* why, size_t why_size);

// ---- typed values in protocol form --------------------------------------------------------------
// A value travels in an 8-byte slot. Numbers are inline (32-bit types in the first four bytes,
// 64-bit types in all eight; QK_NONE zero). Values held by pointer live in a value region (a
// command's argument block, a manager command's data block) and the slot holds {u32 offset from the
// start of the region, u32 length}; a null pointer is {all-ones, 0}. Their data:
//   QK_CHAR_PTR                 the text and its NUL (length counts the NUL)
//   QK_BINARY_PTR, QK_SBS_PTR   the bytes
//   QK_RSRC_HANDLE_PTR          20 bytes: u16 header, u16 node part, four u32 ids
//   QK_SD_PTR                   u32 count, u32 0, count x {u32 data type, u32 0, 8-byte slot}
//   arrays                      u32 count, u32 element type, count x 8-byte slot
// Nested data follows its container, each piece aligned to 8 bytes, with offsets counted from
// the start of the same region. A structured-data or array container is 8-byte aligned, and no
// container is shared by two slots. Nesting is at most QK_PMSG_MAX_DEPTH deep.
constexpr int QK_PMSG_MAX_DEPTH = 8;

// The bytes the value's data needs in a region (0 for inline types). 0 or QK_PMSG_EINVAL.
int qk_pmsg_size_conv_protocol_value_1(qk_data_type_t type, const qk_value_t* value,
                                       uint32_t* size);
// Builds the value into region[at ...] (at 8-byte aligned, room for the size above) and fills
// its slot; *used is the number of bytes written from `at`. 0 or QK_PMSG_EINVAL.
int qk_pmsg_build_conv_protocol_value_1(qk_data_type_t type, const qk_value_t* value, void* region,
                                        uint32_t region_size, uint32_t at, uint8_t* slot,
                                        uint32_t* used);
// 0 when the slot and what it points to are well formed in host order; QK_PMSG_EFORMAT.
int qk_pmsg_check_protocol_value_1(qk_data_type_t type, const uint8_t* slot, const void* region,
                                   uint32_t region_size);
// Converts a slot and its data from the other byte order, in place (checked as it goes).
int qk_pmsg_convert_protocol_value_1(qk_data_type_t type, uint8_t* slot, void* region,
                                     uint32_t region_size);
// A new in-memory value (the common utilities' objects; free with cu_free_value_1) from a
// well-formed slot. 0, QK_PMSG_EFORMAT, QK_PMSG_ENOMEM.
int qk_pmsg_parse_protocol_value_1(qk_data_type_t type, const uint8_t* slot, const void* region,
                                   uint32_t region_size, qk_value_t* out);

}  // extern "C"
