// The command engine end to end: commands of the client library reach the test manager through
// qord (routing, class and resource binds, hand-over, the manager's answers back as client
// responses), definition queries answered by qord itself, a manager that dies in the middle of
// a query, a large enumeration, and a class whose manager cannot be started.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_rec.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::Node;
using qk::testing::RmNode;
using qk::testing::write_file;

constexpr const char* kClass = "ZOV.Test";

// A node with the test manager running and a local session to qord.
class EngineNode : public ::testing::Test {
 protected:
  void start(const std::string& script = "") {
    ASSERT_TRUE(n.ok()) << n.node().log();
    n.write_mdef("MkDirs");
    n.write_script(script);
    ASSERT_GT(manager = n.start_manager(), 0) << n.node().log();
    ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
    connect();
  }
  void connect() {
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0) << n.default_log();
  }
  void TearDown() override {
    if (s) vk_end_session_1(s);
  }
  std::vector<qk_resource_handle_t> enumerate(const char* sel = nullptr,
                                              uint32_t* errors = nullptr) {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    std::vector<qk_resource_handle_t> out;
    EXPECT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, kClass, sel), 0) << n.default_log();
    for (uint32_t i = 0; i < count; ++i) {
      if (r[i].vk_error.vk_errnum && errors) ++*errors;
      for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) out.push_back(r[i].vk_rsrc_hndls[k]);
    }
    vk_free_response_1(r);
    return out;
  }
  // The persistent attribute of one resource as text (numbers in decimal).
  std::string query_text(const qk_resource_handle_t& h, const char* name) {
    vk_query_rsp_t* r = nullptr;
    const char* names[] = {name};
    EXPECT_EQ(vk_query_p_handle_bp_1(s, &r, &h, names, 1), 0);
    std::string out = "?";
    if (r && r[0].vk_error.vk_errnum == 0 && r[0].vk_attr_count == 1) {
      const vk_attribute_t& a = r[0].vk_attrs[0];
      switch (a.vk_at_dtype) {
        case QK_CHAR_PTR:
          out = a.vk_at_value.ptr_char ? a.vk_at_value.ptr_char : "";
          break;
        case QK_INT32:
          out = std::to_string(a.vk_at_value.val_int32);
          break;
        case QK_UINT32:
          out = std::to_string(a.vk_at_value.val_uint32);
          break;
        case QK_INT64:
          out = std::to_string(a.vk_at_value.val_int64);
          break;
        default:
          out = "type " + std::to_string(a.vk_at_dtype);
      }
    } else if (r) {
      out = "error " + std::to_string(r[0].vk_error.vk_errnum);
    }
    vk_free_response_1(r);
    return out;
  }
  RmNode n;
  pid_t manager = -1;  // in the node's namespace
  vk_session_t s = nullptr;
};

