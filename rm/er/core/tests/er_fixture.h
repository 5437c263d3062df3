// The manager's three classes on the framework under a private root, with the test standing in
// for qord's requests (no qord runs: the condition class has no session, so registrations fail
// and are only counted) and an audit sink that keeps the records of the response commands.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "rm/er/core/er_assoc.h"
#include "rm/er/core/er_cmdq.h"
#include "rm/er/core/er_cond.h"
#include "rm/er/core/er_response.h"
#include "rm/er/core/er_rmcp.h"
#include "testing/temp_root.h"

namespace ertest {

using namespace talm_rmf;
using namespace errm;

// The null name ends the table, so a class added here must stand before it. start() passes the
// same three names to createRCCP, and the spelling has to agree in both places.
inline const RMClassEntry kClasses[] = {
    {"ZOV.Condition", 10}, {"ZOV.EventResponse", 11}, {"ZOV.Association", 12}, {nullptr, 0}};

// Nothing is delivered through this callback; the request helpers below read the outcome from the
// response object on their own stack once the call has returned.
inline auto noSend = [](RMResponse&, bool) {};

// The catalog number of an error package's text ("2636-023" of message 18), and its id.
inline std::string code(const cu_error_t* e) {
  // Success reads as "none", which lets tests compare good and bad outcomes as plain strings.
  if (e == nullptr) return "none";
  std::string t = e->cu_msg_default ? e->cu_msg_default : "";
  // The number is the first 8 characters, as in "2636-023"; a shorter or empty text comes back
  // whole.
  return t.substr(0, 8);
}
// 0 stands for no error package at all.
inline uint32_t id(const cu_error_t* e) { return e ? uint32_t(e->cu_error_id) : 0; }

// Records of the response commands: template id, category and the texts kept.
struct Sink : ERAuditSink {
  // The texts are std::string copies, so a record does not depend on the structured data it was
  // read from.
  struct Rec {
    uint32_t templateId, category;
    std::string command, response, out;
  };
  // Taken by each method that touches recs, since a record can arrive while the test is polling
  // size() in waitRecords().
  std::mutex mu;
  std::vector<Rec> recs;
  int makeAuditRecord(qk_structured_data_t* sd) override {
    // The fields are taken by position: 2 is the template id, 1 the category, 7 the command and 8
    // the response. Neither count nor types are checked, so a record needs at least 9 elements and
    // non-null texts at 7 and 8.
    Rec r{sd->elements[2].value.val_uint32, sd->elements[1].value.val_uint32,
          sd->elements[7].value.ptr_char, sd->elements[8].value.ptr_char, ""};
    // What follows element 8 varies by template. The texts among it are joined in order with no
    // separator ("ab" and "cd" give "abcd"), and elements of other types are skipped.
    for (uint32_t i = 9; i < sd->count; ++i)
      if (sd->elements[i].data_type == QK_CHAR_PTR) r.out += sd->elements[i].value.ptr_char;
    std::lock_guard<std::mutex> g(mu);
    recs.push_back(r);
    return 0;
  }
  // Returns copies of the records whose template id is not 39, in order of arrival, so the caller
  // can look at them without the lock while more come in.
  std::vector<Rec> completions() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Rec> out;
    for (auto& r : recs)
      if (r.templateId != 39) out.push_back(r);
    return out;
  }
  // Counts template 39 as well, unlike completions(); the number given to waitRecords() must
  // include those records.
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return recs.size();
  }
};

