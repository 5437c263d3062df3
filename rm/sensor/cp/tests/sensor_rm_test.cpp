// ZOV.Sensor on the framework: the checks of a definition with their codes and messages,
// removal and restart from the registry, and sampling: the command run as the sensor's user,
// its output turned into typed values, only changes reported without a response, error exits.
#include "rm/sensor/cp/sensor_rm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "rm/sensor/shell/sensor_shell.h"
#include "testing/error_text.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;
using namespace sensor_rm;

const RMClassEntry kClasses[] = {{"ZOV.Sensor", 36}, {nullptr, 0}};
auto noSend = [](RMResponse&, bool) {};

using qk::testing::text_of;

// Attribute values for a definition, with their texts kept.
struct Values {
  std::vector<rm_attribute_value> v;
  std::vector<std::unique_ptr<std::string>> texts;
  qk_array_t* nodes = nullptr;
  ~Values() {
    if (nodes) {
      qk_value_t x{};
      x.ptr_array = nodes;
      cu_free_value_1(QK_UINT64_ARRAY, &x);
    }
  }
  Values& text(int id, const std::string& s) {
    texts.push_back(std::make_unique<std::string>(s));
    qk_value_t x{};
    x.ptr_char = texts.back()->data();
    v.push_back({id, QK_CHAR_PTR, x});
    return *this;
  }
  Values& u32(int id, uint32_t n) {
    qk_value_t x{};
    x.val_uint32 = n;
    v.push_back({id, QK_UINT32, x});
    return *this;
  }
  Values& nodeIds(std::vector<uint64_t> ids) {
    std::vector<qk_value_t> e(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) e[i].val_uint64 = ids[i];
    nodes = RMMakeArrayImm(QK_UINT64_ARRAY, uint32_t(e.size()), e.data());
    qk_value_t x{};
    x.ptr_array = nodes;
    v.push_back({kNodeIDs, QK_UINT64_ARRAY, x});
    return *this;
  }
};

class Sensors : public ::testing::Test {
 protected:
  void SetUp() override {
    out = root("/sensor.out");
    ASSERT_TRUE(qk::testing::write_file(out, ""));
    start();
  }
  void TearDown() override {
    cls = nullptr;
    rmcp.reset();
  }
  void start() {
    cls = nullptr;
    rmcp.reset();
    rmcp = std::make_unique<SensorRMRmcp>("ZOV.SensorRM", 1, kClasses, 8);
    cu_error_t* e = nullptr;
    std::string n = "ZOV.Sensor";
    cls = static_cast<SensorRccp*>(rmcp->createRCCP(n.data(), &e));
    ASSERT_NE(cls, nullptr) << (e ? text_of(e) : "");
  }
  // Defines; the error (null: defined) and the handle.
  const cu_error_t* define(Values& v, qk_resource_handle_t* h = nullptr) {
    resp = std::make_unique<RMDefineResourceResponse>(0, "", noSend);
    cls->defineResource(resp.get(), nullptr, v.v.data(), unsigned(v.v.size()));
    EXPECT_TRUE(resp->isDone());
    if (h) *h = resp->handle();
    return resp->error();
  }
  SensorRcp* sensor(const std::string& command, uint32_t exitValue = 1,
                    const std::string& user = "root") {
    Values v;
    v.text(kName, "s" + std::to_string(++count)).text(kCommand, command).u32(kRefreshInterval, 10);
    v.text(kUserName, user).u32(kErrorExitValue, exitValue);
    qk_resource_handle_t h;
    EXPECT_EQ(define(v, &h), nullptr);
    return static_cast<SensorRcp*>(cls->findRcpByHandle(&h));
  }
  // Starts monitoring; the values answered.
  std::map<int, RMValueCopy*> monitor(SensorRcp* s, std::vector<int> ids,
                                      RMAttributeValueResponse& r) {
    std::vector<rm_monitoring_data> d;
    for (int id : ids) d.push_back({id, 5});
    s->startMonitoringResourceAttrs(&r, d.data(), unsigned(d.size()));
    EXPECT_TRUE(r.isDone());
    std::map<int, RMValueCopy*> m;
    for (auto& e : const_cast<std::vector<RMValueCopy>&>(r.entries())) m[e.id] = &e;
    return m;
  }
  std::map<int, RMValueCopy*> query(SensorRcp* s, std::vector<int> ids,
                                    RMAttributeValueResponse& r) {
    s->reportDynAttributeValues(ids.data(), unsigned(ids.size()), &r);
    std::map<int, RMValueCopy*> m;
    for (auto& e : const_cast<std::vector<RMValueCopy>&>(r.entries())) m[e.id] = &e;
    return m;
  }
  void say(const std::string& text) { ASSERT_TRUE(qk::testing::write_file(out, text)); }

