// ZOV.Program: its class control point (ProgramRccp) and one resource control point per program
// (ProgramRcp).
//
// A program is a command name (ProgramName) and an optional filter over the processes' users,
// arguments and exec state (Filter). While a client monitors a program's Processes, the
// process-table watch keeps its lists: which pids run it now and which came or went since the
// last report. Programs are defined by clients (Origin 1) or, when qord starts monitoring a
// match set whose selection names one program, implicitly (Origin 0); an implicit program goes
// when the last match set that holds it stops.
//
// Locks: the class lock (RMRccp::lock, recursive) guards every process and program list and is
// held across the watch's scans and reports; a program's reference count is guarded by its own
// lock. The scheduler's thread runs the two timers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rmf/core/rm_control.h"
#include "rm/host/program/procwatch.h"
#include "rm/host/program/program_attrs.h"
#include "rm/host/program/program_match.h"
#include "rm/host/program/program_services.h"

class ProgramRccp;

class ProgramRcp : public talm_rmf::RMRcp, public WatchedProgram {
 public:
  // A program of the class (at start-up one per registry row, or a new definition). `filter`
  // may be null. Throws the framework's exception for a failed conversion or copy, and a
  // talm_base::CErrorException when the filter does not compile.
  ProgramRcp(const qk_resource_handle_t* handle, ProgramRccp* rccp, const char* programName,
             const char* filter, unsigned origin);
  ~ProgramRcp() override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* response,
                                    talm_rmf::rm_monitoring_data* data, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                   unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  unsigned origin() const { return origin_; }
  // ProgramName and Filter as defined (UTF-8); filter null when there is none.
  const char* programName() const { return programName_.c_str(); }
  const char* filter() const { return hasFilter_ ? filter_.c_str() : nullptr; }
  // The match sets that hold the program (under the program's lock; never below 0).
  int incRefCnt();
  int decRefCnt();
  int refCount();
  // Ends the watch of Processes when it is monitored (before the program goes).
  void endMonitoringProgram();

 protected:
  void reportProcesses() override;

 private:
  ProgramRccp* programRccp() const;

  uint32_t configChanged_ = 0;
  std::string programName_, filter_;
  bool hasFilter_ = false;
  unsigned origin_;
  int refCount_ = 0;
  uint8_t dynMonitored_ = 0;  // bit 0 ConfigChanged, bit 1 Processes
};

class ProgramRccp : public talm_rmf::RMRccp, public talm_rmf::RMCallback, public ProcWatchHost {
 public:
  // Opens the class's tables in the manager's tree, makes a program per stored row, compiles
  // the match-set forms and makes the watch table. Throws on any failure (the manager answers
  // 0x18001).
  ProgramRccp(const char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp,
              hr_host::HostServices* services);
  ~ProgramRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  void getClassAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                               unsigned n) override;
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  void startMonitoringMatchSet(talm_rmf::RMEnumResourcesResponse* response, char* selection,
                               unsigned long long matchSetId,
                               talm_rmf::rm_match_set_monitor_opts options) override;
  void stopMonitoringMatchSet(talm_rmf::RMSimpleResponse* response,
                              unsigned long long matchSetId) override;
  void connectionChanged(talm_rmf::rm_conn_changed state) override;
  void coordinatorElected(talm_rmf::RMSimpleResponse* response);
  // The scheduler's entry for both timers (the argument names the timer).
  void callback(void* arg) override;

  // The shared definition step: on success *rcp is the new program and *error null; else
  // *rcp null and *error a package (the caller's).
  void defineResourceInt(talm_rmf::rm_attribute_value* values, unsigned n, unsigned origin,
                         ProgramRcp** rcp, cu_error_t** error);
  // Deletes the program's row and the program (its monitoring ends first). *error is null, or
  // the registry's failure.
  void undefineResourcesInt(ProgramRcp* rcp, cu_error_t** error);
  // Undefines every implicit program that no match set holds.
  void removeUnused();

  ProcWatch& watch() { return *watch_; }
  hr_host::HostServices* services() const { return services_; }
  int connectionState() const { return connectionState_; }
  // The match sets that hold a record now (tests, status).
  unsigned matchSetCount();

  // ProcWatchHost.
  void lockWatch() override { lock(); }
  void unlockWatch() override { unlock(); }
  void armTimers() override;

 private:
  struct MatchSetRec {
    MatchSetRec* next;
    unsigned long long matchSetId;
    ProgramRcp* rcp;
  };
  void arm(void** op, int* kind, const char* name);
  cu_error_t* commonError(uint32_t id, const char* function, ...);

  hr_host::HostServices* services_;
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMBaseTable* resourceTable_ = nullptr;
  std::unique_ptr<hr_program::ProgramPatterns> patterns_;
  std::unique_ptr<ProcWatch> watch_;
  int connectionState_ = 0;
  MatchSetRec* matchSets_ = nullptr;
  void* checkNewOp_ = nullptr;
  void* detectDeadOp_ = nullptr;
  int checkNewKind_ = 1;
  int detectDeadKind_ = 2;
  bool closing_ = false;
};