TEST_F(EngineNode, EnumerateAndQueriesReachTheManagerAndComeBack) {
  start("resources 3\n");
  std::vector<qk_resource_handle_t> hs = enumerate();
  ASSERT_EQ(hs.size(), 3u) << n.default_log() << n.received();
  std::set<std::string> names;
  for (auto& h : hs) names.insert(query_text(h, "Name"));
  EXPECT_EQ(names, (std::set<std::string>{"r0", "r1", "r2"}));
  EXPECT_EQ(query_text(hs[0], "Uint32"), "7");
  EXPECT_EQ(query_text(hs[0], "Int64"), "-4294967296");

  // A selection evaluated by the manager.
  EXPECT_EQ(enumerate("Name == 'r1'").size(), 1u);

  // Class attributes.
  vk_query_rsp_t* q = nullptr;
  const char* limit[] = {"Limit", "Description"};
  ASSERT_EQ(vk_class_query_p_bp_1(s, &q, kClass, limit, 2), 0);
  ASSERT_EQ(q[0].vk_error.vk_errnum, 0)
      << (q[0].vk_error.vk_error_msg ? q[0].vk_error.vk_error_msg : "");
  ASSERT_EQ(q[0].vk_attr_count, 2u);
  std::map<std::string, const vk_attribute_t*> by_name;
  for (uint32_t i = 0; i < 2; ++i) by_name[q[0].vk_attrs[i].vk_at_name] = &q[0].vk_attrs[i];
  EXPECT_EQ(by_name["Limit"]->vk_at_value.val_int32, -5);
  EXPECT_STREQ(by_name["Description"]->vk_at_value.ptr_char, "test class");
  vk_free_response_1(q);

  // A dynamic attribute: monitoring starts, the first value arrives, the query is answered.
  vk_query_rsp_t* d = nullptr;
  const char* op[] = {"OpState"};
  ASSERT_EQ(vk_query_d_handle_bp_1(s, &d, &hs[0], op, 1), 0);
  ASSERT_EQ(d[0].vk_error.vk_errnum, 0)
      << (d[0].vk_error.vk_error_msg ? d[0].vk_error.vk_error_msg : "");
  ASSERT_EQ(d[0].vk_attr_count, 1u);
  EXPECT_EQ(d[0].vk_attrs[0].vk_at_value.val_uint32, 0u);
  vk_free_response_1(d);

  // The manager saw the class bind, one resource bind per resource set, the commands.
  std::string rec = n.received();
  EXPECT_NE(rec.find("cmd 0x4002"), std::string::npos) << rec;
  EXPECT_NE(rec.find("cmd 0x400b"), std::string::npos) << rec;
  EXPECT_NE(rec.find("cmd 0x4013"), std::string::npos) << rec;
  EXPECT_NE(rec.find("cmd 0x4020"), std::string::npos) << rec;
}

