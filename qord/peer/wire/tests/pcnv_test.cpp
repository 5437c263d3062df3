// Byte-order conversion of peer records, commands and typed values. Foreign input is written
// big-endian by hand from the field lists of each layout, so that a converter that misses a
// field, converts one too many or runs past its record shows here.
#include "qord/peer/wire/pcnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/peer/wire/peer_layout.h"

using namespace peer;

namespace {

struct Field {
  size_t off;
  int width;  // 2, 4, 8
  uint64_t value;
};

void put_be(std::vector<uint8_t>& b, const Field& f) {
  if (f.width == 2) qk::put_be16(b.data() + f.off, uint16_t(f.value));
  if (f.width == 4) qk::put_be32(b.data() + f.off, uint32_t(f.value));
  if (f.width == 8) qk::put_be64(b.data() + f.off, f.value);
}
uint64_t get_local(const std::vector<uint8_t>& b, const Field& f) {
  if (f.width == 2) return qk::get_h16(b.data() + f.off);
  if (f.width == 4) return qk::get_h32(b.data() + f.off);
  return qk::get_h64(b.data() + f.off);
}

// Fills every byte with a marker, writes the fields big-endian, converts, and checks that each
// field reads as its value and that no other byte moved.
void expect_converts(size_t len, const std::vector<Field>& fields,
                     const std::function<int(uint8_t*, size_t)>& cnv) {
  std::vector<uint8_t> b(len, 0xA5);
  for (const Field& f : fields) put_be(b, f);
  std::vector<bool> covered(len, false);
  for (const Field& f : fields)
    for (int i = 0; i < f.width; ++i) {
      covered[f.off + i] = true;
    }
  ASSERT_EQ(cnv(b.data(), b.size()), kCnvOk);
  for (const Field& f : fields) EXPECT_EQ(get_local(b, f), f.value) << "field at " << f.off;
  for (size_t i = 0; i < len; ++i) {
    if (!covered[i]) {
      EXPECT_EQ(b[i], 0xA5) << "byte " << i << " changed";
    }
  }
}

// A resource handle's fields at `at` with values derived from `seed`.
void add_rh(std::vector<Field>& fs, size_t at, uint64_t seed) {
  fs.push_back({at, 2, 0x0100 + seed});
  fs.push_back({at + 2, 2, 0x0200 + seed});
  for (int i = 0; i < 4; ++i) fs.push_back({at + 4 + 4 * size_t(i), 4, 0x01020300u + seed + i});
}

}  // namespace

