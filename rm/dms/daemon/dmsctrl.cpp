// ZOV.DmsCtrl: the management server's domain-wide settings, one resource.
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

namespace {
// Keeps the domain-wide settings in a single table row and applies changes to them. The class
// constructor creates that row with defaults when the table is empty, otherwise loads it, and then
// tunes the heartbeat from it. The getters read row 0 on each call and fall back to a fixed result
// when the read throws. DmsCtrlRcp::setAttributeValues() checks each value, writes the accepted
// ones together, and afterwards updates the cache, the heartbeat and the monitors.
const char* const kDefRemoteShell = "/usr/bin/ssh";
const char* const kDefClusterTM = "4417-320";
}  // namespace

DmsCtrlRccp::DmsCtrlRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : DmsRccpBase(className, type, rmcp) {
  openTables("/ZOV/DmsCtrl/Class", "/ZOV/DmsCtrl/Resources", persClassAttrs, dc::persResAttrs,
             dc::kCount);
  try {
    unsigned rows = resourceTable_->select();
    // The count is all that is needed here; loadRows() makes a selection of its own.
    resourceTable_->freeSelection();
    if (rows == 0) {
      qk_resource_handle_t h;
      makeResourceHandles(0, 1, 1, &h);
      qk_value_t node{};
      // The row carries this node's id in NodeIDs, the column that rowFilter() tests, so it is
      // found again at the next start.
      node.val_uint64 = getRmcp()->getNodeId();
      qk_array_t* nodes = RMMakeArrayImm(QK_UINT64_ARRAY, 1, &node);
      qk_value_t vh{}, vv{}, vn{}, va{}, vr{}, vt{}, vs{}, vd{}, vf{}, vse{};
      vh.ptr_rsrc_handle = &h;
      vv.val_uint32 = 1;
      vn.ptr_array = nodes;
      va.val_uint32 = 0;
      // The texts are literals and must not be freed; of these values just the NodeIDs array is
      // released below.
      vr.ptr_char = const_cast<char*>(kDefRemoteShell);
      vt.ptr_char = const_cast<char*>(kDefClusterTM);
      // RegSyncDelay 1, Frequency 12 and Sensitivity 8 are also the fallbacks of the getters below
      // and lie within the ranges that setAttributeValues() accepts. Change them together.
      vs.val_uint32 = 1, vd.val_uint32 = 1, vf.val_uint32 = 12, vse.val_uint32 = 8;
      RMColumn cols[] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, vh},
                         {"Variety", QK_UINT32, vv},
                         {"NodeIDs", QK_UINT64_ARRAY, vn},
                         {"AddUnrecognizedNodes", QK_UINT32, va},
                         {"RemoteShell", QK_CHAR_PTR, vr},
                         {"ClusterTM", QK_CHAR_PTR, vt},
                         {"SetupRemoteShell", QK_UINT32, vs},
                         {"RegSyncDelay", QK_UINT32, vd},
                         {"Frequency", QK_UINT32, vf},
                         {"Sensitivity", QK_UINT32, vse}};
      // The count must match the entries of cols. ClusterSNum and MigrationInfo are not given a
      // value here.
      resourceTable_->addRow(cols, 10);
      resourceTable_->sync();
      cu_free_value_1(QK_UINT64_ARRAY, &vn);
      new DmsCtrlRcp(&h, this, 1);
    } else {
      // Called from this constructor and not from the base's, because makeRcp() resolves to this
      // class's version just once the base is constructed.
      loadRows();
    }
    qk_value_t rs = readRow0("RemoteShell", QK_CHAR_PTR);
    // An existing row may hold no remote shell, so the default is stored. The row is addressed by
    // its own handle, read first and freed after the write.
    if (!rs.ptr_char || !*rs.ptr_char) {
      qk_value_t h = readRow0("ResourceHandle", QK_RSRC_HANDLE_PTR);
      qk_value_t v{};
      v.ptr_char = const_cast<char*>(kDefRemoteShell);
      resourceTable_->setValueByKey(h, QK_RSRC_HANDLE_PTR, "RemoteShell", QK_CHAR_PTR, v);
      resourceTable_->sync();
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
    cu_free_value_1(QK_CHAR_PTR, &rs);
    cachedAddUnrecognizedNodes = readRow0("AddUnrecognizedNodes", QK_UINT32);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the tables are closed here.
    closeTables();
    throw;
  }
  // The two getters handle std::exception themselves, so an unreadable setting tunes with its
  // default.
  diApi().tune_heartbeat(getHbFrequency(), getHbSensitivity());
  runningOnVRESK_ = isOnAnVRESK();
}

DmsCtrlRccp::~DmsCtrlRccp() { closeTables(); }

void DmsCtrlRccp::makeRcp(const qk_resource_handle_t* h, unsigned variety) {
  new DmsCtrlRcp(h, this, variety);
}

