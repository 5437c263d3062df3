// ZOV.ManagedNode, the class: tables, definition and removal, rows and look-ups, the node table
// of qord, the distributed set-up with its events, and the power and partition bookkeeping.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/pmsg/qorp.h"
#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

namespace {
struct Err {
  cu_error_t* e = nullptr;
  ~Err() { cu_rel_error_1(e); }
};
qk_value_t handleCopy(const qk_resource_handle_t* h) {
  qk_value_t v{};
  v.ptr_rsrc_handle = static_cast<qk_resource_handle_t*>(std::malloc(sizeof *h));
  if (!v.ptr_rsrc_handle)
    throw RMOperError("ManagedNodeRccp::createOrUpdateResource", __LINE__, __FILE__, "malloc",
                      ENOMEM);
  *v.ptr_rsrc_handle = *h;
  return v;
}
std::string partitionKey(const char* id, const char* model, const char* serial) {
  std::string k = std::string(id) + "*" + model + "*" + serial;
  if (k.size() > 127) k.resize(127);
  return k;
}
}  // namespace

ManagedNodeRccp::ManagedNodeRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : DmsRccpBase(className, type, rmcp) {
  dmsCtrl = static_cast<DmsCtrlRccp*>(rmcp->findRccpByName("ZOV.DmsCtrl"));
  powerStatusInterval = 5;
  onTOLMA = PartitionStatus::runningOnTOLMA();
  openTables("/ZOV/ManagedNode/Class", "/ZOV/ManagedNode/Resources", persClassAttrs,
             mn::persResAttrs, mn::kCount);
  try {
    loadRows();
  } catch (...) {
    closeTables();
    throw;
  }
  nodeQORIface = new NodeQORIface(this);
  schedule = new RMSchedule();
  initializeDistributedQORInfo(this);
  if (!onTOLMA) {
    scheduleLocalQOREventReg(15);
  } else {
    partitionStatus.setCallbacks(&PartitionStatusChangeCB, this, &PartitionDeleteCB, this);
    powerSchedule = new RMSchedule();
    if (strent* hosts = readHostList()) {
      PartitionEntry* list = getPartitionInfo();
      partitionStatus.addInitialHosts(list);
      while (list) {
        PartitionEntry* n = list->next;
        PartitionStatus::freePartitionEnt(list);
        list = n;
      }
      freestrlst(hosts);
    }
    partitionStatus.updateStatus();
    powerStatusInterval = 2;
    schedulePowerStatusUpdates();
    powerStatusInterval = 5;
  }
}

ManagedNodeRccp::~ManagedNodeRccp() {
  {
    lockRccp l(this);
    stopping_ = true;
  }
  delete powerSchedule;
  powerSchedule = nullptr;
  delete schedule;
  schedule = nullptr;
  if (vk_session_t s = dmSession.exchange(nullptr)) vk_end_session_1(s);
  if (vk_session_t s = localSession.exchange(nullptr)) vk_end_session_1(s);
  {
    std::unique_lock<std::mutex> g(cbMutex_);
    cbCv_.wait(g, [this] { return cbThreads_ == 0; });
  }
  closeTables();
  delete nodeQORIface;
}

void ManagedNodeRccp::makeRcp(const qk_resource_handle_t* h, unsigned variety) {
  new ManagedNodeRcp(h, this, variety);
}

NodeGroupRccp* ManagedNodeRccp::nodeGroups() {
  return static_cast<NodeGroupRccp*>(getRmcp()->findRccpByName("ZOV.NodeGroup"));
}

// ---- definition -----------------------------------------------------------------------------
qk_value_t ManagedNodeRccp::createResource(qk_structured_data_t*, rm_attribute_value* values,
                                           unsigned n, cu_error_t** error) {
  const char* fn = "createResource";
  qk_value_t result{};
  cu_error_t* e = nullptr;
  bool seen[mn::kCount] = {};
  const char *host = nullptr, *model = nullptr, *serial = nullptr, *part = nullptr;
  std::vector<RMColumn> cols(1);
  for (unsigned i = 0; i < n && !e; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    if (id < 0 || id >= mn::kCount) {
      e = pkg_common_error(RM_ERR_BAD_ATTR_CLASS, fn, nullptr);
      break;
    }
    const char* name = mn::persResAttrs[id].name;
    if (seen[id])
      e = pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, fn, nullptr, name);
    else if (v.rm_data_type != mn::persResAttrs[id].dataType)
      e = pkg_common_error(RM_ERR_BAD_TYPE_COMMON, fn, nullptr);
    else if (id == mn::kResourceHandle || id == mn::kVariety || id == mn::kName)
      e = pkg_error(RM_ERR_BAD_ATTR_CLASS, DMSMSG_2655_001, fn, nullptr, name);
    else if (id == mn::kHostname) {
      host = v.rm_value.ptr_char;
      if (!host || !*host)
        e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_035, fn, nullptr);
      else if (hostnameExists(host, &e) == 1)
        e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_006, fn, nullptr, host);
    } else if (id == mn::kHWModel)
      model = v.rm_value.ptr_char;
    else if (id == mn::kHWSerialNum)
      serial = v.rm_value.ptr_char;
    else if (id == mn::kPartitionID)
      part = v.rm_value.ptr_char;
    else if (id == mn::kUniversalId) {
      if (universalIdExists(v.rm_value.val_uint64, nullptr) == 1)
        e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_032, fn, nullptr);
    } else if (id == mn::kAllowManageRequest && v.rm_value.val_uint32 > 1)
      e = pkg_error(DMS_E_FAILED, DMSMSG_2655_055, fn, nullptr);
    if (e) break;
    seen[id] = true;
    cols.push_back({mn::persResAttrs[id].name, v.rm_data_type, v.rm_value});
  }
  if (!e && !seen[mn::kHostname])
    e = pkg_error(RM_ERR_REQUIRED, DMSMSG_2655_005, fn, nullptr,
                  mn::persResAttrs[mn::kHostname].name);
  if (e) {
    *error = e;
    return result;
  }
  qk_resource_handle_t h;
  makeResourceHandles(0, 1, 1, &h);
  qk_value_t vh{}, vv{}, vn{}, vname{}, vmode{};
  vh.ptr_rsrc_handle = &h;
  cols[0] = {"ResourceHandle", QK_RSRC_HANDLE_PTR, vh};
  vv.val_uint32 = 1;
  cols.push_back({"Variety", QK_UINT32, vv});
  if (!seen[mn::kNodeIDs]) {
    vn.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, getRmcp()->getNodeId());
    cols.push_back({"NodeIDs", QK_UINT64_ARRAY, vn});
  }
  vname.ptr_char = const_cast<char*>(host);
  cols.push_back({"Name", QK_CHAR_PTR, vname});
  if (!seen[mn::kMode]) {
    vmode.ptr_char = const_cast<char*>("PreManaged");
    cols.push_back({"Mode", QK_CHAR_PTR, vmode});
  }
  ManagedNodeRcp* rcp = nullptr;
  try {
    rcp = new ManagedNodeRcp(&h, this, 1);
    if (addResourceData(host, cols, &e) != 0) {
      rcp->deleteRcp();
      *error = e;
    } else {
      if (onTOLMA && part && model && serial) {
        partitionStatus.addHost(host, partitionKey(part, model, serial).c_str());
        int id = 2;
        rcp->reportDynAttributeValues(&id, 1, nullptr);
      }
      if (NodeGroupRccp* g = nodeGroups()) g->nodeAddCB();
      result = handleCopy(&h);
      reportClassEvent(0);
    }
  } catch (...) {
    if (rcp && !rcp->isDeleted()) rcp->deleteRcp();
    e = RMMapCurrentExceptionToError();
    dmsrmlog_error("ManagedNodeRccp::createResource", e);
    *error = e;
  }
  if (vn.ptr_array) cu_free_value_1(QK_UINT64_ARRAY, &vn);
  return result;
}

