// Key look-ups, the RSA block transform and the DES session key.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_time.h"
#include "security/ambrel/pk.h"
#include "security/cas/daemon/cas_errlog.h"
#include "security/cas/daemon/cas_trace.h"
#include "security/cas/daemon/hba.h"
#include "security/has/has_token.h"

std::atomic<bool> cas__hba_thl_cache_errlog_thresh{false};

namespace {

// The four weak and twelve semi-weak DES keys, parity bits set: weak keys first, then the six
// pairs of semi-weak keys.
const uint8_t weak[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

std::mutex g_cache_mu;

int badparm(const char* fn, int pos, int value = 0) {
  return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, pos, value);
}

// The daemon's cache, set up on first use when start-up could not (an SSH-key node, or a list
// that appeared later).
sec_thlcache_s* cache() {
  if (cas__hba_thl_cache_ready) return &cas__hba_thl_cache;
  std::lock_guard<std::mutex> lock(g_cache_mu);
  // The second test, under the lock, keeps a thread that waited from setting up the cache again. A
  // failed set-up leaves the flag false, so the next call tries once more.
  if (!cas__hba_thl_cache_ready && sec_init_thl_cache(&cas__hba_thl_cache) == 0)
    cas__hba_thl_cache_ready = true;
  return cas__hba_thl_cache_ready ? &cas__hba_thl_cache : nullptr;
}

// Copies the key bytes of a host token into a new buffer.
int token_key(sec_buffer_s** tok, cas_buf_t* out) {
  qk_uint32_t klen = 0;
  sec_host_token_s* parsed = nullptr;
  qk_int32_t rc = sec_parse_host_token(*tok, &klen, &parsed);
  sec_release_host_token(tok);
  if (rc) return rc;
  rc = cas_buf_copy(out, parsed->sht_key, klen);
  // Writing through a volatile pointer keeps the compiler from dropping the wipe as a dead store
  // before the release.
  volatile uint8_t* k = parsed->sht_key;
  for (qk_uint32_t i = 0; i < klen; ++i) k[i] = 0;
  sec_release_parsed_token(&parsed);
  return rc;
}

// The modulus length in bytes of a key blob, 0 when the blob cannot be used: its header must
// say the size it has (the crypto library trusts the header).
uint32_t modulus_bytes(const cas_buf_t* key) {
  if (key->length < 3) return 0;
  if (VULT_blobSize(key->value, key->length) != key->length) return 0;
  uint32_t bits = (uint32_t(key->value[1]) << 8) | key->value[2];
  return (bits + 7) / 8;
}

}  // namespace

// Looks the host up in the cached list and copies its key. The output is emptied first, so every
// failure leaves an empty buffer. An unavailable cache is reported as a missing list.
int hba__crypt_get_target_id(const char* host, cas_buf_t* out) {
  const char* fn = "hba__crypt_get_target_id";
  out->length = 0;
  out->value = nullptr;
  if (!host || !*host) return badparm(fn, 1);
  sec_buffer_s* tok = nullptr;
  sec_thlcache_s* c = cache();
  qk_int32_t rc = c ? sec_get_host_token_from_cache(host, c, &tok) : qk_int32_t(SEC_S_MISSING);
  if (!c && rc == SEC_S_MISSING) cas_err(CAS_EMISSING, CASM_THL_ACC, cas_cfg.thl.c_str());
  if (rc) {
    // One record in the daemon's life, whatever goes wrong and however often.
    if (rc != SEC_S_NOHOST && !cas__hba_thl_cache_errlog_thresh.exchange(true)) {
      // The log calls may replace the current error package, so the one that describes the look-up
      // failure is kept and set again for the caller.
      cu_error_t* saved = nullptr;
      cu_get_error_1(&saved);
      if (rc == SEC_S_NOMEM)
        feb_ERRID_THL_MEM_ER(FEB_POS);
      else if (rc == SEC_S_ACCESS || rc == SEC_S_MISSING)
        feb_path_record(FEB_THL_ACC, FEB_POS, cas_cfg.thl);
      else
        feb_ERRID_CASD_INT_ER(FEB_POS, fn);
      if (saved) {
        cu_aset_error_1(saved->cu_error_id, saved->cu_qerb_id, saved->cu_msg_cat, saved->cu_msg_set,
                        saved->cu_msg_num, saved->cu_msg_default, saved->cu_args, saved->cu_arg_cnt);
        cu_rel_error_1(saved);
      }
    }
    return rc;
  }
  return token_key(&tok, out);
}