void DmsCtrlRccp::defineResource(RMDefineResourceResponse* r, qk_structured_data_t*,
                                 rm_attribute_value*, unsigned) {
  // The one resource is made by the constructor, so every request to define another is refused.
  cu_error_t* e = pkg_common_error(RM_ERR_NOT_SUPPORTED, "defineResource", nullptr);
  r->respond(nullptr, e);
  cu_rel_error_1(e);
}

void DmsCtrlRccp::undefineResources(RMUndefineResourcesResponse* r, qk_structured_data_t*,
                                    qk_resource_handle_t* h, unsigned n) {
  cu_error_t* e = pkg_common_error(RM_ERR_NOT_SUPPORTED, "undefineResource", nullptr);
  // One package serves all handles and is therefore released after the loop.
  for (unsigned i = 0; i < n; ++i) r->addResult(&h[i], e);
  cu_rel_error_1(e);
  r->done();
}

qk_value_t DmsCtrlRccp::readRow0(const char* column, qk_data_type_t type) {
  qk_value_t v{};
  (void)type;
  // A pointer value belongs to the caller, who frees it with cu_free_value_1(). The type argument
  // has no influence on the read.
  resourceTable_->getRowValuesV(0, 1, column, &v);
  return v;
}

int DmsCtrlRccp::isOnAnVRESK() {
  FILE* f = std::fopen(qk::path("/opt/tolma/bin/lstolma").c_str(), "r");
  // A file that exists but cannot be opened for reading also counts as 0.
  if (!f) return 0;
  std::fclose(f);
  return 1;
}

// Defines a getter that returns the column of row 0, or the fallback when the read throws a
// std::exception. The text is passed as a trace format, so it must not contain a percent sign.
#define GETTER(fn, column, fallback, text)                \
  int DmsCtrlRccp::fn() {                                 \
    try {                                                 \
      return int(readRow0(column, QK_UINT32).val_uint32); \
    } catch (const std::exception&) {                     \
      dmsrminfo_trace(text);                              \
      return fallback;                                    \
    }                                                     \
  }
GETTER(getRegSyncDelay, "RegSyncDelay", 1, "getRegSyncDelay: Exception thrown.")
GETTER(getHbFrequency, "Frequency", 12, "getHbFrequency: Exception thrown.")
GETTER(getHbSensitivity, "Sensitivity", 8, "getHbSensitivity: Exception thrown.")

int DmsCtrlRccp::isRemoteShellSetupRequired() {
  try {
    // Any stored value other than 1 means no. A failed read gives -1, which a plain truth test
    // would take as yes.
    return readRow0("SetupRemoteShell", QK_UINT32).val_uint32 == 1 ? 1 : 0;
  } catch (const std::exception&) {
    dmsrminfo_trace("isRemoteShellSetupRequired: Exception thrown.");
    return -1;
  }
}

static char* textCopy(qk_value_t& v) {
  // The result is malloc'd and belongs to the caller; a null column becomes an empty string.
  char* t = strdup(v.ptr_char ? v.ptr_char : "");
  cu_free_value_1(QK_CHAR_PTR, &v);
  return t;
}

char* DmsCtrlRccp::getClusterTM() {
  try {
    qk_value_t v = readRow0("ClusterTM", QK_CHAR_PTR);
    return textCopy(v);
  } catch (const std::exception&) {
    dmsrminfo_trace("getClusterTM: Exception thrown.");
    // Also on the heap, so the caller can free() the result in either case.
    return strdup("");
  }
}

char* DmsCtrlRccp::getClusterSNum() {
  try {
    qk_value_t v = readRow0("ClusterSNum", QK_CHAR_PTR);
    return textCopy(v);
  } catch (const std::exception&) {
    dmsrminfo_trace("getClusterSNum: Exception thrown.");
    return strdup("");
  }
}