void ManagedNodeRccp::defineResource(RMDefineResourceResponse* r, qk_structured_data_t* options,
                                     rm_attribute_value* values, unsigned n) {
  lockRccp l(this);
  cu_error_t* e = nullptr;
  qk_value_t h = createResource(options, values, n, &e);
  r->respond(e ? nullptr : h.ptr_rsrc_handle, e);
  cu_rel_error_1(e);
  std::free(h.ptr_rsrc_handle);
}

uint64_t ManagedNodeRccp::createOrUpdateResourceRetNodeId(const char* host, uint64_t id,
                                                          rm_attribute_value* v, unsigned n,
                                                          cu_error_t** error) {
  qk_value_t h = createOrUpdateResource(host, id, v, n, error);
  std::free(h.ptr_rsrc_handle);
  return *error ? 0 : getRmcp()->getNodeId();
}

qk_value_t ManagedNodeRccp::createOrUpdateResource(const char* host, uint64_t id,
                                                   rm_attribute_value* v, unsigned n,
                                                   cu_error_t** error) {
  lockRccp l(this);
  *error = nullptr;
  ManagedNodeRcp* rcp = hostExists(host, id, error);
  if (*error) return qk_value_t{};
  if (rcp) {
    qk_value_t h = handleCopy(rcp->getResourceHandle());
    rcp->updateAttributeValues(v, n, error);
    rcp->unreserve();
    return h;
  }
  return createResource(nullptr, v, n, error);
}

void ManagedNodeRccp::removeResource(const qk_resource_handle_t handle, unsigned flag) {
  try {
    auto* rcp = static_cast<ManagedNodeRcp*>(findRcpByHandle(&handle));
    if (!rcp) {
      cu_rel_error_1(
          pkg_common_error(RM_ERR_BAD_HANDLE, "ManagedNodeRccp::removeResource", nullptr));
      return;
    }
    char* host = rcp->getHostName();
    qk_value_t ms = rcp->getAttrValue(mn::kManagementServer);
    cu_error_t* e = nullptr;
    if (removeResourceData(&handle, &e) != 0) {
      cu_rel_error_1(e);
      std::free(host);
      cu_free_value_1(QK_CHAR_PTR, &ms);
      return;
    }
    if (host) {
      if (onTOLMA) partitionStatus.removeHost(host);
      if (NodeGroupRccp* g = nodeGroups()) g->nodeDelOrChangeCB(host, nullptr);
      if (flag && nodeQORIface->removeMgmtSvrInfo(host, ms.ptr_char) != 0)
        cu_rel_error_1(pkg_error(DMS_E_FAILED, DMSMSG_2655_052, "removeResource", nullptr, host));
    }
    std::free(host);
    cu_free_value_1(QK_CHAR_PTR, &ms);
    rcp->deleteRcp();
    notifyResourcesUndefined(&handle, 1);
    reportClassEvent(1);
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("ManagedNodeRccp::removeResource", e);
    cu_rel_error_1(e);
  }
}

