/*
 * Encodes and decodes the 42-character error identifier. The generators choose a six-character
 * location, add the time and the node's address, and pass the parts to compose_eid; decode_common
 * reads the same fields back at their fixed offsets through the qb_conv_ routines. Both directions
 * rest on one pair of digit routines, qb_l64a_r and qb_a64l, which must agree on alphabet and
 * digit order. Nothing is kept between calls: input comes from the arguments, QERBADDR, the clock,
 * the file system and the interface list. Failures are returned as codes, mostly through ret,
 * which traces them on the way out.
 */
#include "platform/qerb/eid.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "platform/qerb/debug.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"

namespace qerb {

namespace {

// Six base-64 digits of 6 bits each hold 36 bits, the most a six-character field can carry.
constexpr uint64_t kMask36 = (uint64_t(1) << 36) - 1;

// Inverse of indexing kB64Digits: the offsets 2, 12 and 38 are where the digits, capitals and
// small letters start in that alphabet, so "z" gives 63. Anything else, the zero byte included,
// gives -1. Changing the alphabet means changing both.
int digit_value(char c) {
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= '0' && c <= '9') return c - '0' + 2;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 12;
  if (c >= 'a' && c <= 'z') return c - 'a' + 38;
  return -1;
}

// Lets a caller trace a code and return it in one expression. Some success paths return directly
// instead and so leave no trace line.
int ret(int dbg, const char* dbgfile, const char* routine, int rc) {
  QB_TRACE(dbg, dbgfile, routine, "Returning %s(%d)", rc_name(rc), rc);
  return rc;
}

}  // namespace

// Takes the low 6 bits per turn, so the least significant digit comes first: 100 is 1 * 64 + 36
// and becomes "Y/". Zero yields an empty string, not ".", which is why fixed-width fields go
// through b64_field.
int qb_l64a_r(uint64_t value, char* buf, size_t len) {
  if (buf == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Higher bits are dropped without an error; code that compares a decoded value with a full-width
  // number has to mask that number the same way.
  value &= kMask36;
  char tmp[7];
  size_t n = 0;
  while (value != 0 && n < 6) {
    tmp[n++] = kB64Digits[value & 63];
    value >>= 6;
  }
  // The length is tested against the digits really produced, so a short buffer is enough for a
  // small value; 100 needs three bytes. On failure buf is left untouched.
  if (len < n + 1) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(buf, tmp, n);
  buf[n] = '\0';
  return 0;
}

// Rebuilds the number by placing digit i at bit 6 * i: "Y/" is 36 + (1 << 6) = 100. It stops at n
// characters or at a zero byte, whichever comes first, so trailing "." padding adds nothing.
uint64_t qb_a64l(const char* text, size_t n) {
  if (text == nullptr) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    int d = digit_value(text[i]);
    if (d < 0) d = 0;
    // Shifting a 64-bit value by 64 or more is undefined, so digits from index 11 on are skipped;
    // the digit at index 10 sits at bit 60 and keeps only its low 4 bits.
    if (6 * i < 64) v |= uint64_t(d) << (6 * i);
  }
  return v;
}

uint64_t qb_a64l(const char* text) { return text ? qb_a64l(text, std::strlen(text)) : 0; }

// Padding on the right leaves the value unchanged because the last characters are the most
// significant digits; 100 in width 6 is "Y/....". A text longer than width is not cut, so the
// caller must choose a width that fits its range.
std::string b64_field(uint64_t value, size_t width) {
  char buf[8];
  // The result needs no check: six digits and the zero byte fit in the 8 bytes.
  qb_l64a_r(value, buf, sizeof buf);
  std::string s(buf);
  if (s.size() < width) s.append(width - s.size(), '.');
  return s;
}

// A zero byte is no digit, so a string shorter than n gives false at its end and is not read
// further. With n of 0 the answer is true.
bool is_b64_text(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (digit_value(text[i]) < 0) return false;
  return true;
}

