// What the resource classes of the domain (nodes, interfaces, groups, tuning, tie-breakers)
// share on the framework: their attribute tables as one record, the answers every handler gives
// for ids, handles, notification and monitoring, the value checks of set requests with their
// all-or-nothing answer, and the daemon's group as the classes see it.
//
// None of these take a lock; the callers hold what their class needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_table.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/kit/cls_engine.h"

namespace configrm {
namespace cls {

using talm_rmf::rm_attribute_value;
using talm_rmf::rm_monitoring_data;

// The attribute tables of one class; an attribute's id is its row.
struct ClassTables {
  const char* className;
  const talm_rmf::RMPersAttrDefs* persClass;
  unsigned nPersClass;
  const talm_rmf::RMPersAttrDefs* persRes;
  unsigned nPersRes;
  const talm_rmf::RMDynAttrDefs* dynClass;
  unsigned nDynClass;
  const talm_rmf::RMDynAttrDefs* dynRes;
  unsigned nDynRes;
};

constexpr uint32_t kReadOnly = 0x20;

// ---- the daemon's group as the classes see it ---------------------------------------------------
// True when the group has quorum over the domain's defined nodes (no group or no node class:
// false). Asks the installed engine.
bool haveQuorum(int flag);
// The node id of the group leader when that is another node, else 0 (this node; also without a
// leader or when the leader's node is unknown).
uint64_t leaderNodeId();
// The class-operation codes that run on the group leader.
bool isLeaderClassOp(int op);
bool isLeaderResourceOp(int op);

// ---- errors -----------------------------------------------------------------------------------
cu_error_t* noDomainError(const char* fn, int line);                 // 2632-012 (id 6)
cu_error_t* noQuorumError(const char* fn, int line);                 // 2632-072 (id 0x21)
cu_error_t* twiceError(const char* fn, int line, const char* name);  // 2632-002 (0x18004)
// A handler's exception as the error it answers (mapped through the daemon's map).
cu_error_t* currentError();

// ---- values -----------------------------------------------------------------------------------
// Frees the values (pointer types) and empties the vector.
void freeValues(std::vector<rm_attribute_value>& v);
// Row 0 of the class table: the values of `ids` (new copies; the caller frees them). Throws as
// the table does.
std::vector<rm_attribute_value> readClassRow(talm_rmf::RMBaseTable* table, const ClassTables& t,
                                             const std::vector<int>& ids);
// The row of `handle` in the resource table: the values of `ids` in that order (copies).
std::vector<rm_attribute_value> readResourceRow(talm_rmf::RMBaseTable* table, const ClassTables& t,
                                                const qk_resource_handle_t* handle,
                                                const std::vector<int>& ids);
// The value of `id` among `v`, or null.
const rm_attribute_value* findValue(const rm_attribute_value* v, unsigned n, int id);
// First element of a u32/u64 array value (0 when absent or empty).
uint64_t firstElement(const qk_array_t* a);

// ---- class handlers ---------------------------------------------------------------------------
// Bits per attribute id kept by a class.
struct ClassBits {
  uint32_t notify = 0;   // persistent class attributes notified
  uint32_t monitor = 0;  // dynamic class attributes monitored
};

// The first resource of the class (in the framework's walk order) that `test` holds for, or null.
template <class Rcp, class Test>
Rcp* findRcp(talm_rmf::RMRccp* rccp, Test&& test) {
  struct Walk {
    Test& test;
    Rcp* found;
  } walk{test, nullptr};
  rccp->enumerateRcps(
      [](talm_rmf::RMRcp* r, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        auto* rcp = static_cast<Rcp*>(r);
        if (!w->test(rcp)) return 1;  // go on
        w->found = rcp;
        return 0;  // the first match ends the walk
      },
      &walk);
  return walk.found;
}
// The resource whose getName() is exactly `name`; null for a null name (a resource without a
// name matches none).
template <class Rcp>
Rcp* findRcpByName(talm_rmf::RMRccp* rccp, const char* name) {
  if (!name) return nullptr;
  return findRcp<Rcp>(
      rccp, [name](Rcp* r) { return r->getName() && std::strcmp(r->getName(), name) == 0; });
}

// Handles of the class's resources (no error; none without resources).
void enumerate(talm_rmf::RMRccp* rccp, talm_rmf::RMEnumResourcesResponse* rsp);
// Every handle answered: no error for a resource of the class; else 2632-012 when
// `domainTest` and no domain is current, else the common 0x10008.
void validateHandles(talm_rmf::RMRccp* rccp, talm_rmf::RMValidateResourceHandlesResponse* rsp,
                     const qk_resource_handle_t* handles, unsigned n, bool domainTest);
void getClassAttrs(talm_rmf::RMBaseTable* classTable, const ClassTables& t,
                   talm_rmf::RMAttributeValueResponse* rsp, const int* ids, unsigned n,
                   bool domainTest);
void enableClassNotify(talm_rmf::RMRccp* rccp, talm_rmf::RMBaseTable* classTable,
                       const ClassTables& t, ClassBits& bits,
                       talm_rmf::RMAttributeValueResponse* rsp, const int* ids, unsigned n,
                       bool domainTest);
void disableClassNotify(const ClassTables& t, ClassBits& bits, talm_rmf::RMAttributeIdResponse* rsp,
                        const int* ids, unsigned n, bool domainTest);
// Values of the notified ids among `ids` to `rsp`, or pushed to qord when `rsp` is null.
void reportClassPers(talm_rmf::RMRccp* rccp, talm_rmf::RMBaseTable* classTable,
                     const ClassTables& t, const ClassBits& bits, const int* ids, unsigned n,
                     talm_rmf::RMAttributeValueResponse* rsp);
void startClassMonitor(talm_rmf::RMRccp* rccp, const ClassTables& t, ClassBits& bits,
                       talm_rmf::RMAttributeValueResponse* rsp, const rm_monitoring_data* items,
                       unsigned n);
void stopClassMonitor(const ClassTables& t, ClassBits& bits, talm_rmf::RMAttributeIdResponse* rsp,
                      const int* ids, unsigned n);
// Each monitored dynamic class attribute among `ids`, once, with the value 1.
void reportClassDyn(talm_rmf::RMRccp* rccp, const ClassTables& t, const ClassBits& bits,
                    const int* ids, unsigned n, talm_rmf::RMAttributeValueResponse* rsp);
// The read-only class forms (every class attribute is read-only): the checks, every value
// failing; done.
void setReadOnlyClassAttrs(const ClassTables& t, talm_rmf::RMAttributeIdResponse* rsp,
                           const rm_attribute_value* values, unsigned n);

// A class of the domain as the framework sees it: its class table and the notification and
// monitoring of its own attributes, answered alike by every class. `domainTest`: a persistent
// class attribute is refused without a current domain (2632-012).
class ClassRccp : public talm_rmf::RMRccp {
 public:
  ClassRccp(const char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp,
            const ClassTables& tables, bool domainTest)
      : RMRccp(className, type, rmcp), tables_(tables), domainTest_(domainTest) {}

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  void getClassAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                               unsigned n) override;
  void enablePersClassAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                        unsigned n) override;
  void disablePersClassAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                         unsigned n) override;
  void reportPersAttributeValues(int* ids, unsigned n,
                                 talm_rmf::RMAttributeValueResponse* rsp) override;
  void startMonitoringClassAttrs(talm_rmf::RMAttributeValueResponse* rsp, rm_monitoring_data* items,
                                 unsigned n) override;
  void stopMonitoringClassAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;
  // The operations that run on the group leader go there.
  uint64_t getTargetNodeId(talm_rmf::RMClassOps op) override;

 protected:
  talm_rmf::RMBaseTable* classTable_ = nullptr;  // set by the class (none without a domain)

 private:
  const ClassTables& tables_;
  const bool domainTest_;
  ClassBits bits_;
};

