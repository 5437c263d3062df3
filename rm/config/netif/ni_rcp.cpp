// One interface resource: its attributes (HeartbeatActive without its flag bits), operational
// state, the local-mode update of its row from a listed entry, and attribute changes.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/kit/cls_engine.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using namespace talm_rmf;

namespace {
// Serves one interface's attributes, tracks its operational state and changes its row. A client's
// change goes through setAttributeValues, which needs a domain with quorum and commits a complete
// row through the engine. The local harvest instead calls updateAttrs, which writes only the
// differing columns straight to the resource table. Dynamic values live in the object and go out
// through reportDynAttributeValues. HeartbeatActive carries flag bits beside the client's value:
// reads mask them off and client changes preserve them.
const cls::ClassTables kTables = {"ZOV.NetworkInterface",
                                  ni::persClassAttrs,
                                  1,
                                  ni::persResAttrs,
                                  ni::kPersResCount,
                                  ni::dynClassAttrs,
                                  3,
                                  ni::dynResAttrs,
                                  2};
}  // namespace

// Null texts are stored as empty ones. The state starts at 2 in a domain and at 1 outside it,
// until setOpState is told otherwise. When a copy fails, both are freed here, because the
// destructor does not run for an object whose constructor throws.
NetworkInterfaceRcp::NetworkInterfaceRcp(const qk_resource_handle_t* handle, const char* name,
                                         NetworkInterfaceRccp* rccp, const char* ipAddress,
                                         unsigned variety)
    : cls::ResourceRcp(handle, rccp, variety, kTables), opState_(pCurrentDomain ? 2 : 1) {
  name_ = strdup(name ? name : "");
  ipAddress_ = strdup(ipAddress ? ipAddress : "");
  if (!name_ || !ipAddress_) {
    std::free(name_);
    std::free(ipAddress_);
    throw RMOperError("NetworkInterfaceRcp::NetworkInterfaceRcp", __LINE__, __FILE__, "strdup",
                      errno);
  }
}

NetworkInterfaceRcp::~NetworkInterfaceRcp() {
  std::free(name_);
  std::free(ipAddress_);
}

// A repeated state is dropped, so a harvest that finds nothing new sends no report. The member is
// set first because the report reads it.
void NetworkInterfaceRcp::setOpState(unsigned state) {
  if (state == opState_) return;
  opState_ = state;
  int id = ni::kOpState;
  reportDynAttributeValues(&id, 1, nullptr);
}

// Only a resource that belongs to another node, is bound and has one of its two dynamic attributes
// monitored needs the notification.
void NetworkInterfaceRcp::moveMonitoring() {
  uint64_t node = cu_get_resource_node_id_1(getResourceHandle());
  if (node == getRmcp()->getNodeId() || !isBoundTo()) return;
  if (testMonitoringFlag(ni::kOpState) || testMonitoringFlag(ni::kConfigChanged))
    getRccp()->notifyResourceMoved(getResourceHandle(), node);
}

// The callback edits the values on their way out, so the stored row keeps the flag bits that
// clients do not see.
void NetworkInterfaceRcp::getAttributeValues(RMAttributeValueResponse* rsp, int* ids, unsigned n) {
  cls::getResourceAttrs(this, rccp()->getResourceTable(), kTables, rsp, ids, n,
                        [](rm_attribute_value& v) {
                          if (v.rm_attribute_id == ni::kHeartbeatActive)
                            v.rm_value.val_uint32 &= kHbClientMask;
                        });
}
// The callback answers an id other than kOpState with configChanged_, so a third dynamic attribute
// would need its own case here.
void NetworkInterfaceRcp::reportDynAttributeValues(int* ids, unsigned n,
                                                   RMAttributeValueResponse* rsp) {
  cls::reportResourceDyn(this, kTables, ids, n, rsp, [this](int id) -> uint32_t {
    return id == ni::kOpState ? opState_ : configChanged_;
  });
}

