/*
 * Swaps the multi-byte fields of messages from a daemon with the other byte order, in place, so
 * that later code can read them as local values. The converters wrap the bytes they are given in a
 * Cv, which checks bounds and keeps the first error, and small per-record functions name the
 * offsets to swap. Command bodies are picked from two tables; answers are steered by the family of
 * their code word. A swap is its own inverse, so a record must be converted exactly once, and a
 * count, type or offset is swapped before it steers anything. After an error the fields already
 * done stay swapped, so the bytes can be neither read nor converted again.
 */
#include "qord/peer/wire/pcnv.h"

#include <bit>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/pmsg/rmp_layout.h"
#include "platform/vk/vk_event_record.h"
#include "qord/peer/wire/peer_layout.h"

namespace peer {
namespace {

// A bounded region being converted. The first failure sticks: later operations do nothing,
// and rc() reports it. Reads (r16/r32) see the converted, local-order value.
class Cv {
 public:
  // A field is at least two bytes wide, so n / 2 covers a region made up of 16-bit fields alone.
  // The extra 64 is slack for checks that swap nothing but still spend budget, as in slot_value. A
  // region of 8 bytes gets 68.
  Cv(uint8_t* p, size_t n) : p_(p), n_(n), budget_(n / 2 + 64) {}

  int rc() const { return rc_; }
  bool ok() const { return rc_ == kCnvOk; }
  void fail(int rc) {
    if (rc_ == kCnvOk) rc_ = rc;
  }
  size_t size() const { return n_; }

  // More than a test: a refusal becomes the region's lasting error, and a success spends one unit
  // of budget. Call it once per field, not speculatively.
  bool fits(size_t off, size_t w) {
    if (rc_ != kCnvOk) return false;
    // Testing off first keeps n_ - off from wrapping. With n_ 10 and off 8, a width of 2 passes
    // and a width of 4 fails.
    if (off > n_ || w > n_ - off) {
      rc_ = kCnvMalformed;
      return false;
    }
    // Every field of a well-formed message is converted once; more conversions than the
    // region has 16-bit fields means offsets point back into data already converted.
    if (budget_ == 0) {
      rc_ = kCnvMalformed;
      return false;
    }
    --budget_;
    return true;
  }
  void s16(size_t off) {
    if (fits(off, 2)) qk::put_h16(p_ + off, qk::bswap16(qk::get_h16(p_ + off)));
  }
  void s32(size_t off) {
    if (fits(off, 4)) qk::put_h32(p_ + off, qk::bswap32(qk::get_h32(p_ + off)));
  }
  void s64(size_t off) {
    if (fits(off, 8)) qk::put_h64(p_ + off, qk::bswap64(qk::get_h64(p_ + off)));
  }
  // Converts a 32-bit field and returns its value (0 after a failure).
  uint32_t c32(size_t off) {
    s32(off);
    return ok() ? qk::get_h32(p_ + off) : 0;
  }
  uint16_t c16(size_t off) {
    s16(off);
    return ok() ? qk::get_h16(p_ + off) : 0;
  }
  // The count is 64 bits wide so that neither it nor the scaled offset wraps for a large 32-bit
  // count. A count that is too big ends at the first field outside the region, not after count
  // rounds.
  void words32(size_t from, uint64_t count) {
    for (uint64_t i = 0; i < count && ok(); ++i) s32(from + 4 * i);
  }
  void words16(size_t from, uint64_t count) {
    for (uint64_t i = 0; i < count && ok(); ++i) s16(from + 2 * i);
  }
  void rh(size_t off) {
    s16(off);
    s16(off + 2);
    s32(off + 4);
    s32(off + 8);
    s32(off + 12);
    s32(off + 16);
  }
  // The 20-byte handles are packed with no padding, so the second one starts at from + 20.
  void handles(size_t from, uint64_t count) {
    for (uint64_t i = 0; i < count && ok(); ++i) rh(from + kRh * i);
  }
  void value(size_t slot, uint32_t type, size_t base, int depth);

