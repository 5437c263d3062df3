/*
 * Checks the class source translator through its public calls: text goes into the parser, and the
 * resulting structures, error texts or class-definition bytes are compared with values written out
 * here. Sources that should parse go through one helper that puts the same manager line in front,
 * while the refusal cases spell out their whole text because some leave out or break that line.
 * The last test goes on from the parsed source to the binary file and the id map, reading the
 * bytes at fixed offsets, so a layout change must be matched here.
 */
#include "tools/cdbgen/class_source.h"

#include <gtest/gtest.h>

#include <string>

#include "common/qk/codec.h"
#include "qord/cdb/cdb_layout.h"

namespace {

const std::string kHead = "manager M.RM catalog=M.cat set=3 keys=2-5\n";

// Uses EXPECT_TRUE because gtest's fatal assertions need a function returning void. A failed parse
// is therefore reported with the parser's message, but the caller still runs on.
cdbgen::Source parse_ok(const std::string& body) {
  cdbgen::Source s;
  std::string err;
  EXPECT_TRUE(cdbgen::parse_source(kHead + body, "t.classes", &s, &err)) << err;
  return s;
}

TEST(ClassSource, RefusesBadSourcesWithTheLineAndReason) {
  struct Case {
    const char* name;
    std::string text;
    const char* expect;  // substring of the message
  };
  const std::string c = "class C id=7 props=has_rsrc_insts\n";
  const Case cases[] = {
      {"no manager", "class C id=1\n", "t.classes:1: the source must begin with 'manager'"},
      {"row out of order", kHead + c + "pattr resource 1 A QK_UINT32\n",
       "t.classes:3: 'A' has id 1 but is row 0"},
      {"unknown type", kHead + c + "pattr resource 0 A QK_UINT33\n",
       "unknown data type 'QK_UINT33'"},
      {"unknown option", kHead + c + "pattr resource 0 A QK_UINT32 colour=1\n",
       "unknown option 'colour'"},
      {"word bits", kHead + c + "pattr resource 0 A QK_UINT32 rm=0x40\n", "bits beyond 0x3f"},
      {"bad value", kHead + c + "pattr resource 0 A QK_UINT32 default=-1\n",
       "bad uint32 value '-1'"},
      {"array value", kHead + c + "pattr resource 0 A QK_INT32_ARRAY default=1\n",
       "array value must be {...}"},
      {"undefined sd", kHead + c + "pattr resource 0 A QK_SD_PTR sd=X\nclass D id=8\n",
       "unknown structured-data definition 'X'"},
      {"vv base", kHead + c + "vv V QK_INT32\n1\nend\npattr resource 0 A QK_UINT32 vv=V\n",
       "of another base type"},
      {"vv array base", kHead + c + "vv V QK_INT32_ARRAY\nend\n", "takes the base type"},
      {"missing end", kHead + c + "sd S\n  X QK_INT32\n", "missing 'end'"},
      {"quote", kHead + c + "pattr class 0 A QK_CHAR_PTR default=\"x\n",
       "unterminated quoted text"},
      {"locator", kHead + "class C id=1 locator=NodeIDs\n",
       "locator 'NodeIDs' is no resource attribute"},
      {"class id twice", kHead + c + "class D id=7\n", "class id 7 used twice"},
      {"class id range", kHead + "class C id=8191\n", "bad class id '8191'"},
      {"attr twice", kHead + c + "pattr resource 0 A QK_INT32\npattr resource 1 A QK_INT32\n",
       "'A' defined twice"},
      {"var member", kHead + c + "varclass V observe=1 report=1 members=Q\n",
       "'Q' is no dynamic attribute"},
      {"var type", kHead + c + "dattr resource 0 Q QK_INT32 rate\n",
       "unknown variable type 'rate'"},
      {"init on text", kHead + c + "dattr resource 0 Q QK_CHAR_PTR state init=1\n",
       "init= needs a numeric data type"},
      {"no class", kHead, "no class"},
      {"backwards keys", "manager M catalog=c set=1 keys=5-2\n", "class key range runs backwards"},
      {"class flag", kHead + "class C id=1 props=has_rsrc\n", "unknown class property 'has_rsrc'"},
  };
  for (const auto& k : cases) {
    cdbgen::Source s;
    std::string err;
    EXPECT_FALSE(cdbgen::parse_source(k.text, "t.classes", &s, &err)) << k.name;
    // Only a substring has to match, so most cases leave the position open; the first two also pin
    // the file and line prefix.
    EXPECT_NE(err.find(k.expect), std::string::npos) << k.name << ": " << err;
  }
}

TEST(ClassSource, MapsTheManagersPropertyWordOntoTheDatabaseBits) {
  struct Case {
    const char* word;
    uint32_t props;
  };
  // The bits are translated, not copied: 0x32 is 0x20 + 0x10 + 0x02, which gives read-only, not
  // allowed at define and selectable.
  const Case cases[] = {
      {"0x20", cdb::kPattrReadOnly},
      {"0x32", cdb::kPattrReadOnly | cdb::kPattrInvalForDefine | cdb::kPattrSelectable},
      {"0x07", cdb::kPattrReqdForDefine | cdb::kPattrSelectable | cdb::kPattrPublic},
      {"0x0b", cdb::kPattrOptionForDefine | cdb::kPattrSelectable | cdb::kPattrPublic},
      {"0x2b", cdb::kPattrReadOnly | cdb::kPattrOptionForDefine | cdb::kPattrSelectable |
                   cdb::kPattrPublic},
      {"0", 0},
  };
  for (const auto& k : cases) {
    auto s = parse_ok(std::string("class C id=1\npattr class 0 A QK_UINT32 rm=") + k.word + "\n");
    // Fatal, so that the next line does not index an empty vector.
    ASSERT_EQ(s.classes.size(), 1u);
    EXPECT_EQ(s.classes[0].pattrs[0][0].props, k.props) << k.word;
  }
  // Covers the other ways to set properties: flag names in props=, and the constant word, where 1
  // gives the public bit and 0 gives none.
  auto s = parse_ok(
      "class C id=1\npattr class 0 A QK_UINT32 props=read_only,public\n"
      "dattr class 0 D QK_NONE quantum word=1\ndattr class 1 E QK_NONE quantum word=0\n"
      "action class 0 X word=1\naction class 1 Y props=long_running\n");
  EXPECT_EQ(s.classes[0].pattrs[0][0].props, cdb::kPattrReadOnly | cdb::kPattrPublic);
  EXPECT_EQ(s.classes[0].dattrs[0][0].props, cdb::kDattrPublic);
  EXPECT_EQ(s.classes[0].dattrs[0][1].props, 0u);
  EXPECT_EQ(s.classes[0].actions[0][0].props, cdb::kActionPublic);
  EXPECT_EQ(s.classes[0].actions[0][1].props, cdb::kActionLongRunning);
}

TEST(ClassSource, TurnsVarietyMasksIntoRanges) {
  struct Case {
    const char* var;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  // Each run of neighbouring bits becomes one inclusive range: 0x36 has bits 1, 2, 4 and 5 set,
  // giving 1-2 and 4-5. The last case is already in range form, where a lone 5 becomes 5-5.
  const Case cases[] = {
      {"0x2", {{1, 1}}},          {"0x6", {{1, 2}}},          {"0xfe", {{1, 7}}},
      {"0x36", {{1, 2}, {4, 5}}}, {"0xc8", {{3, 3}, {6, 7}}}, {"1-3,5", {{1, 3}, {5, 5}}},
  };
  for (const auto& k : cases) {
    auto s = parse_ok(std::string("class C id=1\npattr class 0 A QK_UINT32 var=") + k.var + "\n");
    EXPECT_EQ(s.classes[0].pattrs[0][0].var.ranges, k.ranges) << k.var;
  }
}

TEST(ClassSource, JoinsContinuedLines) {
  auto s = parse_ok(
      "class C id=1\ndattr resource 0 A QK_INT32 quantity\ndattr resource 1 B QK_INT32 counter\n"
      "varclass V observe=5 report=6 members=A, \\\n    B compat=X\n");
  // The break falls inside the member list, so B must still join it across the blanks, and compat=
  // must still be read as an option of its own.
  const auto& v = s.classes[0].varclasses.at(0);
  EXPECT_EQ(v.members, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(v.compat, "X");
}

// The header, the section order and the fields the assembler reads, recomputing the input
// checksum here rather than trusting the writer's.
TEST(ClassSource, WritesAClassDefinitionFileTheAssemblerAccepts) {
  // Both attributes are row 0 of their own table, so their member words can differ only in the
  // class marker.
  auto s = parse_ok(
      "class Z.C id=9 props=has_rsrc_insts\n"
      "dattr resource 0 A QK_INT32 quantity\n"
      "dattr class 0 B QK_INT32 counter\n"
      "varclass V observe=5 report=6 members=A,class:B\n");
  std::vector<uint8_t> f = cdbgen::build_cdef(s, s.classes[0]);
  const uint8_t* p = f.data();
  ASSERT_GE(f.size(), 80u);
  EXPECT_EQ(qk::get_le32(p + 0), f.size() - 4);
  EXPECT_EQ(qk::get_le32(p + 8), 0x666D7431u);
  // Single bytes pin the little-endian order on disk without relying on get_le32.
  EXPECT_EQ(p[8], 0x31);
  EXPECT_EQ(p[11], 0x66);
  uint32_t sum = qk::get_le32(p);
  // Starts from the length word and skips offset 4, which holds the checksum itself; everything
  // from offset 8 on is folded in by XOR, four bytes at a time.
  for (size_t off = 8; off + 4 <= f.size(); off += 4) sum ^= qk::get_le32(p + off);
  EXPECT_EQ(qk::get_le32(p + 4), sum);

  ASSERT_EQ(qk::get_le32(p + 24), 4u);
  const uint32_t want[] = {cdb::DSECT_CLASS, cdb::DSECT_RSRC_MGR, cdb::DSECT_VAR_CLASS,
                           cdb::DSECT_CMMAP};
  // The first section starts at 144, behind the 80 byte header and four 16 byte table entries.
  // Each entry holds type, offset and length in that order.
  uint32_t next = 80 + 4 * 16;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* d = p + 80 + 16 * i;
    EXPECT_EQ(qk::get_le32(d), want[i]);
    EXPECT_EQ(qk::get_le32(d + 4), next) << "sections follow the table back to back";
    next += qk::get_le32(d + 8);
  }
  EXPECT_EQ(next, f.size());

  const uint8_t* cls = p + qk::get_le32(p + 80 + 4);
  // The name's place is the sum of two stored offsets, counted from the start of the section and
  // not of the file.
  size_t name = qk::get_le32(cls + 8) + qk::get_le32(cls + 160);
  EXPECT_STREQ(reinterpret_cast<const char*>(cls + name), "Z.C");
  EXPECT_EQ(qk::get_le16(cls + 208), 9);
  const uint8_t* rm = p + qk::get_le32(p + 80 + 16 + 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(rm + 24 + qk::get_le32(rm + 8)), "M.RM");
  const uint8_t* vc = p + qk::get_le32(p + 80 + 32 + 4);
  EXPECT_EQ(qk::get_le16(vc + 4), 5);
  EXPECT_EQ(qk::get_le16(vc + 6), 6);
  ASSERT_EQ(qk::get_le32(vc + 24), 2u);
  const uint8_t* members = vc + 40 + qk::get_le32(vc + 28);
  EXPECT_EQ(qk::get_le32(members), (9u << 16) | 0);
  // A member word has the class id in its upper half and the row in the low bits, with 0x8000
  // marking a class attribute: 0x00090000 for A and 0x00098000 for B.
  EXPECT_EQ(qk::get_le32(members + 4), (9u << 16) | 0x8000 | 0);
  const uint8_t* map = p + qk::get_le32(p + 80 + 48 + 4);
  EXPECT_EQ(qk::get_le16(map + 24), 3);
  EXPECT_EQ(qk::get_le16(map + 26), 2);
  EXPECT_EQ(qk::get_le16(map + 28), 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(map + qk::get_le32(map + 8) + qk::get_le32(map + 16)),
               "M.cat");

  EXPECT_EQ(cdbgen::id_map_lines(s), "Z.C 9\n");
}

}  // namespace
