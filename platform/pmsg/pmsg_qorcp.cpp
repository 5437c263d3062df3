// Client protocol messages: byte order of headers, the layouts of command records by family,
// their conversion and their structural check.
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/pmsg_internal.h"
#include "platform/pmsg/qorp.h"

namespace qorp {

// Converts and checks client protocol messages. family_of maps a command code to a record layout,
// and RecordWalker follows that layout field by field, either swapping each word before reading it
// or only reading. For a message in the other byte order the caller converts the header first,
// then the records, because the record offsets are read from the converted header. Values held by
// pointer are passed to one ValueWalker for each record's argument block.
family family_of(uint32_t code) {
  switch (code) {
    case kCmdStartSession:
      return family::start;
    case kCmdAuthenticate:
      return family::authenticate;
    case kCmdVersion:
      return family::version;
    case kCmdMethods:
      return family::methods;
    case kCmdSessionInfo:
      return family::session_info;
    case kCmdProtect:
      return family::protect;
    case kCmdRegEventSelect:
      return family::reg_select;
    case kCmdRegEventHandle:
      return family::reg_handle;
    case kCmdRegClassEvent:
      return family::reg_class;
    case kCmdUnregEvent:
      return family::unreg;
    case kCmdQueryEvent:
      return family::qevent;
    case kCmdEnumerate:
      return family::enumerate;
    case kCmdQueryPSelect:
    case kCmdQueryDSelect:
      return family::query_select;
    case kCmdQueryPHandle:
    case kCmdQueryDHandle:
      return family::query_handle;
    case kCmdClassQueryP:
    case kCmdClassQueryD:
      return family::query_class;
    case kCmdQdefClass:
    case kCmdQdefPAttr:
    case kCmdQdefDAttr:
    case kCmdQdefSd:
    case kCmdQdefVv:
    case kCmdQdefAction:
      return family::qdef;
    case kCmdValidateHandles:
      return family::validate_handles;
    case kCmdDefine:
      return family::define;
    case kCmdUndefine:
      return family::undefine;
    case kCmdRefresh:
      return family::refresh;
    case kCmdSetSelect:
      return family::set_select;
    case kCmdSetHandle:
      return family::set_handle;
    case kCmdClassSet:
      return family::set_class;
    // Both codes share a layout up to the node list; run() looks at the code again to tell them
    // apart.
    case kCmdInvokeV16:
    case kCmdInvoke:
      return family::invoke_handle;
    case kCmdClassInvokeV16:
    case kCmdClassInvoke:
      return family::invoke_class;
    case kCmdOnlineV16:
      return family::online16;
    case kCmdOnline:
      return family::online;
    case kCmdOfflineV16:
    case kCmdOffline:
      return family::offline;
    case kCmdReset:
      return family::reset;
    default:
      return family::none;
  }
}

}  // namespace qorp

namespace {

using qorp::family;
// The all-ones offset means "nothing here", for strings, blocks and pointer values alike.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Walks one command record by its family's layout. In swap mode each field is converted before
// it is read; in check mode nothing is written.
class RecordWalker {
 public:
  RecordWalker(uint8_t* rec, uint32_t len, bool swap) : rec_(rec), len_(len), swap_(swap) {}

  const char* why = nullptr;

