// Resource handles.

#include "platform/cu/cu_rsrc.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_internal.h"

namespace {

// Builds, inspects, orders and prints 20-byte resource handles. Creation runs through one function
// that checks the class id and packs the header; the random variant only supplies the id words and
// node part. Equality is defined by the ordering function, so the two cannot disagree. Two text
// forms exist, base 62 for the id words alone and hexadecimal for the whole handle, each with a
// strict parser that writes its result only after accepting the entire text. The functions share
// no mutable state.
const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Must stay the exact inverse of kDigits: 'A' is 10 and 'a' is 36, so case matters here.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

// getrandom may deliver fewer bytes than asked, so the loop advances until the buffer is full. On
// failure errno is left for the caller to report.
bool fill_random(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}

}  // namespace

extern "C" {

int cu_gen_resource_handle_ext_1(qk_resource_handle_t* h, uint32_t id1, uint32_t id2, uint32_t id3,
                                 uint32_t id4, uint16_t node_part, uint16_t class_id, int fixed) {
  if (!h || class_id > CU_RSRC_CLASS_MASK) return CU_EINVAL;
  h->header = uint16_t(class_id | (fixed ? CU_RSRC_FIXED : 0));
  h->field1 = node_part;
  h->id[0] = id1;
  h->id[1] = id2;
  h->id[2] = id3;
  h->id[3] = id4;
  return CU_OK;
}

int cu_gen_resource_handle_1(qk_resource_handle_t* h, uint16_t class_id, uint64_t node_id,
                             uint16_t node_number, int fixed) {
  if (!h || class_id > CU_RSRC_CLASS_MASK) {
    return cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_gen_resource_handle_1",
                                    "class_id");
  }
  uint32_t r[2];
  if (!fill_random(r, sizeof r)) {
    int e = errno;
    return cu_detail::set_own_error(CU_ESYS, CU_MSG_SYSCALL, "cu_gen_resource_handle_1",
                                    "getrandom", e, strerror(e));
  }
  // The node id is split high word first: 0x1122334455667788 gives id1 0x11223344 and id2
  // 0x55667788. For a handle that is not fixed, node_number is ignored.
  return cu_gen_resource_handle_ext_1(h, uint32_t(node_id >> 32), uint32_t(node_id), r[0], r[1],
                                      fixed ? node_number : uint16_t(CU_RSRC_NO_NODE), class_id,
                                      fixed);
}

uint16_t cu_get_resource_class_id_1(const qk_resource_handle_t* h) {
  return h ? uint16_t(h->header & CU_RSRC_CLASS_MASK) : uint16_t(CU_RSRC_NO_CLASS);
}

uint64_t cu_get_resource_node_id_1(const qk_resource_handle_t* h) {
  if (!h) return 0;
  return (uint64_t(h->id[0]) << 32) | h->id[1];
}

int cu_rsrc_is_fixed_1(const qk_resource_handle_t* h) {
  // Both kind bits are tested, so a header with 0x6000 set, such as the invalid handle's 0xffff,
  // does not count as fixed.
  return h && (h->header & CU_RSRC_KIND_MASK) == CU_RSRC_FIXED;
}

int cu_rsrc_compare_1(const qk_resource_handle_t* a, const qk_resource_handle_t* b) {
  // Null sorts before any handle, and two nulls are equal.
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  if (a->header != b->header) return a->header < b->header ? -1 : 1;
  // The headers are already equal here, so testing a alone settles the kind of both.
  if (cu_rsrc_is_fixed_1(a) && a->field1 != b->field1) return a->field1 < b->field1 ? -1 : 1;
  for (int i = 0; i < 4; ++i)
    if (a->id[i] != b->id[i]) return a->id[i] < b->id[i] ? -1 : 1;
  return 0;
}

int cu_rsrcs_are_same_1(const qk_resource_handle_t* a, const qk_resource_handle_t* b) {
  return cu_rsrc_compare_1(a, b) == 0;
}

int cu_rsrc_id_to_string_1(const uint32_t* id, char* text) {
  if (!id || !text) return CU_EINVAL;
  unsigned __int128 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 32) | id[i];
  // Digits come out lowest first, hence the backward fill. Id words 0, 0, 0, 62 give twenty '0'
  // characters followed by "10".
  for (int i = CU_RSRC_ID_STRLEN - 1; i >= 0; --i) {
    text[i] = kDigits[int(v % 62)];
    v /= 62;
  }
  text[CU_RSRC_ID_STRLEN] = '\0';
  return CU_OK;
}

int cu_rsrc_id_from_string_1(const char* text, uint32_t* id) {
  if (!text || !id || strlen(text) != CU_RSRC_ID_STRLEN) return CU_EINVAL;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (int i = 0; i < CU_RSRC_ID_STRLEN; ++i) {
    int d = digit_value(text[i]);
    if (d < 0) return CU_EINVAL;
    // Tested before multiplying, because unsigned arithmetic would wrap silently; 22 base-62
    // digits can express more than 128 bits.
    if (v > (max - unsigned(d)) / 62) return CU_EINVAL;  // more than 128 bits
    v = v * 62 + unsigned(d);
  }
  for (int i = 3; i >= 0; --i) {
    id[i] = uint32_t(v);
    v >>= 32;
  }
  return CU_OK;
}

int cu_rsrc_handle_to_text_1(const qk_resource_handle_t* h, char* text, size_t size) {
  if (!h || !text || size < CU_RSRC_HANDLE_TEXTLEN) return CU_EINVAL;
  snprintf(text, size, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->field1, h->id[0],
           h->id[1], h->id[2], h->id[3]);
  return CU_OK;
}

int cu_rsrc_handle_from_text_1(const char* text, qk_resource_handle_t* h) {
  if (!text || !h) return CU_EINVAL;
  unsigned long long f[6];
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    const char* start = p;
    unsigned long long v = 0;
    int n = 0;
    for (; *p; ++p, ++n) {
      // Lowercase a to f is handled first because digit_value would return 36 and up for it.
      int d = (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10 : digit_value(*p);
      if (d < 0 || d > 15) break;
      v = v * 16 + unsigned(d);
      // Eight digits pass and a ninth is refused, leading zeros included, so v cannot overflow.
      if (n >= 8) return CU_EINVAL;
    }
    if (p == start) return CU_EINVAL;
    if (*p && *p != ' ' && *p != '\t') return CU_EINVAL;
    if (v > (i < 2 ? 0xffffull : 0xffffffffull)) return CU_EINVAL;
    f[i] = v;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p) return CU_EINVAL;
  h->header = uint16_t(f[0]);
  h->field1 = uint16_t(f[1]);
  for (int i = 0; i < 4; ++i) h->id[i] = uint32_t(f[2 + i]);
  return CU_OK;
}

}  // extern "C"
