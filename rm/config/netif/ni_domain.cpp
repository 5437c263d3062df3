// ZOV.NetworkInterface in a domain: the interface rows are part of the domain's replicated
// configuration. A node's harvest sends what changed in its interfaces as UpdateIPConfig; the
// daemon that runs the action makes it a change of the domain's configuration, committed on
// every member, whose resource objects then follow the committed rows.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/kit/cls_engine.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using namespace talm_rmf;

namespace {

// Recording needs both an existing pTrace and its level 1 switched on, so a call before tracing is
// set up does nothing. The format must hold exactly one string conversion, since text is the
// single argument passed to it.
void trace(const char* format, const char* text) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf(format, text);
}

// Compares the bytes with a zero-initialised handle. A zero handle means that none has been
// assigned yet: updateNetIfInfo then makes one for an added row, and resourcesCommitted passes
// over such a row.
bool zeroHandle(const qk_resource_handle_t& h) {
  static const qk_resource_handle_t none{};
  return std::memcmp(&h, &none, sizeof h) == 0;
}

// Lets a null string count as an empty one, so that differ(nullptr, "") is false and a field that
// was never set does not look like a change.
const char* orEmpty(const char* s) { return s ? s : ""; }
bool differ(const char* a, const char* b) { return std::strcmp(orEmpty(a), orEmpty(b)) != 0; }

// The element types of one record of UpdateIPConfig's input.
constexpr qk_data_type_t kRecordTypes[15] = {
    QK_CHAR_PTR, QK_UINT32,   QK_RSRC_HANDLE_PTR, QK_UINT64,   QK_UINT32,
    QK_CHAR_PTR, QK_CHAR_PTR, QK_CHAR_PTR,        QK_CHAR_PTR, QK_CHAR_PTR,
    QK_CHAR_PTR, QK_UINT32,   QK_UINT32,          QK_INT32,    QK_UINT32};

// The record width of an input of n elements after RequestCode; 0 when none fits.
unsigned recordWidth(const qk_structured_data_t* in, unsigned n) {
  // 24 elements can only be two records of 12, and 30 only two of 15, while 7 fits neither. 60 is
  // ambiguous: five records of 12 or four of 15.
  bool by12 = n % 12 == 0, by15 = n % 15 == 0;
  if (by12 && !by15) return 12;
  if (by15 && !by12) return 15;
  if (!by12) return 0;
  // Both fit (0, 60, 120 ...): the switch values of the first record decide.
  if (n > 0 && in->elements[13].data_type == QK_UINT32 && in->elements[14].data_type == QK_INT32 &&
      in->elements[15].data_type == QK_UINT32)
    return 15;
  // In records of 12, element 13 is the Name of the second record, a string, so the type test
  // above cannot succeed for them. An empty input (n is 0) also ends here; the width is then
  // harmless, as there is no record to read.
  return 12;
}

}  // namespace

// ---- records and the configuration update ------------------------------------------------------