namespace {
bool sameText(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// True when the domain's configuration has a communication group of that name.
bool groupDefined(RMTree* tree, const char* name) {
  RMBaseTable* t = tree->openServerTable("/ZOV/CommunicationGroup/Resources", SR_MODE_READ);
  bool found = false;
  try {
    // The scan goes through the remaining rows after a match, so found must be kept once set. The
    // table is closed on both paths.
    cls::forEachResourceRow(t, [&](const qk_resource_handle_t*, const char* n, uint32_t) {
      found = found || sameText(n, name);
    });
  } catch (...) {
    tree->closeTable(t);
    throw;
  }
  tree->closeTable(t);
  return found;
}
}  // namespace

// The configuration lock is held from reading the rows to the end of the commit, so the checks and
// the row that is written rest on the same configuration. An empty request skips straight to done.
void NetworkInterfaceRcp::setAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                             unsigned n) {
  const char* fn = "NetworkInterfaceRcp::setAttributeValues";
  cls::Engine& engine = cls::engine();
  engine.lockConfig(getRmcp());
  NetIfInfo* all = nullptr;
  NetIfInfo* change = nullptr;
  // Errors that concern the whole request are attached to its first attribute, so this may be used
  // only when n is above 0.
  auto answerFirst = [&](cu_error_t* e) {
    rsp->addResult(values[0].rm_attribute_id, e);
    cu_rel_error_1(e);
  };
  if (n > 0) {
    cu_error_t* e = nullptr;
    NetIfInfo* row = nullptr;
    if (!pCurrentDomain)
      e = cls::noDomainError(fn, __LINE__);
    else if (!cls::haveQuorum(0))
      e = cls::noQuorumError(fn, __LINE__);
    else
      try {
        NetworkInterfaceRccp::getNetIfInfo(&all, getRmcp()->getTree(), nullptr);
        // Rows are matched by comparing the complete handle. The list stays allocated to the end,
        // because row points into it and the group check walks it again.
        for (NetIfInfo* r = all; r && !row; r = r->next)
          if (std::memcmp(&r->ResourceHandle, getResourceHandle(), sizeof r->ResourceHandle) == 0)
            row = r;
        // The row of a live resource is expected; without it there is nothing to change.
        if (!row) e = commonError(RM_ERR_BAD_HANDLE, fn, __LINE__);
      } catch (...) {
        e = cls::currentError();
      }
    if (e) {
      answerFirst(e);
    } else {
      if (pTrace && pTrace->isOn(1))
        pTrace->recordPrintf("Network Attribute set for -Name %s .. %s .. %s\n", row->Name,
                             row->IPAddress, row->CommGroup ? row->CommGroup : "");
      const char* group = nullptr;
      bool groupGiven = false;
      uint32_t heartbeat = row->HeartbeatActive;
      // Besides checking, this collects the new group and heartbeat for the row built later. The
      // group is a pointer into the request's values, not a copy.
      cls::OwnCheck own = [&](const rm_attribute_value& v) -> cu_error_t* {
        if (v.rm_attribute_id == ni::kCommGroup) {
          const char* name = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
          if (!groupDefined(getRmcp()->getTree(), name))
            return pkg_error(RM_ERR_BAD_VALUE, CFDMSG_2632_031, fn, __LINE__, __FILE__, nullptr,
                             name);
          // A group may hold only one interface per node. If en0 and en1 are on the same node and
          // en1 is in the group, moving en0 there is refused, while an interface on another node
          // does not stand in the way.
          for (NetIfInfo* r = all; r; r = r->next)
            if (r != row && r->nodeId == row->nodeId && sameText(r->CommGroup, name))
              return pkg_error(RM_ERR_BAD_VALUE, CFDMSG_2632_032, fn, __LINE__, __FILE__, nullptr,
                               name);
          group = name;
          groupGiven = true;
        } else if (v.rm_attribute_id == ni::kHeartbeatActive) {
          // Clients set the value they see; the flag bits above it stay.
          heartbeat = (heartbeat & ~kHbClientMask) | (v.rm_value.val_uint32 & kHbClientMask);
        }
        return nullptr;
      };
      bool passed = false;
      try {
        passed = cls::checkSetValues(kTables, this, rsp, values, n, own);
      } catch (...) {
        answerFirst(cls::currentError());
      }
      if (passed) {
        cu_error_t* err = nullptr;
        try {
          // The change is a full row: whatever the request did not give is taken from the current
          // one. The 8 is added to the mask only when a group was given.
          change = NetworkInterfaceRccp::allocNetIfInfo(
              row->Name, groupGiven ? 4 | 8 : 4, &row->ResourceHandle, row->nodeId, row->Variety,
              row->IPAddress, row->SubnetMask, row->Subnet, row->DstAddress, row->DeviceName,
              groupGiven ? group : row->CommGroup, heartbeat, row->DeviceSubType, row->LogicalID,
              row->NetworkID);
        } catch (...) {
          err = cls::currentError();
        }
        if (!err)
          err = cls::commitChange(
              pCurrentDomain,
              [&](RMVerUpd* upd) {
                engine.updateTopologyConfig(upd, change);
                engine.commitConfigChange(fn, upd);
              },
              [&] {
                rccp()->resourcesCommitted();
                // The interface's group and heartbeat shape the machine list of topology
                // services.
                engine.topologyChanged();
              });
        if (err) answerFirst(err);
      }
    }
  }
  NetworkInterfaceRccp::freeNetIfInfo(change);
  NetworkInterfaceRccp::freeNetIfInfo(all);
  rsp->done();
  if (pTrace && pTrace->isOn(1))
    pTrace->recordPrintf("NetworkInteraceRcp:- setAttributeValues leaving.\n");
  engine.unlockConfig(getRmcp());
}