// Combines the version bit 8 with the location kind: version 2 with a stack file is 8 | 1 = 9,
// written as "7". out must have room for two bytes.
int qb_get_base_64_hdr(int dbg, const char* dbgfile, int version, int location, char* out) {
  static const char* R = "qb_get_base_64_hdr";
  if (version != 1 && version != 2) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (location < 0 || location > 2) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  if (out == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM5);
  int code = (version == 2 ? 8 : 0) | location;
  out[0] = kB64Digits[code];
  out[1] = '\0';
  return ret(dbg, dbgfile, R, QERB_SUCCESS);
}

// Reads just the first character, so a whole identifier may be passed. The outputs are set only on
// success.
int qb_conv_base_64_hdr(int dbg, const char* dbgfile, const char* text, int* version,
                        int* location) {
  static const char* R = "qb_conv_base_64_hdr";
  if (text == nullptr || *text == '\0') return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (version == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  if (location == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM5);
  int code = digit_value(text[0]);
  if (code < 0) return ret(dbg, dbgfile, R, QERB_INV_FID);
  // The upper three bits hold the version and the lower three the kind: "7" has the value 9, which
  // splits into 8 (version 2) and 1 (stack file). Other version bits or a kind above 2 are
  // reported as unsupported rather than malformed.
  int vbits = code & 0x38, kind = code & 7;
  if ((vbits != 0 && vbits != 8) || kind > 2) return ret(dbg, dbgfile, R, QERB_UNSUPPORTED);
  *version = vbits == 8 ? 2 : 1;
  *location = kind;
  return ret(dbg, dbgfile, R, QERB_SUCCESS);
}

// Uses stat, which follows links, so a symbolic link gives the i-node of its target. Only the low
// 36 bits of the number survive in the text.
int qb_get_base_64_inode(int dbg, const char* dbgfile, const std::string& path, std::string* out) {
  static const char* R = "qb_get_base_64_inode";
  if (path.empty()) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (out == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // The code is worked out from errno before ret runs, since tracing does file work that could
    // change errno.
    int rc = errno == EACCES    ? QERB_FILE_ACCESS
             : errno == ENOTDIR ? QERB_DIR_MISSING
             : errno == ENOENT  ? QERB_FILE_MISSING
                                : QERB_FAILURE;
    return ret(dbg, dbgfile, R, rc);
  }
  *out = b64_field(uint64_t(st.st_ino), 6);
  return ret(dbg, dbgfile, R, QERB_SUCCESS);
}

// Scans the directory for i-node numbers that agree in their low 36 bits. Several names can match,
// through hard links or through numbers that differ only in higher bits, hence a list with a
// limit. Once the arguments pass, the list is emptied, so old names do not survive a failure.
int qb_conv_base_64_inode(int dbg, const char* dbgfile, const std::string& dir, const char* text,
                          std::vector<std::string>* names, int limit) {
  static const char* R = "qb_conv_base_64_inode";
  if (dir.empty()) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (text == nullptr || *text == '\0') return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  if (names == nullptr || limit < 1) return ret(dbg, dbgfile, R, QERB_INV_PARAM5);
  names->clear();
  uint64_t ino = qb_a64l(text, 6) & kMask36;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    int rc = errno == EACCES                         ? QERB_DIR_ACCESS
             : (errno == ENOENT || errno == ENOTDIR) ? QERB_DIR_MISSING
                                                     : QERB_FAILURE;
    return ret(dbg, dbgfile, R, rc);
  }
  // The descriptor belongs to the directory stream and is closed with it by closedir; it must not
  // be closed separately.
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The name's own status (never a link's target): a stack is a regular file.
    struct stat st {};
    // An entry that cannot be examined, for instance because it was removed during the scan, is
    // skipped and the search goes on.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The file's number is masked as the encoder masked it; without that, an i-node of 2^36 or
    // more would never match its own identifier.
    if (!S_ISREG(st.st_mode) || (uint64_t(st.st_ino) & kMask36) != ino) continue;
    std::string n(e->d_name);
    if (n.size() > 255) n.resize(255);
    names->push_back(n);
    if (int(names->size()) >= limit) break;
  }
  ::closedir(d);
  return ret(dbg, dbgfile, R, names->empty() ? QERB_FILE_MISSING : QERB_SUCCESS);
}