  // Call it once per object: in swap mode a second pass would turn the words back to the sender's
  // order. False means the record is refused and why holds the reason.
  bool run() {
    // Twelve bytes cover the length, code and id words, the part that even an unknown command must
    // have.
    if (len_ < 12) return fail("record shorter than its head");
    // The head words; the code word decides the rest.
    uint32_t code;
    if (!word(qorp::kCmdLength) || !word(qorp::kCmdCode, &code) || !word(qorp::kCmdId))
      return false;
    family f = qorp::family_of(code);
    if (f == family::none) return true;  // admission refuses it; nothing more to read
    if (len_ < qorp::kCmdHeadSize) return fail("record shorter than its head");
    for (size_t off : {qorp::kCmdWord3, qorp::kCmdRegId, size_t(28)})
      if (!word(off)) return false;
    // Every family's head names an argument block (or none); its bounds are checked for all,
    // its content by the families that carry one.
    if (!blob(qorp::kCmdArgOff, qorp::kCmdArgLen, &arg_off_, &arg_len_)) return false;
    switch (f) {
      case family::start:
        return start();
      case family::authenticate:
        return need(qorp::kAuthEnd) && blob(qorp::kAuthTokenOff, qorp::kAuthTokenLen);
      case family::version: {
        uint32_t n;
        if (!need(qorp::kVerMin) || !locale(qorp::kVerLocaleOff, qorp::kVerLocaleLen) ||
            !word(qorp::kVerCount, &n))
          return false;
        if (n > (len_ - qorp::kVerList) / 4) return fail("version list beyond the record");
        for (uint32_t i = 0; i < n; ++i)
          if (!word(qorp::kVerList + 4 * i)) return false;
        return true;
      }
      case family::methods:
        return need(qorp::kMethEnd) && blob(qorp::kMethOff, qorp::kMethLen);
      case family::session_info:
        return need(qorp::kInfoEnd) && info(true);
      case family::protect:
        return need(qorp::kProtEnd) && word(qorp::kProtWant);
      case family::reg_select:
      case family::reg_class:
        return need(qorp::kRegNames) && target_class() && reg_fields();
      case family::reg_handle:
        return need(qorp::kRegNames) && handle(qorp::kCmdTarget) && reg_fields();
      case family::unreg:
      case family::qevent:
        // These two have no fields beyond the common head, which has been converted and bounded
        // above.
        return true;
      case family::enumerate:
        return need(40) && target_class();
      case family::query_select:
      case family::query_class:
        return need(qorp::kQryNames) && target_class() && strlist(qorp::kQryCount, qorp::kQryNames);
      case family::query_handle:
        return need(qorp::kQryNames) && handle(qorp::kCmdTarget) &&
               strlist(qorp::kQryCount, qorp::kQryNames);
      case family::qdef:
        return need(qorp::kQdefNames) && word(qorp::kQdefOptions) && str(qorp::kQdefClass) &&
               word(qorp::kQdefSelector) && word(44) && strlist(qorp::kQdefCount, qorp::kQdefNames);
      case family::validate_handles:
        return need(qorp::kValHandles) && handles(qorp::kValCount, qorp::kValHandles);
      case family::define:
        // args() has to come before avlist(), which needs the walker that args() sets up for the
        // pointer values.
        return need(qorp::kDefEntries) && args(true) && word(qorp::kDefWord32) &&
               word(qorp::kDefWord36) && str(qorp::kDefClass) &&
               avlist(qorp::kDefCount, qorp::kDefEntries);
      case family::undefine:
        return need(64) && args(true) && handle(qorp::kUndefHandle) && word(qorp::kUndefWord56) &&
               word(qorp::kUndefWord60);
      case family::refresh:
        return need(36) && str(qorp::kRefreshClass);
      case family::set_select:
      case family::set_class:
        // Here the block does not begin with structured data, so its content is reached only
        // through the attribute entries.
        return need(qorp::kSetEntries) && args(false) && target_class() &&
               avlist(qorp::kSetCount, qorp::kSetEntries);
      case family::set_handle:
        return need(qorp::kSetEntries) && args(false) && handle(qorp::kCmdTarget) &&
               avlist(qorp::kSetCount, qorp::kSetEntries);
      case family::invoke_handle:
      case family::invoke_class: {
        // The V16 form ends at byte 64 and has no node list; the newer one must be long enough for
        // the list's start, even when the list is empty.
        bool v16 = code == qorp::kCmdInvokeV16 || code == qorp::kCmdClassInvokeV16;
        if (!need(v16 ? 64 : qorp::kActNodes) || !args(true)) return false;
        // A handle record names one target by its handle, a class record by class name and
        // selection string.
        if (f == family::invoke_handle ? !handle(qorp::kCmdTarget) : !target_class()) return false;
        if (!str(qorp::kActName) || !word(qorp::kActWord56) || !word(qorp::kActWord60))
          return false;
        return v16 || strlist(qorp::kActNodeCount, qorp::kActNodes);
      }
      case family::online16:
        return need(56) && args(true) && handle(qorp::kCtlHandle) && word(qorp::kOnline16Node);
      case family::online:
        return need(qorp::kOnlineNodes) && args(true) && handle(qorp::kCtlHandle) &&
               word(qorp::kCtlWord56) && word(qorp::kCtlWord60) &&
               strlist(qorp::kOnlineNodeCount, qorp::kOnlineNodes);
      case family::offline:
        return need(64) && args(true) && handle(qorp::kCtlHandle) && word(qorp::kOfflineOpts) &&
               word(qorp::kCtlWord56) && word(qorp::kCtlWord60);
      case family::reset:
        return need(64) && args(true) && handle(qorp::kCtlHandle) && word(qorp::kCtlWord56) &&
               word(qorp::kCtlWord60);
      case family::none:
        break;
    }
    return true;
  }