// Compares the stored row with a listed entry and writes just the differences, under the
// resource's lock. The name, address and mask must not be null, since they go straight to strcmp;
// a null device name counts as empty.
void NetworkInterfaceRcp::updateAttrs(const char* name, const char* deviceName,
                                      const char* ipAddress, const char* subnetMask, unsigned flags,
                                      const char* dstAddress, unsigned adapterType, int adapterId,
                                      unsigned adapterNetworkId) {
  if (!deviceName) deviceName = "";
  lockRcp l(this);
  RMBaseTable* table = rccp()->getResourceTable();
  bool sw = isTremalvineCodeActivated();
  // The order is fixed: the code below reads old by position, with NodeIDs at 0, Variety at 6,
  // HeartbeatActive at 7 and the three optional attributes at 8 to 10. A new id must not shift
  // these.
  std::vector<int> ids = {ni::kNodeIDs,    ni::kIPAddress,  ni::kSubnetMask, ni::kName,
                          ni::kDeviceName, ni::kDstAddress, ni::kVariety,    ni::kHeartbeatActive};
  if (sw) ids.insert(ids.end(), {ni::kDeviceSubType, ni::kLogicalID, ni::kNetworkID});
  std::vector<rm_attribute_value> old =
      cls::readResourceRow(table, kTables, getResourceHandle(), ids);
  auto text = [&](size_t i) { return old[i].rm_value.ptr_char ? old[i].rm_value.ptr_char : ""; };
  uint64_t nodeId = getRmcp()->getNodeId();
  // What changed: values written (owned texts kept alive in `keep`), the notified ones reported.
  std::vector<rm_attribute_value> changed;
  std::vector<qk_array_t*> arrays;
  // Records a changed column without copying its text, so what it points to must outlive the table
  // write and the notification.
  auto put = [&](int id, qk_data_type_t type, qk_value_t v) { changed.push_back({id, type, v}); };
  qk_array_t* oldIds = old[0].rm_value.ptr_array;
  // A missing or empty list counts as a difference, just like a first element that is not this
  // node's id.
  if (!oldIds || oldIds->count == 0 || oldIds->elements[0].val_uint64 != nodeId) {
    qk_value_t v{};
    v.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, nodeId);
    arrays.push_back(v.ptr_array);
    put(ni::kNodeIDs, QK_UINT64_ARRAY, v);
  }
  bool addressChanged = false;
  auto textChange = [&](int id, size_t i, const char* now) {
    if (std::strcmp(text(i), now) == 0) return false;
    qk_value_t v{};
    v.ptr_char = const_cast<char*>(now);
    put(id, QK_CHAR_PTR, v);
    return true;
  };
  addressChanged |= textChange(ni::kIPAddress, 1, ipAddress);
  addressChanged |= textChange(ni::kSubnetMask, 2, subnetMask);
  textChange(ni::kName, 3, name);
  textChange(ni::kDeviceName, 4, deviceName);
  uint32_t hb = old[7].rm_value.val_uint32;
  bool down = !(flags & kIffUp);
  size_t notHeartbeat = changed.size();
  // Only the down bit follows the interface; the remaining bits keep what the row had.
  uint32_t newHb = down ? (hb | kHbDown) : (hb & ~kHbDown);
  // A heartbeat change is written with the others but kept out of the attribute notification. It
  // still raises ConfigChanged below.
  std::vector<rm_attribute_value> silent;
  if (newHb != hb) {
    rm_attribute_value x{ni::kHeartbeatActive, QK_UINT32, {}};
    x.rm_value.val_uint32 = newHb;
    silent.push_back(x);
  }
  (void)notHeartbeat;
  // The variety is worked out from the name and flags alone; the other fields of the probe stay
  // zero.
  NetIfList probe{};
  probe.name = const_cast<char*>(name);
  probe.flags = int32_t(flags);
  unsigned variety = netIfVariety(&probe);
  if (variety != old[6].rm_value.val_uint32) {
    qk_value_t v{};
    v.val_uint32 = variety;
    put(ni::kVariety, QK_UINT32, v);
  }
  // The destination is compared only for variety 2, and an empty listed one never overwrites a
  // stored one.
  if (variety == 2 && dstAddress && *dstAddress &&
      (!old[5].rm_value.ptr_char || std::strcmp(old[5].rm_value.ptr_char, dstAddress) != 0)) {
    qk_value_t v{};
    v.ptr_char = const_cast<char*>(dstAddress);
    put(ni::kDstAddress, QK_CHAR_PTR, v);
  }
  // Declared outside the block because the recorded change points to this buffer until the end of
  // the function.
  char subnet[46];
  // The subnet derives from the address and mask, so it is recomputed only when one of them
  // differs.
  if (addressChanged) {
    int rc = NetworkInterfaceRccp::computeSubnetId(ipAddress, subnetMask, subnet);
    if (rc != 0 && pTrace && pTrace->isOn(1)) pTrace->recordPrintf("computeSubnetId: %d\n", rc);
    qk_value_t v{};
    v.ptr_char = subnet;
    put(ni::kSubnet, QK_CHAR_PTR, v);
  }
  if (sw) {
    // The three values are compared as 32-bit patterns, so an adapterId of -1 is compared as
    // 4294967295. The attribute's own data type is used for the write.
    uint32_t now[3] = {adapterType, uint32_t(adapterId), adapterNetworkId};
    int swIds[3] = {ni::kDeviceSubType, ni::kLogicalID, ni::kNetworkID};
    for (int k = 0; k < 3; ++k)
      if (old[8 + k].rm_value.val_uint32 != now[k]) {
        qk_value_t v{};
        v.val_uint32 = now[k];
        put(swIds[k], ni::persResAttrs[swIds[k]].dataType, v);
      }
  }
  if (!changed.empty() || !silent.empty()) {
    std::vector<RMColumn> cols;
    // The attribute id serves as an index into persResAttrs, so that table must stay ordered by
    // id.
    for (auto& c : changed)
      cols.push_back({ni::persResAttrs[c.rm_attribute_id].name, c.rm_data_type, c.rm_value});
    for (auto& c : silent)
      cols.push_back({ni::persResAttrs[c.rm_attribute_id].name, c.rm_data_type, c.rm_value});
    // All differences go out in one call keyed by the handle. If it throws, the arrays and the old
    // values are freed first, and neither notification nor ConfigChanged follows.
    try {
      table->setValuesByKey(getResourceHandle(), cols.data(), unsigned(cols.size()));
    } catch (...) {
      for (qk_array_t* a : arrays) {
        qk_value_t v{};
        v.ptr_array = a;
        cu_free_value_1(QK_UINT64_ARRAY, &v);
      }
      cls::freeValues(old);
      throw;
    }
    std::vector<rm_attribute_value> notified;
    // Of the written attributes, only those whose notification flag is set are passed on.
    for (auto& c : changed)
      if (testNotificationFlag(c.rm_attribute_id)) notified.push_back(c);
    if (!notified.empty())
      notifyPersistentResourceAttrsModified(notified.data(), unsigned(notified.size()));
    configChanged_ |= 1;
    int id = ni::kConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  for (qk_array_t* a : arrays) {
    qk_value_t v{};
    v.ptr_array = a;
    cu_free_value_1(QK_UINT64_ARRAY, &v);
  }
  cls::freeValues(old);
}

}  // namespace configrm
