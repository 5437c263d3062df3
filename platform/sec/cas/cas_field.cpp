/*
 * Converts values to and from labelled big-endian fields, with text in UTF-8 on the wire and in
 * the locale's code set in memory. Writers claim room at a buffer's cursor, then store label,
 * length and value; error blocks and keys are first encoded in a buffer of their own and copied in
 * as one byte stream, while the host list is written in place. Readers start just after a label,
 * check lengths before allocating and release partial results on failure. Calls share two
 * converter handles, opened under a mutex when a text first needs them.
 */
#include "platform/sec/cas/cas_field.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cu/cu_sys.h"
#include "platform/sec/cas/cas_err.h"

using namespace cas_field;

namespace {

// ---- code-set conversion --------------------------------------------------------------------

std::mutex g_conv_mu;
// Opened together under the mutex and not closed once both are open, which is why convert may use
// them after the lock is released.
cu_iconv_t* cto_utf8_hdl = nullptr;
cu_iconv_t* cfrom_utf8_hdl = nullptr;

bool is_ascii(const char* s, size_t n) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
  // cast.
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

bool codeset_is_utf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0);
}

int open_hdl(const char* codeset, uint32_t flags, cu_iconv_t** h) {
  // Any result other than success and the three named errors leads to another attempt; the fifth
  // such failure is reported as a setup error.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int rc = cu_iconv_open_1(codeset, flags, h);
    if (rc == 0) return CAS_OK;
    if (rc == CU_ENOMEM) return cas_err(CAS_ENOMEM, CASM_ALLOC, "cu_iconv_open", 0);
    if (rc == CU_EINVAL)
      return cas_err(CAS_EINTERNAL, CASM_INTERNAL, "cu_iconv_open", 17, "cas__utf8_setup");
    if (rc == CU_ENOTSUP) return cas_err(CAS_ECODESET, CASM_I18N_SETUP);
  }
  return cas_err(CAS_ECODESET, CASM_I18N_SETUP);
}

// Opens the converters of the locale's code set once; serialised so that concurrent first uses
// cannot open them twice.
int setup_utf8_hdls() {
  std::lock_guard<std::mutex> lock(g_conv_mu);
  if (cto_utf8_hdl && cfrom_utf8_hdl) return CAS_OK;
  const char* cs = nl_langinfo(CODESET);
  // An absent or empty name falls back to the name glibc gives plain ASCII.
  if (!cs || !*cs) cs = "ANSI_X3.4-1968";
  if (!cto_utf8_hdl)
    if (int rc = open_hdl(cs, 0, &cto_utf8_hdl)) return rc;
  if (!cfrom_utf8_hdl) {
    if (int rc = open_hdl(cs, CU_ICONV_FROM_UTF8, &cfrom_utf8_hdl)) {
      // Closing the first converter keeps the pair all or nothing, so a later call starts over
      // with both.
      cu_iconv_close_1(cto_utf8_hdl);
      cto_utf8_hdl = nullptr;
      return rc;
    }
  }
  return CAS_OK;
}

int convert(bool to_utf8, const char* in, char** out, uint32_t* outlen) {
  *out = nullptr;
  *outlen = 0;
  size_t n = std::strlen(in);
  // ASCII reads the same in every code set the system runs in; UTF-8 to UTF-8 is a copy.
  if (is_ascii(in, n) || codeset_is_utf8()) {
    *out = static_cast<char*>(std::malloc(n + 1));
    if (!*out) return cas_err(CAS_ENOMEM, CASM_ALLOC, "cas__conv_str", int(n + 1));
    std::memcpy(*out, in, n + 1);
    *outlen = uint32_t(n + 1);
    return CAS_OK;
  }
  if (int rc = setup_utf8_hdls()) return rc;
  // The NUL is converted along with the text, so the output carries its own terminator and its
  // length counts it.
  size_t inlen = n + 1, olen = 0;
  int rc = cu_iconv_str_1(to_utf8 ? cto_utf8_hdl : cfrom_utf8_hdl, 0, in, &inlen, out, &olen);
  if (rc == 0) {
    *outlen = uint32_t(olen);
    return CAS_OK;
  }
  if (rc == CU_ENOMEM) return cas_err(CAS_ENOMEM, CASM_ALLOC, "cu_iconv_str", int(n + 1));
  if (rc == CU_EINVAL || rc == CU_EBADHANDLE)
    return cas_err(CAS_EINTERNAL, CASM_INTERNAL, "cu_iconv_str", rc,
                   to_utf8 ? "cas__conv_str_to_utf8" : "cas__conv_utf8_to_str");
  return cas_err(CAS_ECODESET, CASM_I18N_XLATE);
}

