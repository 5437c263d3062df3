#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "security/ambrel/cipher.h"
#include "security/ambrel/wipe.h"

namespace {

// The key stream over a permutation `s` of byte or word cells; i and j are carried in and out.
// The next cell is loaded before the current exchange is stored (and corrected when the
// exchange wrote it), so that the index chain never waits on a store; the key stream for eight
// bytes is gathered into one word before it meets the data.
template <class T>
void run(T* s, uint32_t& si, uint32_t& sj, const unsigned char* in, unsigned char* out,
         unsigned len) {
  uint32_t i = (si + 1) & 0xff, j = sj;
  uint32_t a = s[i];
  auto step = [&]() -> uint8_t {
    j = (j + a) & 0xff;
    const uint32_t b = s[j];
    const uint32_t ni = (i + 1) & 0xff;
    uint32_t na = s[ni];
    s[i] = T(b);
    s[j] = T(a);
    if (ni == j) na = a;
    const uint8_t k = uint8_t(s[(a + b) & 0xff]);
    i = ni;
    a = na;
    return k;
  };
  unsigned n = 0;
  for (; n + 8 <= len; n += 8) {
    uint64_t ks = 0;
    for (int k = 0; k < 8; ++k) ks |= uint64_t(step()) << (8 * k);
    uint64_t w;
    std::memcpy(&w, in + n, 8);
    if (!qk::host_is_little()) ks = qk::bswap64(ks);
    w ^= ks;
    std::memcpy(out + n, &w, 8);
  }
  for (; n < len; ++n) out[n] = in[n] ^ step();
  si = (i - 1) & 0xff;
  sj = j;
}

}  // namespace

extern "C" {

unsigned char* VULT_rc4Key(const unsigned char* key, unsigned keylen, unsigned char* state) {
  if (!key || keylen == 0) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  if (!state) {
    state = static_cast<unsigned char*>(std::malloc(VULT_RC4_STATE_LEN));
    if (!state) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  for (int i = 0; i < 256; ++i) state[i] = uint8_t(i);
  uint8_t j = 0;
  unsigned k = 0;
  for (int i = 0; i < 256; ++i) {
    uint8_t t = state[i];
    j = uint8_t(j + t + key[k]);
    if (++k == keylen) k = 0;
    state[i] = state[j];
    state[j] = t;
  }
  state[256] = 0;
  state[257] = 0;
  return state;
}

void VULT_rc4(unsigned char* state, const unsigned char* in, unsigned char* out, unsigned len) {
  if (!state || (len && (!in || !out))) {
    VULT_errno = VULT_E_BADARG;
    return;
  }
  uint32_t i = state[256], j = state[257];
  if (len >= 1024) {
    // Long runs work on a copy of the permutation in whole words (no byte-sized stores in the
    // loop), short ones in place.
    uint32_t wide[256];
    for (int k = 0; k < 256; ++k) wide[k] = state[k];
    run(wide, i, j, in, out, len);
    for (int k = 0; k < 256; ++k) state[k] = uint8_t(wide[k]);
    vult_wipe(wide, sizeof wide);
  } else {
    run(state, i, j, in, out, len);
  }
  state[256] = uint8_t(i);
  state[257] = uint8_t(j);
}

}  // extern "C"