// ---- resource handlers ------------------------------------------------------------------------
// `fixup` may change a value read (for example to hide flag bits) before it is answered.
using ValueFixup = std::function<void(rm_attribute_value&)>;
void getResourceAttrs(talm_rmf::RMRcp* rcp, talm_rmf::RMBaseTable* table, const ClassTables& t,
                      talm_rmf::RMAttributeValueResponse* rsp, const int* ids, unsigned n,
                      const ValueFixup& fixup = nullptr);
void enableResourceNotify(talm_rmf::RMRcp* rcp, const ClassTables& t,
                          talm_rmf::RMAttributeValueResponse* rsp, const int* ids, unsigned n);
void disableResourceNotify(talm_rmf::RMRcp* rcp, const ClassTables& t,
                           talm_rmf::RMAttributeIdResponse* rsp, const int* ids, unsigned n);
void reportResourcePers(talm_rmf::RMRcp* rcp, talm_rmf::RMBaseTable* table, const ClassTables& t,
                        const int* ids, unsigned n, talm_rmf::RMAttributeValueResponse* rsp);
// Sets the monitoring bits of the ids taken and calls the resource's reportDynAttributeValues
// with them.
void startResourceMonitor(talm_rmf::RMRcp* rcp, const ClassTables& t,
                          talm_rmf::RMAttributeValueResponse* rsp, const rm_monitoring_data* items,
                          unsigned n);
void stopResourceMonitor(talm_rmf::RMRcp* rcp, const ClassTables& t,
                         talm_rmf::RMAttributeIdResponse* rsp, const int* ids, unsigned n);