// Shared by the readers for a field that is cut short, has the wrong length or carries a label
// below its block's range.
int corrupt() { return cas_err(CAS_EINVAL, CASM_CORRUPT); }

// Checks no room: the caller must already have claimed header and value together. Label 0xCEA1
// with length 4 is stored as CE A1 00 00 00 04, leaving the cursor on the value.
void put_head(cas_mbuf_t* m, uint16_t label, uint32_t len) {
  qk::put_be16(m->cursor, label);
  qk::put_be32(m->cursor + 2, len);
  m->cursor += kHead;
}

// ---- blocks: fields encoded on their own, then carried as one byte-stream field ---------------

// A fixed buffer of `est` bytes (the block's computed size) for an encoder: CAS_OK, or
// CAS_ENOMEM naming `who`.
int begin_block(cas_mbuf_t* m, uint32_t est, const char* who) {
  *m = {};
  m->start = static_cast<uint8_t*>(std::calloc(1, est));
  if (!m->start) return cas_err(CAS_ENOMEM, CASM_ALLOC, who, int(est));
  // The reset above leaves grow at 0, so a block that outgrows its estimate ends in CAS_ENOMEM
  // instead of being reallocated.
  m->cursor = m->start;
  m->size = est;
  return CAS_OK;
}

// Hands the encoded block to `out` when the encoder's `rc` is CAS_OK; else frees it and returns
// `rc`.
int end_block(cas_mbuf_t* m, int rc, cas_buf_t* out) {
  if (rc) {
    cas_mbuf_free(m);
    return rc;
  }
  // Ownership passes to out. The length is the bytes written, which can be less than the
  // allocation; the unused tail still holds calloc's zeros.
  out->value = m->start;
  out->length = cas_mbuf_used(m);
  return CAS_OK;
}

// Writes `value` as encoded by `encode` in the field `label`.
template <class T>
int marshal_block(uint16_t label, const T* value, int (*encode)(const T*, cas_buf_t*),
                  cas_mbuf_t* m) {
  cas_buf_t b{};
  if (int rc = encode(value, &b)) return rc;
  int rc = cas__marshal_bytestream(label, b.value, b.length, m);
  // Released whether or not the append succeeded, and zeroed first, since for a key it holds the
  // key bytes.
  cas_buf_free(&b);
  return rc;
}

}  // namespace

