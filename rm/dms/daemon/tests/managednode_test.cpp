// ZOV.ManagedNode on the framework: the checks of a definition with their codes and messages,
// the row a definition leaves, removal one handle at a time, and the look-ups other classes use.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "rm/dms/daemon/tests/dms_fixture.h"

namespace dms_test {
namespace {

using ManagedNodes = Dms;

TEST_F(ManagedNodes, DefinitionChecks) {
  node("taken");
  node("127.0.0.9", 77);  // a universal id goes to qord's table: the name must resolve
  struct Case {
    const char* what;
    std::function<void(Values&)> fill;
    uint32_t id;
    const char* text;  // null: the framework's common text
  } cases[] = {
      {"no Hostname", [](Values& v) { v.text(mn::kHWType, "x"); }, 0x18006,
       "2655-005 Attribute \"Hostname\" must be specified when defining a new resource.\n"},
      {"Name given", [](Values& v) { v.text(mn::kHostname, "a").text(mn::kName, "n"); }, 0x10006,
       "2655-001 Attribute \"Name\" cannot be specified when defining a new resource.\n"},
      {"Variety given", [](Values& v) { v.text(mn::kHostname, "a").u32(mn::kVariety, 1); }, 0x10006,
       "2655-001 Attribute \"Variety\" cannot be specified when defining a new resource.\n"},
      {"Hostname twice", [](Values& v) { v.text(mn::kHostname, "a").text(mn::kHostname, "b"); },
       0x18004, "2655-002 Attribute Hostname appears in request more than once.\n"},
      {"AllowManageRequest 2",
       [](Values& v) { v.text(mn::kHostname, "a").u32(mn::kAllowManageRequest, 2); }, 0x10b,
       "2655-055 The valid values for AllowManageRequest attribute are 0 or 1.\n"},
      {"wrong type", [](Values& v) { v.text(mn::kHostname, "a").u32(mn::kHWType, 1); }, 0x10014,
       nullptr},
      {"id 42", [](Values& v) { v.text(mn::kHostname, "a").text(42, "x"); }, 0x10006, nullptr},
      {"empty host name", [](Values& v) { v.text(mn::kHostname, ""); }, 0x18000,
       "2655-035 Hostname attribute value specified for the node is not valid.\n"},
      {"null host name", [](Values& v) { v.nullText(mn::kHostname); }, 0x18000,
       "2655-035 Hostname attribute value specified for the node is not valid.\n"},
      {"host name taken", [](Values& v) { v.text(mn::kHostname, "taken"); }, 0x18000,
       "2655-006 A node with the hostname taken already exists.\n"},
      {"universal id taken",
       [](Values& v) { v.text(mn::kHostname, "other").u64(mn::kUniversalId, 77); }, 0x18000,
       "2655-032 A node with the specified node identifier exists in the management domain.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values v;
    c.fill(v);
    const cu_error_t* e = define(mn, v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint32_t(e->cu_error_id), c.id);
    if (c.text) {
      EXPECT_EQ(text_of(e), c.text);
    }
  }
  EXPECT_EQ(mn->getRcpCount(), 2u) << "a refused definition leaves no resource";
}

TEST_F(ManagedNodes, DefinitionFillsTheRow) {
  qk_resource_handle_t h = node("n1.example");
  auto r = get(mn, h, {mn::kName, mn::kMode, mn::kNodeIDs, mn::kVariety, mn::kHostname});
  ASSERT_EQ(r->entries().size(), 5u);
  EXPECT_STREQ(entry(*r, mn::kName)->value.ptr_char, "n1.example");
  EXPECT_STREQ(entry(*r, mn::kHostname)->value.ptr_char, "n1.example");
  EXPECT_STREQ(entry(*r, mn::kMode)->value.ptr_char, "PreManaged");
  EXPECT_EQ(entry(*r, mn::kVariety)->value.val_uint32, 1u);
  const qk_array_t* ids = entry(*r, mn::kNodeIDs)->value.ptr_array;
  ASSERT_NE(ids, nullptr);
  ASSERT_EQ(ids->count, 1u);
  EXPECT_EQ(ids->elements[0].val_uint64, rmcp->getNodeId());

  // A Mode given is kept; the node is found by its host name and survives a restart.
  Values v;
  v.text(mn::kHostname, "n2").text(mn::kMode, "Managed").text(36, "rack 4");
  qk_resource_handle_t h2{};
  ASSERT_EQ(define(mn, v, &h2), nullptr);
  start();
  EXPECT_EQ(mn->getRcpCount(), 2u);
  ManagedNodeRcp* n2 = mn->getRcpByHostname("n2");
  ASSERT_NE(n2, nullptr);
  EXPECT_EQ(std::memcmp(n2->getResourceHandle(), &h2, sizeof h2), 0);
  n2->unreserve();
  r = get(mn, h2, {mn::kMode, 36});
  EXPECT_STREQ(entry(*r, mn::kMode)->value.ptr_char, "Managed");
  EXPECT_STREQ(entry(*r, 36)->value.ptr_char, "rack 4");
  cu_error_t* e = nullptr;
  EXPECT_EQ(mn->hostnameExists("n1.example", &e), 1);
  EXPECT_EQ(mn->hostnameExists("n3", &e), 0);
  EXPECT_EQ(e, nullptr);
}

// Host names are matched as they stand, never read as selection syntax.
TEST_F(ManagedNodes, HostNamesAreMatchedLiterally) {
  const std::string odd = "h\" || Hostname != \"";
  node(odd);
  node("plain");
  cu_error_t* e = nullptr;
  EXPECT_EQ(mn->hostnameExists("h", &e), 0);
  EXPECT_EQ(mn->hostnameExists(odd.c_str(), &e), 1);
  ManagedNodeRcp* r = mn->getRcpByHostname("plain");
  ASSERT_NE(r, nullptr);
  char* name = r->getHostName();
  EXPECT_STREQ(name, "plain");
  free(name);
  r->unreserve();
  EXPECT_EQ(e, nullptr);
}

TEST_F(ManagedNodes, ChangesAreChecked) {
  qk_resource_handle_t h = node("n1", 0);
  node("n2");
  node("127.0.0.2", 31);
  auto set = [&](Values& v) {
    RMAttributeIdResponse r(0, "", noSend);
    mn->findRcpByHandle(&h)->setAttributeValues(&r, v.v.data(), unsigned(v.v.size()));
    EXPECT_TRUE(r.isDone());
    std::map<int, uint32_t> errors;  // id -> error id of the refused ids
    std::map<int, std::string> texts;
    for (auto& e : r.entries())
      if (e.error.get()) {
        errors[e.id] = uint32_t(e.error.get()->cu_error_id);
        texts[e.id] = text_of(e.error.get());
      }
    return std::make_pair(errors, texts);
  };
  struct Case {
    const char* what;
    std::function<void(Values&)> fill;
    int id;
    uint32_t error;
    const char* text;
  } cases[] = {
      {"Name", [](Values& v) { v.text(mn::kName, "x"); }, mn::kName, 0x10005, nullptr},
      {"Variety", [](Values& v) { v.u32(mn::kVariety, 1); }, mn::kVariety, 0x10005, nullptr},
      {"id 42", [](Values& v) { v.text(42, "x"); }, 42, 0x10006, nullptr},
      {"wrong type", [](Values& v) { v.u32(mn::kHWType, 3); }, mn::kHWType, 0x10014, nullptr},
      {"another node's name", [](Values& v) { v.text(mn::kHostname, "n2"); }, mn::kHostname,
       0x18000, "2655-006 A node with the hostname n2 already exists.\n"},
      {"empty name", [](Values& v) { v.text(mn::kHostname, ""); }, mn::kHostname, 0x18000,
       "2655-035 Hostname attribute value specified for the node is not valid.\n"},
      {"null name", [](Values& v) { v.nullText(mn::kHostname); }, mn::kHostname, 0x18000,
       "2655-035 Hostname attribute value specified for the node is not valid.\n"},
      {"another node's id", [](Values& v) { v.u64(mn::kUniversalId, 31); }, mn::kUniversalId,
       0x18000,
       "2655-032 A node with the specified node identifier exists in the management domain.\n"},
      {"AllowManageRequest 2", [](Values& v) { v.u32(mn::kAllowManageRequest, 2); },
       mn::kAllowManageRequest, 0x10b,
       "2655-055 The valid values for AllowManageRequest attribute are 0 or 1.\n"},
      {"twice", [](Values& v) { v.text(mn::kHWType, "a").text(mn::kHWType, "b"); }, mn::kHWType,
       0x18004, "2655-002 Attribute HWType appears in request more than once.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values v;
    c.fill(v);
    auto [errors, texts] = set(v);
    ASSERT_EQ(errors.count(c.id), 1u);
    EXPECT_EQ(errors[c.id], c.error);
    if (c.text) {
      EXPECT_EQ(texts[c.id], c.text);
    }
  }
  // A refused value does not stop the others of the request; its own name is no conflict.
  Values mixed;
  mixed.text(mn::kHostname, "n2").text(mn::kHWModel, "M7").u32(mn::kAllowManageRequest, 1);
  auto [errors, texts] = set(mixed);
  EXPECT_EQ(errors.size(), 1u);
  Values same;
  same.text(mn::kHostname, "n1");
  EXPECT_TRUE(set(same).first.empty());
  auto r = get(mn, h, {mn::kHostname, mn::kHWType, mn::kHWModel, mn::kAllowManageRequest});
  EXPECT_STREQ(entry(*r, mn::kHostname)->value.ptr_char, "n1");
  EXPECT_STREQ(entry(*r, mn::kHWType)->value.ptr_char, "a");
  EXPECT_STREQ(entry(*r, mn::kHWModel)->value.ptr_char, "M7");
  EXPECT_EQ(entry(*r, mn::kAllowManageRequest)->value.val_uint32, 1u);

  // Monitoring answers the current dynamic values at once.
  rm_monitoring_data m[] = {{1, 5}, {3, 5}, {4, 5}, {5, 5}};
  RMAttributeValueResponse mr(0, "", noSend);
  mn->findRcpByHandle(&h)->startMonitoringResourceAttrs(&mr, m, 4);
  ASSERT_TRUE(mr.isDone());
  EXPECT_EQ(entry(mr, 1)->value.val_uint32, 127u) << "no heartbeat report yet";
  EXPECT_EQ(entry(mr, 3)->value.ptr_array->count, 0u);
  EXPECT_STREQ(entry(mr, 4)->value.ptr_char, "PreManaged");
  ASSERT_NE(entry(mr, 5), nullptr);
  ASSERT_NE(entry(mr, 5)->error.get(), nullptr);
  EXPECT_EQ(uint32_t(entry(mr, 5)->error.get()->cu_error_id), 0x10006u);
}

// The exchange itself needs the node's qord and its management-server resource; here the
// checks before it, and a node that cannot be reached.
TEST_F(ManagedNodes, SyncDataChecksAndUnreachableNode) {
  DiRecorder di;
  qk_resource_handle_t h = node("127.0.0.2", 41);
  auto run = [&](int action, std::vector<std::pair<qk_data_type_t, uint32_t>> in, bool input) {
    std::vector<uint8_t> block(8 + 16 * in.size());
    auto* sd = reinterpret_cast<qk_structured_data_t*>(block.data());
    sd->count = uint32_t(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      sd->elements[i].data_type = in[i].first;
      sd->elements[i].value.val_uint32 = in[i].second;
    }
    RMActionResponse r(0, "", noSend);
    mn->findRcpByHandle(&h)->invokeAction(&r, action, input ? sd : nullptr);
    EXPECT_TRUE(r.isDone());
    const cu_error_t* e = nullptr;
    for (auto& x : r.entries())
      if (x.error.get()) e = x.error.get();
    return std::make_pair(e ? uint32_t(e->cu_error_id) : 0u, text_of(e));
  };
  const std::string invalid = "2655-050 Invalid input to action.\n";
  EXPECT_EQ(run(0, {{QK_UINT32, 1}}, true).second, invalid);
  EXPECT_EQ(run(0, {{QK_UINT32, 0}, {QK_UINT32, 0}}, true).second, invalid);
  EXPECT_EQ(run(0, {}, false).second, invalid);
  EXPECT_EQ(run(1, {{QK_UINT32, 0}}, true).first, 0x1000eu);
  // No qord answers on the node: an error, and the node stays as it was.
  auto unreachable = run(0, {{QK_UINT32, 0}}, true);
  EXPECT_NE(unreachable.first, 0u);
  auto r = get(mn, h, {mn::kHostname, mn::kUniversalId});
  EXPECT_STREQ(entry(*r, mn::kHostname)->value.ptr_char, "127.0.0.2");
  EXPECT_EQ(entry(*r, mn::kUniversalId)->value.val_uint64, 41u);
}

// The all-or-nothing update that node data (SyncData, manage requests) goes through.
TEST_F(ManagedNodes, UpdateFromNodeDataIsAllOrNothing) {
  qk_resource_handle_t h = node("u1");
  node("u2");
  ManagedNodeRcp* r = static_cast<ManagedNodeRcp*>(mn->findRcpByHandle(&h));
  cu_error_t* e = nullptr;
  Values bad;
  bad.text(mn::kHWType, "t1").text(mn::kHostname, "u2");
  EXPECT_EQ(r->updateAttributeValues(bad.v.data(), 2, &e), -1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(text_of(e), "2655-006 A node with the hostname u2 already exists.\n");
  cu_rel_error_1(e);
  e = nullptr;
  EXPECT_EQ(entry(*get(mn, h, {mn::kHWType}), mn::kHWType)->value.ptr_char, nullptr)
      << "nothing of a refused update is written";
  Values good;
  good.text(mn::kHostname, "u1").text(mn::kHWType, "t1");
  EXPECT_EQ(r->updateAttributeValues(good.v.data(), 2, &e), 0);
  EXPECT_EQ(e, nullptr) << text_of(e);
  EXPECT_STREQ(entry(*get(mn, h, {mn::kHWType}), mn::kHWType)->value.ptr_char, "t1");
}

// A node that dropped its management-server resource: only the resource naming this server
// counts, and the node falls back to the pre-managed state.
TEST_F(ManagedNodes, NodeLeavesThisServer) {
  DiRecorder di;
  Values v;
  v.text(mn::kHostname, "127.0.0.2").u64(mn::kUniversalId, 51).text(mn::kMode, "Managed");
  qk_resource_handle_t h{};
  ASSERT_EQ(define(mn, v, &h), nullptr);
  mn->setHeartbeat("127.0.0.2", 1);
  di.ops.clear();
  mn->rsrcUndefCB("127.0.0.2", "some.other.server");
  mn->rsrcUndefCB("127.0.0.2", nullptr);
  mn->rsrcUndefCB("no.such.node", "x");
  auto r = get(mn, h, {mn::kUniversalId, mn::kMode});
  EXPECT_EQ(entry(*r, mn::kUniversalId)->value.val_uint64, 51u) << "another server's resource";
  EXPECT_TRUE(di.ops.empty());

  char* me = NodeQORIface::getPrimaryHostname(nullptr);
  ASSERT_NE(me, nullptr);
  mn->rsrcUndefCB("127.0.0.2", me);
  free(me);
  r = get(mn, h, {mn::kUniversalId, mn::kMode});
  EXPECT_EQ(entry(*r, mn::kUniversalId)->value.val_uint64, 0u);
  EXPECT_STREQ(entry(*r, mn::kMode)->value.ptr_char, "PreManaged");
  EXPECT_EQ(di.summary(), (std::vector<std::string>{"4:51:"}));
  ManagedNodeRcp* n = mn->getRcpByHostname("127.0.0.2");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->getStatus(), 127u);
  n->unreserve();
  EXPECT_EQ(mn->getRcpCount(), 1u) << "the node stays defined";

  // Selection of nodes for node groups.
  qk_value_t all = mn->selectStrMembers("*");
  EXPECT_EQ(strings(all.ptr_array), (std::vector<std::string>{"127.0.0.2"}));
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &all);
  EXPECT_EQ(mn->selectStrMembers("").ptr_array, nullptr);
  EXPECT_EQ(mn->selectStrMembers("Hostname == \"x\"").ptr_array, nullptr);
}

// The power-status events of the local daemon: a value sets the node's PowerStatus; the error
// numbers that mean the status cannot be known make it 127; any other error leaves it.
TEST_F(ManagedNodes, PowerStatusEventsAndTheirErrorNumbers) {
  Values v;
  v.text(mn::kHostname, "127.0.0.2");
  qk_resource_handle_t h{};
  ASSERT_EQ(define(mn, v, &h), nullptr);
  // An event as the library hands it to the callback, which frees it with the library's call:
  // behind a zeroed prefix that is no response array of the library, so nothing is freed.
  struct Event {
    alignas(16) unsigned char prefix[16] = {};
    vk_event_2_t e{};
    vk_attribute_t attrs[2]{};
  };
  auto deliver = [&](int32_t errnum, uint32_t power) {
    auto ev = std::make_unique<Event>();
    char host[] = "127.0.0.2", hn[] = "Hostname", ps[] = "PowerStatus";
    ev->attrs[0].vk_at_name = ps;
    ev->attrs[0].vk_at_dtype = QK_UINT32;
    ev->attrs[0].vk_at_value.val_uint32 = power;
    ev->attrs[1].vk_at_name = hn;
    ev->attrs[1].vk_at_dtype = QK_CHAR_PTR;
    ev->attrs[1].vk_at_value.ptr_char = host;
    ev->e.vk_error.vk_errnum = errnum;
    ev->e.vk_attr_count = 2;
    ev->e.vk_attrs = ev->attrs;
    ManagedNodeRccp::powerStatusEventCB(nullptr, &ev->e, mn);
  };
  auto power = [&] {
    ManagedNodeRcp* n = mn->getRcpByHostname("127.0.0.2");
    EXPECT_NE(n, nullptr);
    uint32_t p = n ? n->getPowerStatus() : 0;
    if (n) n->unreserve();
    return p;
  };
  EXPECT_EQ(power(), 127u) << "before any event";
  struct {
    int32_t errnum;
    uint32_t before, after;
  } cases[] = {
      {0, 127, 1},       {0x40004, 1, 127}, {0x4000A, 1, 127}, {0x4000B, 1, 127},
      {0x4000C, 1, 127}, {0x40010, 1, 127}, {0x40005, 1, 1},   {0x40011, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    if (power() != c.before) deliver(0, c.before);
    ASSERT_EQ(power(), c.before);
    deliver(c.errnum, c.errnum == 0 ? c.after : 0);  // an error event's value means nothing
    EXPECT_EQ(power(), c.after);
  }
}

TEST_F(ManagedNodes, UndefineAnswersEachHandle) {
  qk_resource_handle_t a = node("a"), b = node("b"), bogus = a;
  bogus.id[3] ^= 0x5555;
  qk_resource_handle_t hs[] = {a, bogus, b};
  RMUndefineResourcesResponse r(0, "", noSend);
  mn->undefineResources(&r, nullptr, hs, 3);
  ASSERT_TRUE(r.isDone());
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(r.entries()[0].error.get(), nullptr);
  ASSERT_NE(r.entries()[1].error.get(), nullptr);
  EXPECT_EQ(uint32_t(r.entries()[1].error.get()->cu_error_id), 0x10008u);
  EXPECT_EQ(r.entries()[2].error.get(), nullptr);
  EXPECT_EQ(mn->getRcpCount(), 0u);
  start();
  EXPECT_EQ(mn->getRcpCount(), 0u) << "the rows are gone from the registry too";
}

// What reaches qord's node table: only nodes with a universal id, one change per change of a
// node, and a definition that qord's table refuses leaves nothing behind.
TEST_F(ManagedNodes, NodeTableFollowsTheNodes) {
  DiRecorder di;
  node("n0");
  EXPECT_TRUE(di.ops.empty()) << "a node without a universal id is not handed to qord";
  qk_resource_handle_t h = node("127.0.0.2", 5);
  ASSERT_EQ(di.summary(), (std::vector<std::string>{"2:5:127.0.0.2"}));
  EXPECT_EQ(di.ops[0].list.at(0), "127.0.0.2") << "the names start with the host name as stored";

  auto set = [&](Values& v) {
    RMAttributeIdResponse r(0, "", noSend);
    mn->findRcpByHandle(&h)->setAttributeValues(&r, v.v.data(), unsigned(v.v.size()));
    EXPECT_TRUE(r.isDone());
    for (auto& e : r.entries()) EXPECT_EQ(e.error.get(), nullptr) << text_of(e.error.get());
  };
  struct Step {
    const char* what;
    std::function<void(Values&)> fill;
    std::vector<std::string> ops;
  } steps[] = {
      {"new host name, same id",
       [](Values& v) { v.text(mn::kHostname, "127.0.0.3"); },
       {"4:5:", "2:5:127.0.0.3"}},
      {"id 5 to 0", [](Values& v) { v.u64(mn::kUniversalId, 0); }, {"4:5:"}},
      {"id 0 to 6", [](Values& v) { v.u64(mn::kUniversalId, 6); }, {"2:6:127.0.0.3"}},
      {"another attribute", [](Values& v) { v.text(mn::kHWType, "x"); }, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    di.ops.clear();
    Values v;
    s.fill(v);
    set(v);
    EXPECT_EQ(di.summary(), s.ops);
  }
  di.ops.clear();
  RMUndefineResourcesResponse u(0, "", noSend);
  mn->undefineResources(&u, nullptr, &h, 1);
  EXPECT_EQ(di.summary(), (std::vector<std::string>{"4:6:"}));

  di.refreshResult = DI_E_NOT_DD;
  Values v;
  v.text(mn::kHostname, "127.0.0.4").u64(mn::kUniversalId, 9);
  const cu_error_t* e = define(mn, v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(text_of(e),
            "2655-036 An error occurred when updating the distributed domain information in the "
            "QOR subsystem.\n");
  EXPECT_EQ(mn->getRcpCount(), 1u) << "only n0 is left";
  cu_error_t* err = nullptr;
  EXPECT_EQ(mn->hostnameExists("127.0.0.4", &err), 0);

  di.refreshResult = DI_QORD_DOWN;  // the table file is in place for qord's start
  EXPECT_EQ(define(mn, v), nullptr);
}

TEST_F(ManagedNodes, CreateOrUpdateByNameAndId) {
  node("127.0.0.2", 21);
  node("127.0.0.3", 22);
  cu_error_t* e = nullptr;
  Values none;
  // The name of one node with the id of another is a conflict.
  EXPECT_EQ(mn->createOrUpdateResourceRetNodeId("127.0.0.2", 22, none.v.data(), 0, &e), 0u);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(text_of(e).substr(0, 8), "2655-033");
  cu_rel_error_1(e);
  e = nullptr;
  // A known node is updated from the values.
  Values v;
  v.text(mn::kHWModel, "M9");
  EXPECT_EQ(mn->createOrUpdateResourceRetNodeId("127.0.0.2", 21, v.v.data(), 1, &e),
            rmcp->getNodeId());
  EXPECT_EQ(e, nullptr) << text_of(e);
  ManagedNodeRcp* r = mn->getRcpByUniversalId(21);
  ASSERT_NE(r, nullptr);
  qk_resource_handle_t h = *r->getResourceHandle();
  r->unreserve();
  EXPECT_STREQ(entry(*get(mn, h, {mn::kHWModel}), mn::kHWModel)->value.ptr_char, "M9");
  // An unknown node is defined from the values, which must name it.
  Values n;
  n.text(mn::kHostname, "127.0.0.5").u64(mn::kUniversalId, 23);
  EXPECT_EQ(mn->createOrUpdateResourceRetNodeId("127.0.0.5", 23, n.v.data(), 2, &e),
            rmcp->getNodeId());
  EXPECT_EQ(e, nullptr) << text_of(e);
  EXPECT_EQ(mn->getRcpCount(), 3u);
}

}  // namespace
}  // namespace dms_test

namespace dms_test {
namespace {

// Changes to the node table are written back RegSyncDelay seconds after the last of them: a
// second change before the first write-back moves it on, so both go out together.
TEST_F(ManagedNodes, ChangesWithinTheSyncDelayAreWrittenBackTogether) {
  RMEnumResourcesResponse l(0, "", noSend);
  dc->enumerateResources(&l);
  ASSERT_EQ(l.handles().size(), 1u);
  qk_resource_handle_t settings = l.handles()[0];
  Values d;
  d.u32(dc::kRegSyncDelay, 4);
  RMAttributeIdResponse dr(0, "", noSend);
  dc->findRcpByHandle(&settings)->setAttributeValues(&dr, d.v.data(), unsigned(d.v.size()));
  ASSERT_EQ(dc->getRegSyncDelay(), 4);

  qk_resource_handle_t h = node("n1");
  auto change = [&](const char* comment) {
    Values v;
    v.text(36, comment);  // UserComment
    RMAttributeIdResponse r(0, "", noSend);
    mn->findRcpByHandle(&h)->setAttributeValues(&r, v.v.data(), unsigned(v.v.size()));
    ASSERT_TRUE(r.isDone());
  };
  using Clock = std::chrono::steady_clock;
  // Wait for the definition's own write-back, so that the changes below start a fresh delay.
  Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (mn->table()->pendingChanges() != 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(mn->table()->pendingChanges(), 0u);

  Clock::time_point first = Clock::now();
  change("one");
  EXPECT_GT(mn->table()->pendingChanges(), 0u);
  std::this_thread::sleep_until(first + std::chrono::milliseconds(1500));
  change("two");
  // Past the first change's delay the changes are still held: its write-back was moved on.
  std::this_thread::sleep_until(first + std::chrono::milliseconds(4500));
  EXPECT_GT(mn->table()->pendingChanges(), 0u);
  until = first + std::chrono::seconds(12);
  while (mn->table()->pendingChanges() != 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mn->table()->pendingChanges(), 0u) << "written back after the second change's delay";
}

}  // namespace
}  // namespace dms_test