 private:
  uint8_t* p_;
  size_t n_;
  size_t budget_;
  int rc_ = kCnvOk;
};

constexpr int kMaxDepth = 16;
constexpr uint32_t kNoOffset = 0xffffffff;

// Converts one 8-byte slot and whatever it refers to. Types up to 7 are held inline; the others
// hold a 32-bit offset from base and a second 32-bit word. A type above 22 returns without an
// error and leaves the slot unswapped, so kCnvOk does not prove that the type was known.
void Cv::value(size_t slot, uint32_t type, size_t base, int depth) {
  if (!ok() || type > 22) return;
  switch (type) {
    case 0:
    case 1:
      return;
    case 2:
    case 3:
    case 6:
      s32(slot);
      return;
    case 4:
    case 5:
    case 7:
      s64(slot);
      return;
    default:
      break;
  }
  if (type == 12) {  // a pointer type this protocol cannot carry
    fail(kCnvUnknown);
    return;
  }
  // Lists can hold lists, so the recursion is bounded here. Inline values have already returned,
  // which means a number at depth 16 still converts while an offset-bearing type there fails, even
  // with an all-ones offset.
  if (depth >= kMaxDepth) {
    fail(kCnvMalformed);
    return;
  }
  uint32_t off = c32(slot);
  s32(slot + 4);
  // The all-ones test needs the swapped slot, and both words of the slot are converted even when
  // there is no data behind it.
  if (!ok() || off == kNoOffset) return;
  // Nothing is checked at this point: the offset is proved only when the first field at data goes
  // through fits.
  size_t data = base + off;
  switch (type) {
    // Only the slot is converted for this type; the bytes it refers to are left alone.
    case 8:
      return;
    case 9:
      s32(data);
      return;
    case 10:
      rh(data);
      return;
    // A list: a count, one more word, then 16-byte entries of type, word and value slot. Offsets
    // inside the entries count from the start of this list, not from the caller's base, so data is
    // passed down as the new base.
    case 11: {
      uint32_t count = c32(data);
      s32(data + 4);
      for (uint64_t i = 0; i < count && ok(); ++i) {
        size_t e = data + 8 + 16 * i;
        uint32_t et = c32(e);
        s32(e + 4);
        value(e + 8, et, data, depth + 1);
      }
      return;
    }
    default:
      break;
  }
  // Types 13 to 22 are arrays: a count and a word, then elements 8 bytes apart. The stride stays 8
  // even where only the first four bytes of an element are swapped.
  uint32_t count = c32(data);
  s32(data + 4);
  for (uint64_t i = 0; i < count && ok(); ++i) {
    size_t s = data + 8 + 8 * i;
    switch (type) {
      case 13:
      case 14:
      case 17:
        s32(s);
        break;
      case 15:
      case 16:
      case 18:
        s64(s);
        break;
      case 19:
        s32(s);
        s32(s + 4);
        break;
      case 20:
      case 21:
      case 22:
        // Subtracting 11 gives the element type: 20 becomes 9 (a word), 21 becomes 10 (a handle)
        // and 22 becomes 11 (a list). A list inside an array therefore uses two levels of depth.
        value(s, type - 11, data, depth + 1);
        break;
    }
  }
}

// ---- resource-manager commands, by code (offsets from the command's start) ---------------

using DirFn = void (*)(Cv&);

// The data-area offset at 8: the base of the command's values.
size_t data_base(Cv& c) { return c.c32(8); }

// The argument is evaluated before handles runs, so the count is swapped and then used. The
// one-line converters below rely on the same order.
void cnv_dir_validate_hndls(Cv& c) { c.handles(12, c.c32(8)); }
void cnv_dir_bind_rccp(Cv& c) {
  uint32_t n = c.c32(8);
  c.s16(12);
  c.words16(14, n);
}
void cnv_dir_unbind_rccp(Cv& c) { c.words16(14, c.c32(8)); }
void cnv_dir_nothing(Cv&) {}
void cnv_dir_define_constraint(Cv& c) {
  c.s32(8);
  c.rh(12);
  c.s32(32);
  c.rh(36);
  c.s32(56);
  c.s32(60);
  c.handles(68, c.c32(64));
}
void cnv_dir_word8(Cv& c) { c.s32(8); }
// An entry is a word and two handles, 4 + 20 + 20 = 44 bytes.
void cnv_dir_constraint_adv(Cv& c) {
  uint32_t n = c.c32(8);
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    size_t e = 12 + 44 * i;
    c.s32(e);
    c.rh(e + 4);
    c.rh(e + 24);
  }
}
void cnv_dir_bind_rcp(Cv& c) {
  uint32_t n = c.c32(8);
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    size_t e = 12 + 24 * i;
    c.rh(e);
    c.s32(e + 20);
  }
}
void cnv_dir_count_words(Cv& c) { c.words32(12, c.c32(8)); }
void cnv_dir_define_rsrc(Cv& c) {
  // data_base swaps the field at 8 as it reads it, so it may be called only once per command; the
  // result is kept for the values further down.
  size_t base = data_base(c);
  c.s32(12);
  uint32_t type = c.c32(16);
  c.s32(20);
  uint32_t n = c.c32(32);
  c.s32(36);
  // The type comes from the word at 16, which must be swapped first. The slot fills 24 to 31,
  // which puts the entry count at 32.
  c.value(24, type, base, 0);
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    size_t e = 40 + 16 * i;
    c.s32(e);
    uint32_t et = c.c32(e + 4);
    c.value(e + 8, et, base, 0);
  }
}
void cnv_dir_undefine_rsrc(Cv& c) {
  size_t base = data_base(c);
  c.s32(12);
  uint32_t type = c.c32(16);
  c.s32(20);
  uint32_t n = c.c32(32);
  c.value(24, type, base, 0);
  c.handles(36, n);
}
void cnv_dir_integrity_check(Cv& c) {
  c.s32(8);
  c.s32(12);
}
// data at 8; 32-bit at 12, 16, 20, 24 (type) and 28; the value at 32.
void cnv_dir_value_at_32(Cv& c) {
  size_t base = data_base(c);
  c.s32(12);
  c.s32(16);
  c.s32(20);
  uint32_t type = c.c32(24);
  c.s32(28);
  c.value(32, type, base, 0);
}
void cnv_dir_set_attr_value(Cv& c) {
  size_t base = data_base(c);
  c.s32(12);
  uint32_t n = c.c32(16);
  c.s32(20);
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    size_t e = 24 + 16 * i;
    c.s32(e);
    uint32_t et = c.c32(e + 4);
    // The slot lies in the entry, but its offset counts from the command's data area, so the base
    // is the same for all entries.
    c.value(e + 8, et, base, 0);
  }
}
void cnv_dir_online(Cv& c) {
  size_t base = data_base(c);
  c.s32(12);
  uint32_t type = c.c32(16);
  c.s32(20);
  uint32_t n = c.c32(32);
  c.s32(36);
  // These are 64-bit numbers, one per 8 bytes, directly after the fixed 40 bytes.
  for (uint64_t i = 0; i < n && c.ok(); ++i) c.s64(40 + 8 * i);
  c.value(24, type, base, 0);
}
// data at 8; 32-bit at 12, 16 (type) and 20; the value at 24.
void cnv_dir_value_at_24(Cv& c) {
  size_t base = data_base(c);
  c.s32(12);
  uint32_t type = c.c32(16);
  c.s32(20);
  c.value(24, type, base, 0);
}
void cnv_dir_start_monitor(Cv& c) {
  c.s16(8);
  c.s16(10);
  uint32_t n = c.c32(12);
  // Two words per item. Widening before the doubling matters: a count of 0x80000000 would
  // otherwise wrap to 0 and pass as an empty list.
  c.words32(16, uint64_t(n) * 2);
}
void cnv_dir_stop_monitor(Cv& c) {
  c.s16(8);
  c.s16(10);
  c.words32(16, c.c32(12));
}
void cnv_dir_start_monitor_match(Cv& c) {
  c.s64(8);
  c.s32(16);
}
void cnv_dir_stop_monitor_match(Cv& c) { c.s64(8); }

