// Host identifier tokens: build, parse, release, hexadecimal text both ways, and the
// generation of a new RSA key pair as two tokens.
#include "security/has/has_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "security/ambrel/pk.h"
#include "security/has/has_error.h"
#include "security/has/has_file.h"
#include "security/has/token_layout.h"

using namespace sec_layout;

namespace {

// A new token buffer {magic, type, bytes} of 8 + n bytes; null when out of memory.
sec_buffer_s* make_token(const void* bytes, qk_uint32_t n, qk_uint32_t type) {
  sec_buffer_s* t = static_cast<sec_buffer_s*>(std::calloc(1, sizeof(sec_buffer_s)));
  if (!t) return nullptr;
  uint8_t* v = static_cast<uint8_t*>(std::malloc(kTokenHeader + n));
  if (!v) {
    std::free(t);
    return nullptr;
  }
  qk::put_be32(v + kTokenMagicOff, kTokenMagic);
  qk::put_be32(v + kTokenTypeOff, type);
  // sec__create_hostid_token may pass a null pointer with a length of 0, and memcpy must not be
  // given null even for 0 bytes.
  if (n) std::memcpy(v + kTokenKeyOff, bytes, n);
  t->length = qk_int32_t(kTokenHeader + n);
  t->value = v;
  return t;
}

// The sign is tested before the cast: a negative length turned into size_t would be huge and pass
// the header test. A length of 8 is usable and means an empty identifier; 7 is not.
bool token_usable(const sec_buffer_s* t) {
  return t && t->length > 0 && t->value && size_t(t->length) >= kTokenHeader;
}

// sec_print_host_token does not check the type's range, so a token with any other code still
// prints, with "?" as its method.
const char* method_name(qk_uint32_t code) {
  return code == kMethodRsa512 ? "rsa512" : code == kMethodRsa1024 ? "rsa1024" : "?";
}

// Gives -1 for anything but a hex digit, so a caller tests the sign before it shifts or combines
// the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int randnum_adapter() { return sec__randnum(); }

}  // namespace

extern "C" {

// The hostname is only checked for being non-empty; it is not stored in the token. The identifier
// is copied, so the caller keeps its own buffer.
qk_int32_t sec_create_host_token(const char* hostname, qk_uint32_t hostidlen, const void* hostid,
                                 qk_uint32_t hostidtype, sec_buffer_s** htoken) {
  const char* fn = "sec_create_host_token";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(hostname));
  if (!hostidlen) return sec_err::badparm(SEC_S_BADARG, fn, 2, hostidlen);
  if (!hostid) return sec_err::badparm(SEC_S_BADARG, fn, 3);
  if (!method_in_range(hostidtype)) return sec_err::badparm(SEC_S_BADARG, fn, 4, hostidtype);
  // *htoken must be null on entry, so that a token the caller still holds is not overwritten and
  // lost.
  if (!htoken || *htoken) return sec_err::badparm(SEC_S_BADARG, fn, 5, uintptr_t(htoken));
  sec_buffer_s* t = make_token(hostid, hostidlen, hostidtype);
  if (!t) return sec_err::nomem(fn, long(kTokenHeader + hostidlen));
  *htoken = t;
  return SEC_S_OK;
}

qk_int32_t sec_release_host_token(sec_buffer_s** htoken) {
  if (!htoken || !*htoken) return SEC_S_OK;
  sec_buffer_s* t = *htoken;
  // The value goes first because its address and length live in the struct. A negative length is
  // passed as 0, since as an unsigned count it would be enormous.
  if (t->value) sec__safe_free(t->value, t->length > 0 ? qk_uint32_t(t->length) : 0);
  sec__safe_free(t, sizeof *t);
  *htoken = nullptr;
  return SEC_S_OK;
}