// Values of requests.
inline rm_attribute_value text(int i, const char* t) {
  rm_attribute_value v{i, QK_CHAR_PTR, {}};
  // The pointer is lent, not copied, so the text must live until the request is done. The cast
  // only satisfies the non-const field.
  v.rm_value.ptr_char = const_cast<char*>(t);
  return v;
}
inline rm_attribute_value u32(int i, uint32_t x) {
  rm_attribute_value v{i, QK_UINT32, {}};
  v.rm_value.val_uint32 = x;
  return v;
}
inline rm_attribute_value i32(int i, int32_t x) {
  rm_attribute_value v{i, QK_INT32, {}};
  v.rm_value.val_int32 = x;
  return v;
}
inline rm_attribute_value handleValue(int i, const qk_resource_handle_t* h) {
  rm_attribute_value v{i, QK_RSRC_HANDLE_PTR, {}};
  // Lent like a text: the handle must outlive the request that carries this value.
  v.rm_value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(h);
  return v;
}
// The type is given apart from the array and must be the one the array was created with, because
// the reader picks the union member of the elements by it.
inline rm_attribute_value arrayValue(int i, qk_data_type_t t, qk_array_t* a) {
  rm_attribute_value v{i, t, {}};
  v.rm_value.ptr_array = a;
  return v;
}

