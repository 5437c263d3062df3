// The control points of a resource manager: the manager control point (RMRmcp, one per daemon),
// a class control point (RMRccp) per resource class and a resource control point (RMRcp) per
// resource. The framework links them to qord over the manager protocol, runs every request on
// its callback threads and calls the virtual operations below; a manager derives from the three
// classes and overrides what its classes do differently.
//
//   struct MyRmcp : talm_rmf::RMRmcp {
//     MyRmcp() : RMRmcp("ZOV.MyRM", 1, nullptr, 0, 1) {}
//     RMRccp* createRCCP(char* cls, cu_error_t** err) override { return new MyRccp(cls, 0, this); }
//   };
//   MyRmcp rmcp; pthread_t t; rmcp.startCallbackThread(&t, nullptr); daemon.handleKEB(0);
//
// Base behaviour. A class control point knows its attribute tables: from an RMClassDef (the
// RMClassDef constructor), from setAttributeTables, or else from the class database. With them
// the base operations implement the family every manager shares: ids checked per request in
// request order (an invalid id 0x18000, an id given twice 0x18004, read-only 0x10005, wrong
// type 0x18005, not in the resource's variety 0x10015, unknown handle 0x10008), values read
// from and written to the class's two registry tables in one call per request, notification
// and monitoring bits per attribute, counters and quantities sampled by the class's monitor,
// every answer ended once. Operations a class does not offer answer 0x1000e. The error packages
// come from the framework's common messages, or from the class's own maker (setErrorMaker).
//
// Notifications reach qord only for attributes it enabled (persistent) or monitors (dynamic);
// values of sampled numeric attributes go into the manager's shared-memory segment when it has
// one, others as notifications.
//
// Threads: requests run on the callback threads (start / startCallbackThread). Requests of one
// class run in arrival order with these rules: a request for the class waits for the earlier
// requests of the class; a request for a resource waits for the earlier ones of that resource
// and of the class; a request for the manager (class binding) waits for everything before it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/rmf/core/rm_monitor.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_runnable.h"
#include "platform/rmf/core/rm_schedule.h"
#include "platform/rmf/core/rm_table.h"
#include "platform/rmf/core/rm_types.h"

namespace talm_rmf {

class RMRmcp;
class RMRccp;
class RMRcp;
struct RMLink;  // the framework's connection state (rm_link.h)

// A class name and its id (the RMRmcp constructor's class list, ended by a null name).
struct RMClassEntry {
  const char* className;
  uint16_t classId;
};

// The attribute tables of a class in the framework's uniform form.
struct RMAttrInfo {
  std::string name;
  qk_data_type_t type = QK_NONE;
  uint32_t properties = 0;              // RM_PROP_READ_ONLY ...
  uint32_t varieties = 0;               // bit n: exists for variety n (0: every variety)
  uint32_t variableType = RM_VT_STATE;  // dynamic attributes
};
struct RMAttrTables {
  std::vector<RMAttrInfo> persClass, persRes, dynClass, dynRes;
};

// What the class database says of one manager: its id, and the id and the attribute tables of
// each class it serves.
struct RMDatabaseClasses {
  unsigned rmId = 0;
  std::map<std::string, uint16_t> classIds;
  std::map<std::string, RMAttrTables> tables;
};
// The reader of the installed class database that the daemon gives the framework: fills *out
// with what the database of the cluster with id `clusterId` says of manager `rmName`. Returns
// null when it did, else the name of the step that failed (the database could not be read, or
// it does not name the manager).
typedef const char* (*RMClassDatabase)(const char* clusterId, const char* rmName,
                                       RMDatabaseClasses* out);

// The maker of the family's error packages: id, the attribute's name (null when the message
// takes none). Returns a new package.
typedef cu_error_t* (*RMErrorMaker)(uint32_t id, const char* attrName, void* ctx);

// Visitor of enumerateRcps: 1 to go on, 0 to stop.
typedef int (*RMRcpVisitor)(RMRcp* rcp, void* arg);

// ---------------------------------------------------------------------------------------------
class RMRmcp {
 public:
  // `rmName`: the manager's name. `flags`: kept (1). `classList`: the classes and their ids,
  // or null to take them (and `rmId` when 0) from the class database. `autoConnect` 1: the
  // framework opens its link to qord at the first start/startCallbackThread; 0: initRMapi does.
  // Without a class list, or with `rmId` 0, the class database the daemon gave the framework
  // (setClassDatabase) is read, for the classes' attribute tables too; throws RMOperError
  // (ENOENT, with the failing step) when it cannot be read or does not name the manager and
  // there is no class list to serve with instead.
  RMRmcp(const char* rmName, unsigned flags, const RMClassEntry* classList, unsigned rmId,
         int autoConnect);
  virtual ~RMRmcp();
  RMRmcp(const RMRmcp&) = delete;
  RMRmcp& operator=(const RMRmcp&) = delete;

