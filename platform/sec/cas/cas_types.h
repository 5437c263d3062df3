// Shared types of the authentication daemon's protocol code: owned byte buffers, host identity
// lists and session keys. Every buffer that may hold key or credential bytes is zeroed before it
// is freed (cas__safe_free, cas_buf_free).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A counted byte buffer owned by whoever holds it. Texts kept in one count their terminating
// NUL in `length`.
typedef struct cas_buf {
  uint32_t length;
  uint8_t* value;
} cas_buf_t;

// Identity types of host identity list entries.
enum : uint32_t {
  HBA_C_IDV_TYPE_HOSTNAME = 1,  // a host name
  HBA_C_IDV_TYPE_IPADDR = 2,    // a textual IPv4 or IPv6 address
};

// One host identity: its type, the length of its text with the NUL, the owned text.
typedef struct cas_hostid {
  uint32_t type;
  uint32_t length;
  char* text;
} cas_hostid_t;

// A host identity list: `count` entries (entries null when count is 0).
typedef struct cas_hostidlist {
  uint32_t count;
  cas_hostid_t* entries;
} cas_hostidlist_t;

// A session key: type, length and owned key bytes.
enum : uint32_t { HBA_SKEY_TYPE_DES = 0x10202 };
typedef struct hba_skey {
  uint32_t type;
  uint32_t length;
  uint8_t* value;
} hba_skey_t;

// Overwrites n bytes with zeros (when n is not 0) and frees; nothing for null.
void cas__safe_free(void* memory, size_t n);
// Zeroes and frees a buffer's bytes and empties it; null is ignored.
void cas_buf_free(cas_buf_t* b);
// A new copy of n bytes into *b (n 0: an empty buffer). 0 or 6 (message 2651-003).
int cas_buf_copy(cas_buf_t* b, const void* p, size_t n);
// A new copy of a text with its NUL. 0 or 6.
int cas_buf_text(cas_buf_t* b, const char* text);
// The text held by a buffer, or null when it holds none or its bytes do not end with a NUL.
inline const char* cas_buf_str(const cas_buf_t* b) {
  return b && b->value && b->length && b->value[b->length - 1] == 0
             ? reinterpret_cast<const char*>(b->value)
             : nullptr;
}

}  // extern "C"