void NetworkInterfaceRccp::updateNetIfInfo(NetIfInfo* list, RMVerUpd* update,
                                           unsigned short classId) {
  // Turns each record into one operation on the update, chosen by the low three bits of
  // changeState: 1 adds a row, 2 deletes it, 4 changes it. Other values are skipped. The columns
  // point into the record and into ids, so both must stay alive until addResource or chgResource
  // has returned.
  const char* fn = "NetworkInterfaceRccp::updateNetIfInfo";
  bool sw = isTremalvineCodeActivated();
  for (NetIfInfo* r = list; r; r = r->next) {
    unsigned op = r->changeState & 7;
    if (op == 2) {
      update->delResource(1, &r->ResourceHandle, nullptr);
      continue;
    }
    if (op != 1 && op != 4) continue;
    // A new interface arrives from the harvest without a handle. It is made here, before the
    // commit, and stored in the record, so the row carries it to every member. An add that already
    // has a handle keeps it.
    if (op == 1 && zeroHandle(r->ResourceHandle)) {
      int rc = pRmcp ? pRmcp->makeResourceHandles(classId, 0, 1, 1, &r->ResourceHandle) : ENXIO;
      if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "makeResourceHandles", rc);
    }
    qk_value_t ids{};
    // NodeIDs is an array column, so the single node id is wrapped in an allocated array. It has
    // to be freed on the normal path and on the exception path below.
    ids.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, r->nodeId);
    if (!ids.ptr_array) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    std::vector<RMColumn> c;
    auto text = [&](const char* name, const char* v) {
      qk_value_t x{};
      x.ptr_char = const_cast<char*>(orEmpty(v));
      c.push_back({name, QK_CHAR_PTR, x});
    };
    // Serves signed columns too: the bits go through the unsigned member of the union while the
    // type tells how to read them. A LogicalID of -1 is stored as 0xFFFFFFFF and reads back as -1
    // under QK_INT32.
    auto u32 = [&](const char* name, qk_data_type_t type, uint32_t v) {
      qk_value_t x{};
      x.val_uint32 = v;
      c.push_back({name, type, x});
    };
    text("Name", r->Name);
    c.push_back({"NodeIDs", QK_UINT64_ARRAY, ids});
    text("IPAddress", r->IPAddress);
    text("SubnetMask", r->SubnetMask);
    text("Subnet", r->Subnet);
    text("CommGroup", r->CommGroup);
    u32("HeartbeatActive", QK_UINT32, r->HeartbeatActive);
    u32("Variety", QK_UINT32, r->Variety);
    // Only variety 2, point-to-point, has a destination address; for the others the column is
    // written empty, so a stale value in the record cannot reach the configuration.
    text("DstAddress", r->Variety == 2 ? r->DstAddress : "");
    text("DeviceName", r->DeviceName);
    // The three switch columns are given only while the feature is active in the domain; otherwise
    // the update does not mention them.
    if (sw) {
      u32("DeviceSubType", QK_UINT32, r->DeviceSubType);
      u32("LogicalID", QK_INT32, uint32_t(r->LogicalID));
      u32("NetworkID", QK_UINT32, r->NetworkID);
    }
    try {
      if (op == 1) {
        qk_value_t h{};
        h.ptr_rsrc_handle = &r->ResourceHandle;
        // Only an add passes the handle as a column as well, because the new row has to store it;
        // a change merely uses it to find the row.
        c.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, h});
        update->addResource(1, &r->ResourceHandle, c.data(), unsigned(c.size()), nullptr);
      } else {
        update->chgResource(1, &r->ResourceHandle, c.data(), unsigned(c.size()), nullptr);
      }
    } catch (...) {
      cu_free_value_1(QK_UINT64_ARRAY, &ids);
      throw;
    }
    cu_free_value_1(QK_UINT64_ARRAY, &ids);
  }
}

// Parses the input into a list that the caller must free. False means a malformed input and leaves
// *out null; an input with nothing but the RequestCode is valid and gives true with an empty list.
// Both record widths are accepted whatever this node's own feature state is, so the sender decides
// the format.
bool NetworkInterfaceRccp::readUpdateIPConfig(const qk_structured_data_t* in, NetIfInfo** out) {
  *out = nullptr;
  if (!in || in->count < 1) return false;
  unsigned n = in->count - 1;
  unsigned w = recordWidth(in, n);
  if (w == 0) return false;
  NetIfInfo* list = nullptr;
  try {
    for (unsigned k = 0; k < n / w; ++k) {
      const qk_sd_element_t* e = &in->elements[1 + k * w];
      // All types of a record are checked before a value is read, since a wrong type would make
      // the union yield a bogus pointer. The first 12 types are common to both widths. One bad
      // element rejects the whole input, including the records already parsed.
      for (unsigned j = 0; j < w; ++j)
        if (e[j].data_type != kRecordTypes[j]) {
          freeNetIfInfo(list);
          return false;
        }
      auto text = [&](unsigned j) { return orEmpty(e[j].value.ptr_char); };
      // makeUpdateIPConfig sends a missing group as an empty string; this turns it back into null,
      // so that no group and an empty name stay the same thing.
      const char* group = text(10);
      NetIfInfo* r = allocNetIfInfo(
          text(0), e[1].value.val_uint32, e[2].value.ptr_rsrc_handle, e[3].value.val_uint64,
          e[4].value.val_uint32, text(5), text(6), text(7), text(8), text(9),
          *group ? group : nullptr, e[11].value.val_uint32, w == 15 ? e[12].value.val_uint32 : 0,
          w == 15 ? e[13].value.val_int32 : -1, w == 15 ? e[14].value.val_uint32 : 0);
      // Records are put at the front, so the list comes out in the reverse of the input's order.
      r->next = list;
      list = r;
    }
  } catch (...) {
    freeNetIfInfo(list);
    throw;
  }
  *out = list;
  return true;
}

