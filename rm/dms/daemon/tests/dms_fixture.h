// A domain manager with its five classes on a private root, and helpers that build requests and
// read answers the way qord would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "rm/dms/daemon/dmsrm.h"
#include "testing/error_text.h"
#include "testing/temp_root.h"

namespace dms_test {

using namespace talm_rmf;
using namespace dmsrm;

// The entry with the null name ends the table, so a new class goes before it; start() creates a
// control point for each of the five names.
inline const RMClassEntry kClasses[] = {{"ZOV.ManagedNode", 40},      {"ZOV.NodeGroup", 41},
                                        {"ZOV.PreManagedNode", 42},   {"ZOV.DmsCtrl", 43},
                                        {"ZOV.NodeAuthenticate", 44}, {nullptr, 0}};
// Stands in for the send step of a response: nothing leaves the process, and the tests read the
// answer from the response object itself.
inline auto noSend = [](RMResponse&, bool) {};

using qk::testing::text_of;

// Attribute values of a request; the texts and arrays live as long as the object.
struct Values {
  // Entries point into texts and arrays, so a request built from v must not be used after its
  // Values is gone.
  std::vector<rm_attribute_value> v;
  // Each text has its own allocation: when the vector grows only the owners move, and the ptr_char
  // already stored in v stays valid. Strings held directly could move along with their short
  // in-place buffers.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<qk_array_t*> arrays;
  std::vector<qk_data_type_t> arrayTypes;
  Values() = default;
  // A copy would hold the same arrays, and both destructors would free them.
  Values(const Values&) = delete;
  ~Values() {
    // arrays and arrayTypes run in parallel; the array is wrapped in a value because the free
    // function takes a type and a value.
    for (size_t i = 0; i < arrays.size(); ++i) {
      qk_value_t x{};
      x.ptr_array = arrays[i];
      cu_free_value_1(arrayTypes[i], &x);
    }
  }
  Values& text(int id, const std::string& s) {
    texts.push_back(std::make_unique<std::string>(s));
    qk_value_t x{};
    x.ptr_char = texts.back()->data();
    v.push_back({id, QK_CHAR_PTR, x});
    return *this;
  }
  // Gives a text attribute a null pointer, which differs from text(id, ""), where the pointer
  // leads to an empty string.
  Values& nullText(int id) {
    qk_value_t x{};
    v.push_back({id, QK_CHAR_PTR, x});
    return *this;
  }
  Values& u32(int id, uint32_t n) {
    qk_value_t x{};
    x.val_uint32 = n;
    v.push_back({id, QK_UINT32, x});
    return *this;
  }
  Values& u64(int id, uint64_t n) {
    qk_value_t x{};
    x.val_uint64 = n;
    v.push_back({id, QK_UINT64, x});
    return *this;
  }
  // The elements point at strings kept in texts, and the array built from them is freed by the
  // destructor. An empty list makes an array with count 0.
  Values& texts_(int id, const std::vector<std::string>& list) {
    std::vector<qk_value_t> e(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      texts.push_back(std::make_unique<std::string>(list[i]));
      e[i].ptr_char = texts.back()->data();
    }
    qk_array_t* a = RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(e.size()), e.data());
    arrays.push_back(a);
    arrayTypes.push_back(QK_CHAR_PTR_ARRAY);
    qk_value_t x{};
    x.ptr_array = a;
    v.push_back({id, QK_CHAR_PTR_ARRAY, x});
    return *this;
  }
};

// Texts of a text array value.
inline std::vector<std::string> strings(const qk_array_t* a) {
  std::vector<std::string> out;
  // A null array reads as an empty list, while a null element becomes "" so that later elements
  // keep their positions.
  if (!a) return out;
  for (uint32_t i = 0; i < a->count; ++i)
    out.push_back(a->elements[i].ptr_char ? a->elements[i].ptr_char : "");
  return out;
}

