// ZOV.ConfigRMd, the peer-domain configuration manager: its daemon object and its manager control
// point, with the table of its classes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"
#include "rm/config/engine/core/cfd_globals.h"

namespace configrm {

using talm_rmf::rm_object_type;

class ConfigRMController;
class ConfigRMProvider;
class ConfigRMSubscriber;
class ConfigRMGroupThread;

// ---- daemon -------------------------------------------------------------------------------
class ConfigRMDaemon : public talm_rmf::RMDaemon {
 public:
  ConfigRMDaemon(const char* rmName, unsigned traceFileSize, unsigned detailTraceFileSize,
                 const char* traceSpec, const char* detailTraceSpec);
  // Re-reads the debug switch (the only thing a refresh re-reads).
  void refresh() override;
  // The framework's basic status, the status text, the online domain's lines, memory status.
  void getStatus() override;
};

// The daemon's entry: start-up, the process-controller loop, shut-down. The exit status.
int configrm_main();

// ---- manager control point --------------------------------------------------------------------
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, rm_object_type type, ConfigRMRmcp* rmcp);
};
constexpr int numberOfClasses = 6;
extern const ClassRow resourceClasses[numberOfClasses];

class ConfigRMRmcp : public talm_rmf::RMRmcp {
 public:
  // The link to qord is opened by RMapiInit, never by the framework itself. classList / rmId
  // for tests (null, 0: the class database's).
  ConfigRMRmcp(const char* rmName, unsigned arg, const talm_rmf::RMClassEntry* classList = nullptr,
               unsigned rmId = 0);
  ~ConfigRMRmcp() override;
  // The framework's clean-up, then the schedule and the IW tree; idempotent.
  void cleanup();

  void connectionChanged(talm_rmf::rm_conn_changed state) override;
  // The class control point of a class of the factory table (exact name), or null with
  // 2632-003 (unknown name, 0x10007) or 2632-004 (the factory failed, 0x18001).
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  // Traced; a severe error ends the process at once with status 1.
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;

  // Replaces a pending connection time-out with one `seconds` from now.
  void schedTimeoutOp(int seconds);
  static void stubTimeout(void* rmcp);
  void handleTimeoutOp();
  bool timeoutPending() const { return timeoutOp_ != nullptr; }

  void startCallbackThreads();
  void waitCallbackThreads();
  void RMapiInit();
  void RMapiTerm();
  int clientInterfaceOpen() const { return clientInterface_; }
  int connectedToQOR() const { return connected_; }

  talm_rmf::RMTree* getIWTree() const { return iwTree_; }
  // The tree the classes read and write from now on: the committed configuration of the domain
  // `domainId`, or the stand-alone tree for the IW id (or ""). A domain's tree, once opened, is
  // kept until clean-up: class control points made while it was current may still hold its
  // tables.
  void useDomainTree(const std::string& domainId);
  // The domain's files are gone (the domain was removed from this node): its kept tree still
  // reads the removed store, so the next use opens the tree anew. The old tree is kept aside,
  // not deleted, until clean-up, for the tables still open on it.
  void forgetDomainTree(const std::string& domainId);
  // Deletes the class control points of the domain's classes (all but ZOV.PeerDomain, which
  // runs the switch). A class reads its rows from the tree it was made on; before a switch of
  // trees, with qord stopped and the link closed, the classes go, and the next request for one
  // makes it again from the new tree.
  void dropDomainClasses();
  talm_rmf::RMSchedule* getSchedule() const { return schedule_; }
  // The daemon's group-services objects, made with the control point (null when making them
  // failed: the daemon then works as one without group services).
  ConfigRMProvider* getGroupProvider() const { return provider_; }
  ConfigRMController* getController() const { return controller_; }
  ConfigRMSubscriber* getHostSubscriber() const { return hostSubscriber_; }
  ConfigRMSubscriber* getAdapterSubscriber() const { return adapterSubscriber_; }
  // Connects to group services of the domain QK_CLUSTER_NAME names and starts the dispatch
  // threads; `timeout` in microseconds, 0 for none (retried while both services are active
  // and group services is not ready yet). 0, or throws RMOperError with the result.
  int connectGS(int timeout);
  // Ends the connection and waits for both dispatch threads.
  void disconnectGS();
  bool gsConnected() const { return gsConnected_; }
  // How long online and start-up recovery wait for group services to take the connection
  // (microseconds): a group-services subsystem that is active but never answers must not hold
  // the state change for ever.
  int gsConnectLimit() const { return gsConnectLimit_; }
  void setGSConnectLimit(int us) { gsConnectLimit_ = us; }

  // The configuration lock (writers only); taken before the class lock of ZOV.PeerDomain, which
  // is taken before a domain's resource lock (domain/peerdomain_rccp.h).
  void rdlock();
  void wrlock();
  void rwunlock();

 private:
  void releaseParts();
  talm_rmf::RMTree* iwTree_ = nullptr;
  std::vector<std::pair<std::string, talm_rmf::RMTree*>> domainTrees_;
  std::vector<talm_rmf::RMTree*> retiredTrees_;
  std::mutex treesMu_;  // the two lists above
  talm_rmf::RMSchedule* schedule_ = nullptr;
  int callbackThreads_ = 1;
  int clientInterface_ = 1;
  pthread_rwlock_t configLock_;
  bool lockMade_ = false;
  void* timeoutOp_ = nullptr;
  std::atomic<int> connected_{0};  // set by the link's callback, read by the time-out
  ConfigRMController* controller_ = nullptr;
  ConfigRMProvider* provider_ = nullptr;
  ConfigRMSubscriber* hostSubscriber_ = nullptr;
  ConfigRMSubscriber* adapterSubscriber_ = nullptr;
  ConfigRMGroupThread* groupThreads_[2] = {nullptr, nullptr};
  bool gsConnected_ = false;
  int gsConnectLimit_ = 60000000;
  bool cleaned_ = false;
};

}  // namespace configrm