  qk::testing::TempRoot root;
  std::string out;
  std::unique_ptr<SensorRMRmcp> rmcp;
  SensorRccp* cls = nullptr;
  std::unique_ptr<RMDefineResourceResponse> resp;
  int count = 0;
};

TEST_F(Sensors, DefinitionChecks) {
  const uint64_t me = rmcp->getNodeId();
  struct Case {
    const char* what;
    std::function<void(Values&)> fill;
    uint32_t id;
    const char* text;
  } cases[] = {
      {"no RefreshInterval", [](Values& v) { v.text(kName, "a").text(kCommand, "true"); }, 0x18006,
       "2633-008 Attribute \"RefreshInterval\" must be specified when a new resource is "
       "defined.\n"},
      {"nothing", [](Values&) {}, 0x18006,
       "2633-008 Attribute \"Name\" must be specified when a new resource is defined.\n"},
      {"interval 9",
       [](Values& v) { v.text(kName, "a").text(kCommand, "true").u32(kRefreshInterval, 9); },
       0x18000, "2633-015 The sensor refresh interval must be at least 10 seconds.\n"},
      {"exit value 3", [](Values& v) { v.text(kName, "a").u32(kErrorExitValue, 3); }, 0x18000,
       "2633-014 The ErrorExitValue attribute must be 0(NONE), 1(Non-Zero) or 2(Zero).\n"},
      {"tab in the name", [](Values& v) { v.text(kName, "a\tb"); }, 0x18000,
       "2633-010 Sensor name cannot contain control characters.\n"},
      {"empty name", [](Values& v) { v.text(kName, ""); }, 0x18000,
       "2633-011 Sensor name must contain at least one printable character.\n"},
      {"taken name", [](Values& v) { v.text(kName, "taken"); }, 0x18000,
       "2633-012 Sensor name \"taken\" is already defined.\n"},
      {"Variety", [](Values& v) { v.u32(kVariety, 1); }, 0x18000,
       "2633-001 Attribute \"Variety\" cannot be specified when defining a new resource.\n"},
      {"twice", [](Values& v) { v.text(kName, "a").text(kName, "b"); }, 0x18000,
       "2633-004 Attribute \"Name\" appears in request more than once.\n"},
      {"wrong type", [](Values& v) { v.u32(kName, 1); }, 0x18005,
       "2633-005 The value specified for attribute \"Name\" has the wrong data type.\n"},
      {"id 9", [](Values& v) { v.u32(9, 1); }, 0x18000,
       "2633-000 Attribute identifier is not valid.\n"},
      {"empty command", [](Values& v) { v.text(kCommand, ""); }, 0x18000,
       "2633-013 The sensor command is empty or contains control characters.\n"},
      {"command of two lines", [](Values& v) { v.text(kCommand, "a\nb"); }, 0x18000,
       "2633-013 The sensor command is empty or contains control characters.\n"},
      {"unknown user", [](Values& v) { v.text(kUserName, "no-such-user-xyz"); }, 0x18000,
       "2633-016 The user name specified for running the sensor command is not valid, errno=2.\n"},
      {"two nodes",
       [me](Values& v) {
         v.nodeIds({me, me});
       },
       0x1000f, nullptr},
      {"another node", [me](Values& v) { v.nodeIds({me + 1}); }, 0x1000f, nullptr},
  };
  Values taken;
  taken.text(kName, "taken").text(kCommand, "true").u32(kRefreshInterval, 10);
  ASSERT_EQ(define(taken), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values v;
    c.fill(v);
    const cu_error_t* e = define(v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint32_t(e->cu_error_id), c.id);
    if (c.text) {
      EXPECT_STREQ(e->cu_msg_cat, "ZOV.SensorRM.cat");
      EXPECT_EQ(text_of(e), c.text);
    }
  }
  EXPECT_EQ(cls->getRcpCount(), 1u) << "a refused definition stores nothing";
  EXPECT_EQ(cls->getResourceTable()->getRowCount(), 1u);

  // Accepted: ten seconds, three blanks as a name, the local node named, no user.
  Values ok;
  ok.text(kName, "   ").text(kCommand, "true").u32(kRefreshInterval, 10).nodeIds({me});
  qk_resource_handle_t h;
  ASSERT_EQ(define(ok, &h), nullptr);
  auto* s = static_cast<SensorRcp*>(cls->findRcpByHandle(&h));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->errorExitValue(), 1u);
  EXPECT_EQ(s->userName(), "");
  EXPECT_EQ(cls->findRcpByName("   "), s);
  RMColumn c[3] = {{"ErrorExitValue", QK_UINT32, {}},
                   {"NodeIDs", QK_UINT64_ARRAY, {}},
                   {"UserName", QK_CHAR_PTR, {}}};
  cls->getResourceTable()->getValuesByKey(&h, c, 3);
  EXPECT_EQ(c[0].value.val_uint32, 1u) << "the column's default";
  ASSERT_NE(c[1].value.ptr_array, nullptr);
  EXPECT_EQ(c[1].value.ptr_array->elements[0].val_uint64, me);
  EXPECT_TRUE(c[2].value.ptr_char == nullptr || *c[2].value.ptr_char == 0);
  for (auto& x : c) cu_free_value_1(x.type, &x.value);
}

