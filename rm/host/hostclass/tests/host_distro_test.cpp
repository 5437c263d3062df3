#include <gtest/gtest.h>

#include <string>

#include "platform/rmf/core/rm_error.h"
#include "rm/host/hostclass/host_class.h"
#include "testing/temp_root.h"

namespace {

struct Distro {
  std::string name, version;
};
Distro read() {
  char n[64], v[64];
  hr_host::getDistroInfo(n, sizeof n, v, sizeof v);
  return {n, v};
}

TEST(HostDistro, ReleaseFiles) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    const char* name;
    const char* version;
  } cases[] = {
      {"none", {}, "", "Unknown"},
      {"debian", {{"/etc/debian_version", "3.0\n"}}, "Debian", "3.0"},
      {"debian long word", {{"/etc/debian_version", "bookworm/sid\n"}}, "Debian", "bookworm"},
      {"debian empty", {{"/etc/debian_version", ""}}, "Debian", ""},
      {"turbolinux", {{"/etc/turbolinux-release", "TurboLinux 7\n"}}, "turbolinux", "Unknown"},
      {"red hat wins over suse",
       {{"/etc/redhat-release", "Red Hat Linux release 9 (Shrike)\n"},
        {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\nVERSION = 9\n"}},
       "Red Hat",
       "9"},
      {"red hat digits inside words",
       {{"/etc/redhat-release", "Fedora x86_64 rel3ase\n"}},
       "Red Hat",
       "Unknown"},
      {"sles",
       {{"/etc/SuSE-release", "SUSE SLES 9 (i586)\n  VERSION   =   9.1 extra\n"}},
       "SLES",
       "9.1"},
      {"suse without version",
       {{"/etc/SuSE-release", "SuSE Linux 9.0 (i586)\nCODENAME = x\n"}},
       "SuSE",
       "Unknown"},
      {"suse malformed version",
       {{"/etc/SuSE-release", "SuSE Linux\nVERSION: 8\n"}},
       "SuSE",
       "Unknown"},
      {"caldera", {{"/etc/system.cnf", "x\n"}}, "Caldera", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qk::testing::TempRoot root;
    for (auto& f : c.files) ASSERT_TRUE(qk::testing::write_file(root(f.first), f.second));
    Distro d = read();
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.version, c.version);
  }
}

TEST(HostDistro, BuffersAreNeverOverrun) {
  qk::testing::TempRoot root;
  qk::testing::write_file(root("/etc/redhat-release"), "Red Hat release 1234567890.12345\n");
  char n[4], v[5];
  hr_host::getDistroInfo(n, sizeof n, v, sizeof v);
  EXPECT_STREQ(n, "Red");
  EXPECT_STREQ(v, "1234");
}

TEST(HostDistro, UnreadableReleaseFileThrows) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::write_file(root("/etc/redhat-release"), ""));
  EXPECT_THROW(read(), talm_rmf::RMOperError) << "no first line";
}

TEST(HostCpu, PercentagesFromTwoSamples) {
  hr_host::CpuPercent c;
  c.update({800, 100, 50, 50});  // idle, user, kernel, wait since the counters began
  EXPECT_DOUBLE_EQ(c.user, 10.0);
  EXPECT_DOUBLE_EQ(c.kernel, 5.0);
  EXPECT_DOUBLE_EQ(c.wait, 5.0);
  EXPECT_DOUBLE_EQ(c.idle, 80.0);
  // Nothing passed: idle 100.
  c.update({800, 100, 50, 50});
  EXPECT_DOUBLE_EQ(c.idle, 100.0);
  EXPECT_DOUBLE_EQ(c.user + c.kernel + c.wait, 0.0);
  // A counter that went back counts 0.
  c.update({850, 40, 100, 50});
  EXPECT_DOUBLE_EQ(c.user, 0.0);
  EXPECT_DOUBLE_EQ(c.kernel, 50.0);
  EXPECT_DOUBLE_EQ(c.idle, 50.0);
  EXPECT_DOUBLE_EQ(c.idle + c.user + c.kernel + c.wait, 100.0);
}

}  // namespace