extern "C" {

int cas__conv_str_to_utf8(const char* text, char** out, uint32_t* outlen) {
  // The number in the error names the bad parameter: 1 for the text, 2 for either output pointer.
  if (!text || !out || !outlen)
    return cas_err(CAS_EINTERNAL, CASM_BADPARM, "cas__conv_str_to_utf8", !text ? 1 : 2, 0);
  return convert(true, text, out, outlen);
}

int cas__conv_utf8_to_str(const char* utf8, char** out, uint32_t* outlen) {
  if (!utf8 || !out || !outlen)
    return cas_err(CAS_EINTERNAL, CASM_BADPARM, "cas__conv_utf8_to_str", !utf8 ? 1 : 2, 0);
  return convert(false, utf8, out, outlen);
}

// A text that is neither ASCII nor already UTF-8 is really converted just to be measured, so a
// call can cost an allocation.
uint32_t cas__utf8_size(const char* text) {
  if (!text) return 0;
  size_t n = std::strlen(text);
  if (is_ascii(text, n) || codeset_is_utf8()) return uint32_t(n + 1);
  char* u = nullptr;
  uint32_t len = 0;
  // A text that does not convert fails when it is written; any size serves until then.
  if (cas__conv_str_to_utf8(text, &u, &len) != 0) return uint32_t(n + 1);
  cas__safe_free(u, len);
  return len;
}

// The grow flag is left as it was, so a growable buffer can be written to again afterwards.
void cas_mbuf_free(cas_mbuf_t* m) {
  if (!m) return;
  cas__safe_free(m->start, m->size);
  m->start = m->cursor = nullptr;
  m->size = 0;
}

int cas__marshal_grow_mem(cas_mbuf_t* m, uint32_t need, const char* who) {
  if (!m) return cas_err(CAS_EINTERNAL, CASM_BADPARM, "cas__marshal_grow_mem", 1, 0);
  uint32_t used = cas_mbuf_used(m);
  // Subtracting from the size avoids the 32-bit wrap that used + need could give. With size 32 and
  // used 20, a need of 12 fits and 13 does not.
  if (m->start && need <= m->size - used) return CAS_OK;
  // Growth adds no slack: used 20 and need 13 give a buffer of 33 bytes. A failure leaves the old
  // buffer and cursor untouched.
  uint64_t want = uint64_t(used) + need;
  if (!m->grow || want > UINT32_MAX) return cas_err(CAS_ENOMEM, CASM_ALLOC, who, int(want));
  // Reallocation by hand, so the old bytes (possibly key material) are cleared before release.
  auto* p = static_cast<uint8_t*>(std::calloc(1, size_t(want)));
  if (!p) return cas_err(CAS_ENOMEM, CASM_ALLOC, who, int(want));
  if (m->start) {
    std::memcpy(p, m->start, used);
    cas__safe_free(m->start, m->size);
  }
  // The buffer may have moved, so pointers into it taken before a write must not be used after it.
  m->start = p;
  m->cursor = p + used;
  m->size = uint32_t(want);
  return CAS_OK;
}

int cas__marshal_32int(uint16_t label, uint32_t value, cas_mbuf_t* m) {
  // All 10 bytes are claimed at once, so a failure leaves no half-written field.
  if (int rc = cas__marshal_grow_mem(m, kInt32, "cas__marshal_32int")) return rc;
  put_head(m, label, 4);
  qk::put_be32(m->cursor, value);
  m->cursor += 4;
  return CAS_OK;
}

int cas__marshal_64int(uint16_t label, uint32_t low, uint32_t high, cas_mbuf_t* m) {
  if (int rc = cas__marshal_grow_mem(m, kInt64, "cas__marshal_64int")) return rc;
  put_head(m, label, 8);
  // The parameters come low word first but the wire has the high word first: low 2 and high 1 are
  // sent as 00 00 00 01 00 00 00 02.
  qk::put_be32(m->cursor, high);
  qk::put_be32(m->cursor + 4, low);
  m->cursor += 8;
  return CAS_OK;
}

int cas__marshal_bytestream(uint16_t label, const void* bytes, uint32_t n, cas_mbuf_t* m) {
  // A null pointer overrides n, giving a field of length 0.
  if (!bytes) n = 0;
  // For a larger n, adding the 6-byte header would wrap past 32 bits and claim too little room.
  if (n > UINT32_MAX - kHead) return cas_err(CAS_ENOMEM, CASM_ALLOC, "cas__marshal_bytestream", -1);
  if (int rc = cas__marshal_grow_mem(m, kHead + n, "cas__marshal_bytestream")) return rc;
  put_head(m, label, n);
  if (n) std::memcpy(m->cursor, bytes, n);
  m->cursor += n;
  return CAS_OK;
}

int cas__marshal_string(uint16_t label, const char* text, cas_mbuf_t* m) {
  // Null is sent as length 0, whereas a text without characters has length 1 for its NUL, so the
  // reader can tell absent from empty.
  if (!text) return cas__marshal_bytestream(label, nullptr, 0, m);
  char* u = nullptr;
  uint32_t len = 0;
  if (int rc = cas__conv_str_to_utf8(text, &u, &len)) return rc;
  int rc = cas__marshal_bytestream(label, u, len, m);
  cas__safe_free(u, len);
  return rc;
}

int cas__marshal_endlabel(uint16_t label, cas_mbuf_t* m) {
  if (int rc = cas__marshal_grow_mem(m, kEnd, "hba__marshal_endlabel")) return rc;
  qk::put_be16(m->cursor, label);
  m->cursor += kEnd;
  return CAS_OK;
}

// Keep this in step with cas__encode_errblock, which writes into a fixed buffer of this size: a
// field added there but not counted here can make encoding fail.
uint32_t cas__marshal_errblock_memcalc(const cu_error_t* e) {
  if (!e) return 0;
  // The base is four integer fields of 10 bytes, three text headers of 6 and 45 bytes of
  // identifier: 40 + 18 + 45 = 103.
  uint64_t n = kErrBlockBase;
  if (e->cu_qerb_id) {
    uint32_t q = cas__utf8_size(e->cu_qerb_id);
    // The base already covers 45 bytes of identifier, NUL included, so a size of 50 adds only 5.
    if (q > 45) n += q - 45;
  }
  n += cas__utf8_size(e->cu_msg_cat);
  n += cas__utf8_size(e->cu_msg_default);
  for (uint32_t i = 0; e->cu_args && i < e->cu_arg_cnt; ++i) {
    switch (e->cu_args[i].cu_arg_type) {
      case CU_ERROR_ARG_INT:
      case CU_ERROR_ARG_LONG:
      case CU_ERROR_ARG_VOID_PTR:
        n += kInt32;
        break;
      case CU_ERROR_ARG_LONG_LONG:
      case CU_ERROR_ARG_DOUBLE:
        n += kInt64;
        break;
      case CU_ERROR_ARG_CHAR_STR:
        n += kHead + cas__utf8_size(e->cu_args[i].cu_arg_value.cu_arg_char_str);
        break;
      default:
        break;
    }
  }
  // The cap at half the range leaves callers room to add a header or label without wrapping.
  return n > UINT32_MAX / 2 ? UINT32_MAX / 2 : uint32_t(n);
}

int cas__encode_errblock(const cu_error_t* e, cas_buf_t* out) {
  out->length = 0;
  out->value = nullptr;
  if (!e) return CAS_OK;
  cas_mbuf_t m;
  if (int rc = begin_block(&m, cas__marshal_errblock_memcalc(e), "cas__encode_errblock"))
    return rc;
  int rc = 0;
  // Keeps the first failure. Calls passed to it still run after one, but their results are ignored
  // and end_block then discards the block.
  auto step = [&](int r) {
    if (rc == 0) rc = r;
  };
  step(cas__marshal_32int(kErrId, uint32_t(e->cu_error_id), &m));
  step(cas__marshal_string(kErrQerb, e->cu_qerb_id, &m));
  step(cas__marshal_string(kErrCat, e->cu_msg_cat, &m));
  step(cas__marshal_32int(kErrSet, uint32_t(e->cu_msg_set), &m));
  step(cas__marshal_32int(kErrNum, uint32_t(e->cu_msg_num), &m));
  step(cas__marshal_string(kErrDefault, e->cu_msg_default, &m));
  uint32_t cnt = e->cu_args ? e->cu_arg_cnt : 0;
  step(cas__marshal_32int(kErrArgCnt, cnt, &m));
  for (uint32_t i = 0; rc == 0 && i < cnt; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
        step(cas__marshal_32int(kArgInt, uint32_t(a.cu_arg_value.cu_arg_int), &m));
        break;
      case CU_ERROR_ARG_LONG:
        // A long travels as 32 bits and is sign-extended by the reader, so it keeps its value only
        // within the range of int32_t.
        step(cas__marshal_32int(kArgLong, uint32_t(a.cu_arg_value.cu_arg_long), &m));
        break;
      case CU_ERROR_ARG_LONG_LONG: {
        // Splitting an unsigned copy keeps the shift independent of the sign: -2 becomes low
        // FFFFFFFE and high FFFFFFFF.
        uint64_t v = uint64_t(a.cu_arg_value.cu_arg_long_long);
        step(cas__marshal_64int(kArgLongLong, uint32_t(v), uint32_t(v >> 32), &m));
        break;
      }
      case CU_ERROR_ARG_DOUBLE:
        // The number itself does not travel.
        step(cas__marshal_64int(kArgDouble, 0, 0, &m));
        break;
      case CU_ERROR_ARG_CHAR_STR:
        step(cas__marshal_string(kArgStr, a.cu_arg_value.cu_arg_char_str, &m));
        break;
      case CU_ERROR_ARG_VOID_PTR:
        // Only the low 32 bits of the pointer are sent, as a plain number; what the receiver
        // rebuilds must not be dereferenced.
        step(cas__marshal_32int(
            kArgPtr, uint32_t(reinterpret_cast<uintptr_t>(a.cu_arg_value.cu_arg_void_ptr)), &m));
        break;
      default:
        break;
    }
  }
  return end_block(&m, rc, out);
}

