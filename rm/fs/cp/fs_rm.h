// The resource class ZOV.FileSystem of the file-system manager ZOV.FSrmd: the class control
// point FileSystemRccp, which finds the local file systems itself (at its construction, once a
// day and at every refresh) and keeps one resource per partition holding ext2, ext3, ext4 or
// reiserfs; and the resource control point FileSystemRcp, which mounts its file system when
// brought online, unmounts it when taken offline or reset, and reports its state and usage.
//
// Registry: "/ZOV/FileSystem/Class" (key Variety) and "/ZOV/FileSystem/Resources" (key
// ResourceHandle) in the manager's tree. No attribute can be changed by a client.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "rm/fs/disc/fs_disc.h"

namespace fsrm {

using talm_rmf::rm_attribute_value;
using talm_rmf::rm_monitoring_data;

// Persistent resource attribute ids.
enum : int {
  kResourceHandle = 0,
  kName = 1,
  kVariety = 2,
  kNodeIDs = 3,
  kResourceType = 4,
  kMountPoint = 5,
  kMountDir = 6,
  kDev = 7,
  kVfs = 8,
  kLog = 9,
  kMount = 10,
  kPermissions = 11,
  kAccount = 12,
  kType = 13,
  kSize = 14,
  kFrag = 15,
  kNbpi = 16,
  kCompress = 17,
  kBf = 18,
  kAg = 19,
  kAgBlkSize = 20,
  kFsState = 21,
  kErrorsBehavior = 22,
  kReservedBlock = 23,
  kMountCount = 24,
  kMaxMntCount = 25,
  kNoDev = 26,
  kNoSuid = 27,
  kDumpInterval = 28,
  kFsckPass = 29,
  kBlockSize = 30,
  kManualMode = 31,
  kPersResCount = 32,
};
// Dynamic resource attribute ids.
enum : int {
  kConfigChanged = 0,
  kOpState = 1,
  kPercentTotUsed = 2,
  kPercentINodeUsed = 3,
  kDynResCount = 4
};
enum : int { kDynClassCount = 3 };

// Operational states.
enum : uint32_t {
  kOnline = 1,
  kOffline = 2,
  kStuckOnline = 4,
  kPendingOnline = 5,
  kPendingOffline = 6,
};
constexpr uint32_t kFsVariety = 6;
constexpr unsigned kStateInterval = 60;  // seconds between samples of the state attributes
constexpr int64_t kHarvestPeriodSeconds = 86400;

extern const talm_rmf::RMPersAttrDefs persClassAttrs[1];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[kDynClassCount];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[kDynResCount];
extern const uint8_t FileSystemReqdAttrList[4];

// The manager's own error ids: a mount or unmount that failed with the errno the name says
// (each with the message FSRM_E* of fsrm_msgtbl.h of the same name); the framework's common ids
// are talm_rmf::RM_ERR_* (platform/rmf/core/rm_error.h).
enum : uint32_t {
  FS_E_ENOENT = 304,
  FS_E_EBUSY = 305,
  FS_E_ENOTDIR = 306,
  FS_E_EINVAL = 307,
  FS_E_EROFS = 308,
};

// An error package of the manager's catalog "ZOV.FSrm.cat", set 1, with the message table's
// text of `messageNumber` (one insert when the text names one); traced with `function`.
cu_error_t* pkg_error(uint32_t code, int messageNumber, const char* function,
                      const char* insert = nullptr);
// The framework's common error `code` (an insert when its text names one); traced.
cu_error_t* pkg_common_error(uint32_t code, const char* function, const char* insert = nullptr);

// A value list whose texts the list owns.
class ValueList {
 public:
  void addText(int id, const std::string& s);
  void addU32(int id, uint32_t v);
  void addI32(int id, int32_t v);
  void addU64(int id, uint64_t v);
  rm_attribute_value* data() { return v_.data(); }
  unsigned size() const { return unsigned(v_.size()); }
  const std::vector<rm_attribute_value>& values() const { return v_; }
  ~ValueList();
  ValueList() = default;
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;

