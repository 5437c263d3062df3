/*
 * Keeps the stored resources of a network-device class in step with the devices the system lists,
 * and reports their attributes. The class control point loads one NetDeviceRcp for each selected
 * table row, then doHarvest marks listed devices as seen, adds new ones and removes those left
 * unmarked. Each resource records in its monitoring bits which attributes are watched and
 * registers the statistics among them with the monitor owned by the class. That monitor is created
 * after the first harvest and can be null, so users of it test for that.
 */
#include "rm/host/netdev/netdev_rcp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "rm/host/netdev/netdev_harvest.h"
#include "rm/host/netdev/netdev_stats.h"
#include "rm/host/program/program_family.h"
#include "rm/host/program/program_trace.h"

using talm_rmf::rm_attribute_value;
using talm_rmf::RMColumn;
using namespace hr_netdev;

// ---- NetDeviceRcp -----------------------------------------------------------------------------

NetDeviceRcp::NetDeviceRcp(const qk_resource_handle_t* handle, NetDeviceRccp* rccp,
                           const char* deviceName)
    : talm_rmf::RMRcp(handle, rccp, 1), deviceName_(deviceName ? deviceName : "") {
  hr_trace::info(17);
  hr_trace::info(18);
}

NetDeviceRcp::~NetDeviceRcp() {
  hr_trace::info(15);
  // The monitor must never sample a control point that is gone.
  if (talm_rmf::RMMonitor* m = getRccp()->getMonitor()) m->removeAll(this);
  hr_trace::info(16);
}

void NetDeviceRcp::getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                                      unsigned n) {
  for (unsigned i = 0; i < n; i++) hr_trace::info(21, ids[i]);
  talm_rmf::RMRcp::getAttributeValues(response, ids, n);
}

// Stores nothing: the values go with the persistent attribute table to the shared helper that
// refuses them.
void NetDeviceRcp::setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                                      rm_attribute_value* values, unsigned n) {
  hr_msg::refuseSets(response, values, n, persResAttrs, kPersResCount, 22);
}

// Handles each id on its own: a bad id or a failed registration adds an error for that id and the
// loop goes on. The ids that succeeded are reported together before done().
void NetDeviceRcp::startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* response,
                                                talm_rmf::rm_monitoring_data* data, unsigned n) {
  std::vector<int> started;
  for (unsigned i = 0; i < n; i++) {
    int id = data[i].rm_attribute_id;
    if (id < 0 || id >= kDynResCount) {
      cu_error_t* e = hr_msg::pkg(talm_rmf::RM_ERR_BAD_ATTR, hr_msg::kBadAttrId);
      response->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Only ids 1 to 18 are sampled by the monitor. ConfigChanged, id 0, just gets its bit and
    // flag.
    if (id >= kFirstStatistic) {
      try {
        talm_rmf::RMMonitor* m = getRccp()->getMonitor();
        if (!m)
          throw talm_rmf::RMOperError("NetDeviceRcp::startMonitoringResourceAttrs", __LINE__,
                                      __FILE__, "getMonitor", 0);
        // Registration comes before the bit is set, so when it throws the attribute stays
        // unmonitored.
        m->addResourceAttribute(this, data[i].rm_reporting_interval, id, 0);
      } catch (const std::exception& ex) {
        cu_error_t* e = talm_rmf::RMMapExceptionToError(ex);
        response->addError(id, e);
        cu_rel_error_1(e);
        continue;
      }
    }
    // One bit per id, eight to a byte: id 10 is bit 2 of byte 1, mask 0x04. The framework's flag
    // on the next line must change together with this bit.
    monitorBits_[id / 8] |= uint8_t(1u << (id % 8));
    setMonitoringFlag(id);
    started.push_back(id);
  }
  // The bits must be set by now, because the report passes them on to buildStatValues. If every id
  // failed, the response carries only the errors.
  if (!started.empty())
    reportDynAttributeValues(started.data(), unsigned(started.size()), response);
  response->done();
}

// Each id gets exactly one result. Stopping an attribute that is not monitored changes nothing and
// gives a null error, the same as a successful stop.
void NetDeviceRcp::stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                               unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || id >= kDynResCount) {
      e = hr_msg::pkg(talm_rmf::RM_ERR_BAD_ATTR, hr_msg::kBadAttrId);
      hr_trace::errorPackage(-1, "NetDeviceRcp::stopMonitoringResourceAttrs", __LINE__, __FILE__,
                             e);
    } else if (monitored(id)) {
      try {
        // Without a monitor there is nothing to deregister, but the bit and the flag are still
        // cleared.
        if (id >= kFirstStatistic)
          if (talm_rmf::RMMonitor* m = getRccp()->getMonitor())
            m->removeResourceAttribute(this, id);
        // Reached only if the removal did not throw; otherwise the attribute stays marked as
        // monitored and the error is returned.
        monitorBits_[id / 8] &= uint8_t(~(1u << (id % 8)));
        clearMonitoringFlag(id);
      } catch (const std::exception& ex) {
        e = talm_rmf::RMMapExceptionToError(ex);
      }
    }
    response->addResult(id, e);
    if (e) cu_rel_error_1(e);
  }
  response->done();
}

