// ZOV.TieBreaker: the tie-breakers of the current domain, the types the domain may use with the
// module of each built-in type, the predefined "Operator" and "Fail", and define / undefine
// through the domain's configuration update.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_table.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/tiebreaker/tb_module.h"

namespace configrm {

namespace tb {
enum : int {
  kName = 0,
  kResourceHandle,
  kVariety,
  kType,
  kDeviceInfo,
  kReprobeData,
  kReleaseRetryPeriod,
  kHeartbeatPeriod,
  kPreReserveWaitTime,
  kPostReserveWaitTime,
  kNodeInfo,
  kPersResCount
};
enum : int { kClassVariety = 0, kDefinableTypes, kPersClassCount };
constexpr unsigned kObjectIndex = 8;
constexpr uint32_t kMaxPeriod = 30;  // seconds, for the four period attributes
extern const talm_rmf::RMPersAttrDefs persClassAttrs[kPersClassCount];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[3];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[1];
extern const talm_rmf::RMClassDef tieBreakerClassDef;
}  // namespace tb

class TieBreakerRcp;

class TieBreakerRccp : public cls::ClassRccp {
 public:
  // With a current domain: both tables, the type list from DefinableTypes, one resource per row.
  // Throws what the registry throws (tables closed). Leaves pTieBreakerRccp to the engine.
  TieBreakerRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~TieBreakerRccp() override;

  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  using talm_rmf::RMRccp::createRCP;
  talm_rmf::RMRcp* createRCP(const qk_resource_handle_t* handle, talm_rmf::rm_attribute_value* v,
                             unsigned n) override;
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* rsp, char* selection) override;
  void validateResourceHandles(talm_rmf::RMValidateResourceHandlesResponse* rsp,
                               qk_resource_handle_t* handles, unsigned n) override;
  // Under the configuration write lock: 2632-012, 2632-103 below 2.3.0.10, 2632-072; per value
  // 0x10006, 2632-002, 0x10014, 2632-001, 2632-097, 2632-093, 2632-095, 2632-098 (NodeInfo);
  // 2632-005 (Name, Type), 2632-094 (heartbeat without module support). Then sent to the domain.
  void defineResource(talm_rmf::RMDefineResourceResponse* rsp, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  // Per handle: 2632-012, 2632-072, 0x10008, 2632-091 (predefined), 2632-092 (active); the rest
  // queued and sent in one proposal whose result answers them.
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* rsp, qk_structured_data_t* options,
                         qk_resource_handle_t* handles, unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* rsp) override { rsp->respond(nullptr); }
  // 2632-012 / 2632-072 for the first id; else per value 0x10006, 2632-002, 0x10005.
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;
  // A dynamic class attribute gets 2632-012 without a domain (its bit unchanged).
  void startMonitoringClassAttrs(talm_rmf::RMAttributeValueResponse* rsp,
                                 talm_rmf::rm_monitoring_data* items, unsigned n) override;

  // The module of the listed type of exactly that name, or null.
  const tb_module* getFuncTable(const char* typeName) const;
  TieBreakerRcp* findRcpByName(const char* name);
  unsigned typeCount() const { return typeCount_; }

  // Queues "Operator" and "Fail", the class's DefinableTypes and the node class's
  // OpQuorumTieBreaker "Operator" in `upd`, for versions above 2.3.0.9; else nothing. Throws.
  static void createPredefined(talm_rmf::RMVerUpd* upd, unsigned version);
  // NodeInfo as clients give it ({node name, info}) in its stored form ({node id, info}); a name
  // no node of the domain has throws 2632-098 (id 0x27). The caller frees the array.
  static qk_array_t* cvtNodeInfoToInt(const qk_array_t* nodeInfo);
  // After a commit of the domain: a tie-breaker for every committed row (a new row gets one, a
  // renamed row's keeps its handle and takes the name), none for a row that is gone. Throws what
  // the registry throws.
  void syncCommittedRows();

 private:
  struct Type {
    char* typeName;
    const tb_module* module;
    char* path;
  };
  talm_rmf::RMBaseTable* resourceTable_ = nullptr;
  Type* types_ = nullptr;  // one block with the texts
  unsigned typeCount_ = 0;
};

// Set and cleared by the domain engine (online / offline), not by the class.
extern TieBreakerRccp* pTieBreakerRccp;

// One tie-breaker: its device module, activated while the domain uses it, reserved and kept by
// heartbeat when quorum asks it.
class TieBreakerRcp : public cls::ResourceRcp {
 public:
  TieBreakerRcp(const qk_resource_handle_t* handle, talm_rmf::RMRccp* rccp, const char* name,
                unsigned variety);
  ~TieBreakerRcp() override;
  const char* getName() const { return name_; }
  // The committed row's name (a change of Name).
  void followCommitted(const char* name);
  // NodeInfo in the stored form ({node id, info}) as clients see it ({node name, info}), without
  // the nodes the domain no longer has. The caller frees the array. Throws RMOperError.
  static qk_array_t* cvtNodeInfoToNames(const qk_array_t* stored);

  // NodeInfo is answered with node names.
  void getAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids, unsigned n) override;
  // Under the configuration write lock: 2632-012, 2632-072, 2632-096 (the active tie-breaker)
  // for the first id only; else per value 0x10006, 2632-002, 0x10015, 0x10005, 0x10014, 2632-097,
  // 2632-093, 2632-094 (the stored type cannot heartbeat), 2632-095, 2632-098. A change without
  // a failing value is committed to the domain; the row is never written here.
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;

  // ---- the active tie-breaker (each under the resource's lock) ------------------------------
  // Takes the row's device values and makes the module's instance; throws the module's error
  // (the tie-breaker stays inactive).
  void activate();
  // Releases a held reservation, cancels a pending operation, ends the instance; throws when the
  // module cannot end it (the tie-breaker stays active).
  void deactivate();
  // kTbGranted, kTbDenied or kTbPending, after the waits; a granted reservation of a module that
  // heartbeats is checked every HeartbeatPeriod seconds. Module error -1 throws. An inactive
  // tie-breaker answers kTbDenied without a device command.
  int reserve();
  // Gives the reservation back; a failed release is retried every ReleaseRetryPeriod seconds.
  void release();
  // The heartbeat: a lost reservation makes the domain evaluate its quorum again.
  void reserve_hb();
  bool isActive() const { return active_; }
  bool isReserved() const { return reserved_; }
  // The values taken at activation (null / 0 while inactive): what the domain's quorum reads to
  // decide a tie and when to try again.
  const char* getType() const { return type_; }
  uint32_t getHeartbeatPeriod() const { return heartbeatPeriod_; }
  uint32_t getPostReserveWaitTime() const { return postReserveWaitTime_; }

 private:
  void cancelScheduled();
  void schedule(const char* what, void (*stub)(void*), unsigned seconds);
  void clearCopies();
  char* name_ = nullptr;
  bool active_ = false;
  bool reserved_ = false;
  char* type_ = nullptr;
  char* deviceInfo_ = nullptr;
  char* reprobeData_ = nullptr;
  uint32_t releaseRetryPeriod_ = 0, heartbeatPeriod_ = 0;
  uint32_t preReserveWaitTime_ = 0, postReserveWaitTime_ = 0;
  qk_array_t* nodeInfo_ = nullptr;
  void* instance_ = nullptr;
  void* scheduledOp_ = nullptr;
  const tb_module* module_ = nullptr;
};

// The scheduler's entry points of a tie-breaker's heartbeat and release retry.
void stubTBHeartbeat(void* rcp);
void stubTBReleaseRetry(void* rcp);

}  // namespace configrm
