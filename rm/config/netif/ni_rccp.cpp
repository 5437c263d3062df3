// The class control point of ZOV.NetworkInterface: its tables and resources, the class requests,
// and the harvest of the local interfaces into its resources.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using namespace talm_rmf;

// Keeps one resource per local network interface in step with what the system lists. The
// constructor opens the class and resource tables and rebuilds a resource from each stored row;
// later harvests come from the scheduler or a refresh request. Those go through runHarvest, which
// admits one harvest at a time, holds off domain state changes and picks the local or the domain
// variant. The local one matches listed interfaces to resources by name, then updates, removes or
// adds them and schedules the next run. These paths share the resource table, the running flag and
// the two scheduled operations.
NetworkInterfaceRccp* pNetworkInterfaceRccp = nullptr;

namespace {
// Each count must match the array before it. The constructor passes the same arrays and counts to
// setAttributeTables, so a changed count has to be changed in both places.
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

NetworkInterfaceRccp::NetworkInterfaceRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : cls::ClassRccp(className, type, rmcp, kTables, false) {
  setAttributeTables(ni::persClassAttrs, 1, ni::persResAttrs, ni::kPersResCount, ni::dynClassAttrs,
                     3, ni::dynResAttrs, 2);
  setErrorMaker(&configrm::familyError, nullptr);
  RMTree* tree = rmcp->getTree();
  // Tells the outer handler whether the tree is still mounted, so that a failure while the rows
  // are read does not unmount it a second time.
  bool mounted = false;
  try {
    tree->mountTree();
    mounted = true;
    classTable_ =
        RMCreateClassTable(tree, "/ZOV/NetworkInterface/Class", ni::persClassAttrs, 1, "Variety");
    resourceTable_ =
        RMCreateResourceTable(tree, "/ZOV/NetworkInterface/Resources", ni::persResAttrs,
                              ni::kPersResCount, "ResourceHandle", nullptr, 0);
    setResourceTable(resourceTable_);
    tree->unmountTree();
    mounted = false;
    unsigned rows = resourceTable_->select();
    try {
      // One resource is built per row. The values fetched for a row belong to this loop and are
      // freed on both the normal and the throwing path; the resource keeps its own copies of the
      // name and address. A row without a handle is skipped, and a stored variety of 0 becomes 1.
      for (unsigned r = 0; r < rows; ++r) {
        qk_value_t h{}, name{}, variety{}, ip{};
        resourceTable_->getRowValuesV(r, 4, "ResourceHandle", &h, "Name", &name, "Variety",
                                      &variety, "IPAddress", &ip);
        try {
          if (h.ptr_rsrc_handle) {
            auto* r = new NetworkInterfaceRcp(h.ptr_rsrc_handle, name.ptr_char, this, ip.ptr_char,
                                              variety.val_uint32 ? variety.val_uint32 : 1);
            // In a domain the adapter membership may have been heard before this class was
            // built: its resources start as it last said.
            if (pCurrentDomain) r->setOpState(adapterState(ip.ptr_char));
          }
        } catch (...) {
          cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
          cu_free_value_1(QK_CHAR_PTR, &name);
          cu_free_value_1(QK_CHAR_PTR, &ip);
          throw;
        }
        cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
        cu_free_value_1(QK_CHAR_PTR, &name);
        cu_free_value_1(QK_CHAR_PTR, &ip);
      }
    } catch (...) {
      resourceTable_->freeSelection();
      throw;
    }
    resourceTable_->freeSelection();
    monitor_ = new RMMonitor();
  } catch (...) {
    if (mounted) tree->unmountTree();
    setResourceTable(nullptr);
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
    classTable_ = nullptr;
    resourceTable_ = nullptr;
    throw;
  }
  // Published only once the tables and stored resources are in place, so a constructor that threw
  // above leaves no global pointer to a half-built object.
  pNetworkInterfaceRccp = this;
  // The mode follows the domain online here, not the manager's cluster name, which is the one
  // the daemon started with: a class built for a domain that came online later would otherwise
  // write this node's listing straight into the domain's replicated rows, on this node alone,
  // and drop the other nodes' interfaces whose names this node also has.
  if (pCurrentDomain) {
    // The domain-mode harvest may send its changes to this very daemon, which is building the
    // class for a domain state change that holds the configuration lock: it runs on the
    // scheduler's thread instead, at once.
    addHarvestOperation(0);
  } else if (std::strcmp(rmcp->getClusterName(), "IW") == 0) {
    // A failed first harvest is only traced: the class is still built, with the resources its
    // stored rows gave it.
    try {
      doHarvest();
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("harvest: %s\n", e.what());
    }
  }
}

NetworkInterfaceRccp::~NetworkInterfaceRccp() {
  // The global may already point to a newer object of this class, so it is cleared only if it is
  // still this one.
  if (pNetworkInterfaceRccp == this) pNetworkInterfaceRccp = nullptr;
  removeHarvestOperation();
  // The handle is taken out under the mutex, but the operation is removed after the mutex is
  // released. Removal can wait for a running operation, and that operation locks the same mutex
  // when it starts, so removing it under the lock could block both threads.
  void* now = nullptr;
  {
    std::lock_guard<std::mutex> l(harvestNowMu_);
    std::swap(now, harvestNowOp_);
  }
  if (RMSchedule* s = now ? cls::engine().schedule(getRmcp()) : nullptr) s->removeOperation(now);
  delete monitor_;
  monitor_ = nullptr;
  freeNetIfList(lastListing_);
  lastListing_ = nullptr;
  setResourceTable(nullptr);
  if (RMTree* tree = getRmcp()->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  classTable_ = nullptr;
  resourceTable_ = nullptr;
}

// Attributes that are absent fall back to an empty name, an empty address and variety 1. The texts
// in v need to live only for this call, since the resource duplicates them.
RMRcp* NetworkInterfaceRccp::createRCP(const qk_resource_handle_t* handle, rm_attribute_value* v,
                                       unsigned n) {
  const rm_attribute_value* name = cls::findValue(v, n, ni::kName);
  const rm_attribute_value* variety = cls::findValue(v, n, ni::kVariety);
  const rm_attribute_value* ip = cls::findValue(v, n, ni::kIPAddress);
  return new NetworkInterfaceRcp(handle, name ? name->rm_value.ptr_char : "", this,
                                 ip ? ip->rm_value.ptr_char : "",
                                 variety ? variety->rm_value.val_uint32 : 1);
}

// ---- class requests -----------------------------------------------------------------------------
void NetworkInterfaceRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  cls::enumerate(this, rsp);
}
void NetworkInterfaceRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, char* selection) {
  cls::enumerateSelect(resourceTable_, rsp, selection);
}
void NetworkInterfaceRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp,
                                                   qk_resource_handle_t* handles, unsigned n) {
  cls::validateHandles(this, rsp, handles, n, false);
}
// The answer carries no harvest result: runHarvest swallows exceptions, and in a domain the
// harvest is merely queued when the answer goes out.
void NetworkInterfaceRccp::refreshConfig(RMSimpleResponse* rsp) {
  // The domain-mode harvest sends its changes as a class action of this class, which this very
  // daemon may be the one to run: on this request's thread that action would wait behind the
  // refresh until the harvest gave up on its answer. It runs on the scheduler's thread, at once.
  if (pCurrentDomain)
    addHarvestNow();
  else
    harvestOperation(this);
  rsp->respond(nullptr);
}
void NetworkInterfaceRccp::setClassAttributeValues(RMAttributeIdResponse* rsp,
                                                   rm_attribute_value* values, unsigned n) {
  cls::engine().lockConfig(getRmcp());
  cls::setReadOnlyClassAttrs(kTables, rsp, values, n);
  cls::engine().unlockConfig(getRmcp());
}
// Action 0 is the single one supported, and it takes over the response. For other ids the error is
// added, this function's reference is released and the response is finished here.
void NetworkInterfaceRccp::invokeClassAction(RMActionResponse* rsp, int actionId,
                                             qk_structured_data_t* input) {
  if (actionId == 0) return updateIPConfigAction(actionId, input, rsp);
  cu_error_t* e =
      commonError(RM_ERR_NOT_SUPPORTED, "NetworkInterfaceRccp::invokeClassAction", __LINE__);
  rsp->addError(e);
  cu_rel_error_1(e);
  rsp->done();
}

