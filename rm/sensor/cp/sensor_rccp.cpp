// The class control point of ZOV.Sensor: definitions and their checks, removal, restart.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "rm/sensor/cp/sensor_rm.h"
#include "rm/sensor/cp/sensorrm_msgtbl.h"

namespace sensor_rm {

using namespace talm_rmf;

namespace {

constexpr const char* kClassTable = "/ZOV/Sensor/Class";
constexpr const char* kResourceTable = "/ZOV/Sensor/Resources";

struct Release {
  cu_error_t* e;
  ~Release() { cu_rel_error_1(e); }
};

RMAttrTables tables() {
  RMAttrTables t;
  auto pers = [](const RMPersAttrDef& r) {
    RMAttrInfo a;
    a.name = r.name;
    a.type = r.dataType;
    a.properties = r.properties;
    return a;
  };
  auto dyn = [](const RMDynAttrDef& r) {
    RMAttrInfo a;
    a.name = r.name;
    a.type = r.dataType;
    a.variableType = r.variableType;
    return a;
  };
  for (const auto& r : persClassAttrs) t.persClass.push_back(pers(r));
  for (const auto& r : persResAttrs) t.persRes.push_back(pers(r));
  for (const auto& r : dynClassAttrs) t.dynClass.push_back(dyn(r));
  for (const auto& r : dynResAttrs) t.dynRes.push_back(dyn(r));
  return t;
}

const char* text_of(const RMColumn& c) {
  return c.type == QK_CHAR_PTR && c.value.ptr_char ? c.value.ptr_char : nullptr;
}

}  // namespace

SensorRccp::SensorRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  setAttributeTables(tables());
  setErrorMaker(&sensorError, nullptr);
  RMTree* tree = rmcp->getTree();
  bool mounted = false;
  try {
    if (tree == nullptr)
      throw RMOperError("SensorRccp::SensorRccp", __LINE__, __FILE__, "getTree", ENOENT);
    tree->mountTree();
    mounted = true;
    classTable_ = RMCreateClassTable(tree, kClassTable, persClassAttrs, 1, "Variety");
    resourceTable_ = RMCreateResourceTable(tree, kResourceTable, persResAttrs, kPersResCount,
                                           "ResourceHandle", nullptr, 1);
    setResourceTable(resourceTable_);
    tree->unmountTree();
    mounted = false;
    unsigned rows = resourceTable_->select();
    for (unsigned r = 0; r < rows; ++r) {
      RMColumn c[6] = {{"Name", QK_CHAR_PTR, {}},     {"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                       {"Command", QK_CHAR_PTR, {}},  {"ErrorExitValue", QK_UINT32, {}},
                       {"UserName", QK_CHAR_PTR, {}}, {"RefreshInterval", QK_UINT32, {}}};
      resourceTable_->getRowValues(r, c, 6);
      if (c[1].value.ptr_rsrc_handle)
        new SensorRcp(c[1].value.ptr_rsrc_handle, this, text_of(c[0]), text_of(c[2]),
                      c[5].value.val_uint32, text_of(c[4]), c[3].value.val_uint32);
      for (auto& x : c) cu_free_value_1(x.type, &x.value);
    }
    resourceTable_->freeSelection();
    monitor_ = new RMMonitor();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    lookup_.resize(size > 0 ? size_t(size) : 16384);
  } catch (...) {
    if (resourceTable_) resourceTable_->freeSelection();
    delete monitor_;
    monitor_ = nullptr;
    setResourceTable(nullptr);
    if (tree) {
      if (mounted) tree->unmountTree();
      tree->closeTable(classTable_);
      tree->closeTable(resourceTable_);
    }
    classTable_ = nullptr;
    resourceTable_ = nullptr;
    throw;
  }
}

SensorRccp::~SensorRccp() {
  // Sampling ends before the sensors and the tables go.
  delete monitor_;
  monitor_ = nullptr;
  std::vector<qk_resource_handle_t> handles;
  enumerateRcps(
      [](RMRcp* r, void* out) {
        static_cast<std::vector<qk_resource_handle_t>*>(out)->push_back(*r->getResourceHandle());
        return 1;
      },
      &handles);
  for (const auto& h : handles)
    if (RMRcp* r = findRcpByHandle(&h)) r->deleteRcp();
  setResourceTable(nullptr);
  if (RMTree* tree = getRmcp()->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
}

void SensorRccp::refreshConfig(RMSimpleResponse* response) { response->respond(nullptr); }
void SensorRccp::coordinatorElected(RMSimpleResponse* response) { response->respond(nullptr); }

SensorRcp* SensorRccp::findRcpByName(const char* name) {
  struct Find {
    const char* name;
    SensorRcp* found;
  } f{name, nullptr};
  enumerateRcps(
      [](RMRcp* r, void* arg) {
        auto* f = static_cast<Find*>(arg);
        auto* s = static_cast<SensorRcp*>(r);
        if (s->name() == f->name) {
          f->found = s;
          return 0;
        }
        return 1;
      },
      &f);
  return f.found;
}

int SensorRccp::validateUserName(const char* name) {
  std::lock_guard<std::mutex> g(lookupMu_);
  passwd pw, *found = nullptr;
  int rc;
  do {
    rc = getpwnam_r(name, &pw, lookup_.data(), lookup_.size(), &found);
  } while (rc == EINTR);
  if (rc != 0) return rc;
  return found ? 0 : ENOENT;
}

void SensorRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                rm_attribute_value* values, unsigned n) {
  const auto& rows = getAttributeTables().persRes;
  std::string name, command, user;
  unsigned interval = 0, exitValue = 1;
  uint64_t node = getRmcp()->getNodeId();
  bool nodesGiven = false;
  std::set<int> met;
  std::vector<RMColumn> cols;
  cu_error_t* error = nullptr;
  for (unsigned i = 0; i < n && error == nullptr; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    if (id < 0 || id >= kPersResCount) {
      error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_BAD_ATTR);
      break;
    }
    const char* attr = rows[size_t(id)].name.c_str();
    if (met.count(id)) {
      error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_TWICE, attr);
      break;
    }
    if (v.rm_data_type != rows[size_t(id)].type) {
      error = sensorMessage(RM_ERR_BAD_TYPE, SENSORRM_WRONG_TYPE, attr);
      break;
    }
    if (RMTestBit(SensorInvAttrList, id)) {
      error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_NOT_AT_DEFINE, attr);
      break;
    }
    const char* text = v.rm_data_type == QK_CHAR_PTR ? v.rm_value.ptr_char : nullptr;
    switch (id) {
      case kName:
        if (containsCtrlChars(text))
          error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_NAME_CTRL);
        else if (isBlank(text))
          error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_NAME_BLANK);
        else if (findRcpByName(text))
          error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_NAME_TAKEN, text);
        else
          name = text;
        break;
      case kNodeIDs: {
        const qk_array_t* a = v.rm_value.ptr_array;
        if (a == nullptr || a->count != 1 || a->elements[0].val_uint64 != node)
          RMPkgCommonError(RM_ERR_BAD_VALUE, nullptr, "SensorRccp::defineResource", __LINE__,
                           __FILE__, &error, attr, "");
        else
          nodesGiven = true;
        break;
      }
      case kCommand:
        if (containsCtrlChars(text) || isBlank(text))
          error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_BAD_COMMAND);
        else
          command = text;
        break;
      case kUserName:
        if (!isBlank(text)) {
          if (int rc = validateUserName(text))
            error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_BAD_USER, rc);
          else
            user = text;
        }
        break;
      case kRefreshInterval:
        if (v.rm_value.val_uint32 < kMinRefreshInterval)
          error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_BAD_INTERVAL);
        else
          interval = v.rm_value.val_uint32;
        break;
      case kErrorExitValue:
        if (v.rm_value.val_uint32 > 2)
          error = sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_BAD_EXIT_VALUE);
        else
          exitValue = v.rm_value.val_uint32;
        break;
      default:
        break;
    }
    if (error) break;
    met.insert(id);
    cols.push_back({rows[size_t(id)].name.c_str(), v.rm_data_type, v.rm_value});
  }
  if (error == nullptr)
    for (int id = 0; id < kPersResCount; ++id)
      if (RMTestBit(SensorReqdAttrList, id) && !met.count(id)) {
        error = sensorMessage(RM_ERR_REQUIRED, SENSORRM_REQUIRED, rows[size_t(id)].name.c_str());
        break;
      }
  if (error) {
    response->respond(nullptr, error);
    cu_rel_error_1(error);
    return;
  }
  SensorRcp* rcp = nullptr;
  qk_array_t* nodes = nullptr;
  try {
    qk_resource_handle_t h;
    int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &h);
    if (rc != 0)
      throw RMOperError("SensorRccp::defineResource", __LINE__, __FILE__, "makeResourceHandles",
                        rc);
    qk_value_t hv{};
    hv.ptr_rsrc_handle = &h;
    cols.insert(cols.begin(), {"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
    if (!nodesGiven) {
      nodes = RMMakeArrayImm(QK_UINT64_ARRAY, node);
      qk_value_t nv{};
      nv.ptr_array = nodes;
      cols.push_back({"NodeIDs", QK_UINT64_ARRAY, nv});
    }
    rcp = new SensorRcp(&h, this, name.c_str(), command.c_str(), interval, user.c_str(), exitValue);
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
    response->respond(&h, nullptr);
    int defined = 0;
    reportDynAttributeValues(&defined, 1, nullptr);
  } catch (const std::exception& ex) {
    if (rcp) rcp->deleteRcp();
    Release e{RMMapExceptionToError(ex)};
    response->respond(nullptr, e.e);
  }
  if (nodes) {
    qk_value_t nv{};
    nv.ptr_array = nodes;
    cu_free_value_1(QK_UINT64_ARRAY, &nv);
  }
}