TEST(PeerCnv, RecordsConvertExactlyTheirFields) {
  struct Case {
    const char* name;
    size_t len;
    std::vector<Field> fields;
    std::function<int(uint8_t*, size_t)> cnv;
  };
  std::vector<Case> cases = {
      {"segment header",
       48,
       {{4, 4, 0x11223344},
        {8, 8, 0x0102030405060708},
        {16, 4, 7},
        {20, 2, 1},
        {22, 2, 3},
        {24, 4, 4024},
        {28, 2, 248},
        {30, 2, 159},
        {32, 2, 1}},
       qk_convert_peer_pmh},
      {"peer command header with its four length words",
       32,
       {{0, 2, 0x1234},
        {2, 2, 0x4008},
        {6, 2, 32},
        {8, 4, 5},
        {12, 4, 4},
        {16, 4, 40},
        {20, 4, 20},
        {24, 4, 16},
        {28, 4, 96}},
       qk_convert_peer_pmc},
      {"locale information (bytes 4..7 are text)",
       40,
       {{0, 4, 1},
        {8, 4, 2},
        {12, 4, 3},
        {16, 4, 4},
        {20, 4, 5},
        {24, 4, 6},
        {28, 4, 7},
        {32, 4, 8}},
       qk_convert_peer_locinfo},
      {"client identity",
       24,
       {{0, 4, 20}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}, {16, 4, 5}},
       qk_convert_peer_credinfo},
      {"response part header", 8, {{0, 4, 10000}, {4, 4, 0}}, qk_convert_peer_prh},
      {"routing trailer",
       24,
       {{0, 4, 9}, {4, 4, 77}, {8, 4, 3}, {12, 2, 3}, {14, 2, 5}, {16, 8, 0xAABBCCDDEEFF0011}},
       qk_convert_peer_prt},
      {"match-set answer",
       24,
       {{0, 4, 4}, {4, 4, 12}, {8, 4, 99}, {12, 4, 7}, {16, 8, 0x0011223344556677}},
       qk_convert_peer_psr},
      {"reject record",
       16,
       {{0, 4, 1}, {4, 4, 33}, {8, 4, 44}, {12, 2, 0x0102}},
       qk_convert_peer_prr},
  };
  {
    Case c{"two resource handles", 40, {}, [](uint8_t* p, size_t n) {
             return qk_convert_peer_rh(p, n, 2);
           }};
    add_rh(c.fields, 0, 0);
    add_rh(c.fields, 20, 16);
    cases.push_back(c);
  }
  {
    Case c{"two handle entries of a peer command segment", 48, {}, [](uint8_t* p, size_t n) {
             return qk_convert_peer_pmr(p, n, 2);
           }};
    add_rh(c.fields, 0, 0);
    c.fields.push_back({20, 2, 3});
    c.fields.push_back({22, 2, 5});
    add_rh(c.fields, 24, 16);
    c.fields.push_back({44, 2, 4});
    c.fields.push_back({46, 2, 1});
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_converts(c.len, c.fields, c.cnv);
  }
}

// An event record of a peer's registration copy: the head, the event's fields, entries of an
// inline number, a handle, binary data and structured data holding a handle (values in the data
// area at 232, nested offsets counted from the area's start), an int and a string argument.
std::vector<Field> event_fields() {
  // clang-format off
  std::vector<Field> f = {
      {0, 4, 320}, {4, 4, 0x20000030}, {8, 4, 0xFFFFFFFF}, {12, 4, 0}, {16, 4, 0x77},
      {20, 4, 232}, {24, 4, 80}, {28, 4, 0xFFFFFFFF}, {32, 4, 0x40016}, {36, 4, 0xFFFFFFFF},
      {40, 4, 312}, {44, 4, 200}, {48, 4, 2}, {52, 4, 0xFFFFFFFF},
      {56, 4, 0x402}, {80, 4, 312}, {84, 4, 316}, {88, 8, 1700000000}, {96, 4, 123456},
      {100, 4, 4},
      // entries: name offset, id, type, 0, value slot
      {104, 4, 312}, {108, 4, 3}, {112, 4, 2}, {116, 4, 0}, {120, 4, 0x11223344},
      {128, 4, 312}, {132, 4, 4}, {136, 4, 10}, {140, 4, 0}, {144, 4, 0}, {148, 4, 20},
      {152, 4, 312}, {156, 4, 5}, {160, 4, 9}, {164, 4, 0}, {168, 4, 24}, {172, 4, 8},
      {176, 4, 312}, {180, 4, 6}, {184, 4, 11}, {188, 4, 0}, {192, 4, 32}, {196, 4, 44},
      // arguments: type, 0, value
      {200, 4, 0}, {204, 4, 0}, {208, 4, 0x12345678},
      {216, 4, 5}, {220, 4, 0}, {224, 8, 316},
      // the structured data: count, 0, one element {type, 0, slot}
      {264, 4, 1}, {268, 4, 0}, {272, 4, 10}, {276, 4, 0}, {280, 4, 56}, {284, 4, 20},
  };
  // clang-format on
  add_rh(f, 60, 0);
  add_rh(f, 232, 32);
  add_rh(f, 288, 64);
  return f;
}