int cas__marshal_errblock(uint16_t label, const cu_error_t* e, cas_mbuf_t* m) {
  // Null still writes the label, with length 0, which the reader turns back into a null error.
  if (!e) return cas__marshal_bytestream(label, nullptr, 0, m);
  if (m->grow)
    if (int rc = cas__marshal_grow_mem(m, kHead + cas__marshal_errblock_memcalc(e) + 1,
                                       "cas__marshal_errblock"))
      return rc;
  return marshal_block(label, e, cas__encode_errblock, m);
}

uint32_t cas__marshal_seckey_memcalc(const hba_skey_t* key) {
  if (!key || !key->value || key->length == 0) return 0;
  // The type field takes 10 bytes and the header of the key bytes 6; the header of the enclosing
  // field is not included.
  return key->length + 16;
}

int cas__encode_seckey(const hba_skey_t* key, cas_buf_t* out) {
  out->length = 0;
  out->value = nullptr;
  if (!key || !key->value || key->length == 0) return CAS_OK;
  cas_mbuf_t m;
  // The two fields use length + 16 bytes, so a 32-byte key fills 48 of the 56 allocated.
  if (int rc = begin_block(&m, key->length + 24, "cas__encode_seckey")) return rc;
  int rc = cas__marshal_32int(kKeyType, key->type, &m);
  if (rc == 0) rc = cas__marshal_bytestream(kKeyBytes, key->value, key->length, &m);
  return end_block(&m, rc, out);
}

