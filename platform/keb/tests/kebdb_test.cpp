/*
 * Exercises the object database through its public calls, from criteria parsing up to definition
 * commands and method runs. The parser cases need only a class descriptor and open no store. The
 * cases built on the fixture get a temporary root and an open store each, then pass records
 * through add, query, change and remove or through the packed layout. The last two cases make
 * their own root, because one needs the open to fail and the other needs no store.
 */
#include "platform/keb/kebdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/qk/path.h"
#include "platform/keb/keb.h"
#include "testing/temp_root.h"

namespace {

using namespace keb;

// Accepted texts must give the exact SQL condition, with values kept out of it as placeholders.
// Numbers stay text in the values, so action = '3' and contact = 3 both bind "3".
TEST(Criteria, ParsedIntoBoundComparisons) {
  struct Case {
    const char* crit;
    bool ok;
    const char* where;
    std::vector<std::string> values;
  } cases[] = {
      {"", true, "", {}},
      {"subsysname = 'x'", true, "subsysname = ?", {"x"}},
      {"subsysname = 'x' and sub_code = 3", false, "", {}},  // not a field of subsystems
      {"subsysname = 'x' and action = '3'", true, "subsysname = ? AND action = ?", {"x", "3"}},
      {"grpname='talm_rm'", true, "grpname = ?", {"talm_rm"}},
      {"uid != 0 AND contact = 3", true, "uid <> ? AND contact = ?", {"0", "3"}},
      {"subsysname like 'q%'", true, "subsysname LIKE ?", {"q%"}},
      {"subsysname = 'it''s'", true, "subsysname = ?", {"it's"}},
      {"subsysname = 'x' or 1=1", false, "", {}},
      {"subsysname = 'x'; drop table KEBsubsys", false, "", {}},
      {"subsysname = x", false, "", {}},
      {"subsysname = 'x", false, "", {}},
      {"uid = 'abc'", false, "", {}},
      {"nosuchfield = 'x'", false, "", {}},
      {"1 = 1", false, "", {}},
  };
  for (const auto& c : cases) {
    CritSql out;
    bool ok = ovra_parse_criteria(KEBsubsys_CLASS, c.crit, out);
    EXPECT_EQ(ok, c.ok) << c.crit;
    // A rejected text has no defined condition or values to compare.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(out.where, c.where) << c.crit;
    EXPECT_EQ(out.values, c.values) << c.crit;
  }
  CritSql m;
  EXPECT_TRUE(ovra_parse_criteria(KEBextmeth_CLASS, "subsysname = 'x' and action = '3'", m));
  EXPECT_EQ(m.values, (std::vector<std::string>{"x", "3"}));
}

// Checks the round trip from ovra_crit() to the parser: the value a' or 'a'='a is written as 'a''
// or ''a''=''a' and must come back as one unchanged value.
TEST(Criteria, UserTextStaysOneLiteral) {
  for (std::string v : {"a' or 'a'='a", "x'; delete from KEBsubsys; --", "''", "'", "plain"}) {
    CritSql out;
    ASSERT_TRUE(ovra_parse_criteria(KEBsubsys_CLASS, ovra_crit("subsysname", v), out)) << v;
    EXPECT_EQ(out.values, std::vector<std::string>{v});
  }
}

// The root member is built before SetUp() and destroyed after TearDown(), so the store is opened
// and closed while its directory exists.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(keb_ovra_init(), 0); }
  void TearDown() override { keb_ovra_terminate(); }
  static KEBsubsys def(const std::string& name, const std::string& group = "") {
    KEBsubsys s = defssys();
    set_field(s.subsysname, name);
    set_field(s.path, "/bin/true");
    set_field(s.grpname, group);
    return s;
  }
  qk::testing::TempRoot root;
};

TEST_F(Store, CreatesItsEmptyClassesOnFirstOpen) {
  struct stat st {};
  EXPECT_EQ(::stat(ovra_store_path().c_str(), &st), 0);
  // A result of 0 means the class can be queried and holds nothing; a failed query would give -1.
  for (Class* c : {KEBsubsys_CLASS, KEBsubsvr_CLASS, KEBnotify_CLASS, KEBextmeth_CLASS})
    EXPECT_EQ(ovra_get_first(c, "", nullptr), 0) << c->classname;
}