TEST_F(Sensors, UndefineAndRestart) {
  SensorRcp* a = sensor("cat " + out);
  SensorRcp* b = sensor("echo Int32=1", 0, "nobody");
  ASSERT_TRUE(a && b);
  qk_resource_handle_t ha = *a->getResourceHandle(), hb = *b->getResourceHandle();
  qk_resource_handle_t gone = ha;
  gone.id[3] ^= 7;
  qk_resource_handle_t hs[2] = {gone, ha};
  RMUndefineResourcesResponse u(0, "", noSend);
  cls->undefineResources(&u, nullptr, hs, 2);
  ASSERT_TRUE(u.isDone());
  ASSERT_EQ(u.entries().size(), 2u);
  ASSERT_NE(u.entries()[0].error.get(), nullptr);
  EXPECT_EQ(uint32_t(u.entries()[0].error.get()->cu_error_id), 0x10008u);
  EXPECT_EQ(text_of(u.entries()[0].error.get()),
            "2633-002 The Resource Handle specified does not exist.\n");
  EXPECT_EQ(u.entries()[1].error.get(), nullptr);
  EXPECT_EQ(cls->findRcpByHandle(&ha), nullptr);

  start();  // the daemon again: the sensors come back from the registry
  EXPECT_EQ(cls->getRcpCount(), 1u);
  auto* again = static_cast<SensorRcp*>(cls->findRcpByHandle(&hb));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->name(), "s2");
  EXPECT_EQ(again->command(), "echo Int32=1");
  EXPECT_EQ(again->userName(), "nobody");
  EXPECT_EQ(again->errorExitValue(), 0u);
  EXPECT_EQ(again->refreshInterval(), 10u);
}