void NetDeviceRcp::reportDynAttributeValues(int* ids, unsigned n,
                                            talm_rmf::RMAttributeValueResponse* response) {
  // Works on a copy of the bits, so the whole report uses one set of them. Three bytes give 24
  // bits, enough for ids 0 to 18.
  uint8_t bits[3] = {monitorBits_[0].load(), monitorBits_[1].load(), monitorBits_[2].load()};
  rm_attribute_value values[kDynResCount];
  unsigned count = buildStatValues(ids, n, bits, deviceHandle(), configChanged_, values);
  // Nothing built means nothing sent. Otherwise a response receives the values, and a null
  // response turns the report into a notification.
  if (!count) return;
  if (response)
    response->addValues(values, count);
  else
    notifyDynamicResourceAttrsModified(values, count);
}

// ---- NetDeviceRccp ----------------------------------------------------------------------------

NetDeviceRccp::NetDeviceRccp(const char* className, talm_rmf::rm_object_type type,
                             talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services,
                             const char* resTablePath, const char* classTablePath,
                             const char* prefix)
    : talm_rmf::RMRccp(className, type, rmcp),
      services_(services),
      classTablePath_(classTablePath),
      resTablePath_(resTablePath) {
  hr_trace::info(13);
  snprintf(prefix_, sizeof prefix_, "%s", prefix ? prefix : "");
  // Measured on the stored copy, since snprintf cuts a prefix that does not fit.
  prefixLength_ = unsigned(strlen(prefix_));
  setAttributeTables(persClassAttrs, kPersClassCount, persResAttrs, kPersResCount, dynClassAttrs,
                     kDynClassCount, dynResAttrs, kDynResCount);
  setErrorMaker(hr_msg::hostFamilyError, nullptr);
  talm_rmf::RMTree* tree = rmcp->getTree();
  // Thrown before the try block, when no table is open and the tree is not mounted, so there is
  // nothing to undo.
  if (!tree || !services_)
    throw talm_rmf::RMOperError("NetDeviceRccp::NetDeviceRccp", __LINE__, __FILE__, "getTree", 0);
  // These two flags tell the catch block which steps are still open; each is set after its step
  // succeeds and cleared after it is undone.
  bool mounted = false;
  bool selected = false;
  try {
    tree->mountTree();
    mounted = true;
    classTable_ = talm_rmf::RMCreateClassTable(tree, classTablePath_, persClassAttrs,
                                               kPersClassCount, "Variety");
    char filter[64];
    const char* rowFilter = nullptr;
    // Unless the cluster name is "IW", only rows of this node are selected. Node id 0x1a gives the
    // filter NodeIDs==0x000000000000001a; with "IW" the filter stays null.
    if (strcmp(rmcp->getClusterName(), "IW") != 0) {
      snprintf(filter, sizeof filter, "NodeIDs==0x%016llx", (unsigned long long)rmcp->getNodeId());
      rowFilter = filter;
    }
    resourceTable_ = talm_rmf::RMCreateResourceTable(tree, resTablePath_, persResAttrs,
                                                     kPersResCount, "ResourceHandle", rowFilter, 1);
    setResourceTable(resourceTable_);
    tree->unmountTree();
    mounted = false;

    unsigned rows = resourceTable_->select();
    selected = true;
    for (unsigned r = 0; r < rows; r++) {
      // Both column values belong to this loop and are released on every way out of it, including
      // the two that throw.
      RMColumn cols[2] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}}, {"Name", QK_CHAR_PTR, {}}};
      resourceTable_->getRowValues(r, cols, 2);
      char* sys = nullptr;
      // A null Name is converted as an empty string. A failed conversion here ends the set-up of
      // the class, unlike in processDevice, where the device is still added.
      int rc = services_->convUtf8ToSys(cols[1].value.ptr_char ? cols[1].value.ptr_char : "", &sys);
      if (rc != 0 || !sys) {
        cu_free_value_1(cols[0].type, &cols[0].value);
        cu_free_value_1(cols[1].type, &cols[1].value);
        throw talm_rmf::RMOperError("NetDeviceRccp::NetDeviceRccp", __LINE__, __FILE__,
                                    "convUtf8ToSys", rc);
      }
      try {
        // The pointer is not kept here: later code reaches the resource through enumerateRcps.
        new NetDeviceRcp(cols[0].value.ptr_rsrc_handle, this, sys);
      } catch (...) {
        free(sys);
        cu_free_value_1(cols[0].type, &cols[0].value);
        cu_free_value_1(cols[1].type, &cols[1].value);
        throw;
      }
      free(sys);
      cu_free_value_1(cols[0].type, &cols[0].value);
      cu_free_value_1(cols[1].type, &cols[1].value);
    }
    resourceTable_->freeSelection();
    selected = false;
    // Runs while monitor_ is still null. Standard exceptions are caught inside, so a failed
    // listing does not stop the class from being set up.
    doHarvest();
    monitor_ = new talm_rmf::RMMonitor();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the open steps are undone here by
    // hand.
    if (selected) resourceTable_->freeSelection();
    if (mounted) tree->unmountTree();
    delete monitor_;
    monitor_ = nullptr;
    // The comma keeps both calls under the if. The base lets go of the table before it is closed.
    if (resourceTable_) setResourceTable(nullptr), tree->closeTable(resourceTable_);
    if (classTable_) tree->closeTable(classTable_);
    resourceTable_ = classTable_ = nullptr;
    throw;
  }
  hr_trace::info(14);
}

