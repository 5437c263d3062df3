// The resource class ZOV.Host of the host manager: its class control point (HostRccp), the
// control point of its one resource, the local host (HostRcp), and the pieces of their work
// that stand alone (distribution recognition, processor-time percentages).
//
// HostRccp keeps the class table "/ZOV/Host/Class" and the resource table "/ZOV/Host/Resources"
// in the manager's registry tree; the first start on a node creates the host's row, later
// starts reuse it (and its handle). HostRcp keeps that row in step with the system and computes
// the dynamic attributes from the metrics library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/metrics/metrics.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/tr/trace_manager.h"
#include "rm/host/hostclass/host_attrs.h"
#include "rm/host/program/program_services.h"

// The daemon's trace component ("_HOD"); set by main. Null: nothing is recorded.
extern talm_base::CTraceComponent* pTrace;

namespace hr_host {

// What the host class needs of its manager control point: the host classes' scheduler, the
// code-set conversions, and the active-scope bits of the last management-scope notice.
class HostShell : public HostServices {
 public:
  // Bit 0: peer domain active, bit 1: management domain active.
  virtual uint32_t activeScopes() const = 0;
};

// Fills `name` and `version` from the first release file under /etc that exists (path root
// applies). Throws RMOperError ("fopen", "fread") when a release file cannot be read.
void getDistroInfo(char* name, int nameSize, char* version, int versionSize);

// The four processor-time percentages from two samples (see computeCpuSum).
struct CpuPercent {
  int64_t prevIdle = 0, prevWait = 0, prevUser = 0, prevKernel = 0;
  double idle = 0, wait = 0, kernel = 0, user = 0;
  // Takes a new sample: each counter's delta (negative counts as 0) since the previous one.
  void update(const mt_cpu_times& t);
};

// The error packages of the host classes: the family's ids with the manager's messages.
cu_error_t* hostError(uint32_t id, const char* attrName, void* ctx);
// One package of the manager's catalog, set 1.
cu_error_t* hostMessage(uint32_t id, int number, const char* insert);

class HostRcp;

class HostRccp : public talm_rmf::RMRccp {
 public:
  // Opens (or creates) the class's tables, creates the host's row on the first start, makes the
  // HostRcp, opens the metrics library and the monitor. Throws on any failure (the tables and
  // the monitor are released first).
  HostRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp,
           HostShell* shell);
  ~HostRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return monitor_; }
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;

  // Total real memory from a fresh fetch of metrics data group 0 (throws RMOperError
  // "mt_get_datagroup" when it fails).
  int64_t getTotalRam();
  void createResource();
  int64_t getBootTime() const { return bootTime_; }
  HostShell* shell() const { return shell_; }
  HostRcp* host() const { return host_; }

 private:
  HostShell* shell_;
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
  talm_rmf::RMMonitor* monitor_ = nullptr;
  int64_t bootTime_ = 0;
  HostRcp* host_ = nullptr;
  bool metricsOpen_ = false;
};

class HostRcp : public talm_rmf::RMRcp, public talm_rmf::RMCallback {
 public:
  HostRcp(const qk_resource_handle_t* handle, talm_rmf::RMRccp* rccp);
  ~HostRcp() override;

  // Brings the registry row up to date (full: also the system, kernel and distribution).
  void updateConfig(int full);
  void computeCpuSum(mt_cpu_times* times);
  // The "HostHarvest" timer work.
  void callback(void* arg) override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void startMonitoring(int id, unsigned interval) override;
  void stopMonitoring(int id) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  bool firstCounterRate(int id, qk_data_type_t type, qk_value_t* rate) override;

  // For tests and status.
  const CpuPercent& cpu() const { return cpu_; }
  bool harvestPending() const { return harvest_.load() != nullptr; }
  uint32_t pendingConfigChanged() const { return configChanged_; }

 private:
  HostRccp* host() const { return static_cast<HostRccp*>(getRccp()); }
  void scheduleHarvest(int64_t ms);

  // The page counters, sampled from the resource's start and then every kPageSamplePeriodMs,
  // so that a first rate can be given as soon as they are monitored.
  struct PageSample {
    int64_t at_ms = 0;  // monotonic
    int64_t count[4] = {};
    bool ok = false;
  };
  static constexpr unsigned kPageSamplePeriodMs = 10000;
  static PageSample readPageCounters();
  void notePageSample();

  std::atomic<uint32_t> configChanged_{0};
  std::mutex pagesMu_;
  PageSample pages_[2];  // the older and the newer sample
  void* pageTimer_ = nullptr;
  std::mutex harvestMu_;
  std::atomic<void*> harvest_{nullptr};
  CpuPercent cpu_;
};

// The class table's init function (the shell's table).
talm_rmf::RMRccp* initHost(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp,
                           HostShell* shell);

}  // namespace hr_host
