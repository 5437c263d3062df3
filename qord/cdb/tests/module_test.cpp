// The class database as qord's module: the spine's start-up slots, its error-log records and
// exits, and the class node maps.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/errlog_line.h"
#include "qord/cdb/cdb.h"
#include "qord/cdb/module/cdb_module.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_up_port.h"
#include "testing/temp_root.h"

namespace {

// Drives the class database through the spine's start-up slots against a staged directory tree.
// The fixture sets up the global state and installs the module's hooks, and its exit hook throws,
// so a fatal start-up error comes back to the test as an exception carrying the exit status. The
// tests then check the error log, the class tables and the version file.
struct exited : std::runtime_error {
  int status;
  explicit exited(int s) : std::runtime_error("qord_exit"), status(s) {}
};
void throw_on_exit(int status, bool) { throw exited(status); }

std::vector<qb::ErrlogRecord> errlog(const std::string& label) {
  std::vector<qb::ErrlogRecord> out;
  std::string text = qk::testing::read_file(qk::path("/var/adm/qk/errlog"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then moves past the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(std::string_view(text).substr(pos, end - pos), &r) &&
        r.label == label)
      out.push_back(r);
    pos = end + 1;
  }
  return out;
}

class CdbModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root_.dir()));
    qord_exit_hook = throw_on_exit;
    qord_flags = 0;
    std::strcpy(cluster_id, "IW");
    qord_cdb_init();
    qord_install_hooks({&qord_cdb_hooks});
  }
  // The database, hooks and exit handler are globals that outlive the fixture, so each is put back
  // for the next test.
  void TearDown() override {
    cdb_unload();
    cdb_set_hooks(cdb_hooks{});
    qord_exit_hook = nullptr;
    qord_install_hooks({});
  }
  qk::testing::TempRoot root_;
};

TEST_F(CdbModule, StartUpSlotsLoadTheDatabase) {
  ASSERT_NE(qord_hook.cdb_read_version, nullptr);
  ASSERT_NE(qord_hook.cdb_load, nullptr);
  qord_hook.cdb_read_version();
  qord_hook.cdb_load();
  EXPECT_TRUE(qord_flags & QF_NLM_ASSIGN);
  EXPECT_STREQ(qord_hook.cdb_version_text(), CDB_version);
  EXPECT_EQ(qk::testing::read_file(qk::path("/var/qk/IW/cfg/vk.cdb_vers")),
            std::string(CDB_version) + "\n");
  EXPECT_NE(cdbi_get_class_id("ZOV.Sensor"), CDB_NO_CLASS);
  // No manager program is installed: each definition is refused, with its record.
  auto recs = errlog("QORD_2610_107_ER");
  EXPECT_EQ(recs.size(), 8u);

  // The spine's node maps reach every class through the module, once the program connects it
  // to the spine's port.
  static const spine_up_port classes = [] {
    // Starting from the unconnected port keeps its defaults in the slots this test does not set.
    spine_up_port p = spine_unconnected_up();
    p.highest_class_id = cdbm_highest_class_id;
    p.class_map = cdbm_class_map;
    return p;
  }();
  spine_connect_up(&classes);
  add_node_to_class_nlm(0, ALL_CLASSES, 5);
  const rsrc_class_ctrl* host = cdbi_class(cdbi_get_class_id("ZOV.Host"));
  ASSERT_NE(host->nlm[0], nullptr);
  EXPECT_EQ(check_node_in_nlm(host->nlm[0], 5), 1);
  EXPECT_EQ(host->nlm[1], nullptr);
  spine_connect_up(nullptr);
}

TEST_F(CdbModule, DamagedDatabaseEndsTheDaemonWithItsRecord) {
  std::string path = qk::path("/var/qk/IW/cfg/vk.cdb");
  std::string b = qk::testing::read_file(path);
  // Flips one bit in the middle and keeps the length, so a 100-byte file would differ only in byte
  // 50.
  b[b.size() / 2] ^= 1;
  ASSERT_TRUE(qk::testing::write_file(path, b));
  // Stands outside the try block: the version must still be readable from the damaged file, and an
  // exit here would fail the test.
  qord_hook.cdb_read_version();
  try {
    qord_hook.cdb_load();
    FAIL() << "loaded a damaged database";
  } catch (const exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  auto recs = errlog("QORD_2610_105_ER");
  ASSERT_EQ(recs.size(), 1u);
  // The failed load must not leave a partly built class table behind.
  EXPECT_EQ(rsrc_class_ctrl_ptrs, nullptr);
}

TEST_F(CdbModule, MissingDatabaseEndsTheDaemonAtTheVersion) {
  ::unlink(qk::path("/var/qk/IW/cfg/vk.cdb").c_str());
  try {
    qord_hook.cdb_read_version();
    FAIL() << "no database";
  } catch (const exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(errlog("QORD_2610_104_ER").size(), 1u);
}

}  // namespace
