// A domain whose nodes were upgraded to different versions completes its migration: three whole
// test hosts on real topology and group services, each host's installed version given by its
// root's test version file, and CompleteMigration asked on a node that does not lead the group.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::GroupDomain;
using qk::testing::RunResult;
using qk::testing::write_file;

class Migration : public GroupDomain {
 protected:
  // The domain was defined at the built-in version on every host; then the hosts were
  // upgraded: n1 and n3 to one version, n2 to a lower one. Each manager starts again so that it
  // runs the new version (the domain is still offline).
  void upgrade() {
    const char* versions[] = {"", "2.4.0.2", "2.4.0.1", "2.4.0.2"};
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(write_file(c->path(k, "/var/qk/cfg/test_version"), versions[k]));
      ASSERT_EQ(c->on(k, {"kebhalt", "-s", "ZOV.ConfigRM"}).status, 0);
      ASSERT_TRUE(c->until([&] { return c->pids(k, "ZOV.ConfigRMd").empty(); }, 15000)) << k;
      c->on(k, {"kebstart", "-s", "ZOV.ConfigRM"});  // qord may have started it already
      ASSERT_TRUE(c->until(
          [&] {
            return local(k, {"showres-api", "-s", "ZOV.PeerDomain::Name=='d3'::Name"}).status == 0;
          },
          30000))
          << "n" << k << c->log(k);
    }
  }
  // "TALMActiveVersion::…::MixedVersions::…" as node k's own manager holds its domain.
  std::string versions(int k) {
    return local(k, {"showres-api", "-n", "-s",
                     "ZOV.PeerDomain::Name=='d3'::TALMActiveVersion::MixedVersions"})
        .out;
  }
  // Node k's listing of every node's recorded version ("Name::n1::TALMVersion::…" lines).
  std::string records(int k) {
    return c
        ->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::TALMVersion"}, 30000,
             {"QK_MANAGEMENT_SCOPE=2"})
        .out;
  }
  // Node k's manager's whole trace.
  std::string trace(int k) {
    return c->on(k, {"trcfmt", c->path(k, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace")}, 30000).out;
  }
  RunResult completeMigration(int k) {
    return c->on(k, {"doaction-api", "-c", "ZOV.PeerDomain::::CompleteMigration::Options::0"},
                 60000, {"QK_MANAGEMENT_SCOPE=2"});
  }
};

// Every manager records its node's new version in the domain by itself (through the leader,
// n1); CompleteMigration on n2 commits the lowest installed version, n2's, and every node then
// runs it while the versions stay mixed. Asked again, on n3, there is nothing left to migrate.
TEST_F(Migration, CompletedOnANodeThatDoesNotLeadEveryNodeRunsTheLowestInstalledVersion) {
  upgrade();
  online();
  ASSERT_NE(versions(1).find("TALMActiveVersion::2.4.0.0::"), std::string::npos) << versions(1);

  // The version records follow the installed versions (each node's timed update).
  bool recorded = c->until(
      [&] {
        std::string r = records(1);
        return r.find("Name::n1::TALMVersion::2.4.0.2") != std::string::npos &&
               r.find("Name::n2::TALMVersion::2.4.0.1") != std::string::npos &&
               r.find("Name::n3::TALMVersion::2.4.0.2") != std::string::npos;
      },
      45000, 500);
  ASSERT_TRUE(recorded) << records(1) << allStates();
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(
        c->until([&] { return versions(k).find("MixedVersions::1") != std::string::npos; }, 10000))
        << "n" << k << ": " << versions(k);

  ASSERT_NE(managerStatus(2).find("Providers: 3"), std::string::npos);
  ASSERT_NE(managerStatus(2).find("GroupLeader: n1,"), std::string::npos) << managerStatus(2);
  RunResult done = completeMigration(2);
  ASSERT_EQ(done.status, 0) << done.out << done.err << traces() << c->log(2);
  // n2 took the request to the leader, and the leader carried it out.
  EXPECT_NE(trace(2).find("CompleteMigration taken to the group leader n1"), std::string::npos)
      << traces();
  EXPECT_NE(trace(1).find("committing version 2.4.0.1"), std::string::npos) << traces();
  EXPECT_EQ(trace(2).find("committing version"), std::string::npos) << traces();
  bool switched = c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (versions(k).find("TALMActiveVersion::2.4.0.1::") == std::string::npos) return false;
        return true;
      },
      30000, 250);
  EXPECT_TRUE(switched) << versions(1) << versions(2) << versions(3) << traces();
  for (int k = 1; k <= 3; ++k) {
    EXPECT_NE(versions(k).find("MixedVersions::1"), std::string::npos) << "n" << k;
    std::string cls = local(k, {"showres-api", "-n", "-c",
                                "ZOV.PeerNode::CommittedTALMVersion::ActiveVersionChanging"})
                          .out;
    EXPECT_NE(cls.find("CommittedTALMVersion::2.4.0.1"), std::string::npos) << "n" << k << cls;
    EXPECT_NE(cls.find("ActiveVersionChanging::0"), std::string::npos) << "n" << k << cls;
  }
  // The change ended in the class (it would refuse another with 2632-082): the next request,
  // taken from n3 to the leader, finds nothing to migrate, and the leader's refusal is n3's
  // answer.
  RunResult again = completeMigration(3);
  EXPECT_NE((again.out + again.err).find("2632-083"), std::string::npos) << again.out << again.err;
  EXPECT_TRUE(allOnline(1)) << allStates();
}