// ---- look-ups -----------------------------------------------------------------------------------
namespace {
// Gathers the resources into a vector, so that callers work on a snapshot. updateDefinitions
// depends on this, because it deletes resources while it walks the list.
int collect(RMRcp* rcp, void* arg) {
  static_cast<std::vector<NetworkInterfaceRcp*>*>(arg)->push_back(
      static_cast<NetworkInterfaceRcp*>(rcp));
  return 1;  // go on
}
}  // namespace

// The match is on the exact text, so two spellings of the same address do not match. A null
// address finds nothing.
NetworkInterfaceRcp* NetworkInterfaceRccp::findRcpByIpAddr(const char* address) {
  if (!address) return nullptr;
  return cls::findRcp<NetworkInterfaceRcp>(this, [address](NetworkInterfaceRcp* r) {
    return r->getIPAddress() && std::strcmp(r->getIPAddress(), address) == 0;
  });
}
NetworkInterfaceRcp* NetworkInterfaceRccp::findRcpByName(const char* name) {
  return cls::findRcpByName<NetworkInterfaceRcp>(this, name);
}
void NetworkInterfaceRccp::moveAllMonitoringForNode(uint64_t nodeId) {
  std::vector<NetworkInterfaceRcp*> all;
  enumerateRcps(&collect, &all);
  for (NetworkInterfaceRcp* r : all)
    if (cu_get_resource_node_id_1(r->getResourceHandle()) == nodeId) r->moveMonitoring();
}

