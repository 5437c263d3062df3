// The framework end to end on a toy class, with the test standing in for qord on the manager's
// socket: definitions, attribute errors, notifications, monitoring, answers ended once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/tests/fake_qord.h"
#include "platform/rmf/core/tests/toy_commands.h"
#include "testing/program_root.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;
using fakeqord::Bytes;
using fakeqord::i32;
using fakeqord::str;
using fakeqord::Val;

// The framework traces; each test's own root comes and goes.
const qk::testing::ProgramRoot* const kRoot = qk::testing::ProgramRoot::install();

constexpr uint16_t kToyId = 100;

const uint32_t kOne = 1;
const RMPersAttrDefs kPersClass[] = {
    {"Variety", QK_UINT32, nullptr, &kOne, 1, 0x20, 0x2, 0},
    {"Comment", QK_CHAR_PTR, nullptr, "none", 1, 0x01, 0x2, 0},
};
const RMPersAttrDefs kPersRes[] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x2, 0},  // 0
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 0x2, 0},                   // 1
    {"Variety", QK_UINT32, nullptr, &kOne, 1, 0x32, 0x2, 0},                    // 2
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0x2, 0},            // 3
    {"Count", QK_INT32, nullptr, nullptr, 0, 0x09, 0x2, 0},                     // 4
    {"Serial", QK_INT32, nullptr, nullptr, 0, 0x20, 0x2, 0},                    // 5
};
const RMDynAttrDefs kDynClass[] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x2, 0},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x2, 0},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x2, 0},
};
const RMDynAttrDefs kDynRes[] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 0, 0x2, 0},  // 0
    {"Load", QK_FLOAT64, nullptr, RM_VT_QUANTITY, 1, 0x2, 0},       // 1
    {"Temp", QK_INT32, nullptr, RM_VT_STATE, 1, 0x2, 0},            // 2
    {"Legacy", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x4, 0},       // 3: variety 2 only
};
const uint8_t kInvalid[] = {0x01};   // ResourceHandle
const uint8_t kRequired[] = {0x02};  // Name
const RMClassDef kToyDef = {"ZOV.Toy", 2,        kInvalid, kRequired, nullptr, kPersClass,
                            2,         kPersRes, 6,        kDynClass, 3,       kDynRes,
                            4,         nullptr,  0,        nullptr,   0};
const RMClassEntry kClasses[] = {{"ZOV.Toy", kToyId}, {nullptr, 0}};

std::atomic<int> g_load_reports{0};

struct ToyRcp : RMRcp {
  using RMRcp::RMRcp;
  std::atomic<double> load{0.5};
  // A set that takes its time, and the threads that ran the last set and query.
  std::atomic<int> slow_set_ms{0};
  std::atomic<int> sets_begun{0};
  std::mutex seen_mu;
  std::thread::id set_thread, query_thread;
  void setAttributeValues(RMAttributeIdResponse* r, rm_attribute_value* v, unsigned n) override {
    {
      std::lock_guard<std::mutex> g(seen_mu);
      set_thread = std::this_thread::get_id();
    }
    ++sets_begun;
    if (int ms = slow_set_ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    RMRcp::setAttributeValues(r, v, n);
  }
  void getAttributeValues(RMAttributeValueResponse* r, int* ids, unsigned n) override {
    {
      std::lock_guard<std::mutex> g(seen_mu);
      query_thread = std::this_thread::get_id();
    }
    RMRcp::getAttributeValues(r, ids, n);
  }
  void reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* r) override {
    for (unsigned i = 0; i < n; ++i)
      if (ids[i] == 1) {
        ++g_load_reports;
        qk_value_t v;
        v.val_float64 = load;
        setDynamicValue(1, QK_FLOAT64, v);
      }
    RMRcp::reportDynAttributeValues(ids, n, r);
  }
};