// The full code is kept beside the function because the row index drops the high bits. A code such
// as 0x8001 would land on row 1 and is refused only by comparing it with 0x4001.
struct DirRow {
  uint16_t code;
  DirFn fn;
};
// Indexed by the low 12 bits of the code; row 0 has no converter.
constexpr DirRow dir_cmd_cnv_funcs[] = {
    {0xffff, nullptr},
    {0x4001, cnv_dir_validate_hndls},
    {0x4002, cnv_dir_bind_rccp},
    {0x4003, cnv_dir_unbind_rccp},
    {0x4004, cnv_dir_nothing},  // join phase 0
    {0x4005, cnv_dir_nothing},  // join phase 1
    {0x4006, cnv_dir_nothing},  // enumerate and select resources
    {0x4007, cnv_dir_nothing},
    {0x4008, cnv_dir_define_constraint},
    {0x4009, cnv_dir_word8},  // undefine constraint
    {0x400a, cnv_dir_constraint_adv},
    {0x400b, cnv_dir_bind_rcp},
    {0x400c, cnv_dir_count_words},  // unbind resources
    {0x400d, cnv_dir_define_rsrc},
    {0x400e, cnv_dir_undefine_rsrc},
    {0x400f, cnv_dir_nothing},  // refresh configuration
    {0x4010, cnv_dir_integrity_check},
    {0x4011, cnv_dir_value_at_32},  // invoke action
    {0x4012, cnv_dir_nothing},      // enumerate constraints
    {0x4013, cnv_dir_count_words},  // get attribute values
    {0x4014, cnv_dir_set_attr_value},
    {0x4015, cnv_dir_online},
    {0x4016, cnv_dir_value_at_32},  // offline
    {0x4017, cnv_dir_value_at_24},  // reset
    {0x4018, cnv_dir_word8},        // get control log
    {0x4019, cnv_dir_nothing},      // get ACL
    {0x401a, cnv_dir_value_at_24},  // set ACL
    {0x401b, cnv_dir_nothing},      // get new-resource ACL
    {0x401c, cnv_dir_value_at_24},  // set new-resource ACL
    {0x401d, cnv_dir_value_at_32},  // inject error
    {0x401e, cnv_dir_count_words},  // enable persistent attribute notification
    {0x401f, cnv_dir_count_words},  // disable it
    {0x4020, cnv_dir_start_monitor},
    {0x4021, cnv_dir_stop_monitor},
    {0x4022, cnv_dir_nothing},  // coordinator elected
    {0x4023, cnv_dir_start_monitor_match},
    {0x4024, cnv_dir_stop_monitor_match},
};
constexpr size_t kDirRows = sizeof(dir_cmd_cnv_funcs) / sizeof(dir_cmd_cnv_funcs[0]);
// Rows 0 to 0x24 make 0x25. This catches a missing or extra row but not two swapped ones; those
// would fail the code comparison at lookup and answer kCnvUnknown.
static_assert(kDirRows == 0x25);