// ---- harvest ------------------------------------------------------------------------------------
namespace {
void scheduled(void* rccp) {
  auto* c = static_cast<NetworkInterfaceRccp*>(rccp);
  NetworkInterfaceRccp::harvestOperation(c);
}
}  // namespace

// Queues a harvest that is due at once, beside the periodic one. Several requests made before it
// starts share a single run.
void NetworkInterfaceRccp::addHarvestNow() {
  RMSchedule* s = cls::engine().schedule(getRmcp());
  if (!s) return;
  struct timespec due;
  getCurrentTime(&due);
  // Not the pending operation: this thread never removes one that may be running, which would
  // wait for its end. One asked for and not started yet lists the interfaces when it starts.
  std::lock_guard<std::mutex> l(harvestNowMu_);
  // The mutex stays held until the handle is stored. An operation that starts at once waits for it
  // and then clears the handle, so the store cannot overwrite that clearing with a stale value.
  if (harvestNowOp_) return;
  harvestNowOp_ = s->addOperation(
      "HarvestNow",
      [](void* rccp) {
        auto* c = static_cast<NetworkInterfaceRccp*>(rccp);
        {
          std::lock_guard<std::mutex> started(c->harvestNowMu_);
          c->harvestNowOp_ = nullptr;
        }
        c->runHarvest(false);
      },
      this, &due);
}

// Keeps at most one periodic harvest pending by removing the earlier one first. A run that is
// itself the pending operation must have cleared harvestOp_ before it gets here, or it would try
// to remove itself while running.
void NetworkInterfaceRccp::addHarvestOperation(unsigned seconds) {
  RMSchedule* s = cls::engine().schedule(getRmcp());
  if (!s) return;
  if (harvestOp_) s->removeOperation(harvestOp_);
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  harvestOp_ = s->addOperation("Harvest", &scheduled, this, &due);
}

void NetworkInterfaceRccp::removeHarvestOperation() {
  RMSchedule* s = cls::engine().schedule(getRmcp());
  if (s && harvestOp_) s->removeOperation(harvestOp_);
  harvestOp_ = nullptr;
}