TEST_F(EngineNode, DefineSetControlActionsAndUndefineReachTheManager) {
  start("resources 2\n");
  // Define.
  vk_attribute_t attrs[2] = {};
  attrs[0].vk_at_name = const_cast<char*>("Name");
  attrs[0].vk_at_dtype = QK_CHAR_PTR;
  attrs[0].vk_at_value.ptr_char = const_cast<char*>("made");
  attrs[1].vk_at_name = const_cast<char*>("Int32");
  attrs[1].vk_at_dtype = QK_INT32;
  attrs[1].vk_at_value.val_int32 = 17;
  vk_define_rsrc_rsp_t* def = nullptr;
  ASSERT_EQ(vk_define_resource_bp_1(s, &def, kClass, attrs, 2, nullptr), 0);
  ASSERT_EQ(def[0].vk_error.vk_errnum, 0)
      << (def[0].vk_error.vk_error_msg ? def[0].vk_error.vk_error_msg : "");
  qk_resource_handle_t h = def[0].vk_rsrc_hndl;
  EXPECT_STREQ(def[0].vk_class_name, kClass);
  vk_free_response_1(def);
  EXPECT_EQ(query_text(h, "Name"), "made");
  EXPECT_EQ(query_text(h, "Int32"), "17");
  EXPECT_EQ(enumerate().size(), 3u);

  // Set: a good value, a read-only one.
  vk_attribute_t set[2] = {};
  set[0].vk_at_name = const_cast<char*>("Int32");
  set[0].vk_at_dtype = QK_INT32;
  set[0].vk_at_value.val_int32 = 42;
  set[1].vk_at_name = const_cast<char*>("ReadOnly");
  set[1].vk_at_dtype = QK_UINT32;
  set[1].vk_at_value.val_uint32 = 1;
  vk_set_rsp_t* sr = nullptr;
  ASSERT_EQ(vk_set_handle_bp_1(s, &sr, &h, set, 2), 0);
  ASSERT_EQ(sr[0].vk_error.vk_errnum, 0);
  ASSERT_EQ(sr[0].vk_error_count, 1u);
  EXPECT_STREQ(sr[0].vk_error_attrs[0].vk_at_name, "ReadOnly");
  EXPECT_EQ(uint32_t(sr[0].vk_error_attrs[0].vk_error.vk_errnum), 0x10005u);
  vk_free_response_1(sr);
  EXPECT_EQ(query_text(h, "Int32"), "42");

  // Control commands.
  struct {
    const char* what;
    int (*call)(vk_session_t, vk_rsrc_rsp_t**, const qk_resource_handle_t*);
  } controls[] = {
      {"online",
       [](vk_session_t s, vk_rsrc_rsp_t** r, const qk_resource_handle_t* h) {
         return vk_online_bp_2(s, r, h, nullptr, 0, nullptr);
       }},
      {"offline",
       [](vk_session_t s, vk_rsrc_rsp_t** r, const qk_resource_handle_t* h) {
         return vk_offline_bp_2(s, r, VK_OFFLINE_OPTS_NONE, h, nullptr);
       }},
      {"reset", [](vk_session_t s, vk_rsrc_rsp_t** r,
                   const qk_resource_handle_t* h) { return vk_reset_bp_2(s, r, h, nullptr); }},
  };
  for (auto& c : controls) {
    vk_rsrc_rsp_t* r = nullptr;
    ASSERT_EQ(c.call(s, &r, &h), 0) << c.what;
    EXPECT_EQ(r[0].vk_error.vk_errnum, 0) << c.what;
    EXPECT_EQ(std::memcmp(&r[0].vk_rsrc_hndl, &h, sizeof h), 0) << c.what;
    vk_free_response_1(r);
  }

  // Refresh of the class.
  vk_refresh_rsp_t* rf = nullptr;
  uint32_t rfn = 0;
  ASSERT_EQ(vk_refresh_config_bp_1(s, &rf, &rfn, kClass), 0);
  ASSERT_EQ(rfn, 1u);
  EXPECT_EQ(rf[0].vk_error.vk_errnum, 0);
  vk_free_response_1(rf);

  // Actions: Echo gives its input back, Fail the manager's error.
  qk_structured_data_t* in = cu_new_sd_1(2);
  in->elements[0].data_type = QK_CHAR_PTR;
  in->elements[0].value.ptr_char = strdup("ping");
  in->elements[1].data_type = QK_UINT32;
  in->elements[1].value.val_uint32 = 3;
  struct Got {
    int calls = 0;
    int32_t error = 0;
    std::string text;
  } got;
  auto cb = [](vk_session_t, vk_action_rsp_t* r, void* arg) {
    auto* g = static_cast<Got*>(arg);
    g->calls++;
    g->error = r[0].vk_error.vk_errnum;
    if (r[0].vk_sd_count && r[0].vk_sds[0]->count && r[0].vk_sds[0]->elements[0].value.ptr_char)
      g->text = r[0].vk_sds[0]->elements[0].value.ptr_char;
    vk_free_response_1(r);
  };
  ASSERT_EQ(vk_invoke_action_bc_1(s, cb, &got, &h, "Echo", in), 0);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.text, "ping");
  got = Got{};
  ASSERT_EQ(vk_invoke_action_bc_1(s, cb, &got, &h, "Fail", nullptr), 0);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(uint32_t(got.error), 0x1000du);

  struct CGot {
    int calls = 0;
    int32_t error = 0;
    std::string text;
  } cgot;
  auto ccb = [](vk_session_t, vk_class_action_rsp_2_t* r, void* arg) {
    auto* g = static_cast<CGot*>(arg);
    g->calls++;
    g->error = r[0].vk_error.vk_errnum;
    if (r[0].vk_sd_count && r[0].vk_sds[0]->count && r[0].vk_sds[0]->elements[0].value.ptr_char)
      g->text = r[0].vk_sds[0]->elements[0].value.ptr_char;
    vk_free_response_1(r);
  };
  ASSERT_EQ(vk_invoke_class_action_bc_2(s, ccb, &cgot, kClass, "Echo", nullptr, 0, in), 0);
  EXPECT_EQ(cgot.calls, 1);
  EXPECT_EQ(cgot.error, 0);
  EXPECT_EQ(cgot.text, "ping");
  qk_value_t v;
  v.ptr_sd = in;
  cu_free_value_1(QK_SD_PTR, &v);

  // Undefine: the manager reports the resource undefined as well.
  vk_cmd_grp_t g = nullptr;
  ASSERT_EQ(vk_start_cmd_grp_1(s, 0, &g), 0);
  vkrec::Bytes rec = vkrec::undefine(h, nullptr);
  vk_response_t* raw = nullptr;
  uint32_t rn = 0;
  ASSERT_EQ(vk_add_cmd_1(g, rec.data(), uint32_t(rec.size()), &raw, &rn), 0);
  ASSERT_EQ(vk_send_cmd_grp_wait_1(g), 0);
  vk_undefine_rsrc_rsp_t* ur = nullptr;
  ASSERT_EQ(rn, 1u);
  ASSERT_EQ(vk_undefine_rsrc_rsp_of_1(raw, rn, &ur), 0);
  EXPECT_EQ(ur[0].vk_error.vk_errnum, 0);
  EXPECT_EQ(std::memcmp(&ur[0].vk_rsrc_hndl, &h, sizeof h), 0);
  vk_free_response_1(ur);
  vk_free_response_1(raw);
  EXPECT_EQ(enumerate().size(), 2u);
  // The resource is gone: a query by its handle says so.
  EXPECT_NE(query_text(h, "Name").rfind("error ", 0), std::string::npos);
}

