// The message library: typed values in protocol form (round trips, byte-order conversion,
// malformed regions), the structural check and conversion of command records, locale blocks.
#include "platform/pmsg/pmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_types.h"
#include "platform/pmsg/qorp.h"

namespace {

// Builds a value into a fresh region; the slot is returned in `slot`.
std::vector<uint8_t> build(qk_data_type_t t, const qk_value_t& v, uint8_t slot[8]) {
  // Sizes the value first, then builds into a region of exactly that many bytes, so any caller of
  // this helper also tests that the sizing and building passes agree. An inline or null value
  // sizes to 0 and the returned region is empty.
  uint32_t size = 0;
  EXPECT_EQ(qk_pmsg_size_conv_protocol_value_1(t, &v, &size), 0);
  // The fill is non-zero so that a byte the builder leaves unwritten does not pass for a zero it
  // wrote.
  std::vector<uint8_t> r(size, 0xEE);
  uint32_t used = 0;
  EXPECT_EQ(qk_pmsg_build_conv_protocol_value_1(t, &v, r.data(), size, 0, slot, &used), 0);
  EXPECT_EQ(used, size);
  return r;
}

// A structured data value of every pointer and number type, nested.
struct Sample {
  // Owns the whole tree below it. A copied Sample would share the pointer and both destructors
  // would free it, so keep it a local that is never copied.
  qk_value_t v{};
  Sample() {
    qk_structured_data_t* inner = cu_new_sd_1(2);
    inner->elements[0].data_type = QK_CHAR_PTR;
    inner->elements[0].value.ptr_char = strdup("inner");
    inner->elements[1].data_type = QK_INT64;
    inner->elements[1].value.val_int64 = -5;
    qk_array_t* names = cu_new_array_1(QK_CHAR_PTR_ARRAY, 2);
    names->elements[0].ptr_char = strdup("a");
    // An empty string is not a null one: null travels as an all-ones offset with length 0, while
    // this one must come back as a real pointer to "".
    names->elements[1].ptr_char = strdup("");
    qk_array_t* nums = cu_new_array_1(QK_UINT32_ARRAY, 3);
    // The values 0x10000 to 0x10002 change when their bytes are swapped (0x10000 becomes
    // 0x00000100), so a missed conversion shows.
    for (uint32_t i = 0; i < 3; ++i) nums->elements[i].val_uint32 = 0x10000 + i;
    // The element positions matter: MalformedRegionsAreRefused reaches elements 4, 5 and 6 by
    // index. Reordering them means changing the offsets there as well.
    qk_structured_data_t* sd = cu_new_sd_1(7);
    auto set = [&](int i, qk_data_type_t t, qk_value_t x) {
      sd->elements[i].data_type = t;
      sd->elements[i].value = x;
    };
    qk_value_t x;
    x.val_uint32 = 0xDEADBEEF;
    set(0, QK_UINT32, x);
    x.val_float64 = 2.5;
    set(1, QK_FLOAT64, x);
    x.ptr_binary = cu_new_binary_1("\x01\x02\x03", 3);
    set(2, QK_BINARY_PTR, x);
    auto* h = static_cast<qk_resource_handle_t*>(malloc(sizeof(qk_resource_handle_t)));
    *h = qk_resource_handle_t{0x4064, 0x0001, {1, 2, 3, 4}};
    x.ptr_rsrc_handle = h;
    set(3, QK_RSRC_HANDLE_PTR, x);
    x.ptr_sd = inner;
    set(4, QK_SD_PTR, x);
    x.ptr_array = names;
    set(5, QK_CHAR_PTR_ARRAY, x);
    x.ptr_array = nums;
    set(6, QK_UINT32_ARRAY, x);
    v.ptr_sd = sd;
  }
  ~Sample() { cu_free_value_1(QK_SD_PTR, &v); }
};

TEST(ProtocolValues, RoundTripKeepsEveryTypeAndNesting) {
  Sample s;
  uint8_t slot[8];
  std::vector<uint8_t> r = build(QK_SD_PTR, s.v, slot);
  EXPECT_EQ(r.size() % 8, 0u);
  EXPECT_EQ(qk_pmsg_check_protocol_value_1(QK_SD_PTR, slot, r.data(), uint32_t(r.size())), 0);
  // The parsed value is a second tree, independent of the sample, and needs its own release below.
  qk_value_t out{};
  ASSERT_EQ(qk_pmsg_parse_protocol_value_1(QK_SD_PTR, slot, r.data(), uint32_t(r.size()), &out), 0);
  EXPECT_TRUE(cu_values_equal_1(QK_SD_PTR, &s.v, &out));
  cu_free_value_1(QK_SD_PTR, &out);
}

TEST(ProtocolValues, InlineAndNullValues) {
  struct {
    qk_data_type_t t;
    qk_value_t v;
    std::vector<uint8_t> slot;
  } cases[] = {
      {QK_INT32, {.val_int32 = -2}, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {QK_UINT64, {.val_uint64 = 0x0102030405060708}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {QK_NONE, {.val_uint64 = 99}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {QK_CHAR_PTR, {.ptr = nullptr}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  // The expected slots are little-endian images: -2 is 0xFFFFFFFE and gives FE FF FF FF, then four
  // zero bytes. QK_NONE must drop the 99 it was given and write zeros. None of these values needs
  // a region, so the check has to accept a null region of size 0.
  for (auto& c : cases) {
    uint8_t slot[8];
    std::vector<uint8_t> r = build(c.t, c.v, slot);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(std::vector<uint8_t>(slot, slot + 8), c.slot) << c.t;
    EXPECT_EQ(qk_pmsg_check_protocol_value_1(c.t, slot, nullptr, 0), 0);
  }
}

// What a big-endian sender writes: the little-endian image with every word of slots and
// containers swapped (counts read before they are swapped).
void to_big(int t, uint8_t* slot, std::vector<uint8_t>& r) {
  // Swaps one word in place. The function applies it once to each word it visits, since a second
  // swap would restore the original order.
  auto sw32 = [](uint8_t* p) { qk::put_h32(p, qk::bswap32(qk::get_h32(p))); };
  // Scalars sit in the slot itself. The 64-bit types are reversed as one unit, as two separate
  // word swaps would leave the halves in the wrong places; the narrower types use just the first
  // four bytes.
  if (!cu_dtc_is_pointer_1(t)) {
    if (t == QK_INT64 || t == QK_UINT64 || t == QK_FLOAT64)
      qk::put_h64(slot, qk::bswap64(qk::get_h64(slot)));
    else if (t != QK_NONE)
      sw32(slot);
    return;
  }
  // The offset has to be read before the slot is swapped, or it would no longer lead to the
  // container. It counts from the start of the region, at any nesting depth.
  uint32_t off = qk::get_h32(slot);
  sw32(slot);
  sw32(slot + 4);
  if (off == 0xFFFFFFFF) return;
  uint8_t* p = r.data() + off;
  // A resource handle is two 16-bit fields followed by four 32-bit words, 20 bytes in all, so its
  // first four bytes must not be swapped as one word.
  if (t == QK_RSRC_HANDLE_PTR) {
    qk::put_h16(p, qk::bswap16(qk::get_h16(p)));
    qk::put_h16(p + 2, qk::bswap16(qk::get_h16(p + 2)));
    for (int i = 0; i < 4; ++i) sw32(p + 4 + 4 * i);
    return;
  }
  // Strings and binaries are plain bytes without an order, so swapping their slot was enough.
  if (t != QK_SD_PTR && !cu_dtc_is_array_1(t)) return;
  uint32_t n = qk::get_h32(p);
  sw32(p);
  sw32(p + 4);
  for (uint32_t i = 0; i < n; ++i) {
    // Elements of structured data take 16 bytes: the type at 0 and the value slot at 8. The type
    // is read before its swap because the recursion needs it in readable form.
    if (t == QK_SD_PTR) {
      uint8_t* e = p + 8 + 16 * i;
      int et = int(qk::get_h32(e));
      sw32(e);
      sw32(e + 4);
      to_big(et, e + 8, r);
    } else {
      // Array slots are 8 bytes and carry no type of their own, so the element type comes from the
      // array's type.
      to_big(cu_dtc_base_types_1[t], p + 8 + 8 * i, r);
    }
  }
}

TEST(ProtocolValues, ConversionFromTheOtherByteOrder) {
  Sample s;
  uint8_t slot[8];
  std::vector<uint8_t> little = build(QK_SD_PTR, s.v, slot);
  std::vector<uint8_t> big = little;
  uint8_t bslot[8];
  std::memcpy(bslot, slot, 8);
  to_big(QK_SD_PTR, bslot, big);
  // Without this the test could pass with a to_big that changes nothing.
  ASSERT_NE(big, little);
  ASSERT_EQ(qk_pmsg_convert_protocol_value_1(QK_SD_PTR, bslot, big.data(), uint32_t(big.size())),
            0);
  EXPECT_EQ(big, little);
  EXPECT_EQ(std::vector<uint8_t>(bslot, bslot + 8), std::vector<uint8_t>(slot, slot + 8));
  // The little-endian image read as the other order has counts no container can hold.
  std::vector<uint8_t> again = little;
  // The sample's outer count of 7, for instance, reads as 0x07000000 when swapped, about 117
  // million elements.
  uint8_t aslot[8];
  std::memcpy(aslot, slot, 8);
  EXPECT_EQ(
      qk_pmsg_convert_protocol_value_1(QK_SD_PTR, aslot, again.data(), uint32_t(again.size())),
      QK_PMSG_EFORMAT);
}

TEST(ProtocolValues, MalformedRegionsAreRefused) {
  Sample s;
  uint8_t slot[8];
  std::vector<uint8_t> good = build(QK_SD_PTR, s.v, slot);
  uint32_t n = uint32_t(good.size());
  // The spoilers rely on the outer container being at region offset 0: the count at 0, element i
  // at 8 + 16i and its slot 8 bytes further. Element 4 thus starts at 72 with its slot at 80,
  // element 5 at 88 with its slot at 96.
  struct {
    const char* what;
    void (*spoil)(std::vector<uint8_t>& r, uint8_t* slot);
  } cases[] = {
      {"slot beyond the region",
       [](std::vector<uint8_t>& r, uint8_t* sl) { qk::put_h32(sl + 4, uint32_t(r.size()) + 8); }},
      {"count beyond the container",
       [](std::vector<uint8_t>& r, uint8_t*) { qk::put_h32(r.data(), 1000000); }},
      {"unknown element type",
       [](std::vector<uint8_t>& r, uint8_t*) { qk::put_h32(r.data() + 8, 23); }},
      {"string without its NUL",
       [](std::vector<uint8_t>& r, uint8_t*) {
         // element 4 is the inner structured data; its first element is "inner"
         for (size_t i = 0; i + 6 <= r.size(); ++i)
           if (std::memcmp(r.data() + i, "inner", 6) == 0) r[i + 5] = 'x';
       }},
      {"container claimed twice",
       [](std::vector<uint8_t>& r, uint8_t*) {
         // element 5 (the name array) points at element 4's container
         uint8_t* e4 = r.data() + 8 + 16 * 4 + 8;
         uint8_t* e5 = r.data() + 8 + 16 * 5 + 8;
         std::memcpy(e5, e4, 8);
         // The type is changed along with the slot so that it matches the container it now points
         // at; the double claim is then the one thing left wrong.
         qk::put_h32(r.data() + 8 + 16 * 5, QK_SD_PTR);
       }},
      {"array of another element type",
       [](std::vector<uint8_t>& r, uint8_t*) {
         uint8_t* e6 = r.data() + 8 + 16 * 6 + 8;
         uint32_t off = qk::get_h32(e6);
         // The type word of an array is at 4, after the count. QK_INT32 has the same width as the
         // QK_UINT32 it replaces, so the sizes still fit and the refusal has to come from
         // comparing types.
         qk::put_h32(r.data() + off + 4, QK_INT32);
       }},
  };
  for (auto& c : cases) {
    // Region and slot are copied afresh for each case, so one spoiler's damage does not reach the
    // next.
    std::vector<uint8_t> r = good;
    uint8_t sl[8];
    std::memcpy(sl, slot, 8);
    c.spoil(r, sl);
    EXPECT_EQ(qk_pmsg_check_protocol_value_1(QK_SD_PTR, sl, r.data(), n), QK_PMSG_EFORMAT)
        << c.what;
    qk_value_t out{};
    // Parsing is tried although the check has already failed: it must refuse the region by itself,
    // not depend on a caller having run the check.
    EXPECT_EQ(qk_pmsg_parse_protocol_value_1(QK_SD_PTR, sl, r.data(), n, &out), QK_PMSG_EFORMAT)
        << c.what;
  }
}

TEST(ProtocolValues, NestingDeeperThanTheLimitIsRefused) {
  // Structured data nested QK_PMSG_MAX_DEPTH + 1 deep cannot be sized or built.
  qk_value_t v{};
  // The empty innermost level counts too: with a limit of 2, the loop would wrap it twice and give
  // three levels.
  v.ptr_sd = cu_new_sd_1(0);
  for (int i = 0; i < QK_PMSG_MAX_DEPTH; ++i) {
    qk_structured_data_t* outer = cu_new_sd_1(1);
    outer->elements[0].data_type = QK_SD_PTR;
    // The outer level takes over the pointer and v moves on to the new outermost one, so the
    // single release at the end covers the chain.
    outer->elements[0].value = v;
    v.ptr_sd = outer;
  }
  uint32_t size;
  EXPECT_EQ(qk_pmsg_size_conv_protocol_value_1(QK_SD_PTR, &v, &size), QK_PMSG_EINVAL);
  cu_free_value_1(QK_SD_PTR, &v);
}

// ---- command records ----------------------------------------------------------------------------

std::vector<uint8_t> record(uint32_t code, std::vector<uint32_t> words, const std::string& tail) {
  // The first two words are placeholders, overwritten below with length and code, so `words` needs
  // at least two entries. The tail starts at 4 times the word count: ten words put it at offset
  // 40, which is the string offset the enumerate cases use.
  std::vector<uint8_t> r(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) qk::put_h32(r.data() + 4 * i, words[i]);
  r.insert(r.end(), tail.begin(), tail.end());
  while (r.size() % 8) r.push_back(0);
  // Set after the padding, because the length has to include it.
  qk::put_h32(r.data(), uint32_t(r.size()));
  qk::put_h32(r.data() + 4, code);
  return r;
}

// All-ones in an offset field means that the item is absent.
constexpr uint32_t N = 0xFFFFFFFF;

TEST(CommandRecords, CheckRefusesWhatLeavesTheRecord) {
  // enumerate: head, class name offset, selection offset; strings from 40.
  std::string names("ZOV.Test\0Name == 'a'\0", 21);
  // The numbers are chosen to miss narrowly or clearly. Selection offset 49 is 40 plus the 9 bytes
  // of "ZOV.Test" and its NUL. Without the NUL, the 8 letters end the record at 48, already a
  // multiple of 8, so no padding byte can serve as terminator. Three handles need 60 bytes where
  // the tail has 20, and an argument block of 100 bytes at 40 overruns a 64-byte record.
  struct {
    const char* what;
    std::vector<uint8_t> rec;
    bool ok;
  } cases[] = {
      {"good", record(qorp::kCmdEnumerate, {0, 0, 1, 0, 0, N, 0, 0, 40, 49}, names), true},
      {"no selection", record(qorp::kCmdEnumerate, {0, 0, 1, 0, 0, N, 0, 0, 40, N}, names), true},
      {"class offset beyond", record(qorp::kCmdEnumerate, {0, 0, 1, 0, 0, N, 0, 0, 4000, N}, names),
       false},
      {"string without NUL",
       record(qorp::kCmdEnumerate, {0, 0, 1, 0, 0, N, 0, 0, 40, N}, "ZOV.Test"), false},
      {"short of its fields", record(qorp::kCmdEnumerate, {0, 0, 1, 0, 0, N, 0, 0}, ""), false},
      {"argument block beyond",
       record(qorp::kCmdEnumerate, {0, 0, 1, 0, 0, 40, 100, 0, 40, N}, names), false},
      {"name count beyond (query)",
       record(qorp::kCmdClassQueryP, {0, 0, 1, 0, 0, N, 0, 0, 64, N, 0, 0, 0, 0, 1000, 0}, names),
       false},
      {"handle list beyond (validate)",
       record(qorp::kCmdValidateHandles, {0, 0, 1, 0, 0, N, 0, 0, 3}, std::string(20, '\0')),
       false},
      {"unknown code (admission decides)", record(0x0000000a, {0, 0, 1}, ""), true},
  };
  for (auto& c : cases) {
    char why[80] = "";
    int rc = qk_pmsg_check_qorcp_cmd_1(c.rec.data(), uint32_t(c.rec.size()), why, sizeof why);
    EXPECT_EQ(rc == 0, c.ok) << c.what << ": " << why;
  }
}

TEST(CommandRecords, ConversionOfABigEndianRequest) {
  // A set-by-handle record with one pointer attribute value, as a little-endian sender writes
  // it; swapped word by word it is what a big-endian sender writes.
  std::vector<uint8_t> little(160, 0);
  // Writes one word in the node's order at an offset from the record's start.
  auto w = [&](size_t off, uint32_t v) { qk::put_h32(little.data() + off, v); };
  w(0, 160);
  w(4, qorp::kCmdSetHandle);
  w(8, 5);
  w(20, 96);  // argument block
  w(24, 16);
  qk::put_h16(little.data() + 32, 0x4064);
  qk::put_h16(little.data() + 34, 0xFFFF);
  for (int i = 0; i < 4; ++i) w(36 + 4 * i, uint32_t(i + 1));
  w(52, 1);   // count
  w(56, 80);  // name offset
  w(64, QK_CHAR_PTR);
  // This offset counts from the argument block, not from the record: {0, 3} means the three bytes
  // "ab" and NUL at 96.
  w(72, 0);  // value {0, 3}
  w(76, 3);
  std::memcpy(little.data() + 80, "Name\0", 5);
  std::memcpy(little.data() + 96, "ab\0", 3);
  char why[80];
  ASSERT_EQ(qk_pmsg_check_qorcp_cmd_1(little.data(), 160, why, sizeof why), 0) << why;
  std::vector<uint8_t> big = little;
  auto sw32 = [&](size_t off) {
    qk::put_h32(big.data() + off, qk::bswap32(qk::get_h32(big.data() + off)));
  };
  // Offset 32 is left out on purpose: it holds the handle's two 16-bit fields, swapped singly
  // below. A word swap there would also exchange the two. The texts from 80 on stay as they are.
  for (size_t off : {0, 4, 8, 12, 16, 20, 24, 28, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76})
    sw32(off);
  qk::put_h16(big.data() + 32, qk::bswap16(qk::get_h16(big.data() + 32)));
  qk::put_h16(big.data() + 34, qk::bswap16(qk::get_h16(big.data() + 34)));
  // Wrapped in a message whose header is already converted.
  std::vector<uint8_t> msg(32, 0);
  // The header is in the node's order and places the one record at 32, directly behind itself; the
  // total is 192.
  qk::put_h32(msg.data(), 32 + 160);
  qk::put_h32(msg.data() + qorp::kHdrCount, 1);
  qk::put_h32(msg.data() + qorp::kHdrLen, 32);
  qk::put_h32(msg.data() + qorp::kHdrOffsets, 32);
  msg.insert(msg.end(), big.begin(), big.end());
  ASSERT_EQ(qk_pmsg_convert_qorcp_cmds_1(msg.data(), uint32_t(msg.size())), 0);
  EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 32, msg.end()), little);
  // A count beyond the record, once read in the sender's order, is refused, not followed.
  std::vector<uint8_t> bad = msg;
  // The conversion above worked in place, so the record must be put back into the sender's order
  // before its count is spoiled.
  std::memcpy(bad.data() + 32, big.data(), big.size());
  // Stored swapped so that it reads as 1000 after conversion, far more values than 160 bytes can
  // hold.
  qk::put_h32(bad.data() + 32 + 52, qk::bswap32(1000));
  EXPECT_EQ(qk_pmsg_convert_qorcp_cmds_1(bad.data(), uint32_t(bad.size())), QK_PMSG_EFORMAT);
}

TEST(Headers, ByteOrderShowsInTheMagic) {
  uint8_t h[32] = {};
  qk::put_h32(h + qorp::kHdrMagic, qorp::kMagic);
  EXPECT_EQ(qk_pmsg_qorcp_swapped_1(h), 0);
  qk::put_h32(h + qorp::kHdrMagic, qk::bswap32(qorp::kMagic));
  EXPECT_EQ(qk_pmsg_qorcp_swapped_1(h), 1);
  qk::put_h32(h + qorp::kHdrMagic, 0x12345678);
  EXPECT_EQ(qk_pmsg_qorcp_swapped_1(h), 0) << "neither order: the header check refuses it";
  // A converted response header: every word but the length, the offsets as counted.
  uint8_t r[40] = {};
  qk::put_h32(r, 40);
  qk::put_h32(r + qorp::kHdrCount, 3);
  // The third and last of the counted offsets, to show that conversion reaches the end of the
  // list.
  qk::put_h32(r + qorp::kHdrOffsets + 8, 0x11223344);
  ASSERT_EQ(qk_pmsg_convert_qorcp_hdr_1(r, 40, 3), 0);
  // The length was in the node's order before the call and must stay 40.
  EXPECT_EQ(qk::get_h32(r), 40u);
  EXPECT_EQ(qk::get_h32(r + qorp::kHdrCount), qk::bswap32(3));
  EXPECT_EQ(qk::get_h32(r + qorp::kHdrOffsets + 8), 0x44332211u);
  // The count passed in decides how many offsets are converted; a fourth does not fit into the 40
  // bytes.
  EXPECT_EQ(qk_pmsg_convert_qorcp_hdr_1(r, 40, 4), QK_PMSG_EFORMAT);
}

// ---- locale blocks ------------------------------------------------------------------------------

std::vector<uint8_t> locale_block(const std::vector<std::string>& items) {
  // Length and version come first, then the NUL-terminated texts, padded to a multiple of 4. The
  // length is a placeholder until the final size is known.
  qk::Writer w;
  w.h32(0);
  w.h32(1);
  for (const std::string& s : items) w.cstr(s);
  w.align(4);
  std::vector<uint8_t> b = w.take();
  qk::put_h32(b.data(), uint32_t(b.size()));
  return b;
}

TEST(Locales, MessageLocaleOfABlockAndUnsafeNames) {
  struct {
    const char* messages;
    bool ok;
    const char* got;
  } cases[] = {
      {"de_DE.UTF-8", true, "de_DE.UTF-8"}, {"", true, "C"},
      {"../../etc", false, nullptr},        {"fr/../../x", false, nullptr},
      {".hidden", false, nullptr},          {"a\tb", false, nullptr},
  };
  for (auto& c : cases) {
    // The messages locale is the seventh text, so the six before it are valid fillers.
    std::vector<uint8_t> b = locale_block({"UTF-8", "C", "C", "C", "C", "C", c.messages});
    // Starts as null so that the release below is harmless when the call fails without setting it.
    char* out = nullptr;
    int rc = qk_pmsg_get_locale_1(b.data(), uint32_t(b.size()), QK_PMSG_LOC_MESSAGES, &out);
    EXPECT_EQ(rc == 0, c.ok) << c.messages;
    if (c.ok && out) {
      EXPECT_STREQ(out, c.got);
    }
    free(out);
  }
  // Fewer than seven texts, a wrong version, a length beyond the block.
  std::vector<uint8_t> short_block = locale_block({"UTF-8", "C"});
  EXPECT_EQ(qk_pmsg_check_locale_1(short_block.data(), uint32_t(short_block.size())),
            QK_PMSG_EFORMAT);
  std::vector<uint8_t> b = locale_block({"UTF-8", "C", "C", "C", "C", "C", "C"});
  qk::put_h32(b.data() + 4, 2);
  EXPECT_EQ(qk_pmsg_check_locale_1(b.data(), uint32_t(b.size())), QK_PMSG_EFORMAT);
  // The version is made valid again first, so that the length alone, 4 bytes more than the block
  // has, causes the last refusal.
  qk::put_h32(b.data() + 4, 1);
  qk::put_h32(b.data(), uint32_t(b.size()) + 4);
  EXPECT_EQ(qk_pmsg_check_locale_1(b.data(), uint32_t(b.size())), QK_PMSG_EFORMAT);
}

}  // namespace
