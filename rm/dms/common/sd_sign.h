// Signing of structured data and key text, shared by the management server and the helper
// commands. The byte string that marshalSD makes is what both ends of a node-authentication
// exchange sign and verify, so its form is fixed: the elements in order, each as
//   QK_INT32 "%i", QK_UINT32 "%u", QK_INT64 "%lli", QK_UINT64 "%llu" (decimal, no padding),
//   QK_CHAR_PTR the string's bytes (nothing for null or ""), QK_BINARY_PTR the data bytes
//   (nothing for null), every other type nothing;
// no separators, lengths, type tags or terminator.
//
// Keys are secret byte strings made at run time (generateKey); a signature is the keyed digest
// (HMAC-SHA1, 20 bytes) of the marshalled bytes. No key, in bytes or as text, is ever traced.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"
#include "security/has/has_types.h"

namespace KVOR_COMMON {

// The flag the signing calls take for "sign/verify with a symmetric key".
constexpr uint32_t kSymmetricKeyFlags = 0x100000;
// Length of the keys generateKey makes, and of a signature.
constexpr int kKeyLength = 32;
constexpr int kSignatureLength = 20;

// 0 and *out = a malloc'd buffer of exactly the marshalled length (released with free);
// 1 null array or count below 1; 3 the marshalled form is empty; 4 no memory (out untouched).
int marshalSD(const qk_sd_element_t* elements, int count, sec_buffer_s& out);

// 0 and *signature = a malloc'd signature (release with releaseBuffer); -1, -3, -4 for the
// marshalling failures 1, 3, 4 (signature untouched); 17 a missing or empty key; 15 no memory.
int signSD(const qk_sd_element_t* elements, int count, const sec_buffer_s* key,
           sec_buffer_s* signature);
// 0 the signature matches; 1, 3, 4 marshalling failures; 5 it does not match or cannot be
// checked (no key, no signature, wrong length).
int verifySD(const qk_sd_element_t* elements, int count, const sec_buffer_s* key,
             const sec_buffer_s* signature);

// The keyed signing of a byte string itself (what signSD uses after marshalling). 0 or 17/15.
int prepareMessage(const sec_buffer_s* key, uint32_t flags, const sec_buffer_s* message,
                   sec_buffer_s* signature);
// 0 when `signature` is the signature of `message` under `key` (constant-time compare), else 20.
int processMessage(const sec_buffer_s* key, uint32_t flags, const sec_buffer_s* message,
                   const sec_buffer_s* signature);
// A new random key of kKeyLength bytes in *key (release with releaseBuffer). 0, or 15.
int generateKey(sec_buffer_s* key);
// Wipes and frees a buffer made here (null value ignored) and empties it.
void releaseBuffer(sec_buffer_s* buffer);

// 0 and a new qk_binary (malloc; the caller frees it) holding a copy of the buffer; 1 no memory.
int sec2binary(const sec_buffer_s* buffer, qk_binary_t*& binary);
// Makes the descriptor point at the binary's bytes (nothing copied; the binary must outlive it).
void binary2sec(const qk_binary_t* binary, sec_buffer_s* buffer);

class SecBufferConvert {
 public:
  SecBufferConvert() {}
  // Lower-case hexadecimal, two digits per byte, terminated (new[]; delete[] it); null when
  // length <= 0.
  static char* convertKeyToASCII(const void* key, int length);
  // The bytes of a hexadecimal text (new[] of strlen(text) bytes; the key is the first
  // (strlen+1)/2). Pairs are read as hexadecimal up to the first non-digit.
  static unsigned char* convertASCIIToKey(const char* text);
};

}  // namespace KVOR_COMMON
