// ZOV.DmsCtrl (the one resource of domain settings: created once, checked changes, the
// heartbeat tuning) and ZOV.PreManagedNode (definition, changes, conversion to a managed node).
#include <cstring>

#include "rm/dms/daemon/tests/dms_fixture.h"

namespace dms_test {
namespace {

// Helpers for reading and changing resources through their control points. handle() is tied to the
// settings class, but set() takes any class, which is why the pre-managed node tests reuse this
// fixture.
class Settings : public Dms {
 protected:
  qk_resource_handle_t handle() {
    RMEnumResourcesResponse l(0, "", noSend);
    // The handle is found by enumeration because no test defines this resource; the manager makes
    // it itself. If none is listed, the check fails and an empty handle is returned.
    dc->enumerateResources(&l);
    EXPECT_EQ(l.handles().size(), 1u);
    return l.handles().empty() ? qk_resource_handle_t{} : l.handles()[0];
  }
  // Sets values; the error of each refused id: its text, or for the framework's common errors
  // "id <error id>". Accepted ids are answered "" unless the same id was also refused.
  std::map<int, std::string> set(RMRccp* c, const qk_resource_handle_t& h, Values& v) {
    RMAttributeIdResponse r(0, "", noSend);
    // The handle must name an existing resource, as the lookup is used without a null check.
    c->findRcpByHandle(&h)->setAttributeValues(&r, v.v.data(), unsigned(v.v.size()));
    EXPECT_TRUE(r.isDone());
    std::map<int, std::string> out;
    for (auto& e : r.entries()) {
      const cu_error_t* err = e.error.get();
      if (!err) {
        // emplace leaves an earlier refusal of the same id in place, while the assignment further
        // down replaces an earlier acceptance, so a refusal wins in either order.
        out.emplace(e.id, "");
        continue;
      }
      // Only errors from the manager's own message catalog are compared by text. Others, also
      // those without a catalog, become their number in decimal: 0x10005 gives "id 65541".
      std::string t = std::strcmp(err->cu_msg_cat ? err->cu_msg_cat : "", "ZOV.DMSRM.cat") == 0
                          ? text_of(err)
                          : "id " + std::to_string(err->cu_error_id);
      out[e.id] = t;
    }
    return out;
  }
};

TEST_F(Settings, OneResourceWithDefaults) {
  // Nothing has been set yet, so the values read below are the defaults of a fresh root.
  qk_resource_handle_t h = handle();
  auto r = get(dc, h,
               {dc::kAddUnrecognizedNodes, dc::kRemoteShell, dc::kClusterTM, dc::kSetupRemoteShell,
                dc::kRegSyncDelay, dc::kFrequency, dc::kSensitivity});
  EXPECT_EQ(entry(*r, dc::kAddUnrecognizedNodes)->value.val_uint32, 0u);
  EXPECT_STREQ(entry(*r, dc::kRemoteShell)->value.ptr_char, "/usr/bin/ssh");
  EXPECT_STREQ(entry(*r, dc::kClusterTM)->value.ptr_char, "4417-320");
  EXPECT_EQ(entry(*r, dc::kSetupRemoteShell)->value.val_uint32, 1u);
  EXPECT_EQ(entry(*r, dc::kRegSyncDelay)->value.val_uint32, 1u);
  EXPECT_EQ(entry(*r, dc::kFrequency)->value.val_uint32, 12u);
  EXPECT_EQ(entry(*r, dc::kSensitivity)->value.val_uint32, 8u);
  char* sn = dc->getClusterSNum();
  EXPECT_STREQ(sn, "") << "no serial number yet";
  // getClusterSNum hands over an allocated string, also when it is empty, and the caller frees it.
  free(sn);

  Values v;
  // Three changes travel in one request, and each id must be answered without an error.
  v.u32(dc::kAddUnrecognizedNodes, 1).text(dc::kClusterSNum, "SN-7").u32(dc::kRegSyncDelay, 30);
  for (auto& [id, e] : set(dc, h, v)) EXPECT_EQ(e, "") << id;
  // The cached copy has to follow the change at once, before a restart reloads it.
  EXPECT_EQ(dc->cachedAddUnrecognizedNodes.val_uint32, 1u);
  // The new manager knows only what the old one left under root, so the checks below prove that
  // the handle and the values were stored.
  start();
  qk_resource_handle_t again = handle();
  EXPECT_EQ(std::memcmp(&h, &again, sizeof h), 0) << "the same resource after a restart";
  EXPECT_EQ(dc->cachedAddUnrecognizedNodes.val_uint32, 1u);
  EXPECT_EQ(dc->getRegSyncDelay(), 30);
  sn = dc->getClusterSNum();
  EXPECT_STREQ(sn, "SN-7");
  free(sn);
}

TEST_F(Settings, ChangesAreChecked) {
  qk_resource_handle_t h = handle();
  // Each row fills one request and names the id whose refusal is expected. The delay is tried on
  // both sides of its range, at 0 and 60; the rows for frequency and sensitivity try one side
  // each, 900 and 1.
  struct Case {
    const char* what;
    std::function<void(Values&)> fill;
    int id;
    std::string error;
  } cases[] = {
      {"AddUnrecognizedNodes 2", [](Values& v) { v.u32(dc::kAddUnrecognizedNodes, 2); },
       dc::kAddUnrecognizedNodes,
       "2655-054 AddUnrecognizedNode attribute value should be 1 or 0.\n"},
      {"empty RemoteShell", [](Values& v) { v.text(dc::kRemoteShell, ""); }, dc::kRemoteShell,
       "2655-058 The value provided to the RemoteShell attribute is not valid. Please provide a "
       "string that is not empty.\n"},
      {"SetupRemoteShell 2", [](Values& v) { v.u32(dc::kSetupRemoteShell, 2); },
       dc::kSetupRemoteShell, "2655-059 SetupRemoteShell attribute value should be 1 or 0.\n"},
      {"RegSyncDelay 0", [](Values& v) { v.u32(dc::kRegSyncDelay, 0); }, dc::kRegSyncDelay,
       "2655-065 Registry Synchronization Delay value should be greater than 0 and less than "
       "60.\n"},
      {"RegSyncDelay 60", [](Values& v) { v.u32(dc::kRegSyncDelay, 60); }, dc::kRegSyncDelay,
       "2655-065 Registry Synchronization Delay value should be greater than 0 and less than "
       "60.\n"},
      {"Frequency 900", [](Values& v) { v.u32(dc::kFrequency, 900); }, dc::kFrequency,
       "2655-066 Heartbeat frequency value should be greater than 0 and less than 900.\n"},
      {"Sensitivity 1", [](Values& v) { v.u32(dc::kSensitivity, 1); }, dc::kSensitivity,
       "2655-067 Heartbeat sensitivity value should be greater than 1 and less than 100.\n"},
      {"twice", [](Values& v) { v.text(dc::kClusterTM, "a").text(dc::kClusterTM, "b"); },
       dc::kClusterTM, "2655-002 Attribute ClusterTM appears in request more than once.\n"},
  };
  // The rows share one resource and nothing is reset between them, so the last row's accepted
  // value is still there after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values v;
    c.fill(v);
    auto res = set(dc, h, v);
    // An id that was not answered reads as "" here, which fails as well, because each row expects
    // a text.
    EXPECT_EQ(res[c.id], c.error);
  }
  Values ro;
  // Both are refused with common errors and not with the manager's own messages: ClusterTM is a
  // text attribute but is given here as a number.
  ro.u32(dc::kVariety, 1).u32(dc::kClusterTM, 3);
  auto res = set(dc, h, ro);
  EXPECT_EQ(res[dc::kVariety], "id " + std::to_string(0x10005));
  EXPECT_EQ(res[dc::kClusterTM], "id " + std::to_string(0x10014));
  auto r = get(dc, h, {dc::kRegSyncDelay, dc::kClusterTM});
  // Still the default of 1 after 0 and 60 were refused.
  EXPECT_EQ(entry(*r, dc::kRegSyncDelay)->value.val_uint32, 1u) << "refused values change nothing";
  // The request with "a" and then "b" was reported as an error for the id, yet its first value was
  // stored.
  EXPECT_STREQ(entry(*r, dc::kClusterTM)->value.ptr_char, "a") << "the first of the pair is taken";
}

// The heartbeat of the domain is tuned with both values whenever either changes.
TEST_F(Settings, HeartbeatTuning) {
  // Static so that the lambda below can reach it without a capture; for the same reason it is
  // cleared before use, as it outlives a single run of the test.
  static std::vector<std::pair<int, int>> tuned;
  // Only the tuning function is replaced, and the whole table is put back before the last check.
  // The checks in between do not leave the test early, so the restore is reached.
  DiApi saved = diApi();
  diApi().tune_heartbeat = [](int f, int s) {
    tuned.push_back({f, s});
    return 0;
  };
  tuned.clear();
  // SetUp already started a manager before the replacement was in place, so a second start is
  // needed to see the tuning done at startup.
  start();
  EXPECT_EQ(tuned, (std::vector<std::pair<int, int>>{{12, 8}})) << "at every start";
  qk_resource_handle_t h = handle();
  Values f;
  // Only the frequency is sent, but the tuning gets the stored sensitivity with it: {20, 8}. The
  // next change then gives {20, 30}.
  f.u32(dc::kFrequency, 20);
  set(dc, h, f);
  Values s;
  s.u32(dc::kSensitivity, 30);
  set(dc, h, s);
  Values other;
  // A setting that has nothing to do with the heartbeat must add no fourth pair.
  other.text(dc::kMigrationInfo, "x");
  set(dc, h, other);
  diApi() = saved;
  EXPECT_EQ(tuned, (std::vector<std::pair<int, int>>{{12, 8}, {20, 8}, {20, 30}}));
}

using PreManaged = Settings;

TEST_F(PreManaged, ConvertToManagedNode) {
  Values v;
  // Ids 4 and 5 are the values that come back as HWType and HWModel of the managed node after the
  // conversion.
  v.text(pm::kHostname, "pm1").text(4, "blade").text(5, "M1");
  qk_resource_handle_t h{};
  ASSERT_EQ(define(pm, v, &h), nullptr);
  // Runs action 0 on the pre-managed node and returns the error text, or "" on success.
  auto convert = [&](qk_structured_data_t* in, qk_resource_handle_t* out) {
    RMActionResponse r(0, "", noSend);
    pm->findRcpByHandle(&h)->invokeAction(&r, 0, in);
    EXPECT_TRUE(r.isDone());
    std::string err;
    for (auto& e : r.entries()) {
      if (e.error.get()) err = text_of(e.error.get());
      // The handle is copied out because the result belongs to the response, which ends with this
      // call.
      if (e.result && out) *out = *e.result->elements[0].value.ptr_rsrc_handle;
    }
    return err;
  };
  qk_resource_handle_t m1{}, m2{};
  // Null input is valid: no universal id is asked for, and the managed node reports 0 below.
  ASSERT_EQ(convert(nullptr, &m1), "");
  ASSERT_EQ(mn->getRcpCount(), 1u);
  auto r = get(mn, m1, {mn::kHostname, mn::kHWType, mn::kHWModel, mn::kUniversalId});
  EXPECT_STREQ(entry(*r, mn::kHostname)->value.ptr_char, "pm1");
  EXPECT_STREQ(entry(*r, mn::kHWType)->value.ptr_char, "blade");
  EXPECT_STREQ(entry(*r, mn::kHWModel)->value.ptr_char, "M1");
  EXPECT_EQ(entry(*r, mn::kUniversalId)->value.val_uint64, 0u);
  EXPECT_EQ(pm->getRcpCount(), 1u) << "the pre-managed node stays";

  // Again: the same managed node, now with the data changed since.
  Values change;
  change.text(4, "rack");
  for (auto& [id, e] : set(pm, h, change)) EXPECT_EQ(e, "") << id;
  ASSERT_EQ(convert(nullptr, &m2), "");
  // The second conversion must find the managed node made by the first and update it, so the
  // handle is equal and the hardware type has become "rack".
  EXPECT_EQ(std::memcmp(&m1, &m2, sizeof m1), 0);
  EXPECT_STREQ(entry(*get(mn, m1, {mn::kHWType}), mn::kHWType)->value.ptr_char, "rack");

  // Bad inputs change nothing.
  struct {
    const char* what;
    std::vector<qk_data_type_t> types;
    std::string error;
  } bad[] = {
      {"two elements",
       {QK_UINT64, QK_UINT64},
       "2655-011 Incorrect number of elements in input for converting a premanaged node to a "
       "managed node.\n"},
      {"no elements",
       {},
       "2655-011 Incorrect number of elements in input for converting a premanaged node to a "
       "managed node.\n"},
      {"int64",
       {QK_INT64},
       "2655-012 Incorrect datatype for the elements in input for converting a premanaged node "
       "to a managed node.\n"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.what);
    // Room for a header of 8 bytes and 16 bytes per element: 40 bytes for two elements, 8 for
    // none.
    std::vector<uint8_t> block(8 + 16 * b.types.size());
    auto* sd = reinterpret_cast<qk_structured_data_t*>(block.data());
    sd->count = uint32_t(b.types.size());
    for (size_t i = 0; i < b.types.size(); ++i) {
      sd->elements[i].data_type = b.types[i];
      // 99 is a marker: if a refused input were used as a universal id after all, the lookup after
      // the loop would find a node under it.
      sd->elements[i].value.val_uint64 = 99;
    }
    EXPECT_EQ(convert(sd, nullptr), b.error);
  }
  EXPECT_EQ(mn->getRcpByUniversalId(99), nullptr);
}

TEST_F(PreManaged, HostNameChanges) {
  Values a, b;
  a.text(pm::kHostname, "a");
  b.text(pm::kHostname, "b");
  qk_resource_handle_t ha{};
  ASSERT_EQ(define(pm, a, &ha), nullptr);
  ASSERT_EQ(define(pm, b), nullptr);
  // The same request a second time is refused because the first one already took the name.
  EXPECT_NE(define(pm, b), nullptr) << "host names are unique";
  Values toB;
  toB.text(pm::kHostname, "b");
  // Only the message number is compared, the first eight characters of the text.
  EXPECT_EQ(set(pm, ha, toB)[pm::kHostname].substr(0, 8), "2655-006");
  Values rename;
  rename.text(pm::kHostname, "c").text(pm::kName, "n");
  // One request with both attributes: the host name is accepted while Name is refused as a
  // repeated attribute, since setting Hostname already sets it.
  auto res = set(pm, ha, rename);
  EXPECT_EQ(res[pm::kHostname], "");
  EXPECT_EQ(res[pm::kName].substr(0, 8), "2655-002") << "Name follows Hostname";
  auto r = get(pm, ha, {pm::kHostname, pm::kName});
  // Name reads "c", the new host name, and not the refused "n".
  EXPECT_STREQ(entry(*r, pm::kName)->value.ptr_char, "c");
}

}  // namespace
}  // namespace dms_test