int cas__marshal_seckey(uint16_t label, const hba_skey_t* key, cas_mbuf_t* m) {
  // Unlike a null error block, an absent key leaves nothing in the message, not even its label.
  if (!key || !key->value || key->length == 0) return CAS_OK;
  return marshal_block(label, key, cas__encode_seckey, m);
}

uint32_t cas__marshal_hostidlist_memcalc(const cas_hostidlist_t* list) {
  // The count field and end label take 12 bytes and each entry adds 16 plus its text, so one entry
  // with a 4-byte text gives 32.
  uint64_t n = kInt32 + kEnd;
  if (list && list->entries)
    for (uint32_t i = 0; i < list->count; ++i)
      n += kInt32 + kHead + cas__utf8_size(list->entries[i].text);
  return n > UINT32_MAX / 2 ? UINT32_MAX / 2 : uint32_t(n);
}

int cas__marshal_hostidlist(uint16_t label, const cas_hostidlist_t* list, cas_mbuf_t* m) {
  // Room for the whole list and its 2-byte label is claimed first, so a buffer too short for the
  // estimate is refused with the cursor unmoved.
  if (int rc = cas__marshal_grow_mem(m, 2 + cas__marshal_hostidlist_memcalc(list),
                                     "cas__marshal_hostidlist"))
    return rc;
  qk::put_be16(m->cursor, label);
  m->cursor += 2;
  uint32_t cnt = list && list->entries ? list->count : 0;
  if (int rc = cas__marshal_32int(kListCount, cnt, m)) return rc;
  for (uint32_t i = 0; i < cnt; ++i) {
    // The type must go before the text, because the reader attaches a text to the latest type it
    // has seen.
    if (int rc = cas__marshal_32int(kListType, list->entries[i].type, m)) return rc;
    if (int rc = cas__marshal_string(kListText, list->entries[i].text, m)) return rc;
  }
  return cas__marshal_endlabel(kListEnd, m);
}

void cas__release_hostidlist(cas_hostidlist_t* list, int free_list) {
  if (!list) return;
  if (list->entries) {
    // Null texts are skipped, so a list abandoned halfway through reading can be released too. The
    // size to zero comes from strlen, not from the entry's length member.
    for (uint32_t i = 0; i < list->count; ++i)
      if (list->entries[i].text)
        cas__safe_free(list->entries[i].text, std::strlen(list->entries[i].text) + 1);
    cas__safe_free(list->entries, sizeof(cas_hostid_t) * list->count);
  }
  list->entries = nullptr;
  list->count = 0;
  if (free_list) std::free(list);
}

}  // extern "C"