 private:
  // The first reason wins, so the check nearest to the fault is the one reported. The texts are
  // literals, so the pointer stays valid after the walker is gone.
  bool fail(const char* w) {
    if (!why) why = w;
    return false;
  }
  // A minimum, not an exact size: strings, lists and blocks may follow the fixed fields.
  bool need(size_t n) { return len_ >= n || fail("record shorter than its fields"); }

  // The order is bounds, swap, read, so the value handed back is in host order in both modes. In
  // swap mode each word may pass through here only once, since a second swap undoes the first.
  bool word(size_t off, uint32_t* v = nullptr) {
    if (off + 4 > len_) return fail("field beyond the record");
    if (swap_) qk::put_h32(rec_ + off, qk::bswap32(qk::get_h32(rec_ + off)));
    if (v) *v = qk::get_h32(rec_ + off);
    return true;
  }
  bool half(size_t off) {
    if (off + 2 > len_) return fail("field beyond the record");
    if (swap_) qk::put_h16(rec_ + off, qk::bswap16(qk::get_h16(rec_ + off)));
    return true;
  }
  // A string offset: all-ones, or a text that ends inside the record.
  bool str(size_t off) {
    uint32_t v;
    if (!word(off, &v)) return false;
    if (v == kNone) return true;
    // With a record of 64 bytes and offset 60, the NUL must be among bytes 60 to 63. Offset 64 is
    // refused before memchr is called.
    if (v >= len_ || !std::memchr(rec_ + v, 0, len_ - v)) return fail("string beyond the record");
    return true;
  }
  bool target_class() { return str(qorp::kCmdClass) && str(qorp::kCmdSelect); }
  bool handle(size_t off) {
    if (off + qorp::kHandleSize > len_) return fail("handle beyond the record");
    // The first four bytes are two halfwords; swapping them as one word would also exchange the
    // two.
    if (!half(off) || !half(off + 2)) return false;
    for (int i = 0; i < 4; ++i)
      if (!word(off + 4 + 4 * size_t(i))) return false;
    return true;
  }
  bool strlist(size_t count_off, size_t list_off) {
    uint32_t n;
    if (!word(count_off, &n)) return false;
    // Dividing the room avoids an overflow: a count of 0x40000001 times 4 would wrap to 4 in 32
    // bits and seem to fit. The first test keeps the subtraction from wrapping.
    if (list_off > len_ || n > (len_ - list_off) / 4) return fail("name list beyond the record");
    for (uint32_t i = 0; i < n; ++i)
      if (!str(list_off + 4 * i)) return false;
    return true;
  }
  bool handles(size_t count_off, size_t list_off) {
    uint32_t n;
    if (!word(count_off, &n)) return false;
    if (list_off > len_ || n > (len_ - list_off) / qorp::kHandleSize)
      return fail("handle list beyond the record");
    for (uint32_t i = 0; i < n; ++i)
      if (!handle(list_off + qorp::kHandleSize * i)) return false;
    return true;
  }
  // Offset and length of opaque bytes (all-ones offset: none).
  bool blob(size_t off_field, size_t len_field, uint32_t* off = nullptr, uint32_t* len = nullptr) {
    uint32_t o, l;
    if (!word(off_field, &o) || !word(len_field, &l)) return false;
    // For an absent block the length is not checked, so callers must look at the offset before
    // using the length.
    if (o != kNone && !qk::in_bounds(o, l, len_)) return fail("block beyond the record");
    if (off) *off = o;
    if (len) *len = l;
    return true;
  }
  bool locale(size_t off_field, size_t len_field) {
    uint32_t o, l;
    if (!blob(off_field, len_field, &o, &l)) return false;
    if (o == kNone || l == 0) return true;
    // The two words at the start of the block are swapped below, so they must lie inside it.
    if (l < 8) return fail("locale block too short");
    if (o % 4 != 0) return fail("locale block not aligned");
    uint8_t* p = rec_ + o;
    // Only the length and version words depend on byte order; the texts after them are bytes.
    if (swap_) {
      qk::put_h32(p, qk::bswap32(qk::get_h32(p)));
      qk::put_h32(p + 4, qk::bswap32(qk::get_h32(p + 4)));
    }
    // The block's own content is checked where it is used, so that a bad locale name falls back
    // to the daemon's own locale instead of refusing the connection.
    return true;
  }
  bool info(bool check_name) {
    for (size_t off = qorp::kInfoPid; off < qorp::kInfoEnd; off += 4) {
      if (off == qorp::kInfoName) {
        // With check_name false the word is still converted, but the offset is not followed, so a
        // meaningless value there does not refuse the record.
        if (check_name ? !str(off) : !word(off)) return false;
      } else if (!word(off)) {
        return false;
      }
    }
    return true;
  }
  bool start() {
    if (!need(qorp::kStartEnd) || !locale(qorp::kStartLocaleOff, qorp::kStartLocaleLen) ||
        !blob(qorp::kStartMethodsOff, qorp::kStartMethodsLen))
      return false;
    // The flags word is the head's third word, which run() has already put in host order:
    // converting it again here would hand a big-endian sender's flags back as they arrived.
    static_assert(qorp::kStartFlags == qorp::kCmdWord3);
    const uint32_t flags = qk::get_h32(rec_ + qorp::kStartFlags);
    // The session information is read only from a client that does not negotiate.
    return info(!(flags & qorp::kStartNegotiate));
  }
  bool reg_fields() {
    return word(qorp::kRegOptions) && str(qorp::kRegExpr) && str(qorp::kRegRearm) &&
           strlist(qorp::kRegCount, qorp::kRegNames);
  }
  // The argument block: a value region; with `sd` it begins with a structured-data value.
  bool args(bool sd) {
    uint32_t o = arg_off_, l = arg_len_;
    if (o == kNone || l == 0) {
      region_ = nullptr;
      region_len_ = 0;
      return true;
    }
    // Values in the region are aligned to 8 bytes counted from its start, so the start has to be
    // aligned within the record too.
    if (o % 8 != 0) return fail("argument block not aligned");
    region_ = rec_ + o;
    region_len_ = l;
    walker_.emplace(region_, region_len_, swap_);
    if (!sd) return true;
    // The record has no slot for this value, so one is made up: offset 0 and the whole block as
    // its length.
    uint8_t slot[8];
    qk::put_h32(slot, 0);
    qk::put_h32(slot + 4, l);
    // The synthetic slot is built in host order; the walker converts only what the region holds
    // (it would swap the slot's words too, so it gets them pre-swapped in swap mode).
    if (swap_) {
      qk::put_h32(slot, qk::bswap32(qk::get_h32(slot)));
      qk::put_h32(slot + 4, qk::bswap32(qk::get_h32(slot + 4)));
    }
    if (!walker_->walk(QK_SD_PTR, slot, 0, l, 0)) return fail("bad structured data argument");
    return true;
  }
  bool avlist(size_t count_off, size_t list_off) {
    uint32_t n;
    if (!word(count_off, &n)) return false;
    if (list_off > len_ || n > (len_ - list_off) / qorp::kAvSize)
      return fail("attribute values beyond the record");
    for (uint32_t i = 0; i < n; ++i) {
      // Each entry is name offset, a word, type, a word and then the 8-byte value slot.
      size_t e = list_off + qorp::kAvSize * i;
      uint32_t type;
      if (!str(e + qorp::kAvName) || !word(e + 4) || !word(e + qorp::kAvType, &type) ||
          !word(e + 12))
        return false;
      uint8_t* slot = rec_ + e + qorp::kAvValue;
      // The type is checked before it decides how the slot is read, since a wrong guess would swap
      // the wrong number of bytes.
      if (!cu_dtc_valid_1(int(type)) || type == QK_UNKNOWN) return fail("bad value type");
      if (!cu_dtc_is_pointer_1(int(type))) {
        if (swap_) {
          // A 64-bit number is swapped as one unit of eight bytes. Other inline types occupy only
          // the first four, so the rest of the slot is left alone.
          if (type == QK_INT64 || type == QK_UINT64 || type == QK_FLOAT64)
            qk::put_h64(slot, qk::bswap64(qk::get_h64(slot)));
          else
            qk::put_h32(slot, qk::bswap32(qk::get_h32(slot)));
        }
        continue;
      }
      // A pointer value lives in the argument block; the walker converts and checks its slot
      // (here, in the record) and its data (in the block).
      if (!walker_) {
        if (swap_) {
          qk::put_h32(slot, qk::bswap32(qk::get_h32(slot)));
          qk::put_h32(slot + 4, qk::bswap32(qk::get_h32(slot + 4)));
        }
        // Null is written as offset all-ones and length 0, the one pointer value that needs no
        // block. The slot is swapped first so that the comparison is in host order.
        if (qk::get_h32(slot) != kNone || qk::get_h32(slot + 4) != 0)
          return fail("value without an argument block");
        continue;
      }
      // One walker serves all entries, so it also notices when two of them claim the same
      // container, which would otherwise be converted twice.
      if (!walker_->walk(int(type), slot, 0, region_len_, 0)) return fail("bad attribute value");
    }
    return true;
  }