// The counterpart of readUpdateIPConfig: one RequestCode element, then 12 or 15 elements for each
// record. Three changes with sw set take 1 + 3 * 15 = 46 elements. The strings and handles are not
// copied but point into changes, so the list must outlive the result, which the caller releases
// with free.
qk_structured_data_t* NetworkInterfaceRccp::makeUpdateIPConfig(const NetIfInfo* changes, bool sw) {
  unsigned w = sw ? 15 : 12, records = 0;
  for (const NetIfInfo* r = changes; r; r = r->next) ++records;
  qk_structured_data_t* sd = cu_new_sd_1(1 + records * w);
  if (!sd)
    throw RMOperError("NetworkInterfaceRccp::makeUpdateIPConfig", __LINE__, __FILE__, "malloc",
                      ENOMEM);
  sd->elements[0].data_type = QK_UINT32;
  sd->elements[0].value.val_uint32 = 0;
  unsigned k = 0;
  for (const NetIfInfo* r = changes; r; r = r->next, ++k) {
    qk_sd_element_t* e = &sd->elements[1 + k * w];
    // Taking the types from the table that the reader checks against keeps both ends in step; a
    // new field must be added to the table and to both functions.
    for (unsigned j = 0; j < w; ++j) e[j].data_type = kRecordTypes[j];
    e[0].value.ptr_char = const_cast<char*>(orEmpty(r->Name));
    e[1].value.val_uint32 = r->changeState;
    e[2].value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(&r->ResourceHandle);
    e[3].value.val_uint64 = r->nodeId;
    e[4].value.val_uint32 = r->Variety;
    e[5].value.ptr_char = const_cast<char*>(orEmpty(r->IPAddress));
    e[6].value.ptr_char = const_cast<char*>(orEmpty(r->SubnetMask));
    e[7].value.ptr_char = const_cast<char*>(orEmpty(r->Subnet));
    e[8].value.ptr_char = const_cast<char*>(orEmpty(r->DstAddress));
    e[9].value.ptr_char = const_cast<char*>(orEmpty(r->DeviceName));
    e[10].value.ptr_char = const_cast<char*>(orEmpty(r->CommGroup));
    e[11].value.val_uint32 = r->HeartbeatActive;
    if (sw) {
      e[12].value.val_uint32 = r->DeviceSubType;
      e[13].value.val_int32 = r->LogicalID;
      e[14].value.val_uint32 = r->NetworkID;
    }
  }
  return sd;
}