void ManagedNodeRccp::undefineResources(RMUndefineResourcesResponse* r, qk_structured_data_t*,
                                        qk_resource_handle_t* handles, unsigned n) {
  lockRccp l(this);
  std::vector<qk_resource_handle_t> gone;
  for (unsigned i = 0; i < n; ++i) {
    auto* rcp = static_cast<ManagedNodeRcp*>(findRcpByHandle(&handles[i]));
    if (!rcp) {
      Err e{pkg_common_error(RM_ERR_BAD_HANDLE, "undefineResource", nullptr)};
      r->addResult(&handles[i], e.e);
      continue;
    }
    char* host = nullptr;
    qk_value_t ms{};
    try {
      host = rcp->getHostName();
      ms = rcp->getAttrValue(mn::kManagementServer);
      uint64_t uid = rcp->getHostUniversalId();
      Err e;
      if (removeResourceData(&handles[i], &e.e) != 0) {
        r->addResult(&handles[i], e.e);
      } else {
        if (host) {
          if (onTOLMA) partitionStatus.removeHost(host);
          if (NodeGroupRccp* g = nodeGroups()) g->nodeDelOrChangeCB(host, nullptr);
          if (uid != 0 && nodeQORIface->removeMgmtSvrInfo(host, ms.ptr_char) != 0)
            cu_rel_error_1(
                pkg_error(DMS_E_FAILED, DMSMSG_2655_052, "undefineResources", nullptr, host));
        }
        r->addResult(&handles[i], nullptr);
        rcp->deleteRcp();
        gone.push_back(handles[i]);
      }
    } catch (...) {
      Err e{RMMapCurrentExceptionToError()};
      dmsrmlog_error("ManagedNodeRccp::undefineResources", e.e);
      r->addResult(&handles[i], e.e);
    }
    std::free(host);
    cu_free_value_1(QK_CHAR_PTR, &ms);
  }
  r->done();
  if (!gone.empty()) {
    reportClassEvent(1);
    notifyResourcesUndefined(gone.data(), unsigned(gone.size()));
  }
}

// ---- rows -----------------------------------------------------------------------------------
int ManagedNodeRccp::addResourceData(const char* host, std::vector<RMColumn>& cols,
                                     cu_error_t** e) {
  cancelTableSync();
  try {
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
  } catch (...) {
    *e = RMMapCurrentExceptionToError();
    dmsrmlog_error("ManagedNodeRccp::addResourceData", *e);
    scheduleTableSync();
    return -1;
  }
  if (addNodeQORD(host) == 0) {
    scheduleTableSync();
    return 0;
  }
  cu_error_t* undo = nullptr;
  if (deleteCacheRow(host, &undo) != 0) {
    cu_rel_error_1(undo);
    *e = pkg_error(DMS_E_ROLLBACK, DMSMSG_2655_008, "addResourceData", nullptr);
  } else {
    *e = pkg_error(DMS_E_QOR_NODE_TABLE, DMSMSG_2655_036, "addResourceData", nullptr);
  }
  scheduleTableSync();
  return -1;
}

int ManagedNodeRccp::deleteCacheRow(const char* host, cu_error_t** e) {
  try {
    ManagedNodeRcp* rcp = getRcpByHostname(host);
    if (!rcp) return 0;
    qk_resource_handle_t h = *rcp->getResourceHandle();
    rcp->unreserve();
    resourceTable_->deleteRows("ResourceHandle == $RH", &h);
    return 0;
  } catch (...) {
    *e = RMMapCurrentExceptionToError();
    dmsrmlog_error("ManagedNodeRccp::deleteCacheRow", *e);
    return -1;
  }
}

int ManagedNodeRccp::updateResourceData(const char* oldHost, uint64_t oldId, const char* newHost,
                                        uint64_t newId, std::vector<RMColumn>& cols,
                                        cu_error_t** e) {
  ManagedNodeRcp* rcp = getRcpByHostname(oldHost);
  if (!rcp) {
    *e = pkg_error(DMS_E_QOR_NODE_TABLE, DMSMSG_2655_036, "updateResourceData", nullptr);
    return -1;
  }
  qk_resource_handle_t h = *rcp->getResourceHandle();
  rcp->unreserve();
  std::vector<RMColumn> old = cols;
  for (auto& c : old) c.value = qk_value_t{};
  bool written = false;
  try {
    resourceTable_->getValuesByKey(&h, old.data(), unsigned(old.size()));
    cancelTableSync();
    resourceTable_->setValuesByKey(&h, cols.data(), unsigned(cols.size()));
    written = true;
    int rc = 0;
    if (updateNodeQORD(oldHost, oldId, newHost, newId) != 0) {
      resourceTable_->setValuesByKey(&h, old.data(), unsigned(old.size()));
      *e = pkg_error(DMS_E_QOR_NODE_TABLE, DMSMSG_2655_036, "updateResourceData", nullptr);
      rc = -1;
    }
    scheduleTableSync();
    for (auto& c : old) cu_free_value_1(c.type, &c.value);
    return rc;
  } catch (...) {
    *e = RMMapCurrentExceptionToError();
    dmsrmlog_error("ManagedNodeRccp::updateResourceData", *e);
    if (written) {
      cu_rel_error_1(*e);
      *e = pkg_error(DMS_E_ROLLBACK, DMSMSG_2655_008, "updateResourceData", nullptr);
    }
    for (auto& c : old) cu_free_value_1(c.type, &c.value);
    scheduleTableSync();
    return -1;
  }
}

int ManagedNodeRccp::removeResourceData(const qk_resource_handle_t* h, cu_error_t** e) {
  try {
    qk_value_t key{};
    key.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(h);
    qk_value_t host = resourceTable_->getValueByKey(key, QK_RSRC_HANDLE_PTR, "Hostname");
    dmsrminfo_trace("Removing node %s", host.ptr_char ? host.ptr_char : "");
    int rc = removeNodeQORD(host.ptr_char);
    cancelTableSync();
    if (rc != 0)
      *e = pkg_error(DMS_E_QOR_NODE_TABLE, DMSMSG_2655_036, "removeResourceData", nullptr);
    else
      resourceTable_->deleteRows("ResourceHandle == $RH", h);
    scheduleTableSync();
    cu_free_value_1(QK_CHAR_PTR, &host);
    return rc == 0 ? 0 : -1;
  } catch (...) {
    *e = RMMapCurrentExceptionToError();
    dmsrmlog_error("ManagedNodeRccp::removeResourceData", *e);
    scheduleTableSync();
    return -1;
  }
}