// One ordered group (one request) whose commands name resources of their own: each command acts
// once, on its own resource. Sets of Int32 on r0, on r1 and on r0 again, then a query of r1: one
// answer per command, and each resource keeps the value its own last set gave it (a set given
// for every resource the group names would leave both at the last value).
TEST_F(EngineNode, EachCommandOfAnOrderedGroupActsOnceOnTheResourceItNames) {
  start("resources 2\n");
  std::vector<qk_resource_handle_t> r0 = enumerate("Name=='r0'"), r1 = enumerate("Name=='r1'");
  ASSERT_EQ(r0.size(), 1u);
  ASSERT_EQ(r1.size(), 1u);
  auto set = [](const qk_resource_handle_t& h, int32_t v) {
    qk_value_t x;
    x.val_int32 = v;
    return vkrec::set_handle(h, {{"Int32", QK_INT32, x}});
  };
  std::vector<vkrec::Bytes> recs = {set(r0[0], 5), set(r1[0], 6), set(r0[0], 7),
                                    vkrec::query_handle(true, r1[0], {"Int32"})};
  vk_cmd_grp_t g = nullptr;
  ASSERT_EQ(vk_start_cmd_grp_1(s, VK_CMD_GRP_OPTS_ORDERED, &g), 0);
  std::vector<vk_response_t*> raw(recs.size(), nullptr);
  std::vector<uint32_t> counts(recs.size(), 0);
  for (size_t i = 0; i < recs.size(); ++i)
    ASSERT_EQ(vk_add_cmd_1(g, recs[i].data(), uint32_t(recs[i].size()), &raw[i], &counts[i]), 0);
  ASSERT_EQ(vk_send_cmd_grp_wait_1(g), 0) << n.default_log();
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(counts[i], 1u) << "command " << i;
    vk_free_response_1(raw[i]);
  }
  EXPECT_EQ(query_text(r0[0], "Int32"), "7");
  EXPECT_EQ(query_text(r1[0], "Int32"), "6");
  // The manager was given each set once, each with one resource.
  std::string got = n.received();
  size_t sets = 0;
  for (size_t at = got.find("cmd 0x4014"); at != std::string::npos;
       at = got.find("cmd 0x4014", at + 1)) {
    ++sets;
    EXPECT_EQ(got.compare(got.find(" t=", at), 5, " t=1 "), 0) << got;
  }
  EXPECT_EQ(sets, 3u) << got;
}