// Compares the node's committed rows with the interfaces found now, matched by Name, and returns
// just the rows to delete (2), change (4) or add (1). It takes ownership of old: unchanged rows
// are freed, the others go into the result, and on an exception while the fresh records are built
// the whole list is freed.
NetIfInfo* NetworkInterfaceRccp::domainChanges(NetIfInfo* old, const NetIfList* listing,
                                               uint64_t nodeId, bool sw) {
  std::vector<NetIfInfo*> fresh;
  auto freeAll = [&] {
    for (NetIfInfo* f : fresh) {
      f->next = nullptr;
      freeNetIfInfo(f);
    }
  };
  try {
    for (const NetIfList* e = listing; e; e = e->next) {
      // Skips loopback. The test covers the first two characters, so every name that begins with
      // them is left out of the configuration.
      if (std::strncmp(e->name, "lo", 2) == 0) continue;
      unsigned variety = netIfVariety(e);
      char subnet[46];
      // An address without a computable subnet is still listed, with an empty Subnet.
      if (computeSubnetId(e->address, e->netmask, subnet) != 0) subnet[0] = 0;
      // HeartbeatActive holds two things: the configured setting, 1 for a new interface, and the
      // kHbDown bit, which is set while the interface is not up.
      unsigned hb = (e->flags & kIffUp) ? 1u : (kHbDown | 1u);
      fresh.push_back(allocNetIfInfo(e->name, 1, nullptr, nodeId, variety, e->address, e->netmask,
                                     subnet, e->dstAddress, e->deviceName, nullptr, hb,
                                     e->adapterType, e->adapterId, e->adapterNetworkId));
    }
  } catch (...) {
    freeAll();
    freeNetIfInfo(old);
    throw;
  }
  NetIfInfo* result = nullptr;
  NetIfInfo** tail = &result;
  for (NetIfInfo* o = old; o;) {
    NetIfInfo* next = o->next;
    // The row is cut from the old list before it is judged, because freeNetIfInfo frees a whole
    // list and would otherwise take the remaining rows along.
    o->next = nullptr;
    NetIfInfo* f = nullptr;
    size_t at = 0;
    for (; at < fresh.size(); ++at)
      if (!differ(fresh[at]->Name, o->Name)) {
        f = fresh[at];
        break;
      }
    bool keep = true;
    if (!f) {
      o->changeState = 2;
    } else {
      // A matched entry leaves fresh, so what remains after the loop is exactly what has no row
      // yet and must be added.
      fresh.erase(fresh.begin() + long(at));
      bool changed = false;
      // Swaps instead of copying: the row gets the new string and the old one is freed together
      // with f below. It needs no allocation, so it cannot fail halfway.
      auto take = [&](char*& mine, char*& theirs) {
        if (!differ(mine, theirs)) return false;
        std::swap(mine, theirs);
        return changed = true;
      };
      // A communication group belongs to the network the interface was on. When the subnet, the
      // variety or the point-to-point peer changes, the old membership no longer holds and the row
      // is sent without a group. A new address within the same subnet keeps it.
      auto leaveGroup = [&] {
        std::free(o->CommGroup);
        o->CommGroup = nullptr;
      };
      // Only the down bit comes from the system; the configured part is kept. A row with heartbeat
      // switched off (0) whose interface goes down becomes kHbDown, not kHbDown | 1, so a harvest
      // never switches heartbeat back on.
      uint32_t hb = (o->HeartbeatActive & ~kHbDown) | (f->HeartbeatActive & kHbDown);
      if (hb != o->HeartbeatActive) {
        o->HeartbeatActive = hb;
        changed = true;
      }
      take(o->IPAddress, f->IPAddress);
      take(o->SubnetMask, f->SubnetMask);
      if (take(o->Subnet, f->Subnet)) leaveGroup();
      if (o->Variety == f->Variety) {
        if (o->Variety == 2 && take(o->DstAddress, f->DstAddress)) leaveGroup();
      } else {
        o->Variety = f->Variety;
        std::swap(o->DstAddress, f->DstAddress);
        leaveGroup();
        changed = true;
      }
      // Without the feature these fields are neither stored nor sent, so a difference in them must
      // not count as a change; it would be reported again and again.
      if (sw && (o->DeviceSubType != f->DeviceSubType || o->LogicalID != f->LogicalID ||
                 o->NetworkID != f->NetworkID)) {
        o->DeviceSubType = f->DeviceSubType;
        o->LogicalID = f->LogicalID;
        o->NetworkID = f->NetworkID;
        changed = true;
      }
      freeNetIfInfo(f);
      if (changed)
        o->changeState = 4;
      else
        keep = false;
    }
    if (keep) {
      *tail = o;
      tail = &o->next;
    } else {
      freeNetIfInfo(o);
    }
    o = next;
  }
  // Each fresh record already has state 1 and no handle, and is linked in as it is.
  for (NetIfInfo* f : fresh) {
    *tail = f;
    tail = &f->next;
  }
  return result;
}

// ---- the action --------------------------------------------------------------------------------