// Each monitored id among `ids` (below t.nDynRes), once, with the value `valueOf(id)`: to the
// response, or pushed to qord when `rsp` is null.
void reportResourceDyn(talm_rmf::RMRcp* rcp, const ClassTables& t, const int* ids, unsigned n,
                       talm_rmf::RMAttributeValueResponse* rsp,
                       const std::function<uint32_t(int)>& valueOf);

// A resource of a class of the domain: the notification and monitoring of its attributes,
// answered alike by every class (the dynamic values themselves are the resource's).
class ResourceRcp : public talm_rmf::RMRcp {
 public:
  ResourceRcp(const qk_resource_handle_t* handle, talm_rmf::RMRccp* rccp, unsigned variety,
              const ClassTables& tables)
      : RMRcp(handle, rccp, variety), tables_(tables) {}

  void enablePersResourceAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                           unsigned n) override;
  void disablePersResourceAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                            unsigned n) override;
  void reportPersAttributeValues(int* ids, unsigned n,
                                 talm_rmf::RMAttributeValueResponse* rsp) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* rsp,
                                    rm_monitoring_data* items, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                   unsigned n) override;
  // The operations that run on the group leader go there.
  uint64_t getTargetNodeId(talm_rmf::RMResourceOps op) override;

 private:
  const ClassTables& tables_;
};

// ---- set requests -----------------------------------------------------------------------------
// The checks of a set request over the class (`rcp` null) or resource attributes, in order:
// id (0x10006), twice (2632-002), variety (0x10015, resources only), read-only (0x10005), data
// type (0x10014), then `own` (the class's own check: null or the value's error). Answers the
// request all or nothing: a failing value its error; at the first failure each earlier value
// 0x18026 naming the failing attribute; each later value that passes 0x18026 naming itself.
// True when every value passed (nothing answered then).
using OwnCheck = std::function<cu_error_t*(const rm_attribute_value&)>;
bool checkSetValues(const ClassTables& t, talm_rmf::RMRcp* rcp,
                    talm_rmf::RMAttributeIdResponse* rsp, const rm_attribute_value* values,
                    unsigned n, const OwnCheck& own);

// Handles of the rows `selection` picks in `table` (null table: none); a bad selection ends the
// answer with its error.
void enumerateSelect(talm_rmf::RMBaseTable* table, talm_rmf::RMEnumResourcesResponse* rsp,
                     const char* selection);

// Calls `make(handle, name, variety)` for every row of a resource table that has a handle (a
// Variety of 0 is given as 1), the row's values freed after each call; the selection is freed
// whatever `make` throws.
void forEachResourceRow(
    talm_rmf::RMBaseTable* table,
    const std::function<void(const qk_resource_handle_t*, const char*, uint32_t)>& make);

// Deletes every resource of `rccp` whose handle is none of `rows` (the rows a class keeps after a
// commit), after the enumeration.
void deleteRcpsNotIn(talm_rmf::RMRccp* rccp, const std::vector<qk_resource_handle_t>& rows);

// ---- commit and answer ------------------------------------------------------------------------
// A change of the domain's configuration: `queue(upd)` queues it into the domain's update and
// commits it to every member, the update is cleared and given back (withVerUpd), and once the
// change is committed `committed()` makes this node follow it (its objects, what hangs on the
// committed rows). The error of the part that failed (nothing runs after it), or null; the
// caller answers it and releases it.
template <class Queue, class Committed>
cu_error_t* commitChange(PeerDomainRcp* domain, Queue&& queue, Committed&& committed) {
  try {
    withVerUpd(domain, queue);
  } catch (...) {
    return currentError();
  }
  try {
    committed();
  } catch (...) {
    return currentError();
  }
  return nullptr;
}
// The current exception's error as the answer to the first value of a set request.
void answerCurrentError(talm_rmf::RMAttributeIdResponse* rsp, const rm_attribute_value* values);
// The end of an undefine under the configuration write lock: when `queued`, the deletions in
// `upd` are committed (commitConfigChange in `fn`); the update is cleared, every handle not
// `answered` is answered with the commit's outcome, the response is done, and the update is given
// back to `domain` (the domain it was taken from; null when none was taken).
void commitUndefine(const char* fn, talm_rmf::RMVerUpd* upd, PeerDomainRcp* domain, bool queued,
                    talm_rmf::RMUndefineResourcesResponse* rsp, const qk_resource_handle_t* handles,
                    const std::vector<bool>& answered);

// Applies and commits the changes queued in `upd` in the domain's committed tree on this node
// (an engine's commit where this node holds the whole group, and each member's side of a
// committed change).
void commitLocally(talm_rmf::RMVerUpd* upd);

}  // namespace cls
}  // namespace configrm
