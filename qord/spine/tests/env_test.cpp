// Modes, host names and the directories of the environment set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/qk/path.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// Any cluster name other than IW, or a set force variable, even an empty one, turns on QF_MODE_SR.
// The value ZX selects the fixed socket path, while the other SR cases get a path built from the
// cluster id c1d2. The two file flags show up in the rows where SR is off.
TEST(Modes, ClusterNameForceVariableAndModeFiles) {
  SpineEnv env;
  std::string fixed = "HB_SERVER_SOCKET=" + qk::path("/var/wy/soc/wyts/server_socket");
  std::string own = "HB_SERVER_SOCKET=" + qk::path("/var/qk/c1d2/soc/qkwyts/server_socket");
  struct {
    const char* name;
    const char* force;
    bool isdd, mcptbl;
    uint32_t bits;
    std::string hb;
  } cases[] = {
      {"IW", nullptr, false, false, 0, ""},
      {"IW", "anything", false, false, QF_MODE_SR, own},
      {"IW", "", false, false, QF_MODE_SR, own},
      {"IW", "ZX", false, false, QF_MODE_SR, fixed},
      {"mydomain", nullptr, false, false, QF_MODE_SR, own},
      {"IW", nullptr, true, true, QF_MODE_DD | QF_MODE_MN, ""},
      {"IW", nullptr, false, true, QF_MODE_MN, ""},
  };
  for (auto& c : cases) {
    env_mode_result r = env_decide_modes(c.name, c.force, "c1d2", c.isdd, c.mcptbl);
    EXPECT_EQ(r.mode_bits, c.bits) << c.name << " " << (c.force ? c.force : "(unset)");
    EXPECT_EQ(r.hb_setting, c.hb);
  }
}

// The short name is what stands before the first dot, so .odd still counts two names, the second
// one empty. The undotted node1 follows a dotted name on purpose of order: the second entry must
// be emptied again, not left from the call before.
TEST(HostNames, FullNameAndShortName) {
  struct {
    const char* host;
    int count;
    const char* first;
    const char* second;
  } cases[] = {{"node1.example.com", 2, "node1.example.com", "node1"},
               {"node1", 1, "node1", ""},
               {nullptr, 1, "LOCAL", ""},
               {".odd", 2, ".odd", ""}};
  for (auto& c : cases) {
    env_set_host_names(c.host);
    EXPECT_EQ(local_node_name_count, c.count);
    EXPECT_STREQ(local_node_names[0], c.first);
    EXPECT_STREQ(local_node_names[1], c.second);
  }
}

int fake_node_id(uint64_t* id, std::string*) {
  *id = 0x00000000DEADBEEFull;
  return 0;
}
// The id and the name differ so that the directories checked below, which contain IW, show that
// the name is used for them.
int fake_cluster(env_cluster_info* ci, std::string*) {
  ci->id = "IWid";
  ci->name = "IW";
  ci->node_number = 0;
  return 0;
}
int failing_node_id(uint64_t*, std::string* err) {
  *err = "no id file";
  return -1;
}

TEST(EnvSet, NodeIdTextDirectoriesAndModes) {
  SpineEnv env;
  auto saved_id = env_get_node_id;
  auto saved_ci = env_get_cluster_info;
  env_get_node_id = fake_node_id;
  env_get_cluster_info = fake_cluster;
  qord_flags = 0;
  ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/cfg"), 0755), 0);
  // The file is empty: its presence alone has to turn on QF_MODE_DD.
  ASSERT_TRUE(qk::testing::write_file(qk::path("/var/qk/cfg/qkqor.isdd"), ""));
  env_set(0);
  EXPECT_STREQ(str_node_ID, "0x00000000deadbeef");
  // The id text is 0x and 16 digits, 18 characters, and LOCALHOST has 9, so the difference is 9.
  EXPECT_EQ(str_node_ID_LOCALHOST_len_diff, 18 - 9);
  // The mask covers all three mode bits, so a wrongly set SR or MN fails here as well.
  EXPECT_EQ(qord_flags & (QF_MODE_SR | QF_MODE_DD | QF_MODE_MN), uint32_t(QF_MODE_DD));
  for (const char* d : {"/var/qk/IW/lck/vk", "/var/qk/IW/soc/vk", "/var/qk/IW/log/vk"}) {
    struct stat st {};
    ASSERT_EQ(stat(qk::path(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  init_misc();
  EXPECT_EQ(cluster_domain_info[1].scope, 0x10000000u);
  EXPECT_EQ(cluster_domain_info[2].names.rst_kind, uint32_t(RST_TEXT_W0));
  EXPECT_EQ(cluster_domain_info[2].groups.rst_kind, uint32_t(RST_TEXT_W1));
  EXPECT_EQ(qord_invalid_handle.id[0], 0xFFFFFFFFu);
  // Without a node id the daemon cannot start.
  env_get_node_id = failing_node_id;
  // In this test the daemon's exit arrives as a qord_exited exception, which lets the test go on
  // and put the saved functions back.
  EXPECT_THROW(env_set(0), qord_exited);
  env_get_node_id = saved_id;
  env_get_cluster_info = saved_ci;
  qord_flags = 0;
}

}  // namespace