// The domain was defined while every host ran 2.3.0.9, below group services' newer protocols.
class MigrationFromAnOldVersion : public Migration {
 protected:
  std::string installedVersion(int) const override { return "2.3.0.9"; }
  // n1's answer to a Harvest that asks for the switch-adapter fields (for a domain of another
  // name, on ports nothing uses).
  RunResult harvest() {
    return local(1, {"doaction-api", "-t", "-c",
                     "ZOV.PeerDomain::::Harvest::QK_UINT32::1::QK_CHAR_PTR::other::"
                     "QK_RSRC_HANDLE_PTR::" +
                         handle_ + "::QK_UINT32::40611::QK_UINT32::40612::QK_UINT32::40613"});
  }
  // How many fields each interface record of that answer has (0: no record, or records that
  // differ).
  size_t harvestedInterfaceFields() {
    RunResult r = harvest();
    std::istringstream lines(r.out);
    size_t fields = 0;
    for (std::string line; std::getline(lines, line);) {
      // An interface record: "QK_UINT32::1::QK_CHAR_PTR::<name>::...".
      if (line.find("QK_UINT32::1::QK_CHAR_PTR::") == std::string::npos) continue;
      size_t n = 0;
      for (size_t at = line.find("QK_"); at != std::string::npos; at = line.find("QK_", at + 3))
        ++n;
      if (fields != 0 && n != fields) return 0;
      fields = n;
    }
    return fields;
  }
};

// Once the migration past 2.3.0.9 ends, every member tells its group services that the domain
// runs the new version ("complete <version>"), which group services shows.
TEST_F(MigrationFromAnOldVersion, EveryMemberTellsGroupServicesTheMigrationIsComplete) {
  ASSERT_NE(versions(1).find("TALMActiveVersion::2.3.0.9::"), std::string::npos) << versions(1);
  upgrade();
  online();
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until(
        [&] {
          std::string r = records(k);
          return r.find("Name::n1::TALMVersion::2.4.0.2") != std::string::npos &&
                 r.find("Name::n2::TALMVersion::2.4.0.1") != std::string::npos;
        },
        30000, 250))
        << "n" << k << ": " << records(k);
  auto gsStatus = [&](int k) { return c->on(k, {"kebstatus", "-l", "-s", "qkwygs"}).out; };
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(gsStatus(k).find("Migration:"), std::string::npos);
  // The switch-adapter fields of n1's interfaces follow the committed version while the domain
  // is current: none at 2.3.0.9, although n1 runs 2.4.0.2.
  EXPECT_EQ(harvestedInterfaceFields(), 10u);
  RunResult done = completeMigration(2);
  ASSERT_EQ(done.status, 0) << done.out << done.err << traces();
  EXPECT_TRUE(c->until([&] { return harvestedInterfaceFields() == 13u; }, 30000, 250))
      << harvest().out << harvest().err;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(c->until(
        [&] { return versions(k).find("TALMActiveVersion::2.4.0.1::") != std::string::npos; },
        30000, 250))
        << "n" << k << ": " << versions(k) << traces();
    EXPECT_TRUE(c->until([&] { return gsStatus(k).find("complete 2.4.0.1") != std::string::npos; },
                         10000, 250))
        << "n" << k << ": " << gsStatus(k);
  }
}

}  // namespace
