/*
 * Turns a list of typed elements into one byte string, signs or checks that string with HMAC-SHA1,
 * and converts keys between buffers, binaries and hexadecimal text. signSD and verifySD both
 * marshal first and then reach prepareMessage, so two ends agree only while marshalSD gives them
 * the same bytes. Verifying means computing the signature again and comparing. Results are heap
 * buffers that pass to the caller; the only shared state is the random generator, guarded by a
 * mutex.
 */
#include "rm/dms/common/sd_sign.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rm/dms/common/kvor_trace.h"
#include "security/ambrel/digest.h"
#include "security/ambrel/random.h"

namespace KVOR_COMMON {

namespace {

// The piece of one element: its bytes in `buf` (numbers) or through `ptr`; the length.
size_t piece(const qk_sd_element_t& e, char (&buf)[32], const void** ptr) {
  *ptr = buf;
  // Numbers need at most 20 characters, as in -9223372036854775808, so 32 bytes hold them with the
  // terminator. snprintf's result does not count the terminator, which keeps it out of the
  // marshalled bytes.
  switch (e.data_type) {
    case QK_INT32:
      return size_t(std::snprintf(buf, sizeof buf, "%i", e.value.val_int32));
    case QK_UINT32:
      return size_t(std::snprintf(buf, sizeof buf, "%u", e.value.val_uint32));
    case QK_INT64:
      return size_t(std::snprintf(buf, sizeof buf, "%lli", (long long)e.value.val_int64));
    case QK_UINT64:
      return size_t(std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)e.value.val_uint64));
    case QK_CHAR_PTR:
      *ptr = e.value.ptr_char;
      return e.value.ptr_char ? std::strlen(e.value.ptr_char) : 0;
    case QK_BINARY_PTR:
      if (!e.value.ptr_binary) return 0;
      *ptr = e.value.ptr_binary->data;
      return e.value.ptr_binary->length;
    default:
      return 0;
  }
}

// The volatile pointer keeps the compiler from dropping the stores as dead when the memory is
// freed or goes out of scope right after.
void wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

// HMAC-SHA1 of msg under key into out[20].
bool hmac(const unsigned char* key, size_t keyLen, const unsigned char* msg, size_t len,
          unsigned char out[20]) {
  unsigned char k[64] = {0};
  // HMAC works on a 64-byte key block: a longer key is replaced by its 20-byte digest, a shorter
  // one keeps its bytes, and the zeros of the initialiser fill the rest.
  if (keyLen > 64)
    VULT_sha(nullptr, key, unsigned(keyLen), k);
  else
    std::memcpy(k, key, keyLen);
  unsigned char* inner = static_cast<unsigned char*>(std::malloc(64 + len));
  if (!inner) {
    wipe(k, sizeof k);
    return false;
  }
  for (int i = 0; i < 64; ++i) inner[i] = k[i] ^ 0x36;
  if (len) std::memcpy(inner + 64, msg, len);
  unsigned char digest[20];
  VULT_sha(nullptr, inner, unsigned(64 + len), digest);
  // Only the first 64 bytes derive from the key; the rest is the message.
  wipe(inner, 64);
  std::free(inner);
  // 84 is the 64-byte key block plus the 20-byte inner digest.
  unsigned char outer[84];
  for (int i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer + 64, digest, 20);
  VULT_sha(nullptr, outer, sizeof outer, out);
  wipe(k, sizeof k);
  wipe(outer, sizeof outer);
  return true;
}

// Guards rng, whose state all threads calling generateKey share.
std::mutex rngMu;
trng_state rng;

}  // namespace

// Measures with one pass of piece and copies with a second, so the elements must not change in
// between. QK_INT32 -5, the string "ab" and QK_UINT32 7 give 2 + 2 + 1 = 5 bytes, "-5ab7".
int marshalSD(const qk_sd_element_t* elements, int count, sec_buffer_s& out) {
  if (elements == nullptr || count < 1) return 1;
  char buf[32];
  const void* p;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += piece(elements[i], buf, &p);
  if (total == 0) return 3;
  unsigned char* m = static_cast<unsigned char*>(std::calloc(1, total));
  if (!m) return 4;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    // A number's piece lives in buf, which the next call overwrites, so it is copied before moving
    // on.
    size_t n = piece(elements[i], buf, &p);
    if (n) std::memcpy(m + at, p, n);
    at += n;
  }
  out.length = qk_int32_t(total);
  out.value = m;
  return 0;
}

// The flags have no effect here. *signature is assigned only on success, so a failed call leaves
// the caller's descriptor as it was.
int prepareMessage(const sec_buffer_s* key, uint32_t, const sec_buffer_s* message,
                   sec_buffer_s* signature) {
  if (!key || !key->value || key->length <= 0 || !message || !signature) return 17;
  unsigned char* s = static_cast<unsigned char*>(std::malloc(kSignatureLength));
  if (!s) return 15;
  if (!hmac(static_cast<const unsigned char*>(key->value), size_t(key->length),
            static_cast<const unsigned char*>(message->value),
            message->length > 0 ? size_t(message->length) : 0, s)) {
    std::free(s);
    return 15;
  }
  signature->length = kSignatureLength;
  signature->value = s;
  return 0;
}