// ---- the one command body of the other kinds (offsets from the command data) --------------

void cnv_ind_reg(Cv& c) {
  for (size_t off : {0, 4, 8, 12, 16, 20, 24, 32, 36, 40}) c.s32(off);
  c.words32(48, c.c32(44));
}
// After its counted words this body holds a further run of words, from the offset at 16 up to the
// length at 0.
void cnv_ind_qdynamic(Cv& c) {
  uint32_t len = c.c32(0);
  c.s32(4);
  c.s32(8);
  uint32_t from = c.c32(16);
  uint32_t n = c.c32(20);
  c.words32(24, n);
  if (!c.ok()) return;
  if (len > c.size()) {
    c.fail(kCnvMalformed);
    return;
  }
  // Only whole words are swapped: with from 24 and len 30, the word at 24 is converted and the two
  // bytes left at 28 are not. A from at or past len converts nothing.
  for (uint64_t off = from; off + 4 <= len && c.ok(); off += 4) c.s32(off);
}
void cnv_ind_qdef(Cv& c) {
  for (size_t off : {0, 4, 8, 12, 16, 24}) c.s32(off);
  c.words32(32, c.c32(28));
}
void cnv_ind_sami(Cv& c) {
  for (size_t off : {0, 4, 8, 12}) c.s32(off);
  c.s16(16);
}
void cnv_ind_unreg(Cv& c) {
  for (size_t off : {0, 4, 8, 12, 16}) c.s32(off);
}
// Entries are 16 bytes, of which two 16-bit fields and the word at 8 are swapped; the remaining
// bytes stay as received.
void cnv_ind_valrh(Cv& c) {
  for (size_t off : {0, 4, 8, 12}) c.s32(off);
  uint32_t n = c.c32(20);
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    size_t e = 24 + 16 * i;
    c.s16(e);
    c.s16(e + 2);
    c.s32(e + 8);
  }
}
void cnv_ind_qevent(Cv& c) {
  for (size_t off : {0, 4, 8, 12, 16, 24}) c.s32(off);
}

