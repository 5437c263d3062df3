// Version texts in numeric form and which versions count as equivalent.
#include "rm/config/engine/core/cfd_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cu/cu_node.h"

namespace configrm {
namespace {

TEST(ConfigRMVersions, NumericForm) {
  struct Case {
    const char* text;
    unsigned value;
  } cases[] = {{"2.3.0.10", 0x0203000A},  {"2.4", 0x02040000},          {"", 0}, {nullptr, 0},
               {"1.2.3.300", 0x0102032C}, {"9.255.255.255", 0x09FFFFFF}};
  for (const Case& c : cases)
    EXPECT_EQ(cvtVersionToNumeric(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(ConfigRMVersions, Equivalence) {
  struct Case {
    const char *a, *b;
    int equivalent;
  } cases[] = {
      {"2.3.0.5", "2.3.0.200", 1}, {"2.3.0.5", "2.3.1.0", 0}, {"2.2.1.9", "2.2.1.9", 0},
      {"2.4.0.1", "2.4.0.7", 1},   {"2.4.0.1", "2.4.1.1", 0}, {"2.2.1.10", "2.2.1.255", 1},
      {"2.3.1.4", "2.2.1.12", 0},  {"2.3.0.9", "2.2.1.9", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(equivTALMVersions(cvtVersionToNumeric(c.a), cvtVersionToNumeric(c.b)), c.equivalent)
        << c.a << " " << c.b;
}

// Who may join a domain at its committed version: not older, or equivalent.
TEST(ConfigRMVersions, JoiningNodes) {
  struct Case {
    const char *node, *committed;
    int compatible;
  } cases[] = {
      {"2.4.0.0", "2.4.0.0", 1}, {"2.4.1.0", "2.4.0.0", 1}, {"2.4.0.0", "2.4.0.9", 1},
      {"2.3.0.5", "2.3.0.9", 1}, {"2.3.0.9", "2.3.1.0", 0}, {"2.2.1.9", "2.2.1.11", 0},
      {"2.3.9.0", "2.4.0.0", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isVersionCompatible(cvtVersionToNumeric(c.node), cvtVersionToNumeric(c.committed)),
              c.compatible)
        << c.node << " joining " << c.committed;
}

// What CompleteMigration does with the nodes' installed versions and the active version.
TEST(ConfigRMVersions, CompletingAMigration) {
  using K = MigrationStep;
  struct Case {
    std::vector<const char*> installed;
    const char* active;
    MigrationStep::Kind kind;
    const char* version;  // the version committed (kCommit)
  } cases[] = {
      {{"2.4.0.0", "2.4.0.0", "2.4.0.0"}, "2.4.0.0", K::kNothingToComplete, nullptr},
      {{"2.4.0.2", "2.4.0.1", "2.4.0.2"}, "2.4.0.0", K::kCommit, "2.4.0.1"},
      {{"2.4.0.2", "2.4.0.3"}, "2.4.0.1", K::kCommit, "2.4.0.2"},
      // One node still at the active version: nothing to complete yet.
      {{"2.4.0.2", "2.4.0.0"}, "2.4.0.0", K::kNothingToComplete, nullptr},
      {{"2.2.1.12", "2.2.1.14"}, "2.2.1.10", K::kBelowFloor, nullptr},
      {{"2.3.0.0", "2.3.0.1"}, "2.2.1.12", K::kCommit, "2.3.0.0"},
      // Nodes without a version text do not count; without any there is nothing to do.
      {{nullptr, "", "2.4.0.5"}, "2.4.0.0", K::kCommit, "2.4.0.5"},
      {{nullptr, ""}, "2.4.0.0", K::kNothingToComplete, nullptr},
      {{}, "0.0.0.0", K::kNothingToComplete, nullptr},
  };
  for (const Case& c : cases) {
    MigrationStep step = migrationStep(c.installed, cvtVersionToNumeric(c.active));
    std::string label = std::string("active ") + c.active + ", nodes";
    for (const char* v : c.installed) label += std::string(" ") + (v ? v : "null");
    EXPECT_EQ(step.kind, c.kind) << label;
    if (c.kind == K::kCommit) {
      EXPECT_EQ(versionText(step.version), c.version) << label;
    }
  }
  EXPECT_EQ(versionText(0x0203000A), "2.3.0.10");
  for (const char* v : {"2.3.0.10", "2.3.1.0"})
    EXPECT_TRUE(addsPredefinedTieBreakers(cvtVersionToNumeric(v))) << v;
  for (const char* v : {"2.3.0.11", "2.3.0.9", "2.4.0.0"})
    EXPECT_FALSE(addsPredefinedTieBreakers(cvtVersionToNumeric(v))) << v;
}

// The due time of a timed update: microseconds carry into seconds.
TEST(ConfigRMVersions, DelaysCarryIntoSeconds) {
  struct Case {
    long nsec;
    int seconds, microseconds;
    time_t wantSec;
    long wantNsec;
  } cases[] = {
      {0, 0, 999999, 100, 999999000},
      {1000, 0, 999999, 101, 0},
      {500000000, 10, 600000, 111, 100000000},
      {0, 5, 0, 105, 0},
  };
  for (const Case& c : cases) {
    struct timespec now {
      100, c.nsec
    };
    struct timespec due = addDelay(now, c.seconds, c.microseconds);
    EXPECT_EQ(due.tv_sec, c.wantSec) << c.nsec << " + " << c.seconds << "s " << c.microseconds;
    EXPECT_EQ(due.tv_nsec, c.wantNsec) << c.nsec << " + " << c.seconds << "s " << c.microseconds;
  }
}

TEST(ConfigRMVersions, SwitchAdapters) {
  cu_set_version_1("2.3.0.255");
  EXPECT_FALSE(isTremalvineCodeActivated());
  cu_set_version_1("2.3.1.0");
  EXPECT_TRUE(isTremalvineCodeActivated());
  // A committed version counts only while a domain is current: here none is.
  setCommittedVersionInForce(0x02030000);
  EXPECT_TRUE(isTremalvineCodeActivated());
  setCommittedVersionInForce(0);
  cu_set_version_1(nullptr);
  EXPECT_EQ(is_tremv_switch("sn0"), 1);
  EXPECT_EQ(is_tremv_switch("eth0"), 0);
  EXPECT_EQ(is_tremv_switch("s"), 0);
  SwitchAdapterInfo info{7, 7, 7};
  EXPECT_EQ(get_switch_adapter_info("sn0", &info), -1);
  EXPECT_EQ(info.deviceSubType, 0u);
  EXPECT_EQ(info.logicalId, -1);
  EXPECT_EQ(info.networkId, 0u);
}

}  // namespace
}  // namespace configrm