// Records what the manager hands to qord's tables, in place of the domain-information library.
// One recorder at a time (the library table is process-wide).
struct DiRecorder {
  struct Op {
    int op;                         // DI_TABLE_*
    uint64_t id;                    // node entries
    std::string name;               // host name or group name ("" for a removal)
    std::vector<std::string> list;  // names of a node, members of a group
  };
  std::vector<Op> ops;    // entries refreshed into qord, in order
  // 0 and DI_QORD_DOWN both record the entries before being returned; with another value the
  // refresh returns at once and ops stays as it was.
  int refreshResult = 0;  // what di_refresh_table_1 answers
  // The replacement functions capture nothing, so the refresh finds its recorder through this
  // pointer. It is null while no recorder lives, so no refresh may come through them then.
  static DiRecorder*& current() {
    static DiRecorder* r = nullptr;
    return r;
  }
  // What a di_table_t handle really points to while recording. Entries gather here and reach ops
  // only at a refresh, so a table freed without one leaves no trace.
  struct Table {
    int op;
    std::vector<Op> entries;
  };
  DiApi saved;
  DiRecorder() {
    // The real table has to be saved before it is overwritten below, or the destructor would have
    // nothing to restore.
    saved = diApi();
    current() = this;
    diApi() = DiApi{
        [](di_table_op_t op, di_table_t* t) {
          *t = reinterpret_cast<di_table_t>(new Table{int(op), {}});
          return 0;
        },
        [](di_table_t t) {
          // Frees what the create function allocated; ops holds copies of the entries and is not
          // affected.
          delete reinterpret_cast<Table*>(t);
          return 0;
        },
        [](di_table_t) { return 0; },
        [](di_table_t) { return 0; },
        [](di_table_t t, uint64_t id, const char* host, const char* const* names, unsigned n,
           const char* const*, unsigned) {
          Table* tb = reinterpret_cast<Table*>(t);
          // A null host is recorded as "", and the second name list is not recorded at all.
          Op o{tb->op, id, host ? host : "", {}};
          for (unsigned i = 0; i < n; ++i) o.list.push_back(names[i]);
          tb->entries.push_back(o);
          return 0;
        },
        [](di_table_t t, const char* group, const char* const* names, unsigned n) {
          Table* tb = reinterpret_cast<Table*>(t);
          // Group entries carry no id, so 0 is recorded.
          Op o{tb->op, 0, group ? group : "", {}};
          for (unsigned i = 0; i < n; ++i) o.list.push_back(names[i]);
          tb->entries.push_back(o);
          return 0;
        },
        [](di_table_t t) {
          DiRecorder* r = current();
          if (r->refreshResult != 0 && r->refreshResult != DI_QORD_DOWN) return r->refreshResult;
          Table* tb = reinterpret_cast<Table*>(t);
          // A refresh of an empty table still counts as an event: it shows as one entry with id 0
          // and no name, such as "2:0:" in summary() for op 2.
          if (tb->entries.empty()) r->ops.push_back({tb->op, 0, "", {}});
          for (auto& e : tb->entries) r->ops.push_back(e);
          return r->refreshResult;
        },
        []() { return 0; },
        [](int, int) { return 0; },
    };
  }
  ~DiRecorder() {
    diApi() = saved;
    current() = nullptr;
  }
  // "op:id:name" of each entry, for comparing sequences.
  std::vector<std::string> summary() const {
    // The name lists are left out; a test that cares about them looks at ops.
    std::vector<std::string> out;
    for (auto& o : ops)
      out.push_back(std::to_string(o.op) + ":" + std::to_string(o.id) + ":" + o.name);
    return out;
  }
};