ManagedNodeRcp* ManagedNodeRccp::getFirstRcpMatchSlctStr(const char* selection) {
  RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"ResourceHandle"};
    view = resourceTable_->openView(cols, 1, selection);
    unsigned rows = view->select();
    ManagedNodeRcp* rcp = nullptr;
    if (rows > 0) {
      qk_value_t h{};
      view->getRowValuesV(0, 1, "ResourceHandle", &h);
      if (h.ptr_rsrc_handle)
        rcp = static_cast<ManagedNodeRcp*>(findAndReserveRcp(h.ptr_rsrc_handle));
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
    view->freeSelection();
    getRmcp()->getTree()->closeTable(view);
    return rcp;
  } catch (...) {
    if (view) getRmcp()->getTree()->closeTable(view);
    Err e{RMMapCurrentExceptionToError()};
    dmsrmlog_error("ManagedNodeRccp::getFirstRcpMatchSlctStr", e.e);
    return nullptr;
  }
}

ManagedNodeRcp* ManagedNodeRccp::getRcpByHostname(const char* host) {
  if (!host || !*host) return nullptr;
  return getFirstRcpMatchSlctStr(("Hostname == " + quoted(host)).c_str());
}

ManagedNodeRcp* ManagedNodeRccp::getRcpByUniversalId(uint64_t id) {
  if (id == 0) return nullptr;
  char sel[64];
  std::snprintf(sel, sizeof sel, "UniversalId==0x%016llx", (unsigned long long)id);
  return getFirstRcpMatchSlctStr(sel);
}

int ManagedNodeRccp::hostnameExists(const char* host, cu_error_t** error) {
  if (!host) return 0;
  if (!*host) {
    if (error) *error = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_035, "hostnameExists", nullptr);
    return -1;
  }
  ManagedNodeRcp* r = getRcpByHostname(host);
  if (!r) return 0;
  r->unreserve();
  return 1;
}

int ManagedNodeRccp::universalIdExists(uint64_t id, cu_error_t**) {
  ManagedNodeRcp* r = getRcpByUniversalId(id);
  if (!r) return 0;
  r->unreserve();
  return 1;
}

ManagedNodeRcp* ManagedNodeRccp::hostExists(const char* host, uint64_t id, cu_error_t** error) {
  ManagedNodeRcp* byId = getRcpByUniversalId(id);
  ManagedNodeRcp* byName = getRcpByHostname(host);
  if (byId) {
    char* name = byId->getHostName();
    bool same = name && host && std::strcmp(name, host) == 0;
    std::free(name);
    if (same || !byName) {
      if (byName && byName != byId) byName->unreserve();
      if (byName == byId && byName) byName->unreserve();  // reserved twice
      return byId;
    }
    if (byName == byId) {
      byName->unreserve();
      return byId;
    }
    byId->unreserve();
    byName->unreserve();
    *error = pkg_error(DMS_E_TWO_NODES, DMSMSG_2655_033, "hostExists", nullptr);
    return nullptr;
  }
  return byName;
}

int ManagedNodeRccp::isAllowMngReq(const char* host, uint64_t id, cu_error_t** error) {
  ManagedNodeRcp* r = hostExists(host, id, error);
  if (*error) return 127;
  if (!r) return 0;
  uint32_t f = r->getAllowManageReqFlag();
  r->unreserve();
  return f == 1 ? 2 : 1;
}

std::vector<qk_resource_handle_t> ManagedNodeRccp::getAllRsrcHandles() {
  std::vector<qk_resource_handle_t> out;
  try {
    unsigned rows = resourceTable_->select();
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{};
      resourceTable_->getRowValuesV(r, 1, "ResourceHandle", &h);
      if (h.ptr_rsrc_handle) out.push_back(*h.ptr_rsrc_handle);
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
  } catch (...) {
    Err e{RMMapCurrentExceptionToError()};
    dmsrmlog_error("ManagedNodeRccp::getAllRsrcHandles", e.e);
  }
  resourceTable_->freeSelection();
  return out;
}

qk_value_t ManagedNodeRccp::selectStrMembers(const char* selection) {
  qk_value_t out{};
  if (!selection || !*selection) return out;
  std::string sel = std::strcmp(selection, "*") == 0 ? "Hostname?=\"*\"" : selection;
  const char* cols[] = {"Hostname"};
  RMBaseTable* view = resourceTable_->openView(cols, 1, sel.c_str());
  try {
    unsigned rows = view->select();
    if (rows > 0) {
      out.ptr_array = cu_new_array_1(QK_CHAR_PTR_ARRAY, rows);
      for (unsigned r = 0; r < rows; ++r) {
        qk_value_t h{};
        view->getRowValuesV(r, 1, "Hostname", &h);
        out.ptr_array->elements[r].ptr_char = h.ptr_char ? h.ptr_char : strdup("");
      }
    }
    view->freeSelection();
  } catch (...) {
    getRmcp()->getTree()->closeTable(view);
    throw;
  }
  getRmcp()->getTree()->closeTable(view);
  return out;
}