  // The daemon's reader of the class database, for the manager control points made after the
  // call; set once at the start, before the first. None set: the database counts as unreadable
  // (step "class database").
  static void setClassDatabase(RMClassDatabase reader);

  // ---- virtual operations -------------------------------------------------------------------
  // The link to qord came up (1) or was lost (0). Base: nothing.
  virtual void connectionChanged(rm_conn_changed state);
  // The registry tree of the daemon. Base: the tree set with setTree/openClusterTree; when none
  // was set, the local tree, opened at the first call.
  virtual RMTree* getTree();
  // A new class control point for `className`, or null with an error package in *error. Base:
  // refuses with 0x10007.
  virtual RMRccp* createRCCP(char* className, cu_error_t** error);
  // qord bound (unbound) the class. Base: 0 / nothing.
  virtual int bindRCCP(RMRccp* rccp);
  virtual void unbindRCCP(RMRccp* rccp);
  // An asynchronous error (rm_async_error_level). Base: a trace record; SEVERE ends the process.
  virtual void asyncError(rm_async_error_level level, int code, cu_error_t* error);

  // ---- threads and the link ----------------------------------------------------------------
  // Starts one framework callback thread; its id goes to *threadId (may be null). 0 or errno;
  // throws RMOperError when the link cannot be opened (another instance runs: EBUSY).
  int start(pthread_t* threadId);
  // As start; with a runnable, that object's thread becomes one of the framework's threads
  // (started here when it is not running) instead.
  int startCallbackThread(pthread_t* threadId, RMRunnable* runnable);
  // Stops and joins the framework's callback threads.
  void cleanupCallbackThreads();
  // Opens the link to qord (lock, socket, announcement) and its I/O thread. Throws RMOperError.
  void initRMapi();
  // Closes the link.
  void termRMapi();
  bool isConnected() const;
  // Waits until the answers and notifications sent to qord so far were written to the link,
  // for at most timeoutMs: before a step that stops qord, so that it still passes them on.
  // False when the link is closed or not connected, ended first, or the time ran out.
  bool waitSentToQOR(int timeoutMs);
  // For a manager whose persistent-attribute queries and enumerations never wait long (no
  // name service, no other process, no first values to wait for): such a request is run on the
  // link's I/O thread when nothing queued or running before it shares its target, which spares
  // the two thread hand-offs of a callback thread. Answers and notifications still go out in
  // the order they are made. Off by default.
  void setQuickQueries(bool on) { quickQueries_ = on; }
  bool quickQueries() const { return quickQueries_; }
  // Closes the link, stops the threads and deletes every class control point. Idempotent.
  void cleanup();

  // ---- registry trees ------------------------------------------------------------------------
  void setTree(RMTree* tree);                 // not owned
  RMTree* openClusterTree(const char* name);  // "/var/qk/<name>/registry/local_tree"; owned
  void closeClusterTree();

  // ---- identity ----------------------------------------------------------------------------
  const char* getResourceManagerName() const { return name_.c_str(); }
  unsigned getResourceManagerId() const { return rmId_; }
  uint64_t getNodeId() const { return nodeId_; }
  unsigned getNodeNumber() const { return nodeNumber_; }
  const char* getClusterName() const { return clusterName_.c_str(); }
  // The id of a class of this manager, or 0x1FFF when it is not one.
  uint16_t getResourceClassId(const char* className) const;
  const char* getResourceClassName(uint16_t classId) const;
  // The class names of this manager.
  std::vector<std::string> getResourceClassNames() const;
  // The attribute tables the class database gives for a class (null when unknown).
  const RMAttrTables* getDatabaseTables(const char* className) const;