int processMessage(const sec_buffer_s* key, uint32_t flags, const sec_buffer_s* message,
                   const sec_buffer_s* signature) {
  if (!signature || !signature->value || signature->length != kSignatureLength) return 20;
  sec_buffer_s mine{0, nullptr};
  if (prepareMessage(key, flags, message, &mine) != 0) return 20;
  const unsigned char* a = static_cast<const unsigned char*>(mine.value);
  const unsigned char* b = static_cast<const unsigned char*>(signature->value);
  unsigned char diff = 0;
  // Collects the differences of all 20 bytes instead of stopping at the first, so the time taken
  // does not tell where they lie. The length check at the top keeps b[i] in range.
  for (int i = 0; i < kSignatureLength; ++i) diff |= a[i] ^ b[i];
  releaseBuffer(&mine);
  return diff == 0 ? 0 : 20;
}

int generateKey(sec_buffer_s* key) {
  unsigned char* k = static_cast<unsigned char*>(std::malloc(kKeyLength));
  if (!k) return 15;
  {
    std::lock_guard<std::mutex> g(rngMu);
    VULT_trng(&rng, k, kKeyLength);
  }
  key->length = kKeyLength;
  key->value = k;
  return 0;
}

// The length decides how much is wiped, so it must still be the buffer's size. Emptying the
// descriptor makes a second call do nothing.
void releaseBuffer(sec_buffer_s* b) {
  if (!b) return;
  if (b->value) {
    if (b->length > 0) wipe(b->value, size_t(b->length));
    std::free(b->value);
  }
  b->value = nullptr;
  b->length = 0;
}

int signSD(const qk_sd_element_t* elements, int count, const sec_buffer_s* key,
           sec_buffer_s* signature) {
  sec_buffer_s m{0, nullptr};
  int rc = marshalSD(elements, count, m);
  // The sign keeps marshalling failures apart from prepareMessage's positive codes.
  if (rc != 0) return -rc;
  rc = prepareMessage(key, kSymmetricKeyFlags, &m, signature);
  std::free(m.value);
  return rc;
}

int verifySD(const qk_sd_element_t* elements, int count, const sec_buffer_s* key,
             const sec_buffer_s* signature) {
  sec_buffer_s m{0, nullptr};
  int rc = marshalSD(elements, count, m);
  if (rc != 0) return rc;
  rc = processMessage(key, kSymmetricKeyFlags, &m, signature);
  std::free(m.value);
  return rc == 0 ? 0 : 5;
}

int sec2binary(const sec_buffer_s* buffer, qk_binary_t*& binary) {
  uint32_t n = buffer && buffer->length > 0 ? uint32_t(buffer->length) : 0;
  qk_binary_t* b = static_cast<qk_binary_t*>(std::malloc(sizeof(qk_binary_t) + n));
  if (!b) return 1;
  b->length = n;
  if (n) std::memcpy(b->data, buffer->value, n);
  binary = b;
  return 0;
}

// The result must not go to releaseBuffer, which would wipe and free memory inside the binary.
void binary2sec(const qk_binary_t* binary, sec_buffer_s* buffer) {
  buffer->length = binary ? qk_int32_t(binary->length) : 0;
  buffer->value = binary ? const_cast<uint8_t*>(binary->data) : nullptr;
}

char* SecBufferConvert::convertKeyToASCII(const void* key, int length) {
  if (length <= 0 || key == nullptr) return nullptr;
  static const char digits[] = "0123456789abcdef";
  char* t = new char[size_t(length) * 2 + 1];
  const unsigned char* k = static_cast<const unsigned char*>(key);
  for (int i = 0; i < length; ++i) {
    t[2 * i] = digits[k[i] >> 4];
    t[2 * i + 1] = digits[k[i] & 15];
  }
  t[2 * length] = 0;
  return t;
}

unsigned char* SecBufferConvert::convertASCIIToKey(const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  // The trailing () zeroes the array, which the skipped pairs below rely on. Null or empty text
  // still gets one zero byte, so the result can be deleted like any other.
  unsigned char* k = new unsigned char[n ? n : 1]();
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0, o = 0; i < n; i += 2, ++o) {
    int hi = val(text[i]);
    if (hi < 0) continue;  // a pair that starts with a non-digit reads as 0
    // A digit without a valid partner gives its own value: "1g2" reads as the bytes 1 and 2.
    int lo = i + 1 < n ? val(text[i + 1]) : -1;
    k[o] = static_cast<unsigned char>(lo < 0 ? hi : hi * 16 + lo);
  }
  return k;
}

}  // namespace KVOR_COMMON
