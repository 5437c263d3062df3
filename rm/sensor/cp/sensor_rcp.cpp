// The resource control point of ZOV.Sensor: monitoring, sampling and the change of its name.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rm/sensor/cp/sensor_rm.h"
#include "platform/qerb/qerb.h"
#include "platform/rmf/base/cexception.h"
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

// An account that exists, by name.
bool account_exists(const char* name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_t(size > 1024 ? size : 16384));
  struct passwd pw {};
  struct passwd* res = nullptr;
  int rc;
  while ((rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &res)) == EINTR) {
  }
  return rc == 0 && res != nullptr;
}

// The status a sample gets when its command cannot run at all (as the command runner reports a
// program that could not be executed).
constexpr int kCannotRun = 127;

// Error-log record of a sensor whose command cannot run (its user does not exist, say).
const qb_err_detail_t kCannotRunDetail[] = {{64, 2, 2, "Sensor name", QB_DETAIL_TEXT},
                                            {32, 2, 3, "User name", QB_DETAIL_TEXT},
                                            {4, 2, 4, "Error number", QB_DETAIL_DEC}};
const qb_err_tbl_t kCannotRunRow = {1, "SENSORRM_CMD_CANNOT_RUN_ER", 2, 1,
                                    "The command of a sensor cannot run.", 3, kCannotRunDetail};

void log_cannot_run(const std::string& sensor, const std::string& user, int err,
                    const char* what) {
  unsigned char detail[100] = {};
  std::memcpy(detail, sensor.data(), std::min<size_t>(sensor.size(), 63));
  std::memcpy(detail + 64, user.data(), std::min<size_t>(user.size(), 31));
  int32_t e = err;
  std::memcpy(detail + 96, &e, 4);
  char text[QB_SYSLOG_MSG_SIZE];
  qb_mk_syslog_msg_1(&kCannotRunRow, detail, int(sizeof detail), text, int(sizeof text),
                     reinterpret_cast<nl_catd>(-1));
  qb_eid_t fid;
  qb_log_error_1(fid, nullptr, "SensorRM", "TALM", __FILE__, "1.1", __LINE__, 0, QERB_ERROR,
                 kCannotRunRow.error_id, detail, int(sizeof detail), nullptr, text);
  trace(0, "Command for sensor %s cannot run as %s: %s", sensor.c_str(), user.c_str(), what);
}

}  // namespace

// Output that is not Name=Value items leaves the numbers as they were and is the String value
// whole, which a user reading Int32 0 cannot tell from a 0: the trace names the sensor and the
// text (its start), once for each new such text.
void SensorRcp::traceIrregular(const char* text, size_t len) {
  Parsed p;
  if (len == 0 || parseSensorOutput(text, len, p)) {
    irregular_.clear();
    return;
  }
  std::string output(text, strnlen(text, len));
  if (output == irregular_) return;
  irregular_ = output;
  std::string shown = output.substr(0, 200);
  for (char& c : shown)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  trace(0,
        "Output of sensor %s is not Name=Value items, so only String is set (to all of it): %s%s",
        name_.c_str(), shown.c_str(), output.size() > shown.size() ? "..." : "");
}

std::string SensorRcp::sampleUser() const {
  // The empty name of a sensor defined without a user, and the "guest" of one read back at
  // start without one, both mean an unprivileged account.
  if (!user_.empty()) return user_;
  return account_exists("guest") ? "guest" : "nobody";
}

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
      std::string user = sampleUser();
      int status = 0;
      bool failed = false, cannotRun = false;
      try {
        status = runSample(command_.c_str(), user.c_str(),
                           std::max(refreshInterval_, unsigned(kMinRefreshInterval)));
        if (timedOut() || outputCut())
          trace(0, "Command for sensor %s was ended: %s", name_.c_str(),
                timedOut() ? "it ran past its time limit" : "it wrote too much");
        failed = isErrorExit(errorExitValue_, status);
      } catch (const talm_base::CException& ex) {
        // The command did not run (its user does not exist, say): the client sees it in
        // ExitValue, the error log says why, once until the command runs again.
        cannotRun = true;
        if (!cannotRun_) log_cannot_run(name_, user, ex.getErrorCode(), ex.what());
        status = kCannotRun;
      } catch (const std::exception& ex) {
        cannotRun = true;
        if (!cannotRun_) log_cannot_run(name_, user, 0, ex.what());
        status = kCannotRun;
      }
      cannotRun_ = cannotRun;
      if (cannotRun) {
        stdoutBuffer().release();
        updateValues(values_, nullptr, 0, uint32_t(status), mask);
      } else if (failed) {
        if (!response) return;  // nothing is reported or stored for this sample
        cu_error_t* e = nullptr;
        cu_pkg_error_1(&e, 0, nullptr, cu_msgset_SensorRM_set.catalog, cu_msgset_SensorRM_set.set,
                       SENSORRM_EXIT_CODE, cu_mesgtbl_SensorRM_set[SENSORRM_EXIT_CODE],
                       name_.c_str(), status);
        if (e && pTrace && pTrace->isOn(0))
          pTrace->recordError(uint32_t(-1), "reportDynAttributeValues", __LINE__, __FILE__, e);
        cu_rel_error_1(e);
      }
      if (!cannotRun) {
        traceIrregular(stdoutBuffer().data(), stdoutBuffer().length());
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