// Indexed by kind, with the kind repeated for a cross-check. A null function means the table has
// no converter; kind 4 is null because convert_cmd_group handles it.
struct IndRow {
  uint16_t kind;
  DirFn fn;
};
constexpr IndRow ind_cmd_cnv_funcs[] = {
    {0xffff, nullptr},  {1, cnv_ind_reg},   {2, cnv_ind_qdynamic}, {3, cnv_ind_qdef},
    {4, nullptr},       {5, nullptr},       {6, cnv_ind_sami},     {7, cnv_ind_sami},
    {8, cnv_ind_unreg}, {9, cnv_ind_valrh}, {10, cnv_ind_unreg},   {11, cnv_ind_qevent},
};
constexpr size_t kIndRows = sizeof(ind_cmd_cnv_funcs) / sizeof(ind_cmd_cnv_funcs[0]);

// Works in two passes: first the group's header and its table of command offsets, 8 bytes per
// command from 56, then the locale information and the commands themselves. An error in a later
// command leaves the earlier ones converted.
int convert_cmd_group(uint8_t* p, size_t n) {
  Cv g(p, n);
  for (size_t off : {0, 4, 8, 12, 16, 24, 28, 32, 48}) g.s32(off);
  uint32_t ncmds = g.c32(20);
  uint32_t loc = g.c32(40);
  if (!g.ok()) return g.rc();
  for (uint64_t i = 0; i < ncmds && g.ok(); ++i) g.s32(56 + 8 * i);
  if (!g.ok()) return g.rc();
  // A loc equal to n passes here but leaves no bytes, so the locale converter answers
  // kCnvMalformed.
  if (loc > n) return kCnvMalformed;
  if (int rc = qk_convert_peer_locinfo(p + loc, n - loc)) return rc;
  for (uint64_t i = 0; i < ncmds; ++i) {
    // A plain load is enough because the first pass has already bounds-checked and swapped this
    // entry.
    uint32_t off = qk::get_h32(p + 56 + 8 * i);
    if (off > n || n - off < 8) return kCnvMalformed;
    Cv head(p + off, 8);
    // The 8-byte head has a region of its own because the command's length is not known until it
    // is swapped. The table functions therefore start at offset 8 and must not touch the head
    // again.
    uint32_t len = head.c32(0);
    uint16_t code = head.c16(4);
    head.s16(6);
    if (!head.ok()) return head.rc();
    // The length includes the head, so 8 is a command without a body. That suits cnv_dir_nothing,
    // while cnv_dir_word8 would fail on it because its field ends at 12.
    if (len < 8 || len > n - off) return kCnvMalformed;
    size_t row = code & rmp::kCodeRowMask;
    if (row >= kDirRows || dir_cmd_cnv_funcs[row].code != code || !dir_cmd_cnv_funcs[row].fn)
      return kCnvUnknown;
    // Limiting the region to len keeps a command's counts and offsets from reaching into its
    // neighbours, and gives it a budget of its own.
    Cv c(p + off, len);
    dir_cmd_cnv_funcs[row].fn(c);
    if (!c.ok()) return c.rc();
  }
  return kCnvOk;
}

