// The node-name pseudo attribute of persistent queries end to end: qord asks the test manager
// for the resource's NodeIDs and answers NodeNameList with the node's names (beside NodeIDs when
// both are named), through the client library and through showres-api; and values a manager
// cannot give are counted in the answer's error text.
#include "testing/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::RmNode;
using qk::testing::RunResult;

constexpr const char* kClass = "ZOV.Test";

std::string host_name() {
  char h[256] = "";
  gethostname(h, sizeof h - 1);
  return h;
}

// One attribute of an answer as text: strings as they are, arrays as {a,b}, 64-bit ids in hex.
std::string text_of(const vk_attribute_t& a) {
  char buf[32];
  switch (a.vk_at_dtype) {
    case QK_CHAR_PTR:
      return a.vk_at_value.ptr_char ? a.vk_at_value.ptr_char : "";
    case QK_CHAR_PTR_ARRAY:
    case QK_UINT64_ARRAY: {
      std::string s = "{";
      const qk_array_t* arr = a.vk_at_value.ptr_array;
      for (uint32_t i = 0; arr && i < arr->count; ++i) {
        if (i) s += ",";
        if (a.vk_at_dtype == QK_CHAR_PTR_ARRAY) {
          s += arr->elements[i].ptr_char ? arr->elements[i].ptr_char : "(null)";
        } else {
          std::snprintf(buf, sizeof buf, "0x%016llx",
                        static_cast<unsigned long long>(arr->elements[i].val_uint64));
          s += buf;
        }
      }
      return s + "}";
    }
    default:
      return "type " + std::to_string(a.vk_at_dtype);
  }
}

class NodeNamesNode : public ::testing::Test {
 protected:
  void start(const std::string& script = "") {
    ASSERT_TRUE(n.ok()) << n.node().log();
    n.write_mdef("MkDirs");
    n.write_script(script);
    ASSERT_GT(n.start_manager(), 0) << n.node().log();
    ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0) << n.default_log();
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, kClass, "Name=='r0'"), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(r[0].vk_rsrc_count, 1u);
    r0 = r[0].vk_rsrc_hndls[0];
    vk_free_response_1(r);
  }
  void TearDown() override {
    if (s) vk_end_session_1(s);
  }
  // "name=value" for each attribute of a query by handle, or "error N: text".
  std::vector<std::string> query(const std::vector<const char*>& names) {
    vk_query_rsp_t* r = nullptr;
    EXPECT_EQ(vk_query_p_handle_bp_1(s, &r, &r0, names.data(), uint32_t(names.size())), 0);
    std::vector<std::string> out;
    if (!r) return out;
    if (r[0].vk_error.vk_errnum)
      out.push_back("error " + std::to_string(r[0].vk_error.vk_errnum) + ": " +
                    (r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : ""));
    for (uint32_t i = 0; i < r[0].vk_attr_count; ++i)
      out.push_back(std::string(r[0].vk_attrs[i].vk_at_name) + "=" + text_of(r[0].vk_attrs[i]));
    vk_free_response_1(r);
    return out;
  }
  RunResult showres(const std::vector<std::string>& args) {
    std::vector<std::string> argv{qk::testing::bin_dir() + "/showres-api"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qk::testing::run_program(argv, 30000,
                                    {"QK_ROOT=" + n.root(), "QK_CONTACT=", "QK_MANAGEMENT_SCOPE="});
  }

  RmNode n;
  vk_session_t s = nullptr;
  qk_resource_handle_t r0{};
};

TEST_F(NodeNamesNode, NodeNameListIsAnsweredWithTheNamesOfTheResourcesNodes) {
  start();
  std::string names = "{" + host_name() + "}";
  // The manager's NodeIDs, as the client sees them.
  std::vector<std::string> ids = query({"NodeIDs"});
  ASSERT_EQ(ids.size(), 1u) << n.received();
  std::string nodeids = ids[0];
  ASSERT_EQ(nodeids.rfind("NodeIDs={0x", 0), 0u) << nodeids;
  struct Case {
    std::vector<const char*> ask;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"NodeNameList"}, {"NodeNameList=" + names}},
      {{"Name", "NodeNameList"}, {"Name=r0", "NodeNameList=" + names}},
      {{"NodeNameList", "NodeIDs"}, {nodeids, "NodeNameList=" + names}},
      {{"NodeIDs"}, {nodeids}},
  };
  for (const Case& c : cases) {
    std::string ctx;
    for (const char* a : c.ask) ctx += std::string(a) + " ";
    EXPECT_EQ(query(c.ask), c.want) << ctx << n.default_log();
  }
  // The id and type of the pseudo attribute.
  vk_query_rsp_t* r = nullptr;
  const char* one[] = {"NodeNameList"};
  ASSERT_EQ(vk_query_p_handle_bp_1(s, &r, &r0, one, 1), 0);
  ASSERT_EQ(r[0].vk_attr_count, 1u);
  EXPECT_EQ(uint32_t(r[0].vk_attrs[0].vk_at_id), 0x7FFFFFFFu);
  EXPECT_EQ(r[0].vk_attrs[0].vk_at_dtype, QK_CHAR_PTR_ARRAY);
  vk_free_response_1(r);

  // By selection, every resource answers with its names.
  uint32_t count = 0;
  ASSERT_EQ(vk_query_p_select_bp_1(s, &r, &count, kClass, "", one, 1), 0);
  ASSERT_EQ(count, 3u);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(r[i].vk_error.vk_errnum, 0);
    ASSERT_EQ(r[i].vk_attr_count, 1u);
    EXPECT_EQ(text_of(r[i].vk_attrs[0]), names);
  }
  vk_free_response_1(r);

  // The command's own default list (Name and NodeNameList for a fixed resource) and a named one.
  RunResult sr = showres({"-s", "ZOV.Test::Name=='r1'::Name::NodeNameList"});
  EXPECT_EQ(sr.status, 0) << sr.out << sr.err;
  EXPECT_EQ(sr.out, "r1::{" + host_name() + "}\n") << sr.err;
  sr = showres({"-s", "ZOV.Test::Name=='r2'"});
  EXPECT_EQ(sr.status, 0) << sr.out << sr.err;
  ASSERT_EQ(sr.out.find('\n'), sr.out.size() - 1) << sr.out;
}

TEST_F(NodeNamesNode, ValuesTheManagerCannotGiveAreCountedInTheErrorText) {
  start("error 0x4013 0x18000\n");
  std::vector<std::string> got = query({"Name", "NodeNameList", "Int32"});
  ASSERT_FALSE(got.empty());
  // NodeNameList is one value of the manager's (NodeIDs): three asked, three missing.
  EXPECT_EQ(got[0], "error 262150: 2610-405 Cannot obtain values for 3 persistent attributes.")
      << n.default_log();
}

}  // namespace
