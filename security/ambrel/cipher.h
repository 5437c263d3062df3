// Symmetric ciphers: Rijndael (AES for 16-byte blocks, also 24- and 32-byte blocks), DES with
// two- and three-key triple DES (encrypt-decrypt-encrypt), and RC4.
//
// Modes: a block cipher given a chaining value `iv` (one block, caller's buffer) runs in CBC
// mode and leaves the last ciphertext block in `iv`, so that a message may be processed in
// pieces by consecutive calls; without `iv` it runs in ECB mode. RC4 keeps its indices in its
// state, so consecutive calls continue one key stream. `in` and `out` may be the same buffer.
// Failures set VULT_errno and process nothing (no output written, `iv` untouched).
#pragma once

#include <cstdint>

#include "security/ambrel/ambrel.h"

extern "C" {

// Rijndael key schedule: word 0 the block length in bytes, word 1 the number W of round-key
// words (W = Nb * (max(Nk, Nb) + 7)), then W encryption words, then W decryption words (the
// round keys in reverse round order, inverse column mixing applied to all but the first and
// last). 2 + 2W words in all.
enum { VULT_AES_MAX_SCHEDULE_WORDS = 2 + 2 * 120 };

// Returns the number of schedule words for the key and block lengths, 0 when either is not
// 16, 24 or 32.
unsigned VULT_aesScheduleWords(int keylen, int blocklen);

// Builds the schedule into `schedule` (2 + 2W words) or, when it is null, into a new array
// (malloc; caller frees). Key or block length other than 16, 24, 32: -5 and null; no memory -7.
unsigned int* VULT_aesKey(const unsigned char* key, int keylen, unsigned int* schedule,
                          int blocklen);

// Encrypts (decrypt 0) or decrypts `len` bytes, a multiple of the schedule's block length
// (else -5). CBC with iv, ECB without. Encryption may pass a null `out` to compute only the
// chaining value (a CBC MAC); decryption needs `out` (-5 otherwise).
void VULT_aes(int decrypt, const unsigned int* schedule, unsigned char* iv, const unsigned char* in,
              unsigned char* out, unsigned len);

// DES key schedule: word 0 the number of keys (1, 2 or 3), then 32 words per key.
enum { VULT_DES_MAX_SCHEDULE_WORDS = 1 + 32 * 3 };

// `count` consecutive 8-byte keys (1 to 3; parity bits ignored) into a schedule of 1 + 32 *
// count words, allocated (malloc) when null. Count outside 1..3: -5 and null; no memory -7.
unsigned int* VULT_desKey(const unsigned char* keys, int count, unsigned int* schedule);

// `len` a multiple of 8 (else -5). One key: DES; two keys: E(k1) D(k2) E(k1); three keys:
// E(k1) D(k2) E(k3); decryption runs D(k3) E(k2) D(k1) (k3 = k1 for two keys). CBC with iv,
// ECB without; `out` may be null in either direction, leaving only the chaining value.
void VULT_des(int decrypt, const unsigned int* schedule, unsigned char* iv, const unsigned char* in,
              unsigned char* out, unsigned len);

// RC4 state: the 256-byte permutation, then the indices i and j.
enum { VULT_RC4_STATE_LEN = 258 };

// The key schedule into `state` (258 bytes), allocated (malloc) when null (-7 when out of
// memory); i and j start at 0. An empty key gives -5 and null (only the first 256 key
// bytes take part, as in every RC4 schedule).
unsigned char* VULT_rc4Key(const unsigned char* key, unsigned keylen, unsigned char* state);

// Exclusive-ors `len` key-stream bytes of `in` into `out` and stores i and j back.
void VULT_rc4(unsigned char* state, const unsigned char* in, unsigned char* out, unsigned len);

}  // extern "C"