// The result is one block, the struct with the identifier in its trailing array, so a single free
// releases it. *length counts the identifier alone: a token of length 77 gives 69.
qk_int32_t sec_parse_host_token(const sec_buffer_s* htoken, qk_uint32_t* length,
                                sec_host_token_s** id) {
  const char* fn = "sec_parse_host_token";
  if (!token_usable(htoken)) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(htoken));
  if (!length) return sec_err::badparm(SEC_S_BADARG, fn, 2);
  if (!id) return sec_err::badparm(SEC_S_BADARG, fn, 5);
  const uint8_t* v = static_cast<const uint8_t*>(htoken->value);
  const qk_uint32_t n = qk_uint32_t(htoken->length) - kTokenHeader;
  sec_host_token_s* p = static_cast<sec_host_token_s*>(std::malloc(sizeof(sec_host_token_s) + n));
  if (!p) return sec_err::nomem(fn, long(sizeof(sec_host_token_s) + n));
  p->sht_magic = qk::get_be32(v + kTokenMagicOff);
  p->sht_type = qk::get_be32(v + kTokenTypeOff);
  if (n) std::memcpy(p->sht_key, v + kTokenKeyOff, n);
  // The low 16 bits of the magic hold the version, which is 1 in 0xC5EC0001. If the kind bits, the
  // version or the method do not fit, the copy is dropped, *id becomes null and *length keeps its
  // old value.
  if ((p->sht_magic & kMagicKindMask) != kMagicKind || (p->sht_magic & 0xFFFFu) != kTokenVersion ||
      !method_in_range(p->sht_type)) {
    sec__safe_free(p, qk_uint32_t(sizeof(sec_host_token_s) + n));
    *id = nullptr;
    return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(htoken));
  }
  *length = n;
  *id = p;
  return SEC_S_OK;
}

qk_int32_t sec_release_parsed_token(sec_host_token_s** id) {
  if (id && *id) {
    std::free(*id);
    *id = nullptr;
  }
  return SEC_S_OK;
}

qk_int32_t sec_print_host_token(const sec_buffer_s* htoken, char** outstr, char** methname) {
  const char* fn = "sec_print_host_token";
  if (!token_usable(htoken)) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(htoken));
  if (!outstr) return sec_err::badparm(SEC_S_BADARG, fn, 2);
  if (!methname) return sec_err::badparm(SEC_S_BADARG, fn, 3);
  const uint8_t* v = static_cast<const uint8_t*>(htoken->value);
  const size_t n = size_t(htoken->length) - kTokenHeader;
  char* name = static_cast<char*>(std::calloc(16, 1));
  // Two digits per byte and the terminating NUL: 69 bytes need 139 characters. An empty identifier
  // gives an empty string.
  char* hex = static_cast<char*>(std::malloc(2 * n + 1));
  if (!name || !hex) {
    std::free(name);
    std::free(hex);
    return sec_err::nomem(fn, long(2 * n + 1));
  }
  std::snprintf(name, 16, "%s", method_name(qk::get_be32(v + kTokenTypeOff)));
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first: 0xA7 becomes 'a', then '7'.
    hex[2 * i] = digits[v[kTokenKeyOff + i] >> 4];
    hex[2 * i + 1] = digits[v[kTokenKeyOff + i] & 15];
  }
  hex[2 * n] = 0;
  *outstr = hex;
  *methname = name;
  return SEC_S_OK;
}

// Unlike sec_create_host_token, this overwrites *htoken without looking at its old value, so the
// caller must first release a token held there. Empty text is accepted and gives a token of 8
// bytes.
qk_int32_t sec_set_host_token(const char* idhex, qk_uint32_t methcode, sec_buffer_s** htoken) {
  const char* fn = "sec_set_host_token";
  if (!idhex) return sec_err::badparm(SEC_S_BADARG, fn, 1);
  const size_t len = std::strlen(idhex);
  if (len % 2) return sec_err::badparm(SEC_S_ODDHEX, fn, 1, uintptr_t(idhex));
  if (!method_in_range(methcode)) return sec_err::badparm(SEC_S_BADARG, fn, 2, methcode);
  if (!htoken) return sec_err::badparm(SEC_S_BADARG, fn, 3);
  const size_t n = len / 2;
  // malloc(0) may return null, which would be taken for lack of memory; hence at least one byte.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!bytes) return sec_err::nomem(fn, long(n));
  // Each pair as "%2x" reads it: leading hex digits of the pair, a pair without any gives 0.
  for (size_t i = 0; i < n; ++i) {
    int hi = hex_value(idhex[2 * i]);
    int lo = hex_value(idhex[2 * i + 1]);
    uint8_t b = 0;
    // "A7" gives 0xA7, "7g" gives 7 and "g7" gives 0, because the first character decides whether
    // the pair counts.
    if (hi >= 0) b = uint8_t(lo >= 0 ? (hi << 4) | lo : hi);
    bytes[i] = b;
  }
  sec_buffer_s* t = make_token(bytes, qk_uint32_t(n), methcode);
  // make_token works on its own copy, so the scratch bytes are dropped before t is tested, which
  // covers both outcomes.
  sec__safe_free(bytes, qk_uint32_t(n));
  if (!t) return sec_err::nomem(fn, long(kTokenHeader + n));
  *htoken = t;
  return SEC_S_OK;
}

