// The crypto primitives library: release text, the library's error variable and the
// random-byte source type shared by its routines.
//
// Every routine works on caller memory. A routine sets VULT_errno only when it fails and never
// clears it; a success leaves the previous value. The variable belongs to the calling thread,
// so a failure in one worker thread never shows up as another thread's error.
#pragma once

extern "C" {

#define VULT_RELEASE "VULT 1.01 (Nov00B)"

// Values of VULT_errno.
enum {
  VULT_E_DIVZERO = -1,    // division by zero
  VULT_E_NEGEXP = -2,     // negative exponent
  VULT_E_TOOLARGE = -3,   // result too large (a power without modulus)
  VULT_E_EMPTY = -4,      // empty bound for a random number, or a prime search start not below
                          // its limit
  VULT_E_BADARG = -5,     // bad argument (sizes, types, lengths)
  VULT_E_NOINVERSE = -6,  // no modular inverse
  VULT_E_NOMEM = -7,      // out of memory
  VULT_E_KEYTYPE = -8,    // RSA key blob of an unknown type
};

extern thread_local int VULT_errno;

// A source of random bytes: each call returns an int whose low 8 bits are one random byte.
// The library calls it as often as it needs; the caller chooses its strength.
typedef int (*VULT_randFn)(void);

}  // extern "C"