// Six digits hold any 32-bit id in full. An id of 0 becomes "......", which qb_conv_base_64_templ
// refuses.
int qb_get_base_64_templ(int dbg, const char* dbgfile, uint32_t templ, std::string* out) {
  if (out == nullptr) return ret(dbg, dbgfile, "qb_get_base_64_templ", QERB_INV_PARAM4);
  *out = b64_field(templ, 6);
  return QERB_SUCCESS;
}

int qb_conv_base_64_templ(int dbg, const char* dbgfile, const char* text, uint32_t* templ) {
  static const char* R = "qb_conv_base_64_templ";
  if (text == nullptr || *text == '\0') return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (templ == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  uint64_t v = qb_a64l(text, 6);
  // Zero stands for no template. Six digits can express up to 36 bits, so a value above 32 bits is
  // refused instead of being cut down to a different id.
  if (v == 0 || v > 0xFFFFFFFFu) return ret(dbg, dbgfile, R, QERB_INV_FID);
  *templ = uint32_t(v);
  return QERB_SUCCESS;
}

// Packs the syslog facility and priority into two digits and fills the field with four dots. The
// low three bits of facility are not stored, so it should be a multiple of 8.
int qb_get_base_64_selector(int dbg, const char* dbgfile, int facility, int priority,
                            std::string* out) {
  static const char* R = "qb_get_base_64_selector";
  if (facility < 0 || facility > 184) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (priority < 0 || priority > 7) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  if (out == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM5);
  std::string s;
  // Adding 1 keeps "." out of both positions, so facility 0 and priority 0 remain distinct from
  // padding. Facility 184 with priority 7 gives digits 24 and 8, that is "M6....".
  s += kB64Digits[(facility >> 3) + 1];
  s += kB64Digits[priority + 1];
  s += "....";
  *out = s;
  return QERB_SUCCESS;
}

// Reverses the encoding: "M6...." gives 24 - 1 = 23, shifted to 184, and 8 - 1 = 7. Malformed text
// is reported as QERB_INV_PARAM3, as are null outputs, and the outputs change only on success.
int qb_conv_base_64_selector(int dbg, const char* dbgfile, const char* text, int* facility,
                             int* priority) {
  static const char* R = "qb_conv_base_64_selector";
  if (text == nullptr || std::strlen(text) < 6 || facility == nullptr || priority == nullptr)
    return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (text[0] == '.' || text[1] == '.' || std::strncmp(text + 2, "....", 4) != 0)
    return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  int fi = digit_value(text[0]) - 1, pr = digit_value(text[1]) - 1;
  // A character outside the alphabet has the value -1 and arrives here as -2, so the lower bounds
  // reject it too.
  if (fi < 0 || fi > 23 || pr < 0 || pr > 7) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  *facility = fi << 3;
  *priority = pr;
  return QERB_SUCCESS;
}

// Needs at least the header and the six location characters; null or shorter text gives an empty
// string.
std::string qb_selector_substr(const char* eid) {
  if (eid == nullptr || std::strlen(eid) < 7) return {};
  return std::string(eid + 1, 6);
}

// Either output may be null. When both are wanted they come from one clock reading, so text and tv
// agree.
int qb_get_base_64_time(int dbg, const char* dbgfile, std::string* out, struct timeval* tv) {
  struct timeval now {};
  if (::gettimeofday(&now, nullptr) != 0)
    return ret(dbg, dbgfile, "qb_get_base_64_time", QERB_FAILURE);
  // Four digits reach 16777215, which leaves ample room for microseconds up to 999999.
  if (out) *out = b64_field(uint64_t(now.tv_sec), 6) + b64_field(uint64_t(now.tv_usec), 4);
  if (tv) *tv = now;
  return QERB_SUCCESS;
}

// Wants at least ten characters but reads only the first ten, so a pointer into the middle of an
// identifier works.
int qb_conv_base_64_time(int dbg, const char* dbgfile, const char* text, struct timeval* tv) {
  static const char* R = "qb_conv_base_64_time";
  if (tv == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  // Cleared before the text is examined, so a failed decode leaves a zero time and not the
  // caller's old value.
  tv->tv_sec = 0;
  tv->tv_usec = 0;
  if (text == nullptr || std::strlen(text) < 10) return ret(dbg, dbgfile, R, QERB_INV_FID);
  uint64_t s = qb_a64l(text, 6), us = qb_a64l(text + 6, 4);
  // The four-digit field can hold numbers past 999999, which are no valid microseconds; zero
  // seconds is refused as well.
  if (s == 0 || us >= 1000000) return ret(dbg, dbgfile, R, QERB_INV_FID);
  tv->tv_sec = time_t(s);
  tv->tv_usec = suseconds_t(us);
  return QERB_SUCCESS;
}

// The parts must add up to 1 + 6 + 10 + 25 = 42 characters. The sizes of loc6 and addr25 are
// tested here; the time part is ten characters as long as tv_usec is an ordinary microsecond
// count. The bound on header keeps the index inside the digit alphabet.
int compose_eid(int header, const std::string& loc6, const struct timeval& tv,
                const std::string& addr25, char* out) {
  if (header < 0 || header > 63 || loc6.size() != 6 || addr25.size() != 25 || out == nullptr)
    return QERB_FAILURE;
  std::string t = b64_field(uint64_t(tv.tv_sec), 6) + b64_field(uint64_t(tv.tv_usec), 4);
  std::string s;
  s += kB64Digits[header];
  s += loc6;
  s += t;
  s += addr25;
  std::memcpy(out, s.data(), kEidLen);
  out[kEidLen] = '\0';
  return QERB_SUCCESS;
}

// Picks the location in the order stack file, syslog selector, template. A stack file cannot be
// combined with the others, but when both a facility and a template are given the facility is
// used. A non-null when replaces the clock. out and secs are written only once all parts have been
// obtained.
int generate_eid_with_addr(int dbg, const char* dbgfile, const char* stack_path, uint32_t templ,
                           int facility, int priority, const std::string& addr25,
                           const struct timeval* when, time_t* secs, char* out) {
  static const char* R = "qb_generate_eid_2";
  // An empty path counts as no stack file while a facility or template is present; given alone it
  // is an error of its own, distinct from a null path.
  bool has_stack = stack_path != nullptr && *stack_path != '\0';
  bool has_fac = facility >= 0 && facility <= 184;
  if (out == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM8);
  if (has_stack && (templ != 0 || has_fac)) return ret(dbg, dbgfile, R, QERB_INV_PARAMCOMBO);
  struct timeval tv {};
  if (when) {
    tv = *when;
  } else if (qb_get_base_64_time(dbg, dbgfile, nullptr, &tv) != QERB_SUCCESS) {
    return ret(dbg, dbgfile, R, QERB_FAILURE);
  }
  if (addr25.size() != 25) return ret(dbg, dbgfile, R, QERB_FAILURE);
  int header;
  std::string loc;
  // A stack file named by an empty path.
  if (stack_path != nullptr && !has_stack && templ == 0 && !has_fac)
    return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (has_stack) {
    if (qb_get_base_64_inode(dbg, dbgfile, stack_path, &loc) != QERB_SUCCESS)
      return ret(dbg, dbgfile, R, QERB_FAILURE);
    // Version bit 8 ORed with the location kind: 9 for a stack file here, 10 for syslog and 8 for
    // a template below.
    header = 9;
  } else if (has_fac) {
    if (priority < 0 || priority > 7) return ret(dbg, dbgfile, R, QERB_FAILURE);
    qb_get_base_64_selector(dbg, dbgfile, facility, priority, &loc);
    header = 10;
  } else if (templ != 0) {
    loc = b64_field(templ, 6);
    header = 8;
  } else {
    // No location at all: nothing an identifier could point to.
    return ret(dbg, dbgfile, R, QERB_INV_PARAMCOMBO);
  }
  if (compose_eid(header, loc, tv, addr25, out) != QERB_SUCCESS)
    return ret(dbg, dbgfile, R, QERB_FAILURE);
  if (secs) *secs = tv.tv_sec;
  QB_TRACE(dbg, dbgfile, R, "Generated %s", out);
  return QERB_SUCCESS;
}

// Takes the address from the environment on each call. The argument combination is tested before
// the address, so a caller with conflicting arguments learns of that even when QERBADDR is unset.
int qb_generate_eid_2(int dbg, const char* dbgfile, const char* stack_path, uint32_t templ,
                      int facility, int priority, time_t* secs, char* out) {
  const char* a = std::getenv("QERBADDR");
  std::string addr = a ? a : "";
  if (stack_path != nullptr && *stack_path != '\0' &&
      (templ != 0 || (facility >= 0 && facility <= 184)))
    return ret(dbg, dbgfile, "qb_generate_eid_2", QERB_INV_PARAMCOMBO);
  if (addr.size() != 25) return ret(dbg, dbgfile, "qb_generate_eid_2", QERB_FAILURE);
  return generate_eid_with_addr(dbg, dbgfile, stack_path, templ, facility, priority, addr, nullptr,
                                secs, out);
}

// Version 1 has no version bit, so the header is the bare location kind, 1 or 0, and there is no
// syslog form. A null out is noticed only at the end and reported as QERB_FAILURE.
int qb_generate_eid(int dbg, const char* dbgfile, const char* stack_path, uint32_t templ,
                    time_t* secs, char* out) {
  static const char* R = "qb_generate_eid";
  bool has_stack = stack_path != nullptr && *stack_path != '\0';
  if (has_stack && templ != 0) return ret(dbg, dbgfile, R, QERB_INV_PARAMCOMBO);
  const char* a = std::getenv("QERBADDR");
  if (a == nullptr || std::strlen(a) != 25) return ret(dbg, dbgfile, R, QERB_FAILURE);
  struct timeval tv {};
  if (qb_get_base_64_time(dbg, dbgfile, nullptr, &tv) != QERB_SUCCESS)
    return ret(dbg, dbgfile, R, QERB_FAILURE);
  std::string loc;
  int header;
  if (has_stack) {
    if (qb_get_base_64_inode(dbg, dbgfile, stack_path, &loc) != QERB_SUCCESS)
      return ret(dbg, dbgfile, R, QERB_FAILURE);
    header = 1;
  } else if (templ != 0) {
    loc = b64_field(templ, 6);
    header = 0;
  } else {
    return ret(dbg, dbgfile, R, QERB_INV_PARAMCOMBO);
  }
  if (out == nullptr || compose_eid(header, loc, tv, a, out) != QERB_SUCCESS)
    return ret(dbg, dbgfile, R, QERB_FAILURE);
  if (secs) *secs = tv.tv_sec;
  return QERB_SUCCESS;
}

// Turns the address characters into bytes in network order, as inet_ntop expects them. out must
// have 16 bytes; for IPv4 the last 12 stay zero.
int qb_conv_ipaddr(int dbg, const char* dbgfile, const char* addr24, char type, uint8_t* out,
                   bool* is_ipv6) {
  static const char* R = "qb_conv_ipaddr";
  if (addr24 == nullptr || out == nullptr || is_ipv6 == nullptr)
    return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  std::memset(out, 0, 16);
  if (type == '.') {
    uint32_t v = uint32_t(qb_a64l(addr24, 24));
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
    *is_ipv6 = false;
    return QERB_SUCCESS;
  }
  if (type == '/') {
    for (int g = 0; g < 4; ++g) {
      // Each group of six digits carries four address bytes; the cast drops the 4 bits that six
      // digits have beyond 32.
      uint32_t v = uint32_t(qb_a64l(addr24 + 6 * g, 6));
      for (int i = 0; i < 4; ++i) out[4 * g + i] = uint8_t(v >> (8 * i));
    }
    *is_ipv6 = true;
    return QERB_SUCCESS;
  }
  return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
}

// Shared body of both decoders; v1 selects the stricter version 1 rules and the name used in
// traces. The output is reset once the arguments pass and then filled field by field, so after a
// later failure it holds what was decoded up to that point.
static int decode_common(int dbg, const char* dbgfile, const char* eid, DecodedEid* o, int limit,
                         bool v1) {
  const char* R = v1 ? "qb_decode_eid" : "qb_decode_eid_2";
  if (eid == nullptr || std::strlen(eid) != kEidLen) return ret(dbg, dbgfile, R, QERB_INV_PARAM2);
  if (o == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (limit < 1) return ret(dbg, dbgfile, R, QERB_INV_PARAM5);
  *o = DecodedEid{};
  // Characters outside the digit alphabet cannot come from any generator: refuse them rather
  // than guess their value (identifiers travel to remote shells and file names).
  if (!is_b64_text(eid, kEidLen)) return ret(dbg, dbgfile, R, QERB_INV_FID);
  int rc = qb_conv_base_64_hdr(dbg, dbgfile, eid, &o->version, &o->location);
  if (rc != QERB_SUCCESS) return ret(dbg, dbgfile, R, rc);
  if (v1 && o->version != 1) return ret(dbg, dbgfile, R, QERB_UNSUPPORTED);
  if (v1 && o->location == kLocSyslog) return ret(dbg, dbgfile, R, QERB_FAILURE);
  rc = qb_conv_base_64_time(dbg, dbgfile, eid + kEidSecs, &o->time);
  if (rc != QERB_SUCCESS) return ret(dbg, dbgfile, R, rc);
  rc = qb_conv_ipaddr(dbg, dbgfile, eid + kEidAddr, eid[kEidType], o->addr, &o->is_ipv6);
  if (rc != QERB_SUCCESS) return ret(dbg, dbgfile, R, rc);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(o->is_ipv6 ? AF_INET6 : AF_INET, o->addr, text, sizeof text);
  o->addr_text = text;
  std::vector<std::string> locals;
  int count = 0;
  // Failing to list the interfaces does not fail the decode; the identifier merely counts as not
  // local. The list holds IPv4 addresses only, so an IPv6 identifier is never marked local.
  if (qb_obtain_ipaddrs(dbg, dbgfile, &locals, false, &count) == QERB_SUCCESS && !o->is_ipv6)
    o->is_local = qb_test_ipaddr(dbg, dbgfile, o->addr_text, locals) == QERB_SUCCESS;
  std::string loc(eid + kEidLoc, 6);
  switch (o->location) {
    case kLocStack:
      // An i-node number means something only on the node that made it, so the directory is
      // searched for local identifiers alone. For a remote one the decode succeeds with
      // stack_names empty.
      if (o->is_local) {
        rc = qb_conv_base_64_inode(dbg, dbgfile, stack_dir(), loc.c_str(), &o->stack_names, limit);
        if (rc != QERB_SUCCESS && rc != QERB_FILE_MISSING) return ret(dbg, dbgfile, R, rc);
        return ret(dbg, dbgfile, R, rc);
      }
      break;
    case kLocSyslog:
      rc = qb_conv_base_64_selector(dbg, dbgfile, loc.c_str(), &o->facility, &o->priority);
      if (rc != QERB_SUCCESS) return ret(dbg, dbgfile, R, rc);
      break;
    default:
      rc = qb_conv_base_64_templ(dbg, dbgfile, loc.c_str(), &o->templ);
      if (rc != QERB_SUCCESS) return ret(dbg, dbgfile, R, rc);
      break;
  }
  return ret(dbg, dbgfile, R, QERB_SUCCESS);
}

int qb_decode_eid_2(int dbg, const char* dbgfile, const char* eid, DecodedEid* out, int limit) {
  return decode_common(dbg, dbgfile, eid, out, limit, false);
}

// The limit of 1 means that at most one matching stack name is returned.
int qb_decode_eid(int dbg, const char* dbgfile, const char* eid, DecodedEid* out) {
  return decode_common(dbg, dbgfile, eid, out, 1, true);
}

// Walks the system's interface list and keeps the IPv4 entries. Without first_only the addresses
// are collected in list order, and those beyond capacity are left out without an error.
int qb_obtain_ipaddrs(int dbg, const char* dbgfile, std::vector<std::string>* list, bool first_only,
                      int* count, int capacity) {
  static const char* R = "qb_obtain_ipaddrs";
  if (list == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  list->clear();
  struct ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) != 0) return ret(dbg, dbgfile, R, QERB_FAILURE);
  std::string loopback;
  std::string first;
  for (struct ifaddrs* p = ifa; p != nullptr; p = p->ifa_next) {
    // getifaddrs can report an interface without an address, so the pointer is tested before the
    // family is read.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(p->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    if (!first_only) {
      if (int(list->size()) < capacity) list->push_back(text);
      continue;
    }
    // The loopback address is kept aside instead of being taken at once, because it may be listed
    // before a usable address of another interface.
    bool up_loop = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_LOOPBACK);
    if (up_loop) {
      if (loopback.empty()) loopback = text;
    } else if (first.empty()) {
      first = text;
    }
  }
  ::freeifaddrs(ifa);
  if (first_only) {
    std::string pick = first.empty() ? loopback : first;
    if (!pick.empty()) list->push_back(pick);
    if (count) *count = 1;
  } else if (count) {
    *count = int(list->size());
  }
  return QERB_SUCCESS;
}

