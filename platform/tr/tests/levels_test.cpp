// Components, level specifications, the environment and the set-up calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tr/tr.h"
#include "platform/tr/tr_internal.h"
#include "platform/tr/trace_manager.h"
#include "testing/temp_root.h"

namespace {

using qk::tr::Rule;

// Every variable these tests set has to be listed here, or its value would leak into the tests
// that follow in the same process.
const char* kTraceVars[] = {"QK_TR_TRACE", "QK_TR_FILENAME", "QK_TR_SIZE", "QK_TR_TRACELEVELS",
                            "QK_TR_TRACE_LEVELS"};

// A private root and a library that has just read the environment the test set.
class Tr : public ::testing::Test {
 protected:
  // The variables are cleared before the reset, because the reset makes the library read the
  // environment again.
  void SetUp() override {
    for (const char* v : kTraceVars) unsetenv(v);
    qk::tr::reset_for_tests();
  }
  // Runs while `root` still exists, as members are destroyed after TearDown.
  void TearDown() override {
    for (const char* v : kTraceVars) unsetenv(v);
    qk::tr::reset_for_tests();
  }
  // To be called after setenv: a variable set later than the last reset is not seen by the
  // library.
  void reread() { qk::tr::reset_for_tests(); }
  qk::testing::TempRoot root;
};

// The first field is the position in the caller's level array that the category controls, so two
// bytes are enough here.
const tr_category_t kTwo[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

// Needs no fixture: parse_spec works on its arguments and hands the rules back through `out`.
TEST(Spec, ItemsParseOrAreRefused) {
  struct Case {
    const char* spec;
    int rc;
    std::vector<Rule> rules;
  };
  // Level -1 marks an item without "=level", to be resolved to the category's default when
  // applied. 999 is capped at 255, the most a level byte holds. Blanks around names and empty
  // items between commas are skipped, but a text without a single item is refused. One bad item
  // refuses the whole text, so "_VKD:cci=1,bad" yields no rules, not one.
  const Case cases[] = {
      {"_VKD:cci=3", TR_OK, {{"_VKD", "cci", 3}}},
      {"*:Errors=255,_RMF:Info=2,_HOD:Info=1",
       TR_OK,
       {{"*", "Errors", 255}, {"_RMF", "Info", 2}, {"_HOD", "Info", 1}}},
      {" _VKD : msgs ", TR_OK, {{"_VKD", "msgs", -1}}},
      {"_VKD:*=0,,", TR_OK, {{"_VKD", "*", 0}}},
      {"_SEC:Info=999", TR_OK, {{"_SEC", "Info", 255}}},
      {"A:b= 7", TR_OK, {{"A", "b", 7}}},
      {"", TR_ESPEC, {}},
      {" , ", TR_ESPEC, {}},
      {"_VKD", TR_ESPEC, {}},
      {"_VKD:", TR_ESPEC, {}},
      {":cci=1", TR_ESPEC, {}},
      {"_TOOLONG:cci=1", TR_ESPEC, {}},
      {"_VKD:cci=x", TR_ESPEC, {}},
      {"_VKD:cci=-1", TR_ESPEC, {}},
      {"_VKD:cci=", TR_ESPEC, {}},
      {"_VKD:cci=1,bad", TR_ESPEC, {}},
      {"a b:cci=1", TR_ESPEC, {}},
  };
  for (const Case& c : cases) {
    std::vector<Rule> out;
    EXPECT_EQ(qk::tr::parse_spec(c.spec, out), c.rc) << c.spec;
    // Also checks that a refused text leaves `out` empty; it is an ASSERT because the loop indexes
    // both vectors.
    ASSERT_EQ(out.size(), c.rules.size()) << c.spec;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].component, c.rules[i].component) << c.spec;
      EXPECT_EQ(out[i].category, c.rules[i].category) << c.spec;
      EXPECT_EQ(out[i].level, c.rules[i].level) << c.spec;
    }
  }
}