struct ToyRccp : RMRccp {
  explicit ToyRccp(RMRmcp* m) : RMRccp(&kToyDef, m, 0) {}
  RMRcp* createRCP(const qk_resource_handle_t* h, rm_attribute_value* v, unsigned n) override {
    return new ToyRcp(h, this, v, n);
  }
  bool double_done = false;
  std::atomic<int> evaluations{0};  // enumerations the class itself ran
  void enumerateResources(RMEnumResourcesResponse* r) override {
    ++evaluations;
    RMRccp::enumerateResources(r);
  }
  void enumerateSelectResources(RMEnumResourcesResponse* r, char* selection) override {
    ++evaluations;
    RMRccp::enumerateSelectResources(r, selection);
  }
  std::vector<int> conn;  // connectionChanged calls
  std::mutex conn_mu;
  void connectionChanged(rm_conn_changed s) override {
    std::lock_guard<std::mutex> g(conn_mu);
    conn.push_back(int(s));
  }
  // 1: the refresh throws before it answers; 2: after it answered; 3: something not an
  // exception class of the framework.
  std::atomic<int> throw_in_refresh{0};
  void refreshConfig(RMSimpleResponse* r) override {
    cu_error_t* e = nullptr;
    switch (throw_in_refresh.load()) {
      case 1:
        cu_pkg_error_1(&e, 0x18099, nullptr, "toy.cat", 1, 7, "The toy cannot refresh.\n");
        throw talm_base::CErrorException(__func__, __LINE__, __FILE__, e,
                                         talm_base::CErrorException::Adopt{});
      case 2:
        r->respond(nullptr);
        throw std::runtime_error("after the answer");
      case 3:
        throw 42;
    }
    r->respond(nullptr);
    if (double_done) r->respond(nullptr);  // a class that ends twice: the second is dropped
  }
};

struct ToyRmcp : RMRmcp {
  ToyRmcp() : RMRmcp("ZOV.ToyRM", 1, kClasses, 9, 1) {}
  ~ToyRmcp() override { cleanup(); }
  RMRccp* createRCCP(char* name, cu_error_t** err) override {
    if (std::strcmp(name, "ZOV.Toy") == 0) return new ToyRccp(this);
    return RMRmcp::createRCCP(name, err);
  }
};

struct Framework : ::testing::Test {
  qk::testing::TempRoot root;
  std::unique_ptr<ToyRmcp> rmcp;
  std::unique_ptr<fakeqord::Qord> q;

  void SetUp() override {
    g_load_reports = 0;
    rmcp = std::make_unique<ToyRmcp>();
    pthread_t t;
    ASSERT_EQ(rmcp->start(&t), 0);
    reconnect();
  }
  void TearDown() override {
    q.reset();
    rmcp.reset();
  }
  void reconnect() {
    q = std::make_unique<fakeqord::Qord>("ZOV.ToyRM");
    ASSERT_TRUE(q->connect());
    ASSERT_EQ(q->notification(rmp::kNtfRmSegmentId).code(), rmp::kNtfRmSegmentId);
    uint16_t ids[] = {kToyId};
    q->manager_command(rmp::cmd_bind_class(ids));
    fakeqord::Message m = q->response(0);
    ASSERT_EQ(m.code(), rmp::kCmdBindClass);
    ASSERT_EQ(fakeqord::entry_error(m, rmp::kBindClsRspEntries, rmp::kBindClsRspEntrySize,
                                    rmp::kBindClsRspErr, 0),
              0u);
  }
  // Defines a resource; returns its handle (error code through *err).
  qk_resource_handle_t define(const std::vector<Val>& vals, uint32_t* err) {
    return fakeqord::define(*q, kToyId, vals, err);
  }
  uint32_t bind(const qk_resource_handle_t& h) {
    uint32_t ref = 77;
    fakeqord::Message m = fakeqord::bind(*q, kToyId, h, ref);
    EXPECT_EQ(m.u32(rmp::kBindRsRspEntries + rmp::kBindRsRspRef), ref);
    EXPECT_EQ(fakeqord::entry_error(m, rmp::kBindRsRspEntries, rmp::kBindRsRspEntrySize,
                                    rmp::kBindRsRspErr, 0),
              0u);
    return fakeqord::bound_index(m);
  }
};