// Tests and sets the flag under one lock, so of two threads asking together just one gets true.
// Only that one may call clearHarvestRunning.
bool NetworkInterfaceRccp::setHarvestRunning() {
  lockRccp l(this);
  if (harvestRunning_) return false;
  harvestRunning_ = 1;
  return true;
}
void NetworkInterfaceRccp::clearHarvestRunning() {
  lockRccp l(this);
  harvestRunning_ = 0;
}

void NetworkInterfaceRccp::harvestOperation(void* arg) {
  static_cast<NetworkInterfaceRccp*>(arg)->runHarvest(true);
}

// With scheduled false, as the immediate harvest passes it, harvestOp_ is left alone, so the
// rescheduling at the end of the local harvest can find and replace the pending periodic run.
void NetworkInterfaceRccp::runHarvest(bool scheduled) {
  NetworkInterfaceRccp* c = this;
  if (!c->setHarvestRunning()) {
    if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("harvest: one is running\n");
    return;
  }
  ++c->harvestCount_;
  // On the scheduler's thread the pending operation is this run itself.
  if (scheduled) c->harvestOp_ = nullptr;
  // Only a result of 1 grants the suspension, and it must be paired with resumeStateChange.
  // Exceptions are swallowed so that a failed harvest still reaches the resume and the clearing of
  // the running flag; otherwise later harvests would be turned away.
  if (cls::engine().suspendStateChange() == 1) {
    try {
      if (!pCurrentDomain)
        c->doHarvest();
      else
        c->doHarvestDomainMode();
    } catch (...) {
    }
    cls::engine().resumeStateChange();
  } else {
    if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("harvest: a domain state change runs\n");
    c->addHarvestOperation();
  }
  c->clearHarvestRunning();
}

// updateDefinitions moves most entries out of the listing and frees them itself, so what is freed
// here is only what it left behind.
void NetworkInterfaceRccp::doHarvest() {
  NetIfList* listing = nullptr;
  getNetIfList(&listing, nullptr);
  cu_error_t* e = nullptr;
  try {
    updateDefinitions(&listing, &e);
  } catch (...) {
    freeNetIfList(listing);
    throw;
  }
  if (e) cu_rel_error_1(e);
  freeNetIfList(listing);
  addHarvestOperation();
}