  // ---- classes -------------------------------------------------------------------------------
  RMRccp* findRccpByName(const char* className);
  RMRccp* findRccpById(uint16_t classId);
  // `count` new unique handles of class `classId` for node `nodeNumber` into out[]. 0 or CU code.
  int makeResourceHandles(uint16_t classId, unsigned nodeNumber, unsigned count, int fixed,
                          qk_resource_handle_t* out);

  // The framework's connection state (internal).
  RMLink& link() { return *link_; }

 private:
  friend class RMRccp;
  void registerRccp(RMRccp* rccp);
  void unregisterRccp(RMRccp* rccp);
  void loadDatabase(const RMClassEntry* classList);

  std::string name_;
  unsigned flags_;
  unsigned rmId_ = 0;
  int autoConnect_;
  uint64_t nodeId_ = 0;
  unsigned nodeNumber_ = 0;
  std::string clusterName_ = "IW";
  std::map<std::string, uint16_t> classIds_;
  std::map<std::string, RMAttrTables> dbTables_;
  RMTree* tree_ = nullptr;
  bool ownTree_ = false;
  std::unique_ptr<RMLink> link_;
  mutable std::mutex mu_;
  std::map<std::string, RMRccp*> rccps_;
  bool cleanedUp_ = false;
  std::atomic<bool> quickQueries_{false};
};

// ---------------------------------------------------------------------------------------------
// Notification and monitoring bits of a control point's own attributes (a class's or a
// resource's), by attribute id; each set grows on demand.
class RMAttrFlags {
 public:
  bool testNotificationFlag(int id) const;
  void setNotificationFlag(int id);
  void clearNotificationFlag(int id);
  bool testMonitoringFlag(int id) const;
  void setMonitoringFlag(int id);
  void clearMonitoringFlag(int id);

 protected:
  // For state of the derived class kept under the same lock as the bits: testMonitoringFlag
  // with bitsMu_ held by the caller.
  bool testMonitoringFlagLocked(int id) const;
  mutable std::mutex bitsMu_;

 private:
  std::vector<uint8_t> notifyBits_, monitorBits_;
};

// ---------------------------------------------------------------------------------------------
class RMRccp : public RMAttrFlags {
 public:
  // A class control point of `rmcp` for `className` (registered with the manager control point;
  // the class's tables and attribute tables are the class's to set up).
  RMRccp(const char* className, rm_object_type type, RMRmcp* rmcp);
  // A class the framework keeps from its definition record: its two tables
  // /ZOV/<name without its prefix>/Class and /Resources are created or opened in the manager's
  // tree and a resource control point is made for each row through createRCP(handle, values,
  // n). Failures of that set-up are traced; the class then has no tables.
  RMRccp(const RMClassDef* classDef, RMRmcp* rmcp, unsigned flags);
  // Deletes the class's remaining resource control points and its default monitor.
  virtual ~RMRccp();
  RMRccp(const RMRccp&) = delete;
  RMRccp& operator=(const RMRccp&) = delete;

