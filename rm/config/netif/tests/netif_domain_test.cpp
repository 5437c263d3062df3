// The records a node's harvest sends to the domain: what a listing changes in the node's rows,
// the UpdateIPConfig input made of them and read back (its record width decided by the element
// count and types), and the sender's reading of the action's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "rm/config/netif/netif.h"

namespace configrm {
namespace {

using Info = std::unique_ptr<NetIfInfo, void (*)(NetIfInfo*)>;
// Frees the entire chain when it goes out of scope. A null list is fine, as unique_ptr does not
// call its deleter for null.
Info own(NetIfInfo* l) { return Info(l, &NetworkInterfaceRccp::freeNetIfInfo); }

// Nonzero on purpose, so that a record which kept its handle can be told from one whose handle was
// left zeroed.
const qk_resource_handle_t kHandle = {0x6003, 0xffff, {1, 2, 3, 4}};

// Fills in what the cases do not vary: node 0x77, variety 1, no destination or device name, and 0,
// -1, 0 for the last three numbers. Records made here share the same handle.
NetIfInfo* record(const char* name, const char* address, const char* mask, const char* subnet,
                  uint32_t heartbeat = 1, const char* group = "CG1", unsigned state = 0) {
  return NetworkInterfaceRccp::allocNetIfInfo(name, state, &kHandle, 0x77, 1, address, mask, subnet,
                                              nullptr, nullptr, group, heartbeat, 0, -1, 0);
}
// Links the records in vector order. Writing the bound as i + 1 < size avoids the wrap that size -
// 1 would give for an empty vector; the last record's next is already null from allocNetIfInfo.
NetIfInfo* chain(std::vector<NetIfInfo*> v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) v[i]->next = v[i + 1];
  return v.empty() ? nullptr : v[0];
}

// A listed interface (the listing's record owns its name block; here a plain string).
struct Listed {
  std::string name;
  NetIfList e{};
  Listed(const char* n, const char* address, const char* mask, int flags) : name(n) {
    e.family = 2;
    // e starts zeroed and at most size - 1 bytes are copied, so the text stays terminated even if
    // it were too long.
    std::strncpy(e.address, address, sizeof e.address - 1);
    std::strncpy(e.netmask, mask, sizeof e.netmask - 1);
    e.flags = flags;
    e.adapterId = -1;
  }
};
// Links the elements in place, so the vector must not grow or be copied while the list is in use.
// The nodes live in the vector and not on the heap, so they must not go to freeNetIfList. An empty
// vector gives null.
NetIfList* listing(std::vector<Listed>& l) {
  for (Listed& x : l) x.e.name = x.name.data();  // where the copy keeps its name
  for (size_t i = 0; i + 1 < l.size(); ++i) l[i].e.next = &l[i + 1].e;
  return l.empty() ? nullptr : &l[0].e;
}
constexpr int kUpRunning = kIffUp | kIffRunning;

std::vector<std::string> summary(const NetIfInfo* l) {
  std::vector<std::string> s;
  for (; l; l = l->next)
    s.push_back(std::string(l->Name) + " " + std::to_string(l->changeState) + " " +
                (l->IPAddress ? l->IPAddress : "") + " " + (l->Subnet ? l->Subnet : "") + " " +
                (l->CommGroup ? l->CommGroup : "-") + " " + std::to_string(l->HeartbeatActive));
  return s;
}

// Compares two stored rows, e0 in CG1 and e1 in CG2, with different listings. In the expected
// lines state 1 marks a new interface, 2 one that is gone and 4 one that changed; unchanged
// interfaces yield no record.
TEST(DomainChanges, WhatAListingChangesInTheNodesRows) {
  struct Case {
    const char* what;
    std::vector<Listed> listed;
    std::vector<std::string> want;
  };
  // A word with a flag bit beside the low value, so the cases show whether a change keeps the bits
  // it does not concern.
  const uint32_t first = kHbFirst | 1;
  std::vector<Case> cases = {
      {"the same interfaces: nothing to send",
       {{"lo", "127.0.0.1", "255.0.0.0", kUpRunning},
        {"e1", "10.2.0.5", "255.255.255.0", kUpRunning},
        {"e0", "10.1.0.5", "255.255.255.0", kUpRunning}},
       {}},
      {"a netmask change: a new subnet, and the interface leaves its group",
       {{"e0", "10.1.0.5", "255.0.0.0", kUpRunning},
        {"e1", "10.2.0.5", "255.255.255.0", kUpRunning}},
       {"e0 4 10.1.0.5 10.0.0.0 - " + std::to_string(first)}},
      {"an interface down: the down mark joins the word's other bits, the group stays",
       {{"e0", "10.1.0.5", "255.255.255.0", kIffRunning},
        {"e1", "10.2.0.5", "255.255.255.0", kUpRunning}},
       {"e0 4 10.1.0.5 10.1.0.0 CG1 " + std::to_string(first | kHbDown)}},
      {"an interface gone, and a new one up and one down",
       {{"e0", "10.1.0.5", "255.255.255.0", kUpRunning},
        {"e7", "10.7.0.5", "255.255.255.0", kUpRunning},
        {"e8", "10.8.0.5", "255.255.255.0", 0}},
       {"e1 2 10.2.0.5 10.2.0.0 CG2 1", "e7 1 10.7.0.5 10.7.0.0 - 1",
        "e8 1 10.8.0.5 10.8.0.0 - " + std::to_string(kHbDown | 1)}},
  };
  for (Case& c : cases) {
    // Built anew for each case so that no case sees records altered by the one before.
    NetIfInfo* old = chain({record("e0", "10.1.0.5", "255.255.255.0", "10.1.0.0", first),
                            record("e1", "10.2.0.5", "255.255.255.0", "10.2.0.0", 1, "CG2")});
    Info changes = own(NetworkInterfaceRccp::domainChanges(old, listing(c.listed), 0x77, false));
    EXPECT_EQ(summary(changes.get()), c.want) << c.what;
    for (NetIfInfo* r = changes.get(); r; r = r->next) {
      EXPECT_EQ(r->nodeId, 0x77u) << c.what;
      // Changed and removed interfaces must carry the stored handle, since it says which resource
      // is meant; a new one has no resource yet.
      bool kept = std::memcmp(&r->ResourceHandle, &kHandle, sizeof kHandle) == 0;
      EXPECT_EQ(kept, r->changeState != 1) << c.what << ": only a new interface has no handle";
    }
  }
}

// ---- the action's input -------------------------------------------------------------------------

using Sd = std::unique_ptr<qk_structured_data_t, void (*)(void*)>;

// A record takes 12 elements, or 15 when the switch values go along, after one leading
// RequestCode. Two records therefore make 1 + 24 = 25 or 1 + 30 = 31 elements.
TEST(UpdateIPConfigInput, RecordsMadeAreReadBackInEitherWidth) {
  for (bool sw : {false, true}) {
    // 0x80000001 has the top bit set and must come back as 2147483649, which a signed conversion
    // would spoil. e9 has no group, so a null text makes the round trip too.
    Info list = own(chain({record("e0", "10.1.0.5", "255.255.255.0", "10.1.0.0", 0x80000001u),
                           record("e9", "10.9.0.5", "255.255.255.0", "10.9.0.0", 1, nullptr, 1)}));
    // Set in both passes. The 12-element form has no room for them, so reading it back must give
    // 0, -1 and 0 instead.
    list->DeviceSubType = 7;
    list->LogicalID = 3;
    list->NetworkID = 9;
    Sd in(NetworkInterfaceRccp::makeUpdateIPConfig(list.get(), sw), std::free);
    ASSERT_EQ(in->count, 1u + 2 * (sw ? 15 : 12));
    NetIfInfo* raw = nullptr;
    ASSERT_TRUE(NetworkInterfaceRccp::readUpdateIPConfig(in.get(), &raw));
    Info back = own(raw);
    // The records come back in the reverse of the input's order.
    EXPECT_EQ(summary(back.get()),
              (std::vector<std::string>{"e9 1 10.9.0.5 10.9.0.0 - 1",
                                        "e0 0 10.1.0.5 10.1.0.0 CG1 2147483649"}));
    // e0 went in first and so comes out second, behind e9.
    const NetIfInfo* e0 = back->next;
    EXPECT_EQ(std::memcmp(&e0->ResourceHandle, &kHandle, sizeof kHandle), 0);
    EXPECT_EQ(e0->nodeId, 0x77u);
    EXPECT_EQ(e0->DeviceSubType, sw ? 7u : 0u);
    EXPECT_EQ(e0->LogicalID, sw ? 3 : -1);
    EXPECT_EQ(e0->NetworkID, sw ? 9u : 0u);
  }
}

// The reader gets no explicit width and has to infer it. Sixty elements after the RequestCode fit
// both 5 x 12 and 4 x 15, so there the element types decide; 25 fits neither width and is refused.
TEST(UpdateIPConfigInput, TheElementCountAndTypesDecideTheRecords) {
  // Makes n records named e0, e1 and so on. With n = 0 the chain is null, which leaves an input
  // holding the RequestCode alone.
  auto records = [](int n) {
    std::vector<NetIfInfo*> v;
    for (int i = 0; i < n; ++i)
      v.push_back(
          record(("e" + std::to_string(i)).c_str(), "10.1.0.5", "255.255.255.0", "10.1.0.0"));
    return own(chain(v));
  };
  struct Case {
    const char* what;
    int records;
    bool sw;
    int dropLast;  // elements taken off the end
    int retype;    // element made a text, or 0
    int want;      // records read, -1 refused
  } cases[] = {
      {"RequestCode alone", 0, false, 0, 0, 0},
      {"1 + 24: two records of 12", 2, false, 0, 0, 2},
      {"1 + 30: two records of 15", 2, true, 0, 0, 2},
      {"1 + 25: no width fits", 2, true, 5, 0, -1},
      {"1 + 60 with switch values in the first record: four of 15", 4, true, 0, 0, 4},
      {"1 + 60 without: five of 12", 5, false, 0, 0, 5},
      {"a handle given as text: refused whole", 2, false, 0, 1 + 12 + 2, -1},
  };
  for (const Case& c : cases) {
    Info list = records(c.records);
    Sd in(NetworkInterfaceRccp::makeUpdateIPConfig(list.get(), c.sw), std::free);
    // Shrinks the count and leaves the block as it is, so it is still freed normally. Two wide
    // records give 31 elements; less 5 that is 26, or 1 + 25.
    in->count -= unsigned(c.dropLast);
    // Index 1 + 12 + 2 = 15 is the third element of the second record. The first record is well
    // formed, so this shows that one bad element rejects the whole input and not just its own
    // record.
    if (c.retype) {
      in->elements[c.retype].data_type = QK_CHAR_PTR;
      in->elements[c.retype].value.ptr_char = const_cast<char*>("0x1 0x2");
    }
    // A pointer that is neither null nor valid: the call must overwrite it on success and on
    // refusal alike, since own would otherwise try to free address 1.
    NetIfInfo* raw = reinterpret_cast<NetIfInfo*>(1);
    bool ok = NetworkInterfaceRccp::readUpdateIPConfig(in.get(), &raw);
    Info back = own(raw);
    int n = 0;
    for (NetIfInfo* r = back.get(); r; r = r->next) ++n;
    // Maps a refusal to -1, so that it stays distinct from an accepted input with zero records.
    EXPECT_EQ(ok ? n : -1, c.want) << c.what;
    if (!ok) {
      EXPECT_EQ(back.get(), nullptr) << c.what;
    }
  }
  NetIfInfo* raw = nullptr;
  // With a count of 0 even the RequestCode is absent, which is refused, unlike the first case
  // above where it stands alone and is accepted.
  qk_structured_data_t empty{};
  EXPECT_FALSE(NetworkInterfaceRccp::readUpdateIPConfig(&empty, &raw)) << "no RequestCode";
}

// ---- the sender's callback ----------------------------------------------------------------------

TEST(UpdIpCfgCB, AnErrorAnswerIsHeldAs2632_078WithItsText) {
  // Zeroed apart from the error number and text, so the answer carries an error and no response
  // data.
  vk_class_action_rsp_2_t refused{};
  refused.vk_error.vk_errnum = 0x20004;
  refused.vk_error.vk_error_msg = const_cast<char*>("2610-418 Permission is denied");
  UpdIpCfgCB cb;
  RMACClassActionResponseV1 answer(&refused);
  // The callback returns 0 for an error answer too. The error is kept inside the object until
  // getError fetches it.
  EXPECT_EQ(cb.handleCallback(&answer), 0);
  // Ownership passes to the caller, which is why the test releases e itself and why a second
  // getError finds null.
  cu_error_t* e = cb.getError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 12u);
  char* text = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e, &text), 0);
  // Copied before the message is released, because the checks below still need the text.
  std::string said = text ? text : "";
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
  EXPECT_NE(said.find("2632-078"), std::string::npos) << said;
  EXPECT_NE(said.find("2610-418 Permission is denied"), std::string::npos) << said;
  EXPECT_EQ(cb.getError(), nullptr) << "taken once";

  // A good answer: its first value is the response code.
  qk_structured_data_t* sd = cu_new_sd_1(1);
  sd->elements[0].data_type = QK_UINT32;
  sd->elements[0].value.val_uint32 = 5;
  vk_class_action_rsp_2_t good{};
  good.vk_sd_count = 1;
  // vk_sds is an array of pointers; with a count of 1 the address of the single pointer serves as
  // that array.
  good.vk_sds = &sd;
  UpdIpCfgCB ok;
  RMACClassActionResponseV1 okAnswer(&good);
  ok.handleCallback(&okAnswer);
  // Freed before responseCode is read, so the callback must have copied the value rather than kept
  // a pointer into the answer.
  std::free(sd);
  EXPECT_EQ(ok.getError(), nullptr);
  EXPECT_EQ(ok.responseCode(), 5u);
  EXPECT_TRUE(ok.answered());
}

}  // namespace
}  // namespace configrm
