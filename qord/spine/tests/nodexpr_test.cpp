// Selections that name node names: the expansion into node ids through the class database
// and the domain tables, and the node-name array value of node ids.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr.h"
#include "qord/cdb/cdb.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_up_port.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

uint16_t host_class;

int name_cb(void*, char* name, unsigned length, unsigned parent, cu_validate_data_t* out) {
  if (parent != CU_EXPR_NO_PARENT) return 1;
  std::string n(name, length);
  const cdb_pattr* a = cdbi_get_pattr_p(host_class, n.c_str(), 'p');
  if (a == nullptr) return 1;
  out->data_type = a->data_type;
  out->id = a->attr_id;
  return 0;
}

bool has_table(int d) { return d == 1; }
bool group_ids(int d, const char* g, std::vector<uint64_t>* ids) {
  if (d != 1 || std::strcmp(g, "grp") != 0) return false;
  ids->push_back(0x11);
  ids->push_back(0x12);
  return true;
}
bool name_id(int d, const char* n, uint64_t* id) {
  if (d != 1 || std::strcmp(n, "nodeA") != 0) return false;
  *id = 0x5;
  return true;
}

class NodeExpr : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(env.root.dir()));
    cdb_failure f{};
    cdb_load_options opt;
    opt.write_version_file = false;
    opt.read_rm_defs = false;
    ASSERT_EQ(get_CDB_version_from_CDB("IW", &f), 0);
    ASSERT_EQ(cdb_read_reloc("IW", opt, &f), 0);
    host_class = cdbi_get_class_id("ZOV.Host");
    ASSERT_NE(host_class, 8191);
    node_ID = 0xABCDull;
    env_set_host_names("myhost.example");
    static const spine_up_port tables = [] {
      spine_up_port p = spine_unconnected_up();
      p.has_table = has_table;
      p.group_node_ids = group_ids;
      p.name_node_id = name_id;
      return p;
    }();
    spine_connect_up(&tables);
  }
  void TearDown() override {
    spine_connect_up(nullptr);
    cdb_unload();
  }
  std::string expand(const char* text, int domain) {
    cu_expr_t* c = nullptr;
    EXPECT_EQ(cu_comp_expr_1(text, 1, name_cb, nullptr, &c), 0) << text;
    select_expand_ctx ctx{c, host_class, domain};
    char* s = alloc_select_str_buf(nullptr, 0, domain, text, EXPR_ID_NODE_NAMES, &ctx, 0, 0);
    std::string out = s;
    free(s);
    cu_free_expr_1(c);
    return out;
  }
  SpineEnv env;
};

TEST_F(NodeExpr, NodeNamesBecomeNodeIdsOfTheDomain) {
  std::string s = expand("NodeNameList |< {'nodeA', 'grp', 'nobody'}", 1);
  EXPECT_NE(s.find("NodeIDs"), std::string::npos) << s;
  EXPECT_EQ(s.find("NodeNameList"), std::string::npos) << s;
  EXPECT_NE(s.find("{0x5,0x11,0x12}"), std::string::npos) << s;
  EXPECT_EQ(s.find("nodeA"), std::string::npos) << s;
  EXPECT_EQ(s.front(), '(');
}

TEST_F(NodeExpr, NoMatchSelectsNoNode) {
  std::string s = expand("NodeNameList |< {'nobody'}", 1);
  EXPECT_NE(s.find("{0xffffffffffffffff}"), std::string::npos) << s;
  // Without a domain table the local host name is the local node.
  std::string local = expand("NodeNameList |< {'myhost.example'}", -1);
  EXPECT_NE(local.find("{0xabcd}"), std::string::npos) << local;
}

TEST_F(NodeExpr, OtherAttributesKeepTheirNamesAndConstants) {
  std::string s = expand("Name == 'x' && NodeNameList |< {'nodeA'}", 1);
  EXPECT_NE(s.find("Name"), std::string::npos) << s;
  EXPECT_NE(s.find("Name == \"x\""), std::string::npos) << s;
}

TEST(NodeNameArray, LayoutAndNamesBySessionDomain) {
  SpineEnv env;
  node_ID = 0x77;
  env_set_host_names("here.example");
  const uint64_t ids[] = {0x77, 0x99};
  uint32_t len = 0;
  uint8_t* v = xlate_node_ID_to_NNL(-1, 0, ids, 2, &len);
  EXPECT_EQ(len % 8, 0u);
  ASSERT_EQ(qk::get_h32(v), 2u);
  EXPECT_EQ(qk::get_h32(v + 4), 0u);
  uint32_t off0 = qk::get_h32(v + 8), len0 = qk::get_h32(v + 12);
  uint32_t off1 = qk::get_h32(v + 16), len1 = qk::get_h32(v + 20);
  EXPECT_EQ(off0, 24u);
  EXPECT_STREQ(reinterpret_cast<char*>(v + off0), "here.example");
  EXPECT_EQ(len0, 13u);
  EXPECT_EQ(off1, off0 + len0);
  EXPECT_STREQ(reinterpret_cast<char*>(v + off1), "Unknown_Node_Name");
  EXPECT_EQ(len1, 18u);
  EXPECT_LE(off1 + len1, len);
  free(v);
  // A peer domain names its nodes through the node-id table.
  static const spine_up_port peer_table = [] {
    spine_up_port p = spine_unconnected_up();
    p.has_table = [](int) { return true; };
    return p;
  }();
  spine_connect_up(&peer_table);
  const char* names[] = {"peer9", nullptr};
  nid_entry e{0x99, nullptr, 4, 9, 0, 1, nullptr, names};
  nid_hash_add(&e);
  v = xlate_node_ID_to_NNL(0, 0, ids, 2, &len);
  EXPECT_STREQ(reinterpret_cast<char*>(v + qk::get_h32(v + 8)), "Unknown_Node_Name");
  EXPECT_STREQ(reinterpret_cast<char*>(v + qk::get_h32(v + 16)), "peer9");
  free(v);
  nid_hash_remove(&e);
  spine_connect_up(nullptr);
}

}  // namespace
