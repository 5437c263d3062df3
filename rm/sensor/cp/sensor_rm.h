// The resource class ZOV.Sensor of the sensor manager ZOV.SensorRMd: the class control point
// SensorRccp (definitions with their checks, removal, the sensors recreated from the registry at
// start) and the resource control point SensorRcp, which runs its command as its user whenever
// its monitored values are sampled and turns the Name=Value output into typed values.
//
// Registry: "/ZOV/Sensor/Class" (key Variety) and "/ZOV/Sensor/Resources" (key ResourceHandle)
// in the manager's tree. Of a sensor's attributes only Name can be changed after definition.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "platform/tr/trace_manager.h"
#include "rm/sensor/sample/sensor_sample.h"

namespace sensor_rm {

using talm_rmf::rm_attribute_value;
using talm_rmf::rm_monitoring_data;

// The daemon's trace component ("_SSD"); set by main. Null: nothing is recorded.
extern talm_base::CTraceComponent* pTrace;
void trace(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Persistent resource attribute ids.
enum : int {
  kResourceHandle = 0,
  kName = 1,
  kVariety = 2,
  kNodeIDs = 3,
  kCommand = 4,
  kUserName = 5,
  kRefreshInterval = 6,
  kDescription = 7,
  kErrorExitValue = 8,
  kPersResCount = 9,
};
enum : int { kDynClassCount = 3 };
constexpr unsigned kMinRefreshInterval = 10;

extern const talm_rmf::RMPersAttrDef persClassAttrs[1];
extern const talm_rmf::RMPersAttrDef persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDef dynClassAttrs[kDynClassCount];
extern const talm_rmf::RMDynAttrDef dynResAttrs[kDynResCount];
extern const uint8_t SensorReqdAttrList[2];
extern const uint8_t SensorInvAttrList[2];

// An error package of "ZOV.SensorRM.cat", set 1, with the message table's text of `number`.
cu_error_t* sensorMessage(uint32_t id, int number, const char* insert = nullptr);
cu_error_t* sensorMessage(uint32_t id, int number, int insert);
// The family's errors with the manager's messages.
cu_error_t* sensorError(uint32_t id, const char* attrName, void* ctx);

// Text checks of a definition.
bool containsCtrlChars(const char* text);
bool isBlank(const char* text);

class SensorRcp;

class SensorRccp : public talm_rmf::RMRccp {
 public:
  SensorRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~SensorRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return monitor_; }
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  virtual void coordinatorElected(talm_rmf::RMSimpleResponse* response);

  // The sensor created with this name, or null.
  SensorRcp* findRcpByName(const char* name);
  // 0, or the error number of a user look-up that failed or found nobody.
  int validateUserName(const char* name);

 private:
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
  talm_rmf::RMMonitor* monitor_ = nullptr;
  std::mutex lookupMu_;
  std::vector<char> lookup_;
};

class SensorRcp : public talm_rmf::RMRcp, public SensorCommand {
 public:
  SensorRcp(const qk_resource_handle_t* handle, talm_rmf::RMRccp* rccp, const char* name,
            const char* command, unsigned refreshInterval, const char* userName,
            unsigned errorExitValue);
  ~SensorRcp() override;

  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values,
                          unsigned n) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* response,
                                    rm_monitoring_data* data, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                   unsigned n) override;
  // Runs the command (at most once) when a command-driven attribute is asked, then answers the
  // asked, monitored ids: with a response all of them, without one only those that changed.
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  const std::string& name() const { return name_; }
  const std::string& command() const { return command_; }
  const std::string& userName() const { return user_; }
  unsigned refreshInterval() const { return refreshInterval_; }
  unsigned errorExitValue() const { return errorExitValue_; }
  unsigned sampledCount() const { return sampled_; }
  // The stored values (tests).
  SensorValues values() {
    std::lock_guard<std::recursive_mutex> g(valuesMu_);
    return values_;
  }
  // Runs of the command so far.
  unsigned runs() const { return runs_; }

  // The account a sample runs as: the sensor's user, or for a sensor without one "guest", or
  // where the machine has no "guest" account the unprivileged "nobody" (never the daemon's own
  // identity).
  std::string sampleUser() const;

 private:
  // Traces one run's output when it is not Name=Value items.
  void traceIrregular(const char* text, size_t len);
  std::string name_, command_, user_;
  bool cannotRun_ = false;  // the last sample could not run its command (logged once)
  // The output last traced as not Name=Value items (traced again only when it changes).
  std::string irregular_;
  unsigned refreshInterval_, errorExitValue_;
  uint32_t configChanged_ = 0;
  unsigned sampled_ = 0;
  unsigned runs_ = 0;
  std::recursive_mutex valuesMu_;
  SensorValues values_;
};

talm_rmf::RMRccp* initSensor(char* className, talm_rmf::rm_object_type type,
                             talm_rmf::RMRmcp* rmcp);

}  // namespace sensor_rm
