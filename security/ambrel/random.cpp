#include "security/ambrel/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "security/ambrel/digest.h"
#include "security/ambrel/wipe.h"

namespace {

// logtab[i] = round(1000 * log2(1 + i/64)).
struct LogTab {
  uint16_t v[64];
  LogTab() {
    for (int i = 0; i < 64; ++i) v[i] = uint16_t(std::lround(1000.0 * std::log2(1.0 + i / 64.0)));
  }
};
const LogTab& logtab() {
  static const LogTab t;
  return t;
}

// A block is given up on after this many samples even when the estimate has not reached its
// mark (a clock whose readings all fall into one class would otherwise never finish); the
// kernel bytes mixed into every block keep such a block strong.
constexpr uint32_t kMaxSamples = 1u << 16;

// One sample: the number of further clock readings equal to a first one, until one differs.
// Where reading the processor clock takes longer than one of its ticks (clock() counts
// microseconds; a reading can cost more), every reading differs and the count would stay 0
// for ever; the clock is then viewed in coarser steps, doubled until readings repeat. The step
// reached is kept for the thread's later samples.
uint32_t sample() {
  thread_local clock_t step = 1;
  for (int zeros = 0;;) {
    const clock_t c0 = clock() / step;
    uint32_t n = 0;
    while (clock() / step == c0) ++n;
    if (n) return n;
    if (++zeros >= 2 && step < (clock_t(1) << 20)) {
      step *= 2;
      zeros = 0;
    }
  }
}

void condense(trng_state* ctx) {
  unsigned char dg[VULT_MD5_DIGEST_LEN];
  VULT_md5(nullptr, ctx->pool, sizeof ctx->pool, dg);
  for (int i = 0; i < 16; ++i) ctx->out[i % 8] ^= dg[i];
  vult_wipe(dg, sizeof dg);
}

// 8 bytes from the kernel's generator, exclusive-ored into the block.
void mix_kernel(trng_state* ctx) {
  unsigned char k[8];
  size_t got = 0;
  while (got < sizeof k) {
    ssize_t r = getrandom(k + got, sizeof k - got, 0);
    if (r > 0) {
      got += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got < sizeof k) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < sizeof k) {
        ssize_t r = read(fd, k + got, sizeof k - got);
        if (r > 0)
          got += size_t(r);
        else if (!(r < 0 && errno == EINTR))
          break;
      }
      close(fd);
    }
  }
  for (size_t i = 0; i < got; ++i) ctx->out[i] ^= k[i];
  vult_wipe(k, sizeof k);
}

void make_block(trng_state* ctx) {
  std::memset(ctx->out, 0, sizeof ctx->out);
  std::memset(ctx->counts, 0, sizeof ctx->counts);
  int p = 255;
  int half = 0;
  uint32_t v = 0, f = 0, n = 0;
  uint64_t b = 0;
  if (ctx->target == 0) ctx->target = 64;
  for (;;) {
    const uint32_t s = sample();
    ctx->pool[p] = uint8_t((ctx->pool[p] << 4) | (s & 15));
    p -= half;
    half ^= 1;
    // A sample one away from the kept value keeps the old value.
    const int64_t diff = int64_t(v) - int64_t(s);
    if (diff * diff != 1) v = s;
    ctx->counts[v % 16] += f;
    if (p < 0) {
      condense(ctx);
      p = 255;
      f = 0;
    } else {
      f = 1;
    }
    ++n;
    b += 96000;
    if (n < ctx->target) continue;
    // Entropy in thousandths of a bit.
    uint64_t e = 0;
    const unsigned ln = VULT_log2k(n);
    for (int i = 0; i < 16; ++i)
      if (ctx->counts[i]) e += uint64_t(ctx->counts[i]) * (ln - VULT_log2k(ctx->counts[i]));
    if (n >= kMaxSamples) break;
    if (e == 0) {
      ctx->target = n + 32;
      f = 0;
      continue;
    }
    const uint64_t want = b / e;
    ctx->target = uint32_t(want > kMaxSamples ? kMaxSamples : want);
    if (want <= n) break;
    ctx->target = n < e ? uint32_t(want + 3 > kMaxSamples ? kMaxSamples : want + 3) : n + 32;
    f = 0;
  }
  condense(ctx);
  mix_kernel(ctx);
  ctx->avail = 8;
}

uint32_t cpu_seconds() { return uint32_t(clock() / 1000000); }

uint8_t trng_byte(trng_state* t) {
  unsigned char c;
  VULT_trng(t, &c, 1);
  return c;
}

}  // namespace

extern "C" {

unsigned VULT_log2k(uint32_t x) {
  if (!x) return 0;
  int ip = 6;
  while (x < 64) {
    x <<= 1;
    --ip;
  }
  while (x > 127) {
    x >>= 1;
    ++ip;
  }
  return unsigned(1000 * ip + logtab().v[x % 64]);
}

void VULT_trng(trng_state* ctx, unsigned char* buf, int len) {
  for (int i = len - 1; i >= 0; --i) {
    if (ctx->avail == 0) make_block(ctx);
    buf[i] = ctx->out[--ctx->avail];
  }
}

void VULT_seedPrng(prng_state* ctx, const unsigned char* seed, int len) {
  if (seed) {
    for (int i = 0; i < len; ++i) ctx->state[(len - 1 - i) % 32] = seed[i];
  } else {
    int n = len < 32 ? len : 32;
    if (n > 0) VULT_trng(&ctx->trng, ctx->state, n);
    VULT_md5(nullptr, ctx->state, 32, ctx->state);
  }
  if (ctx->counter == 0) ctx->counter = 1;
  ctx->last = cpu_seconds();
}

void VULT_prng(prng_state* ctx, unsigned char* buf, int len) {
  if (ctx->counter == 0) VULT_seedPrng(ctx, nullptr, 32);
  for (int i = 0; i < len; ++i) {
    ++ctx->counter;
    const unsigned q = ctx->counter % 8;
    if (ctx->mix_count && ctx->counter % ctx->mix_count == 0) {
      if (ctx->trng.avail) {
        ctx->state[q] ^= trng_byte(&ctx->trng);
      } else {
        uint32_t now = cpu_seconds();
        if (now - ctx->last >= ctx->mix_secs) {
          ctx->last = now;
          ctx->state[q] ^= trng_byte(&ctx->trng);
        }
      }
    }
    if (q == 0) VULT_md5(nullptr, ctx->state, 32, ctx->state);
    buf[i] = ctx->state[q];
  }
}

}  // extern "C"