NetDeviceRccp::~NetDeviceRccp() {
  hr_trace::info(15);
  // The resources leave their monitor before it goes (the base deletes them later).
  if (monitor_) {
    enumerateRcps(
        [](talm_rmf::RMRcp* rcp, void* m) {
          static_cast<talm_rmf::RMMonitor*>(m)->removeAll(rcp);
          return 1;
        },
        monitor_);
  }
  talm_rmf::RMMonitor* m = monitor_;
  monitor_ = nullptr;  // getMonitor() gives null from here on
  delete m;
  if (talm_rmf::RMTree* tree = getRmcp()->getTree()) {
    if (resourceTable_) setResourceTable(nullptr), tree->closeTable(resourceTable_);
    if (classTable_) tree->closeTable(classTable_);
  }
  hr_trace::info(16);
}

// Harvest errors are traced inside doHarvest and do not reach this response, which is sent only
// after the harvest has ended.
void NetDeviceRccp::refreshConfig(talm_rmf::RMSimpleResponse* response) {
  doHarvest();
  response->respond(nullptr);
}

void NetDeviceRccp::coordinatorElected(talm_rmf::RMSimpleResponse* response) {
  response->respond(nullptr);
}

void NetDeviceRccp::getClassAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                                            unsigned n) {
  for (unsigned i = 0; i < n; i++) hr_trace::info(21, ids[i]);
  talm_rmf::RMRccp::getClassAttributeValues(response, ids, n);
}

void NetDeviceRccp::setClassAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                                            rm_attribute_value* values, unsigned n) {
  hr_msg::refuseSets(response, values, n, persClassAttrs, kPersClassCount, 22);
}