TEST_F(EngineNode, DefinitionQueriesAreAnsweredByQord) {
  start();
  vk_qdef_rsrc_class_rsp_t* c = nullptr;
  uint32_t cn = 0;
  ASSERT_EQ(vk_qdef_resource_class_bp_1(s, &c, &cn, 0, kClass), 0);
  ASSERT_EQ(cn, 1u);
  EXPECT_EQ(c[0].vk_error.vk_errnum, 0);
  EXPECT_EQ(c[0].vk_class_id, 100u);
  EXPECT_STREQ(c[0].vk_class_name, kClass);
  EXPECT_EQ(c[0].vk_rsrc_pattr_count, 20u);
  EXPECT_EQ(c[0].vk_rsrc_action_count, 3u);
  ASSERT_EQ(c[0].vk_rm_count, 1u);
  EXPECT_STREQ(c[0].vk_rms[0].vk_rm_name, "ZOV.TestRM");
  EXPECT_STREQ(c[0].vk_locator, "NodeNameList");
  vk_free_response_1(c);

  vk_qdef_pattr_rsp_t* p = nullptr;
  uint32_t pn = 0;
  const char* uint32[] = {"Uint32", "String"};
  ASSERT_EQ(vk_qdef_p_attribute_bp_1(s, &p, &pn, 0, kClass, 0, uint32, 2), 0);
  ASSERT_EQ(pn, 2u);
  std::map<std::string, vk_qdef_pattr_rsp_t*> pa;
  for (uint32_t i = 0; i < pn; ++i) pa[p[i].vk_program_name] = &p[i];
  ASSERT_TRUE(pa.count("Uint32") && pa.count("String"));
  EXPECT_EQ(pa["Uint32"]->vk_data_type, QK_UINT32);
  EXPECT_EQ(pa["Uint32"]->vk_default_value.val_uint32, 7u);
  EXPECT_STREQ(pa["String"]->vk_default_value.ptr_char, "blue");
  vk_free_response_1(p);

  vk_qdef_dattr_rsp_t* d = nullptr;
  uint32_t dn = 0;
  const char* qty[] = {"QuantityU32"};
  ASSERT_EQ(vk_qdef_d_attribute_bp_1(s, &d, &dn, 0, kClass, 0, qty, 1), 0);
  ASSERT_EQ(dn, 1u);
  EXPECT_STREQ(d[0].vk_expression, "QuantityU32 > 90");
  EXPECT_STREQ(d[0].vk_rearm_expression, "QuantityU32 < 50");
  EXPECT_EQ(d[0].vk_max_value.val_uint32, 100u);
  vk_free_response_1(d);

  vk_qdef_actions_rsp_t* a = nullptr;
  uint32_t an = 0;
  ASSERT_EQ(vk_qdef_actions_bp_1(s, &a, &an, 0, kClass, 0, nullptr, 0), 0);
  ASSERT_EQ(an, 1u);
  EXPECT_EQ(a[0].vk_error.vk_errnum, 0);
  vk_free_response_1(a);

  vk_qdef_vv_rsp_t* vv = nullptr;
  uint32_t vn = 0;
  const char* lvl[] = {"Uint32"};
  ASSERT_EQ(vk_qdef_valid_values_bp_1(s, &vv, &vn, 0, kClass, vk_vv_usage_t(1), lvl, 1), 0);
  ASSERT_EQ(vn, 1u);
  EXPECT_EQ(vv[0].vk_count, 3u);
  vk_free_response_1(vv);

  vk_qdef_sd_rsp_t* sd = nullptr;
  uint32_t sn = 0;
  const char* pair[] = {"Pair"};
  ASSERT_EQ(vk_qdef_sd_bp_1(s, &sd, &sn, 0, kClass, vk_sd_usage_t(1), pair, 1), 0);
  ASSERT_EQ(sn, 1u);
  ASSERT_EQ(sd[0].vk_element_count, 3u);
  EXPECT_STREQ(sd[0].vk_elements[0].vk_element_name, "Key");
  vk_free_response_1(sd);
  // Nothing of this reached the manager.
  EXPECT_EQ(n.received().find("cmd "), std::string::npos) << n.received();
}