// ---- readers ----------------------------------------------------------------------------------

int cas__unmarshal_label(qk::Reader& r, uint16_t* label) {
  if (!r.be16(*label)) return corrupt();
  return CAS_OK;
}

int cas__unmarshal_32int(qk::Reader& r, uint32_t* value) {
  uint32_t len = 0;
  // The value is read only after a length of exactly 4; any other width is refused.
  if (!r.be32(len) || len != 4 || !r.be32(*value)) return corrupt();
  return CAS_OK;
}

int cas__unmarshal_64int(qk::Reader& r, uint64_t* value) {
  uint32_t len = 0;
  if (!r.be32(len) || len != 8 || !r.be64(*value)) return corrupt();
  return CAS_OK;
}

int cas__unmarshal_bytestream(qk::Reader& r, uint32_t* n, uint8_t** bytes) {
  *n = 0;
  *bytes = nullptr;
  uint32_t len = 0;
  std::span<const uint8_t> v;
  // The length is checked against the data at hand before malloc sees it, so a false length cannot
  // cause an oversized allocation.
  if (!r.be32(len) || !r.view(len, v)) return corrupt();
  if (len == 0) return CAS_OK;
  *bytes = static_cast<uint8_t*>(std::malloc(len));
  if (!*bytes) return cas_err(CAS_ENOMEM, CASM_ALLOC, "cas__unmarshal_bytestream", int(len));
  std::memcpy(*bytes, v.data(), len);
  *n = len;
  return CAS_OK;
}

int cas__unmarshal_string(qk::Reader& r, uint32_t* length, char** text) {
  *length = 0;
  *text = nullptr;
  uint32_t len = 0;
  std::span<const uint8_t> v;
  if (!r.be32(len) || !r.view(len, v)) return corrupt();
  if (len == 0) return CAS_OK;
  // The text must end with its only NUL: an inner NUL would make the text others compare
  // differ from the bytes that were sent.
  if (v[len - 1] != 0 || std::memchr(v.data(), 0, len - 1)) return corrupt();
  char* local = nullptr;
  uint32_t llen = 0;
  if (int rc = cas__conv_utf8_to_str(reinterpret_cast<const char*>(v.data()), &local, &llen))
    return rc;
  *text = local;
  *length = llen;
  return CAS_OK;
}

int cas__skip_unknown_inner(qk::Reader& r) {
  // With n = 12 the reader moves 20 bytes: the length word, the number itself and the 12 bytes
  // after it.
  uint32_t n = 0;
  if (int rc = cas__unmarshal_32int(r, &n)) return rc;
  if (!r.skip(n)) return corrupt();
  return CAS_OK;
}