unsigned char sec__randnum(void) {
  // Key material straight from the kernel's generator, fetched in small batches; every byte
  // handed out is wiped from the batch.
  thread_local unsigned char batch[64];
  // Number of unread bytes in the batch. Batch and count belong to one thread, so no lock is
  // needed and no two threads draw from the same buffer.
  thread_local unsigned left = 0;
  if (left == 0) {
    size_t got = 0;
    while (got < sizeof batch) {
      ssize_t r = getrandom(batch + got, sizeof batch - got, 0);
      if (r > 0) {
        got += size_t(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        // Reached when getrandom fails for a reason other than a signal, or returns 0. A short
        // read is kept, and the loop goes round again for the rest.
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, batch + got, sizeof batch - got) : -1;
        if (fd >= 0) close(fd);
        // No strong source at all: refuse to make keys from anything weaker.
        if (n <= 0) abort();
        got += size_t(n);
      }
    }
    left = sizeof batch;
  }
  // Bytes leave from the end, batch[63] first and batch[0] last; left is then 0 and the next call
  // refills.
  unsigned char c = batch[--left];
  batch[left] = 0;
  return c;
}

qk_int32_t sec__create_rsa_private_key(int keybits, void** pvtkey, qk_int32_t* pvtsize) {
  const char* fn = "sec__create_rsa_private_key";
  if (keybits <= 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(keybits));
  if (!pvtkey || *pvtkey) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  if (!pvtsize) return sec_err::badparm(SEC_S_INTERNAL, fn, 3);
  // For 512 bits this is 64 * 2 + 3 = 131 bytes, for 1024 bits 128 * 2 + 3 = 259. The generator is
  // not told the size, so it has to cover whatever is written for keybits.
  const qk_int32_t size = (keybits + 7) / 8 * 2 + 3;
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(size_t(size)));
  if (!buf) return sec_err::nomem(fn, size);
  if (!VULT_rsaKeyGen(keybits, VULT_RSA_PRIVATE, VULT_RSA_PUB_EXP_3, buf, randnum_adapter)) {
    sec__safe_free(buf, qk_uint32_t(size));
    return sec_err::internal("VULT_rsaKeyGen", VULT_errno, fn);
  }
  *pvtkey = buf;
  *pvtsize = size;
  return SEC_S_OK;
}

qk_int32_t sec__create_rsa_public_key(int keybits, const void* pvtkey, qk_int32_t pvtsize,
                                      void** pubkey, qk_int32_t* pubsize) {
  const char* fn = "sec__create_rsa_public_key";
  if (keybits <= 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(keybits));
  if (!pvtkey || pvtsize <= 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  if (!pubkey || *pubkey) return sec_err::badparm(SEC_S_INTERNAL, fn, 4);
  if (!pubsize) return sec_err::badparm(SEC_S_INTERNAL, fn, 5);
  // 512 bits give 64 + 5 = 69 bytes, 1024 bits give 133.
  const qk_int32_t size = (keybits + 7) / 8 + 5;
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(size_t(size)));
  if (!buf) return sec_err::nomem(fn, size);
  // The exponent must be the one the private key was generated with, or the two keys would not
  // form a pair.
  if (!VULT_rsaMakePublicKey(static_cast<const unsigned char*>(pvtkey), VULT_RSA_PUB_EXP_3, buf)) {
    sec__safe_free(buf, qk_uint32_t(size));
    return sec_err::internal("VULT_rsaMakePublicKey", VULT_errno, fn);
  }
  *pubkey = buf;
  *pubsize = size;
  return SEC_S_OK;
}