void SensorRccp::undefineResources(RMUndefineResourcesResponse* response, qk_structured_data_t*,
                                   qk_resource_handle_t* handles, unsigned n) {
  std::vector<qk_resource_handle_t> gone;
  for (unsigned i = 0; i < n; ++i) {
    RMRcp* rcp = findRcpByHandle(&handles[i]);
    if (rcp == nullptr) {
      Release e{sensorMessage(RM_ERR_BAD_HANDLE, SENSORRM_NO_HANDLE)};
      response->addResult(&handles[i], e.e);
      continue;
    }
    try {
      resourceTable_->deleteRows("ResourceHandle == $RH", &handles[i]);
      response->addResult(&handles[i], nullptr);
      rcp->deleteRcp();
      gone.push_back(handles[i]);
    } catch (const std::exception& ex) {
      Release e{RMMapExceptionToError(ex)};
      response->addResult(&handles[i], e.e);
    }
  }
  response->done();
  if (!gone.empty()) {
    int undefined = 1;
    reportDynAttributeValues(&undefined, 1, nullptr);
    notifyResourcesUndefined(gone.data(), unsigned(gone.size()));
  }
}

RMRccp* initSensor(char* className, rm_object_type type, RMRmcp* rmcp) {
  return new SensorRccp(className, type, rmcp);
}

}  // namespace sensor_rm