TEST_F(Framework, DefineUndefineAndTheRegistryRow) {
  uint32_t err = 0;
  qk_resource_handle_t h = define({str(1, "alpha"), i32(4, 3)}, &err);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(cu_get_resource_class_id_1(&h), kToyId);

  struct Bad {
    const char* what;
    std::vector<Val> vals;
    uint32_t err;
  } bad[] = {
      {"required Name missing", {i32(4, 1)}, RM_ERR_REQUIRED},
      {"handle given",
       {str(1, "b"), {0, QK_RSRC_HANDLE_PTR, {.ptr_rsrc_handle = &h}}},
       RM_ERR_BAD_VALUE},
      {"id out of range", {str(1, "b"), i32(6, 1)}, RM_ERR_BAD_ATTR},
      {"given twice", {str(1, "b"), str(1, "c")}, RM_ERR_TWICE},
      {"wrong type", {str(1, "b"), str(4, "3")}, RM_ERR_BAD_TYPE},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    uint32_t e = 0;
    define(b.vals, &e);
    EXPECT_EQ(e, b.err);
  }

  fakeqord::Message en = q->response(q->command(kToyId, 0, rmp::cmd_enumerate("")));
  ASSERT_EQ(en.u32(rmp::kEnumRspCount), 1u);
  qk_resource_handle_t got = rmp::get_handle(en.bytes.data() + rmp::kEnumRspHandles);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&got, &h));
  fakeqord::Message sel =
      q->response(q->command(kToyId, 0, rmp::cmd_enumerate("Name == 'alpha' && Count == 3")));
  EXPECT_EQ(sel.code(), rmp::kCmdEnumerateSel);
  EXPECT_EQ(sel.u32(rmp::kEnumRspCount), 1u);
  fakeqord::Message none = q->response(q->command(kToyId, 0, rmp::cmd_enumerate("Name == 'beta'")));
  EXPECT_EQ(none.u32(rmp::kEnumRspCount), 0u);

  qk_resource_handle_t other = h;
  other.id[3] ^= 1;
  fakeqord::Message val = q->response(q->command(kToyId, 0, fakeqord::validate_record({h, other})));
  EXPECT_EQ(
      fakeqord::entry_error(val, rmp::kValRspEntries, rmp::kValRspEntrySize, rmp::kValRspErr, 0),
      0u);
  EXPECT_EQ(
      fakeqord::entry_error(val, rmp::kValRspEntries, rmp::kValRspEntrySize, rmp::kValRspErr, 1),
      RM_ERR_BAD_HANDLE);

  // A bound resource that is undefined is reported gone to qord.
  bind(h);
  fakeqord::Message u = q->response(q->command(kToyId, 0, fakeqord::undefine_record(h)));
  uint32_t ue = 1;
  rmp::error_code_at(u.msg(), u.u32(rmp::kDefRspErr), ue);
  EXPECT_EQ(ue, 0u);
  fakeqord::Message gone = q->notification(rmp::kNtfUndefined);
  ASSERT_EQ(gone.u32(rmp::kUndefNtfCount), 1u);
  en = q->response(q->command(kToyId, 0, rmp::cmd_enumerate("")));
  EXPECT_EQ(en.u32(rmp::kEnumRspCount), 0u);
  u = q->response(q->command(kToyId, 0, fakeqord::undefine_record(h)));
  rmp::error_code_at(u.msg(), u.u32(rmp::kDefRspErr), ue);
  EXPECT_EQ(ue, RM_ERR_BAD_HANDLE);
}

// qord asks the same enumeration twice in a burst when a command group enumerates a selection
// and also queries by it. Requests read together are answered from one evaluation; a request
// of another kind between them, another selection, or a later read has the class enumerate
// again (and see what changed).
TEST_F(Framework, AnEnumerationReadTwiceTogetherIsEvaluatedOnce) {
  rmcp->setQuickQueries(true);
  uint32_t err = 0;
  define({str(1, "alpha"), i32(4, 3)}, &err);
  ASSERT_EQ(err, 0u);
  auto* c = static_cast<ToyRccp*>(rmcp->findRccpById(kToyId));
  const std::string three = "Count == 3";
  struct Sent {
    std::vector<std::vector<Bytes>> streams;
    std::vector<uint32_t> enums;  // their tracking indices, in order
  };
  auto enumerate = [&](Sent& s, const std::string& sel, bool own_stream) {
    uint32_t trk = 0;
    Bytes m = q->command_message(kToyId, 0, rmp::cmd_enumerate(sel), &trk);
    if (own_stream || s.streams.empty()) s.streams.emplace_back();
    s.streams.back().push_back(std::move(m));
    s.enums.push_back(trk);
  };
  auto counts = [&](const Sent& s) {
    std::vector<uint32_t> out;
    for (uint32_t trk : s.enums) {
      fakeqord::Message m = q->response(trk);
      EXPECT_EQ(m.kind(), rmp::kKindResponse);
      uint32_t e = 1;
      if (m.kind() == rmp::kKindResponse) rmp::error_code_at(m.msg(), m.u32(rmp::kEnumRspErr), e);
      EXPECT_EQ(e, 0u);
      out.push_back(m.kind() == rmp::kKindResponse ? m.u32(rmp::kEnumRspCount) : 99);
    }
    return out;
  };
  using V = std::vector<uint32_t>;
  struct Case {
    const char* what;
    std::function<void(Sent&)> build;
    V counts;
    int evaluations;
  } cases[] = {
      {"two streams of one write",
       [&](Sent& s) {
         enumerate(s, three, true);
         enumerate(s, three, true);
       },
       {1, 1},
       1},
      {"one stream, every resource thrice",
       [&](Sent& s) {
         enumerate(s, "", false);
         enumerate(s, "", false);
         enumerate(s, "", false);
       },
       {1, 1, 1},
       1},
      {"another selection between",
       [&](Sent& s) {
         enumerate(s, three, true);
         enumerate(s, "Name == 'alpha'", true);
         enumerate(s, three, true);
       },
       {1, 1, 1},
       3},
      {"a definition between",
       [&](Sent& s) {
         enumerate(s, three, true);
         uint32_t trk = 0;
         s.streams.push_back({q->command_message(
             kToyId, 0, fakeqord::values_record(rmp::kCmdDefine, {str(1, "beta"), i32(4, 3)}),
             &trk)});
         enumerate(s, three, true);
       },
       {1, 2},
       2},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Sent s;
    cs.build(s);
    int before = c->evaluations;
    q->send_streams(std::move(s.streams));
    EXPECT_EQ(counts(s), cs.counts);
    EXPECT_EQ(c->evaluations - before, cs.evaluations);
  }
  // Reads apart (each answer awaited before the next is sent): each is evaluated anew.
  for (int i = 0; i < 2; ++i) {
    Sent s;
    enumerate(s, three, true);
    int before = c->evaluations;
    q->send_streams(std::move(s.streams));
    EXPECT_EQ(counts(s), V{2});
    EXPECT_EQ(c->evaluations - before, 1);
  }
}

