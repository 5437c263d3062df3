// Throughput of the library's digests and ciphers and the cost of its RSA private operation at
// 1024 to 4096 bits, each next to OpenSSL's in the same run; after the table, each of the
// library's runs is printed as a ratio of its time to OpenSSL's for the same work. Where the
// library has a path on the processor's own instructions (AES, SHA-1, the Montgomery products),
// it runs twice: as chosen for this processor, and as "<work>_ambrel_plain" with the plain code
// forced. Run it twice to compare with OpenSSL's plain code too:
//   taskset -c 4-10 build/bench/ambrel_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true     (one command line)
//   OPENSSL_ia32cap=0:0 build/bench/ambrel_bench     (no SIMD, AES-NI, SHA or ADX paths)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "security/ambrel/cipher.h"
#include "security/ambrel/cpu.h"
#include "security/ambrel/digest.h"
#include "security/ambrel/pk.h"

namespace {

// A whole number of cipher blocks (1024 of AES's 16 bytes, 2048 of DES's 8), so the CBC runs need
// no padding. It must also stay at least 512, since a 4096-bit RSA block is cut from the front of
// the buffer.
constexpr size_t kBuf = 16 * 1024;

// Filled once, on the first call, from a fixed seed, so both sides work on the same bytes in every
// run. Its first bytes also serve as the cipher keys and RSA inputs; the benchmarks read it in
// place and copy what they mean to alter.
std::vector<unsigned char>& buffer() {
  static std::vector<unsigned char> b = [] {
    std::vector<unsigned char> v(kBuf);
    std::mt19937 g(1);
    for (auto& x : v) x = static_cast<unsigned char>(g());
    return v;
  }();
  return b;
}

// Random bytes for the library's key generation. One seeded sequence per thread runs on across
// calls, so a key depends on how many bytes were drawn before it.
int fast_byte() {
  thread_local std::mt19937_64 g(42);
  return int(g() & 0xff);
}

void Sha1_ambrel(benchmark::State& s) {
  unsigned char d[20];
  for (auto _ : s) {
    VULT_sha(nullptr, buffer().data(), kBuf, d);
    // Keeps the result in use, so that the compiler cannot drop the work being timed.
    benchmark::DoNotOptimize(d);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

void digest_openssl(benchmark::State& s, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Room for the longest EVP digest (64 bytes); SHA-1 fills 20 of them and MD5 16.
  unsigned char d[64];
  unsigned n;
  for (auto _ : s) {
    // The final call ends the digest, so the context has to be set up again for each message; that
    // setup is part of the timed work, while allocating the context is not.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buffer().data(), kBuf);
    EVP_DigestFinal_ex(ctx, d, &n);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(ctx);
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}
void Sha1_openssl(benchmark::State& s) { digest_openssl(s, EVP_sha1()); }
void Md5_openssl(benchmark::State& s) { digest_openssl(s, EVP_md5()); }

void Md5_ambrel(benchmark::State& s) {
  unsigned char d[16];
  for (auto _ : s) {
    VULT_md5(nullptr, buffer().data(), kBuf, d);
    benchmark::DoNotOptimize(d);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

void Aes128Cbc_ambrel(benchmark::State& s) {
  unsigned int sched[VULT_AES_MAX_SCHEDULE_WORDS];
  // The key is expanded once, outside the loop, so only the bulk encryption is timed. It is the
  // buffer's first 16 bytes, as on OpenSSL's side.
  VULT_aesKey(buffer().data(), 16, sched, 16);
  std::vector<unsigned char> out(kBuf);
  unsigned char iv[16] = {};
  for (auto _ : s) {
    VULT_aes(0, sched, iv, buffer().data(), out.data(), kBuf);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

void Aes128Cbc_openssl(benchmark::State& s) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, buffer().data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // EVP asks for room for the input plus one block. Each update here gets whole blocks and nothing
  // is held back, so all 16384 bytes come out without a final call, and the context carries the
  // chaining value into the next iteration.
  std::vector<unsigned char> out(kBuf + 16);
  int n;
  for (auto _ : s) {
    EVP_EncryptUpdate(ctx, out.data(), &n, buffer().data(), int(kBuf));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

void DesCbc_ambrel(benchmark::State& s) {
  unsigned int sched[VULT_DES_MAX_SCHEDULE_WORDS];
  VULT_desKey(buffer().data(), 1, sched);
  std::vector<unsigned char> out(kBuf);
  unsigned char iv[8] = {};
  for (auto _ : s) {
    VULT_des(0, sched, iv, buffer().data(), out.data(), kBuf);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

void DesCbc_openssl(benchmark::State& s) {
  DES_key_schedule ks;
  // The unchecked form takes any 8 bytes as a key, which the buffer's random bytes need: their
  // parity bits are not set.
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(buffer().data()), &ks);
  std::vector<unsigned char> out(kBuf);
  DES_cblock iv = {};
  for (auto _ : s) {
    // This variant writes the last cipher block back to iv, so each iteration chains on from the
    // one before.
    DES_ncbc_encrypt(buffer().data(), out.data(), long(kBuf), &ks, &iv, DES_ENCRYPT);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

void Rc4_ambrel(benchmark::State& s) {
  unsigned char st[VULT_RC4_STATE_LEN];
  VULT_rc4Key(buffer().data(), 16, st);
  std::vector<unsigned char> out(kBuf);
  for (auto _ : s) {
    VULT_rc4(st, buffer().data(), out.data(), kBuf);
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

void Rc4_openssl(benchmark::State& s) {
  RC4_KEY k;
  RC4_set_key(&k, 16, buffer().data());
  std::vector<unsigned char> out(kBuf);
  for (auto _ : s) {
    // RC4 advances the state in k, so the iterations run along one key stream and the key setup
    // stays outside the timing.
    RC4(&k, kBuf, buffer().data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kBuf));
}

// One 1024-bit key (e = 65537) in the library's CRT and plain private forms.
struct RsaKeys {
  std::vector<unsigned char> crt, plain;
  RsaKeys() {
    crt.resize(vult_blob::rsa_crt_size(1024));
    plain.resize(vult_blob::rsa_private_size(1024));
    // Each form comes from its own key generation, the second drawing on from where the first left
    // the byte sequence. RsaOf, in contrast, writes one key in both forms.
    VULT_rsaKeyGen(1024, 16, VULT_RSA_PUB_EXP_FERMAT4, crt.data(), fast_byte);
    VULT_rsaKeyGen(1024, 17, VULT_RSA_PUB_EXP_FERMAT4, plain.data(), fast_byte);
  }
};
const RsaKeys& rsa_keys() {
  static RsaKeys k;
  return k;
}

void Rsa1024Private_ambrel(benchmark::State& s) {
  unsigned char block[128];
  std::memcpy(block, buffer().data(), 128);
  // A 1024-bit modulus has a first byte of at least 0x80, so a block that starts with 0x10 is
  // below it whatever the other 127 bytes are.
  block[0] = 0x10;
  const auto& key = s.range(0) ? rsa_keys().crt : rsa_keys().plain;
  for (auto _ : s) {
    benchmark::DoNotOptimize(VULT_rsa(key.data(), block));
    // What the call leaves in the block is the next round's input; only the first byte is put
    // back, to keep the number below the modulus.
    block[0] = 0x10;
  }
  s.SetLabel(s.range(0) ? "CRT blob (type 16)" : "plain blob (type 17)");
}

// Made on the first call and kept until the process ends. The benchmark asks for it before its
// loop, so making it is not timed.
EVP_PKEY* openssl_key() {
  static EVP_PKEY* key = [] {
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_CTX_set_rsa_keygen_bits(kc, 1024);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen(kc, &k);
    EVP_PKEY_CTX_free(kc);
    return k;
  }();
  return key;
}

void Rsa1024Private_openssl(benchmark::State& s) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(openssl_key(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  unsigned char in[128], out[128];
  std::memcpy(in, buffer().data(), 128);
  in[0] = 0x10;
  for (auto _ : s) {
    // In and out: the room in `out` before the call, the length written after it, so it is set
    // again each time.
    size_t n = sizeof out;
    benchmark::DoNotOptimize(EVP_PKEY_decrypt(ctx, out, &n, in, sizeof in));
  }
  EVP_PKEY_CTX_free(ctx);
}

// A key of k bits (e = 65537) made by OpenSSL, also in the library's CRT and plain blob forms;
// its CRT halves have k/2 bits and the plain form works on the whole modulus.
struct RsaOf {
  EVP_PKEY* key = nullptr;
  std::vector<unsigned char> crt, plain, block;
  // k must be a multiple of 16. For 2048, L is 256 bytes (modulus and private exponent) and H is
  // 128 (each CRT part).
  explicit RsaOf(unsigned k) {
    const unsigned L = k / 8, H = k / 16;
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_CTX_set_rsa_keygen_bits(kc, int(k));
    EVP_PKEY_keygen(kc, &key);
    EVP_PKEY_CTX_free(kc);
    BIGNUM *n = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr,
           *qinv = nullptr;
    // A null pointer makes OpenSSL allocate the number, which then belongs to this constructor.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, &dq);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qinv);
    if (BN_cmp(p, q) < 0) {  // the blob wants p the larger prime, with qinv = q^-1 mod p
      // The exponents move with their primes, but the coefficient must be worked out anew. With p
      // = 3 and q = 11 it was 11^-1 mod 3 = 2; after the swap it is 3^-1 mod 11 = 4.
      std::swap(p, q);
      std::swap(dp, dq);
      BN_CTX* ctx = BN_CTX_new();
      BN_free(qinv);
      qinv = BN_mod_inverse(nullptr, q, p, ctx);
      BN_CTX_free(ctx);
    }
    plain.assign(vult_blob::rsa_private_size(k), 0);
    crt.assign(vult_blob::rsa_crt_size(k), 0);
    vult_blob::put_header(plain.data(), 17, k);
    vult_blob::put_header(crt.data(), 16, k);
    // Big-endian, padded with leading zeros to the full width, so a short number does not shift
    // the fields after it.
    BN_bn2binpad(n, plain.data() + 3, L);
    BN_bn2binpad(d, plain.data() + 3 + L, L);
    size_t off = 3;
    // The order is the blob's layout. For 2048 bits the parts start at bytes 3, 131, 259, 387 and
    // 515, and the last ends at 643.
    for (BIGNUM* x : {p, q, dp, dq, qinv}) {
      BN_bn2binpad(x, crt.data() + off, H);
      off += H;
    }
    for (BIGNUM* x : {n, d, p, q, dp, dq, qinv}) BN_clear_free(x);
    block.assign(buffer().begin(), buffer().begin() + L);
    block[0] = 0x10;  // below n, whose top bit is set
  }
};
template <unsigned Bits>
const RsaOf& rsa_of() {
  // One key per size, made on first use and shared by the library's and OpenSSL's runs, which
  // therefore do the same work. Benchmark functions are entered several times while the iteration
  // count is being found; the static keeps that from making new keys.
  static RsaOf k(Bits);
  return k;
}

template <unsigned Bits>
void RsaPrivate_ambrel(benchmark::State& s) {
  const auto& k = rsa_of<Bits>();
  const auto& key = s.range(0) ? k.crt : k.plain;
  std::vector<unsigned char> block = k.block;
  for (auto _ : s) {
    benchmark::DoNotOptimize(VULT_rsa(key.data(), block.data()));
    // Every round starts from the same input, as on OpenSSL's side. The copy is timed, but is tiny
    // beside the private operation.
    block = k.block;
  }
  s.SetLabel(s.range(0) ? "CRT blob (type 16)" : "plain blob (type 17)");
}

template <unsigned Bits>
void RsaPrivate_openssl(benchmark::State& s) {
  const auto& k = rsa_of<Bits>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::vector<unsigned char> out(k.block.size());
  for (auto _ : s) {
    size_t n = out.size();
    benchmark::DoNotOptimize(EVP_PKEY_decrypt(ctx, out.data(), &n, k.block.data(), k.block.size()));
  }
  EVP_PKEY_CTX_free(ctx);
}

void Rsa1024KeyGen_ambrel(benchmark::State& s) {
  std::vector<unsigned char> key(vult_blob::rsa_crt_size(1024));
  for (auto _ : s)
    benchmark::DoNotOptimize(
        VULT_rsaKeyGen(1024, 16, VULT_RSA_PUB_EXP_FERMAT4, key.data(), fast_byte));
}

void Rsa1024KeyGen_openssl(benchmark::State& s) {
  for (auto _ : s) {
    // The context's setup and the freeing of both objects are timed along with the generation.
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_CTX_set_rsa_keygen_bits(kc, 1024);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen(kc, &k);
    EVP_PKEY_free(k);
    EVP_PKEY_CTX_free(kc);
  }
}

// A benchmark of the library with its plain code forced for the run.
template <void (*F)(benchmark::State&)>
void plain(benchmark::State& s) {
  // Covers F's setup as well as its loop, and is undone afterwards so that the next benchmark
  // again runs the code chosen for this processor.
  ambrel::force_plain(true);
  F(s);
  ambrel::force_plain(false);
}

}  // namespace

// The names matter: RatioReporter pairs runs by the text before "_ambrel" and "_openssl". It
// divides times without converting them, so both sides of a pair must also have the same Unit.
BENCHMARK(Sha1_ambrel);
BENCHMARK(plain<Sha1_ambrel>)->Name("Sha1_ambrel_plain");
BENCHMARK(Sha1_openssl);
BENCHMARK(Md5_ambrel);
BENCHMARK(Md5_openssl);
BENCHMARK(Aes128Cbc_ambrel);
BENCHMARK(plain<Aes128Cbc_ambrel>)->Name("Aes128Cbc_ambrel_plain");
BENCHMARK(Aes128Cbc_openssl);
BENCHMARK(DesCbc_ambrel);
BENCHMARK(DesCbc_openssl);
BENCHMARK(Rc4_ambrel);
BENCHMARK(Rc4_openssl);
// Arg 1 takes the CRT blob and 0 the plain one; both are compared with the single OpenSSL run
// below.
BENCHMARK(Rsa1024Private_ambrel)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(plain<Rsa1024Private_ambrel>)->Name("Rsa1024Private_ambrel_plain")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(Rsa1024Private_openssl)->Unit(benchmark::kMicrosecond);
// The size has to be in the name: by default it would follow "_openssl" as "<2048>", and the
// lookup for the peer would miss it.
BENCHMARK(RsaPrivate_ambrel<2048>)->Name("Rsa2048Private_ambrel")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(plain<RsaPrivate_ambrel<2048>>)->Name("Rsa2048Private_ambrel_plain")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(RsaPrivate_openssl<2048>)->Name("Rsa2048Private_openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(RsaPrivate_ambrel<3072>)->Name("Rsa3072Private_ambrel")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(plain<RsaPrivate_ambrel<3072>>)->Name("Rsa3072Private_ambrel_plain")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(RsaPrivate_openssl<3072>)->Name("Rsa3072Private_openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(RsaPrivate_ambrel<4096>)->Name("Rsa4096Private_ambrel")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(plain<RsaPrivate_ambrel<4096>>)->Name("Rsa4096Private_ambrel_plain")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(RsaPrivate_openssl<4096>)->Name("Rsa4096Private_openssl")->Unit(benchmark::kMillisecond);
// The search for primes takes a varying time, so the count is fixed and each figure is an average
// over 40 keys.
BENCHMARK(Rsa1024KeyGen_ambrel)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(Rsa1024KeyGen_openssl)->Unit(benchmark::kMillisecond)->Iterations(40);

namespace {

// The console table, and then each "<work>_ambrel[...][/args]" run's time per iteration divided
// by that of "<work>_openssl" from the same run (above 1: the library is slower). With
// repetitions (--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true, so that
// the two sides take turns) the ratio is that of the medians, followed by the range of each of
// the library's repetitions over OpenSSL's median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the mean, median and deviation rows arrive here too; they are not samples
      // and must stay out of the lists.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      // Has to come before the next line, which creates the entry and would make every name look
      // known.
      if (!times_.count(name)) order_.push_back(name);
      times_[name].push_back(r.GetAdjustedCPUTime());
      const std::string base = name.substr(0, name.find('/'));
      if (base.find("_openssl") != std::string::npos) peers_[base].push_back(r.GetAdjustedCPUTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nlibrary / OpenSSL, CPU time per iteration (median; range of the repetitions):\n");
    std::sort(order_.begin(), order_.end());
    for (const std::string& name : order_) {
      // Cuts off "_plain" and the arguments too: "Rsa2048Private_ambrel_plain/1" looks for
      // "Rsa2048Private_openssl". Where a filter left the peer out, no line is printed.
      const size_t at = name.find("_ambrel");
      if (at == std::string::npos) continue;
      auto it = peers_.find(name.substr(0, at) + "_openssl");
      if (it == peers_.end()) continue;
      const double peer = median(it->second);
      if (peer <= 0) continue;
      std::vector<double> mine = times_[name];
      std::sort(mine.begin(), mine.end());
      std::printf("  %-32s %8.2f", name.c_str(), median(mine) / peer);
      if (mine.size() > 1) std::printf("   %.2f-%.2f", mine.front() / peer, mine.back() / peer);
      std::printf("\n");
    }
  }

 private:
  // Sorts its own copy. The list must not be empty; those passed in hold at least one time. {1, 4,
  // 9} gives 4 and {1, 2, 4, 10} gives 3.
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> times_;  // by full name
  std::map<std::string, std::vector<double>> peers_;  // OpenSSL's, by name without arguments
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over ends the program before a
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Calls the reporter's Finalize after the last benchmark, when both sides of every pair that ran
  // are in.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