  // ---- virtual operations, in the framework's order ----------------------------------------
  virtual RMBaseTable* getClassTable();
  virtual RMBaseTable* getResourceTable();
  virtual RMMonitor* getMonitor();
  // A resource control point for a handle the class has none for (bind of an unknown
  // resource). Base: null with 0x10008.
  virtual RMRcp* createRCP(const qk_resource_handle_t* handle, cu_error_t** error);
  // One for a row (the RMClassDef form, and resources added by an update). Base: a plain RMRcp.
  virtual RMRcp* createRCP(const qk_resource_handle_t* handle, rm_attribute_value* values,
                           unsigned n);
  virtual void addRcp(RMRcp* rcp);
  virtual void removeRcp(RMRcp* rcp);
  virtual RMRcp* findRcpByHandle(const qk_resource_handle_t* handle);
  // As findRcpByHandle, and the object stays until RMRcp::unreserve (deleteRcp waits for it).
  virtual RMRcp* findAndReserveRcp(const qk_resource_handle_t* handle);
  // Visits every resource control point (each one reserved during its visit).
  virtual void enumerateRcps(RMRcpVisitor visitor, void* arg);
  // qord binds a resource: its control point (made with createRCP when the class has none), or
  // null with an error.
  virtual RMRcp* bindRCP(const qk_resource_handle_t* handle, cu_error_t** error);
  virtual void unbindRCP(RMRcp* rcp);
  virtual void enumerateResources(RMEnumResourcesResponse* response);
  virtual void enumerateSelectResources(RMEnumResourcesResponse* response, char* selection);
  virtual void validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                       qk_resource_handle_t* handles, unsigned n);
  virtual void defineResource(RMDefineResourceResponse* response, qk_structured_data_t* options,
                              rm_attribute_value* values, unsigned n);
  // Checks of a define or set request beyond the family's: errors[i] (null: accepted).
  virtual void validateDefineParms(rm_attribute_value* values, cu_error_t** errors, unsigned n);
  virtual void undefineResources(RMUndefineResourcesResponse* response,
                                 qk_structured_data_t* options, qk_resource_handle_t* handles,
                                 unsigned n);
  virtual void refreshConfig(RMSimpleResponse* response);
  virtual void getClassAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n);
  virtual void validateSetClassParms(rm_attribute_value* values, cu_error_t** errors, unsigned n);
  virtual void setClassAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                       unsigned n);
  virtual void invokeClassAction(RMActionResponse* response, int actionId,
                                 qk_structured_data_t* input);
  virtual void enablePersClassAttrsNotification(RMAttributeValueResponse* response, int* ids,
                                                unsigned n);
  virtual void disablePersClassAttrsNotification(RMAttributeIdResponse* response, int* ids,
                                                 unsigned n);
  virtual void reportPersAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response);
  virtual void startMonitoringClassAttrs(RMAttributeValueResponse* response,
                                         rm_monitoring_data* data, unsigned n);
  // Per attribute, when its monitoring starts / stops (base: nothing).
  virtual void startMonitoring(int id, unsigned interval);
  virtual void stopMonitoringClassAttrs(RMAttributeIdResponse* response, int* ids, unsigned n);
  virtual void stopMonitoring(int id);
  virtual void reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response);
  virtual void startMonitoringMatchSet(RMEnumResourcesResponse* response, char* selection,
                                       unsigned long long matchSetId,
                                       rm_match_set_monitor_opts options);
  virtual void stopMonitoringMatchSet(RMSimpleResponse* response, unsigned long long matchSetId);
  virtual void connectionChanged(rm_conn_changed state);
  // Access lists (no store of them here: base 0x1000e).
  virtual int getClassACL(void** acl);
  virtual int setClassACL(const void* acl);
  virtual int getNewResourceACL(void** acl);
  virtual int setNewResourceACL(const void* acl);
  // The node that must carry out a class request of this kind (0: this node).
  virtual uint64_t getTargetNodeId(RMClassOps op);
  // Notices of versioned updates (base: nothing).
  virtual void newResourceApplied(const qk_resource_handle_t* handle);
  virtual void newResourceCommitted(const qk_resource_handle_t* handle);
  virtual void newResourceAborted(const qk_resource_handle_t* handle);
  virtual void delResourceApplied(const qk_resource_handle_t* handle);
  virtual void delResourceCommitted(const qk_resource_handle_t* handle);
  virtual void delResourceAborted(const qk_resource_handle_t* handle);
  virtual void chgClassApplied();
  virtual void chgClassCommitted();
  virtual void chgClassAborted();

  // ---- services ------------------------------------------------------------------------------
  RMRmcp* getRmcp() const { return rmcp_; }
  const char* getClassName() const { return name_.c_str(); }
  uint16_t getClassId() const { return classId_; }
  const RMClassDef* getClassDef() const { return def_; }
  void setResourceTable(RMBaseTable* table);  // not owned (the class closes it)
  // `count` new unique handles of this class for node `nodeNumber`. 0 or the CU code.
  int makeResourceHandles(unsigned nodeNumber, unsigned count, int fixed,
                          qk_resource_handle_t* out);
  // Values of the class's own attributes changed: sent to qord for the ids it follows.
  void notifyPersistentClassAttrsModified(const rm_attribute_value* values, unsigned n);
  void notifyDynamicClassAttrsModified(const rm_attribute_value* values, unsigned n);
  // Resources are gone (undefined), or moved to another node.
  void notifyResourcesUndefined(const qk_resource_handle_t* handles, unsigned n);
  void notifyResourceMoved(const qk_resource_handle_t* handle, uint64_t nodeId);
  // A match set changed: change 0 left, 1 joined, 2 changed.
  void notifyMatchSetChanged(const qk_resource_handle_t* handle, unsigned long long matchSetId,
                             unsigned change);
  // The class lock (recursive). trylock: 0, or 16 (EBUSY) when another thread holds it.
  void lock();
  void unlock();
  int trylock();
  // Attribute tables of the base family.
  void setAttributeTables(const RMPersAttrDefs* persClass, unsigned nPC,
                          const RMPersAttrDefs* persRes, unsigned nPR,
                          const RMDynAttrDefs* dynClass, unsigned nDC, const RMDynAttrDefs* dynRes,
                          unsigned nDR);
  void setAttributeTables(const RMAttrTables& tables);
  const RMAttrTables& getAttributeTables() const { return tables_; }
  void setErrorMaker(RMErrorMaker maker, void* ctx);
  // A family error package (the class's maker, else the framework's common messages).
  cu_error_t* familyError(uint32_t id, const char* attrName) const;
  // The number of resource control points.
  unsigned getRcpCount() const;
  // Adds to `response` the handle of every row of `table` (a class's resources table, or a view
  // of it), passing over rows that hold none. The calling thread's selection of `table` is freed
  // after, also when a read throws; the exception goes to the caller, who answers with its error.
  static void addRowHandles(RMBaseTable* table, RMEnumResourcesResponse* response);
  // The monitor the base operations use: getMonitor(), else one the framework makes for the
  // class at the first use.
  RMMonitor* monitorForSampling();

 private:
  friend class RMRcp;
  friend struct RMLink;
  void initFromDef(unsigned flags);
  void deleteAllRcps();
  void rcpGone(RMRcp* rcp);

  RMRmcp* rmcp_;
  std::string name_;
  uint16_t classId_;
  const RMClassDef* def_ = nullptr;
  RMAttrTables tables_;
  RMErrorMaker maker_ = nullptr;
  void* makerCtx_ = nullptr;
  RMBaseTable* resourceTable_ = nullptr;
  RMBaseTable* defClassTable_ = nullptr;  // the tables of the RMClassDef form (owned)
  RMBaseTable* defResTable_ = nullptr;
  RMMonitor* defaultMonitor_ = nullptr;
  std::recursive_mutex lock_;
  mutable std::mutex rcpMu_;
  std::vector<RMRcp*> rcps_;
  // Bound resources (the framework's state for qord): the next index never given, and those
  // qord gave back by unbinding them, taken again lowest first so that neither the indices nor
  // qord's table of them grow with every resource ever bound (guarded by the link's mutex).
  uint32_t nextIndex_ = 1;
  std::set<uint32_t> freeIndices_;
};

