// Random generators whose whole state lives in a context the caller provides.
//
// The true-random generator harvests timing jitter of the processor clock and condenses it
// with MD5; every block it hands out is also exclusive-ored with 8 bytes from the kernel's
// generator (getrandom), so its output is never weaker than the kernel's even where the clock
// jitters little. The pseudo-random generator stretches a 32-byte state with MD5 and can mix
// in true-random bytes now and then.
//
// Neither generator takes locks: a context shared by threads must be guarded by the caller.
// A true-random block takes real time (each sample waits for one change of the processor
// clock), so callers that must not wait seed on a thread of their own.
#pragma once

#include <cstdint>

#include "security/ambrel/ambrel.h"

extern "C" {

// Zero-filled by the caller before first use.
typedef struct trng_state {
  uint32_t counts[16];  // histogram of the kept sample values, by value mod 16
  uint8_t pool[256];    // sample pool; each byte gathers two 4-bit samples
  uint8_t out[8];       // the current output block
  uint32_t avail;       // bytes of out not yet handed out
  uint32_t target;      // samples to take for the next block; 0 means 64
} trng_state;

// Zero-filled by the caller; set mix_count / mix_secs before use if mixing is wanted.
typedef struct prng_state {
  uint32_t mix_count;  // mix one true-random byte into the state every this many output bytes;
                       // 0 never
  uint32_t mix_secs;   // with no true-random byte buffered, the least processor seconds between
                       // two mixings that need a fresh block
  trng_state trng;     // the embedded true-random context
  uint8_t state[32];   // the generator state
  uint32_t counter;    // output byte counter; 0 means not seeded
  uint32_t last;       // processor seconds (clock() / 1000000) at the last seeding or fresh mix
} prng_state;

// Fills buf with len true-random bytes, from its last byte backwards; each byte comes from the
// current block's last unused byte, a new block being made when none is left.
void VULT_trng(trng_state* ctx, unsigned char* buf, int len);

// Seeds the state. With seed bytes: byte i lands at state[(len - 1 - i) mod 32] (reversed; of
// more than 32 bytes the last 32 win). Without: min(len, 32) true-random bytes into the state's
// first bytes, then state[0..15] = MD5(state[0..31]). Then counter = 1 when it was 0, and last
// the current processor seconds.
void VULT_seedPrng(prng_state* ctx, const unsigned char* seed, int len);

// Writes len pseudo-random bytes, seeding first (32 true-random bytes) when not seeded.
void VULT_prng(prng_state* ctx, unsigned char* buf, int len);

// 1000 * log2(x), approximated through a 64-entry table; 0 for x = 0.
unsigned VULT_log2k(uint32_t x);

}  // extern "C"
