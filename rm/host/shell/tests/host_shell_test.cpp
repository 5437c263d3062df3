/*
 * Builds the manager's control point in the test process, without the daemon, and checks class
 * creation, its error messages, scope notices and conversion. Each test first installs a temporary
 * root, because the constructor needs the class database and the registry's place there. kReader
 * installs the database reader during static initialization, before any test body runs.
 */
#include "rm/host/shell/host_shell.h"

#include <gtest/gtest.h>

#include <string>

#include "rm/shell/rm_cdb.h"
#include "testing/error_text.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;

// The manager's control point takes its classes from the installed class database, through the
// reader the daemon's start gives the framework.
const bool kReader = (RMRmcp::setClassDatabase(rm_shell::readClassDatabase), true);

using qk::testing::text_of;

TEST(HostShell, ClassTableAndItsErrors) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  hr_host::HostRMRmcp rmcp("ZOV.HostRM", 1);
  EXPECT_EQ(rmcp.getResourceClassId("ZOV.Host"), 20);
  struct Case {
    const char* name;
    uint32_t id;
    const char* text;
  } cases[] = {
      {"ZOV.host", RM_ERR_BAD_CLASS,
       "2634-008 Resource class name \"ZOV.host\" is not recognized by this resource manager.\n"},
      {"ZOV.Nothing", RM_ERR_BAD_CLASS,
       "2634-008 Resource class name \"ZOV.Nothing\" is not recognized by this resource "
       "manager.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cu_error_t* e = nullptr;
    // createRCCP takes a non-const char*, so it gets a writable copy of the name.
    std::string n = c.name;
    EXPECT_EQ(rmcp.createRCCP(n.data(), &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint32_t(e->cu_error_id), c.id);
    EXPECT_STREQ(e->cu_msg_cat, "ZOV.HostRM.cat");
    EXPECT_EQ(text_of(e), c.text);
    cu_rel_error_1(e);
  }
  cu_error_t* e = nullptr;
  std::string host = "ZOV.Host";
  RMRccp* c = rmcp.createRCCP(host.data(), &e);
  ASSERT_NE(c, nullptr);
  // Success leaves the caller's error pointer as it was.
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(rmcp.findRccpByName("ZOV.Host"), c);
}

TEST(HostShell, AClassThatCannotStartGivesInitFailed) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  // The registry's home is a file: no tree, so the host class refuses to start.
  ASSERT_TRUE(qk::testing::write_file(root("/var/qk/IW/registry/local_tree"), "x"));
  hr_host::HostRMRmcp rmcp("ZOV.HostRM", 1);
  // The constructor caught the failure and left the tree null; the error appears only when a class
  // is asked for.
  EXPECT_EQ(rmcp.getTree(), nullptr);
  cu_error_t* e = nullptr;
  std::string host = "ZOV.Host";
  EXPECT_EQ(rmcp.createRCCP(host.data(), &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(uint32_t(e->cu_error_id), RM_ERR_FAILED);
  EXPECT_EQ(text_of(e),
            "2634-009 The control point for resource class \"ZOV.Host\" cannot be initialized.\n");
  cu_rel_error_1(e);
}

TEST(HostShell, ManagementScopeNotices) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  hr_host::HostRMRmcp rmcp("ZOV.HostRM", 1);
  struct Case {
    int level, code;
    uint32_t bits;
  } cases[] = {
      {RM_ASYNC_ERROR_NOTIFY, 0x1003, 3},  // before the host class exists: only stored
      {RM_ASYNC_ERROR_NOTIFY, 0x0FFF, 3},  // not a scope notice
      {RM_ASYNC_ERROR_NOTIFY, 0x1008, 3}, {RM_ASYNC_ERROR_WARNING, 0x1001, 3},  // another level
      {RM_ASYNC_ERROR_NOTIFY, 0x1001, 1}, {RM_ASYNC_ERROR_NOTIFY, 0x1000, 0},
  };
  // All cases use one manager, so `bits` is the state carried forward. 0x1003 stores 3, the next
  // three notices are ignored and leave it, 0x1001 replaces it with 1 rather than adding to it,
  // and 0x1000 clears it.
  for (const auto& c : cases) {
    rmcp.asyncError(rm_async_error_level(c.level), c.code, nullptr);
    EXPECT_EQ(rmcp.activeScopes(), c.bits) << std::hex << c.code;
  }
  char* out = nullptr;
  ASSERT_EQ(rmcp.convSysToUtf8("host-1", &out), 0);
  EXPECT_STREQ(out, "host-1");
  // The converted string is allocated for the caller, who frees it.
  free(out);
}

}  // namespace