// ---- the node table of qord -----------------------------------------------------------------
int ManagedNodeRccp::sendAllManagedNodesQORD() {
  DiApi& di = diApi();
  di_table_t table = nullptr;
  int result = 0;
  unsigned rows = 0;
  try {
    rows = resourceTable_->select();
  } catch (...) {
    Err e{RMMapCurrentExceptionToError()};
    dmsrmlog_error("ManagedNodeRccp::sendAllManagedNodesQORD", e.e);
    return 0;
  }
  std::lock_guard<std::mutex> g(rmcp()->diMutex);
  int rc = di.init_table(DI_TABLE_COMPLETE, &table);
  if (rc == 0) rc = di.mn_null_table(table);
  if (rc != 0) {
    dmsrminfo_trace("sendAllManagedNodesQORD: di rc %d", rc);
    resourceTable_->freeSelection();
    di.free_table(table);
    return rc;
  }
  try {
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t host{}, uid{};
      resourceTable_->getRowValuesV(r, 2, "Hostname", &host, "UniversalId", &uid);
      if (uid.val_uint64 != 0 && host.ptr_char) {
        HostIdList l;
        NodeQORIface::getNameAndIpAddrList(host.ptr_char, &l);
        if (l.numHostNames == 0 || l.numIpAddrs == 0)
          dmsrminfo_trace("sendAllManagedNodesQORD: host name or address of %s not valid",
                          host.ptr_char);
        else if ((rc = di.mn_table_entry(table, uid.val_uint64, host.ptr_char, l.hostNames,
                                         l.numHostNames, l.ipAddrs, l.numIpAddrs)) != 0)
          dmsrminfo_trace("sendAllManagedNodesQORD: entry rc %d", rc);
        NodeQORIface::freeHostIdsContent(l);
      }
      cu_free_value_1(QK_CHAR_PTR, &host);
    }
    resourceTable_->freeSelection();
  } catch (...) {
    resourceTable_->freeSelection();
    di.free_table(table);
    Err e{RMMapCurrentExceptionToError()};
    dmsrmlog_error("ManagedNodeRccp::sendAllManagedNodesQORD", e.e);
    return 0;
  }
  rc = di.refresh_table(table);
  if (rc != 0 && rc != DI_QORD_DOWN) {
    dmsrminfo_trace("sendAllManagedNodesQORD: refresh rc %d", rc);
    result = rc;
  }
  di.free_table(table);
  return result;
}

int ManagedNodeRccp::updateQORNodeInfo(di_table_op_t op, uint64_t id, const char* host,
                                       char** names, unsigned nNames, char** addrs,
                                       unsigned nAddrs) {
  DiApi& di = diApi();
  std::lock_guard<std::mutex> g(rmcp()->diMutex);
  di_table_t t = nullptr;
  int rc = di.init_table(op, &t);
  if (rc != 0) {
    dmsrminfo_trace("updateQORNodeInfo: di_init_table rc %d", rc);
    return rc;
  }
  rc = di.mn_table_entry(t, id, host, names, nNames, addrs, nAddrs);
  if (rc == 0) {
    rc = di.refresh_table(t);
    if (rc == DI_QORD_DOWN) rc = 0;
  }
  if (rc != 0) dmsrminfo_trace("updateQORNodeInfo: rc %d", rc);
  di.free_table(t);
  return rc;
}

static int pushNode(ManagedNodeRccp* c, uint64_t id, const char* host) {
  HostIdList l;
  NodeQORIface::getNameAndIpAddrList(host, &l);
  if (l.numHostNames == 0 || l.numIpAddrs == 0) {
    dmsrminfo_trace("addNodeQORD: %s has no names or addresses", host ? host : "");
    NodeQORIface::freeHostIdsContent(l);
    return -1;
  }
  int rc = c->updateQORNodeInfo(DI_TABLE_ADD, id, host, l.hostNames, l.numHostNames, l.ipAddrs,
                                l.numIpAddrs);
  NodeQORIface::freeHostIdsContent(l);
  // qord now has a managed node: a ConfigChanged registration it refused before can be made.
  if (rc == 0) c->scheduleMgmtSvrEventReg();
  return rc;
}

int ManagedNodeRccp::addNodeQORD(const char* host) {
  ManagedNodeRcp* r = getRcpByHostname(host);
  if (!r) return -1;
  uint64_t id = r->getHostUniversalId();
  r->unreserve();
  if (id == 0) return 0;
  return pushNode(this, id, host);
}

int ManagedNodeRccp::removeNodeQORD(const char* host) {
  dmsrminfo_trace("removeNodeQORD %s", host ? host : "");
  ManagedNodeRcp* r = getRcpByHostname(host);
  if (!r) return 0;
  uint64_t id = r->getHostUniversalId();
  r->unreserve();
  if (id == 0) return 0;
  return updateQORNodeInfo(DI_TABLE_REMOVE, id, nullptr, nullptr, 0, nullptr, 0);
}

int ManagedNodeRccp::updateNodeQORD(const char* oldHost, uint64_t oldId, const char* newHost,
                                    uint64_t newId) {
  if (newId == oldId) {
    if (!newHost || (oldHost && std::strcmp(newHost, oldHost) == 0) || oldId == 0) return 0;
    updateQORNodeInfo(DI_TABLE_REMOVE, oldId, nullptr, nullptr, 0, nullptr, 0);
    return pushNode(this, oldId, newHost);
  }
  int rc = 0;
  if (oldId != 0) rc = updateQORNodeInfo(DI_TABLE_REMOVE, oldId, nullptr, nullptr, 0, nullptr, 0);
  if (newId == 0) return rc;
  return pushNode(this, newId, newHost ? newHost : oldHost);
}

// ---- schedules --------------------------------------------------------------------------------
void ManagedNodeRccp::cancelTableSync() {
  if (tableSyncOp && schedule) schedule->removeOperation(tableSyncOp);
  tableSyncOp = nullptr;
}

void ManagedNodeRccp::scheduleTableSync() {
  if (!schedule) return;
  int delay = dmsCtrl ? dmsCtrl->getRegSyncDelay() : 1;
  dmsrminfo_trace("Delay Value %d", delay);
  struct timespec due = dueIn(unsigned(delay > 0 ? delay : 1));
  tableSyncOp = schedule->addOperation("TableSync", &tableSync, this, &due);
}

void ManagedNodeRccp::tableSync(void* arg) {
  if (!arg) return;
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  lockRccp l(c);
  try {
    c->resourceTable_->sync();
  } catch (...) {
    Err e{RMMapCurrentExceptionToError()};
    dmsrmlog_error("ManagedNodeRccp::tableSync", e.e);
  }
  c->tableSyncOp = nullptr;
}