TEST_F(Framework, AttributeErrors) {
  uint32_t err;
  qk_resource_handle_t h = define({str(1, "alpha"), i32(4, 3)}, &err);
  uint32_t idx = bind(h);
  ASSERT_NE(idx, 0u);

  // Class attributes: the same id twice, an id out of range, negative.
  uint32_t cids[] = {1, 1, 2, 0xFFFFFFFFu};
  auto cg = fakeqord::value_entries(
      q->response(q->command(kToyId, 0, rmp::cmd_ids(rmp::kCmdGetPattr, cids))));
  ASSERT_EQ(cg.size(), 4u);
  // Errors are answered at once, values after the read.
  std::map<uint32_t, std::vector<uint32_t>> by_id;
  for (auto& e : cg) {
    by_id[e.id].push_back(e.error);
    cu_free_value_1(qk_data_type_t(e.type), &e.value);
  }
  EXPECT_EQ(by_id[1], (std::vector<uint32_t>{RM_ERR_TWICE, 0}));
  EXPECT_EQ(by_id[2], (std::vector<uint32_t>{RM_ERR_BAD_ATTR}));
  EXPECT_EQ(by_id[0xFFFFFFFFu], (std::vector<uint32_t>{RM_ERR_BAD_ATTR}));

  // Resource attributes: asked twice gives the value twice.
  uint32_t rids[] = {1, 4, 4, 9};
  auto rg = fakeqord::value_entries(
      q->response(q->command(kToyId, idx, rmp::cmd_ids(rmp::kCmdGetPattr, rids))));
  ASSERT_EQ(rg.size(), 4u);
  int fours = 0;
  for (auto& e : rg) {
    if (e.id == 4) {
      EXPECT_EQ(e.value.val_int32, 3);
      ++fours;
    }
    if (e.id == 1) {
      EXPECT_STREQ(e.value.ptr_char, "alpha");
    }
    if (e.id == 9) {
      EXPECT_EQ(e.error, RM_ERR_BAD_ATTR);
    }
    cu_free_value_1(qk_data_type_t(e.type), &e.value);
  }
  EXPECT_EQ(fours, 2);

  // A set mixing every failure with one good value writes the good one.
  struct Case {
    std::vector<Val> vals;
    std::map<uint32_t, uint32_t> errors;  // id -> error of the failing ones
  } cases[] = {
      {{i32(5, 9), str(4, "x"), i32(4, 42), i32(4, 43), i32(17, 1)},
       {{5, RM_ERR_READ_ONLY}, {17, RM_ERR_BAD_ATTR}}},
  };
  for (auto& c : cases) {
    auto ids = fakeqord::id_entries(
        q->response(q->command(kToyId, idx, fakeqord::values_record(rmp::kCmdSetPattr, c.vals))));
    std::map<uint32_t, std::vector<uint32_t>> got;
    for (auto& e : ids) got[e.first].push_back(e.second);
    EXPECT_EQ(got[5], (std::vector<uint32_t>{RM_ERR_READ_ONLY}));
    EXPECT_EQ(got[17], (std::vector<uint32_t>{RM_ERR_BAD_ATTR}));
    // Count: the string fails its type, the first int is written, the second is a repeat.
    EXPECT_EQ(got[4], (std::vector<uint32_t>{RM_ERR_BAD_TYPE, RM_ERR_TWICE}));
  }
  uint32_t cnt[] = {4};
  auto after = fakeqord::value_entries(
      q->response(q->command(kToyId, idx, rmp::cmd_ids(rmp::kCmdGetPattr, cnt))));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].value.val_int32, 42);
  // Class attribute Variety is read-only.
  auto cs = fakeqord::id_entries(q->response(
      q->command(kToyId, 0,
                 fakeqord::values_record(rmp::kCmdSetPattr,
                                         {{0, QK_UINT32, {.val_uint32 = 5}}, str(1, "new")}))));
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0], (std::pair<uint32_t, uint32_t>{0, RM_ERR_READ_ONLY}));
}