int cas__unmarshal_errblock(qk::Reader& r, uint32_t* block_length, cu_error_t** error) {
  *error = nullptr;
  *block_length = 0;
  uint32_t len = 0;
  std::span<const uint8_t> v;
  if (!r.be32(len) || !r.view(len, v)) return corrupt();
  *block_length = len;
  if (len == 0) return CAS_OK;
  // A second reader confined to the block parses the inner fields, so none can reach past its end.
  qk::Reader b(v);
  uint32_t id = 0, set = 0, num = 0, cnt = 0;
  char *qerb = nullptr, *cat = nullptr, *dflt = nullptr;
  cu_error_arg_t* args = nullptr;
  // One flag per header label, indexed by its distance from kErrId: kErrSet uses seen[3].
  bool seen[7] = {};
  uint32_t next_arg = 0;
  int rc = 0;
  while (rc == 0 && b.left() > 0) {
    uint16_t label = 0;
    if ((rc = cas__unmarshal_label(b, &label))) break;
    // Labels below the block's range are corrupt, whereas unknown ones above it reach the default
    // case and are skipped.
    if (label < kErrId) {
      rc = corrupt();
      break;
    }
    if (label <= kErrArgCnt) {
      // Refusing repeats also protects ownership: a second text or count would overwrite a pointer
      // that is freed only once at the end.
      if (seen[label - kErrId]) {
        rc = cas_err(CAS_EINVAL, CASM_REPEATED);
        break;
      }
      seen[label - kErrId] = true;
    }
    uint32_t tl = 0;
    switch (label) {
      case kErrId:
        rc = cas__unmarshal_32int(b, &id);
        break;
      case kErrQerb:
        rc = cas__unmarshal_string(b, &tl, &qerb);
        break;
      case kErrCat:
        rc = cas__unmarshal_string(b, &tl, &cat);
        break;
      case kErrSet:
        rc = cas__unmarshal_32int(b, &set);
        break;
      case kErrNum:
        rc = cas__unmarshal_32int(b, &num);
        break;
      case kErrDefault:
        rc = cas__unmarshal_string(b, &tl, &dflt);
        break;
      case kErrArgCnt:
        // This break leaves only the switch; the nonzero rc is what ends the loop.
        if ((rc = cas__unmarshal_32int(b, &cnt))) break;
        // Every argument field takes at least 6 bytes: a count the block cannot hold is
        // corrupt, not an allocation to make.
        if (cnt > b.left() / kHead) {
          // With 20 bytes left, for example, a count of 3 is accepted and 4 ends here, as 20 / 6
          // is 3.
          rc = corrupt();
          break;
        }
        if (cnt) {
          args = static_cast<cu_error_arg_t*>(std::calloc(cnt, sizeof(cu_error_arg_t)));
          if (!args) rc = cas_err(CAS_ENOMEM, CASM_ALLOC, "cas__unmarshal_errblock", int(cnt * 16));
        }
        break;
      case kArgInt:
      case kArgLong:
      case kArgLongLong:
      case kArgDouble:
      case kArgStr:
      case kArgPtr: {
        // Arguments are accepted only after the count, which creates the array; the second test
        // keeps next_arg inside it.
        if (!seen[kErrArgCnt - kErrId] || next_arg >= cnt) {
          rc = cas_err(CAS_EINVAL, CASM_TOO_MANY_ARGS);
          break;
        }
        cu_error_arg_t& a = args[next_arg++];
        uint32_t v32 = 0;
        uint64_t v64 = 0;
        if (label == kArgInt) {
          a.cu_arg_type = CU_ERROR_ARG_INT;
          if (!(rc = cas__unmarshal_32int(b, &v32))) a.cu_arg_value.cu_arg_int = int(v32);
        } else if (label == kArgLong) {
          a.cu_arg_type = CU_ERROR_ARG_LONG;
          if (!(rc = cas__unmarshal_32int(b, &v32))) a.cu_arg_value.cu_arg_long = int32_t(v32);
        } else if (label == kArgLongLong) {
          a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
          if (!(rc = cas__unmarshal_64int(b, &v64)))
            a.cu_arg_value.cu_arg_long_long = (long long)v64;
        } else if (label == kArgDouble) {
          a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
          // The eight bytes are read to advance the reader and then dropped, so a double arrives
          // as 0.0.
          if (!(rc = cas__unmarshal_64int(b, &v64))) a.cu_arg_value.cu_arg_double = 0.0;
        } else if (label == kArgStr) {
          // The type is set before the text is read, so the cleanup below recognises the slot as
          // holding a string.
          a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
          rc = cas__unmarshal_string(b, &tl, &a.cu_arg_value.cu_arg_char_str);
        } else {
          a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
          if (!(rc = cas__unmarshal_32int(b, &v32)))
            a.cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(uintptr_t(v32));
        }
        break;
      }
      default:
        rc = cas__skip_unknown_inner(b);
        break;
    }
  }
  // Header fields the block did not contain are not an error; they are passed on as 0 or null.
  if (rc == 0) {
    cu_error_t* e = nullptr;
    if (cu_apkg_error_1(&e, int(id), qerb, cat, int(set), int(num), dflt, args, cnt) != 0)
      rc = cas_err(CAS_EINTERNAL, CASM_INTERNAL, "cu_apkg_errpr", -1, "cas__unmarshal_errblock");
    else
      *error = e;
  }
  // Success and failure share this cleanup: the pointers start out null, and freeing null does
  // nothing.
  std::free(qerb);
  std::free(cat);
  std::free(dflt);
  // The count can be nonzero while the array is null, when the count was refused or the allocation
  // failed.
  for (uint32_t i = 0; args && i < cnt; ++i)
    if (args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
      std::free(args[i].cu_arg_value.cu_arg_char_str);
  std::free(args);
  return rc;
}

int cas__unmarshal_seckey(qk::Reader& r, uint32_t* key_length, hba_skey_t* key) {
  *key_length = 0;
  // Earlier contents of key are overwritten, not freed, so the caller must release them first. A
  // block of length 0 leaves the key zeroed and still returns CAS_OK.
  std::memset(key, 0, sizeof *key);
  uint32_t len = 0;
  std::span<const uint8_t> v;
  if (!r.be32(len) || !r.view(len, v)) return corrupt();
  qk::Reader b(v);
  bool seen_type = false, seen_bytes = false;
  int rc = 0;
  while (rc == 0 && b.left() > 0) {
    uint16_t label = 0;
    if ((rc = cas__unmarshal_label(b, &label))) break;
    if (label < kKeyType) {
      rc = corrupt();
    } else if (label == kKeyType) {
      if (seen_type) {
        rc = cas_err(CAS_EINVAL, CASM_REPEATED);
        break;
      }
      seen_type = true;
      rc = cas__unmarshal_32int(b, &key->type);
    } else if (label == kKeyBytes) {
      // A second field of key bytes would replace key->value and lose the first allocation.
      if (seen_bytes) {
        rc = cas_err(CAS_EINVAL, CASM_REPEATED);
        break;
      }
      seen_bytes = true;
      rc = cas__unmarshal_bytestream(b, &key->length, &key->value);
    } else {
      rc = cas__skip_unknown_inner(b);
    }
  }
  if (rc) {
    // Key bytes already read are zeroed and released, so a failed call leaves the caller nothing
    // to free.
    cas__safe_free(key->value, key->length);
    std::memset(key, 0, sizeof *key);
    return rc;
  }
  *key_length = key->length;
  return CAS_OK;
}

int cas__unmarshal_hostidlist(qk::Reader& r, cas_hostidlist_t* list) {
  list->count = 0;
  list->entries = nullptr;
  bool seen_count = false;
  uint32_t declared = 0, typed = 0;
  int rc = 0;
  bool ended = false;
  // The list has no overall length, so its end label is what stops the loop on success; running
  // out of data first is an error from cas__unmarshal_label.
  while (rc == 0 && !ended) {
    uint16_t label = 0;
    if ((rc = cas__unmarshal_label(r, &label))) break;
    if (label < kListCount) {
      rc = corrupt();
    } else if (label == kListEnd) {
      ended = true;
    } else if (label == kListCount) {
      if (seen_count) {
        rc = cas_err(CAS_EINVAL, CASM_REPEATED);
        break;
      }
      seen_count = true;
      if ((rc = cas__unmarshal_32int(r, &declared))) break;
      // An entry needs its 10-byte type field at least.
      if (declared > r.left() / kInt32) {
        // With 25 bytes left, for example, 2 entries are accepted and 3 end here.
        rc = corrupt();
        break;
      }
      if (declared) {
        list->entries = static_cast<cas_hostid_t*>(std::calloc(declared, sizeof(cas_hostid_t)));
        if (!list->entries) {
          rc = cas_err(CAS_ENOMEM, CASM_ALLOC, "cas__unmarshal_hostidlist",
                       int(declared * sizeof(cas_hostid_t)));
          break;
        }
        // Set as soon as the array exists, so a release after a later error visits every slot;
        // those not yet filled are zero from calloc.
        list->count = declared;
      }
    } else if (label == kListType) {
      // This also catches a type field ahead of the count, when declared is still 0 and entries is
      // null.
      if (typed >= declared) {
        rc = cas_err(CAS_EINTERNAL, CASM_CORRUPT);
        break;
      }
      rc = cas__unmarshal_32int(r, &list->entries[typed].type);
      ++typed;
    } else if (label == kListText) {
      // A text ahead of the first type has no entry to belong to, and typed - 1 would wrap.
      if (typed == 0) {
        rc = corrupt();
        break;
      }
      cas_hostid_t& e = list->entries[typed - 1];
      if (e.text) {
        rc = cas_err(CAS_EINVAL, CASM_REPEATED);
        break;
      }
      rc = cas__unmarshal_string(r, &e.length, &e.text);
    } else {
      rc = cas__skip_unknown_inner(r);
    }
  }
  // The record itself stays with the caller, left empty.
  if (rc) cas__release_hostidlist(list, 0);
  return rc;
}