int run(uint8_t* p, size_t n, void (*fn)(Cv&)) {
  Cv c(p, n);
  fn(c);
  return c.rc();
}

}  // namespace

uint8_t local_rep() { return std::endian::native == std::endian::little ? kRepLittle : kRepBig; }

int qk_peer_cnv_required(const uint8_t* seg, size_t len, uint8_t* rep) {
  *rep = 0;
  // Must come before the representation byte is read, as a shorter segment may not contain it.
  if (len < kSegHdr) return kCnvMalformed;
  uint8_t r = seg[kSegRepAt] & kRepMask;
  if (r != kRepBig && r != kRepLittle) return kCnvBadRep;
  // On a little-endian host a byte of 2 leaves *rep at 0 and a byte of 1 sets it to 1. *rep is 0
  // after an error too, so the return code has to be checked first.
  if (r != local_rep()) *rep = r;
  return kCnvOk;
}

int qk_convert_peer_pmh(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) {
    c.s32(kSegMsgIdAt);
    c.s64(kSegIncarnAt);
    c.s32(kSegIndexAt);
    for (size_t off : {kSegNumberAt, kSegCountAt, kSegRhOffAt, kSegRhCountAt, kSegRefreshAt})
      c.s16(off);
    c.s32(kSegDataLenAt);
  });
}

// The number of length words is taken from the message and limited only by n. A count of 4 covers
// offsets 16 to 31.
int qk_convert_peer_pmc(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) {
    c.s16(kPcmdClassAt);
    c.s16(kPcmdFlagsAt);
    c.s16(kPcmdHdrLenAt);
    c.s32(kPcmdSlotsAt);
    c.words32(kPcmdLocLenAt, c.c32(kPcmdNLensAt));
  });
}

// Needs at least 36 bytes, since the last word is at 32.
int qk_convert_peer_locinfo(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) {
    for (size_t off : {0, 8, 12, 16, 20, 24, 28, 32}) c.s32(off);
  });
}

int qk_convert_peer_credinfo(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) { c.words32(0, 5); });
}

int qk_convert_peer_prh(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) { c.words32(0, 2); });
}

int qk_convert_peer_prt(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) {
    c.words32(0, 3);
    c.s16(kPrtFlagsAt);
    c.s16(kPrtRedir16At);
    c.s64(kPrtRedir64At);
  });
}

int qk_convert_peer_psr(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) {
    c.words32(0, 4);
    c.s64(kPsrNodeAt);
  });
}

// The two single bytes after the class, at 14 and 15, have no byte order and are left out.
int qk_convert_peer_prr(uint8_t* p, size_t n) {
  return run(p, n, [](Cv& c) {
    c.words32(0, 3);
    c.s16(kRejClassAt);
  });
}

namespace {

// Error arguments: u32 type, 4 bytes, the value (an int in its first four bytes, every other
// argument fills all eight).
void error_args(Cv& c, uint32_t args_off, uint32_t nargs) {
  // With no arguments the offset is ignored, whatever it holds. One or more arguments need a real
  // offset, and more than 8 are refused.
  if (nargs > 8 || (nargs > 0 && args_off == qorp::kNone)) c.fail(kCnvMalformed);
  for (uint32_t i = 0; i < nargs && c.ok(); ++i) {
    size_t a = size_t(args_off) + qorp::kErrArgSize * i;
    uint32_t type = c.c32(a);
    c.s32(a + 4);
    if (type == 0)
      c.s32(a + 8);
    else
      c.s64(a + 8);
  }
}

// A typed value in its 8-byte slot at `slot`: numbers inline, other values in the record's data
// area (null when it has none), their offsets counted from its start.
void slot_value(Cv& c, uint8_t* p, size_t slot, uint32_t type, uint8_t* area, uint32_t area_len) {
  // The value converter gets a bare pointer to the slot, so its 8 bytes are checked here first.
  // The two types without a value return without an error.
  if (!c.fits(slot, 8) || type == QK_NONE || type == QK_UNKNOWN) return;
  if (qk_pmsg_convert_protocol_value_1(qk_data_type_t(type), p + slot, area, area ? area_len : 0) !=
      0)
    c.fail(kCnvMalformed);
}

}  // namespace

