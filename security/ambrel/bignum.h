// Multi-precision integers.
//
// A number is one block of 32-bit words: capacity (digit words the block can hold), sign (0
// non-negative, 1 negative), length (significant digit words, 0 for zero), then the digits,
// least significant first, base 2^32. The top digit is non-zero when the length is above 0;
// zero has length 0 and sign 0 after every arithmetic result.
//
// Result holders: every routine that produces a number takes a holder, a pointer to a
// `bignum` pointer. bn_new(holder, n) reuses the number the holder points at when its capacity
// is at least n, else allocates a new block (malloc), frees the old one and points the holder
// at the new one; a null holder allocates and frees nothing. A holder may point at a number in
// the caller's own storage (see bn_init) when it is large enough that no reallocation happens.
// A result may also be written into the holder of one of its operands: the routine then works
// on a copy and stores the result at the end.
//
// Failures set VULT_errno (ambrel.h) and return null or 0.
#pragma once

#include <cstdint>

#include "security/ambrel/ambrel.h"

extern "C" {

typedef struct bignum {
  uint32_t cap;   // word 0: digit words the block can hold
  uint32_t sign;  // word 1: 0 non-negative, 1 negative
  uint32_t len;   // word 2: significant digit words
  uint32_t d[];   // digits, least significant first
} bignum;

// Bytes of a block of n digit words.
#define VULT_BN_BYTES(n) ((3u + (unsigned)(n)) * 4u)

// Makes `words` (at least 3 + cap 32-bit words of caller storage) an empty number of that
// capacity and returns it; the storage stays the caller's (never pass it to bn_free).
bignum* bn_init(uint32_t* words, uint32_t cap);

// Memory.
bignum* bn_new(bignum** holder, int n);
bignum* bn_clone(const bignum* n);
// Zeroes and frees a block from bn_new/bn_clone; nothing for null.
void bn_free(bignum* n);

// Comparison and arithmetic (results through a holder; the result is also returned).
int bn_compare(const bignum* a, const bignum* b);
bignum* bn_add(const bignum* a, const bignum* b, bignum** holder);
bignum* bn_subtract(const bignum* a, const bignum* b, bignum** holder);
// The same pointer twice takes the squaring path.
bignum* bn_multiply(const bignum* a, const bignum* b, bignum** holder);
// Takes no action and returns null.
bignum* bn_karatsubaSquaring(const bignum* a, bignum** holder);
// Truncating division: the quotient's sign is sign(a) xor sign(b); a non-zero remainder has
// the sign of a. Returns the remainder when `r` is given, else the quotient. b zero: -1; both
// holders null: -5.
bignum* bn_divide(const bignum* a, const bignum* b, bignum** q, bignum** r);
// base^exponent, reduced modulo |modulus| (result in 0..|m|-1) when a modulus is given.
// Negative exponent -2; zero modulus -1; without modulus a result above 2^29 - 1 bits -3.
bignum* bn_power(const bignum* base, const bignum* exponent, const bignum* modulus,
                 bignum** holder);
bignum* bn_shiftLeft(const bignum* n, unsigned k, bignum** holder);
bignum* bn_shiftRight(const bignum* n, unsigned k, bignum** holder);
// The inverse of a modulo m in 0..m-1; -6 when gcd(a, m) is not 1, -1 for a zero modulus.
bignum* bn_modInverse(const bignum* a, const bignum* m, bignum** holder);
bignum* bn_gcd(const bignum* a, const bignum* b, bignum** holder);
// g = gcd(a, b), x with a*x = g (mod b), y = g - a*x. 0, or -1 when a result cannot be
// allocated.
int bn_extendedEuclid(const bignum* a, const bignum* b, bignum** x, bignum** y, bignum** g);

// Conversions.
// Big-endian bytes to a number of capacity (8*len + 31)/32 words. flag > 0 unsigned; 0 two's
// complement; < 0 magnitude with negative sign. len < 0: -5.
bignum* bn_fromData(int flag, const unsigned char* data, int len, bignum** holder);
// Writes the number big-endian and returns the byte count, max(needed, minlen): flag 0 writes
// two's complement in (bits + 8)/8 bytes (room for a sign bit; a negative number is filled with
// 0xFF bytes up to minlen); any other flag writes the magnitude in (bits + 7)/8 bytes, preceded
// by zero bytes up to minlen.
int bn_toData(const bignum* n, unsigned char* buf, int minlen, int flag);
// Text in radix 2..16, upper-case digits, "-" for a negative number, "0" for zero. A null buf
// allocates bn_toStringSize() bytes (malloc; caller frees); a given one must be that large.
char* bn_toString(const bignum* n, unsigned radix, char* buf);
int bn_toStringSize(const bignum* n, unsigned radix);
// Optional "-", digits of the radix (either case); leading zeros skipped. Empty text, bad
// radix, an invalid digit, or a text of zeros only: -5.
bignum* bn_fromString(const char* text, int radix, bignum** holder);
// Sets n in place from a machine word: flag non-zero unsigned, 0 signed; flag < 0 negates.
// A number of capacity 0 becomes zero.
bignum* bn_fromLong(bignum* n, int value, int flag);
// The lowest digit, negated for a negative number; 0 for zero.
int bn_toLong(const bignum* n);

// Bits of the magnitude.
int bn_bitLength(const bignum* n);
int bn_lowestSetBit(const bignum* n);
int bn_checkBit(const bignum* n, unsigned i);
// Sets or clears bit i in place. Beyond the capacity a larger block is allocated, the digits
// copied and the old block freed: use the returned pointer. Null (-7) when out of memory.
bignum* bn_setBit(bignum* n, unsigned i, int value);

// Randomness and primes.
// 0 <= r < |bound| with the bound's sign; a zero bound gives -4.
bignum* bn_random(const bignum* bound, VULT_randFn rnd, bignum** holder);
// Fermat test to base a: 1 when a^(n-1) mod n is 1, else 0. a < 2 or n <= 1: -5 and 0.
int bn_isPseudoPrime(const bignum* n, unsigned a);
// Miller-Rabin: 1 probable prime, 0 composite. Rounds: 1 for certainty below 2, else
// (certainty + 1) / 2.
int bn_isProbablePrime(const bignum* n, int certainty, VULT_randFn rnd);
// The first prime (safe != 0: the first safe prime 2q + 1) from `start` upward; the number 0
// when the search passes the limit. test <= 0: Miller-Rabin with certainty -test; test > 0:
// Fermat to that base. A limit that is negative, zero or one: -5; start not below it: -4.
bignum* bn_findPrime(const bignum* start, const bignum* limit, int test, int safe, VULT_randFn rnd,
                     bignum** holder);

}  // extern "C"
