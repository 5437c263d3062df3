// Access control: the access-control file's syntax errors, the search for the file, the
// built-in rules, and which entry decides for identities, object types and permissions.
#include "qord/client/acl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qord/client/dsec.h"
#include "qord/client/tests/core.h"
#include "qord/spine/qord_env.h"

namespace {

using coretest::Core;

// Checks the access rules inside the test process, without a daemon or a connection. A test writes
// a rules file under the Core's root, loads it with acl_refresh, and then either inspects the
// parsed lists or passes small command blocks to acl_check. The file and the lists in force are
// shared by all tests here, so each test sets up the rules it needs before checking and removes
// its files at the end.
Core* core;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { core = new Core; }
  void TearDown() override { delete core; }
};
// Registered during static initialisation, so that Core exists before the first test runs and is
// deleted after the last. The framework owns the environment object.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

const char kFile[] = "/var/qk/cfg/qkqor.acls";
const char kShipped[] = "/usr/sbin/talm/cfg/qkqor.acls";

// Writing alone changes nothing in force; the rules take effect with the next acl_refresh.
void write_acls(const std::string& text, const char* where = kFile) {
  ASSERT_TRUE(qk::testing::write_file(core->root(where), text));
}
// Both places have to be emptied, since a shipped file would otherwise be used in place of the
// built-in rules.
void remove_acls() {
  unlink(core->root(kFile).c_str());
  unlink(core->root(kShipped).c_str());
}

// A client block of one class with one command slot per permission.
struct Block {
  ctb* b;
  Block(uint16_t class_id, bool class_level, const char* network, const char* mapped,
        std::vector<uint32_t> perms, uint32_t flags = CTB_F_CLIENT) {
    uint8_t* id = network ? ident_make(network, mapped) : nullptr;
    b = alloc_ctb(uint16_t(perms.size()), nullptr, 0, id, flags);
    std::free(id);
    b->class_id = class_id;
    if (class_level) b->flags |= CTB_F_CLASS;
    for (size_t i = 0; i < perms.size(); ++i) b->slots[i].perm = perms[i];
  }
  ~Block() { free_ctb_check(b); }
};

constexpr uint16_t kTest = 100, kHost = 20;

// Returns the result of acl_check: in the tables below 0 means permitted and 1 denied. The block
// gets one verdict for all its slots.
int check(uint16_t cls, bool class_level, const char* net, const char* mapped,
          std::vector<uint32_t> perms, uint32_t flags = CTB_F_CLIENT) {
  Block b(cls, class_level, net, mapped, std::move(perms), flags);
  return acl_check(b.b, 0);
}

TEST(AclFile, SyntaxErrorsNameTheirLine) {
  write_acls("DEFAULT\n  root@LOCALHOST * rw\n");
  ASSERT_EQ(acl_refresh(0), 0);
  // The list of a good file, kept to show by its address that no failed refresh replaces it.
  const acl_list* before = acl_default_list();
  struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"  root * rw\nDEFAULT\n",
       "2610-220 In the ACL file /var/qk/cfg/qkqor.acls the entry on line 1 is not within a "
       "stanza.\n"},
      {"DEFAULT\n  root\n",
       "2610-221 In the ACL file /var/qk/cfg/qkqor.acls the entry on line 2 must have at least a "
       "user identifier and object type specifier.\n"},
      {"ZOV.Test\n  * * r\n\nZOV.Test\n",
       "2610-223 In the ACL file /var/qk/cfg/qkqor.acls a duplicate class name was detected on "
       "line 4.\n"},
      {"DEFAULT\nOTHER\nDEFAULT rest\n",
       "2610-223 In the ACL file /var/qk/cfg/qkqor.acls a duplicate class name was detected on "
       "line 3.\n"},
      {"DEFAULT\n  * X r\n",
       "2610-225 In the ACL file /var/qk/cfg/qkqor.acls an invalid object type is specified on "
       "line 2.\n"},
      {"DEFAULT\n  * CR r\n",
       "2610-225 In the ACL file /var/qk/cfg/qkqor.acls an invalid object type is specified on "
       "line 2.\n"},
      {"DEFAULT\n  * * rq\n",
       "2610-226 In the ACL file /var/qk/cfg/qkqor.acls an invalid permission is specified on line "
       "2.\n"},
      {"DEFAULT\n  * * qq\n",
       "2610-226 In the ACL file /var/qk/cfg/qkqor.acls an invalid permission is specified on line "
       "2.\n"},
      {"DEFAULT\n  # a comment\n  * * x\n",
       "2610-226 In the ACL file /var/qk/cfg/qkqor.acls an invalid permission is specified on line "
       "3.\n"},
      {"DEFAULT\n  unix:root * r\n  kerberos:root * r\n",
       "2610-228 In the ACL file /var/qk/cfg/qkqor.acls an invalid user type is specified on line "
       "3.\n"},
      {"ZOV.Nothing\n  * * r\n",
       "2610-227 The ACL file /var/qk/cfg/qkqor.acls contains no ACLs.\n"},
      {"# nothing but comments\n\n",
       "2610-227 The ACL file /var/qk/cfg/qkqor.acls contains no ACLs.\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_acls(c.text);
    // The search starts at the log's present end, because several cases expect the same message
    // and an earlier one would otherwise satisfy them.
    size_t at = core->log().size();
    EXPECT_EQ(acl_refresh(0), 1);
    EXPECT_NE(core->log().find(c.message, at), std::string::npos) << core->log().substr(at);
    EXPECT_EQ(acl_default_list(), before) << "the lists in force stay";
  }
  // A file that cannot be opened (not one that is missing).
  unlink(core->root(kFile).c_str());
  // A link to itself exists but cannot be opened: fopen fails with ELOOP, which is 40 on Linux. A
  // missing file would not do, as that is no error and leads to the built-in rules.
  ASSERT_EQ(symlink(core->root(kFile).c_str(), core->root(kFile).c_str()), 0);
  size_t at = core->log().size();
  EXPECT_EQ(acl_refresh(0), 1);
  EXPECT_NE(core->log().find("2610-219 Cannot open the ACL file /var/qk/cfg/qkqor.acls, error "
                             "number returned by fopen() is 40.\n",
                             at),
            std::string::npos);
  unlink(core->root(kFile).c_str());
}