TEST_F(Framework, NotificationsOnlyWhileEnabledOrMonitored) {
  uint32_t err;
  qk_resource_handle_t h = define({str(1, "alpha"), i32(4, 3)}, &err);
  uint32_t idx = bind(h);
  RMRcp* rcp = rmcp->findRccpById(kToyId)->findRcpByHandle(&h);
  ASSERT_NE(rcp, nullptr);

  // Persistent: a change while nobody asked is not sent.
  q->response(q->command(kToyId, idx, fakeqord::values_record(rmp::kCmdSetPattr, {i32(4, 5)})));
  EXPECT_EQ(q->count_notifications(rmp::kNtfPattrChanged, 200), 0);
  uint32_t pn[] = {4};
  auto on = fakeqord::value_entries(
      q->response(q->command(kToyId, idx, rmp::cmd_ids(rmp::kCmdPattrNotifyOn, pn))));
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].value.val_int32, 5) << "the current value comes with the answer";
  auto on2 = fakeqord::value_entries(
      q->response(q->command(kToyId, idx, rmp::cmd_ids(rmp::kCmdPattrNotifyOn, pn))));
  EXPECT_TRUE(on2.empty()) << "already enabled: no value";
  q->response(q->command(kToyId, idx, fakeqord::values_record(rmp::kCmdSetPattr, {i32(4, 6)})));
  fakeqord::Message pm = q->notification(rmp::kNtfPattrChanged);
  auto pv = fakeqord::notified_values(pm);
  ASSERT_EQ(pv.size(), 1u);
  EXPECT_EQ(pv[0].value.val_int32, 6);
  EXPECT_EQ(qk::get_h16(pm.bytes.data() + rmp::kNtfTarget), rmp::kTgtResource);
  EXPECT_EQ(pm.u32(rmp::kNtfRsrcIdx), idx);
  q->response(q->command(kToyId, idx, rmp::cmd_ids(rmp::kCmdPattrNotifyOff, pn)));
  q->response(q->command(kToyId, idx, fakeqord::values_record(rmp::kCmdSetPattr, {i32(4, 7)})));
  EXPECT_EQ(q->count_notifications(rmp::kNtfPattrChanged, 200), 0);

  // Dynamic: Temp (a state) is pushed by the class only while monitored.
  auto push = [&](int32_t t) {
    qk_value_t v{};
    v.val_int32 = t;
    rcp->setDynamicValue(2, QK_INT32, v);
    int id = 2;
    rcp->reportDynAttributeValues(&id, 1, nullptr);
  };
  push(10);
  EXPECT_EQ(q->count_notifications(rmp::kNtfDattrChanged, 200), 0);
  rmp::MonitorStart ms[] = {{0, 2}, {0, 3}};
  auto mon = fakeqord::value_entries(q->response(q->command(kToyId, idx, rmp::cmd_monitor_on(ms))));
  ASSERT_EQ(mon.size(), 2u);
  EXPECT_EQ(mon[0].id, 3u);
  EXPECT_EQ(mon[0].error, RM_ERR_VARIETY) << "errors first";
  EXPECT_EQ(mon[1].value.val_int32, 10);
  push(11);
  auto dv = fakeqord::notified_values(q->notification(rmp::kNtfDattrChanged));
  ASSERT_EQ(dv.size(), 1u);
  EXPECT_EQ(dv[0].value.val_int32, 11);
  uint32_t off[] = {2};
  auto st = fakeqord::id_entries(q->response(q->command(kToyId, idx, rmp::cmd_monitor_off(off))));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].second, 0u);
  push(12);
  EXPECT_EQ(q->count_notifications(rmp::kNtfDattrChanged, 200), 0);
  EXPECT_FALSE(rcp->testMonitoringFlag(2));
}