// Owned values built for requests (freed with the test).
struct Values {
  // The type is kept beside each value because cu_free_value_1 needs it to know what hangs below
  // the pointer.
  std::vector<std::pair<qk_data_type_t, qk_value_t>> owned;
  ~Values() {
    for (auto& o : owned) cu_free_value_1(o.first, &o.second);
  }
  // The result stays owned by Values and must not be freed by the caller. An empty vector gives an
  // array of zero elements, which is different from sending no attribute.
  qk_array_t* u32s(std::vector<uint32_t> v) {
    qk_array_t* a = cu_new_array_1(QK_UINT32_ARRAY, uint32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) a->elements[i].val_uint32 = v[i];
    keep(QK_UINT32_ARRAY, a);
    return a;
  }
  qk_array_t* i32s(std::vector<int32_t> v) {
    qk_array_t* a = cu_new_array_1(QK_INT32_ARRAY, uint32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) a->elements[i].val_int32 = v[i];
    keep(QK_INT32_ARRAY, a);
    return a;
  }
  qk_array_t* u64s(std::vector<uint64_t> v) {
    qk_array_t* a = cu_new_array_1(QK_UINT64_ARRAY, uint32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) a->elements[i].val_uint64 = v[i];
    keep(QK_UINT64_ARRAY, a);
    return a;
  }
  qk_array_t* texts(std::vector<const char*> v) {
    qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(v.size()));
    // The texts are duplicated because they are released along with the array, which must not
    // happen to a literal.
    for (size_t i = 0; i < v.size(); ++i) a->elements[i].ptr_char = strdup(v[i]);
    keep(QK_CHAR_PTR_ARRAY, a);
    return a;
  }
  qk_array_t* handles(std::vector<qk_resource_handle_t> v) {
    qk_array_t* a = cu_new_array_1(QK_RSRC_HANDLE_PTR_ARRAY, uint32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
      // Each handle gets its own heap block: the vector is gone on return, and the blocks are
      // released along with the array.
      a->elements[i].ptr_rsrc_handle =
          static_cast<qk_resource_handle_t*>(std::malloc(sizeof(qk_resource_handle_t)));
      *a->elements[i].ptr_rsrc_handle = v[i];
    }
    keep(QK_RSRC_HANDLE_PTR_ARRAY, a);
    return a;
  }
  // One action of an event response.
  struct Action {
    // The members stand in the order of elements 0 to 10 that action() writes. A default Action
    // has empty day, start, end and environment lists and runs "true".
    std::string name = "a";
    std::vector<uint32_t> weekDay, start, end;
    std::string command = "true";
    uint32_t eventType = 1, check = 0;
    int32_t rc = 0;
    uint32_t stdoutFlag = 0;
    std::vector<const char*> env;
    int32_t undefRes = 0;
  };
  // An action of a few fields (the others as Action has them).
  static Action act(const char* name, const char* command, uint32_t eventType = 1,
                    uint32_t stdoutFlag = 0, int32_t undefRes = 0) {
    Action a;
    a.name = name, a.command = command, a.eventType = eventType, a.stdoutFlag = stdoutFlag;
    a.undefRes = undefRes;
    return a;
  }
  // The result is not yet registered for freeing; it has to be passed to actions(), which takes it
  // over.
  qk_structured_data_t* action(const Action& a) {
    qk_structured_data_t* sd = cu_new_sd_1(11);
    auto set = [&](int i, qk_data_type_t t, qk_value_t v) {
      sd->elements[i].data_type = t;
      sd->elements[i].value = v;
    };
    qk_value_t v{};
    v.ptr_char = strdup(a.name.c_str());
    set(0, QK_CHAR_PTR, v);
    // Unlike u32s(), this does not call keep(): the array belongs to the structured data, and
    // registering it too would free it twice.
    auto arr = [&](const std::vector<uint32_t>& x) {
      qk_array_t* r = cu_new_array_1(QK_UINT32_ARRAY, uint32_t(x.size()));
      for (size_t i = 0; i < x.size(); ++i) r->elements[i].val_uint32 = x[i];
      qk_value_t w{};
      w.ptr_array = r;
      return w;
    };
    set(1, QK_UINT32_ARRAY, arr(a.weekDay));
    set(2, QK_UINT32_ARRAY, arr(a.start));
    set(3, QK_UINT32_ARRAY, arr(a.end));
    // The union is cleared before another member is used, so that no bytes of the previous pointer
    // remain beside a 32-bit value.
    v = {};
    v.ptr_char = strdup(a.command.c_str());
    set(4, QK_CHAR_PTR, v);
    v = {};
    v.val_uint32 = a.eventType;
    set(5, QK_UINT32, v);
    v.val_uint32 = a.check;
    set(6, QK_UINT32, v);
    v = {};
    v.val_int32 = a.rc;
    set(7, QK_INT32, v);
    v = {};
    v.val_uint32 = a.stdoutFlag;
    set(8, QK_UINT32, v);
    qk_array_t* env = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(a.env.size()));
    for (size_t i = 0; i < a.env.size(); ++i) env->elements[i].ptr_char = strdup(a.env[i]);
    v = {};
    v.ptr_array = env;
    set(9, QK_CHAR_PTR_ARRAY, v);
    v = {};
    v.val_int32 = a.undefRes;
    set(10, QK_INT32, v);
    return sd;
  }
  // Takes ownership of the structures, which are freed through the array. The same pointer must
  // therefore not appear twice or be freed by the caller.
  qk_array_t* actions(std::vector<qk_structured_data_t*> sds) {
    qk_array_t* a = cu_new_array_1(QK_SD_PTR_ARRAY, uint32_t(sds.size()));
    for (size_t i = 0; i < sds.size(); ++i) a->elements[i].ptr_sd = sds[i];
    keep(QK_SD_PTR_ARRAY, a);
    return a;
  }
  qk_array_t* actions(std::vector<Action> as) {
    std::vector<qk_structured_data_t*> sds;
    for (auto& a : as) sds.push_back(action(a));
    return actions(sds);
  }
  // From here on the array belongs to Values and goes in its destructor.
  void keep(qk_data_type_t t, qk_array_t* a) {
    qk_value_t v{};
    v.ptr_array = a;
    owned.push_back({t, v});
  }
};

// SetUp() builds a manager for each test, and the helpers then act as its client: they build a
// response object, call the class directly and turn the answer into handles or strings. The
// pointers er, as and cd are good only while the current rmcp lives.
struct Manager : ::testing::Test {
  // Declared first, so it is in place before a manager is made and is destroyed after the other
  // members.
  qk::testing::TempRoot root;
  std::unique_ptr<ERrmRmcp> rmcp;
  EventResponseRccp* er = nullptr;
  AssociationRccp* as = nullptr;
  ConditionRccp* cd = nullptr;
  Sink sink;
  Values vals;