void ManagedNodeRccp::scheduleDQORUpdate() {
  if (!schedule) return;
  struct timespec due = dueIn(20);
  initDQOROp = schedule->addOperation("InitDQORInfo", &initializeDistributedQORInfo, this, &due);
}

void ManagedNodeRccp::scheduleLocalQOREventReg(unsigned seconds) {
  if (!schedule) return;
  struct timespec due = dueIn(seconds);
  schedule->addOperation("PowerStatusEventReg", &regLocalQOREvent, this, &due);
}

void ManagedNodeRccp::schedulePowerStatusUpdates() {
  if (!powerSchedule) return;
  struct timespec due = dueIn(powerStatusInterval * 60);
  powerSchedule->addOperation("NodePowerStatusUpdate", &nodePowerStatusUpdate, this, &due);
}

void ManagedNodeRccp::nodePowerStatusUpdate(void* arg) {
  if (!arg) return;
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  if (c->onTOLMA) c->partitionStatus.updateStatus();
  c->schedulePowerStatusUpdates();
}

// ---- distributed set-up and events -------------------------------------------------------------
void ManagedNodeRccp::initializeDistributedQORInfo(void* arg) {
  if (!arg) return;
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  lockRccp l(c);
  if (c->stopping_) return;
  int rc = diApi().set_dd();
  if (rc != 0 && rc != DI_QORD_DOWN) {
    dmsrminfo_trace("Unable to set QOR subsystem as a distinguished daemon. Return code is %d.",
                    rc);
    c->scheduleDQORUpdate();
    return;
  }
  if (c->sendAllManagedNodesQORD() != 0) {
    c->scheduleDQORUpdate();
    return;
  }
  vk_session_t s = nullptr;
  if (c->nodeQORIface->startDistributedSession(nullptr, &s) != 0) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    if (pTrace && pTrace->isOn(0))
      pTrace->recordError(uint32_t(-1), "initializeDistributedQORInfo", __LINE__, __FILE__, e);
    cu_rel_error_1(e);
    c->dmSession = nullptr;
    c->scheduleDQORUpdate();
    return;
  }
  c->dmSession = s;
  c->dmEventReg = 0;
  // qord refuses the registration while no managed node is configured. The set-up goes on
  // without it (the callback thread still watches the session), and the registration is made
  // again as soon as a node is handed to qord.
  c->registerMgmtSvrEvents("initializeDistributedQORInfo");
  c->createQORCBThread();
  if (NodeGroupRccp* g = c->nodeGroups()) {
    lockRccp lg(g);
    g->sendAllNodeGroupsQORD();
  }
}

bool ManagedNodeRccp::registerMgmtSvrEvents(const char* fn) {
  vk_session_t s = dmSession.load();
  if (!s || dmEventReg != 0) return dmEventReg != 0;
  uint32_t reg = 0;
  int rc = nodeQORIface->regForMgmtSvrConfigChngEvnt(s, &mgmtSvrCfgChngEvntCB, this, &reg);
  if (rc == 0 && reg != 0) {
    dmEventReg = reg;
    dmsrminfo_trace("%s: ConfigChanged registered, id %u", fn, unsigned(reg));
    return true;
  }
  // The reason is in the log. A session that failed under the call is seen by its callback
  // thread, which sets everything up again.
  dmsrminfo_trace("%s: ConfigChanged not registered (rc %d)", fn, rc);
  return false;
}

void ManagedNodeRccp::scheduleMgmtSvrEventReg() {
  if (!schedule || dmEventReg != 0 || !dmSession.load()) return;
  if (mgmtSvrEventRegDue_.exchange(true)) return;  // one is due already
  struct timespec due = dueIn(0);
  schedule->addOperation("MgmtSvrEventReg", &regMgmtSvrEvents, this, &due);
}

void ManagedNodeRccp::regMgmtSvrEvents(void* arg) {
  if (!arg) return;
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  lockRccp l(c);
  c->mgmtSvrEventRegDue_ = false;
  if (c->stopping_) return;
  c->registerMgmtSvrEvents("regMgmtSvrEvents");
}

void ManagedNodeRccp::callbackThreadStarted() {
  std::lock_guard<std::mutex> g(cbMutex_);
  ++cbThreads_;
}

void ManagedNodeRccp::callbackThreadEnded() {
  // The last touch of this object by the thread: the destructor may go on once it is done.
  std::lock_guard<std::mutex> g(cbMutex_);
  --cbThreads_;
  cbCv_.notify_all();
}

void ManagedNodeRccp::createQORCBThread() {
  callbackThreadStarted();
  std::thread([this] {
    vk_session_t s = dmSession.load();
    if (s) {
      int rc = vk_dispatch_1(s, VK_DISPATCH_BLOCK);
      dmsrminfo_trace("QORCBThread: vk_dispatch rc %d", rc);
      if (rc == VK_ECONNLOST) {  // ended by this daemon
        dmEventReg = 0;
      } else {
        // Under the class lock: a registration made again on this session holds it while it
        // uses the session.
        lockRccp l(this);
        if (dmSession.compare_exchange_strong(s, nullptr)) vk_end_session_1(s);
        dmEventReg = 0;
        if (!stopping_) scheduleDQORUpdate();
      }
    }
    callbackThreadEnded();
  }).detach();
}