TEST_F(EngineNode, ManagerThatDiesInAQueryLeavesEveryResourceAnswered) {
  start("resources 5\nexit_after 0x4013 2 partial\n");
  vk_query_rsp_t* r = nullptr;
  uint32_t count = 0;
  const char* names[] = {"Name"};
  ASSERT_EQ(vk_query_p_select_bp_1(s, &r, &count, kClass, nullptr, names, 1), 0) << n.default_log();
  std::map<uint32_t, int> by_error;
  std::set<std::string> answered;
  for (uint32_t i = 0; i < count; ++i) {
    by_error[uint32_t(r[i].vk_error.vk_errnum)]++;
    if (r[i].vk_error.vk_errnum == 0 && r[i].vk_attr_count == 1)
      answered.insert(r[i].vk_attrs[0].vk_at_value.ptr_char);
  }
  vk_free_response_1(r);
  // Two answered, one partly answered (its error element, then "has terminated"), two never.
  EXPECT_EQ(by_error[0], 2) << n.default_log();
  EXPECT_EQ(answered.size(), 2u);
  EXPECT_EQ(by_error[qorp::kErrPValues], 1);
  EXPECT_EQ(by_error[qorp::kErrRmEnded], 1);
  EXPECT_EQ(by_error[qorp::kErrRmNoResponse], 2);
}

TEST_F(EngineNode, FiveHundredResourcesComeBackWholeInOneEnumerate) {
  start("resources 500\n");
  std::vector<qk_resource_handle_t> hs = enumerate();
  ASSERT_EQ(hs.size(), 500u);
  std::set<std::vector<uint32_t>> distinct;
  for (auto& h : hs) distinct.insert({h.id[0], h.id[1], h.id[2], h.id[3]});
  EXPECT_EQ(distinct.size(), 500u);
}

TEST_F(EngineNode, DynamicValuesTheManagerNeverSendsAreAnsweredAsNotObtained) {
  // The test manager answers a start of monitoring and sends nothing after it: a Quantity or a
  // Counter by notification never gets a value. Each query is answered once its first values
  // are overdue (the class reports every 2 s: 5 s, and a second of slack) with what it has: the
  // state it got with the start answer, and the count of values it could not obtain. Never the
  // definition's initial values, never no answer. The two queries run side by side.
  start("resources 1\n");
  std::vector<qk_resource_handle_t> hs = enumerate();
  ASSERT_EQ(hs.size(), 1u);
  vk_session_t s2 = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s2), 0);
  struct Got {
    int32_t error = -1;
    std::string text;
    double seconds = 0;
  };
  auto take = [](vk_query_rsp_t* r, Got& g) {
    g.error = r[0].vk_error.vk_errnum;
    g.text = r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "";
    vk_free_response_1(r);
  };
  Got rsrc, cls;
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::thread other([&] {
    vk_query_rsp_t* r = nullptr;
    const char* load[] = {"ClassLoad"};
    if (vk_class_query_d_bp_1(s2, &r, kClass, load, 1) == 0 && r) take(r, cls);
    cls.seconds = since();
  });
  vk_query_rsp_t* r = nullptr;
  const char* names[] = {"OpState", "QuantityU32", "Counter32"};
  int rc = vk_query_d_handle_bp_1(s, &r, &hs[0], names, 3);
  rsrc.seconds = since();
  other.join();
  vk_end_session_1(s2);
  ASSERT_EQ(rc, 0);
  take(r, rsrc);
  // (The client library keeps no values of an element that carries an error: the count in the
  // text tells which were left out.)
  struct Want {
    const char* what;
    const Got& got;
    const char* count;
  } want[] = {
      {"resource", rsrc, "for 2 dynamic"},
      {"class", cls, "for 1 dynamic"},
  };
  for (const Want& w : want) {
    EXPECT_EQ(uint32_t(w.got.error), 0x40013u) << w.what << ": " << w.got.text << n.default_log();
    EXPECT_NE(w.got.text.find("2610-432"), std::string::npos) << w.what << ": " << w.got.text;
    EXPECT_NE(w.got.text.find(w.count), std::string::npos) << w.what << ": " << w.got.text;
    EXPECT_GE(w.got.seconds, 4.5) << w.what << ": the values had their time to come";
    EXPECT_LT(w.got.seconds, 15.0) << w.what;
  }
}

