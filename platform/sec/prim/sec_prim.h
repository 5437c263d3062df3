// The primitives of the security library's exchanges: SHA-256, HMAC-SHA256 over gathered pieces,
// X25519 key agreement, random bytes from the kernel, and the constant-time helpers. They are
// our own so that a process that opens one local session (every command a user runs) pays no
// general crypto library's loading and start-up.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace qk::secprim {

constexpr size_t kSha256Len = 32;
constexpr size_t kX25519Len = 32;

struct Sha256 {
  uint32_t h[8];
  uint64_t bytes;  // absorbed so far
  uint8_t buf[64];
  size_t used;
};
void sha256_init(Sha256* s);
void sha256_update(Sha256* s, const void* data, size_t n);
void sha256_final(Sha256* s, uint8_t out[kSha256Len]);
// The block function is the processor's SHA instructions where it has them. Tests force the
// portable one (on) or go back to the detected choice (off) so that both are checked.
void sha256_force_portable(bool on);
bool sha256_uses_instructions();

// HMAC-SHA256 of the concatenation of the pieces.
void hmac_sha256(const uint8_t* key, size_t key_len, const struct iovec* iov, int n,
                 uint8_t out[kSha256Len]);

// A key's padded blocks already absorbed: a key that signs many messages costs its two blocks
// once, not at every message. Wipe it with wipe() when done.
struct HmacKey {
  Sha256 inner, outer;
};
void hmac_sha256_key(HmacKey* k, const uint8_t* key, size_t key_len);
void hmac_sha256_keyed(const HmacKey& k, const struct iovec* iov, int n, uint8_t out[kSha256Len]);

// out = scalar * point (the u-coordinate, both little-endian; the scalar is clamped here).
// Returns false when the result is all zeros (a point of small order from the peer).
bool x25519(uint8_t out[kX25519Len], const uint8_t scalar[kX25519Len],
            const uint8_t point[kX25519Len]);
// out = scalar * the base point 9.
void x25519_base(uint8_t out[kX25519Len], const uint8_t scalar[kX25519Len]);

// n random bytes from the kernel's generator; false when it cannot give them.
bool random_bytes(void* out, size_t n);

// Equality of two byte strings in a time that depends on n only.
bool equal(const void* a, const void* b, size_t n);
// Clears memory the compiler may not elide.
void wipe(void* p, size_t n);

}  // namespace qk::secprim