TEST_F(Store, AddFindChangeRemove) {
  KEBsubsys a = def("a", "g"), b = def("b", "g"), c = def("c");
  for (KEBsubsys* s : {&a, &b, &c}) ASSERT_GT(ovra_add_obj(KEBsubsys_CLASS, s), 0);
  std::vector<KEBsubsys> in_g;
  EXPECT_EQ(ovra_get_all(KEBsubsys_CLASS, ovra_crit("grpname", "g"), in_g), 2);
  EXPECT_EQ(field(in_g[0].subsysname), "a") << "insertion order";
  KEBsubsys got;
  ASSERT_EQ(ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", "b"), &got), 1);
  got.waittime = 77;
  // Field text is not criteria text, so the doubled quote is stored and read back as two
  // characters.
  set_field(got.cmdargs, "-v 'it''s'");
  ASSERT_EQ(ovra_change_obj(KEBsubsys_CLASS, &got), 0);
  KEBsubsys again;
  ASSERT_EQ(ovra_get_first(KEBsubsys_CLASS, "waittime = 77", &again), 1);
  EXPECT_EQ(field(again.cmdargs), "-v 'it''s'");
  EXPECT_EQ(ovra_get_next(KEBsubsys_CLASS, &again), 0);
  // A value that tries to widen the query matches nothing and removes nothing.
  EXPECT_EQ(ovra_rm_obj(KEBsubsys_CLASS, ovra_crit("subsysname", "x' or 'a'='a")), 0);
  // Unlike the quoted value above, which parses and matches nothing (0), this text fails to parse,
  // so the call returns -1 before any record is removed.
  EXPECT_EQ(ovra_rm_obj(KEBsubsys_CLASS, "subsysname = 'x' or 1=1"), -1);
  EXPECT_EQ(ovraerrno, OVRA_E_CRIT);
  EXPECT_EQ(ovra_rm_obj(KEBsubsys_CLASS, ovra_crit("grpname", "g")), 2);
  // Only c remains, since its group is empty.
  EXPECT_EQ(ovra_get_all(KEBsubsys_CLASS, "", in_g), 1);
}

TEST_F(Store, RecordsPackToTheirStoredLayout) {
  KEBsubsys s = def("qkqor", "talm");
  s.uid = 7;
  s.waittime = 30;
  auto b = ovra_pack(KEBsubsys_CLASS, &s);
  ASSERT_EQ(b.size(), KEBSUBSYS_SIZE);
  // The name follows the header of three 4-byte integers, hence 12; the path follows at 12 + 30 +
  // 30 + 200 = 272, and uid at 272 + 200 = 472.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 12)), "qkqor");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 272)), "/bin/true");
  // The layout uses host byte order, so finding the value in the lowest byte assumes a
  // little-endian machine.
  EXPECT_EQ(b[472], 7);
  EXPECT_EQ(b[1104], 30);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 1106)), "talm");
  KEBsubsys back;
  ovra_unpack(KEBsubsys_CLASS, b.data(), &back);
  // Comparing packed bytes covers the stored fields at once, as the struct has no equality
  // operator.
  EXPECT_EQ(ovra_pack(KEBsubsys_CLASS, &back), b);
  KEBextmeth m;
  EXPECT_EQ(ovra_pack(KEBextmeth_CLASS, &m).size(), KEBEXTMETH_SIZE);
}

TEST_F(Store, DefinitionAddRefusesNamesAndSynonymsInUse) {
  KEBsubsys a = def("a");
  set_field(a.synonym, "alias");
  ASSERT_EQ(kebmksys_add(a), 0);
  KEBsubsys again = def("a");
  EXPECT_EQ(kebmksys_add(again), KEB_E_NAME_IN_USE);
  // The name b is free, so only the shared synonym can cause the refusal.
  KEBsubsys syn = def("b");
  set_field(syn.synonym, "alias");
  EXPECT_EQ(kebmksys_add(syn), KEB_E_SYNONYM_IN_USE);
  EXPECT_EQ(kebrmsys_remove("a"), 1);
  EXPECT_EQ(kebrmsys_remove("a"), 0);
}

TEST(StoreOpen, AStoreThatCannotBeCreatedFails) {
  qk::testing::TempRoot root;
  // A directory where the store's file should be.
  ASSERT_EQ(qk::make_dirs(ovra_store_path(), 0755), 0);
  EXPECT_LT(keb_ovra_init(), 0);
  EXPECT_EQ(ovraerrno, OVRA_E_OPEN);
  // After the failed open, a query must report an error and not an empty class.
  EXPECT_EQ(ovra_get_first(KEBsubsys_CLASS, "", nullptr), -1);
}

TEST(Methods, OnlyAbsoluteProgramsRun) {
  qk::testing::TempRoot root;
  std::string out = root.dir() + "/m.out";
  std::string script = root.dir() + "/m.sh";
  ASSERT_TRUE(qk::testing::write_file(script, "#!/bin/sh\necho \"$@\" > " + out + "\n", 0755));
  // The command's own words come first and the parameters are split after them, so the script
  // receives -a, sub and grp.
  EXPECT_EQ(ovra_run_method(script + " -a", "sub grp", 0, 0), 0);
  EXPECT_EQ(qk::testing::read_file(out), "-a sub grp\n");
  EXPECT_EQ(ovra_run_method("sh -c true", "", 0, 0), -1) << "found through the search path";
  EXPECT_EQ(ovra_run_method("", "", 0, 0), -1);
}

}  // namespace