TEST_F(Sensors, OutputBecomesTypedValues) {
  say("Int32=5 Float64 = 2.5 String='a b'\n");
  SensorRcp* s = sensor("cat " + out);
  ASSERT_NE(s, nullptr);
  RMAttributeValueResponse r(0, "", noSend);
  auto m = monitor(s, {kInt32, kFloat64, kString, kExitValue}, r);
  EXPECT_EQ(s->sampledCount(), 4u);
  EXPECT_EQ(s->runs(), 1u);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[kInt32]->value.val_int32, 5);
  EXPECT_EQ(m[kFloat64]->value.val_float64, 2.5);
  EXPECT_STREQ(m[kString]->value.ptr_char, "a b");
  EXPECT_EQ(m[kExitValue]->value.val_uint32, 0u);

  // A sample of the monitor with the same output: nothing changed.
  int ids[] = {kInt32, kFloat64, kString, kExitValue};
  s->reportDynAttributeValues(ids, 4, nullptr);
  EXPECT_EQ(s->runs(), 2u);
  // New output: the values follow it.
  say("Int32=0x10 Uint64=7 Float32=0.5\n");
  s->reportDynAttributeValues(ids, 4, nullptr);
  SensorValues v = s->values();
  EXPECT_EQ(v.int32, 16);
  EXPECT_EQ(v.float64, 2.5) << "not given: kept";
  EXPECT_EQ(v.uint64, 7u);
  EXPECT_EQ(v.string, "a b");

  // A query of fewer attributes than are sampled is answered from the stored values.
  RMAttributeValueResponse q(0, "", noSend);
  say("Int32=99\n");
  auto qm = query(s, {kInt32}, q);
  EXPECT_EQ(s->runs(), 3u);
  EXPECT_EQ(qm[kInt32]->value.val_int32, 16);
  // An attribute that is not monitored is not answered.
  RMAttributeValueResponse q2(0, "", noSend);
  auto qm2 = query(s, {kInt32, kFloat64, kString, kExitValue, kUint64}, q2);
  EXPECT_EQ(s->runs(), 4u);
  EXPECT_EQ(qm2.count(kUint64), 0u);
  EXPECT_EQ(qm2[kInt32]->value.val_int32, 99);

  // Output that breaks the grammar: String is the whole of it.
  say("Int32=12abc");
  s->reportDynAttributeValues(ids, 4, nullptr);
  EXPECT_EQ(s->values().int32, 99);
  EXPECT_EQ(s->values().string, "Int32=12abc");

  // Stopping the sampled attributes ends the sampling.
  RMAttributeIdResponse st(0, "", noSend);
  int stop[] = {kInt32, kFloat64, kString, kExitValue, 10};
  s->stopMonitoringResourceAttrs(&st, stop, 5);
  EXPECT_EQ(s->sampledCount(), 0u);
  ASSERT_EQ(st.entries().size(), 5u);
  EXPECT_EQ(text_of(st.entries()[4].error.get()), "2633-000 Attribute identifier is not valid.\n");
  EXPECT_FALSE(cls->getMonitor()->isRegistered(s, kInt32));
}