// Brings the table and the resources to the listed state in two passes: existing resources are
// updated or removed first, then the entries that matched none are added. Entries moved to the
// work list belong to it from then on.
void NetworkInterfaceRccp::updateDefinitions(NetIfList** listing, cu_error_t**) {
  // The work list in the system's order (the listing holds the reverse).
  std::vector<NetIfList*> work;
  // Unlinking writes the successor into *p without advancing p, while a skipped loopback entry
  // advances it. A listing of en1, lo0, en0 gives the work list en0, en1 and leaves lo0 in the
  // listing for the caller to free.
  for (NetIfList** p = listing; *p;) {
    NetIfList* r = *p;
    if (std::strncmp(r->name, "lo", 2) == 0) {
      p = &r->next;
      continue;
    }
    *p = r->next;
    r->next = nullptr;
    work.insert(work.begin(), r);
  }
  std::vector<NetworkInterfaceRcp*> all;
  enumerateRcps(&collect, &all);
  bool removed = false;
  for (NetworkInterfaceRcp* rcp : all) {
    NetIfList* entry = nullptr;
    size_t at = 0;
    for (; at < work.size(); ++at)
      if (std::strcmp(work[at]->name, rcp->getName()) == 0) {
        entry = work[at];
        break;
      }
    if (!entry) {
      // The handle is copied because the resource that holds it is gone by the time the
      // notification is sent.
      qk_resource_handle_t h = *rcp->getResourceHandle();
      resourceTable_->deleteRows("ResourceHandle == $RH", &h);
      rcp->deleteRcp();
      notifyResourcesUndefined(&h, 1);
      removed = true;
      continue;
    }
    work.erase(work.begin() + long(at));
    rcp->updateAttrs(entry->name, entry->deviceName, entry->address, entry->netmask,
                     unsigned(entry->flags), entry->dstAddress, entry->adapterType,
                     entry->adapterId, entry->adapterNetworkId);
    rcp->setOpState(netIfUpAndRunning(entry) ? 1 : 2);
    freeNetIfList(entry);
  }
  if (removed) {
    // One report covers the whole pass, however many resources were removed.
    int id = ni::kResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  bool sw = isTremalvineCodeActivated();
  uint64_t nodeId = getRmcp()->getNodeId();
  try {
    while (!work.empty()) {
      // The entry stays at the front of the work list until its row is written, so the outer
      // handler frees it too if a step in between throws.
      NetIfList* e = work.front();
      qk_resource_handle_t h;
      int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &h);
      if (rc != 0)
        throw RMOperError("NetworkInterfaceRccp::updateDefinitions", __LINE__, __FILE__,
                          "makeResourceHandles", rc);
      unsigned variety = netIfVariety(e);
      // Only variety 2 stores a destination address; the others get an empty text.
      const char* dst = variety == 2 ? e->dstAddress : "";
      char subnet[46];
      int src = computeSubnetId(e->address, e->netmask, subnet);
      if (src != 0 && pTrace && pTrace->isOn(1))
        pTrace->recordPrintf("computeSubnetId %s: %d\n", e->name, src);
      auto* rcp = new NetworkInterfaceRcp(&h, e->name, this, e->address, variety);
      try {
        qk_value_t vh{}, vv{}, vids{}, vn{}, va{}, vm{}, vs{}, vd{}, vdev{}, vhb{}, vt{}, vl{},
            vnet{};
        vh.ptr_rsrc_handle = &h;
        vv.val_uint32 = variety;
        // The array is the one value allocated here and must be freed on both paths. The others
        // point into the entry or local variables.
        vids.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, nodeId);
        vn.ptr_char = e->name;
        va.ptr_char = e->address;
        vm.ptr_char = e->netmask;
        vs.ptr_char = subnet;
        vd.ptr_char = const_cast<char*>(dst);
        vdev.ptr_char = const_cast<char*>(e->deviceName ? e->deviceName : "");
        vhb.val_uint32 = (e->flags & kIffUp) ? 0 : kHbDown;
        vt.val_uint32 = e->adapterType;
        vl.val_int32 = e->adapterId;
        vnet.val_uint32 = e->adapterNetworkId;
        try {
          // The count decides how many of the listed columns are read: 10 ends with
          // HeartbeatActive, 13 takes in DeviceSubType, LogicalID and NetworkID as well. New
          // columns must keep those three last.
          resourceTable_->addRowV(sw ? 13 : 10, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh,
                                  "Variety", QK_UINT32, &vv, "NodeIDs", QK_UINT64_ARRAY, &vids,
                                  "Name", QK_CHAR_PTR, &vn, "IPAddress", QK_CHAR_PTR, &va,
                                  "SubnetMask", QK_CHAR_PTR, &vm, "Subnet", QK_CHAR_PTR, &vs,
                                  "DstAddress", QK_CHAR_PTR, &vd, "DeviceName", QK_CHAR_PTR, &vdev,
                                  "HeartbeatActive", QK_UINT32, &vhb, "DeviceSubType", QK_UINT32,
                                  &vt, "LogicalID", QK_INT32, &vl, "NetworkID", QK_UINT32, &vnet);
        } catch (...) {
          cu_free_value_1(QK_UINT64_ARRAY, &vids);
          throw;
        }
        cu_free_value_1(QK_UINT64_ARRAY, &vids);
      } catch (...) {
        // The resource was created before its row, so a failed insert has to take it back, or it
        // would exist without a row.
        rcp->deleteRcp();
        throw;
      }
      rcp->setOpState(netIfUpAndRunning(e) ? 1 : 2);
      work.erase(work.begin());
      freeNetIfList(e);
    }
  } catch (...) {
    for (NetIfList* e : work) freeNetIfList(e);
    throw;
  }
}

RMRccp* initNetworkInterface(char* className, rm_object_type type, ConfigRMRmcp* rmcp) {
  return new NetworkInterfaceRccp(className, type, rmcp);
}

}  // namespace configrm