TEST(PeerCnv, EventRecordConvertsItsFieldsValuesAndArguments) {
  expect_converts(320, event_fields(), qk_convert_peer_event);

  struct Case {
    const char* what;
    Field change;
  } refused[] = {
      {"more entries than the record holds", {100, 4, 40}},
      {"more arguments than an error has", {48, 4, 9}},
      {"arguments past the record", {44, 4, 312}},
      {"a handle past the data area", {144, 4, 72}},
      {"a nested handle past the data area", {280, 4, 64}},
      {"a data area past the record", {24, 4, 200}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b(320, 0xA5);
    for (const Field& f : event_fields()) put_be(b, f);
    put_be(b, c.change);
    EXPECT_EQ(qk_convert_peer_event(b.data(), b.size()), kCnvMalformed);
  }
}

// The response head of an answer: length, code, then words 2..13 (data block at `data_off`,
// `data_len` bytes; `args` error arguments at `args_off`).
void add_head(std::vector<Field>& f, uint32_t len, uint32_t code, uint32_t data_off,
              uint32_t data_len, uint32_t args_off, uint32_t args) {
  const uint32_t w[14] = {len,        code,       3,
                          1,          0xFFFFFFFF, data_off,
                          data_len,   0xFFFFFFFF, args ? 0x4000aU : 0U,
                          0xFFFFFFFF, 0xFFFFFFFF, args_off,
                          args,       0xFFFFFFFF};
  for (size_t i = 0; i < 14; ++i) f.push_back({4 * i, 4, w[i]});
}

// Answers of every family a peer passes on, with the target's handle and class name and the
// family's own fields; values and error arguments in their places.
TEST(PeerCnv, AnswerRecordConvertsTheFieldsOfItsFamily) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  struct Case {
    const char* name;
    uint32_t len, code;
    uint32_t data_off, data_len, args_off, args;  // the head's data block and error arguments
    std::vector<std::pair<size_t, uint64_t>> handles;  // resource handles: offset, seed
    std::vector<Field> fields;                         // the family's own fields
  };
  // clang-format off
  const Case cases[] = {
      {"enumeration with two handles", 128, qorp::kCmdEnumerate, kNone, 0, kNone, 0,
       {{56, 0}, {84, 16}, {104, 32}},
       {{76, 4, 124}, {80, 4, 2}}},
      // Entries of an int and of a resource handle in the data block at 152, and an int error
      // argument at 136.
      {"query with values in its data block", 184, qorp::kCmdQueryPSelect, 152, 24, 136, 1,
       {{56, 0}, {152, 16}},
       {{76, 4, 176}, {80, 4, 0}, {84, 4, 2},
        {88, 4, 176}, {92, 4, 7}, {96, 4, 2}, {100, 4, 0}, {104, 4, 0x11223344},
        {112, 4, 176}, {116, 4, 8}, {120, 4, 10}, {124, 4, 0}, {128, 4, 0}, {132, 4, 20},
        {136, 4, 0}, {140, 4, 0}, {144, 4, 0x55667788}}},
      {"set with one refused attribute and its string argument", 176, qorp::kCmdSetHandle,
       kNone, 0, kNone, 0,
       {{56, 0}},
       {{76, 4, 168}, {80, 4, 0}, {84, 4, 1},
        {88, 4, 168}, {92, 4, 0x1000c}, {96, 4, 168}, {100, 4, 0xFFFFFFFF}, {104, 4, 1},
        {108, 4, 144}, {144, 4, 5}, {148, 4, 0}, {152, 8, 168}}},
      {"definition with the new resource's handle", 112, qorp::kCmdDefine, kNone, 0, kNone, 0,
       {{56, 0}, {80, 16}},
       {{76, 4, 104}, {100, 4, 0}}},
      // The result: a structured data of one int element, its container at the block's start.
      {"class action with a structured-data result", 128, qorp::kCmdClassInvoke, 96, 24, kNone, 0,
       {{56, 0}},
       {{76, 4, 120}, {80, 4, 124},
        {96, 4, 1}, {100, 4, 0}, {104, 4, 2}, {108, 4, 0}, {112, 4, 0x0A0B0C0D}}},
      {"online", 80, qorp::kCmdOnline, kNone, 0, kNone, 0, {{56, 0}}, {{76, 4, 0}}},
      {"event query", 64, qorp::kCmdQueryEvent, kNone, 0, kNone, 0, {}, {{56, 4, 3}, {60, 4, 0}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Field> fields;
    add_head(fields, c.len, c.code, c.data_off, c.data_len, c.args_off, c.args);
    for (const auto& [at, seed] : c.handles) add_rh(fields, at, seed);
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    expect_converts(c.len, fields, qk_convert_peer_answer);
  }
}

TEST(PeerCnv, AnswerRecordThatDoesNotHoldItsLayoutIsRefused) {
  // An enumeration of two handles, then one field changed.
  std::vector<Field> good;
  add_head(good, 128, qorp::kCmdEnumerate, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0);
  struct Case {
    const char* what;
    Field change;
    int rc;
  } refused[] = {
      {"more handles than the record holds", {80, 4, 3}, kCnvMalformed},
      {"more error arguments than an error has", {48, 4, 9}, kCnvMalformed},
      {"arguments without an offset", {48, 4, 1}, kCnvMalformed},
      {"a data block past the record", {20, 4, 120}, kCnvMalformed},
      {"a definition query, which no peer answers", {4, 4, qorp::kCmdQdefClass}, kCnvUnknown},
      {"an event registration's code", {4, 4, qorp::kCmdRegEventSelect}, kCnvUnknown},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b(128, 0);
    for (const Field& f : good) put_be(b, f);
    qk::put_be32(b.data() + 80, 2);
    put_be(b, c.change);
    if (c.change.off == 20) qk::put_be32(b.data() + 24, 16);
    EXPECT_EQ(qk_convert_peer_answer(b.data(), b.size()), c.rc);
  }
  // Records shorter than their head or their family's fields.
  for (size_t n : {size_t(52), size_t(80)}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> b(128, 0);
    for (const Field& f : good) put_be(b, f);
    EXPECT_EQ(qk_convert_peer_answer(b.data(), n), kCnvMalformed);
  }
}

TEST(PeerCnv, RecordsShorterThanTheirFieldsAreRefused) {
  uint8_t b[48] = {};
  EXPECT_EQ(qk_convert_peer_pmh(b, 33), kCnvMalformed);  // refresh flag at 32..33
  EXPECT_EQ(qk_convert_peer_prt(b, 23), kCnvMalformed);
  EXPECT_EQ(qk_convert_peer_rh(b, 39, 2), kCnvMalformed);
  // A peer command header whose length-word count runs past the record.
  uint8_t h[32] = {};
  qk::put_be32(h + 12, 1000);
  EXPECT_EQ(qk_convert_peer_pmc(h, 32), kCnvMalformed);
}

TEST(PeerCnv, RepresentationOfASegment) {
  struct Case {
    uint8_t byte1;
    int rc;
    uint8_t rep;
  } cases[] = {
      {2, kCnvOk, 0}, {0x12, kCnvOk, 0}, {1, kCnvOk, 1}, {0, kCnvBadRep, 0}, {3, kCnvBadRep, 0}};
  ASSERT_EQ(local_rep(), kRepLittle);
  for (const Case& c : cases) {
    uint8_t seg[48] = {1, c.byte1};
    uint8_t rep = 0xff;
    EXPECT_EQ(qk_peer_cnv_required(seg, sizeof seg, &rep), c.rc) << int(c.byte1);
    EXPECT_EQ(rep, c.rep) << int(c.byte1);
  }
  uint8_t rep;
  uint8_t short_seg[10] = {1, 2};
  EXPECT_EQ(qk_peer_cnv_required(short_seg, sizeof short_seg, &rep), kCnvMalformed);
}

// ---- typed values -------------------------------------------------------------------------

TEST(PeerCnv, ScalarValuesReadAsTheSendersValue) {
  struct Case {
    uint32_t type;
    int width;
    uint64_t v;
  } cases[] = {{5, 8, 0x8877665544332211}, {4, 8, 0xFFFFFFFFFFFFFFFE}, {7, 8, 0x400921FB54442D18},
               {2, 4, 0xFFFFFF85},         {3, 4, 0xDEADBEEF},         {6, 4, 0x40490FDB}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b(8, 0xA5);
    put_be(b, {0, c.width, c.v});
    ASSERT_EQ(convert_peer_value(b.data(), b.size(), 0, c.type, 0), kCnvOk);
    EXPECT_EQ(get_local(b, {0, c.width, 0}), c.v) << "type " << c.type;
    if (c.width == 4) {
      EXPECT_EQ(b[4], 0xA5) << "second word of a 32-bit scalar untouched";
    }
  }
  // Types above the last one, and "unknown"/"none", are left as they are.
  for (uint32_t t : {0u, 1u, 23u, 200u}) {
    std::vector<uint8_t> b = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(convert_peer_value(b.data(), b.size(), 0, t, 0), kCnvOk);
    EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

TEST(PeerCnv, StringsKeepTheirBytesAndBinaryOnlyItsLength) {
  // base 8: slot {offset 8, length}; string at 16..; binary {u32 length, bytes} after it.
  std::vector<uint8_t> b(48, 0);
  qk::put_be32(b.data(), 8);
  qk::put_be32(b.data() + 4, 6);
  std::memcpy(b.data() + 16, "ab\x01\x02\0", 6);
  ASSERT_EQ(convert_peer_value(b.data(), b.size(), 0, 8, 8), kCnvOk);
  EXPECT_EQ(qk::get_h32(b.data()), 8u);
  EXPECT_EQ(0, std::memcmp(b.data() + 16, "ab\x01\x02\0", 6));

  std::vector<uint8_t> c(40, 0);
  qk::put_be32(c.data(), 16);
  qk::put_be32(c.data() + 4, 8);
  qk::put_be32(c.data() + 16, 4);
  std::memcpy(c.data() + 20, "\x01\x02\x03\x04", 4);
  ASSERT_EQ(convert_peer_value(c.data(), c.size(), 0, 9, 0), kCnvOk);
  EXPECT_EQ(qk::get_h32(c.data() + 16), 4u);
  EXPECT_EQ(0, std::memcmp(c.data() + 20, "\x01\x02\x03\x04", 4));
}

TEST(PeerCnv, StructuredDataWithAHandleArrayUsesNestedBases) {
  // Slot at 0 -> structured data at 8: {count 2, 0}, element {type 2, 0, int}, element {type 21,
  // 0, slot -> array at sd+40}; array {count 1, 0, slot -> handle at array+16}.
  std::vector<uint8_t> b(8 + 40 + 16 + 20, 0);
  size_t sd = 8, arr = sd + 40, rh = arr + 16;
  qk::put_be32(b.data(), uint32_t(sd));
  qk::put_be32(b.data() + 4, 40);
  qk::put_be32(b.data() + sd, 2);
  qk::put_be32(b.data() + sd + 8, 2);
  qk::put_be32(b.data() + sd + 16, 0x01020304);
  qk::put_be32(b.data() + sd + 24, 21);
  qk::put_be32(b.data() + sd + 32, uint32_t(arr - sd));  // from the structured data's start
  qk::put_be32(b.data() + arr, 1);
  qk::put_be32(b.data() + arr + 8, uint32_t(rh - arr));  // from the array's start
  qk::put_be16(b.data() + rh, 0x0102);
  qk::put_be32(b.data() + rh + 16, 0xCAFEBABE);
  ASSERT_EQ(convert_peer_value(b.data(), b.size(), 0, 11, 0), kCnvOk);
  EXPECT_EQ(qk::get_h32(b.data() + sd), 2u);
  EXPECT_EQ(qk::get_h32(b.data() + sd + 16), 0x01020304u);
  EXPECT_EQ(qk::get_h32(b.data() + sd + 32), uint32_t(arr - sd));
  EXPECT_EQ(qk::get_h32(b.data() + arr), 1u);
  EXPECT_EQ(qk::get_h16(b.data() + rh), 0x0102u);
  EXPECT_EQ(qk::get_h32(b.data() + rh + 16), 0xCAFEBABEu);
}

TEST(PeerCnv, ValuesThatPointNowhereOrLoop) {
  // No data (all-ones offset): only the slot is converted.
  std::vector<uint8_t> b(8, 0xff);
  qk::put_be32(b.data() + 4, 3);
  EXPECT_EQ(convert_peer_value(b.data(), b.size(), 0, 10, 0), kCnvOk);
  EXPECT_EQ(qk::get_h32(b.data() + 4), 3u);
  // An offset past the buffer.
  std::vector<uint8_t> c(8, 0);
  qk::put_be32(c.data(), 100);
  EXPECT_EQ(convert_peer_value(c.data(), c.size(), 0, 9, 0), kCnvMalformed);
  // A structured data whose element points back at the structured data itself: must end.
  std::vector<uint8_t> d(8 + 24, 0);
  qk::put_be32(d.data(), 8);
  qk::put_be32(d.data() + 8, 1);
  qk::put_be32(d.data() + 16, 11);
  qk::put_be32(d.data() + 24, 0);  // same structured data again
  EXPECT_EQ(convert_peer_value(d.data(), d.size(), 0, 11, 0), kCnvMalformed);
  // A pointer type this protocol does not carry.
  std::vector<uint8_t> e(8, 0);
  EXPECT_EQ(convert_peer_value(e.data(), e.size(), 0, 12, 0), kCnvUnknown);
}

// ---- command data -------------------------------------------------------------------------

namespace {

// A resource-manager command group (big-endian) holding the given commands, with a locale
// block behind the entries. Returns the offsets of the commands.
std::vector<uint8_t> be_group(const std::vector<std::vector<uint8_t>>& cmds,
                              std::vector<size_t>* at) {
  size_t n = cmds.size();
  size_t loc = 56 + 8 * n;
  size_t pos = loc + 40;
  std::vector<uint8_t> g(pos, 0);
  qk::put_be32(g.data() + 20, uint32_t(n));
  qk::put_be32(g.data() + 40, uint32_t(loc));
  qk::put_be32(g.data() + loc + 8, 0x0a0b0c0d);
  for (size_t i = 0; i < n; ++i) {
    qk::put_be32(g.data() + 56 + 8 * i, uint32_t(g.size()));
    at->push_back(g.size());
    g.insert(g.end(), cmds[i].begin(), cmds[i].end());
  }
  return g;
}

// A set-ACL style command: {len, code, 0, data 32, 12, type, 20, value slot at 24}, then the
// data area with a binary value.
std::vector<uint8_t> be_acl_cmd(uint16_t code) {
  std::vector<uint8_t> c(48, 0);
  qk::put_be32(c.data(), 48);
  qk::put_be16(c.data() + 4, code);
  qk::put_be32(c.data() + 8, 32);
  qk::put_be32(c.data() + 12, 0x1111);
  qk::put_be32(c.data() + 16, 9);  // binary
  qk::put_be32(c.data() + 20, 0x2222);
  qk::put_be32(c.data() + 24, 0);  // offset in the data area
  qk::put_be32(c.data() + 28, 8);
  qk::put_be32(c.data() + 32, 3);  // binary length
  std::memcpy(c.data() + 36, "xyz", 3);
  return c;
}

}  // namespace

TEST(PeerCnv, ManagerCommandGroupConvertsEachCommandByItsCode) {
  for (uint16_t code : {uint16_t(0x401a), uint16_t(0x401c)}) {
    std::vector<size_t> at;
    std::vector<uint8_t> g = be_group({be_acl_cmd(code)}, &at);
    ASSERT_EQ(qk_convert_peer_commands(g.data(), g.size(), 4), kCnvOk) << std::hex << code;
    const uint8_t* c = g.data() + at[0];
    EXPECT_EQ(qk::get_h32(g.data() + 20), 1u);
    EXPECT_EQ(qk::get_h32(g.data() + 56), uint32_t(at[0]));
    EXPECT_EQ(qk::get_h32(g.data() + 64 + 8), 0x0a0b0c0du) << "locale converted";
    EXPECT_EQ(qk::get_h16(c + 4), code);
    EXPECT_EQ(qk::get_h32(c + 8), 32u);
    EXPECT_EQ(qk::get_h32(c + 12), 0x1111u);
    EXPECT_EQ(qk::get_h32(c + 16), 9u);
    EXPECT_EQ(qk::get_h32(c + 20), 0x2222u);
    EXPECT_EQ(qk::get_h32(c + 28), 8u);
    EXPECT_EQ(qk::get_h32(c + 32), 3u) << "binary length, based on the data area";
    EXPECT_EQ(0, std::memcmp(c + 36, "xyz", 3));
  }
}

TEST(PeerCnv, CommandsWithoutAConverterStopWithUnknown) {
  struct Case {
    const char* name;
    uint16_t code;
  } cases[] = {{"low bits name another code", 0x5001}, {"row 0", 0x4000}, {"beyond", 0x4025}};
  for (const Case& c : cases) {
    std::vector<size_t> at;
    std::vector<uint8_t> cmd(16, 0);
    qk::put_be32(cmd.data(), 16);
    qk::put_be16(cmd.data() + 4, c.code);
    std::vector<uint8_t> g = be_group({be_acl_cmd(0x401a), cmd}, &at);
    EXPECT_EQ(qk_convert_peer_commands(g.data(), g.size(), 4), kCnvUnknown) << c.name;
    // The command before the unknown one was converted.
    EXPECT_EQ(qk::get_h32(g.data() + at[0] + 12), 0x1111u) << c.name;
  }
  std::vector<uint8_t> body(64, 0);
  for (uint8_t kind : {uint8_t(0), uint8_t(5), uint8_t(12), uint8_t(255)})
    EXPECT_EQ(qk_convert_peer_commands(body.data(), body.size(), kind), kCnvUnknown) << int(kind);
}

TEST(PeerCnv, GroupsThatPointPastTheirBytesAreRefused) {
  std::vector<size_t> at;
  std::vector<uint8_t> g = be_group({be_acl_cmd(0x401a)}, &at);
  std::vector<uint8_t> bad = g;
  qk::put_be32(bad.data() + 56, uint32_t(g.size() - 4));  // command offset near the end
  EXPECT_EQ(qk_convert_peer_commands(bad.data(), bad.size(), 4), kCnvMalformed);
  bad = g;
  qk::put_be32(bad.data() + at[0], 4096);  // command length beyond the group
  EXPECT_EQ(qk_convert_peer_commands(bad.data(), bad.size(), 4), kCnvMalformed);
  bad = g;
  qk::put_be32(bad.data() + 20, 0x7fffffff);  // command count
  EXPECT_EQ(qk_convert_peer_commands(bad.data(), bad.size(), 4), kCnvMalformed);
}

TEST(PeerCnv, OtherKindsConvertTheirOneBody) {
  // A dynamic-attribute query: {len 40, w4, w8, ?, from 32, count 2, ids...} and every word from
  // the offset at 16 to the length.
  std::vector<uint8_t> q(40, 0xA5);
  std::vector<Field> fs = {{0, 4, 40}, {4, 4, 1},  {8, 4, 2},  {16, 4, 32}, {20, 4, 2},
                           {24, 4, 7}, {28, 4, 8}, {32, 4, 9}, {36, 4, 10}};
  expect_converts(40, fs, [](uint8_t* p, size_t n) { return qk_convert_peer_commands(p, n, 2); });
  // A registration: eleven words and the counted list from 48.
  std::vector<Field> reg;
  for (size_t off : {0, 4, 8, 12, 16, 20, 24, 32, 36, 40}) reg.push_back({off, 4, off + 1});
  reg.push_back({44, 4, 2});
  reg.push_back({48, 4, 0x10});
  reg.push_back({52, 4, 0x20});
  expect_converts(56, reg, [](uint8_t* p, size_t n) { return qk_convert_peer_commands(p, n, 1); });
  // Start monitoring a match set.
  expect_converts(24, {{0, 4, 1}, {4, 4, 2}, {8, 4, 3}, {12, 4, 4}, {16, 2, 5}},
                  [](uint8_t* p, size_t n) { return qk_convert_peer_commands(p, n, 6); });
  // A query whose length runs past the body.
  std::vector<uint8_t> bad(24, 0);
  qk::put_be32(bad.data(), 4000);
  EXPECT_EQ(qk_convert_peer_commands(bad.data(), bad.size(), 2), kCnvMalformed);
}

TEST(PeerCnv, ManagerCommandsConvertTheirListedFields) {
  // Each command written big-endian inside a group; after conversion its fields read as
  // written and every other byte of the command is as it was.
  struct Case {
    const char* name;
    uint16_t code;
    size_t len;
    std::vector<Field> fields;  // beyond length and code, offsets from the command's start
  };
  std::vector<Case> cases = {
      {"bind class: u16 list",
       0x4002,
       24,
       {{8, 4, 3}, {12, 2, 9}, {14, 2, 1}, {16, 2, 2}, {18, 2, 3}}},
      {"start monitoring: pairs",
       0x4020,
       40,
       {{8, 2, 1}, {10, 2, 2}, {12, 4, 2}, {16, 4, 5}, {20, 4, 6}, {24, 4, 7}, {28, 4, 8}}},
      {"stop monitoring a match set: 64-bit", 0x4024, 16, {{8, 8, 0x0102030405060708}}},
      {"get attribute values", 0x4013, 24, {{8, 4, 2}, {12, 4, 0x11}, {16, 4, 0x22}}},
  };
  {
    // Online: data area, counted 64-bit node ids, then a 32-bit value at 24.
    Case c{"online: node ids",
           0x4015,
           56,
           {{8, 4, 56},
            {12, 4, 1},
            {16, 4, 3},
            {20, 4, 2},
            {24, 4, 0x7f},
            {32, 4, 2},
            {36, 4, 4},
            {40, 8, 0x00AA000000000001},
            {48, 8, 0x00AA000000000002}}};
    cases.push_back(c);
  }
  {
    Case c{"define constraint: handles and a count", 0x4008, 108, {{8, 4, 0}}};
    add_rh(c.fields, 12, 0);
    c.fields.push_back({32, 4, 5});
    add_rh(c.fields, 36, 16);
    c.fields.push_back({56, 4, 6});
    c.fields.push_back({60, 4, 7});
    c.fields.push_back({64, 4, 2});
    add_rh(c.fields, 68, 32);
    add_rh(c.fields, 88, 48);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> cmd(c.len, 0xA5);
    qk::put_be32(cmd.data(), uint32_t(c.len));
    qk::put_be16(cmd.data() + 4, c.code);
    qk::put_be16(cmd.data() + 6, 0);
    for (const Field& f : c.fields) put_be(cmd, f);
    std::vector<size_t> at;
    std::vector<uint8_t> g = be_group({cmd}, &at);
    ASSERT_EQ(qk_convert_peer_commands(g.data(), g.size(), 4), kCnvOk);
    std::vector<uint8_t> got(g.begin() + at[0], g.begin() + at[0] + c.len);
    EXPECT_EQ(qk::get_h32(got.data()), c.len);
    EXPECT_EQ(qk::get_h16(got.data() + 4), c.code);
    std::vector<bool> covered(c.len, false);
    for (size_t i = 0; i < 8; ++i) covered[i] = true;
    for (const Field& f : c.fields) {
      EXPECT_EQ(get_local(got, f), f.value) << "field at " << f.off;
      for (int i = 0; i < f.width; ++i) covered[f.off + i] = true;
    }
    for (size_t i = 0; i < c.len; ++i) {
      if (!covered[i]) {
        EXPECT_EQ(got[i], 0xA5) << "byte " << i << " changed";
      }
    }
  }
}
