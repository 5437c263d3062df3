/*
 * Exercises the node's id, its domain information and the version text against temporary path
 * roots, writing the files that the calls read and checking what comes back. Each TempRoot acts as
 * a node of its own, so it has to exist before the first call that should use it. The version
 * tests also change QK_VERSION, which the whole process shares, so they save it first and put it
 * back at the end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::read_file;
using qk::testing::TempRoot;
using qk::testing::write_file;

TEST(NodeId, MadeOnceAndKept) {
  TempRoot root;
  uint64_t a = 0, b = 0;
  ASSERT_EQ(0, cu_get_node_id_1(&a));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, ~0ull);
  ASSERT_EQ(0, cu_get_node_id_1(&b));
  EXPECT_EQ(a, b);
  char want[32];
  // The file holds 0x, sixteen zero-padded hexadecimal digits and a newline; the id 0xabcdef would
  // be stored as 0x0000000000abcdef.
  snprintf(want, sizeof want, "0x%016llx\n", static_cast<unsigned long long>(a));
  EXPECT_EQ(read_file(root(CU_NODE_ID_FILE)), want);

  // An id remembered for the process and not for the root would come back here and fail the last
  // check.
  TempRoot other;  // another node's root gets another id
  uint64_t c = 0;
  ASSERT_EQ(0, cu_get_node_id_1(&c));
  EXPECT_NE(a, c);
}

TEST(NodeId, ProgramsStartingTogetherAgreeOnOneId) {
  TempRoot root;
  constexpr int kProcs = 8;
  int fds[kProcs][2];
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(0, pipe(fds[i]));
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      uint64_t id = 0;
      int rc = cu_get_node_id_1(&id);
      ssize_t w = write(fds[i][1], &id, sizeof id);
      // _exit skips the exit handlers and the stdio flush inherited from the parent, so buffered
      // test output is not printed a second time.
      _exit(rc == 0 && w == sizeof id ? 0 : 1);
    }
    // With the parent's copy closed, a read from a child that died early returns 0 and does not
    // block. Closing it before the next fork also keeps later children from inheriting it.
    close(fds[i][1]);
    kids.push_back(p);
  }
  std::vector<uint64_t> ids;
  for (int i = 0; i < kProcs; ++i) {
    uint64_t id = 0;
    EXPECT_EQ(read(fds[i][0], &id, sizeof id), ssize_t(sizeof id));
    close(fds[i][0]);
    ids.push_back(id);
    int st = 0;
    waitpid(kids[i], &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  for (uint64_t id : ids) EXPECT_EQ(id, ids[0]);
  // The parent asks only after the children are done; an earlier call would have created the file
  // and left them nothing to race for.
  uint64_t mine = 0;
  ASSERT_EQ(0, cu_get_node_id_1(&mine));
  EXPECT_EQ(mine, ids[0]);
}

TEST(NodeId, AnUnreadableIdIsAnErrorNotANewIdentity) {
  TempRoot root;
  // An empty file, the two reserved values zero and all ones, text that is not a number, and
  // seventeen digits, one more than 64 bits can hold.
  for (const char* bad :
       {"", "0x0000000000000000\n", "0xffffffffffffffff\n", "zz\n", "0x12345678901234567\n"}) {
    ASSERT_TRUE(write_file(root(CU_NODE_ID_FILE), bad));
    uint64_t id = 0;
    EXPECT_EQ(CU_ESYS, cu_get_node_id_1(&id)) << bad;
    EXPECT_EQ(read_file(root(CU_NODE_ID_FILE)), bad) << "the file is left as it is";
  }
  // Reading is more lenient than writing: blanks around the number, capital digits and missing
  // leading zeros are accepted.
  ASSERT_TRUE(write_file(root(CU_NODE_ID_FILE), "  0xABCDEF  \n"));
  uint64_t id = 0;
  ASSERT_EQ(0, cu_get_node_id_1(&id));
  EXPECT_EQ(id, 0xabcdefu);
}

TEST(ClusterInfo, PeerDomainOrIW) {
  // Each line holds an id and a name. The id on the IW line is reported whenever no listed domain
  // is current.
  const char* list =
      "# domains of this node\n"
      "IWid00000000000000001 IW\n"
      "ABCDEFGHIJKLMNOPQRSTUV dom1\n"
      "other-cluster foreign\n";
  struct Case {
    const char* what;
    const char* current;  // null: no current-domain file
    const char* want_id;
    const char* want_name;
    uint32_t want_node;
  } cases[] = {
      {"no file", nullptr, "IWid00000000000000001", "IW", 0},
      {"IW text", "IW\n", "IWid00000000000000001", "IW", 0},
      {"IW id", "IWid00000000000000001\n", "IWid00000000000000001", "IW", 0},
      {"online", "  ABCDEFGHIJKLMNOPQRSTUV extra\n", "ABCDEFGHIJKLMNOPQRSTUV", "dom1", 3},
      {"unknown id", "ZZZZZZZZZZZZZZZZZZZZZZ\n", "IWid00000000000000001", "IW", 0},
      {"empty file", "", "IWid00000000000000001", "IW", 0},
  };
  for (const auto& c : cases) {
    TempRoot root;
    ASSERT_TRUE(write_file(root("/var/qk/cfg/clusters"), list));
    // Present in every row, but its node number 3 is expected only when this domain is current;
    // the others expect 0.
    ASSERT_TRUE(write_file(root("/var/qk/ABCDEFGHIJKLMNOPQRSTUV/cfg/nodedef.cfg"),
                           "3 -------- -------- ABCDEFGHIJKLMNOPQRSTUV dom1 3\n"));
    if (c.current) {
      ASSERT_TRUE(write_file(root("/var/qk/cfg/current_cluster"), c.current));
    }
    cu_cluster_info_t info;
    // Filled with a pattern so that a field the call leaves unset shows up as garbage and cannot
    // pass for the expected 0.
    memset(&info, 0x55, sizeof info);
    ASSERT_EQ(0, cu_get_cluster_info_1(&info)) << c.what;
    EXPECT_STREQ(info.cu_cluster_id, c.want_id) << c.what;
    EXPECT_STREQ(info.cu_cluster_name, c.want_name) << c.what;
    EXPECT_EQ(info.cu_node_number, c.want_node) << c.what;
  }

  TempRoot bare;  // a node with no domain files at all
  cu_cluster_info_t info;
  ASSERT_EQ(0, cu_get_cluster_info_1(&info));
  EXPECT_STREQ(info.cu_cluster_name, "IW");
  EXPECT_STREQ(info.cu_cluster_id, "");
}

TEST(ClusterInfo, ADomainIdIsNeverUsedAsAPath) {
  TempRoot root;
  // The path-like id is listed as a domain too, so the lookup would find it. Its form has to be
  // what rules it out, and the answer falls back to IW.
  ASSERT_TRUE(write_file(root("/var/qk/cfg/clusters"), "IWid IW\n../../etc evil\n"));
  ASSERT_TRUE(write_file(root("/var/qk/cfg/current_cluster"), "../../etc\n"));
  cu_cluster_info_t info;
  ASSERT_EQ(0, cu_get_cluster_info_1(&info));
  EXPECT_STREQ(info.cu_cluster_name, "IW");
  EXPECT_STREQ(info.cu_cluster_id, "IWid");
}

TEST(Version, BuiltInEnvironmentAndSet) {
  const char* saved = getenv("QK_VERSION");
  // Copied because a later setenv or unsetenv may invalidate the pointer from getenv. After that,
  // saved only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  unsetenv("QK_VERSION");
  std::string builtin = cu_get_version_1();
  EXPECT_EQ(builtin, "2.4.0.0");
  setenv("QK_VERSION", "2.3.0.9", 1);
  EXPECT_STREQ(cu_get_version_1(), "2.3.0.9");
  setenv("QK_VERSION", "2.3.x.9", 1);
  EXPECT_EQ(cu_get_version_1(), builtin) << "a malformed setting is ignored";
  const char* held = cu_get_version_1();
  ASSERT_EQ(0, cu_set_version_1("3.1.4.1"));
  EXPECT_STREQ(cu_get_version_1(), "3.1.4.1");
  EXPECT_EQ(held, builtin) << "an earlier text stays valid";
  // Too few parts, too many, a part above 255, an empty part, letters, and no text at all. A
  // refused text leaves the earlier setting in force, as the check after the loop shows.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "a.b.c.d", ""})
    EXPECT_EQ(CU_EINVAL, cu_set_version_1(bad)) << bad;
  EXPECT_STREQ(cu_get_version_1(), "3.1.4.1");
  // Null removes the setting. QK_VERSION still holds the malformed 2.3.x.9, so the built-in
  // version applies again.
  ASSERT_EQ(0, cu_set_version_1(nullptr));
  EXPECT_EQ(cu_get_version_1(), builtin);
  if (saved)
    setenv("QK_VERSION", keep.c_str(), 1);
  else
    unsetenv("QK_VERSION");
}

// A test host's root may carry its own installed version; the environment comes first, and a
// file that is not four numbers leaves the built-in version.
TEST(Version, TheNodeRootsTestVersionFile) {
  const char* saved = getenv("QK_VERSION");
  std::string keep = saved ? saved : "";
  unsetenv("QK_VERSION");
  struct Case {
    const char* content;  // null: no file
    const char* want;
  } cases[] = {
      {"2.4.0.7\n", "2.4.0.7"}, {"  2.3.1.0 trailing", "2.3.1.0"},
      {"2.4.x.1\n", "2.4.0.0"}, {"", "2.4.0.0"},
      {nullptr, "2.4.0.0"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    if (c.content) {
      ASSERT_TRUE(write_file(root("/var/qk/cfg/test_version"), c.content));
    }
    EXPECT_STREQ(cu_get_version_1(), c.want) << (c.content ? c.content : "no file");
    if (c.content) {
      // Replaces the file after the first call. The second call must repeat its first answer, even
      // where that was the fallback for a malformed or empty file.
      ASSERT_TRUE(write_file(root("/var/qk/cfg/test_version"), "9.9.9.9\n"));
    }
    EXPECT_STREQ(cu_get_version_1(), c.want) << "read once per root";
  }
  {
    TempRoot root;
    ASSERT_TRUE(write_file(root("/var/qk/cfg/test_version"), "2.4.0.7\n"));
    // Both sources are valid here, so the result shows which one wins.
    setenv("QK_VERSION", "2.3.0.9", 1);
    EXPECT_STREQ(cu_get_version_1(), "2.3.0.9");
  }
  if (saved)
    setenv("QK_VERSION", keep.c_str(), 1);
  else
    unsetenv("QK_VERSION");
}

}  // namespace