int qk_convert_peer_event(uint8_t* p, size_t n) {
  Cv c(p, n);
  c.words32(qorp::kRspLength, qorp::kRspHeadSize / 4);
  uint32_t data_off = qk::get_h32(p + vkevr::kDataOff);
  uint32_t data_len = qk::get_h32(p + vkevr::kDataLen);
  uint32_t args_off = qk::get_h32(p + qorp::kRspArgs);
  uint32_t nargs = qk::get_h32(p + qorp::kRspArgCount);
  c.s32(vkevr::kFlags);
  c.rh(vkevr::kHandle);
  c.s32(vkevr::kClassName);
  c.s32(vkevr::kNodeName);
  c.s64(vkevr::kTimeSec);
  c.s32(vkevr::kTimeUsec);
  uint32_t count = c.c32(vkevr::kCount);
  // An area that does not fit in the record is treated as absent, not as an error; the values are
  // then converted with a null area of length 0.
  bool area = data_off != qorp::kNone && data_off <= n && data_len <= n - data_off;
  for (uint64_t i = 0; i < count && c.ok(); ++i) {
    size_t e = vkevr::kEntries + vkevr::kEntrySize * i;
    c.s32(e + vkevr::kEName);
    c.s32(e + vkevr::kEId);
    uint32_t type = c.c32(e + vkevr::kEType);
    c.s32(e + vkevr::kEZero);
    slot_value(c, p, e + vkevr::kEValue, type, area ? p + data_off : nullptr, data_len);
  }
  error_args(c, args_off, nargs);
  return c.rc();
}

namespace {

// Offsets of the family fields of an answer, as the answering daemon lays them out.
constexpr size_t kAnsHandle = 56, kAnsClass = 76, kAnsWord80 = 80;
// From 80 on, the families lay different fields over the same bytes: a handle count, a plain word
// or a whole handle. The family must be known before anything there is swapped.
constexpr size_t kAnsEnumCount = 80, kAnsEnumHandles = 84;
constexpr size_t kAnsCount = 84, kAnsEntries = 88, kAnsEntry = 24;
constexpr size_t kAnsDefHandle = 80, kAnsDefWord = 100;
constexpr size_t kAnsQevent = 56;

}  // namespace