  void SetUp() override {
    // Time windows are tested in UTC.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the TZ value just set; it comes before start() so that the
    // manager never runs with another zone.
    tzset();
    start();
  }
  // Drops the manager explicitly while sink and vals still exist. Left to member destruction it
  // would outlive both, since they are declared after it.
  void TearDown() override { rmcp.reset(); }
  void start() {
    rmcp = std::make_unique<ERrmRmcp>("ZOV.ERRM", 1, kClasses, 5, 0);
    cu_error_t* e = nullptr;
    er = static_cast<EventResponseRccp*>(
        rmcp->createRCCP(const_cast<char*>("ZOV.EventResponse"), &e));
    as = static_cast<AssociationRccp*>(rmcp->createRCCP(const_cast<char*>("ZOV.Association"), &e));
    cd = static_cast<ConditionRccp*>(rmcp->createRCCP(const_cast<char*>("ZOV.Condition"), &e));
    // A fatal failure leaves start() here, before a null class pointer is used below.
    ASSERT_TRUE(er && as && cd);
    er->StartUp(as);
    // The sink belongs to the test and not to the manager, so records from before a restart() stay
    // in it and still count.
    er->setAuditSink(&sink);
  }
  // The old manager is destroyed before the new one is built on the same root. Handles are plain
  // values and can be used again afterwards, but pointers from cond() or assoc() are dead.
  void restart() {
    rmcp.reset();
    start();
  }

  // Requests; the error of a define through *err.
  qk_resource_handle_t define(RMRccp* c, std::vector<rm_attribute_value> v,
                              std::string* err = nullptr, uint32_t* errId = nullptr) {
    // A definition must be finished, and ended exactly once, by the time the call returns. Without
    // err any error fails the test; with err the caller judges the text. Passing errId alone does
    // not suppress that failure.
    RMDefineResourceResponse r(0, "", noSend);
    c->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone());
    EXPECT_EQ(r.endCalls(), 1);
    if (err) *err = code(r.error());
    if (errId) *errId = id(r.error());
    if (!err && r.error()) ADD_FAILURE() << r.error()->cu_msg_default;
    return r.handle();
  }
  qk_resource_handle_t response(const char* name, qk_array_t* actions = nullptr) {
    std::vector<rm_attribute_value> v{text(ER_ATTR_NAME, name)};
    // A null pointer leaves the attribute out of the request altogether instead of sending an
    // empty array.
    if (actions) v.push_back(arrayValue(ER_ATTR_ACTIONS, QK_SD_PTR_ARRAY, actions));
    return define(er, v);
  }
  qk_resource_handle_t condition(const char* name, const char* expr = "OpState > 5",
                                 const char* rearm = nullptr) {
    std::vector<rm_attribute_value> v{text(CD_ATTR_NAME, name), text(CD_ATTR_CLASS, "ZOV.Test"),
                                      text(CD_ATTR_EXPR, expr)};
    if (rearm) v.push_back(text(CD_ATTR_REARM, rearm));
    return define(cd, v);
  }
  qk_resource_handle_t association(const qk_resource_handle_t& c, const qk_resource_handle_t& r,
                                   int active = -1) {
    std::vector<rm_attribute_value> v{handleValue(AS_ATTR_CONDITION, &c),
                                      handleValue(AS_ATTR_RESPONSE, &r)};
    // -1 sends no active attribute, so the class's own default applies; 0 and 1 are sent as given.
    if (active >= 0) v.push_back(u32(AS_ATTR_ACTIVE, uint32_t(active)));
    return define(as, v);
  }
  // A set request: the errors by id, in answer order.
  std::vector<std::pair<int, std::string>> set(RMRcp* rcp, std::vector<rm_attribute_value> v) {
    RMAttributeIdResponse r(0, "", noSend);
    rcp->setAttributeValues(&r, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone());
    std::vector<std::pair<int, std::string>> out;
    // An entry without an error appears as "none", so the result shows accepted attributes too if
    // they were answered.
    for (auto& e : r.entries()) out.push_back({e.id, code(e.error.get())});
    return out;
  }
  std::vector<std::string> undefine(RMRccp* c, std::vector<qk_resource_handle_t> hs) {
    RMUndefineResourcesResponse r(0, "", noSend);
    c->undefineResources(&r, nullptr, hs.data(), unsigned(hs.size()));
    EXPECT_TRUE(r.isDone());
    std::vector<std::string> out;
    for (auto& e : r.entries()) out.push_back(code(e.error.get()));
    return out;
  }
  std::vector<qk_resource_handle_t> enumerate(RMRccp* c) {
    RMEnumResourcesResponse r(0, "", noSend);
    c->enumerateResources(&r);
    return r.handles();
  }
  // One column of a resource's row (a text, or a 32-bit word through *word).
  std::string column(RMRccp* c, const qk_resource_handle_t& h, const char* name,
                     qk_data_type_t type, uint32_t* word = nullptr) {
    RMColumn col{name, type, {}};
    c->getResourceTable()->getValuesByKey(&h, &col, 1);
    // The text is copied before cu_free_value_1 releases it; a null text reads as empty.
    std::string s = type == QK_CHAR_PTR && col.value.ptr_char ? col.value.ptr_char : "";
    // Meaningful only for 32-bit column types, as the union is read without regard to type.
    if (word) *word = col.value.val_uint32;
    cu_free_value_1(type, &col.value);
    return s;
  }
  ConditionRcp* cond(const qk_resource_handle_t& h) {
    // The cast is unchecked, so the handle must come from condition().
    return static_cast<ConditionRcp*>(cd->findRcpByHandle(&h));
  }
  AssociationRcp* assoc(const qk_resource_handle_t& h) {
    return static_cast<AssociationRcp*>(as->findRcpByHandle(&h));
  }
  // Waits until the audit sink has `n` records (or 10 s passed).
  bool waitRecords(size_t n) {
    // 1000 waits of 10 ms make the 10 seconds. The size is tested again after the loop because it
    // ends both on success and on running out of tries.
    for (int i = 0; i < 1000 && sink.size() < n; ++i) usleep(10000);
    return sink.size() >= n;
  }
  // Lets queued commands run (to see that none was queued).
  void settle() { usleep(200000); }
};

