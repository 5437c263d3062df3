// qord's class database assembled for a domain by the installed catasm.
#include "rm/config/engine/files/cfd_cdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

// Uses stat, so a link counts as present only if its target exists.
bool exists(const std::string& installed) {
  struct stat st;
  return ::stat(qk::path(installed).c_str(), &st) == 0;
}

TEST(ConfigRMClassDatabase, AssembledFromTheClassDefinitions) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  qk::make_dirs(root("/usr/sbin/talm/bin"), 0755);
  // Linking the built catasm into the installed place lets the rebuild run the real program inside
  // the temporary root.
  ASSERT_EQ(::symlink(qk::testing::Node::bin("catasm").c_str(),
                      root("/usr/sbin/talm/bin/catasm").c_str()),
            0);
  qk::make_dirs(root("/var/qk/A234567890123456789012/cfg/rmdefs"), 0775);
  rebuildQORcdb("A234567890123456789012");
  struct stat st;
  ASSERT_EQ(::stat(root("/var/qk/A234567890123456789012/cfg/vk.cdb").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  // The .tmp name must be gone after success; the same check follows the failed run below.
  EXPECT_FALSE(exists("/var/qk/A234567890123456789012/cfg/vk.cdb.tmp"));

  // Without the class id map catasm fails: its status and error output come back.
  ASSERT_EQ(::unlink(root("/usr/sbin/talm/cfg/qk_class_ids").c_str()), 0);
  try {
    rebuildQORcdb("A234567890123456789012");
    FAIL();
  } catch (const talm_base::CErrorException& e) {
    // The package has to identify the message and carry two inserts in this order: a nonzero
    // status, then the program's error text, recognised here by "class id map".
    EXPECT_EQ(e.getError()->cu_error_id, 29);
    EXPECT_EQ(e.getError()->cu_msg_num, 63);
    ASSERT_EQ(e.getError()->cu_arg_cnt, 2);
    EXPECT_NE(e.getError()->cu_args[0].cu_arg_value.cu_arg_int, 0);
    EXPECT_NE(
        std::string(e.getError()->cu_args[1].cu_arg_value.cu_arg_char_str).find("class id map"),
        std::string::npos);
  }
  EXPECT_FALSE(exists("/var/qk/A234567890123456789012/cfg/vk.cdb.tmp"));
  // The id becomes part of a path, so "../x" has to be refused; joined to /var/qk/ it would name a
  // place outside that directory.
  EXPECT_THROW(rebuildQORcdb("../x"), std::exception) << "an id is one entry of /var/qk/";
}

}  // namespace
}  // namespace configrm