void NetworkInterfaceRccp::updateIPConfigAction(int, qk_structured_data_t* input,
                                                RMActionResponse* rsp) {
  // The configuration stays locked from the checks to the answer, so the state they saw is the one
  // the change is built on. Errors are gathered in err instead of returning early, so that every
  // outcome frees the list, answers the request and unlocks.
  const char* fn = "NetworkInterfaceRccp::updateIPConfigAction";
  cls::Engine& engine = cls::engine();
  engine.lockConfig(getRmcp());
  cu_error_t* err = nullptr;
  NetIfInfo* changes = nullptr;
  try {
    if (!pCurrentDomain)
      err = cls::noDomainError(fn, __LINE__);
    else if (!cls::haveQuorum(0))
      err = cls::noQuorumError(fn, __LINE__);
    else if (!readUpdateIPConfig(input, &changes))
      err = pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010, fn, __LINE__, __FILE__, nullptr);
  } catch (...) {
    err = cls::currentError();
  }
  // An input without records is answered as a success without committing anything. Otherwise the
  // first function fills and commits the update, and the second brings the resource objects into
  // line with the new rows.
  if (!err && changes)
    err = cls::commitChange(
        pCurrentDomain,
        [&](RMVerUpd* upd) {
          engine.updateTopologyConfig(upd, changes);
          engine.commitConfigChange(fn, upd);
        },
        [&] {
          resourcesCommitted();
          // The interfaces and groups shape the machine list of topology services.
          engine.topologyChanged();
        });
  freeNetIfInfo(changes);
  if (err) {
    CFDMapError(-1, &err);
    rsp->addError(err);
    cu_rel_error_1(err);
  }
  rsp->done();
  engine.unlockConfig(getRmcp());
}

// ---- adapter membership -----------------------------------------------------------------------

namespace {
std::mutex adapterMu;
// A function-local static is built at first use, so it exists even if a state is reported during
// the start of the program.
std::map<std::string, unsigned>& adapterStates() {
  static std::map<std::string, unsigned> states;
  return states;
}
}  // namespace

// The state is remembered by address before the object is looked up. If no object has that address
// yet, nothing is lost: resourcesCommitted asks adapterState when it creates one. The lock is
// released before calling into the resource class.
void NetworkInterfaceRccp::adapterMembership(const char* address, unsigned state) {
  if (!address) return;
  {
    std::lock_guard<std::mutex> l(adapterMu);
    adapterStates()[address] = state;
  }
  NetworkInterfaceRccp* c = pNetworkInterfaceRccp;
  NetworkInterfaceRcp* r = c ? c->findRcpByIpAddr(address) : nullptr;
  if (r) r->setOpState(state);
}

// Clears the remembered states only; existing resource objects keep the operational state they
// have.
void NetworkInterfaceRccp::forgetAdapterMembership() {
  std::lock_guard<std::mutex> l(adapterMu);
  adapterStates().clear();
}

unsigned NetworkInterfaceRccp::adapterState(const char* address) {
  std::lock_guard<std::mutex> l(adapterMu);
  auto it = address ? adapterStates().find(address) : adapterStates().end();
  // An address for which no state was reported, or a null one, counts as state 2.
  return it == adapterStates().end() ? 2 : it->second;
}

// ---- resource objects after a commit -----------------------------------------------------------

namespace {
int collectRcps(RMRcp* rcp, void* arg) {
  // Matches the signature enumerateRcps expects; arg is the vector that collects the objects.
  static_cast<std::vector<NetworkInterfaceRcp*>*>(arg)->push_back(
      static_cast<NetworkInterfaceRcp*>(rcp));
  return 1;
}
}  // namespace

