// One managed node: its attributes, their checks and side effects, its dynamic attributes and
// the SyncData exchange with the node's qord.
#include <cstdlib>
#include <cstring>

#include "rm/dms/common/hostnames.h"
#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

ManagedNodeRcp::ManagedNodeRcp(const qk_resource_handle_t* h, ManagedNodeRccp* c, unsigned variety)
    : RMRcp(h, c, variety) {}

qk_value_t ManagedNodeRcp::getAttrValue(int id) {
  qk_value_t key{};
  key.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(getResourceHandle());
  return mn()->table()->getValueByKey(key, QK_RSRC_HANDLE_PTR, mn::persResAttrs[id].name);
}

static char* textOf(qk_value_t v) {
  char* t = v.ptr_char ? strdup(v.ptr_char) : nullptr;
  cu_free_value_1(QK_CHAR_PTR, &v);
  return t;
}
char* ManagedNodeRcp::getHostName() { return textOf(getAttrValue(mn::kHostname)); }
char* ManagedNodeRcp::getMode() { return textOf(getAttrValue(mn::kMode)); }
uint64_t ManagedNodeRcp::getHostUniversalId() { return getAttrValue(mn::kUniversalId).val_uint64; }
uint32_t ManagedNodeRcp::getAllowManageReqFlag() {
  return getAttrValue(mn::kAllowManageRequest).val_uint32;
}

uint32_t ManagedNodeRcp::getPowerStatus() {
  char* host = getHostName();
  if (!host) return 127;
  uint32_t s = mn()->onTOLMA ? uint32_t(mn()->partitionStatus.getHostStatus(host)) : powerStatus_;
  std::free(host);
  return s;
}

void ManagedNodeRcp::setHeartbeat(unsigned s) {
  if (s == status_) return;
  status_ = s;
  int id = 1;
  reportDynAttributeValues(&id, 1, nullptr);
}

void ManagedNodeRcp::setPowerStatus(unsigned s) {
  if (s == powerStatus_) return;
  powerStatus_ = s;
  int id = 2;
  reportDynAttributeValues(&id, 1, nullptr);
}

void ManagedNodeRcp::addPartitionEntry() {
  qk_value_t h = getAttrValue(mn::kHostname), m = getAttrValue(mn::kHWModel),
             s = getAttrValue(mn::kHWSerialNum), p = getAttrValue(mn::kPartitionID);
  if (h.ptr_char && m.ptr_char && s.ptr_char && p.ptr_char) {
    std::string key = std::string(p.ptr_char) + "*" + m.ptr_char + "*" + s.ptr_char;
    if (key.size() > 127) key.resize(127);
    mn()->partitionStatus.addHost(h.ptr_char, key.c_str());
    int id = 2;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  for (qk_value_t* v : {&h, &m, &s, &p}) cu_free_value_1(QK_CHAR_PTR, v);
}

void ManagedNodeRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* r) {
  std::vector<rm_attribute_value> v;
  bool met[5] = {};
  qk_array_t* changed = nullptr;
  char* mode = nullptr;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id > 4 || met[id] || !testMonitoringFlag(id)) continue;
    met[id] = true;
    rm_attribute_value a{id, QK_UINT32, {}};
    switch (id) {
      case 0:
        a.rm_value.val_uint32 = configChanged_;
        break;
      case 1:
        a.rm_value.val_uint32 = status_;
        break;
      case 2:
        a.rm_value.val_uint32 = getPowerStatus();
        break;
      case 3:
        changed = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(changedAttrs_.size()));
        for (size_t k = 0; k < changedAttrs_.size(); ++k)
          changed->elements[k].ptr_char = const_cast<char*>(changedAttrs_[k].c_str());
        a.rm_data_type = QK_CHAR_PTR_ARRAY;
        a.rm_value.ptr_array = changed;
        break;
      case 4:
        mode = getMode();
        a.rm_data_type = QK_CHAR_PTR;
        a.rm_value.ptr_char = mode ? mode : const_cast<char*>("");
        break;
    }
    v.push_back(a);
  }
  if (!v.empty()) {
    if (r)
      r->addValues(v.data(), unsigned(v.size()));
    else
      notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
  }
  std::free(changed);  // its texts are borrowed
  std::free(mode);
}