// After an answer qord may look for a client's next request for a moment instead of sleeping at
// once, while the waits after its answers have mostly ended that soon: several clients asking
// in turn turn it on (one's request is there while another's answer goes out). Once they stop,
// the daemon must sleep again: its processor time over a quiet second stays near nothing.
TEST_F(EngineNode, QordSleepsAgainOnceARunOfQueriesStops) {
  start("resources 2\nrecord off\n");
  std::vector<qk_resource_handle_t> hs = enumerate();
  ASSERT_FALSE(hs.empty()) << n.default_log();
  // The sessions stay open through the quiet second: their ends would wake the daemon.
  std::vector<vk_session_t> sessions(4, nullptr);
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (vk_session_t& own : sessions)
    clients.emplace_back([&] {
      qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
      if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &own) != 0) {
        ++failed;
        return;
      }
      const char* names[] = {"Uint32"};
      for (int i = 0; i < 300; ++i) {
        vk_query_rsp_t* r = nullptr;
        if (vk_query_p_handle_bp_1(own, &r, &hs[0], names, 1) != 0 || r[0].vk_error.vk_errnum)
          ++failed;
        vk_free_response_1(r);
      }
    });
  for (auto& c : clients) c.join();
  struct EndSessions {
    std::vector<vk_session_t>& s;
    ~EndSessions() {
      for (vk_session_t x : s)
        if (x) vk_end_session_1(x);
    }
  } end_sessions{sessions};
  ASSERT_EQ(failed.load(), 0) << n.default_log();
  auto tr = n.node().run({"trcfmt", n.path("/var/qk/IW/log/vk/trace")});
  EXPECT_NE(tr.out.find("cci: looking for a client's next request after an answer: on"),
            std::string::npos)
      << tr.out.substr(tr.out.size() > 4000 ? tr.out.size() - 4000 : 0);
  // utime + stime, in clock ticks, as the node's own /proc gives them (the fields after the
  // command name, whose ")" is the last one).
  auto cpu_ticks = [&] {
    std::string st = n.node().exec({"cat", "/proc/" + std::to_string(n.qord_pid()) + "/stat"}).out;
    size_t at = st.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (at == std::string::npos ||
        std::sscanf(st.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) != 2)
      return -1L;
    return long(utime + stime);
  };
  long before = cpu_ticks();
  ASSERT_GE(before, 0);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = cpu_ticks();
  double window_ticks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() *
      double(sysconf(_SC_CLK_TCK));
  EXPECT_LT(double(after - before), window_ticks / 10)
      << "qord used " << (after - before) << " ticks of a " << window_ticks << "-tick quiet window";
}