 private:
  std::vector<rm_attribute_value> v_;
  std::vector<char*> texts_;
};

// The values a description gives, in their order (at most 19). `sizes`: give Size and
// BlockSize 0 for a file system that is not mounted (a new one, or during the first harvest).
void descriptionValues(const Description& d, bool sizes, ValueList& out);

class FileSystemRcp;

class FileSystemRccp : public talm_rmf::RMRccp {
 public:
  // Opens or creates the class's tables, makes a resource control point per row and runs the
  // first harvest (which schedules the daily one). Throws when the tables cannot be had.
  FileSystemRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~FileSystemRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return monitor_; }
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                               rm_attribute_value* values, unsigned n) override;
  virtual void coordinatorElected(talm_rmf::RMSimpleResponse* response);

  // One harvest; with `flag` 1 the next one is scheduled a day later. 0, or 294 when the
  // partition list cannot be read (nothing changes, nothing is scheduled).
  int harvest(int flag);
  static void stubHarvest(void* rccp);

  const CodeSets& codeSets() const { return cs_; }
  talm_rmf::RMSchedule* scheduler() { return schedule_; }
  // Resources made and removed by harvests so far (tests, status).
  unsigned added() const { return added_; }
  unsigned removed() const { return removed_; }

 private:
  struct Row {
    qk_resource_handle_t handle;
    std::string name, dev;
    bool matched = false;
  };
  std::vector<Row> getTableList();
  void addResources(ValueList& values);
  void deleteResources(const std::vector<qk_resource_handle_t>& handles);
  // The changes between a row (its 32 columns) and the gathered values.
  static unsigned updatePra(const talm_rmf::RMColumn* stored, const ValueList& gathered,
                            ValueList& changes);

  CodeSets cs_;
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
  talm_rmf::RMMonitor* monitor_ = nullptr;
  talm_rmf::RMSchedule* schedule_ = nullptr;
  std::mutex harvestMu_;  // one harvest at a time (the daily one and a refresh may meet)
  bool firstHarvest_ = true;
  unsigned added_ = 0, removed_ = 0;
};

class FileSystemRcp : public talm_rmf::RMRcp {
 public:
  FileSystemRcp(const qk_resource_handle_t* handle, FileSystemRccp* rccp, unsigned variety,
                uint32_t manualMode);
  ~FileSystemRcp() override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values,
                          unsigned n) override;
  void enablePersResourceAttrsNotification(talm_rmf::RMAttributeValueResponse* response, int* ids,
                                           unsigned n) override;
  void disablePersResourceAttrsNotification(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                            unsigned n) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* response,
                                    rm_monitoring_data* data, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                   unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  void online(talm_rmf::RMSimpleResponse* response, qk_structured_data_t* options,
              const uint64_t* nodeIds, unsigned nodeCount) override;
  void offline(talm_rmf::RMSimpleResponse* response, qk_structured_data_t* options,
               unsigned flags) override;
  void reset(talm_rmf::RMSimpleResponse* response, qk_structured_data_t* options) override;

  // Writes the changes a harvest found (each checked for id, variety and type; the read-only
  // mark does not apply) and notifies them.
  void setPraValues(rm_attribute_value* values, unsigned n);
  void saveMountInfo(const std::string& device, const std::string& mountPoint,
                     const std::string& vfs);
  void getMountInfo();

  uint32_t lastReportedState() const { return lastState_; }

 private:
  FileSystemRccp* fs() const { return static_cast<FileSystemRccp*>(getRccp()); }
  // The id's check of the attribute requests: 0, or the common error for it.
  uint32_t checkPersId(int id, uint32_t badIdCode);
  void reportOpState();
  void takeOffline(talm_rmf::RMSimpleResponse* response, bool isReset);

  std::mutex mu_;  // the kept texts and states
  uint32_t opState_ = 0;
  std::atomic<bool> pending_{false};
  uint32_t lastState_ = 0;
  uint32_t configChanged_ = 0;
  std::string devUtf8_, devSys_, mountPointSys_, vfs_;
  uint32_t manualMode_;
};

talm_rmf::RMRccp* initFileSystem(char* className, talm_rmf::rm_object_type type,
                                 talm_rmf::RMRmcp* rmcp);

}  // namespace fsrm