// Compares text, not address values, so both sides must be spelled the same way. decode_common
// meets this because inet_ntop produced both.
int qb_test_ipaddr(int dbg, const char* dbgfile, const std::string& addr,
                   const std::vector<std::string>& list) {
  static const char* R = "qb_test_ipaddr";
  if (addr.empty()) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (list.empty()) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  for (const auto& a : list)
    if (a.compare(0, 46, addr, 0, 46) == 0 && a.size() == addr.size()) return QERB_SUCCESS;
  return QERB_FAILURE;
}

bool qb_is_addr_ipv6_type(const std::string& text) {
  int parts = 1;
  for (char c : text) {
    if (c == '.')
      ++parts;
    else if (c < '0' || c > '9')
      return true;
  }
  return parts != 4;
}

// Packs each four address bytes into one number, first byte lowest, the order qb_conv_ipaddr
// unpacks. The number is built byte by byte, so the result does not depend on the machine's byte
// order.
int encode_addr_text(const std::string& text, std::string* addr25) {
  if (addr25 == nullptr) return QERB_INV_PARAM3;
  uint8_t b[16] = {};
  if (!qb_is_addr_ipv6_type(text)) {
    if (::inet_pton(AF_INET, text.c_str(), b) != 1) return QERB_FAILURE;
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    *addr25 = b64_field(v, 6) + std::string(18, '.') + ".";
    return QERB_SUCCESS;
  }
  if (::inet_pton(AF_INET6, text.c_str(), b) != 1) return QERB_FAILURE;
  std::string s;
  for (int g = 0; g < 4; ++g) {
    uint32_t v = uint32_t(b[4 * g]) | uint32_t(b[4 * g + 1]) << 8 | uint32_t(b[4 * g + 2]) << 16 |
                 uint32_t(b[4 * g + 3]) << 24;
    s += b64_field(v, 6);
  }
  *addr25 = s + "/";
  return QERB_SUCCESS;
}

// Encodes the address chosen by the first_only search and splits the 25 characters into 24 and the
// type. As that search yields only IPv4, the type comes out as ".".
int qb_get_ipaddr(int dbg, const char* dbgfile, std::string* addr24, char* type) {
  static const char* R = "qb_get_ipaddr";
  if (addr24 == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM3);
  if (type == nullptr) return ret(dbg, dbgfile, R, QERB_INV_PARAM4);
  std::vector<std::string> list;
  int count = 0;
  // The search can succeed without finding an address, so the list is tested before its first
  // element is used.
  if (qb_obtain_ipaddrs(dbg, dbgfile, &list, true, &count) != QERB_SUCCESS || list.empty())
    return ret(dbg, dbgfile, R, QERB_FAILURE);
  std::string a25;
  if (encode_addr_text(list[0], &a25) != QERB_SUCCESS) return ret(dbg, dbgfile, R, QERB_FAILURE);
  *addr24 = a25.substr(0, 24);
  *type = a25[24];
  return QERB_SUCCESS;
}

}  // namespace qerb