TEST(AclFile, CommentsQuotesAndTheShippedFile) {
  remove_acls();
  write_acls(
      "# the shipped rules\n"
      "DEFAULT   # a stanza line may carry a comment\n"
      "  \"x//y\"@LOCALHOST * r // the quoted part stays\n"
      "\tLOCALHOST\tR\tq\n",
      kShipped);
  // Only the shipped file exists at this point, so the search has to fall through to it.
  ASSERT_EQ(acl_refresh(0), 0);
  const acl_list* d = acl_default_list();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->entries.size(), 2u);
  // The // inside the quotes belongs to the name and the quotes are kept, while the // after the
  // permissions starts a comment. LOCALHOST is replaced by the node's id as a string.
  EXPECT_EQ(d->entries[0].user, std::string("\"x//y\"@") + str_node_ID);
  EXPECT_EQ(d->entries[0].perms, ACL_R);
  // An entry of LOCALHOST alone matches by host, not by user; its fields are separated by tabs
  // here.
  EXPECT_EQ(d->entries[1].user, std::string(str_node_ID));
  EXPECT_EQ(d->entries[1].flags, ACL_MATCH_HOST);
  EXPECT_EQ(d->entries[1].otype, ACL_OT_RSRC);
  // The node's own file comes first.
  write_acls("DEFAULT\n  * * w\n");
  ASSERT_EQ(acl_refresh(0), 0);
  // The shipped file is still there and its first entry names a user, so a match-any entry in
  // first place can only come from the node's own file.
  EXPECT_EQ(acl_default_list()->entries[0].flags, ACL_MATCH_ANY);
  // The lists in force stay as they are until the next refresh, which each later test does for
  // itself.
  remove_acls();
}

