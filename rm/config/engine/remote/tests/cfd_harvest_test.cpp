// What a harvest makes of another node's answers: node records of every length, interface
// records with and without the switch fields, malformed records skipped, error answers; the
// comparison of two harvests; the node names; the key harvest's answer.
#include "rm/config/engine/remote/cfd_harvest.h"

#include <gtest/gtest.h>

#include <cstring>

namespace configrm {
namespace {

using talm_rmf::RMErrorList;

// Structured data built from (type, value) pairs; freed with the builder.
struct Sd {
  explicit Sd(unsigned n) : sd(cu_new_sd_1(n)) {}
  ~Sd() { std::free(sd); }
  Sd& u32(unsigned i, uint32_t v) {
    sd->elements[i].data_type = QK_UINT32;
    sd->elements[i].value.val_uint32 = v;
    return *this;
  }
  Sd& i32(unsigned i, int32_t v) {
    sd->elements[i].data_type = QK_INT32;
    sd->elements[i].value.val_int32 = v;
    return *this;
  }
  Sd& u64(unsigned i, uint64_t v) {
    sd->elements[i].data_type = QK_UINT64;
    sd->elements[i].value.val_uint64 = v;
    return *this;
  }
  Sd& str(unsigned i, const char* v) {
    sd->elements[i].data_type = QK_CHAR_PTR;
    sd->elements[i].value.ptr_char = const_cast<char*>(v);
    return *this;
  }
  Sd& hnd(unsigned i, qk_resource_handle_t* h) {
    sd->elements[i].data_type = QK_RSRC_HANDLE_PTR;
    sd->elements[i].value.ptr_rsrc_handle = h;
    return *this;
  }
  Sd& bin(unsigned i, qk_binary_t* b) {
    sd->elements[i].data_type = QK_BINARY_PTR;
    sd->elements[i].value.ptr_binary = b;
    return *this;
  }
  qk_structured_data_t* sd;
};

qk_resource_handle_t handle(uint8_t b) {
  qk_resource_handle_t h{};
  std::memset(&h, b, sizeof h);
  return h;
}

// Hands one Harvest answer to the target as the client library would.
void answer(HarvestInfo& h, const char* action, std::vector<qk_structured_data_t*> sds,
            int32_t err = 0) {
  RMACInvokeClassActionRequestV1 req("ZOV.PeerDomain", action, nullptr, 0, nullptr);
  h.setRequest(&req);
  vk_class_action_rsp_2_t r{};
  r.vk_error.vk_errnum = err;
  r.vk_error.vk_error_msg = const_cast<char*>(err ? "2632-006 Domain name \"d\" is already defined." : "");
  r.vk_sd_count = uint32_t(sds.size());
  r.vk_sds = sds.data();
  RMACClassActionResponseV1 resp(&r);
  h.handleCallback(&resp);
}

Sd ifRecord(const char* name, const char* addr, unsigned elements, qk_resource_handle_t* h) {
  Sd s(elements);
  s.u32(0, 1).str(1, name).str(2, addr).str(3, "255.255.255.0").u64(4, 0x51).hnd(5, h);
  s.u32(6, 1).str(7, "").str(8, "").u32(9, 0x20000000);
  if (elements >= 13) s.u32(10, 3).i32(11, 7).u32(12, 9);
  return s;
}

TEST(HarvestInfo, AnswersBecomeTheNodesRecords) {
  qk_resource_handle_t nh = handle(0x11), ih = handle(0x22);
  qk_binary_t* key = cu_new_binary_1("KEYBYTES", 8);
  struct Case {
    const char* what;
    unsigned nodeElements;
    bool wantVersion, wantKey;
  } cases[] = {{"three elements", 3, false, false},
               {"four", 4, true, false},
               {"five", 5, true, true}};
  for (const Case& c : cases) {
    HarvestInfo h("n2");
    h.addIpAddr("10.0.0.2", 0);
    RMErrorList errors;
    Sd node(c.nodeElements);
    node.u32(0, 2).u64(1, 0x51).hnd(2, &nh);
    if (c.nodeElements > 3) node.str(3, "4.1.0.0");
    if (c.nodeElements > 4) node.bin(4, key);
    Sd reached = ifRecord("e0", "10.0.0.2", 10, &ih);
    Sd other = ifRecord("e1", "10.1.0.2", 13, &ih);
    Sd bad = ifRecord("e2", "10.2.0.2", 10, &ih);
    bad.u32(3, 5);  // the mask as a number: not an interface record
    Sd empty(0);
    Sd unknown(1);
    unknown.u32(0, 7);
    answer(h, "Harvest", {node.sd, reached.sd, other.sd, bad.sd, empty.sd, unknown.sd});
    EXPECT_EQ(h.harvested, 1u) << c.what;
    EXPECT_EQ(h.getOpState(), kTgtDone);
    EXPECT_EQ(h.getNodeId(), 0x51u);
    EXPECT_EQ(std::memcmp(&h.nodeHandle, &nh, sizeof nh), 0);
    EXPECT_EQ(h.version, c.wantVersion ? "4.1.0.0" : "") << c.what;
    EXPECT_EQ(h.nodeKey.size(), c.wantKey ? 8u : 0u) << c.what;
    ASSERT_EQ(h.numNetIfs(), 2) << c.what;
    NetIfInfo* a = h.getNetIfInfo(0);
    NetIfInfo* b = h.getNetIfInfo(1);
    EXPECT_EQ(a->HeartbeatActive, 0x80000001u | 0x20000000u) << "the address the node is reached by";
    EXPECT_EQ(b->HeartbeatActive, 1u | 0x20000000u);
    EXPECT_STREQ(a->Subnet, "10.0.0.0");
    EXPECT_EQ(a->DeviceSubType, 0u);
    EXPECT_EQ(a->LogicalID, -1);
    EXPECT_EQ(b->DeviceSubType, 3u);
    EXPECT_EQ(b->LogicalID, 7);
    EXPECT_EQ(b->NetworkID, 9u);
  }
  std::free(key);
}

TEST(HarvestInfo, ErrorAnswersFailTheTargetUnderItsName) {
  struct Case {
    const char* action;
    unsigned configuredBefore, configuredAfter;
    bool activeAfter;
  } cases[] = {{"Harvest", 0, 0, false}, {"InitConfig", 0, 0, false}, {"RemoveConfig", 1, 1, true}};
  for (const Case& c : cases) {
    HarvestInfo h("n3");
    RMErrorList errors;
    h.configured = c.configuredBefore;
    // The callback files into the list of the running operation.
    HarvestOpData op;
    op.operation = 99;  // sends nothing, but hands the list over
    h.doOperation(nullptr, &errors, &op);
    h.setOpState(kTgtRunning);
    answer(h, c.action, {}, 1);
    EXPECT_EQ(h.getOpState(), kTgtOpFailed) << c.action;
    EXPECT_EQ(h.configured, c.configuredAfter) << c.action;
    EXPECT_EQ(h.isActive(), c.activeAfter) << c.action;
    ASSERT_EQ(errors.getErrorCount(), 1u) << c.action;
    const char* name = nullptr;
    errors.getError(0, &name);
    EXPECT_STREQ(name, "n3");
  }
  HarvestInfo ok("n4");
  answer(ok, "InitConfig", {});
  EXPECT_EQ(ok.configured, 1u);
  answer(ok, "RemoveConfig", {});
  EXPECT_EQ(ok.configured, 0u);
}

HarvestInfo* harvestOf(uint64_t id, std::vector<const char*> addrs) {
  auto* h = new HarvestInfo("x");
  h->setNodeId(id);
  qk_resource_handle_t z{};
  for (const char* a : addrs)
    h->addNetworkInterface("e", 1, a, "255.255.255.0", id, &z, "", "", 0, 0, -1, 0);
  return h;
}

TEST(HarvestInfo, Compare) {
  struct Case {
    uint64_t a;
    std::vector<const char*> aAddrs;
    uint64_t b;
    std::vector<const char*> bAddrs;
    int want;
  } cases[] = {
      {1, {"10.0.0.1", "10.1.0.1"}, 1, {"10.1.0.1", "10.0.0.1"}, 1},
      {1, {"10.0.0.1", "10.1.0.1"}, 1, {"10.0.0.1"}, -1},
      {1, {"10.0.0.1"}, 1, {"10.0.0.9"}, -1},
      {1, {"10.0.0.1", "10.1.0.1"}, 2, {"10.2.0.2", "10.1.0.1"}, 101},
      {1, {"10.0.0.1"}, 2, {"10.0.0.2"}, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<HarvestInfo> a(harvestOf(c.a, c.aAddrs)), b(harvestOf(c.b, c.bAddrs));
    EXPECT_EQ(a->compare(b.get()), c.want);
  }
  std::unique_ptr<HarvestInfo> h(harvestOf(1, {"10.0.0.1"}));
  NetIfInfo* n = h->getAndForgetNetIfInfo(0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(h->getAndForgetNetIfInfo(0), nullptr);
  NetworkInterfaceRccp::freeNetIfInfo(n);
  char* names[] = {const_cast<char*>("a"), nullptr, const_cast<char*>("b")};
  h->setNodeNames(names, 3);
  EXPECT_EQ(h->getNodeNames(), (std::vector<std::string>{"a", "b"}));
}

TEST(HarvestKey, TheFirstAttributeMustBeTheKey) {
  qk_binary_t* key = cu_new_binary_1("K", 1);
  qk_binary_t* none = cu_new_binary_1("", 0);
  struct Case {
    const char* name;
    qk_data_type_t type;
    qk_binary_t* value;
    size_t want;
  } cases[] = {{"PublicKeyBinary", QK_BINARY_PTR, key, 1},
               {"PublicKey", QK_BINARY_PTR, key, 0},
               {"PublicKeyBinary", QK_BINARY_PTR, none, 0},
               {"PublicKeyBinary", QK_CHAR_PTR, nullptr, 0}};
  for (const Case& c : cases) {
    HarvestKey k("n", 0);
    vk_attribute_t at{};
    at.vk_at_name = const_cast<char*>(c.name);
    at.vk_at_dtype = c.type;
    at.vk_at_value.ptr_binary = c.value;
    vk_query_rsp_t r{};
    r.vk_attr_count = 1;
    r.vk_attrs = &at;
    RMACQueryResponseV1 resp(&r);
    k.handleCallback(&resp);
    EXPECT_EQ(k.key.size(), c.want) << c.name;
    EXPECT_EQ(k.getOpState(), kTgtDone);
  }
  std::free(key);
  std::free(none);
}

}  // namespace
}  // namespace configrm
