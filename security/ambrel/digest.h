// Message digests: MD5 and SHA-1.
//
// A digest is computed by an init call and one or more calls of VULT_md5 / VULT_sha. Every call
// but the last passes a multiple of 64 bytes and a null digest (whole blocks only are absorbed;
// a remainder is dropped). The last call passes the digest buffer: its remaining bytes are
// padded, the digest is written and the context is left final (initialise it again to reuse).
// A message is limited to 2^32 - 1 whole blocks.
#pragma once

#include <cstdint>

#include "security/ambrel/ambrel.h"

extern "C" {

enum { VULT_MD5_DIGEST_LEN = 16, VULT_SHA_DIGEST_LEN = 20, VULT_DIGEST_BLOCK = 64 };

typedef struct md5_ctx {
  uint32_t a, b, c, d;  // chaining words
  uint32_t blocks;      // 64-byte blocks absorbed
} md5_ctx;

typedef struct sha_ctx {
  uint32_t h[5];    // chaining words H0..H4
  uint32_t blocks;  // 64-byte blocks absorbed
} sha_ctx;

// Sets the initial words and a zero count. A null ctx allocates a context (malloc; the caller
// frees it with free()); null when out of memory (VULT_errno -7).
md5_ctx* VULT_md5Init(md5_ctx* ctx);
sha_ctx* VULT_shaInit(sha_ctx* ctx);

// Absorbs the whole 64-byte blocks of data; with a digest, pads the rest and writes the 16-byte
// (MD5) or 20-byte (SHA-1, the five words big-endian) digest. A null ctx computes a one-shot
// digest of data with a context of its own (then digest should be given).
void VULT_md5(md5_ctx* ctx, const unsigned char* data, unsigned len, unsigned char* digest);
void VULT_sha(sha_ctx* ctx, const unsigned char* data, unsigned len, unsigned char* digest);

// The compression functions over `nblocks` whole 64-byte blocks; they update the chaining words
// only (the block count is the caller's).
void md5Internal(md5_ctx* ctx, const unsigned char* blocks, unsigned nblocks);
void shaInternal(sha_ctx* ctx, const unsigned char* blocks, unsigned nblocks);

}  // extern "C"