TEST_F(Sensors, ErrorExitsAndUsers) {
  SensorRcp* s = sensor("echo Int32=7; exit 3", 1);
  ASSERT_NE(s, nullptr);
  RMAttributeValueResponse r(0, "", noSend);
  auto m = monitor(s, {kInt32, kExitValue}, r);
  // With a response the output is used and the exit status told.
  EXPECT_EQ(m[kInt32]->value.val_int32, 7);
  EXPECT_EQ(m[kExitValue]->value.val_uint32, 3u);
  // A sample of the monitor with an error exit stores nothing.
  say("Int32=8\n");
  SensorRcp* t = sensor("cat " + out + "; exit 4", 1);
  RMAttributeValueResponse r2(0, "", noSend);
  monitor(t, {kInt32, kExitValue}, r2);
  EXPECT_EQ(t->values().int32, 8);
  EXPECT_EQ(t->values().exitValue, 4u);
  say("Int32=9\n");
  int ids[] = {kInt32, kExitValue};
  t->reportDynAttributeValues(ids, 2, nullptr);
  EXPECT_EQ(t->values().int32, 8) << "not stored";
  RMAttributeValueResponse q(0, "", noSend);
  auto qm = query(t, {kInt32, kExitValue}, q);
  EXPECT_EQ(qm[kInt32]->value.val_int32, 9) << "a query uses the output all the same";

  // ErrorExitValue 2: a zero exit is the error.
  SensorRcp* z = sensor("echo Int32=9", 2);
  RMAttributeValueResponse r3(0, "", noSend);
  monitor(z, {kInt32}, r3);
  int one = kInt32;
  z->reportDynAttributeValues(&one, 1, nullptr);
  EXPECT_EQ(z->values().int32, 9) << "only the query with a response stored it";

  // The command runs as the sensor's user.
  SensorRcp* who = sensor("echo \"String='$(id -un)'\"", 0, "nobody");
  RMAttributeValueResponse r4(0, "", noSend);
  auto wm = monitor(who, {kString}, r4);
  EXPECT_STREQ(wm[kString]->value.ptr_char, "nobody");
}

TEST_F(Sensors, OnlyTheNameCanBeChanged) {
  SensorRcp* s = sensor("true");
  ASSERT_NE(s, nullptr);
  Values v;
  v.text(kName, "renamed").text(kCommand, "false").text(kName, "again").u32(kRefreshInterval, 20);
  v.u32(kDescription, 1).u32(9, 0);
  RMAttributeIdResponse r(0, "", noSend);
  s->setAttributeValues(&r, v.v.data(), unsigned(v.v.size()));
  ASSERT_TRUE(r.isDone());
  std::map<int, std::string> got;
  for (const auto& e : r.entries())
    got[e.id] = std::to_string(e.error.get() ? e.error.get()->cu_error_id : 0) + " " +
                (e.error.get() ? text_of(e.error.get()) : "");
  EXPECT_EQ(got[kCommand], std::to_string(0x10005) +
                               " 2633-003 Attribute \"Command\" is read-only and cannot be set.\n");
  EXPECT_EQ(got[kName], std::to_string(0x18004) +
                            " 2633-004 Attribute \"Name\" appears in request more than once.\n");
  EXPECT_EQ(got[kRefreshInterval], std::to_string(0x10005) +
                                       " 2633-003 Attribute \"RefreshInterval\" is read-only and "
                                       "cannot be set.\n");
  EXPECT_EQ(got[kDescription], std::to_string(0x10005) +
                                   " 2633-003 Attribute \"Description\" is read-only and cannot "
                                   "be set.\n");
  EXPECT_EQ(got[9], std::to_string(0x18000) + " 2633-000 Attribute identifier is not valid.\n");
  RMColumn c{"Name", QK_CHAR_PTR, {}};
  cls->getResourceTable()->getValuesByKey(s->getResourceHandle(), &c, 1);
  EXPECT_STREQ(c.value.ptr_char, "renamed");
  cu_free_value_1(c.type, &c.value);
  EXPECT_EQ(s->name(), "s1") << "the running sensor keeps its first name";
  EXPECT_EQ(cls->findRcpByName("s1"), s);
  Values w;
  w.u32(kName, 1);
  RMAttributeIdResponse r2(0, "", noSend);
  s->setAttributeValues(&r2, w.v.data(), 1);
  ASSERT_EQ(r2.entries().size(), 1u);
  EXPECT_EQ(text_of(r2.entries()[0].error.get()),
            "2633-005 The value specified for attribute \"Name\" has the wrong data type.\n");
}

}  // namespace