// An event of a condition as the client library hands it over (the attributes are lent).
struct EventBuilder {
  vk_event_2_t ev{};
  std::vector<vk_attribute_t> attrs;
  std::string node = "alpha";
  // The default value 9 satisfies the default expression "OpState > 5" of Manager::condition().
  explicit EventBuilder(uint32_t value = 9, uint32_t flags = 0, time_t sec = 1700000000) {
    ev.vk_event_flags = flags;
    ev.vk_timestamp = {sec, 5};
    ev.vk_rsrc_hndl = {0x4064, 0xffff, {7, 7, 7, 7}};
    vk_attribute_t a{};
    a.vk_at_name = const_cast<char*>("OpState");
    a.vk_at_dtype = QK_UINT32;
    a.vk_at_value.val_uint32 = value;
    attrs.push_back(a);
  }
  // The text is lent, and each call appends one more attribute after OpState.
  EventBuilder& name(const char* n) {
    vk_attribute_t a{};
    a.vk_at_name = const_cast<char*>("Name");
    a.vk_at_dtype = QK_CHAR_PTR;
    a.vk_at_value.ptr_char = const_cast<char*>(n);
    attrs.push_back(a);
    return *this;
  }
  EventBuilder& error(int32_t n, const char* msg) {
    ev.vk_error.vk_errnum = n;
    ev.vk_error.vk_error_msg = const_cast<char*>(msg);
    return *this;
  }
  // The pointers are set only here because push_back may move the attributes. Call it again after
  // name(), and keep the builder alive while the event is in use.
  const vk_event_2_t* get() {
    ev.vk_attrs = attrs.data();
    ev.vk_attr_count = uint32_t(attrs.size());
    ev.vk_node_name = const_cast<char*>(node.c_str());
    return &ev;
  }
};

}  // namespace ertest
