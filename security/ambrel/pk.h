// RSA and Diffie-Hellman over the library's key blobs (layouts in keyblob.h).
//
// Failures set VULT_errno and return null or 0; a success does not reset it. Wherever a
// routine takes a random-byte function it calls it as often as it needs.
#pragma once

#include <cstddef>

#include "security/ambrel/ambrel.h"
#include "security/ambrel/keyblob.h"

extern "C" {

// Length-prefixed public exponents: 01 03 (3) and 03 01 00 01 (65537).
extern const unsigned char VULT_RSA_PUB_EXP_3[2];
extern const unsigned char VULT_RSA_PUB_EXP_FERMAT4[4];

// The size a key blob must have according to its own header (RSA types 16, 17, 18 and the
// Diffie-Hellman types), 0 for an unknown type or an odd k in a type-16 blob. Callers that read
// blobs from outside check them against it before use. `avail` is the number of bytes at
// `blob` (at least the 3-byte header, plus the exponent or generator length byte for types
// 18 and 0x30-0x32; fewer gives 0).
size_t VULT_blobSize(const unsigned char* blob, size_t avail);

// Generates an RSA key of `bits` bits (even, 32 to 65534) and writes its private blob into buf,
// or into a new buffer (malloc; caller frees) of the blob's size when buf is null. `type`: low
// 7 bits the blob type (16 or 17); bits 8-15 the primality test: 0 default (Miller-Rabin with
// certainty 12 from 512 bits, 80 below), 2-11 Fermat to that base, 12-255 Miller-Rabin with
// that certainty; bits 16-31 zero. `exponent` is length-prefixed, odd and at least 3.
// Bad bits, type, selector or exponent: -5 and null; no memory: -7 and null.
unsigned char* VULT_rsaKeyGen(int bits, int type, const unsigned char* exponent, unsigned char* buf,
                              VULT_randFn rnd);

// The type-18 public blob of a type-16 or type-17 private blob with the given exponent, into
// buf or a new buffer of L + e_len + 4 bytes. Another type: -5 and null; no memory: -7.
unsigned char* VULT_rsaMakePublicKey(const unsigned char* pvtkey, const unsigned char* exponent,
                                     unsigned char* buf);

// Replaces the L-byte big-endian block by its RSA transform under the key and returns L:
// m^d mod n (17), the same through the primes (16), m^e mod n (18). The block is not compared
// with n. Unknown type or an odd k for type 16: -8 and 0; a CRT blob whose result does not fit
// L bytes (inconsistent primes): -5 and 0.
int VULT_rsa(const unsigned char* key, unsigned char* block);

// A parameter blob of type 0x32 into buf or a new buffer of L + 5 bytes. Without a random
// function, 512 and 1024 bits give fixed safe primes with g = 7; any other size needs one
// (-5 otherwise; at least 32 bits). No memory: -7 and null.
unsigned char* VULT_dhParams(int bits, unsigned char* buf, VULT_randFn rnd);

// Draws a private value x with 2 <= x <= p - 2, writes x (L bytes) into privkey and g^x mod p
// (L bytes) into pubkey, returns L. Another type byte: -5 and 0.
int VULT_dhKey(const unsigned char* params, unsigned char* privkey, unsigned char* pubkey,
               VULT_randFn rnd);

// Writes peerkey^x mod p (L bytes) into secret and returns L. x is privkey, or for a type-0x30
// blob without privkey the blob's own x. A missing peerkey, a missing privkey for types 0x31
// and 0x32, another type byte, or a peer value outside 2..p-2: -5 and 0.
int VULT_dh(const unsigned char* params, const unsigned char* privkey, const unsigned char* peerkey,
            unsigned char* secret);

}  // extern "C"