int qk_convert_peer_answer(uint8_t* p, size_t n) {
  Cv c(p, n);
  c.words32(qorp::kRspLength, qorp::kRspHeadSize / 4);
  // The loads that follow have no bounds check of their own, so the whole head must have been
  // converted first.
  if (!c.ok()) return c.rc();
  uint32_t code = qk::get_h32(p + qorp::kRspCode);
  uint32_t data_off = qk::get_h32(p + qorp::kRspDataOff);
  uint32_t data_len = qk::get_h32(p + qorp::kRspDataLen);
  bool area = data_off != qorp::kNone && data_len != 0 && data_off <= n && data_len <= n - data_off;
  // Stricter than for events: a stated, non-empty data block that runs outside the record fails
  // the whole answer.
  if (data_off != qorp::kNone && data_len != 0 && !area) return kCnvMalformed;
  error_args(c, qk::get_h32(p + qorp::kRspArgs), qk::get_h32(p + qorp::kRspArgCount));
  using qorp::family;
  family f = qorp::family_of(code);
  // Handled apart because its two words sit at 56, where the other families keep the target's
  // handle.
  if (f == family::qevent) {
    c.words32(kAnsQevent, 2);
    return c.rc();
  }
  // Only a filter: a family not listed is refused before the handle is touched. A new family has
  // to be added here, and also in the second switch if it has fields beyond the handle and class
  // name.
  switch (f) {
    case family::enumerate:
    case family::query_select:
    case family::query_handle:
    case family::query_class:
    case family::set_select:
    case family::set_handle:
    case family::set_class:
    case family::define:
    case family::undefine:
    case family::refresh:
    case family::invoke_handle:
    case family::invoke_class:
    case family::online16:
    case family::online:
    case family::offline:
    case family::reset:
      break;
    default:
      return kCnvUnknown;
  }
  c.rh(kAnsHandle);
  c.s32(kAnsClass);
  switch (f) {
    case family::enumerate:
      c.handles(kAnsEnumHandles, c.c32(kAnsEnumCount));
      break;
    case family::query_select:
    case family::query_handle:
    case family::query_class: {
      c.s32(kAnsWord80);
      uint32_t count = c.c32(kAnsCount);
      for (uint64_t i = 0; i < count && c.ok(); ++i) {
        size_t e = kAnsEntries + kAnsEntry * i;
        c.s32(e);
        c.s32(e + 4);
        uint32_t type = c.c32(e + 8);
        c.s32(e + 12);
        slot_value(c, p, e + 16, type, area ? p + data_off : nullptr, data_len);
      }
      break;
    }
    case family::set_select:
    case family::set_handle:
    case family::set_class: {
      c.s32(kAnsWord80);
      uint32_t count = c.c32(kAnsCount);
      for (uint64_t i = 0; i < count && c.ok(); ++i) {
        size_t e = kAnsEntries + kAnsEntry * i;
        // The 24-byte entry ends with its argument count and their offset. That offset counts from
        // the start of the record, not from the entry.
        c.words32(e, 4);  // name, error number, message, error-capture id
        uint32_t argc = c.c32(e + 16);
        uint32_t args_at = c.c32(e + 20);
        error_args(c, args_at, argc);
      }
      break;
    }
    case family::define:
    case family::undefine:
      c.rh(kAnsDefHandle);
      c.s32(kAnsDefWord);
      break;
    case family::invoke_handle:
    case family::invoke_class:
      c.s32(kAnsWord80);
      if (area && c.ok()) {
        // The result is one structured-data value whose container opens the data block.
        uint8_t slot[8];
        qk::put_h32(slot, 0);
        // The slot is made up locally but must look as if it came from the sender, because the
        // value converter swaps it back. A length of 0x20 is stored as 0x20000000; the offset of 0
        // reads the same in either order.
        qk::put_h32(slot + 4, qk::bswap32(data_len));
        if (qk_pmsg_convert_protocol_value_1(QK_SD_PTR, slot, p + data_off, data_len) != 0)
          c.fail(kCnvMalformed);
      }
      break;
    default:
      break;
  }
  return c.rc();
}

int qk_convert_peer_rh(uint8_t* p, size_t n, uint32_t count) {
  Cv c(p, n);
  c.handles(0, count);
  return c.rc();
}

// The count comes from the caller and must already be in local order, since nothing here swaps it.
int qk_convert_peer_pmr(uint8_t* p, size_t n, uint32_t count) {
  Cv c(p, n);
  for (uint64_t i = 0; i < count && c.ok(); ++i) {
    size_t e = kRhEntry * i;
    c.rh(e);
    c.s16(e + kRhEntrySlotAt);
    c.s16(e + kRhEntryFlagsAt);
  }
  return c.rc();
}

int qk_convert_peer_commands(uint8_t* p, size_t n, uint8_t kind) {
  // Must precede the table test, where the null entry for kind 4 would answer kCnvUnknown.
  if (kind == 4) return convert_cmd_group(p, n);
  // The bound is tested before the row is read. Kinds 3 and 9 convert here although
  // peer_kind_accepted refuses them, so acceptance has to be decided elsewhere.
  if (kind >= kIndRows || ind_cmd_cnv_funcs[kind].kind != kind || !ind_cmd_cnv_funcs[kind].fn)
    return kCnvUnknown;
  return run(p, n, ind_cmd_cnv_funcs[kind].fn);
}

int convert_peer_value(uint8_t* buf, size_t n, size_t slot, uint32_t type, size_t base) {
  Cv c(buf, n);
  c.value(slot, type, base, 0);
  return c.rc();
}

}  // namespace peer