TEST_F(Tr, SpecificationsApplyInOrderAlsoToComponentsRegisteredLater) {
  // Starting at 9, the bytes show that registration itself writes the zeros expected below.
  uint8_t hod[2] = {9, 9}, rmf[2] = {9, 9}, other[2] = {9, 9};
  ASSERT_EQ(tr_register_component_1("_HOD", hod, kTwo, 2), TR_OK);
  EXPECT_EQ(hod[0], 0);  // nothing named yet
  EXPECT_EQ(hod[1], 0);
  ASSERT_EQ(tr_set_trace_levels_1("*:Errors=255,_RMF:Info=2,_HOD:Info=1"), TR_OK);
  EXPECT_EQ(hod[0], 255);
  EXPECT_EQ(hod[1], 1);
  // Registered after the specification was set: the rules are kept and applied now. _RMF gets 255
  // from "*" and 2 from its own item, while _XYZ is matched by "*:Errors" alone and keeps Info at
  // 0.
  ASSERT_EQ(tr_register_component_1("_RMF", rmf, kTwo, 2), TR_OK);
  ASSERT_EQ(tr_register_component_1("_XYZ", other, kTwo, 2), TR_OK);
  EXPECT_EQ(rmf[0], 255);
  EXPECT_EQ(rmf[1], 2);
  EXPECT_EQ(other[0], 255);
  EXPECT_EQ(other[1], 0);
  // A later item overrides an earlier one, also through "*".
  ASSERT_EQ(tr_set_trace_levels_1("_HOD:*=4"), TR_OK);
  EXPECT_EQ(hod[0], 4);
  EXPECT_EQ(hod[1], 4);
  EXPECT_EQ(rmf[0], 255);
  // Order within one text counts as well: the first item sets everything to 0, then the second
  // raises one category to 7. The other way round, rmf[1] would end at 0.
  ASSERT_EQ(tr_set_trace_levels_1("*:*=0,_RMF:Info=7"), TR_OK);
  EXPECT_EQ(hod[0], 0);
  EXPECT_EQ(rmf[0], 0);
  EXPECT_EQ(rmf[1], 7);
  EXPECT_EQ(tr_get_level_1("_RMF", "Info"), 7);
  // Level 0 is a valid answer, so an unknown category or component is reported as -1.
  EXPECT_EQ(tr_get_level_1("_RMF", "Nope"), -1);
  EXPECT_EQ(tr_get_level_1("_NON", "Info"), -1);
}

TEST_F(Tr, LevelIndexesAndDefaultLevelsComeFromTheTable) {
  // Rows in table order with level indexes of their own, as qord's table has them.
  const tr_category_t cats[] = {{4, "cci", 1, 1},
                                {1, "config", 1, 1},
                                {19, "cmdproc", 0, 0},
                                {10, "msgs", 0, 0},
                                {0, "init", 1, 1}};
  uint8_t lv[26] = {};
  // A marker that is neither 0 nor a level used here, so that a write to a byte outside the
  // table's indexes would show.
  memset(lv, 0x5a, sizeof lv);
  // The count is that of the table's rows, not of the level bytes: five categories spread over
  // indexes 0 to 19.
  ASSERT_EQ(tr_register_component_1("_VKD", lv, cats, 5), TR_OK);
  ASSERT_EQ(tr_set_trace_levels_1("_VKD:cci,_VKD:cmdproc,_VKD:msgs=3"), TR_OK);
  EXPECT_EQ(lv[4], 1);   // cci: its default
  EXPECT_EQ(lv[19], 0);  // cmdproc: its default
  EXPECT_EQ(lv[10], 3);
  // "config" has default 1 but was not named, so it stays 0; a default applies only once an item
  // names the category without a level.
  EXPECT_EQ(lv[1], 0);
  EXPECT_EQ(lv[2], 0x5a);  // bytes no category owns are left alone
  // "*" without a level gives each category its own default: config goes from 0 to 1, and msgs
  // falls from 3 back to 0.
  ASSERT_EQ(tr_set_trace_levels_1("_VKD:*"), TR_OK);
  EXPECT_EQ(lv[1], 1);
  EXPECT_EQ(lv[10], 0);
}

