// The daemon object, the manager control point and the daemon's entry.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/cfd_engine.h"
#include "rm/config/engine/cfd_files.h"
#include "rm/config/engine/configrm.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"

namespace configrm {

using namespace talm_rmf;

// ---- daemon -------------------------------------------------------------------------------
ConfigRMDaemon::ConfigRMDaemon(const char* rmName, unsigned traceFileSize,
                               unsigned detailTraceFileSize, const char* traceSpec,
                               const char* detailTraceSpec)
    : RMDaemon(rmName, traceFileSize, detailTraceFileSize, traceSpec, detailTraceSpec, 0) {
  refresh();
}

void ConfigRMDaemon::refresh() {
  struct stat st;
  ConfigRMDebug = ::stat(qk::path(kDebugFile).c_str(), &st) == 0 ? 1 : 0;
}

void ConfigRMDaemon::getStatus() {
  if (pRmcp == nullptr) {
    printShortStatus();
    printString("\n");
    return;
  }
  outputBasicStatus();
  outputStatusString();
  if (PeerDomainRcp* d = pCurrentDomain) {
    char line[512];
    unsigned long long version = 0;
    try {
      version = d->getConfigVersion();
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("status: %s\n", e.what());
    }
    std::snprintf(line, sizeof line, "ConfigVersion: 0x%llx\n", version);
    printString(line);
    int members = cls::engine().groupMemberCount();
    std::snprintf(line, sizeof line, "Group %s:\n   Providers: %d\n", "ZOV.ConfigRM",
                  members < 0 ? 0 : members);
    printString(line);
    int leader = cls::engine().groupLeaderNumber();
    if (leader >= 0) {
      PeerNodeRcp* node = pPeerNodeRccp ? pPeerNodeRccp->findRcpByNodeNumber(leader) : nullptr;
      if (node)
        std::snprintf(line, sizeof line, "   GroupLeader: %s, 0x%llx, %d\n", node->getName(),
                      static_cast<unsigned long long>(node->getNodeId()), leader);
      else
        std::snprintf(line, sizeof line, "   GroupLeader: %d\n", leader);
      printString(line);
    }
    printString("\n");
  }
  outputMemoryStatus();
}

// ---- manager control point ----------------------------------------------------------------------
namespace {
RMRccp* initPeerDomain(char* n, rm_object_type t, ConfigRMRmcp* m) {
  return new PeerDomainRccp(n, t, m);
}
}  // namespace

const ClassRow resourceClasses[numberOfClasses] = {
    {"ZOV.CommunicationGroup", &initCommunicationGroup},
    {"ZOV.NetworkInterface", &initNetworkInterface},
    {"ZOV.PeerNode", &initPeerNode},
    {"ZOV.TALMParameters", &initTALMParameters},
    {"ZOV.PeerDomain", &initPeerDomain},
    {"ZOV.TieBreaker", &initTieBreaker},
};

ConfigRMRmcp::ConfigRMRmcp(const char* rmName, unsigned arg, const RMClassEntry* classList,
                           unsigned rmId)
    : RMRmcp(rmName, arg, classList, rmId, 0) {
  try {
    iwTree_ = new RMTree("/var/qk/IW/registry/local_tree");
    setTree(iwTree_);
    int rc = pthread_rwlock_init(&configLock_, nullptr);
    if (rc != 0)
      throw RMOperError("ConfigRMRmcp::ConfigRMRmcp", __LINE__, __FILE__, "pthread_rwlock_init",
                        rc);
    lockMade_ = true;
    schedule_ = new RMSchedule();
  } catch (const std::exception& e) {
    // Later code finds the members null and works without them.
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("ConfigRMRmcp: %s\n", e.what());
    delete schedule_;
    schedule_ = nullptr;
    setTree(nullptr);
    delete iwTree_;
    iwTree_ = nullptr;
    if (lockMade_) pthread_rwlock_destroy(&configLock_);
    lockMade_ = false;
  }
}

void ConfigRMRmcp::useDomainTree(const std::string& domainId) {
  if (domainId.empty() || domainId == "IW") {
    setTree(iwTree_);
    return;
  }
  if (!isSafePathPart(domainId))
    throw RMOperError("ConfigRMRmcp::useDomainTree", __LINE__, __FILE__, "domain id", EINVAL);
  for (auto& [id, tree] : domainTrees_)
    if (id == domainId) {
      setTree(tree);
      return;
    }
  auto* tree = new RMTree(("/var/qk/" + domainId + "/registry/local_tree").c_str());
  domainTrees_.emplace_back(domainId, tree);
  setTree(tree);
}

ConfigRMRmcp::~ConfigRMRmcp() { cleanup(); }

void ConfigRMRmcp::cleanup() {
  RMRmcp::cleanup();
  if (cleaned_) return;
  cleaned_ = true;
  delete schedule_;
  schedule_ = nullptr;
  timeoutOp_ = nullptr;
  setTree(nullptr);
  delete iwTree_;
  iwTree_ = nullptr;
  for (auto& entry : domainTrees_) delete entry.second;
  domainTrees_.clear();
  if (lockMade_) pthread_rwlock_destroy(&configLock_);
  lockMade_ = false;
}

RMRccp* ConfigRMRmcp::createRCCP(char* className, cu_error_t** error) {
  for (const ClassRow& row : resourceClasses) {
    if (!className || std::strcmp(row.className, className) != 0) continue;
    try {
      return row.init(className, RM_OBJECT_TYPE_DEFAULT, this);
    } catch (...) {
      cu_error_t* why = RMMapCurrentExceptionToError();
      if (pTrace && pTrace->isOn(0))
        pTrace->recordError(uint32_t(-1), "ConfigRMRmcp::createRCCP", __LINE__, __FILE__, why);
      cu_rel_error_1(why);
      if (error)
        *error = pkg_error(0x18001, 4, "ConfigRMRmcp::createRCCP", __LINE__, __FILE__, nullptr,
                           className);
      return nullptr;
    }
  }
  if (error)
    *error = pkg_error(0x10007, 3, "ConfigRMRmcp::createRCCP", __LINE__, __FILE__, nullptr,
                       className ? className : "");
  return nullptr;
}

void ConfigRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(10, uint32_t(code));
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

void ConfigRMRmcp::schedTimeoutOp(int seconds) {
  if (!schedule_) return;
  if (timeoutOp_) schedule_->removeOperation(timeoutOp_);
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  timeoutOp_ =
      schedule_->addOperation("timeoutRMgrApiConn", &ConfigRMRmcp::stubTimeout, this, &due);
}

void ConfigRMRmcp::stubTimeout(void* rmcp) { static_cast<ConfigRMRmcp*>(rmcp)->handleTimeoutOp(); }

void ConfigRMRmcp::handleTimeoutOp() {
  if (timeoutOp_ && schedule_) schedule_->removeOperation(timeoutOp_);
  timeoutOp_ = nullptr;
  // Leaving and re-joining the group, or marking this node as cut off from qord, needs a
  // provider joined to its group; without group services there is nothing to do.
  if (pCurrentDomain == nullptr || getGroupProvider() == nullptr) return;
}

void ConfigRMRmcp::connectionChanged(rm_conn_changed state) {
  if (pCurrentDomain == nullptr) return;
  if (state == RM_CONNECTION_LOST) {
    connected_ = 0;
    schedTimeoutOp(2);
  } else if (state == RM_CONNECTION_UP) {
    connected_ = 1;
    if (timeoutOp_ && schedule_) schedule_->removeOperation(timeoutOp_);
    timeoutOp_ = nullptr;
  }
}

void ConfigRMRmcp::startCallbackThreads() {
  for (int i = 0; i < 2; ++i) {
    pthread_t tid;
    startCallbackThread(&tid, nullptr);
    ++callbackThreads_;
  }
}

void ConfigRMRmcp::waitCallbackThreads() {
  if (callbackThreads_ == 0) return;
  cleanupCallbackThreads();
  callbackThreads_ = 0;
}

void ConfigRMRmcp::RMapiInit() {
  initRMapi();
  clientInterface_ = 1;
}

void ConfigRMRmcp::RMapiTerm() {
  termRMapi();
  clientInterface_ = 0;
}

void ConfigRMRmcp::rdlock() {
  if (lockMade_) pthread_rwlock_rdlock(&configLock_);
}
void ConfigRMRmcp::wrlock() {
  if (lockMade_) pthread_rwlock_wrlock(&configLock_);
}
void ConfigRMRmcp::rwunlock() {
  if (lockMade_) pthread_rwlock_unlock(&configLock_);
}

// ---- entry ------------------------------------------------------------------------------------
namespace {
tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;
const char* kVersion = "1.1";
}  // namespace

namespace {

// The classes' engine: made once, installed before any class exists.
DaemonEngine daemonEngine;

}  // namespace

int configrm_main() {
  const char* name = "ZOV.ConfigRM";
  log_error(CONFIGRM_STARTED_ST, __FILE__, __LINE__, kVersion, 2, nullptr, 0, nullptr);
  try {
    pTrace = talm_base::CTraceManager::newComponent("_CFD", traceCategories, numberOfCategories);
    if (pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    pRMDaemon = new ConfigRMDaemon(name, 0x40000, 0x500000,
                                   "*:Errors=255,_RMF:Info=2,_CFD:Info=1,_RCA:*=1", "*:*=255");
    pRMDaemon->setStatusString("Initializing connection to QOR");
    pRmcp = new ConfigRMRmcp(name, 1);
    cls::installEngine(&daemonEngine);
    if (const char* missing = cls::missingEngine())
      throw RMOperError("main", __LINE__, __FILE__, missing, ENXIO);
    pRMDaemon->setStatusString("Initializing PeerDomain class");
    if (pRmcp->getResourceClassId("ZOV.PeerDomain") != 0x1FFF) {
      std::string cls = "ZOV.PeerDomain";
      new PeerDomainRccp(cls.data(), RM_OBJECT_TYPE_DEFAULT, pRmcp);
    }
    pRmcp->startCallbackThreads();
    // Outside any domain the manager serves its classes to the local qord from the start.
    if (pCurrentDomain == nullptr) {
      try {
        pRmcp->RMapiInit();
      } catch (const std::exception& e) {
        if (pTrace->isOn(0)) pTrace->recordPrintf("RMapiInit: %s\n", e.what());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file",
                 name, e.what());
    if (auto* ce = dynamic_cast<const talm_base::CException*>(&e))
      std::fprintf(stderr, "error code = %d\n", ce->getErrorCode());
    if (auto* ee = dynamic_cast<const talm_base::CErrorException*>(&e)) {
      char* text = nullptr;
      if (cu_get_errmsg_1(ee->getError(), &text) == 0 && text)
        std::fprintf(stderr, "  Message=%s\n", text);
      cu_rel_errmsg_1(text);
    }
    std::fflush(stderr);
    _exit(1);
  }
  int rc = pRMDaemon->handleKEB(0);
  delete pRmcp;
  pRmcp = nullptr;
  delete pRMDaemon;
  pRMDaemon = nullptr;
  log_error(CONFIGRM_STOPPED_ST, __FILE__, __LINE__, kVersion, 2, nullptr, 0, nullptr);
  return rc;
}

}  // namespace configrm
