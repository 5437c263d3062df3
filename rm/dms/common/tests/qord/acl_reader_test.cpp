// Files written by the access-control file editor, read back by the monitoring daemon's own
// reader of the file: every entry the editor writes grants what it says, through additions,
// changes and removals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qord/client/acl.h"
#include "qord/client/tests/core.h"
#include "qord/spine/qord_env.h"
#include "rm/dms/common/acl_file.h"

namespace {

coretest::Core* core;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { core = new coretest::Core; }
  void TearDown() override {
    acl_reset();
    delete core;
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

constexpr uint16_t kTest = 100;  // ZOV.Test of the test class database

StanzaEntry entry(const char* id, ACLFile::PermissionType t, ACLFile::PermissionLevel l,
                  const char* comment = "") {
  StanzaEntry e;
  e.init(id, t, l, comment);
  return e;
}

struct Seen {
  std::string user;
  uint32_t perms;
  uint8_t otype;
  uint8_t utype;
  uint16_t flags;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const acl_list* l) {
  std::vector<Seen> out;
  if (!l) return out;
  for (const acl_entry& e : l->entries) out.push_back({e.user, e.perms, e.otype, e.utype, e.flags});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.user << " perms=0x" << std::hex << s.perms << " otype=" << int(s.otype)
            << " utype=" << int(s.utype) << " flags=" << s.flags << std::dec << "}";
}

TEST(AclReader, EditedFilesGrantWhatTheEntriesSay) {
  const std::string file = core->root(ACLFile::kDefaultFile);
  ASSERT_TRUE(qk::testing::write_file(file, "# managed by the domain manager\nDEFAULT\n  * * r\n"));
  const std::string node = str_node_ID;
  const Seen root_entry{"root@" + node, ACL_R | ACL_W, ACL_OT_BOTH, ACL_UT_NETWORK, 0};
  const Seen local_entry{node, ACL_R, ACL_OT_BOTH, ACL_UT_NETWORK, ACL_MATCH_HOST};

  ACLFile editor;  // the daemon's file under the node's root
  std::vector<StanzaEntry> add = {
      entry("alice@nodeA", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "reads the class"),
      entry("nodeB", ACLFile::PERM_RESOURCE, ACLFile::LEVEL_WRITE),
      entry("none:mapper", ACLFile::PERM_BOTH, ACLFile::LEVEL_READ_WRITE),
      entry("carol@nodeC", ACLFile::PERM_CLASS, ACLFile::LEVEL_NONE, "listed, no rights"),
      entry(std::string(40, 'u').append("@nodeD").c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ),
  };
  ASSERT_EQ(editor.AddOrUpdateEntries("ZOV.Test", add.data(), int(add.size())), 0);
  ASSERT_EQ(acl_refresh(0), 0) << core->log();
  std::vector<Seen> expect = {
      {"alice@nodeA", ACL_R, ACL_OT_CLASS, ACL_UT_NETWORK, 0},
      {"nodeB", ACL_W, ACL_OT_RSRC, ACL_UT_NETWORK, ACL_MATCH_HOST},
      {"mapper", ACL_R | ACL_W, ACL_OT_BOTH, ACL_UT_MAPPED, 0},
      {"carol@nodeC", 0, ACL_OT_CLASS, ACL_UT_NETWORK, 0},
      {std::string(40, 'u') + "@nodeD", ACL_R, ACL_OT_BOTH, ACL_UT_NETWORK, 0},
      root_entry,
      local_entry,
  };
  EXPECT_EQ(seen(acl_class_list(kTest)), expect);
  EXPECT_EQ(seen(acl_default_list()),
            (std::vector<Seen>{{"*", ACL_R, ACL_OT_BOTH, ACL_UT_NETWORK, ACL_MATCH_ANY}}));

  // A change of one identity (in another case) moves it under the header with its new rights.
  auto change = entry("ALICE@nodeA", ACLFile::PERM_BOTH, ACLFile::LEVEL_READ_WRITE);
  ASSERT_EQ(editor.AddOrUpdateEntries("ZOV.Test", &change, 1), 0);
  const char* gone[] = {"nodeb", "none:mapper"};
  ASSERT_EQ(editor.DeleteEntries("ZOV.Test", gone, 2), 0);
  auto everyone = entry("*", ACLFile::PERM_RESOURCE, ACLFile::LEVEL_READ);
  ASSERT_EQ(editor.AddOrUpdateEntries("OTHER", &everyone, 1), 0);
  ASSERT_EQ(acl_refresh(0), 0) << core->log();
  expect = {
      {"ALICE@nodeA", ACL_R | ACL_W, ACL_OT_BOTH, ACL_UT_NETWORK, 0},
      {"carol@nodeC", 0, ACL_OT_CLASS, ACL_UT_NETWORK, 0},
      {std::string(40, 'u') + "@nodeD", ACL_R, ACL_OT_BOTH, ACL_UT_NETWORK, 0},
      root_entry,
      local_entry,
  };
  EXPECT_EQ(seen(acl_class_list(kTest)), expect);

  // Without its stanza the class takes OTHER's list.
  ASSERT_EQ(editor.DeleteStanza("ZOV.Test"), 0);
  ASSERT_EQ(acl_refresh(0), 0) << core->log();
  EXPECT_EQ(
      seen(acl_class_list(kTest)),
      (std::vector<Seen>{
          {"*", ACL_R, ACL_OT_RSRC, ACL_UT_NETWORK, ACL_MATCH_ANY}, root_entry, local_entry}));
  EXPECT_EQ(qk::testing::read_file(file).rfind("# managed by the domain manager\nDEFAULT\n", 0),
            0u);
}

}  // namespace
