// The resource control point of ZOV.Sensor: monitoring, sampling and the change of its name.
#include <algorithm>
#include <cstring>
#include <set>

#include "rm/sensor/cp/sensor_rm.h"
#include "rm/sensor/cp/sensorrm_msgtbl.h"

namespace sensor_rm {

using namespace talm_rmf;

namespace {

struct Release {
  cu_error_t* e;
  ~Release() { cu_rel_error_1(e); }
};

// Holds the sensor's lock for one sample and empties the buffers at its end, however it ends.
class SampleGuard {
 public:
  explicit SampleGuard(SensorRcp* s) : s_(s) { s_->lock(); }
  ~SampleGuard() {
    s_->stdoutBuffer().release();
    s_->stderrBuffer().release();
    s_->unlock();
  }
  SampleGuard(const SampleGuard&) = delete;
  SampleGuard& operator=(const SampleGuard&) = delete;

 private:
  SensorRcp* s_;
};

}  // namespace

SensorRcp::SensorRcp(const qk_resource_handle_t* handle, RMRccp* rccp, const char* name,
                     const char* command, unsigned refreshInterval, const char* userName,
                     unsigned errorExitValue)
    : RMRcp(handle, rccp, 1),
      name_(name ? name : ""),
      command_(command ? command : ""),
      user_(userName ? userName : ""),
      refreshInterval_(refreshInterval),
      errorExitValue_(errorExitValue) {}

SensorRcp::~SensorRcp() {
  // Sampling of this sensor ends (and a running sample finishes) before its state goes.
  if (RMMonitor* m = getRccp()->getMonitor()) m->removeAll(this);
}

void SensorRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                   unsigned n) {
  const auto& rows = getRccp()->getAttributeTables().persRes;
  std::set<int> met;
  std::vector<RMColumn> cols;
  std::vector<rm_attribute_value> accepted, notify;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    uint32_t code = 0;
    if (id < 0 || id >= kPersResCount)
      code = RM_ERR_BAD_ATTR;
    else if (met.count(id))
      code = RM_ERR_TWICE;
    else if (rows[size_t(id)].properties & RM_PROP_READ_ONLY)
      code = RM_ERR_READ_ONLY;
    else if (values[i].rm_data_type != rows[size_t(id)].type)
      code = RM_ERR_BAD_TYPE;
    if (code) {
      Release e{sensorError(code, code == RM_ERR_BAD_ATTR ? nullptr : rows[size_t(id)].name.c_str(),
                            nullptr)};
      response->addResult(id, e.e);
      continue;
    }
    met.insert(id);
    cols.push_back({rows[size_t(id)].name.c_str(), values[i].rm_data_type, values[i].rm_value});
    accepted.push_back(values[i]);
    if (testNotificationFlag(id)) notify.push_back(values[i]);
  }
  if (!cols.empty()) {
    try {
      getRccp()->getResourceTable()->setValuesByKey(getResourceHandle(), cols.data(),
                                                    unsigned(cols.size()));
    } catch (const std::exception& ex) {
      Release e{RMMapExceptionToError(ex)};
      for (const auto& a : accepted) response->addResult(a.rm_attribute_id, e.e);
      response->done();
      return;
    }
  }
  response->done();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  if (!accepted.empty() && testMonitoringFlag(kConfigChanged)) {
    configChanged_ = 1;
    int id = kConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    configChanged_ = 0;
  }
}

void SensorRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                             rm_monitoring_data* data, unsigned n) {
  std::vector<int> started;
  for (unsigned i = 0; i < n; ++i) {
    int id = data[i].rm_attribute_id;
    if (id < 0 || id >= kDynResCount) {
      Release e{sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_BAD_ATTR)};
      response->addError(id, e.e);
      continue;
    }
    if (kRunCmdForUpdate & bit(id)) {
      // Sampled at the sensor's own interval, whatever the client asked for.
      try {
        getRccp()->getMonitor()->addResourceAttribute(this, refreshInterval_, id, 1);
      } catch (const std::exception& ex) {
        Release e{RMMapExceptionToError(ex)};
        response->addError(id, e.e);
        continue;
      }
      if (!testMonitoringFlag(id)) sampled_++;
    }
    setMonitoringFlag(id);
    started.push_back(id);
  }
  if (!started.empty())
    reportDynAttributeValues(started.data(), unsigned(started.size()), response);
  response->done();
}

void SensorRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, int* ids, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id >= kDynResCount) {
      Release e{sensorMessage(RM_ERR_BAD_ATTR, SENSORRM_BAD_ATTR)};
      if (pTrace && pTrace->isOn(0))
        pTrace->recordError(uint32_t(-1), "stopMonitoringResourceAttrs", __LINE__, __FILE__, e.e);
      response->addResult(id, e.e);
      continue;
    }
    if (testMonitoringFlag(id)) {
      if (kRunCmdForUpdate & bit(id)) {
        try {
          getRccp()->getMonitor()->removeResourceAttribute(this, id);
        } catch (const std::exception& ex) {
          Release e{RMMapExceptionToError(ex)};
          response->addResult(id, e.e);
          continue;
        }
        if (sampled_) sampled_--;
      }
      clearMonitoringFlag(id);
    }
    response->addResult(id, nullptr);
  }
  response->done();
}

void SensorRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response) {
  SampleGuard guard(this);
  uint16_t mask = response ? 0x3FF : bit(kConfigChanged);
  // A query for fewer attributes than are sampled is answered from the stored values.
  bool mayRun = !(response && n < sampled_);
  bool ran = false;
  std::set<int> met;
  std::vector<rm_attribute_value> v;
  std::string str;  // the String value handed on (kept alive until the answer)
  std::lock_guard<std::recursive_mutex> g(valuesMu_);
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id >= kDynResCount || met.count(id) || !testMonitoringFlag(id)) continue;
    if (!ran && mayRun && (kRunCmdForUpdate & bit(id))) {
      ran = true;
      runs_++;
      const char* user = user_.empty() ? "guest" : user_.c_str();
      int status = 0;
      bool failed = false;
      try {
        status = runSample(command_.c_str(), user,
                           std::max(refreshInterval_, unsigned(kMinRefreshInterval)));
        if (timedOut() || outputCut())
          trace(0, "Command for sensor %s was ended: %s", name_.c_str(),
                timedOut() ? "it ran past its time limit" : "it wrote too much");
        failed = isErrorExit(errorExitValue_, status);
      } catch (const std::exception& ex) {
        trace(0, "Command for sensor %s could not run: %s", name_.c_str(), ex.what());
        failed = true;
        status = -1;
      }
      if (failed) {
        if (!response) return;  // nothing is reported or stored for this sample
        cu_error_t* e = nullptr;
        cu_pkg_error_1(&e, 0, nullptr, "ZOV.SensorRM.cat", 1, SENSORRM_EXIT_CODE,
                       cu_mesgtbl_SensorRM_set[SENSORRM_EXIT_CODE], name_.c_str(), status);
        if (e && pTrace && pTrace->isOn(0))
          pTrace->recordError(uint32_t(-1), "reportDynAttributeValues", __LINE__, __FILE__, e);
        cu_rel_error_1(e);
      }
      if (status >= 0) {
        updateValues(values_, stdoutBuffer().data(), stdoutBuffer().length(), uint32_t(status),
                     mask);
      }
      stderrBuffer().release();
    }
    met.insert(id);
    if (!(mask & bit(id))) continue;
    qk_value_t x{};
    qk_data_type_t type = dynResAttrs[id].dataType;
    switch (id) {
      case kConfigChanged:
        x.val_uint32 = configChanged_;
        break;
      case kExitValue:
        x.val_uint32 = values_.exitValue;
        break;
      case kString:
        str = values_.hasString ? values_.string : "";
        break;
      case kInt32:
        x.val_int32 = values_.int32;
        break;
      case kUint32:
        x.val_uint32 = values_.uint32;
        break;
      case kInt64:
        x.val_int64 = values_.int64;
        break;
      case kUint64:
        x.val_uint64 = values_.uint64;
        break;
      case kFloat32:
        x.val_float32 = values_.float32;
        break;
      case kFloat64:
        x.val_float64 = values_.float64;
        break;
      case kQuantum:
        break;
    }
    v.push_back({id, type, x});
  }
  for (auto& e : v)
    if (e.rm_attribute_id == kString) e.rm_value.ptr_char = str.data();
  if (v.empty()) return;
  if (response)
    response->addValues(v.data(), unsigned(v.size()));
  else
    notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
}

}  // namespace sensor_rm
