// The install target lays a node out where its programs look for it, with the unit that keeps
// the process controller running; test helpers are not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

TEST(Install, PutsProgramsFilesAndTheControllersUnitWhereTheyAreLookedFor) {
  qk::testing::TempRoot dest;
  const char* build = std::getenv("QK_BUILD");
  ASSERT_NE(build, nullptr);
  auto r = qk::testing::run_program({"/usr/bin/env", "cmake", "--install", build}, 120000,
                                    {"DESTDIR=" + dest.dir()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct Want {
    const char* path;
    bool executable;
  } want[] = {
      {"/sbin/kebmstr", true},
      {"/sbin/kebd", true},
      {"/usr/sbin/talm/bin/qord", true},
      {"/usr/sbin/talm/bin/kebhalt", true},
      {"/usr/sbin/talm/bin/keb-node-setup", true},
      {"/usr/sbin/talm/bin/catasm", true},
      {"/usr/sbin/talm/bin/ZOV.HostRMd", true},
      {"/usr/sbin/talm/bin/ZOV.SensorRMd", true},
      {"/usr/sbin/talm/cfg/rmdefs/ZOV.HostRM.mdef", false},
      {"/usr/sbin/talm/cfg/qk_class_ids", false},
      {"/var/qk/IW/cfg/vk.cdb", false},
      {"/usr/lib/nls/msg/C/qk_qor.cat", false},
      {"/lib/systemd/system/kebmstr.service", false},
  };
  for (const Want& w : want) {
    struct stat st {};
    std::string p = dest(w.path);
    ASSERT_EQ(stat(p.c_str(), &st), 0) << w.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << w.path;
    if (w.executable) {
      EXPECT_EQ(access(p.c_str(), X_OK), 0) << w.path;
    }
  }
  for (const char* helper : {"testdae", "qk_nsinit", "ZOV.TestRMd", "qk_testmech.so"})
    EXPECT_NE(access(dest("/usr/sbin/talm/bin/" + std::string(helper)).c_str(), F_OK), 0)
        << helper;
  std::string unit = qk::testing::read_file(dest("/lib/systemd/system/kebmstr.service"));
  EXPECT_NE(unit.find("ExecStart=/sbin/kebmstr\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos) << unit;
  // Only kebmstr is ended with it: its daemons stay up and are taken back by the next one.
  EXPECT_NE(unit.find("KillMode=process\n"), std::string::npos) << unit;
}

}  // namespace