// Reports the value 1 for each requested class attribute that is monitored. Ids out of range and
// repeats are skipped, so at most three values are built and the array cannot overflow: for ids 0,
// 0, 7 only the first can be reported.
void NetDeviceRccp::reportDynAttributeValues(int* ids, unsigned n,
                                             talm_rmf::RMAttributeValueResponse* response) {
  rm_attribute_value values[kDynClassCount];
  unsigned count = 0;
  uint32_t met = 0;
  for (unsigned i = 0; i < n; i++) {
    int id = ids[i];
    if (id < 0 || id >= kDynClassCount || (met & (1u << id))) continue;
    met |= 1u << id;
    if (!testMonitoringFlag(id)) continue;
    values[count].rm_attribute_id = id;
    values[count].rm_data_type = dynClassAttrs[id].dataType;
    // Clears all 64 bits first, so no stray bytes remain beside the 32-bit value.
    values[count].rm_value.val_uint64 = 0;
    values[count].rm_value.val_uint32 = 1;
    count++;
  }
  if (!count) return;
  if (response)
    response->addValues(values, count);
  else
    notifyDynamicClassAttrsModified(values, count);
}

// Compares the names of the resources one by one and gives null when none is equal. The callback
// has no captures, so the search state travels through the void pointer; returning 1 continues the
// walk and 0 ends it.
NetDeviceRcp* NetDeviceRccp::findRcpByName(const char* name) {
  struct Search {
    const char* name;
    NetDeviceRcp* found;
  } s{name, nullptr};
  enumerateRcps(
      [](talm_rmf::RMRcp* rcp, void* arg) {
        auto* s = static_cast<Search*>(arg);
        auto* d = static_cast<NetDeviceRcp*>(rcp);
        if (strcmp(d->deviceName(), s->name) != 0) return 1;
        s->found = d;
        return 0;
      },
      &s);
  return s.found;
}

// Takes one listed device into the class. A name with another prefix is ignored, a known one is
// marked and gets its current handle, and a new one gets a resource object and a table row. May
// leave the tree mounted, with *mounted set, for doHarvest to unmount.
void NetDeviceRccp::processDevice(const char* name, uint64_t deviceHandle, int* mounted) {
  if (!prefixMatches(name, prefix_)) return;
  if (NetDeviceRcp* known = findRcpByName(name)) {
    known->setMark(NetDeviceRcp::kSeen);
    known->setDeviceHandle(deviceHandle);
    return;
  }
  talm_rmf::RMTree* tree = getRmcp()->getTree();
  // Mounted at the first new device only, so a harvest that finds nothing new does not mount the
  // tree here. The flag is set after the call and stays 0 if mounting throws.
  if (!*mounted) {
    tree->mountTree();
    *mounted = 1;
  }
  // A name that cannot be converted is still added, with no Name text.
  char* utf8 = nullptr;
  if (services_->convSysToUtf8(name, &utf8) != 0) utf8 = nullptr;
  struct Free {
    char* p;
    ~Free() { free(p); }
  } utf8Free{utf8};
  qk_resource_handle_t handle;
  if (int r = makeResourceHandles(0, 1, 1, &handle))
    throw talm_rmf::RMOperError("NetDeviceRccp::processDevice", __LINE__, __FILE__,
                                "makeResourceHandles", r);
  // Created before the row is written; if the row fails, the catch block deletes the object again,
  // so no resource is left without its row and the next harvest sees the device as new.
  auto* rcp = new NetDeviceRcp(&handle, this, name);
  try {
    qk_array_t* nodes = cu_new_array_1(QK_UINT64_ARRAY, 1);
    if (!nodes) throw std::bad_alloc();
    // This node id is what the constructor's row filter looks for when the table is loaded again.
    nodes->elements[0].val_uint64 = getRmcp()->getNodeId();
    struct NodesFree {
      qk_array_t* a;
      ~NodesFree() { free(a); }
    } nodesFree{nodes};
    RMColumn cols[4] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                        {"Name", QK_CHAR_PTR, {}},
                        {"Variety", QK_UINT32, {}},
                        {"NodeIDs", QK_UINT64_ARRAY, {}}};
    // The columns point at local data that must stay valid until addRow returns; the array and the
    // text are freed by their guards afterwards.
    cols[0].value.ptr_rsrc_handle = &handle;
    cols[1].value.ptr_char = utf8;
    cols[2].value.val_uint32 = 1;
    cols[3].value.ptr_array = nodes;
    resourceTable_->addRow(cols, 4);
  } catch (...) {
    rcp->deleteRcp();
    throw;
  }
  // Set only once the row exists; doHarvest counts these marks to decide whether to report
  // ResourceDefined.
  rcp->setMark(NetDeviceRcp::kAdded);
  rcp->setDeviceHandle(deviceHandle);
}