TEST_F(Tr, RefusedSpecificationChangesNothing) {
  uint8_t lv[2] = {};
  ASSERT_EQ(tr_register_component_1("_VKD", lv, kTwo, 2), TR_OK);
  ASSERT_EQ(tr_set_trace_levels_1("_VKD:Info=5"), TR_OK);
  // The first item is valid on its own. Errors must still be 0 afterwards, which shows that the
  // whole text is checked before a level is written.
  EXPECT_EQ(tr_set_trace_levels_1("_VKD:Errors=9,_VKD:regs"), TR_ECATEGORY);
  EXPECT_EQ(tr_set_trace_levels_1("_VKD:Errors=9,junk"), TR_ESPEC);
  EXPECT_EQ(tr_set_trace_levels_1(nullptr), TR_EINVAL);
  // Read after all three refusals, so a partial effect of the first two, which both ask for
  // Errors=9, would be seen here.
  EXPECT_EQ(lv[0], 0);
  EXPECT_EQ(lv[1], 5);
  // A component not registered yet may name any category; unknown ones are ignored later.
  EXPECT_EQ(tr_set_trace_levels_1("_NEW:Info=2,_NEW:Other=3"), TR_OK);
  uint8_t nw[2] = {};
  // "Other" is not in the table; registration still succeeds and the rule for Info takes effect.
  ASSERT_EQ(tr_register_component_1("_NEW", nw, kTwo, 2), TR_OK);
  EXPECT_EQ(nw[1], 2);
}