// ---- the resource ---------------------------------------------------------------------------
void DmsCtrlRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                    unsigned n) {
  lockRcp l(this);
  auto* cls = static_cast<DmsCtrlRccp*>(getRccp());
  std::vector<RMColumn> cols;
  std::vector<rm_attribute_value> notify;
  std::vector<int> accepted;
  bool seen[dc::kCount] = {};
  bool freq = false, sens = false, add = false;
  uint32_t freqV = 0, sensV = 0, addV = 0;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    cu_error_t* e = nullptr;
    if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(0x66, uint32_t(id));
    // The range test has to come first, because the id indexes seen and persResAttrs in the tests
    // that follow.
    if (id < 0 || id >= dc::kCount)
      e = pkg_common_error(RM_ERR_BAD_ATTR_CLASS, "setAttributeValues", nullptr);
    else if (seen[id])
      e = pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, "setAttributeValues", nullptr,
                    dc::persResAttrs[id].name);
    else if (dc::persResAttrs[id].properties & RM_PROP_READ_ONLY)
      e = pkg_common_error(RM_ERR_READ_ONLY, "setAttributeValues", nullptr);
    else if (v.rm_data_type != dc::persResAttrs[id].dataType)
      e = pkg_common_error(RM_ERR_BAD_TYPE_COMMON, "setAttributeValues", nullptr);
    else {
      // Meaningful just for the numeric cases; RemoteShell looks at the pointer instead. An id
      // without a case, such as ClusterTM, gets no check beyond its type.
      uint32_t u = v.rm_value.val_uint32;
      switch (id) {
        case dc::kAddUnrecognizedNodes:
          if (u > 1) e = pkg_error(DMS_E_FAILED, DMSMSG_2655_054, "setAttributeValues", nullptr);
          break;
        case dc::kRemoteShell:
          if (!v.rm_value.ptr_char || !*v.rm_value.ptr_char)
            e = pkg_error(DMS_E_FAILED, DMSMSG_2655_058, "setAttributeValues", nullptr);
          break;
        case dc::kSetupRemoteShell:
          if (u > 1) e = pkg_error(DMS_E_FAILED, DMSMSG_2655_059, "setAttributeValues", nullptr);
          break;
        case dc::kRegSyncDelay:
          // Accepts 1 to 59, so 0 and 60 are refused. As u is unsigned, a -1 arrives as a huge
          // number and fails the upper bound.
          if (u < 1 || u > 59)
            e = pkg_error(DMS_E_FAILED, DMSMSG_2655_065, "setAttributeValues", nullptr);
          break;
        case dc::kFrequency:
          if (u < 1 || u > 899)
            e = pkg_error(DMS_E_FAILED, DMSMSG_2655_066, "setAttributeValues", nullptr);
          break;
        case dc::kSensitivity:
          if (u < 2 || u > 99)
            e = pkg_error(DMS_E_FAILED, DMSMSG_2655_067, "setAttributeValues", nullptr);
          break;
      }
    }
    if (e) {
      // A refused value is answered at once and the rest go on, so a request can succeed in part.
      response->addResult(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Set on acceptance, not on sight: Frequency 0 then 30 refuses the first and stores 30, while
    // 30 then 40 stores 30 and refuses 40 as given twice.
    seen[id] = true;
    accepted.push_back(id);
    // This copies the value union, not the text behind a pointer, so the caller's values must last
    // until the write below.
    cols.push_back({dc::persResAttrs[id].name, v.rm_data_type, v.rm_value});
    if (testNotificationFlag(id)) notify.push_back(v);
    if (id == dc::kFrequency) freq = true, freqV = v.rm_value.val_uint32;
    if (id == dc::kSensitivity) sens = true, sensV = v.rm_value.val_uint32;
    if (id == dc::kAddUnrecognizedNodes) add = true, addV = v.rm_value.val_uint32;
  }
  if (!cols.empty()) {
    try {
      // The accepted columns go to the table in one call.
      cls->table()->setValuesByKey(getResourceHandle(), cols.data(), unsigned(cols.size()));
      cls->table()->sync();
      // Updated after the sync, so a failed write leaves the cached value as it was.
      if (add) cls->cachedAddUnrecognizedNodes.val_uint32 = addV;
      // The heartbeat takes both numbers at once, so the one not given is read from the row:
      // Sensitivity 10 alone tunes with the stored Frequency and 10.
      if (freq || sens)
        diApi().tune_heartbeat(freq ? int(freqV) : cls->getHbFrequency(),
                               sens ? int(sensV) : cls->getHbSensitivity());
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      dmsrmlog_error("DmsCtrlRcp::setAttributeValues", e);
      // The write covers the accepted values together, so they all get the same error, and the
      // return skips the notifications.
      for (int id : accepted) response->addResult(id, e);
      cu_rel_error_1(e);
      response->done();
      return;
    }
  }
  // Success is held back until here, because a value that passed its check could still fail in the
  // write.
  for (int id : accepted) response->addResult(id, nullptr);
  response->done();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  if (!accepted.empty() && testMonitoringFlag(0)) {
    // The value is 1 just during this report; a query at another time reads 0.
    configChangedValue_ = 1;
    int id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
    configChangedValue_ = 0;
  }
}

void DmsCtrlRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* r) {
  for (unsigned i = 0; i < n; ++i)
    if (ids[i] == 0 && testMonitoringFlag(0)) {
      rm_attribute_value v{0, QK_UINT32, {}};
      v.rm_value.val_uint32 = configChangedValue_;
      // With a response the value answers a query; without one, as in the call from
      // setAttributeValues(), it goes out as a notification.
      if (r)
        r->addValues(&v, 1);
      else
        notifyDynamicResourceAttrsModified(&v, 1);
      return;
    }
}

}  // namespace dmsrm
