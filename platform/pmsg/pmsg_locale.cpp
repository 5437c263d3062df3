// The locale information in protocol form.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"

namespace {

// Converts locale information to its block form and reads single items back. Building goes through
// the size call first, so both agree on the length, and item_of fixes the order in which the texts
// are written. Reading and checking share split(), which validates the whole block before an item
// is handed out; position_of must therefore list the kinds in the same order as item_of.
constexpr int kItems = 7;

const char* item_of(const cu_locale_info_t* info, int i) {
  const char* parts[kItems] = {info->cu_codeset,    info->cu_lc_ctype,   info->cu_lc_collate,
                               info->cu_lc_time,    info->cu_lc_numeric, info->cu_lc_monetary,
                               info->cu_lc_messages};
  // A missing item is written as an empty text, so it still takes one NUL byte and the later items
  // keep their positions.
  return parts[i] ? parts[i] : "";
}

// Position of a kind in the block's item order.
int position_of(int kind) {
  // The category numbers differ from the block order: LC_COLLATE is kind 3 but position 2. Kind 6
  // has no item and gives -1.
  switch (kind) {
    case QK_PMSG_LOC_CODESET:
      return 0;
    case QK_PMSG_LOC_CTYPE:
      return 1;
    case QK_PMSG_LOC_COLLATE:
      return 2;
    case QK_PMSG_LOC_TIME:
      return 3;
    case QK_PMSG_LOC_NUMERIC:
      return 4;
    case QK_PMSG_LOC_MONETARY:
      return 5;
    case QK_PMSG_LOC_MESSAGES:
      return 6;
    default:
      return -1;
  }
}

// A name that may be joined to a catalog directory without leaving it.
bool safe_name(const char* s, size_t n) {
  if (n > 255) return false;
  if (n > 0 && s[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and be refused as control
    // characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
    // A single inner dot is allowed, so "C.UTF-8" passes while "a..b" does not.
    if (c == '.' && i + 1 < n && s[i + 1] == '.') return false;
  }
  return true;
}

// The seven items of a block, or false.
bool split(const void* block, uint32_t len, const char* items[kItems], size_t lens[kItems]) {
  if (!block || len < 8 || len > QK_PMSG_LOCALE_MAX) return false;
  const uint8_t* p = static_cast<const uint8_t*>(block);
  uint32_t total = qk::get_h32(p), version = qk::get_h32(p + 4);
  // The block may be shorter than the bytes supplied; from here on total, not len, is the limit.
  if (total < 8 || total > len || total % 4 != 0 || version != QK_PMSG_LOCALE_VERSION) return false;
  size_t at = 8;
  for (int i = 0; i < kItems; ++i) {
    if (at >= total) return false;
    // The search stops at total, so a text without its NUL inside the block is refused.
    const void* z = std::memchr(p + at, 0, total - at);
    if (!z) return false;
    items[i] = reinterpret_cast<const char*>(p + at);
    lens[i] = size_t(static_cast<const uint8_t*>(z) - (p + at));
    if (!safe_name(items[i], lens[i])) return false;
    at += lens[i] + 1;
  }
  return true;
}

}  // namespace

extern "C" {

int qk_pmsg_size_locale_info_1(const cu_locale_info_t* info, uint32_t* size) {
  if (!info || !size) return QK_PMSG_EINVAL;
  size_t n = 8;
  for (int i = 0; i < kItems; ++i) n += std::strlen(item_of(info, i)) + 1;
  // With "UTF-8" and six times "C" the sum is 8 + 6 + 12 = 26, rounded up to 28.
  n = (n + 3) & ~size_t(3);
  if (n > QK_PMSG_LOCALE_MAX) return QK_PMSG_EINVAL;
  *size = uint32_t(n);
  return 0;
}

int qk_pmsg_build_locale_info_1(const cu_locale_info_t* info, void* buf, uint32_t size) {
  uint32_t need;
  if (!buf || qk_pmsg_size_locale_info_1(info, &need) != 0 || size < need) return QK_PMSG_EINVAL;
  qk::Writer w(need);
  w.h32(need);
  w.h32(QK_PMSG_LOCALE_VERSION);
  for (int i = 0; i < kItems; ++i) w.cstr(item_of(info, i));
  w.align(4);
  std::memcpy(buf, w.data(), w.size());
  // Spare room is cleared, while the length word keeps the smaller built size.
  if (size > w.size()) std::memset(static_cast<uint8_t*>(buf) + w.size(), 0, size - w.size());
  return 0;
}

int qk_pmsg_check_locale_1(const void* block, uint32_t len) {
  const char* items[kItems];
  size_t lens[kItems];
  return split(block, len, items, lens) ? 0 : QK_PMSG_EFORMAT;
}

int qk_pmsg_get_locale_1(const void* block, uint32_t len, int kind, char** out) {
  if (!out) return QK_PMSG_EINVAL;
  *out = nullptr;
  int pos = position_of(kind);
  if (pos < 0) return QK_PMSG_EINVAL;
  const char* items[kItems];
  size_t lens[kItems];
  if (!split(block, len, items, lens)) return QK_PMSG_EFORMAT;
  std::string v(items[pos], lens[pos]);
  // Only the code set may come back empty.
  if (v.empty() && kind != QK_PMSG_LOC_CODESET) v = "C";
  char* s = static_cast<char*>(std::malloc(v.size() + 1));
  if (!s) return QK_PMSG_ENOMEM;
  std::memcpy(s, v.c_str(), v.size() + 1);
  *out = s;
  return 0;
}

}  // extern "C"