int hba__crypt_get_local_id(int kind, cas_buf_t* out) {
  out->length = 0;
  out->value = nullptr;
  if (kind != 1 && kind != 2) return badparm("hba__crypt_get_local_id", 1, kind);
  sec_buffer_s* tok = nullptr;
  qk_int32_t rc = sec_get_localhost_token(qk_uint32_t(kind), &tok);
  if (rc) return rc;
  return token_key(&tok, out);
}

// Splits the data into payloads of n-2 bytes and transforms each block with the key. With a
// 128-byte modulus the payload is 126, so 300 bytes need (300 + 125) / 126 = 3 blocks and become
// 384 bytes. The caller's buffer is replaced only after all blocks succeed; on failure it keeps
// the original data.
int hba__crypt_encdata(const cas_buf_t* key, cas_buf_t* data) {
  const char* fn = "hba__crypt_encdata";
  if (!key || !key->value || key->length == 0) return badparm(fn, 1);
  if (!data || !data->value || data->length == 0) return badparm(fn, 2);
  uint32_t n = modulus_bytes(key);
  // A block needs its two marker bytes and room for payload.
  if (n <= 2) return cas_err(CAS_ERSA, CASM_DAEMON_INTERNAL, "VULT_rsaModulusLength", 0, fn);
  uint32_t p = n - 2;
  uint64_t blocks = (uint64_t(data->length) + p - 1) / p;
  // The 64-bit product is checked before it is narrowed to the 32-bit length.
  if (blocks * n > UINT32_MAX / 2) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  auto* out = static_cast<uint8_t*>(std::calloc(size_t(blocks), n));
  if (!out) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  std::vector<uint8_t> block(n);
  for (uint64_t b = 0; b < blocks; ++b) {
    uint32_t off = uint32_t(b * p);
    // The last block may be short: of 300 bytes it takes the remaining 48. The rest of the payload
    // stays zero from the fill, and the true length is not recorded, so the reader must learn it
    // from the data itself.
    uint32_t take = std::min(p, data->length - off);
    std::fill(block.begin(), block.end(), 0);
    std::memcpy(block.data() + 1, data->value + off, take);
    block[n - 1] = 0xFF;
    int r = VULT_rsa(key->value, block.data());
    // The transform works in place and succeeds only when it returns the full modulus length.
    if (r != int(n)) {
      cas__safe_free(out, size_t(blocks) * n);
      // The block can still hold plain data at this point, so it is cleared before the vector
      // frees it.
      std::fill(block.begin(), block.end(), 0);
      return cas_err(CAS_ERSA, CASM_DAEMON_INTERNAL, "VULT_rsa", int(n), fn);
    }
    std::memcpy(out + b * n, block.data(), n);
  }
  std::fill(block.begin(), block.end(), 0);
  cas_buf_free(data);
  data->value = out;
  data->length = uint32_t(blocks * n);
  return CAS_OK;
}

// Reverses hba__crypt_encdata block by block, without shrinking the buffer. For 384 bytes and a
// 128-byte modulus, 3 times 126 payload bytes are packed together at the front, the last 6 bytes
// become zero, and the length stays 384. Results gather in a separate vector, so a block that
// fails leaves the caller's data unchanged.
int hba__crypt_decdata(const cas_buf_t* key, cas_buf_t* data) {
  const char* fn = "hba__crypt_decdata";
  if (!key || !key->value || key->length == 0) return badparm(fn, 1);
  if (!data || !data->value || data->length == 0) return badparm(fn, 2);
  uint32_t n = modulus_bytes(key);
  if (n <= 2) return cas_err(CAS_ERSA, CASM_DAEMON_INTERNAL, "VULT_rsaModuluaLength", 0, fn);
  if (data->length % n != 0) return cas_err(CAS_ERSA, CASM_CIPHER_LEN, int(data->length), int(n));
  uint32_t blocks = data->length / n, p = n - 2;
  std::vector<uint8_t> plain(size_t(blocks) * n, 0), block(n);
  for (uint32_t b = 0; b < blocks; ++b) {
    std::memcpy(block.data(), data->value + size_t(b) * n, n);
    if (VULT_rsa(key->value, block.data()) != int(n)) {
      std::fill(plain.begin(), plain.end(), 0);
      std::fill(block.begin(), block.end(), 0);
      return cas_err(CAS_ERSA, CASM_DAEMON_INTERNAL, "VULT_rsa", int(n), fn);
    }
    // Takes the payload between the two marker bytes; the target offset advances by p while the
    // source advances by n.
    std::memcpy(plain.data() + size_t(b) * p, block.data() + 1, p);
  }
  std::memcpy(data->value, plain.data(), plain.size());
  std::fill(plain.begin(), plain.end(), 0);
  std::fill(block.begin(), block.end(), 0);
  return CAS_OK;
}