TEST_F(Framework, SampledValuesGoToSharedMemoryOrNotifications) {
  uint32_t err;
  qk_resource_handle_t h = define({str(1, "alpha")}, &err);
  uint32_t idx = bind(h);
  auto* rcp = static_cast<ToyRcp*>(rmcp->findRccpById(kToyId)->findRcpByHandle(&h));
  // Without a segment: the monitor's samples arrive as notifications at the client's interval.
  rmp::MonitorStart ms[] = {{1, 1}};
  auto mon = fakeqord::value_entries(q->response(q->command(kToyId, idx, rmp::cmd_monitor_on(ms))));
  ASSERT_EQ(mon.size(), 1u);
  EXPECT_EQ(mon[0].flags, 0);
  // The answer carries the current value; notifications come with the samples, the first one
  // an interval (1 s) after the start.
  EXPECT_EQ(mon[0].type, uint32_t(QK_FLOAT64));
  EXPECT_DOUBLE_EQ(mon[0].value.val_float64, 0.5);
  EXPECT_EQ(q->count_notifications(rmp::kNtfDattrChanged, 300), 0);
  auto dv = fakeqord::notified_values(q->notification(rmp::kNtfDattrChanged, 3000));
  ASSERT_EQ(dv.size(), 1u);
  EXPECT_DOUBLE_EQ(dv[0].value.val_float64, 0.5);
  rcp->load = 2.25;
  dv = fakeqord::notified_values(q->notification(rmp::kNtfDattrChanged, 3000));
  ASSERT_EQ(dv.size(), 1u);
  EXPECT_DOUBLE_EQ(dv[0].value.val_float64, 2.25);
  uint32_t off[] = {1};
  q->response(q->command(kToyId, idx, rmp::cmd_monitor_off(off)));
  int reports = g_load_reports;
  usleep(1300000);
  EXPECT_LE(g_load_reports - reports, 1) << "sampling stopped";

  // With a segment: the value lives in a slot that the samples keep up to date.
  ASSERT_GE(q->give_segment(), 0);
  usleep(100000);
  mon = fakeqord::value_entries(q->response(q->command(kToyId, idx, rmp::cmd_monitor_on(ms))));
  ASSERT_EQ(mon.size(), 1u);
  ASSERT_EQ(mon[0].flags, rmp::kMonInShm);
  ASSERT_GE(mon[0].shm_off, uint32_t(sysconf(_SC_PAGESIZE)));
  rcp->load = 7.5;
  bool seen = fakeqord::Qord::wait_until(
      [&] {
        uint64_t bits = q->shm_u64(mon[0].shm_off);
        double d;
        std::memcpy(&d, &bits, 8);
        return d == 7.5;
      },
      3000);
  EXPECT_TRUE(seen);
  EXPECT_EQ(q->count_notifications(rmp::kNtfDattrChanged, 100), 0);
}

TEST_F(Framework, SegmentUseCanBeSwitchedOff) {
  // QK_RMF_SHM=0: with a segment at hand the samples still go as notifications.
  q.reset();
  rmcp.reset();
  setenv("QK_RMF_SHM", "0", 1);
  rmcp = std::make_unique<ToyRmcp>();
  unsetenv("QK_RMF_SHM");
  pthread_t t;
  ASSERT_EQ(rmcp->start(&t), 0);
  reconnect();
  ASSERT_GE(q->give_segment(), 0);
  usleep(100000);
  uint32_t err;
  qk_resource_handle_t h = define({str(1, "alpha")}, &err);
  uint32_t idx = bind(h);
  rmp::MonitorStart ms[] = {{1, 1}};
  auto mon = fakeqord::value_entries(q->response(q->command(kToyId, idx, rmp::cmd_monitor_on(ms))));
  ASSERT_EQ(mon.size(), 1u);
  EXPECT_EQ(mon[0].flags, 0);
  auto dv = fakeqord::notified_values(q->notification(rmp::kNtfDattrChanged, 3000));
  ASSERT_EQ(dv.size(), 1u);
  EXPECT_DOUBLE_EQ(dv[0].value.val_float64, 0.5);
}

// An index qord unbound is given again (lowest first), so that neither the manager's indices
// nor qord's table of them grow with every resource a long run binds; an index still bound is
// never given twice.
TEST_F(Framework, IndicesQordUnboundAreGivenAgain) {
  uint32_t err;
  std::vector<qk_resource_handle_t> hs;
  for (const char* name : {"one", "two", "three", "four"}) {
    hs.push_back(define({str(1, name)}, &err));
    ASSERT_EQ(err, 0u) << name;
  }
  uint32_t a = bind(hs[0]), b = bind(hs[1]);
  ASSERT_NE(a, b);
  uint32_t gone[] = {a};
  fakeqord::Message un = q->response(q->command(kToyId, 0, rmp::cmd_unbind(gone)));
  EXPECT_EQ(un.code(), rmp::kCmdUnbindRsrc);
  EXPECT_EQ(bind(hs[2]), a) << "the unbound index is taken again";
  uint32_t d = bind(hs[3]);
  EXPECT_NE(d, a);
  EXPECT_NE(d, b);
  // An unbind of an index qord does not hold is answered and changes nothing.
  uint32_t unknown[] = {d + 100};
  q->response(q->command(kToyId, 0, rmp::cmd_unbind(unknown)));
  uint32_t both[] = {b, d};
  q->response(q->command(kToyId, 0, rmp::cmd_unbind(both)));
  EXPECT_EQ(bind(hs[1]), std::min(b, d));
  EXPECT_EQ(bind(hs[3]), std::max(b, d));
}