TEST(AclCheck, BuiltInRulesWithoutAFile) {
  remove_acls();
  ASSERT_EQ(acl_refresh(0), 0);
  // A block asking for both ACL_Q and ACL_S is denied to a local user although ACL_Q alone is
  // granted: every permission in the block has to be covered.
  struct {
    const char* what;
    uint16_t cls;
    bool class_level;
    const char* identity;
    std::vector<uint32_t> perms;
    int denied;
  } cases[] = {
      {"root may set", kTest, false, "root@LOCALHOST", {ACL_S}, 0},
      {"root may refresh a class", kHost, true, "root@LOCALHOST", {ACL_C}, 0},
      {"root may not run an action asking for a", kTest, false, "root@LOCALHOST", {ACL_A}, 1},
      {"a local user may query", kTest, false, "nobody@LOCALHOST", {ACL_Q}, 0},
      {"a local user may not set", kTest, false, "nobody@LOCALHOST", {ACL_S}, 1},
      {"a local user may not query and set", kTest, false, "nobody@LOCALHOST", {ACL_Q, ACL_S}, 1},
      {"root of another host", kTest, false, "root@otherhost", {ACL_Q}, 1},
      {"an unauthenticated client", kTest, false, "UNAUTHENT", {ACL_Q}, 1},
      {"a client block without identity", kTest, false, nullptr, {ACL_Q}, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(check(c.cls, c.class_level, c.identity, nullptr, c.perms), c.denied) << c.what;
  // The same lack of an identity that denies a client block in the table is no obstacle for a
  // block flagged internal.
  EXPECT_EQ(check(kTest, false, nullptr, nullptr, {ACL_S}, CTB_F_INTERNAL), 0)
      << "the daemon's own blocks";
}

TEST(AclCheck, AnEntryForTheUnauthenticatedIdentity) {
  write_acls("ZOV.Test\n  UNAUTHENT R q\nDEFAULT\n  LOCALHOST * r\n");
  ASSERT_EQ(acl_refresh(0), 0);
  // The entry matches the bare identity and object type R only. So a class-level request fails,
  // and root@UNAUTHENT fails too: it is a user on a host of that name, and the LOCALHOST entry in
  // DEFAULT does not fit it either.
  struct {
    const char* what;
    bool class_level;
    const char* net;
    std::vector<uint32_t> perms;
    int denied;
  } cases[] = {
      {"an unauthenticated client may query resources", false, "UNAUTHENT", {ACL_Q}, 0},
      {"... not set them", false, "UNAUTHENT", {ACL_S}, 1},
      {"... nor reach the class", true, "UNAUTHENT", {ACL_Q}, 1},
      {"a user on a host of that name is someone else", false, "root@UNAUTHENT", {ACL_Q}, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(check(kTest, c.class_level, c.net, nullptr, c.perms), c.denied) << c.what;
  remove_acls();
}

TEST(AclCheck, FirstApplyingEntryDecides) {
  write_acls(
      "ZOV.Test\n"
      "  alice@nodeA   C  q\n"
      "  host:nodeB    *  l\n"
      "  none:mapper   *  a\n"
      "  *             R  rw\n"
      "OTHER\n"
      "  root@LOCALHOST * rw\n"
      "DEFAULT\n"
      "  LOCALHOST     *  r\n");
  ASSERT_EQ(acl_refresh(0), 0);
  // The first entry that fits both identity and object type settles the matter, even when a later
  // one would grant more: carol@nodeB stops at the host entry with l and is refused ACL_S, though
  // '*' has rw. Network entries are all tried before mapped ones: eve on a resource meets '*' and
  // is refused ACL_A, although none:mapper stands earlier in the file. On the class '*' does not
  // apply, so the mapped entry grants it.
  struct {
    const char* what;
    uint16_t cls;
    bool class_level;
    const char* net;
    const char* mapped;
    std::vector<uint32_t> perms;
    int denied;
  } cases[] = {
      {"'*' grants resources to any authenticated client",
       kTest,
       false,
       "dave@nodeC",
       nullptr,
       {ACL_S},
       0},
      {"'*' does not reach the class; DEFAULT lets the local node read",
       kTest,
       true,
       "bob@LOCALHOST",
       nullptr,
       {ACL_Q},
       0},
      {"... but not write", kTest, true, "bob@LOCALHOST", nullptr, {ACL_S}, 1},
      {"'*' is not for the unauthenticated", kTest, false, "UNAUTHENT", nullptr, {ACL_Q}, 1},
      {"user@host names one user", kTest, true, "alice@nodeA", nullptr, {ACL_Q}, 0},
      {"the deciding entry's letters only", kTest, true, "alice@nodeA", nullptr, {ACL_L}, 1},
      {"a host entry compares the host part", kTest, false, "carol@nodeB", nullptr, {ACL_L}, 0},
      {"a host entry decides before '*'", kTest, false, "carol@nodeB", nullptr, {ACL_S}, 1},
      {"the mapped identity, when no network entry applies",
       kTest,
       true,
       "eve@elsewhere",
       "mapper",
       {ACL_A},
       0},
      {"a network entry decides before the mapped one",
       kTest,
       false,
       "eve@elsewhere",
       "mapper",
       {ACL_A},
       1},
      {"a class without stanza takes OTHER", kHost, false, "root@LOCALHOST", nullptr, {ACL_D}, 0},
      {"OTHER, then DEFAULT", kHost, false, "bob@LOCALHOST", nullptr, {ACL_Q}, 0},
      {"OTHER, then DEFAULT, write", kHost, false, "bob@LOCALHOST", nullptr, {ACL_D}, 1},
  };
  // kHost has no stanza in this file. For bob the OTHER stanza holds no fitting entry, so the
  // search goes on to DEFAULT, whose r covers ACL_Q but not ACL_D.
  for (auto& c : cases)
    EXPECT_EQ(check(c.cls, c.class_level, c.net, c.mapped, c.perms), c.denied) << c.what;
  // Without OTHER, a class without stanza has DEFAULT only.
  write_acls("ZOV.Test\n  * * rw\nDEFAULT\n  LOCALHOST * r\n");
  ASSERT_EQ(acl_refresh(0), 0);
  EXPECT_EQ(acl_class_list(kHost), nullptr);
  // Root had write access through OTHER before; now only the r of DEFAULT is left. The rw under
  // ZOV.Test does not carry over to another class.
  EXPECT_EQ(check(kHost, false, "root@LOCALHOST", nullptr, {ACL_S}), 1);
  EXPECT_EQ(check(kHost, false, "root@LOCALHOST", nullptr, {ACL_Q}), 0);
  remove_acls();
  // Refreshes after the removal so that the built-in rules are in force again, not the lists of
  // the deleted file.
  ASSERT_EQ(acl_refresh(0), 0);
}

}  // namespace