// The lowest bit of each byte is recomputed so that the number of set bits is odd: 0x06 has two
// and becomes 0x07, 0x08 has one and stays.
void cas__des_fix_key_parity(uint8_t key[8]) {
  for (int i = 0; i < 8; ++i) {
    uint8_t b = key[i] & 0xFE;
    int ones = __builtin_popcount(b);
    key[i] = uint8_t(b | ((ones & 1) ? 0 : 1));
  }
}

// Returns 1 when all eight bytes have odd parity, 0 at the first that does not.
int cas__des_check_key_parity(const uint8_t key[8]) {
  for (int i = 0; i < 8; ++i)
    if ((__builtin_popcount(key[i]) & 1) == 0) return 0;
  return 1;
}

// The comparison covers the parity bits too, so the key must have gone through
// cas__des_fix_key_parity. Eight zero bytes match the first row only after each has become 0x01.
int cas__des_is_weak_key(const uint8_t key[8]) {
  for (const auto& w : weak)
    if (std::memcmp(w, key, 8) == 0) return 1;
  return 0;
}

// Any earlier value in key is overwritten without being freed, so callers pass an empty one. The
// new buffer belongs to the caller.
int hba__skey_create_new(hba_skey_t* key) {
  if (!key) return badparm("hba__skey_create_new", 1);
  key->type = HBA_SKEY_TYPE_DES;
  auto* b = static_cast<uint8_t*>(std::malloc(8));
  if (!b) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  // Parity is set before the weak-key test because the table holds keys with parity bits set; a
  // match draws a fresh key.
  do {
    cas__random_generator(8, b);
    cas__des_fix_key_parity(b);
  } while (cas__des_is_weak_key(b));
  key->value = b;
  key->length = 8;
  return CAS_OK;
}

int hba__skey_encrypt(const cas_buf_t* target, const hba_skey_t* skey, uint32_t* type,
                      cas_buf_t* out) {
  const char* fn = "hba__skey_encrypt";
  if (!target || !target->value || target->length == 0) return badparm(fn, 1);
  if (!skey || !skey->value) return badparm(fn, 2);
  if (!type) return badparm(fn, 3);
  if (!out) return badparm(fn, 4);
  // The key is copied because the transform replaces its buffer, and the caller still needs the
  // plain session key. The 8 bytes fit one block, so the result is as long as the target's
  // modulus.
  if (int rc = cas_buf_copy(out, skey->value, skey->length)) return rc;
  if (int rc = hba__crypt_encdata(target, out)) {
    cas_buf_free(out);
    return rc;
  }
  *type = skey->type;
  return CAS_OK;
}

// Decrypts a copy, so the caller's encrypted buffer stays as it was. The output is cleared first
// and receives its value only when every step has succeeded; the caller then owns the 8 bytes.
int hba__skey_extract(int kind, const cas_buf_t* encrypted, hba_skey_t* out) {
  std::memset(out, 0, sizeof *out);
  cas_buf_t key{};
  if (int rc = hba__crypt_get_local_id(kind, &key)) return rc;
  cas_buf_t copy{};
  int rc = cas_buf_copy(&copy, encrypted->value, encrypted->length);
  if (rc == 0) rc = hba__crypt_decdata(&key, &copy);
  cas_buf_free(&key);
  // Guards the fixed 8-byte copy below against a shorter result.
  if (rc == 0 && copy.length < 8) rc = cas_err(CAS_ENOTOPEN, CASM_BAD_CREDS);
  if (rc == 0) {
    out->value = static_cast<uint8_t*>(std::malloc(8));
    if (!out->value) {
      rc = cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
    } else {
      std::memcpy(out->value, copy.value, 8);
      out->length = 8;
    }
  }
  cas_buf_free(&copy);
  return rc;
}