void ManagedNodeRccp::regLocalQOREvent(void* arg) {
  if (!arg) return;
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  lockRccp l(c);
  if (c->stopping_) return;
  vk_session_t s = nullptr;
  if (c->nodeQORIface->startLocalSession(nullptr, &s) != 0) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    cu_rel_error_1(e);
    c->scheduleLocalQOREventReg(30);
    return;
  }
  vk_reg_event_rsp_t* rsp = nullptr;
  const char* attrs[] = {"Hostname"};
  int rc =
      vk_reg_event_select_bp_2(s, &rsp, VK_REG_OPTS_IMMED_EVAL, "ZOV.NodeHwCtrl", nullptr, attrs, 1,
                               "PowerStatus!=PowerStatus@P", nullptr, &powerStatusEventCB, c);
  bool ok = rc == 0 && rsp && rsp[0].vk_error.vk_errnum == 0;
  if (ok) {
    c->localEventReg = rsp[0].vk_reg_id;
    dmsrminfo_trace("ManagedNodeRccp::regLocalQOREvent: Registration Successful");
  } else {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    dmsrmlog_error("ManagedNodeRccp::regLocalQOREvent", e);
    cu_rel_error_1(e);
    c->localEventReg = 0;
  }
  vk_free_response_1(rsp);
  if (!ok) {
    vk_end_session_1(s);
    c->scheduleLocalQOREventReg(30);
    return;
  }
  c->localSession = s;
  c->createLocalQORCBThread();
}

void ManagedNodeRccp::createLocalQORCBThread() {
  callbackThreadStarted();
  std::thread([this] {
    vk_session_t s = localSession.load();
    if (s) {
      int rc = vk_dispatch_1(s, VK_DISPATCH_BLOCK);
      dmsrminfo_trace("LocalQORCBThread: vk_dispatch rc %d", rc);
      if (rc == VK_ECONNLOST) {
        localEventReg = 0;
      } else {
        if (localSession.compare_exchange_strong(s, nullptr)) vk_end_session_1(s);
        localEventReg = 0;
        lockRccp l(this);
        if (!stopping_) scheduleLocalQOREventReg(30);
      }
    }
    callbackThreadEnded();
  }).detach();
}

static const vk_attribute_t* attrNamed(const vk_event_2_t* e, const char* name) {
  for (uint32_t i = 0; i < e->vk_attr_count; ++i)
    if (e->vk_attrs[i].vk_at_name && std::strcmp(e->vk_attrs[i].vk_at_name, name) == 0)
      return &e->vk_attrs[i];
  return nullptr;
}

void ManagedNodeRccp::mgmtSvrCfgChngEvntCB(vk_session_t, vk_event_2_t* e, void* arg) {
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  {
    lockRccp l(c);
    const char* node = e->vk_node_name;
    dmsrminfo_trace("mgmtSvrCfgChngEvntCB: Event on %s", node ? node : "(none)");
    bool undefined = false;
    int err = e->vk_error.vk_errnum;
    if (err == 0) {
      if (e->vk_event_flags & VK_EVENT_UNASSIGN)
        undefined = true;
      else
        c->setHeartbeat(node, 1);
    } else if (err == qorp::kErrRsrcUndefined) {
      undefined = true;
    } else if (err == qorp::kErrNodeLeft) {
      c->setHeartbeat(node, 0);
    }
    if (undefined) {
      const vk_attribute_t* h = attrNamed(e, "Hostname");
      if (h && h->vk_at_dtype == QK_CHAR_PTR && h->vk_at_value.ptr_char && *h->vk_at_value.ptr_char)
        c->rsrcUndefCB(node, h->vk_at_value.ptr_char);
    }
  }
  vk_free_response_1(e);
}

void ManagedNodeRccp::powerStatusEventCB(vk_session_t, vk_event_2_t* e, void* arg) {
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  {
    lockRccp l(c);
    int err = e->vk_error.vk_errnum;
    const vk_attribute_t* h = attrNamed(e, "Hostname");
    const char* host = h && h->vk_at_dtype == QK_CHAR_PTR ? h->vk_at_value.ptr_char : nullptr;
    if (err == 0) {
      const vk_attribute_t* p = attrNamed(e, "PowerStatus");
      if (p && host) c->setPowerStatus(host, p->vk_at_value.val_uint32);
    } else if (err == qorp::kErrRsrcStale || err == qorp::kErrRmNotAvailable ||
               err == qorp::kErrRmEnded || err == qorp::kErrRmNoResponse ||
               err == qorp::kErrPermission) {
      if (host) c->setPowerStatus(host, 127);
    }
  }
  vk_free_response_1(e);
}

std::string ManagedNodeRccp::expectedServerName(ManagedNodeRcp* rcp) {
  qk_value_t ms = rcp->getAttrValue(mn::kManagementServer);
  std::string s;
  if (ms.ptr_char && *ms.ptr_char) {
    s = ms.ptr_char;
  } else {
    char* p = NodeQORIface::getPrimaryHostname(nullptr);
    s = p ? p : "";
    std::free(p);
  }
  cu_free_value_1(QK_CHAR_PTR, &ms);
  return s;
}

void ManagedNodeRccp::rsrcUndefCB(const char* host, const char* serverName) {
  lockRccp l(this);
  ManagedNodeRcp* rcp = getRcpByHostname(host);
  if (!rcp) return;
  std::string expected = expectedServerName(rcp);
  if (!serverName || expected != serverName) {
    rcp->unreserve();
    return;
  }
  qk_resource_handle_t h = *rcp->getResourceHandle();
  if (dmsCtrl && dmsCtrl->isRunningOnVRESK()) {
    rcp->unreserve();
    removeResource(h, 0);
    return;
  }
  setHeartbeat(host, 127);
  cancelTableSync();
  uint64_t uid = rcp->getHostUniversalId();
  qk_value_t key{};
  key.ptr_rsrc_handle = &h;
  try {
    if (uid != 0) {
      updateQORNodeInfo(DI_TABLE_REMOVE, uid, nullptr, nullptr, 0, nullptr, 0);
      qk_value_t zero{};
      resourceTable_->setValueByKey(key, QK_RSRC_HANDLE_PTR, "UniversalId", QK_UINT64, zero);
      rcp->attrValChngNotification(zero, mn::kUniversalId);
    }
    qk_value_t mode{};
    mode.ptr_char = const_cast<char*>("PreManaged");
    resourceTable_->setValueByKey(key, QK_RSRC_HANDLE_PTR, "Mode", QK_CHAR_PTR, mode);
    rcp->attrValChngNotification(mode, mn::kMode);
  } catch (...) {
    Err e{RMMapCurrentExceptionToError()};
    dmsrmlog_error("ManagedNodeRccp::rsrcUndefCB", e.e);
  }
  if (NodeGroupRccp* g = nodeGroups()) g->nodeAttrChangeCB();
  scheduleTableSync();
  rcp->unreserve();
}

