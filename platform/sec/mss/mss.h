// Typed key files of the message-security library: one file holds versions of one key type,
// the active key first. Statuses: 0 or MSS_S_* (below). Key bytes the library held are zeroed
// before they are freed; files are written whole beside the old one and renamed over it, mode
// 0600.
//
// File layout (big-endian):
//   0  4  magic 0x514B4D4B ("QKMK")      4  4  format 1
//   8  4  key type                      12  4  key count N
//   then N records: version (4, signed), length L (4), L bytes of value; the active key first.
#pragma once

#include <cstdint>

#include "platform/sec/sec_int.h"

namespace mss_wire {
constexpr uint32_t kMagic = 0x514B4D4B;
constexpr uint32_t kFormat = 1;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kRecordHeader = 8;
constexpr uint32_t kMaxKey = 1024;
constexpr uint32_t kMaxKeys = 4096;
}  // namespace mss_wire

extern "C" {

// Statuses (those from 4 to 30 have the values of the host identity library's SEC_S_*).
enum {
  MSS_S_BADARG = 4,
  MSS_S_NOMEM = 6,
  MSS_S_VERSION = 9,   // version already present (write) or not present (read, delete)
  MSS_S_CORRUPT = 21,  // corrupted file or one of a later format
  MSS_S_INTERNAL = 23,
  MSS_S_TYPE = 27,     // keys of another type (write, delete)
  MSS_S_LOCKED = 30,   // lock not obtained within 2 s
  MSS_S_NOPERM = 36,   // no permission
  MSS_S_NOSPACE = 37,  // no space (write), or a file that cannot be opened or holds no keys
};

typedef struct sec_key_s {
  qk_uint32_t type;
  qk_int32_t version;
  qk_int32_t length;
  void* value;     // malloc'd; the caller zeroes and frees what it is handed
  void* schedule;  // prepared key; not used by the file calls
} sec_key_s;

// With buffer null and *size 0: *size becomes the bytes needed. With a buffer of that size:
// *size becomes the number of keys and *first points to the first of an array of keys in
// the buffer, the active key first; each value is a separate block.
qk_int32_t sec_read_typed_keyfile(const char* path, void* buffer, qk_int32_t* size,
                                  sec_key_s** first);
// The key of a version; -1 gives the active key.
qk_int32_t sec_read_typed_key(const char* path, qk_int32_t version, sec_key_s* key);
// Adds a key: it becomes the active key. Version -1 takes the highest present plus 1 (1 for a
// new file). A missing file is created.
qk_int32_t sec_write_typed_key(const char* path, const sec_key_s* key);
// Removes a version (options: 1; no other form is known). The active key cannot be removed (4).
qk_int32_t sec_delete_typed_key(const char* path, qk_int32_t options, qk_uint32_t type,
                                qk_int32_t version);

}  // extern "C"