qk_int32_t sec__create_localhost_hostids(qk_uint32_t hidtype, void** pvtkey, qk_int32_t* pvtlen,
                                         void** pubkey, qk_int32_t* publen) {
  if (!method_in_range(hidtype))
    return sec_err::badparm(SEC_S_INTERNAL, "sec__create_localhost_hostids", 1, hidtype);
  int bits;
  // A code that passes the range check but has no key size here ends in the error whose routine
  // name carries "(2)", which tells it from the first check.
  if (hidtype == kMethodRsa512)
    bits = 512;
  else if (hidtype == kMethodRsa1024)
    bits = 1024;
  else
    return sec_err::badparm(SEC_S_INTERNAL, "sec__create_localhost_hostids(2)", 1, hidtype);
  if (!pvtkey || !pvtlen || !pubkey || !publen)
    return sec_err::badparm(SEC_S_INTERNAL, "sec__create_localhost_hostids", 2);
  // Both must start null, because the two creators refuse an output pointer that is already set.
  void* pvt = nullptr;
  void* pub = nullptr;
  qk_int32_t ps = 0, us = 0;
  qk_int32_t rc = sec__create_rsa_private_key(bits, &pvt, &ps);
  if (rc) return rc;
  rc = sec__create_rsa_public_key(bits, pvt, ps, &pub, &us);
  if (rc) {
    sec__safe_free(pvt, qk_uint32_t(ps));
    return rc;
  }
  *pvtkey = pvt;
  *pvtlen = ps;
  *pubkey = pub;
  *publen = us;
  return SEC_S_OK;
}

// tok_type is stored unchecked, so callers check the method first. An empty identifier is allowed
// here, which sec_create_host_token refuses.
qk_int32_t sec__create_hostid_token(const void* hostid, qk_uint32_t id_length, qk_uint32_t tok_type,
                                    sec_buffer_s** htoken) {
  const char* fn = "sec__create_hostid_token";
  if (!hostid && id_length) return sec_err::badparm(SEC_S_INTERNAL, fn, 1);
  if (!htoken) return sec_err::badparm(SEC_S_INTERNAL, fn, 4);
  sec_buffer_s* t = make_token(hostid, id_length, tok_type);
  if (!t) return sec_err::nomem(fn, long(kTokenHeader + id_length));
  *htoken = t;
  return SEC_S_OK;
}

qk_int32_t sec_generate_rsa_localhost_token(qk_uint32_t method, sec_buffer_s** pvttoken,
                                            sec_buffer_s** pubtoken) {
  const char* fn = "sec_generate_rsa_localhost_token";
  if (!method_in_range(method)) return sec_err::badparm(SEC_S_BADARG, fn, 1, method);
  if (!pvttoken || *pvttoken) return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(pvttoken));
  if (!pubtoken || *pubtoken) return sec_err::badparm(SEC_S_BADARG, fn, 3, uintptr_t(pubtoken));
  void* pvt = nullptr;
  void* pub = nullptr;
  qk_int32_t ps = 0, us = 0;
  qk_int32_t rc = sec__create_localhost_hostids(method, &pvt, &ps, &pub, &us);
  if (rc) return rc;
  sec_buffer_s* a = nullptr;
  sec_buffer_s* b = nullptr;
  // Each token takes its own copy of a key. The caller's pointers are set only once both tokens
  // exist, so a failure leaves them null.
  rc = sec__create_hostid_token(pvt, qk_uint32_t(ps), method, &a);
  if (!rc) {
    rc = sec__create_hostid_token(pub, qk_uint32_t(us), method, &b);
    if (rc) sec_release_host_token(&a);
  }
  // The raw keys are no longer needed whether or not the tokens were made, so they are wiped
  // before rc is looked at.
  sec__safe_free(pvt, qk_uint32_t(ps));
  sec__safe_free(pub, qk_uint32_t(us));
  if (rc) return rc;
  *pvttoken = a;
  *pubtoken = b;
  return SEC_S_OK;
}

}  // extern "C"
