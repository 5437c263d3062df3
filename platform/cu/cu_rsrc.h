// Resource handles: making them, reading their parts, comparing and printing them.
//
// A handle (qk_resource_handle_t, 20 bytes) is laid out as:
//   header  (16 bits): bits 0-12 the class id (0x1fff: no class); bit 0x4000 set with bit 0x2000
//                      clear marks a fixed resource, whose handle carries the 64-bit id of the
//                      node it lives on; bits 0x2000 and 0x8000 are reserved (0).
//   field1  (16 bits): the node part: the resource's node number in its domain for fixed
//                      resources, 0xffff when there is none (class handles, global resources).
//   id[0], id[1]     : the node id (high word first): of the node a fixed resource lives on;
//                      for other handles that of the node that made the handle.
//   id[2], id[3]     : 64 random bits that make the handle unique.
// A class's own handle has the class id, node part 0xffff and all id words 0xffffffff. The
// invalid handle (cu_ptr_invld_rsrc_hndl_1) has every bit set: class 0x1fff, no class at all.
//
// On the wire a handle is two 16-bit and four 32-bit fields (see common/qk/codec.h); this struct
// is its in-memory form only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_types.h"

extern "C" {

enum {
  CU_RSRC_CLASS_MASK = 0x1fff,
  CU_RSRC_NO_CLASS = 0x1fff,
  CU_RSRC_FIXED = 0x4000,      // header bit: the handle carries a node id
  CU_RSRC_KIND_MASK = 0x6000,  // header bits that say the kind
  CU_RSRC_NO_NODE = 0xffff,    // node part of handles without a node
};

// Text size of cu_rsrc_id_to_string_1: 22 characters and the terminating NUL.
#define CU_RSRC_ID_STRLEN 22
// Text size of cu_rsrc_handle_to_text_1: 6 fields, 59 characters and the NUL.
#define CU_RSRC_HANDLE_TEXTLEN 60

// Fills *handle from its parts: the four id words as given, the node part, the class id (low 13
// bits) and the flag (non-zero: a fixed resource, bit 0x4000). A class handle is made with
// 0xffffffff four times, node part 0xffff, the class id and flag 0. Returns 0, or CU_EINVAL for
// a null handle or a class id above 0x1fff.
int cu_gen_resource_handle_ext_1(qk_resource_handle_t* handle, uint32_t id1, uint32_t id2,
                                 uint32_t id3, uint32_t id4, uint16_t node_part, uint16_t class_id,
                                 int fixed);
// A new handle that no other call on any node gives: the node id in the first two id words and
// 64 random bits after it. A fixed resource (fixed non-zero) gets bit 0x4000 and the node
// number as node part; a global one node part 0xffff. Returns 0, or CU_EINVAL, CU_ESYS (no
// random bytes).
int cu_gen_resource_handle_1(qk_resource_handle_t* handle, uint16_t class_id, uint64_t node_id,
                             uint16_t node_number, int fixed);

// The class id (low 13 bits of the header).
uint16_t cu_get_resource_class_id_1(const qk_resource_handle_t* handle);
// The node id in a handle (id[0] high, id[1] low): where a fixed resource lives; for other
// handles the node that made it (all bits set for class handles).
uint64_t cu_get_resource_node_id_1(const qk_resource_handle_t* handle);
// 1 when the handle is a fixed resource's, else 0.
int cu_rsrc_is_fixed_1(const qk_resource_handle_t* handle);
// 1 when both name the same resource: equal headers, equal node parts when fixed (the node part
// of other handles is not part of their identity), equal id words. Null equals only null.
int cu_rsrcs_are_same_1(const qk_resource_handle_t* a, const qk_resource_handle_t* b);
// Orders handles as cu_rsrcs_are_same_1 compares them (header, node part when fixed, id words,
// all unsigned): <0, 0 or >0.
int cu_rsrc_compare_1(const qk_resource_handle_t* a, const qk_resource_handle_t* b);

// The text form of the four id words of a handle (the resource id): 22 characters of
// [0-9A-Za-z], the 128 bits in base 62, most significant first, padded with '0'. It names
// directories, so no other character ever appears. `text` holds CU_RSRC_ID_STRLEN + 1 bytes.
// Returns 0, or CU_EINVAL for a null argument.
int cu_rsrc_id_to_string_1(const uint32_t* id, char* text);
// The reverse: 0 and the four words, or CU_EINVAL for a text that is not 22 base-62 characters
// or holds a larger number than 128 bits.
int cu_rsrc_id_from_string_1(const char* text, uint32_t* id);

// The printed form "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x" into text (size bytes, at
// least CU_RSRC_HANDLE_TEXTLEN). Returns 0, or CU_EINVAL.
int cu_rsrc_handle_to_text_1(const qk_resource_handle_t* handle, char* text, size_t size);
// Reads the printed form (six hexadecimal fields separated by blanks, "0x" optional, nothing
// else around them but blanks). Returns 0, or CU_EINVAL.
int cu_rsrc_handle_from_text_1(const char* text, qk_resource_handle_t* handle);

}  // extern "C"
