// Helpers shared by the crypto tests: hex conversion, a seeded random-byte source for the
// library's random-function parameter, and OpenSSL as the independent reference.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "security/ambrel/bignum.h"
#include "security/ambrel/cpu.h"

namespace ambrel_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// A deterministic random-byte function (per thread), reseeded by each test that needs
// reproducible draws.
inline std::mt19937_64& engine() {
  thread_local std::mt19937_64 e(12345);
  return e;
}
inline int rand_byte() { return int(engine()() & 0xff); }

inline Bytes random_bytes(size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(engine()());
  return b;
}

// Conversions between the library's numbers and OpenSSL's, through signed big-endian bytes.
inline BIGNUM* to_ossl(const bignum* n) {
  std::vector<uint8_t> buf(size_t(bn_bitLength(n) + 7) / 8 + 1);
  int len = bn_toData(n, buf.data(), 0, 1);
  BIGNUM* b = BN_bin2bn(buf.data(), len, nullptr);
  if (n->sign && n->len) BN_set_negative(b, 1);
  return b;
}

inline bignum* from_ossl(const BIGNUM* b) {
  std::vector<uint8_t> buf(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, buf.data());
  bignum* n = bn_fromData(BN_is_negative(b) ? -1 : 1, buf.data(), int(buf.size()), nullptr);
  return n;
}

inline std::string ossl_hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string out = s;
  OPENSSL_free(s);
  if (out == "0") return "0";
  // OpenSSL writes whole bytes; the library writes no leading zero digit.
  size_t neg = out[0] == '-' ? 1 : 0;
  while (out.size() > neg + 1 && out[neg] == '0') out.erase(neg, 1);
  return out;
}

inline std::string bn_hex(const bignum* n) {
  char* s = bn_toString(n, 16, nullptr);
  std::string out = s ? s : "(null)";
  free(s);
  return out;
}

// Owns a library number.
struct Bn {
  bignum* p = nullptr;
  Bn() = default;
  explicit Bn(bignum* q) : p(q) {}
  ~Bn() { bn_free(p); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  bignum** h() { return &p; }
  operator bignum*() const { return p; }
};

// The library refuses a text of zeros only; the tests spell zero as "0" all the same.
inline bignum* from_hex(const std::string& s) {
  if (s == "0") return bn_new(nullptr, 0);
  return bn_fromString(s.c_str(), 16, nullptr);
}

// A random number of up to `bits` bits, negative with probability 1/2 when `sign` is set.
inline bignum* random_number(int bits, bool sign = false) {
  Bytes b = random_bytes(size_t(bits + 7) / 8);
  if (bits % 8) b[0] &= uint8_t((1u << (bits % 8)) - 1);
  bool neg = sign && (engine()() & 1);
  return bn_fromData(neg ? -1 : 1, b.data(), int(b.size()), nullptr);
}

// What `f` gives on the processor's instructions (where it has them and the environment does
// not force the plain code) and then with the plain code forced.
template <class F>
auto on_both_paths(F f) {
  ambrel::force_plain(false);
  auto fast = f();
  ambrel::force_plain(true);
  auto plain = f();
  ambrel::force_plain(false);
  return std::pair{fast, plain};
}

}  // namespace ambrel_test