// Where qord shares one processor with the manager and its client, a look for the manager's
// answer or the client's next request cannot find it without giving up that processor: such
// looks do not pay, and qord must soon sleep at once, as a daemon that never looks. Measured
// against the kernel's account of the same window: qord's processor time per query stays within
// a small multiple of the manager's (a look of 50 us per query would be several times it).
TEST_F(EngineNode, QordStopsLookingWhereItsLooksLoseTheProcessor) {
  start("resources 2\nrecord off\n");
  std::vector<qk_resource_handle_t> hs = enumerate();
  ASSERT_FALSE(hs.empty()) << n.default_log();
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "qord looks only where it may run on two processors";
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  // The node's own processes, on one processor of this test's; this thread on it too.
  for (int pid : {n.qord_pid(), int(manager)}) {
    auto r = n.node().exec({"taskset", "-a", "-p", "-c", std::to_string(cpu), std::to_string(pid)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t& set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{mine};
  // Processor time of every thread of a node process so far, in nanoseconds.
  auto cpu_ns = [&](int pid) {
    auto r = n.node().exec({"sh", "-c", "cat /proc/" + std::to_string(pid) + "/task/*/schedstat"});
    double sum = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) sum += std::strtod(line.c_str(), nullptr);
    return sum;
  };
  const char* names[] = {"Uint32"};
  auto queries = [&](int count) {
    for (int i = 0; i < count; ++i) {
      vk_query_rsp_t* r = nullptr;
      ASSERT_EQ(vk_query_p_handle_bp_1(s, &r, &hs[0], names, 1), 0);
      ASSERT_EQ(r[0].vk_error.vk_errnum, 0u);
      vk_free_response_1(r);
    }
  };
  queries(500);  // the gates learn
  double q0 = cpu_ns(n.qord_pid()), m0 = cpu_ns(manager);
  queries(3000);
  double q = cpu_ns(n.qord_pid()) - q0, m = cpu_ns(manager) - m0;
  ASSERT_GT(m, 0);
  EXPECT_LT(q, 4 * m) << "qord " << q / 3000e3 << " us, the manager " << m / 3000e3
                      << " us of processor time per query";
}

// A class whose manager cannot be started (its start command cannot run, or it has no
// definition at all) is answered with the manager's failure, never parked.
class ManagerUnavailable : public EngineNode, public ::testing::WithParamInterface<bool> {};

TEST_P(ManagerUnavailable, CommandsAreAnswered) {
  ASSERT_TRUE(n.ok()) << n.node().log();
  if (GetParam()) {
    write_file(n.path("/usr/sbin/talm/bin/ZOV.NoExec"), "not a program\n", 0644);
    n.write_mdef("", "/usr/sbin/talm/bin/ZOV.NoExec", 30);
  } else {
    ASSERT_EQ(unlink(n.path("/usr/sbin/talm/cfg/rmdefs/ZOV.TestRM.mdef").c_str()), 0);
  }
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  connect();
  vk_enum_rsrc_rsp_t* r = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, kClass, nullptr), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(uint32_t(r[0].vk_error.vk_errnum), 0x4000au);
  ASSERT_NE(r[0].vk_error.vk_error_msg, nullptr);
  EXPECT_NE(std::string(r[0].vk_error.vk_error_msg).find("2610-415"), std::string::npos)
      << r[0].vk_error.vk_error_msg;
  vk_free_response_1(r);
  // Later commands get the same answer at once.
  vk_query_rsp_t* q = nullptr;
  const char* lim[] = {"Limit"};
  ASSERT_EQ(vk_class_query_p_bp_1(s, &q, kClass, lim, 1), 0);
  EXPECT_EQ(uint32_t(q[0].vk_error.vk_errnum), 0x4000au);
  vk_free_response_1(q);
  // A dynamic attribute waits for a first value that no manager can give: it is answered too.
  vk_query_rsp_t* d = nullptr;
  const char* load[] = {"ClassLoad"};
  ASSERT_EQ(vk_class_query_d_bp_1(s, &d, kClass, load, 1), 0);
  EXPECT_NE(d[0].vk_error.vk_errnum, 0);
  vk_free_response_1(d);
}

INSTANTIATE_TEST_SUITE_P(StartCommandOrNoDefinition, ManagerUnavailable, ::testing::Bool());

}  // namespace