TEST_F(Framework, LostConnectionStopsWhatQordStarted) {
  uint32_t err;
  qk_resource_handle_t h = define({str(1, "alpha")}, &err);
  uint32_t idx = bind(h);
  RMRcp* rcp = rmcp->findRccpById(kToyId)->findRcpByHandle(&h);
  rmp::MonitorStart ms[] = {{1, 1}, {0, 2}};
  q->response(q->command(kToyId, idx, rmp::cmd_monitor_on(ms)));
  EXPECT_TRUE(rcp->testMonitoringFlag(1));
  q->close();
  ASSERT_TRUE(fakeqord::Qord::wait_until(
      [&] { return !rcp->testMonitoringFlag(1) && !rcp->testMonitoringFlag(2); }, 3000));
  EXPECT_FALSE(rcp->isBoundTo());
  // qord comes back and binds again; its recovery-complete notice reaches the class.
  reconnect();
  EXPECT_NE(bind(h), 0u);
  q->send_msgs({rmp::ntf_recovery_done(kToyId)});
  auto* toy = static_cast<ToyRccp*>(rmcp->findRccpById(kToyId));
  ASSERT_TRUE(fakeqord::Qord::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(toy->conn_mu);
        return !toy->conn.empty() && toy->conn.back() == RM_CONNECTION_RESTORED;
      },
      3000));
  std::lock_guard<std::mutex> g(toy->conn_mu);
  // The class was made by the first binding, after the first connection came up.
  EXPECT_EQ(toy->conn,
            (std::vector<int>{RM_CONNECTION_LOST, RM_CONNECTION_UP, RM_CONNECTION_RESTORED}));
}

// Quick queries are answered where they are read, but never ahead of what came before them
// for their resource: a query of a resource whose slow set still runs on the callback thread
// is answered after that set's notification and answer; a query of another resource is not
// held up behind it (with quick queries off it waits for the one callback thread).
TEST_F(Framework, QuickQueriesKeepTheOrderOfTheirResource) {
  uint32_t err;
  qk_resource_handle_t h1 = define({str(1, "one"), i32(4, 3)}, &err);
  ASSERT_EQ(err, 0u);
  qk_resource_handle_t h2 = define({str(1, "two"), i32(4, 4)}, &err);
  ASSERT_EQ(err, 0u);
  uint32_t idx1 = bind(h1), idx2 = bind(h2);
  auto* rcp1 = static_cast<ToyRcp*>(rmcp->findRccpById(kToyId)->findRcpByHandle(&h1));
  auto* rcp2 = static_cast<ToyRcp*>(rmcp->findRccpById(kToyId)->findRcpByHandle(&h2));
  ASSERT_NE(rcp1, nullptr);
  ASSERT_NE(rcp2, nullptr);
  uint32_t count[] = {4};
  q->response(q->command(kToyId, idx1, rmp::cmd_ids(rmp::kCmdPattrNotifyOn, count)));
  struct {
    bool quick;
    int32_t value;
  } cases[] = {{true, 10}, {false, 11}};
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.quick ? "quick queries" : "every request on a callback thread");
    rmcp->setQuickQueries(cs.quick);
    rcp1->slow_set_ms = 400;
    int begun = rcp1->sets_begun;
    uint32_t set =
        q->command(kToyId, idx1, fakeqord::values_record(rmp::kCmdSetPattr, {i32(4, cs.value)}));
    // The queries come while the set runs (not while it waits in the queue).
    ASSERT_TRUE(fakeqord::Qord::wait_until([&] { return rcp1->sets_begun > begun; }, 2000));
    uint32_t q1 = q->command(kToyId, idx1, rmp::cmd_ids(rmp::kCmdGetPattr, count));
    uint32_t q2 = q->command(kToyId, idx2, rmp::cmd_ids(rmp::kCmdGetPattr, count));
    // The order on the wire: the first sight of each message as they are read in.
    std::vector<std::string> order;
    auto note = [&](const fakeqord::Message& m) {
      std::string k;
      if (m.kind() == rmp::kKindNotify && m.code() == rmp::kNtfPattrChanged) k = "notify";
      if (m.kind() == rmp::kKindResponse && (m.flags() & rmp::kRspLast))
        k = m.trk() == set ? "set" : m.trk() == q1 ? "query 1" : m.trk() == q2 ? "query 2" : "";
      if (!k.empty() && std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
      return order.size() == 4;
    };
    q->wait_for(note, 5000);
    ASSERT_EQ(order.size(), 4u);
    auto at = [&](const char* k) {
      return std::find(order.begin(), order.end(), k) - order.begin();
    };
    EXPECT_GT(at("query 1"), at("set"));
    EXPECT_GT(at("query 1"), at("notify"));
    EXPECT_EQ(at("query 2") < at("set"), cs.quick);
    std::lock_guard<std::mutex> g1(rcp1->seen_mu), g2(rcp2->seen_mu);
    EXPECT_EQ(rcp2->query_thread != rcp1->set_thread, cs.quick)
        << "a quick query runs on the link's own thread";
    q->inbox().clear();
    rcp1->slow_set_ms = 0;
  }
}