// ---------------------------------------------------------------------------------------------
class RMRcp : public RMAttrFlags {
 public:
  // Copies the handle and enters the object in its class.
  RMRcp(const qk_resource_handle_t* handle, RMRccp* rccp, unsigned variety = 1);
  // The same with the values of the resource's row (its Variety among them, else 1).
  RMRcp(const qk_resource_handle_t* handle, RMRccp* rccp, rm_attribute_value* values, unsigned n);
  // Leaves its class and its monitors.
  virtual ~RMRcp();
  RMRcp(const RMRcp&) = delete;
  RMRcp& operator=(const RMRcp&) = delete;

  // ---- virtual operations, in the framework's order ----------------------------------------
  virtual void setResourceVariety(unsigned variety);
  virtual unsigned getResourceVariety();
  // The resource is gone: the object leaves its class and is deleted once no request holds it.
  virtual void deleteRcp();
  virtual void getAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n);
  virtual void validateSetResourceParms(rm_attribute_value* values, cu_error_t** errors,
                                        unsigned n);
  virtual void setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                  unsigned n);
  virtual void invokeAction(RMActionResponse* response, int actionId, qk_structured_data_t* input);
  virtual void enablePersResourceAttrsNotification(RMAttributeValueResponse* response, int* ids,
                                                   unsigned n);
  virtual void disablePersResourceAttrsNotification(RMAttributeIdResponse* response, int* ids,
                                                    unsigned n);
  virtual void reportPersAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response);
  virtual void startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                            rm_monitoring_data* data, unsigned n);
  virtual void startMonitoring(int id, unsigned interval);
  virtual void stopMonitoringResourceAttrs(RMAttributeIdResponse* response, int* ids, unsigned n);
  virtual void stopMonitoring(int id);
  virtual void reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response);
  // A Counter's rate per second, of its data type, over a recent window the resource observed
  // before monitoring was asked for. True with the rate in `rate`: the framework sends it once
  // as the first value, and the segment carries the counter from then on. False (the default):
  // the first rate is formed from the segment's samples.
  virtual bool firstCounterRate(int id, qk_data_type_t type, qk_value_t* rate);
  virtual void online(RMSimpleResponse* response, qk_structured_data_t* options,
                      const uint64_t* nodeIds, unsigned nodeCount);
  virtual void offline(RMSimpleResponse* response, qk_structured_data_t* options, unsigned flags);
  virtual void reset(RMSimpleResponse* response, qk_structured_data_t* options);
  virtual int getResourceACL(void** acl);
  virtual int setResourceACL(const void* acl);
  virtual uint64_t getTargetNodeId(RMResourceOps op);
  virtual void chgResourceApplied();
  virtual void chgResourceCommitted();
  virtual void chgResourceAborted();

  // ---- services ------------------------------------------------------------------------------
  RMRccp* getRccp() const { return rccp_; }
  RMRmcp* getRmcp() const { return rccp_->getRmcp(); }
  const qk_resource_handle_t* getResourceHandle() const { return &handle_; }
  void notifyPersistentResourceAttrsModified(const rm_attribute_value* values, unsigned n);
  void notifyDynamicResourceAttrsModified(const rm_attribute_value* values, unsigned n);
  // True while qord has the resource bound.
  bool isBoundTo(unsigned scope = 0) const;
  bool isDeleted() const { return deleted_; }
  // Ends a reservation (findAndReserveRcp).
  void unreserve();
  // The resource's lock (recursive). trylock: 0 or 16.
  void lock();
  void unlock();
  int trylock();
  // The value the base reportDynAttributeValues gives for a dynamic attribute (default 0 or
  // null), kept by the framework (copied).
  void setDynamicValue(int id, qk_data_type_t type, const qk_value_t& value);
  // The resource index qord knows the resource by (0 when not bound).
  uint32_t getResourceIndex() const { return index_; }

 private:
  friend class RMRccp;
  friend struct RMLink;
  void reserve();

  qk_resource_handle_t handle_;
  RMRccp* rccp_;
  unsigned variety_ = 1;
  std::recursive_mutex lock_;
  std::atomic<bool> deleted_{false};
  std::atomic<int> reservations_{0};
  std::atomic<bool> deleteWhenFree_{false};
  std::map<int, RMValueCopy> dynValues_;
  std::atomic<uint32_t> index_{0};
  bool rccp_removed_ = false;  // its class let it go already
};