// Runs a manager inside the test process. What it stores lies under root, which outlives stop()
// and start(), so calling start() in the middle of a test acts as a restart of the daemon.
class Dms : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installed node carries qord's shipped access-control file.
    ASSERT_TRUE(qk::testing::write_file(root("/usr/sbin/talm/cfg/qkqor.acls"),
                                        "DEFAULT\n  root@LOCALHOST * rw\n"));
    start();
  }
  void TearDown() override { stop(); }
  void stop() {
    // The class pointers lead to objects obtained from rmcp, so they are cleared along with it and
    // a use after stop() meets null, not a stale object.
    mn = nullptr;
    ng = nullptr;
    pm = nullptr;
    dc = nullptr;
    na = nullptr;
    rmcp.reset();
  }
  void start() {
    // The old manager must be gone before the new one is built on the same root; the assignment
    // below alone would build first and destroy afterwards.
    stop();
    rmcp = std::make_unique<DMSRMRmcp>("ZOV.DMSRM", 1, kClasses, 7);
    // The casts are not checked, so class name and pointer type have to be kept matching by hand.
    dc = static_cast<DmsCtrlRccp*>(make("ZOV.DmsCtrl"));
    na = static_cast<NodeAuthenticateRccp*>(make("ZOV.NodeAuthenticate"));
    pm = static_cast<PreManagedNodeRccp*>(make("ZOV.PreManagedNode"));
    mn = static_cast<ManagedNodeRccp*>(make("ZOV.ManagedNode"));
    ng = static_cast<NodeGroupRccp*>(make("ZOV.NodeGroup"));
  }
  RMRccp* make(const char* name) {
    cu_error_t* e = nullptr;
    // createRCCP takes a writable name, hence the local copy.
    std::string n = name;
    RMRccp* c = rmcp->createRCCP(n.data(), &e);
    EXPECT_NE(c, nullptr) << name << ": " << text_of(e);
    cu_rel_error_1(e);
    return c;
  }
  // Defines a resource of a class; the error (null: defined) and the handle.
  const cu_error_t* define(RMRccp* c, Values& v, qk_resource_handle_t* h = nullptr) {
    // The response is kept because the returned error belongs to it.
    defined.push_back(std::make_unique<RMDefineResourceResponse>(0, "", noSend));
    RMDefineResourceResponse* r = defined.back().get();
    c->defineResource(r, nullptr, v.v.data(), unsigned(v.v.size()));
    // The answer has to be complete when defineResource returns, since nothing here waits for it.
    EXPECT_TRUE(r->isDone());
    if (h && !r->error()) *h = r->handle();
    return r->error();
  }
  qk_resource_handle_t node(const std::string& host, uint64_t id = 0) {
    Values v;
    v.text(mn::kHostname, host);
    // An id of 0 leaves UniversalId out of the request altogether.
    if (id) v.u64(mn::kUniversalId, id);
    qk_resource_handle_t h{};
    const cu_error_t* e = define(mn, v, &h);
    EXPECT_EQ(e, nullptr) << text_of(e);
    return h;
  }
  // One attribute of a resource as the resource control point reports it.
  std::unique_ptr<RMAttributeValueResponse> get(RMRccp* c, const qk_resource_handle_t& h,
                                                std::vector<int> ids) {
    auto r = std::make_unique<RMAttributeValueResponse>(0, "", noSend);
    RMRcp* rcp = c->findRcpByHandle(&h);
    EXPECT_NE(rcp, nullptr);
    // With an unknown handle the check above fails but the test goes on with an empty response,
    // for which entry() returns null.
    if (rcp) rcp->getAttributeValues(r.get(), ids.data(), unsigned(ids.size()));
    return r;
  }
  // The result points into r, so r has to outlive it; null means the id was not reported.
  static const RMValueCopy* entry(const RMAttributeValueResponse& r, int id) {
    for (auto& e : r.entries())
      if (e.id == id) return &e;
    return nullptr;
  }

  qk::testing::TempRoot root;
  std::unique_ptr<DMSRMRmcp> rmcp;
  DmsCtrlRccp* dc = nullptr;
  NodeAuthenticateRccp* na = nullptr;
  PreManagedNodeRccp* pm = nullptr;
  ManagedNodeRccp* mn = nullptr;
  NodeGroupRccp* ng = nullptr;
  // Not cleared by stop(), so errors from define() stay readable across a restart.
  std::vector<std::unique_ptr<RMDefineResourceResponse>> defined;
};

}  // namespace dms_test