TEST_F(Tr, RegistrationChecksItsArguments) {
  uint8_t lv[2];
  const tr_category_t dup[] = {{0, "Info", 1, 0}, {1, "Info", 1, 0}};
  const tr_category_t unnamed[] = {{0, nullptr, 1, 0}};
  // "*" stands for all categories in a specification, so it cannot be the name of one.
  const tr_category_t star[] = {{0, "*", 1, 0}};
  // An index of 256 is one past what a byte can count.
  const tr_category_t index[] = {{256, "Info", 1, 0}};
  struct Case {
    const char* id;
    uint8_t* levels;
    const tr_category_t* cats;
    int n;
  };
  // One argument is wrong in each case. "_TOOL" has five characters where "_VKD" with four is
  // accepted, and "a:b" contains the separator of the specification.
  const Case cases[] = {
      {nullptr, lv, kTwo, 2}, {"", lv, kTwo, 2},          {"_TOOL", lv, kTwo, 2},
      {"a:b", lv, kTwo, 2},   {"_VKD", nullptr, kTwo, 2}, {"_VKD", lv, nullptr, 2},
      {"_VKD", lv, kTwo, 0},  {"_VKD", lv, dup, 2},       {"_VKD", lv, unnamed, 1},
      {"_VKD", lv, star, 1},  {"_VKD", lv, index, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(tr_register_component_1(c.id, c.levels, c.cats, c.n), TR_EINVAL)
        << (c.id ? c.id : "(null)");
  // Fails because none of the refused calls above left "_VKD" registered.
  EXPECT_EQ(tr_unregister_component_1("_VKD"), TR_EINVAL);
  ASSERT_EQ(tr_register_component_1("_AB", lv, kTwo, 2), TR_OK);
  EXPECT_EQ(tr_unregister_component_1("_AB"), TR_OK);
  // 77 differs from the 1 set next, so a write through the old pointer would show. This matters to
  // callers whose level array goes away after they unregister.
  lv[1] = 77;
  ASSERT_EQ(tr_set_trace_levels_1("*:*=1"), TR_OK);
  EXPECT_EQ(lv[1], 77);  // no longer written
}

TEST_F(Tr, EnvironmentWinsOverTheCode) {
  // These must be set before reread(), which is when the library picks them up.
  setenv("QK_TR_TRACELEVELS", "_HOD:Info=6", 1);
  setenv("QK_TR_FILENAME", "/var/qk/env/trace", 1);
  setenv("QK_TR_SIZE", "10000", 1);
  reread();
  uint8_t lv[2] = {};
  ASSERT_EQ(tr_register_component_1("_HOD", lv, kTwo, 2), TR_OK);
  EXPECT_EQ(lv[1], 6);
  // The environment wins per category, not per component: Info stays at 6, while Errors, which the
  // environment does not name, takes the 1 from the code.
  ASSERT_EQ(tr_set_trace_levels_1("_HOD:*=1"), TR_OK);
  EXPECT_EQ(lv[0], 1);
  EXPECT_EQ(lv[1], 6);
  // Both setters report success although the environment's values stay in force, so a caller
  // cannot tell from the return code.
  ASSERT_EQ(tr_set_filename_1("/var/qk/code/trace"), TR_OK);
  ASSERT_EQ(tr_set_size_1(50000), TR_OK);
  char name[4200];
  ASSERT_EQ(tr_get_filename_1(name, sizeof name), TR_OK);
  EXPECT_EQ(std::string(name), root("/var/qk/env/trace"));
  EXPECT_EQ(tr_get_size_1(), 10000u);
  ASSERT_EQ(tr_record_id_1("_HOD", 1), TR_OK);
  struct stat st;
  ASSERT_EQ(stat(root("/var/qk/env/trace").c_str(), &st), 0);
  // One small record is enough for the file to have its full configured size.
  EXPECT_EQ(st.st_size, 10000);
}

TEST_F(Tr, EnvironmentSpellingsAndEmptyValues) {
  struct Case {
    const char* canonical;
    const char* alias;
    int info;
  };
  // The first spelling wins when both hold text. When it is empty the second is used, and a text
  // that does not parse leaves the levels at 0 without failing registration.
  const Case cases[] = {{nullptr, "_HOD:Info=3", 3},
                        {"_HOD:Info=4", "_HOD:Info=3", 4},
                        {"", "_HOD:Info=3", 3},
                        {"", "", 0},
                        {"not a spec", nullptr, 0}};
  for (const Case& c : cases) {
    // Each pass starts without either variable, as a null in the table means unset, which is
    // different from empty.
    unsetenv("QK_TR_TRACELEVELS");
    unsetenv("QK_TR_TRACE_LEVELS");
    if (c.canonical) setenv("QK_TR_TRACELEVELS", c.canonical, 1);
    if (c.alias) setenv("QK_TR_TRACE_LEVELS", c.alias, 1);
    setenv("QK_TR_SIZE", "", 1);
    setenv("QK_TR_FILENAME", "", 1);
    reread();
    uint8_t lv[2] = {};
    ASSERT_EQ(tr_register_component_1("_HOD", lv, kTwo, 2), TR_OK);
    EXPECT_EQ(lv[1], c.info) << (c.canonical ? c.canonical : "-") << " / "
                             << (c.alias ? c.alias : "-");
    // An empty size counts as not set and gives the default.
    EXPECT_EQ(tr_get_size_1(), qk::tr::kDefaultSize);
  }
}

TEST_F(Tr, TraceOffKeepsEveryLevelAtZeroAndWritesNothing) {
  // The value is matched without regard to case.
  for (const char* value : {"OFF", "off", "Off"}) {
    setenv("QK_TR_TRACE", value, 1);
    reread();
    EXPECT_EQ(tr_is_on_1(), 0);
    uint8_t lv[2] = {};
    ASSERT_EQ(tr_register_component_1("_SEC", lv, kTwo, 2), TR_OK);
    // Setting levels still succeeds, but the bytes stay 0, so code that tests its level byte
    // before recording skips the call.
    ASSERT_EQ(tr_set_trace_levels_1("_SEC:*=8"), TR_OK);
    EXPECT_EQ(lv[0], 0);
    ASSERT_EQ(tr_set_filename_1("/var/qk/off/trace"), TR_OK);
    // Recording reports success as well; only the missing file below shows that nothing was
    // written.
    EXPECT_EQ(tr_record_id_1("_SEC", 1), TR_OK);
    EXPECT_EQ(tr_record_printf_1("_SEC", "x %d", 1), TR_OK);
    EXPECT_NE(access(root("/var/qk/off/trace").c_str(), F_OK), 0);
  }
  // An unknown word such as "maybe" leaves tracing on.
  for (const char* value : {"ON", "on", "maybe"}) {
    setenv("QK_TR_TRACE", value, 1);
    reread();
    EXPECT_EQ(tr_is_on_1(), 1) << value;
  }
}

TEST_F(Tr, FileNameAndSizeSettings) {
  char name[4200];
  ASSERT_EQ(tr_set_filename_1("/var/qk/IW/log/vk/trace"), TR_OK);
  ASSERT_EQ(tr_get_filename_1(name, sizeof name), TR_OK);
  EXPECT_EQ(std::string(name), root("/var/qk/IW/log/vk/trace"));
  struct stat st;
  EXPECT_EQ(stat(root("/var/qk/IW/log/vk").c_str(), &st), 0);  // its directory is made
  // A name already under the root is taken as it stands.
  ASSERT_EQ(tr_set_filename_1(root("/var/qk/other").c_str()), TR_OK);
  ASSERT_EQ(tr_get_filename_1(name, sizeof name), TR_OK);
  EXPECT_EQ(std::string(name), root("/var/qk/other"));
  // A buffer too short for the name is an error; the name is not cut to fit.
  EXPECT_EQ(tr_get_filename_1(name, 5), TR_EINVAL);
  EXPECT_EQ(tr_set_filename_1(""), TR_EINVAL);
  EXPECT_EQ(tr_set_filename_1(nullptr), TR_EINVAL);
  // Depends on the first call of this test, which made this directory.
  EXPECT_EQ(tr_set_filename_1("/var/qk/IW/log/vk"), TR_EINVAL);  // a directory
  EXPECT_EQ(tr_set_filename_1(std::string(5000, 'a').c_str()), TR_EINVAL);
  // A plain file stands where a directory is needed. That is a failure of the file system,
  // TR_EFILE, unlike the unusable names above, which give TR_EINVAL.
  qk::testing::write_file(root("/var/qk/plain"), "x");
  EXPECT_EQ(tr_set_filename_1("/var/qk/plain/trace"), TR_EFILE);

  struct Case {
    uint32_t asked;
    int rc;
    uint32_t used;
  };
  // Small sizes are raised to 4096 and 5003 is rounded down to 5000. Zero and anything above 1 GiB
  // are refused.
  const Case sizes[] = {{1, TR_OK, 4096},         {4095, TR_OK, 4096},
                        {5003, TR_OK, 5000},      {0x100000, TR_OK, 0x100000},
                        {0, TR_EINVAL, 0x100000}, {(1u << 30) + 1, TR_EINVAL, 0x100000}};
  for (const Case& c : sizes) {
    // Set anew on each pass, so that a refused size can be seen to leave the earlier one in place.
    ASSERT_EQ(tr_set_size_1(0x100000), TR_OK);
    EXPECT_EQ(tr_set_size_1(c.asked), c.rc) << c.asked;
    EXPECT_EQ(tr_get_size_1(), c.used) << c.asked;
  }
}

TEST_F(Tr, TraceManagerComponents) {
  using talm_base::CTraceManager;
  static const tr_category_t cats[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
  talm_base::CTraceComponent* c = CTraceManager::newComponent("_DMD", cats, 2);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->getId(), "_DMD");
  // Asking again for a known id returns the existing component, so callers in different places
  // share one set of levels.
  EXPECT_EQ(CTraceManager::newComponent("_DMD", cats, 2), c);
  EXPECT_EQ(CTraceManager::findComponent("_DMD"), c);
  EXPECT_EQ(CTraceManager::findComponent("_NON"), nullptr);
  EXPECT_EQ(CTraceManager::newComponent("toolong", cats, 2), nullptr);
  EXPECT_EQ(CTraceManager::newComponent("_X", cats, 0), nullptr);
  EXPECT_FALSE(c->isOn(0));
  ASSERT_EQ(CTraceManager::setTraceLevels("*:Errors=255,_DMD:Info=2"), TR_OK);
  EXPECT_EQ(c->getLevel(0), 255);
  // A category is on up to and including its set level: with Info=2, level 2 is on and 3 is off.
  EXPECT_TRUE(c->isOn(1, 2));
  EXPECT_FALSE(c->isOn(1, 3));
  // Indexes outside the table read as level 0 instead of reaching past the array.
  EXPECT_EQ(c->getLevel(7), 0);
  EXPECT_EQ(c->getLevel(-1), 0);
  ASSERT_EQ(CTraceManager::setFileName("/var/qk/dmd/trace"), TR_OK);
  EXPECT_EQ(CTraceManager::getFileName(), root("/var/qk/dmd/trace"));
  ASSERT_EQ(CTraceManager::setFileSize(8192), TR_OK);
  EXPECT_EQ(CTraceManager::getFileSize(), 8192u);
  EXPECT_EQ(c->recordId(1), TR_OK);
  EXPECT_EQ(c->recordValues32(2, 1, 2u, 3l), TR_OK);
  EXPECT_EQ(c->recordFmtString(uint32_t(-1), "n=%d", 5), TR_OK);
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 1, nullptr, "x.cat", 1, 1, "text %1$d", 7), 0);
  EXPECT_EQ(tr_record_error_1(c, uint32_t(-1), "fn", 10, "file.cpp", e), TR_OK);
  // A null error is refused before anything is recorded.
  EXPECT_EQ(tr_record_error_1(c, 1, "fn", 10, "file.cpp", nullptr), TR_EINVAL);
  // Recording does not take the error over; the caller still releases it.
  cu_rel_error_1(e);
  struct stat st;
  ASSERT_EQ(stat(root("/var/qk/dmd/trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
}

}  // namespace