void ManagedNodeRcp::changeReport(const std::vector<int>& ids, bool modeChanged) {
  int id;
  if (testMonitoringFlag(0)) {
    configChanged_ = 1;
    id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
    configChanged_ = 0;
  }
  if (testMonitoringFlag(3)) {
    for (int i : ids) changedAttrs_.push_back(mn::persResAttrs[i].name);
    id = 3;
    reportDynAttributeValues(&id, 1, nullptr);
    changedAttrs_.clear();
  }
  if (modeChanged && testMonitoringFlag(4)) {
    id = 4;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

void ManagedNodeRcp::attrValChngNotification(qk_value_t value, int id) {
  if (testNotificationFlag(id)) {
    rm_attribute_value v{id, mn::persResAttrs[id].dataType, value};
    notifyPersistentResourceAttrsModified(&v, 1);
  }
  changeReport({id}, id == mn::kMode);
}

int ManagedNodeRcp::applyValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                unsigned n, cu_error_t** error) {
  const char* fn = response ? "setAttributeValues" : "updateAttributeValues";
  ManagedNodeRccp* cls = mn();
  bool seen[mn::kCount] = {};
  std::vector<RMColumn> cols;
  std::vector<int> applied;
  std::vector<rm_attribute_value> notify;
  bool modeChanged = false, renewPartition = false, hasHost = false, hasId = false;
  std::string newHost;
  uint64_t newId = 0;
  std::vector<RMColumn> stored;
  if (!response) {  // the stored values of the attributes given, in one read
    for (unsigned i = 0; i < n; ++i) {
      int id = values[i].rm_attribute_id;
      if (id >= 0 && id < mn::kCount)
        stored.push_back({mn::persResAttrs[id].name, mn::persResAttrs[id].dataType, {}});
    }
    try {
      if (!stored.empty())
        cls->table()->getValuesByKey(getResourceHandle(), stored.data(), unsigned(stored.size()));
    } catch (...) {
      *error = RMMapCurrentExceptionToError();
      return -1;
    }
  }
  auto freeStored = [&] {
    for (auto& c : stored) cu_free_value_1(c.type, &c.value);
  };
  char* oldHost = getHostName();
  uint64_t oldId = getHostUniversalId();
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    cu_error_t* e = nullptr;
    if (id < 0 || id >= mn::kCount)
      e = pkg_common_error(RM_ERR_BAD_ATTR_CLASS, fn, nullptr);
    else if (seen[id])
      e = pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, fn, nullptr, mn::persResAttrs[id].name);
    else if (mn::persResAttrs[id].properties & RM_PROP_READ_ONLY)
      e = pkg_common_error(RM_ERR_READ_ONLY, fn, nullptr);
    else if (v.rm_data_type != mn::persResAttrs[id].dataType)
      e = pkg_common_error(RM_ERR_BAD_TYPE_COMMON, fn, nullptr);
    else if (id == mn::kHostname) {
      const char* t = v.rm_value.ptr_char;
      if (!t || !*t) {
        e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_035, fn, nullptr);
      } else if (!(oldHost && std::strcmp(oldHost, t) == 0)) {
        if (cls->hostnameExists(t, &e) == 1)
          e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_006, fn, nullptr, t);
        if (!e) hasHost = true, newHost = t, renewPartition = true;
      }
    } else if (id == mn::kUniversalId) {
      if (v.rm_value.val_uint64 != oldId && cls->universalIdExists(v.rm_value.val_uint64, nullptr))
        e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_032, fn, nullptr);
      else
        hasId = true, newId = v.rm_value.val_uint64;
    } else if (id == mn::kAllowManageRequest && v.rm_value.val_uint32 > 1) {
      e = pkg_error(DMS_E_FAILED, DMSMSG_2655_055, fn, nullptr);
    }
    if (!e && (id == mn::kHWType || id == mn::kHWModel || id == mn::kHWSerialNum ||
               id == mn::kPartitionID))
      renewPartition = true;
    if (e) {
      if (response) {
        response->addResult(id, e);
        cu_rel_error_1(e);
        continue;
      }
      *error = e;
      std::free(oldHost);
      freeStored();
      return -1;
    }
    seen[id] = true;
    if (!response && v.rm_data_type == QK_CHAR_PTR) {
      bool same = false;
      for (auto& c : stored)
        if (std::strcmp(c.name, mn::persResAttrs[id].name) == 0)
          same = c.value.ptr_char && v.rm_value.ptr_char &&
                 std::strcmp(c.value.ptr_char, v.rm_value.ptr_char) == 0;
      if (same) {
        dmsrminfo_trace("Not updating id %d, No value change\n", id);
        continue;
      }
    }
    if (id == mn::kMode) modeChanged = true;
    cols.push_back({mn::persResAttrs[id].name, v.rm_data_type, v.rm_value});
    applied.push_back(id);
    if (testNotificationFlag(id)) notify.push_back(v);
    if (id == mn::kHostname && hasHost) {
      seen[mn::kName] = true;
      cols.push_back({"Name", QK_CHAR_PTR, v.rm_value});
      applied.push_back(mn::kName);
      if (testNotificationFlag(mn::kName)) notify.push_back({mn::kName, QK_CHAR_PTR, v.rm_value});
    }
  }
  freeStored();
  if (cols.empty()) {
    if (!response) dmsrminfo_trace("No Attributes to be updated\n");
    std::free(oldHost);
    if (response) response->done();
    return 0;
  }
  cu_error_t* e = nullptr;
  int rc = -1;
  try {
    rc = cls->updateResourceData(oldHost, oldId, hasHost ? newHost.c_str() : nullptr,
                                 hasId ? newId : oldId, cols, &e);
  } catch (...) {
    e = RMMapCurrentExceptionToError();
    dmsrmlog_error(
        response ? "ManagedNodeRcp::setAttributeValues" : "ManagedNodeRcp::updateAttributeValues",
        e);
  }
  if (rc != 0) {
    if (response) {
      for (int id : applied)
        if (id != mn::kName || !seen[mn::kHostname] || hasHost) response->addResult(id, e);
      cu_rel_error_1(e);
      response->done();
    } else {
      *error = e;
    }
    std::free(oldHost);
    return -1;
  }
  if (NodeGroupRccp* g = cls->nodeGroups()) {
    if (hasHost)
      g->nodeDelOrChangeCB(oldHost, newHost.c_str());
    else
      g->nodeAttrChangeCB();
  }
  if (cls->onTOLMA && renewPartition) {
    cls->partitionStatus.removeHost(oldHost);
    addPartitionEntry();
  }
  if (response) {
    for (int id : applied) response->addResult(id, nullptr);
    response->done();
  }
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  changeReport(applied, modeChanged);
  std::free(oldHost);
  return 0;
}

void ManagedNodeRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                        unsigned n) {
  lockRcp l(this);
  applyValues(response, values, n, nullptr);
}

int ManagedNodeRcp::updateAttributeValues(rm_attribute_value* values, unsigned n,
                                          cu_error_t** error) {
  lockRcp l(this);
  return applyValues(nullptr, values, n, error);
}

void ManagedNodeRcp::invokeAction(RMActionResponse* response, int action,
                                  qk_structured_data_t* input) {
  if (action == 0) {
    syncData(response, 0, input);
  } else {
    cu_error_t* e = pkg_common_error(RM_ERR_NOT_SUPPORTED, "invokeAction", nullptr);
    response->addError(action, e);
    cu_rel_error_1(e);
  }
  response->done();
}

void ManagedNodeRcp::syncData(RMActionResponse* response, int action, qk_structured_data_t* input) {
  lockRcp l(this);
  auto fail = [&](cu_error_t* e) {
    response->addError(action, e);
    cu_rel_error_1(e);
  };
  if (!input || input->count != 1 || input->elements[0].value.val_uint32 != 0) {
    fail(pkg_error(DMS_E_ACTION_INPUT, DMSMSG_2655_050, "syncData", nullptr));
    return;
  }
  char* node = getHostName();
  std::string server = mn()->expectedServerName(this);
  if (!node || server.empty()) {
    std::free(node);
    fail(pkg_error(DMS_E_FAILED, DMSMSG_2655_060, "syncData", nullptr));
    return;
  }
  DmsCtrlRccp* dc = mn()->dmsCtrl;
  bool vresk = dc && dc->isRunningOnVRESK();
  qk_array_t *primary = nullptr, *route = nullptr;
  int rc = KVOR_COMMON::fetchLocalHostPrimaryHostnames(&primary, 1);
  if (rc != 0) dmsrminfo_trace("syncData::fetchLocalHostPrimaryHostnames rc=%d", rc);
  rc = KVOR_COMMON::fetchConnectivityNames(node, &route, 1);
  if (rc != 0) dmsrminfo_trace("reqNodeMgmt::fetchConnectivityNames rc=%d", rc);
  qk_array_t* empty1 = cu_new_array_1(QK_CHAR_PTR_ARRAY, 0);
  qk_array_t* empty2 = cu_new_array_1(QK_CHAR_PTR_ARRAY, 0);
  char* tm = vresk || !dc ? nullptr : dc->getClusterTM();
  char* sn = vresk || !dc ? nullptr : dc->getClusterSNum();
  qk_structured_data_t* req = cu_new_sd_1(vresk ? 5 : 9);
  unsigned k = 0;
  auto put = [&](qk_data_type_t t, qk_value_t v) {
    req->elements[k].data_type = t;
    req->elements[k].value = v;
    ++k;
  };
  auto i32 = [](int32_t x) {
    qk_value_t v{};
    v.val_int32 = x;
    return v;
  };
  qk_value_t v{};
  v.val_uint32 = 1;
  put(QK_UINT32, v);
  if (!vresk) {
    put(QK_INT32, i32(10));
    v.ptr_char = tm ? tm : const_cast<char*>("");
    put(QK_CHAR_PTR, v);
    put(QK_INT32, i32(11));
    v.ptr_char = sn ? sn : const_cast<char*>("");
    put(QK_CHAR_PTR, v);
  }
  put(QK_INT32, i32(8));
  v.ptr_array = primary ? primary : empty1;
  put(QK_CHAR_PTR_ARRAY, v);
  put(QK_INT32, i32(1000));
  v.ptr_array = route ? route : empty2;
  put(QK_CHAR_PTR_ARRAY, v);
  unsigned count = 0;
  cu_error_t* e = nullptr;
  rm_attribute_value* list =
      mn()->nodeQORIface->syncNodeData(node, server.c_str(), req, &count, &e);
  std::free(req);  // its values are freed below
  std::free(primary);
  std::free(route);
  std::free(empty1);
  std::free(empty2);
  std::free(tm);
  std::free(sn);
  std::free(node);
  if (e) {
    freeAttrValues(list, count);
    fail(e);
    return;
  }
  if (!list || count == 0) {
    freeAttrValues(list, count);
    return;
  }
  if (updateAttributeValues(list, count, &e) != 0) {
    fail(e);
  } else {
    char* host = getHostName();
    qk_structured_data_t* ans = cu_new_sd_1(2);
    ans->elements[0].data_type = QK_UINT32;
    ans->elements[1].data_type = QK_CHAR_PTR;
    ans->elements[1].value.ptr_char = host ? host : const_cast<char*>("");
    response->addResult(action, ans);
    std::free(ans);
    std::free(host);
  }
  freeAttrValues(list, count);
}

}  // namespace dmsrm