// Lists the devices and processes each one, then walks all resources to find the vanished ones,
// removes them and reports the changes. Standard exceptions are traced and not passed on.
void NetDeviceRccp::doHarvest() {
  int mounted = 0;
  bool listed = false;
  try {
    std::vector<ListedDevice> devices = listDevices();
    // Stays false when the listing throws. Without this flag every unmarked resource would look
    // vanished and be deleted.
    listed = true;
    for (const ListedDevice& d : devices) {
      try {
        processDevice(d.name.c_str(), d.handle, &mounted);
      } catch (const std::exception& e) {
        // This device is tried again at the next harvest; the others go on.
        cu_error_t* err = talm_rmf::RMMapExceptionToError(e);
        hr_trace::errorPackage(-1, "NetDeviceRccp::processDevice", __LINE__, __FILE__, err);
        cu_rel_error_1(err);
      }
    }
  } catch (const std::exception& e) {
    // The listing failed: what the class knows stays as it is.
    cu_error_t* err = talm_rmf::RMMapExceptionToError(e);
    hr_trace::errorPackage(-1, "NetDeviceRccp::doHarvest", __LINE__, __FILE__, err);
    cu_rel_error_1(err);
  }

  talm_rmf::RMTree* tree = getRmcp()->getTree();
  try {
    // The vanished resources are only collected during the walk and deleted afterwards, so the set
    // being enumerated does not change under it. With eth0 and eth1 known and eth0 and eth2
    // listed, eth1 goes into gone and added becomes 1.
    struct Scan {
      bool listed = false;
      unsigned added = 0;
      std::vector<NetDeviceRcp*> gone;
    } scan;
    scan.listed = listed;
    enumerateRcps(
        [](talm_rmf::RMRcp* rcp, void* arg) {
          auto* s = static_cast<Scan*>(arg);
          auto* d = static_cast<NetDeviceRcp*>(rcp);
          if (d->mark() == NetDeviceRcp::kNotSeen && s->listed)
            s->gone.push_back(d);
          else if (d->mark() == NetDeviceRcp::kAdded)
            s->added++;
          // Resets each mark, so the next harvest starts with all resources unseen.
          d->setMark(NetDeviceRcp::kNotSeen);
          return 1;
        },
        &scan);
    UndefinedBatch batch(
        [this](const qk_resource_handle_t* h, unsigned n) { notifyResourcesUndefined(h, n); });
    unsigned removed = 0;
    for (NetDeviceRcp* d : scan.gone) {
      try {
        // The tree may already be mounted by processDevice; the shared flag prevents a second
        // mount.
        if (!mounted) {
          tree->mountTree();
          mounted = 1;
        }
        resourceTable_->deleteRows("ResourceHandle == $RH", d->getResourceHandle());
      } catch (const std::exception&) {
        // The row stays; the control point goes all the same.
      }
      // Must come before deleteRcp(), since the handle is read from the object. Only bound
      // resources are announced.
      if (d->isBoundTo()) batch.add(*d->getResourceHandle());
      if (monitor_) monitor_->removeAll(d);
      d->deleteRcp();
      removed++;
    }
    // Sends the last handles, up to 16, that add() still holds.
    batch.finish();
    if (mounted) tree->unmountTree();
    // Cleared so that an exception from the reports below does not unmount the tree a second time.
    mounted = 0;
    // One report covers the whole harvest, however many devices were added, and it is sent only if
    // ResourceDefined is monitored. Removals below work the same way.
    if (scan.added) {
      int id = kResourceDefined;
      reportDynAttributeValues(&id, 1, nullptr);
    }
    if (removed) {
      int id = kResourceUndefined;
      reportDynAttributeValues(&id, 1, nullptr);
    }
  } catch (const std::exception& e) {
    if (mounted) tree->unmountTree();
    cu_error_t* err = talm_rmf::RMMapExceptionToError(e);
    hr_trace::errorPackage(-1, "NetDeviceRccp::doHarvest", __LINE__, __FILE__, err);
    cu_rel_error_1(err);
  }
}