// Scoped locks: lock in the constructor, unlock in the destructor.
class lockRcp {
 public:
  explicit lockRcp(RMRcp* rcp) : r_(rcp) { r_->lock(); }
  explicit lockRcp(RMRcp& rcp) : lockRcp(&rcp) {}
  ~lockRcp() { r_->unlock(); }
  lockRcp(const lockRcp&) = delete;
  lockRcp& operator=(const lockRcp&) = delete;

 private:
  RMRcp* r_;
};

class lockRccp {
 public:
  explicit lockRccp(RMRccp* rccp) : r_(rccp) { r_->lock(), held_ = true; }
  explicit lockRccp(RMRccp& rccp) : lockRccp(&rccp) {}
  // The try form: status() is 0 when held, 16 when another thread holds the lock.
  lockRccp(RMRccp* rccp, int tryOnly) : r_(rccp) {
    if (tryOnly) {
      status_ = r_->trylock();
      held_ = status_ == 0;
    } else {
      r_->lock();
      held_ = true;
    }
  }
  ~lockRccp() {
    if (held_) r_->unlock();
  }
  int status() const { return status_; }
  lockRccp(const lockRccp&) = delete;
  lockRccp& operator=(const lockRccp&) = delete;

 private:
  RMRccp* r_;
  bool held_ = false;
  int status_ = 0;
};

}  // namespace talm_rmf