TEST_F(Framework, AnOperationThatThrowsIsAnsweredWithItsError) {
  auto* toy = static_cast<ToyRccp*>(rmcp->findRccpById(kToyId));
  auto refresh = [&] {
    uint32_t trk = q->command(kToyId, 0, [] {
      qk::Writer w;
      w.h32(rmp::kRefreshLen);
      w.h16(rmp::kCmdRefresh);
      w.h16(0);
      return w.take();
    }());
    fakeqord::Message m = q->response(trk);
    EXPECT_EQ(m.code(), rmp::kCmdRefresh);
    uint32_t code = 0;
    rmp::error_code_at(m.msg(), m.u32(rmp::kSimpleRspErr), code);
    int answers = 0;
    q->count_notifications(0, 200);
    for (auto& x : q->inbox())
      if (x.kind() == rmp::kKindResponse && x.trk() == trk) ++answers;
    EXPECT_EQ(answers, 0) << "one answer only";
    return code;
  };
  struct {
    int mode;
    uint32_t error;
  } cases[] = {
      {1, 0x18099},            // the class's own package
      {2, 0},                  // the answer it gave stands
      {3, RM_ERR_UNEXPECTED},  // anything else
      {0, 0},                  // and the manager goes on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    toy->throw_in_refresh = c.mode;
    EXPECT_EQ(refresh(), c.error);
  }
}

TEST_F(Framework, AnswersEndOnce) {
  static_cast<ToyRccp*>(rmcp->findRccpById(kToyId))->double_done = true;
  uint32_t trk = q->command(kToyId, 0, [] {
    qk::Writer w;
    w.h32(rmp::kRefreshLen);
    w.h16(rmp::kCmdRefresh);
    w.h16(0);
    return w.take();
  }());
  EXPECT_EQ(q->response(trk).code(), rmp::kCmdRefresh);
  EXPECT_EQ(q->count_notifications(0, 300), 0);
  int answers = 0;
  for (auto& m : q->inbox())
    if (m.kind() == rmp::kKindResponse && m.trk() == trk) ++answers;
  EXPECT_EQ(answers, 0) << "the second end sent nothing";

  // The same on the response objects themselves.
  int sent = 0;
  RMAttributeIdResponse r(rmp::kCmdSetPattr, "", [&](RMResponse&, bool) { ++sent; });
  r.addResult(1, nullptr);
  r.done();
  r.addResult(2, nullptr);
  r.done();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(r.endCalls(), 2);
  EXPECT_EQ(r.entries().size(), 1u);
}

}  // namespace

namespace {

TEST(FrameworkLocks, RecursiveOnTheOwnerAndBusyForOthers) {
  qk::testing::TempRoot root;
  ToyRmcp rmcp;  // no link: nothing started
  RMRccp* c = new RMRccp("ZOV.Toy", RM_OBJECT_TYPE_DEFAULT, &rmcp);
  qk_resource_handle_t h{};
  RMRcp* r = new RMRcp(&h, c, 1u);
  {
    lockRccp a(c);
    lockRccp b(c);  // the same thread again
    lockRcp x(r);
    lockRcp y(*r);
    int other_rccp = -1, other_rcp = -1;
    std::thread t([&] {
      lockRccp tryit(c, 1);
      other_rccp = tryit.status();
      other_rcp = r->trylock();
      if (other_rcp == 0) r->unlock();
    });
    t.join();
    EXPECT_EQ(other_rccp, 16);
    EXPECT_EQ(other_rcp, 16);
  }
  std::thread t([&] {
    lockRccp tryit(c, 1);
    EXPECT_EQ(tryit.status(), 0);
  });
  t.join();
  EXPECT_EQ(c->getRcpCount(), 1u);
  delete c;  // takes its resource control points with it
}

}  // namespace
