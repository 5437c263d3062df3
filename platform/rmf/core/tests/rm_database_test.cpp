// Where a manager control point takes its classes, its manager id and the classes' attribute
// tables from: the class list it is given, and the class database the daemon hands the
// framework.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/rmf/core/rm_control.h"
#include "testing/program_root.h"

namespace {

using namespace talm_rmf;

const qk::testing::ProgramRoot* const kRoot = qk::testing::ProgramRoot::install();

std::string g_asked;  // the manager name of the last read

const char* reads(const char*, const char* rmName, RMDatabaseClasses* out) {
  g_asked = rmName;
  out->rmId = 4;
  out->classIds = {{"ZOV.A", 11}, {"ZOV.B", 12}};
  RMAttrInfo name;
  name.name = "Name";
  out->tables["ZOV.A"].persRes.push_back(name);
  return nullptr;
}

const char* lacks_the_manager(const char*, const char* rmName, RMDatabaseClasses*) {
  g_asked = rmName;
  return "cdbi_get_rm_id";
}

const RMClassEntry kList[] = {{"ZOV.L", 7}, {nullptr, 0}};

// The class names of a control point, blank-separated.
std::string classes_of(const RMRmcp& m) {
  std::string v;
  for (const auto& n : m.getResourceClassNames()) v += (v.empty() ? "" : " ") + n;
  return v;
}

TEST(ClassDatabase, ClassesIdAndTablesComeFromTheListOrTheDatabase) {
  struct Case {
    const char* what;
    RMClassDatabase reader;
    bool list;
    unsigned rmId;
    const char* thrown;  // the failing call of the RMOperError, or null
    bool read;           // the database was asked
    unsigned wantId;
    const char* classes;
    bool tables;  // ZOV.A has the database's tables
  } cases[] = {
      {"no list: all from the database", reads, false, 0, nullptr, true, 4, "ZOV.A ZOV.B", true},
      {"no list, an id given: the classes still from the database", reads, false, 9, nullptr, true,
       9, "ZOV.A ZOV.B", true},
      {"a list and an id: the database is not read", reads, true, 9, nullptr, false, 9, "ZOV.L",
       false},
      {"a list without an id: the id and the tables from the database", reads, true, 0, nullptr,
       true, 4, "ZOV.L", true},
      {"a list serves when the database lacks the manager", lacks_the_manager, true, 0, nullptr,
       true, 0, "ZOV.L", false},
      {"without a list the missing manager stops the start", lacks_the_manager, false, 0,
       "cdbi_get_rm_id", true, 0, "", false},
      {"without a list and without a reader", nullptr, false, 0, "class database", false, 0, "",
       false},
      {"a list serves without a reader", nullptr, true, 0, nullptr, false, 0, "ZOV.L", false},
  };
  for (const auto& c : cases) {
    RMRmcp::setClassDatabase(c.reader);
    g_asked.clear();
    try {
      RMRmcp m("ZOV.TestRM", 1, c.list ? kList : nullptr, c.rmId, 0);
      EXPECT_EQ(c.thrown, nullptr) << c.what;
      EXPECT_EQ(m.getResourceManagerId(), c.wantId) << c.what;
      EXPECT_EQ(classes_of(m), c.classes) << c.what;
      const RMAttrTables* t = m.getDatabaseTables("ZOV.A");
      EXPECT_EQ(t != nullptr, c.tables) << c.what;
      if (t && c.tables) {
        ASSERT_EQ(t->persRes.size(), 1u) << c.what;
        EXPECT_EQ(t->persRes[0].name, "Name") << c.what;
      }
    } catch (const RMOperError& e) {
      ASSERT_NE(c.thrown, nullptr) << c.what << ": " << e.getFailingCall();
      EXPECT_STREQ(e.getFailingCall(), c.thrown) << c.what;
      EXPECT_EQ(e.getErrno(), ENOENT) << c.what;
    }
    EXPECT_EQ(g_asked, c.read ? "ZOV.TestRM" : "") << c.what;
  }
  RMRmcp::setClassDatabase(nullptr);
}

}  // namespace