  uint8_t* rec_;
  uint32_t len_;
  bool swap_;
  uint8_t* region_ = nullptr;
  uint32_t region_len_ = 0;
  uint32_t arg_off_ = kNone;
  uint32_t arg_len_ = 0;
  // Empty until args() finds a block, because the region's address and length are known only then.
  std::optional<pmsg_detail::ValueWalker> walker_;
};

}  // namespace

extern "C" {

int qk_pmsg_qorcp_swapped_1(const uint8_t* hdr) {
  if (!hdr) return 0;
  uint32_t m = qk::get_h32(hdr + qorp::kHdrMagic);
  // A word that reads as the magic in neither order gives 0, the same as a matching one, so 0 does
  // not show that the header is valid.
  return m != qorp::kMagic && qk::bswap32(m) == qorp::kMagic ? 1 : 0;
}

int qk_pmsg_convert_qorcp_hdr_1(uint8_t* hdr, uint32_t hdr_len, uint32_t count) {
  if (!hdr || hdr_len < qorp::kHdrOffsets) return QK_PMSG_EINVAL;
  // The count comes from the caller, in host order, because the one in the header is still
  // unswapped here. The test precedes the first swap, so a refused header is unchanged.
  if (count > (hdr_len - qorp::kHdrOffsets) / 4) return QK_PMSG_EFORMAT;
  auto sw32 = [&](size_t off) { qk::put_h32(hdr + off, qk::bswap32(qk::get_h32(hdr + off))); };
  auto sw16 = [&](size_t off) { qk::put_h16(hdr + off, qk::bswap16(qk::get_h16(hdr + off))); };
  sw32(qorp::kHdrMagic);
  sw16(qorp::kHdrMark);
  sw16(qorp::kHdrFlags);
  sw32(qorp::kHdrSeq);
  sw32(qorp::kHdrLen);
  sw32(qorp::kHdrCount);
  for (uint32_t i = 0; i < count; ++i) sw32(qorp::kHdrOffsets + 4 * i);
  return 0;
}

int qk_pmsg_convert_qorcp_cmds_1(uint8_t* msg, uint32_t len) {
  if (!msg || len < qorp::kHdrMin) return QK_PMSG_EINVAL;
  uint32_t count = qk::get_h32(msg + qorp::kHdrCount);
  if (count > (len - qorp::kHdrOffsets) / 4) return QK_PMSG_EFORMAT;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t off = qk::get_h32(msg + qorp::kHdrOffsets + 4 * i);
    // The first comparison keeps len - off from wrapping; the second leaves room for a record's
    // head.
    if (off >= len || len - off < 12) return QK_PMSG_EFORMAT;
    // The length is swapped in a copy only. The walker converts the word in place later, and doing
    // it here as well would restore the sender's order.
    uint32_t rlen = qk::bswap32(qk::get_h32(msg + off));
    if (rlen < 12 || !qk::in_bounds(off, rlen, len)) return QK_PMSG_EFORMAT;
    RecordWalker w(msg + off, rlen, true);
    // Earlier records stay converted, so after a failure the message is in mixed byte order and
    // must not be converted again.
    if (!w.run()) return QK_PMSG_EFORMAT;
  }
  return 0;
}

int qk_pmsg_check_qorcp_cmd_1(const uint8_t* rec, uint32_t len, char* why, size_t why_size) {
  if (!rec) return QK_PMSG_EINVAL;
  // The record's own length must equal the bytes given, not just fit in them: with 64 bytes, a
  // length word of 60 is refused.
  if (len < 12 || qk::get_h32(rec) != len) {
    if (why && why_size) std::snprintf(why, why_size, "record length does not match");
    return QK_PMSG_EFORMAT;
  }
  // The cast only satisfies the walker's shared constructor; with swap false the record is not
  // written to.
  RecordWalker w(const_cast<uint8_t*>(rec), len, false);
  if (w.run()) return 0;
  // snprintf cuts the reason to the buffer's size and still ends it with a NUL.
  if (why && why_size) std::snprintf(why, why_size, "%s", w.why ? w.why : "bad record");
  return QK_PMSG_EFORMAT;
}

}  // extern "C"