void ManagedNodeRccp::setHeartbeat(const char* host, unsigned status) {
  if (!host) return;
  ManagedNodeRcp* r = getRcpByHostname(host);
  if (!r) return;
  r->setHeartbeat(status);
  bool remove = onTOLMA && status == 0 && r->getPowerStatus() == 0;
  qk_resource_handle_t h = *r->getResourceHandle();
  r->unreserve();
  if (remove) removeResource(h, 0);
}

void ManagedNodeRccp::setPowerStatus(const char* host, unsigned status) {
  ManagedNodeRcp* r = getRcpByHostname(host);
  if (!r) return;
  r->setPowerStatus(status);
  r->unreserve();
}

static void setOne(ManagedNodeRccp* c, const char* host, int id, qk_data_type_t type,
                   qk_value_t value, bool onlyWhenAllowed, const char* fn) {
  lockRccp l(c);
  ManagedNodeRcp* r = c->getRcpByHostname(host);
  if (!r) return;
  try {
    if (!onlyWhenAllowed || r->getAllowManageReqFlag() == 1) {
      c->cancelTableSync();
      qk_value_t key{};
      key.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(r->getResourceHandle());
      c->table()->setValueByKey(key, QK_RSRC_HANDLE_PTR, mn::persResAttrs[id].name, type, value);
      r->attrValChngNotification(value, id);
      if (NodeGroupRccp* g = c->nodeGroups()) g->nodeAttrChangeCB();
    }
  } catch (...) {
    Err e{RMMapCurrentExceptionToError()};
    dmsrmlog_error(fn, e.e);
  }
  c->scheduleTableSync();
  r->unreserve();
}

void ManagedNodeRccp::resetAllowManageReqAttr(const char* host) {
  qk_value_t v{};
  setOne(this, host, mn::kAllowManageRequest, QK_UINT32, v, true,
         "ManagedNodeRccp::resetAllowManageReqAttr");
}

void ManagedNodeRccp::reqNodeMgmtSuccCB(const char* host) {
  qk_value_t v{};
  v.ptr_char = const_cast<char*>("Managed");
  setOne(this, host, mn::kMode, QK_CHAR_PTR, v, false, "ManagedNodeRccp::reqNodeMgmtSuccCB");
}

// ---- partitions -----------------------------------------------------------------------------
strent* ManagedNodeRccp::readHostList() {
  strent* list = nullptr;
  unsigned rows = resourceTable_->select();
  for (unsigned r = 0; r < rows; ++r) {
    qk_value_t host{};
    resourceTable_->getRowValuesV(r, 1, "Hostname", &host);
    strent* e = createstrent(host.ptr_char ? host.ptr_char : "");
    cu_free_value_1(QK_CHAR_PTR, &host);
    if (!e) {
      resourceTable_->freeSelection();
      freestrlst(list);
      throw RMOperError("ManagedNodeRccp::readHostList", __LINE__, __FILE__, "malloc", ENOMEM);
    }
    if (list)
      addstrtolst(list, e);
    else
      list = e;
  }
  resourceTable_->freeSelection();
  return list;
}

PartitionEntry* ManagedNodeRccp::getPartitionInfo() {
  PartitionEntry *head = nullptr, *tail = nullptr;
  unsigned rows = resourceTable_->select();
  for (unsigned r = 0; r < rows; ++r) {
    qk_value_t h{}, m{}, s{}, p{};
    resourceTable_->getRowValuesV(r, 4, "Hostname", &h, "HWModel", &m, "HWSerialNum", &s,
                                  "PartitionID", &p);
    if (h.ptr_char && m.ptr_char && s.ptr_char && p.ptr_char) {
      auto* e = static_cast<PartitionEntry*>(std::calloc(1, sizeof(PartitionEntry)));
      if (e) {
        e->hostname = strdup(h.ptr_char);
        e->key = strdup(partitionKey(p.ptr_char, m.ptr_char, s.ptr_char).c_str());
        e->status = 127;
        (tail ? tail->next : head) = e;
        tail = e;
      }
    }
    for (qk_value_t* v : {&h, &m, &s, &p}) cu_free_value_1(QK_CHAR_PTR, v);
  }
  resourceTable_->freeSelection();
  return head;
}

void ManagedNodeRccp::PartitionStatusChangeCB(void* arg, strent* hosts) {
  dmsrminfo_trace("TOLMA:In PartitionStatusChangeCB");
  static_cast<ManagedNodeRccp*>(arg)->PowerStatusChangeCB(hosts);
}

void ManagedNodeRccp::PowerStatusChangeCB(strent* hosts) {
  lockRccp l(this);
  for (strent* h = hosts; h; h = h->next) {
    ManagedNodeRcp* r = getRcpByHostname(h->str);
    if (!r) continue;
    int id = 2;
    r->reportDynAttributeValues(&id, 1, nullptr);
    r->unreserve();
  }
}

void ManagedNodeRccp::PartitionDeleteCB(void* arg, char* host) {
  auto* c = static_cast<ManagedNodeRccp*>(arg);
  lockRccp l(c);
  dmsrminfo_trace("TOLMA In PartitionDeleteCB, changedHost is %s", host ? host : "");
  ManagedNodeRcp* r = c->getRcpByHostname(host);
  if (!r) return;
  bool alive = r->getStatus() == 1;
  qk_resource_handle_t h = *r->getResourceHandle();
  r->unreserve();
  if (!alive) c->removeResource(h, 0);
}

}  // namespace dmsrm