bool NetworkInterfaceRccp::resourcesCommitted() {
  // Runs are serialised, because two at once could both miss the same object and create it twice.
  std::lock_guard<std::mutex> l(committedMu_);
  NetIfInfo* rows = nullptr;
  getNetIfInfo(&rows, getRmcp()->getTree(), nullptr);
  bool added = false, removed = false, moved = false;
  try {
    for (NetIfInfo* r = rows; r; r = r->next) {
      if (zeroHandle(r->ResourceHandle)) continue;
      auto* rcp = static_cast<NetworkInterfaceRcp*>(findRcpByHandle(&r->ResourceHandle));
      if (!rcp) {
        // The object is constructed with this class as its owner and is not held here. A row
        // without a variety gets 1, the value of an ordinary interface.
        auto* made = new NetworkInterfaceRcp(&r->ResourceHandle, r->Name, this, r->IPAddress,
                                             r->Variety ? r->Variety : 1);
        made->setOpState(adapterState(r->IPAddress));
        added = true;
      } else if (differ(rcp->getName(), r->Name) || differ(rcp->getIPAddress(), r->IPAddress)) {
        // Only a new address counts as moved. A change of name alone updates the object but does
        // not make the function return true.
        moved = moved || differ(rcp->getIPAddress(), r->IPAddress);
        rcp->setIdentity(r->Name, r->IPAddress);
      }
    }
    // The objects are collected first and deleted afterwards, so that the enumeration does not run
    // over a set that is being changed.
    std::vector<NetworkInterfaceRcp*> all;
    enumerateRcps(&collectRcps, &all);
    for (NetworkInterfaceRcp* rcp : all) {
      bool there = false;
      for (NetIfInfo* r = rows; r && !there; r = r->next)
        there = std::memcmp(&r->ResourceHandle, rcp->getResourceHandle(),
                            sizeof r->ResourceHandle) == 0;
      if (there) continue;
      // The handle is copied because the pointer leads into the object, which deleteRcp takes
      // away, while the notification after it still needs the value.
      qk_resource_handle_t h = *rcp->getResourceHandle();
      rcp->deleteRcp();
      notifyResourcesUndefined(&h, 1);
      removed = true;
    }
  } catch (...) {
    freeNetIfInfo(rows);
    throw;
  }
  freeNetIfInfo(rows);
  // One report covers all objects added in this run, and likewise for the removed ones below.
  if (added) {
    int id = ni::kResourceDefined;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  if (removed) {
    int id = ni::kResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  return added || removed || moved;
}

void NetworkInterfaceRcp::setIdentity(const char* name, const char* ipAddress) {
  // Both copies are made before either field is touched, so a failed allocation leaves the old
  // name and address together. After the swaps n and a hold the old strings, which are then freed.
  char* n = strdup(orEmpty(name));
  char* a = strdup(orEmpty(ipAddress));
  if (!n || !a) {
    std::free(n);
    std::free(a);
    throw RMOperError("NetworkInterfaceRcp::setIdentity", __LINE__, __FILE__, "strdup", errno);
  }
  std::swap(name_, n);
  std::swap(ipAddress_, a);
  std::free(n);
  std::free(a);
}

// ---- the domain-mode harvest -------------------------------------------------------------------

UpdIpCfgCB::~UpdIpCfgCB() {
  if (error_) cu_rel_error_1(error_);
}

int UpdIpCfgCB::handleCallback(RMACResponseBaseV1* response) {
  const vk_class_action_rsp_2_t* r =
      static_cast<RMACClassActionResponseV1*>(response)->getClassAction();
  // Set for an error answer too: it separates a daemon that refused from no answer at all, which
  // sendUpdateIPConfig treats as a failure of its own.
  answered_ = true;
  if (r->vk_error.vk_errnum == 0) {
    const qk_structured_data_t* first = r->vk_sd_count > 0 ? r->vk_sds[0] : nullptr;
    if (first && first->count > 0 && first->elements[0].data_type == QK_UINT32)
      responseCode_ = first->elements[0].value.val_uint32;
    return 0;
  }
  // Only one error is kept; a later one replaces the earlier, which must be released first.
  if (error_) cu_rel_error_1(error_);
  error_ = pkg_error(CFD_E_IP_UPDATE, CFDMSG_2632_078, "UpdIpCfgCB::handleCallback", __LINE__,
                     __FILE__, nullptr, orEmpty(r->vk_error.vk_error_msg));
  return 0;
}

// Hands the error over to the caller, who must release it; clearing the field keeps the destructor
// from releasing it a second time.
cu_error_t* UpdIpCfgCB::getError() {
  cu_error_t* e = error_;
  error_ = nullptr;
  return e;
}

namespace {
// The changes go through this node's qord in the domain's scope: the daemon the class names
// for the action (the group's leader) runs it, wherever that is.
void sendUpdateIPConfig(const qk_structured_data_t* in) {
  const char* fn = "NetworkInterfaceRccp::doHarvestDomainMode";
  // The session authenticates as this daemon: an unauthenticated client may not change the
  // domain's configuration.
  RMACSessionV1 session(
      RMACTrace::RMAC_TRACE_LEVEL_FYI, nullptr, 0,
      vk_session_opts_t(VK_SESSION_OPTS_SR_SCOPE | VK_SESSION_OPTS_IP_AUTHENTICATION), 60000);
  RMACInvokeClassActionRequestV1 req("ZOV.NetworkInterface", "UpdateIPConfig", nullptr, 0, in);
  UpdIpCfgCB cb;
  session.submitRequest(&req, &cb);
  if (cu_error_t* e = cb.getError()) CFDException(fn, __LINE__, __FILE__, e);
  if (req.getError()) {
    // The error belongs to the request, which ends with this function, so a copy is passed on.
    cu_error_t* copy = nullptr;
    cu_dup_error_1(req.getError(), &copy);
    CFDException(fn, __LINE__, __FILE__, copy);
  }
  // No answer at all: the changes were not taken, and go again with the next harvest.
  if (!cb.answered())
    CFDException(fn, __LINE__, __FILE__, CFD_E_IP_UPDATE, CFDMSG_2632_078, "no answer");
}
}  // namespace

// Each pass through the checks below ends in addHarvestOperation, whether it waits, finds nothing
// new, succeeds or fails; without that call the harvest would not be scheduled again.
void NetworkInterfaceRccp::doHarvestDomainMode() {
  cls::Engine& engine = cls::engine();
  int members = engine.groupMemberCount();
  int defined = engine.definedNodeCount();
  // While the domain is still forming every node is waited for; later a majority suffices.
  bool ready = pCurrentDomain && members >= 0 &&
               (harvestCount_ <= 10 ? defined >= 0 && members >= defined : cls::haveQuorum(0));
  if (!ready) {
    trace("%s\n", "doHarvestDomainMode: the group is not complete");
    addHarvestOperation();
    return;
  }
  NetIfList* listing = nullptr;
  getNetIfList(&listing, nullptr);
  bool keep = false;
  // An unchanged listing ends the harvest before the configuration is read or anything is sent.
  // lastListing_ is null until a harvest has succeeded, so the first one always compares against
  // the committed rows.
  if (lastListing_ && cmpNetIfList(listing, lastListing_) == 0) {
    freeNetIfList(listing);
    addHarvestOperation();
    return;
  }
  NetIfInfo* changes = nullptr;
  qk_structured_data_t* in = nullptr;
  try {
    uint64_t nodeId = getRmcp()->getNodeId();
    NetIfInfo* old = nullptr;
    // domainChanges takes over old, so it is not freed here.
    getNodeNetIfInfo(&old, getRmcp()->getTree(), nodeId);
    bool sw = isTremalvineCodeActivated();
    changes = domainChanges(old, listing, nodeId, sw);
    if (changes) {
      in = makeUpdateIPConfig(changes, sw);
      sendUpdateIPConfig(in);
    } else {
      trace("%s\n", "doHarvestDomainMode: no change");
    }
    // Reached only when the changes were taken or there were none. After a failure lastListing_
    // stays as it was, the next listing still differs from it, and the changes are worked out and
    // sent again.
    keep = true;
  } catch (...) {
    // Only traced: the error ids of these answers are not the framework's to map.
    cu_error_t* e = RMMapCurrentExceptionToError();
    char* text = nullptr;
    if (e && cu_get_errmsg_1(e, &text) == 0 && text) trace("doHarvestDomainMode: %s\n", text);
    cu_rel_errmsg_1(text);
    if (e) cu_rel_error_1(e);
  }
  // The input goes before the list because its elements point into the records.
  std::free(in);
  freeNetIfInfo(changes);
  if (keep) {
    freeNetIfList(lastListing_);
    lastListing_ = listing;
  } else {
    freeNetIfList(listing);
  }
  addHarvestOperation();
}

}  // namespace configrm
