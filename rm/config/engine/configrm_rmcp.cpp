// The daemon object, the manager control point and the daemon's entry.
#include "rm/config/engine/configrm_rmcp.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/cfd_domain_port.h"
#include "rm/config/engine/cfd_engine.h"
#include "rm/config/engine/cfd_gs.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"
#include "rm/shell/rm_cdb.h"
#include "rm/shell/rm_shell.h"

namespace configrm {

using namespace talm_rmf;

// ---- daemon -------------------------------------------------------------------------------
ConfigRMDaemon::ConfigRMDaemon(const char* rmName, unsigned traceFileSize,
                               unsigned detailTraceFileSize, const char* traceSpec,
                               const char* detailTraceSpec)
    : RMDaemon(rmName, traceFileSize, detailTraceFileSize, traceSpec, detailTraceSpec, 0) {
  refresh();
}

// The file's existence alone decides the flag: its content is not read, and a stat that fails for
// whatever reason counts as absent. Each call decides anew, so deleting the file and calling this
// again turns debug off.
void ConfigRMDaemon::refresh() {
  struct stat st;
  ConfigRMDebug = ::stat(qk::path(kDebugFile).c_str(), &st) == 0 ? 1 : 0;
}

// pRmcp is set only once the control point's constructor has returned, so a status request during
// the early start gets the short form. The group part is printed only while a domain is current.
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
    // Stays 0 when getConfigVersion throws, so the report shows 0x0 and goes on with the group and
    // memory parts.
    unsigned long long version = 0;
    try {
      version = d->getConfigVersion();
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("status: %s\n", e.what());
    }
    std::snprintf(line, sizeof line, "ConfigVersion: 0x%llx\n", version);
    printString(line);
    ConfigRMProvider* gp = pRmcp->getGroupProvider();
    // The count is taken only while the provider is a group member. Otherwise it is 0, which also
    // skips the member list and the leader line below.
    int members = gp && gp->getClientState() == talm_gscl_V1::GS_CLIENT_MEMBER
                      ? gp->getMemberCount()
                      : 0;
    std::snprintf(line, sizeof line, "Group %s:\n   Providers: %d\n", "ZOV.ConfigRM",
                  members < 0 ? 0 : members);
    printString(line);
    for (int i = 0; gp && i < members; ++i) {
      wy_gs_provider_t id = 0;
      if (gp->getMemberAt(i, &id) != 0) break;
      // A provider id carries two numbers, the upper part above the low 16 bits: 0x00030001 prints
      // as 3/1.
      std::snprintf(line, sizeof line, "      %d/%d\n", int(id >> 16), int(id & 0xFFFF));
      printString(line);
    }
    int leader = members > 0 ? gp->leaderNodeNumber() : -1;
    if (leader >= 0) {
      // The class object or the node's resource can be absent; the leader is then reported by
      // number alone.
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

// createRCCP finds a class here by exact name and dropDomainClasses walks the rows in this order.
// The row count must match numberOfClasses: a row left unfilled would hold a null name, which
// strcmp cannot take.
const ClassRow resourceClasses[numberOfClasses] = {
    {"ZOV.CommunicationGroup", &initCommunicationGroup},
    {"ZOV.NetworkInterface", &initNetworkInterface},
    {"ZOV.PeerNode", &initPeerNode},
    {"ZOV.TALMParameters", &initTALMParameters},
    {"ZOV.PeerDomain", &initPeerDomain},
    {"ZOV.TieBreaker", &initTieBreaker},
};

// Failures inside the try block do not leave the constructor, so a finished object is no proof of
// success. configrm_main finds out by testing getGroupProvider() for null.
ConfigRMRmcp::ConfigRMRmcp(const char* rmName, unsigned arg, const RMClassEntry* classList,
                           unsigned rmId)
    : RMRmcp(rmName, arg, classList, rmId, 0) {
  // The domain reaches this control point and its group-services objects through its port.
  connectDomainPort();
  try {
    iwTree_ = new RMTree("/var/qk/IW/registry/local_tree");
    setTree(iwTree_);
    int rc = pthread_rwlock_init(&configLock_, nullptr);
    if (rc != 0)
      throw RMOperError("ConfigRMRmcp::ConfigRMRmcp", __LINE__, __FILE__, "pthread_rwlock_init",
                        rc);
    // Set only after the lock was really initialized: releaseParts destroys the lock, and rdlock,
    // wrlock and rwunlock touch it, only when this is true.
    lockMade_ = true;
    schedule_ = new RMSchedule();
    // Made before the provider, the subscribers and the group threads, because each of them is
    // handed this pointer.
    controller_ = new ConfigRMController(this);
    provider_ = new ConfigRMProvider("ZOV.ConfigRM", 0, controller_);
    hostSubscriber_ = new ConfigRMSubscriber("HostMembership", 6, controller_);
    adapterSubscriber_ = new ConfigRMSubscriber("allAdapterMembership", 6, controller_);
    groupThreads_[0] = new ConfigRMGroupThread(controller_);
    groupThreads_[1] = new ConfigRMGroupThread(controller_);
  } catch (const std::exception& e) {
    // Later code finds the members null and works without them.
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("ConfigRMRmcp: %s\n", e.what());
    releaseParts();
  }
}

// Selects the active registry tree. An empty id or "IW" gives the tree used outside domains;
// another id gets its own tree, opened on first use and then reused. For "D1" the path is
// /var/qk/D1/registry/local_tree, and a second call with "D1" finds the same RMTree in
// domainTrees_.
void ConfigRMRmcp::useDomainTree(const std::string& domainId) {
  if (domainId.empty() || domainId == "IW") {
    setTree(iwTree_);
    return;
  }
  // The id becomes a directory name in the path below, so it is checked before it is joined in. A
  // refused id throws and leaves the active tree as it was.
  if (!isSafePathPart(domainId))
    throw RMOperError("ConfigRMRmcp::useDomainTree", __LINE__, __FILE__, "domain id", EINVAL);
  std::lock_guard<std::mutex> g(treesMu_);
  for (auto& [id, tree] : domainTrees_)
    if (id == domainId) {
      setTree(tree);
      return;
    }
  auto* tree = new RMTree(("/var/qk/" + domainId + "/registry/local_tree").c_str());
  domainTrees_.emplace_back(domainId, tree);
  setTree(tree);
}

// The tree is retired, not deleted, because it may still be the one setTree made active or be held
// by a user; it lives until releaseParts. The next useDomainTree with this id opens a new tree. An
// unknown id changes nothing.
void ConfigRMRmcp::forgetDomainTree(const std::string& domainId) {
  std::lock_guard<std::mutex> g(treesMu_);
  for (auto it = domainTrees_.begin(); it != domainTrees_.end(); ++it)
    if (it->first == domainId) {
      retiredTrees_.push_back(it->second);
      domainTrees_.erase(it);
      return;
    }
}

// Deletes the class objects that exist, in table order, and leaves ZOV.PeerDomain in place. Rows
// whose class was not created are passed over.
void ConfigRMRmcp::dropDomainClasses() {
  for (const ClassRow& row : resourceClasses) {
    if (std::strcmp(row.className, "ZOV.PeerDomain") == 0) continue;
    if (RMRccp* r = findRccpByName(row.className)) {
      if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("dropped class %s\n", row.className);
      delete r;
    }
  }
}

ConfigRMRmcp::~ConfigRMRmcp() { cleanup(); }

// The base cleanup runs on each call, while this class's own teardown runs once, guarded by
// cleaned_. Disconnecting comes first because it joins the group threads, which releaseParts then
// deletes.
void ConfigRMRmcp::cleanup() {
  RMRmcp::cleanup();
  if (cleaned_) return;
  cleaned_ = true;
  if (gsConnected_) disconnectGS();
  releaseParts();
}

// What the constructor made, in the order that leaves no part pointing at one already gone (the
// group threads and the provider use the controller). Also undoes a constructor that failed
// part way: every member is null or whole.
void ConfigRMRmcp::releaseParts() {
  for (auto*& t : groupThreads_) {
    delete t;
    t = nullptr;
  }
  delete provider_;
  provider_ = nullptr;
  delete hostSubscriber_;
  hostSubscriber_ = nullptr;
  delete adapterSubscriber_;
  adapterSubscriber_ = nullptr;
  delete controller_;
  controller_ = nullptr;
  delete schedule_;
  schedule_ = nullptr;
  // The handle came from the schedule just deleted; clearing it keeps it from being passed to
  // removeOperation later.
  timeoutOp_ = nullptr;
  // The active tree may be any of those deleted below, so it is unset first.
  setTree(nullptr);
  delete iwTree_;
  iwTree_ = nullptr;
  for (auto& entry : domainTrees_) delete entry.second;
  domainTrees_.clear();
  for (RMTree* t : retiredTrees_) delete t;
  retiredTrees_.clear();
  if (lockMade_) pthread_rwlock_destroy(&configLock_);
  lockMade_ = false;
}

// Returns the new class object, or null with one of two errors: RM_ERR_FAILED when the class's
// init function threw, RM_ERR_BAD_CLASS when the name is null or not in the table. Exceptions from
// init stop here, and a caller that passes no error pointer sees just the null.
RMRccp* ConfigRMRmcp::createRCCP(char* className, cu_error_t** error) {
  for (const ClassRow& row : resourceClasses) {
    if (!className || std::strcmp(row.className, className) != 0) continue;
    try {
      return row.init(className, RM_OBJECT_TYPE_DEFAULT, this);
    } catch (...) {
      // The mapped exception serves only the trace; the caller gets a separate error that names
      // the class.
      cu_error_t* why = RMMapCurrentExceptionToError();
      if (pTrace && pTrace->isOn(0))
        pTrace->recordError(uint32_t(-1), "ConfigRMRmcp::createRCCP", __LINE__, __FILE__, why);
      cu_rel_error_1(why);
      if (error)
        *error = pkg_error(RM_ERR_FAILED, CFDMSG_2632_004, "ConfigRMRmcp::createRCCP", __LINE__,
                           __FILE__, nullptr, className);
      return nullptr;
    }
  }
  if (error)
    *error = pkg_error(RM_ERR_BAD_CLASS, CFDMSG_2632_003, "ConfigRMRmcp::createRCCP", __LINE__,
                       __FILE__, nullptr, className ? className : "");
  return nullptr;
}

// A severe error ends the process at once through _exit, without destructors or exit handlers.
// Other levels are only traced.
void ConfigRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(10, uint32_t(code));
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

// Keeps at most one time-out pending: arming again replaces the earlier one. Armed for 2 seconds
// at time 100 it is due at 102; armed again at 101 it is due at 103.
void ConfigRMRmcp::schedTimeoutOp(int seconds) {
  if (!schedule_) return;
  if (timeoutOp_) schedule_->removeOperation(timeoutOp_);
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  timeoutOp_ =
      schedule_->addOperation("timeoutRMgrApiConn", &ConfigRMRmcp::stubTimeout, this, &due);
}

// The schedule calls a plain function with one pointer, so this turns the pointer given to
// addOperation back into the object.
void ConfigRMRmcp::stubTimeout(void* rmcp) { static_cast<ConfigRMRmcp*>(rmcp)->handleTimeoutOp(); }

void ConfigRMRmcp::handleTimeoutOp() {
  // The operation is removed and forgotten before anything else, so a later schedTimeoutOp does
  // not try to remove it a second time.
  if (timeoutOp_ && schedule_) schedule_->removeOperation(timeoutOp_);
  timeoutOp_ = nullptr;
  ConfigRMProvider* p = provider_;
  if (pCurrentDomain == nullptr || p == nullptr ||
      p->getClientState() != talm_gscl_V1::GS_CLIENT_MEMBER)
    return;
  // The time-out is armed after the join; a link to qord that came up before it (a join that
  // took long) never disarmed it. A link that is up is not cut off.
  if (connected_) return;
  if (p->leaderNodeNumber() != int(getNodeNumber())) {
    // The others learn that this node's qord is cut off.
    try {
      p->setQORConnectedState(0);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("handleTimeoutOp: %s\n", e.what());
    }
    return;
  }
  // The leader whose qord is gone hands the lead on: it leaves and joins again.
  try {
    int rc = p->goodbyeGroup();
    if (rc != 0)
      throw RMOperError("ConfigRMRmcp::handleTimeoutOp", __LINE__, __FILE__, "goodbyeGroup", rc);
    // Waits for the membership to end before joining again, at most 600 steps of 100 ms, about 60
    // seconds. After that the join is tried regardless, and a failure of either call ends the
    // process.
    for (int i = 0; i < 600 && p->getClientState() == talm_gscl_V1::GS_CLIENT_MEMBER; ++i)
      ::usleep(100000);
    rc = p->joinGroup();
    if (rc != 0)
      throw RMOperError("ConfigRMRmcp::handleTimeoutOp", __LINE__, __FILE__, "joinGroup", rc);
  } catch (...) {
    ::_exit(0);
  }
}

// A lost link arms a 2-second time-out and a restored one disarms it, so a shorter interruption
// never reaches handleTimeoutOp. Outside a domain the event is ignored and connected_ keeps its
// value.
void ConfigRMRmcp::connectionChanged(rm_conn_changed state) {
  if (pCurrentDomain == nullptr) return;
  if (state == RM_CONNECTION_LOST) {
    connected_ = 0;
    schedTimeoutOp(2);
  } else if (state == RM_CONNECTION_UP) {
    connected_ = 1;
    try {
      // An exception here is swallowed so that the time-out is still disarmed and the group still
      // told that the link is up.
      PeerNodeRccp::setQORDomainDefn(getTree());
    } catch (...) {
    }
    if (timeoutOp_ && schedule_) schedule_->removeOperation(timeoutOp_);
    timeoutOp_ = nullptr;
    if (provider_ && provider_->getClientState() == talm_gscl_V1::GS_CLIENT_MEMBER) {
      try {
        provider_->setQORConnectedState(1);
      } catch (const std::exception& e) {
        if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("connectionChanged: %s\n", e.what());
      }
    }
  }
}

// Returns 0 or throws. The timeout is in microseconds, and 0 means no time limit. With 300000 and
// a result that stays WY_GS_TRY_AGAIN, left falls to 200000, 100000 and 0, which makes three
// initialize calls in all before the throw.
int ConfigRMRmcp::connectGS(int timeout) {
  if (!controller_)
    throw RMOperError("ConfigRMRmcp::connectGS", __LINE__, __FILE__, "connectGS", WY_GS_ENDED);
  controller_->setResponsiveness({1, 3, 15});
  long left = timeout;
  int rc = controller_->initialize();
  while (rc != 0) {
    // Waiting goes on only while both subsystems are reported active. A status query that throws
    // leaves this false and so ends the wait.
    bool active = false;
    try {
      ssStatus* st = nullptr;
      int n = 0;
      getSubsystemStatus({"qkwygs", "qkwyts"}, &st, &n);
      active = n == 2 && st[0].status == 1 && st[1].status == 1;
      std::free(st);
    } catch (...) {
    }
    if (!active) break;
    if (timeout != 0) {
      left -= 100000;
      if (left <= 0) break;
    }
    ::usleep(100000);
    // Only these three results lead to another initialize; a different one leaves the loop
    // unchanged and is thrown below.
    if (rc != WY_GS_TRY_AGAIN && rc != WY_GS_NOT_READY && rc != WY_GS_RETRY_SETUP) break;
    rc = controller_->initialize();
  }
  if (pTrace && pTrace->isOn(1))
    pTrace->recordPrintf("connectGS: %s, %ld us left\n", gscl_rc_name(rc), left);
  if (rc != 0) throw RMOperError("ConfigRMRmcp::connectGS", __LINE__, __FILE__, "connectGS", rc);
  // The threads start only after initialize succeeded, and gsConnected_ then tells cleanup that
  // there are threads to join.
  for (auto* t : groupThreads_) t->start(nullptr);
  gsConnected_ = true;
  return 0;
}

// The undoing of connectGS: the responsiveness values are zeroed and the controller quits before
// the threads are joined. Clearing gsConnected_ last keeps cleanup from disconnecting again.
void ConfigRMRmcp::disconnectGS() {
  if (!controller_) return;
  wy_gs_responsiveness_t r = controller_->getResponsiveness();
  r.type = r.interval = r.limit = 0;
  controller_->changeResponsiveness(&r);
  controller_->quit();
  for (auto* t : groupThreads_) t->join();
  gsConnected_ = false;
}

void ConfigRMRmcp::startCallbackThreads() {
  for (int i = 0; i < 2; ++i) {
    pthread_t tid;
    startCallbackThread(&tid, nullptr);
    ++callbackThreads_;
  }
}

// The thread ids are not kept, only their count, so the base class does the waiting. With a count
// of 0, as on a second call, this does nothing.
void ConfigRMRmcp::waitCallbackThreads() {
  if (callbackThreads_ == 0) return;
  cleanupCallbackThreads();
  callbackThreads_ = 0;
}

void ConfigRMRmcp::RMapiInit() {
  // If this throws, clientInterface_ is not set; configrm_main only traces that failure and keeps
  // serving.
  initRMapi();
  clientInterface_ = 1;
}

void ConfigRMRmcp::RMapiTerm() {
  termRMapi();
  clientInterface_ = 0;
}

// The three lock methods do nothing when the lock could not be made, so callers pair them without
// testing for it.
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
// The ids match the isOn(0) and isOn(1) tests in the code above: 0 for errors, 1 for information.
// numberOfCategories must follow the number of rows.
tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;
const char* kVersion = "1.1";
}  // namespace

namespace {

// The classes' engine, answered from the daemon's group: made once, installed before any
// class exists.
GroupEngine groupEngine;

}  // namespace

// Builds trace, daemon and control point in that order, since each is used by the later steps,
// then checks the parts, creates the domain class and enters handleKEB, whose result is returned.
// Except for RMapiInit, a standard exception before that call is reported and ends the process
// with status 1.
int configrm_main() {
  const char* name = "ZOV.ConfigRM";
  try {
    pTrace = talm_base::CTraceManager::newComponent("_CFD", traceCategories, numberOfCategories);
    if (pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    pRMDaemon = new ConfigRMDaemon(name, 0x40000, 0x500000,
                                   "*:Errors=255,_RMF:Info=2,_CFD:Info=1,_RCA:*=1", "*:*=255");
    // Logged by the process that serves: a start by hand that the daemon hands to the process
    // controller ends inside the constructor, and the controller's start logs its own record.
    log_error(CONFIGRM_STARTED_ST, __FILE__, __LINE__, kVersion, 2, nullptr, 0, nullptr);
    pRMDaemon->setStatusString("Initializing connection to QOR");
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    pRmcp = new ConfigRMRmcp(name, 1);
    // The group layer is part of every start: without it no domain can go online.
    if (pRmcp->getGroupProvider() == nullptr)
      throw RMOperError("main", __LINE__, __FILE__, "group services objects", ENOMEM);
    // A slot of the domain's port left empty would be called through null later: the start
    // stops naming it instead.
    if (std::vector<std::string> missing = unmadeDomainPortSlots(); !missing.empty())
      throw RMOperError("main", __LINE__, __FILE__, missing.front().c_str(), ENXIO);
    cls::installEngine(&groupEngine);
    if (const char* missing = cls::missingEngine())
      throw RMOperError("main", __LINE__, __FILE__, missing, ENXIO);
    pRMDaemon->setStatusString("Initializing PeerDomain class");
    if (pRmcp->getResourceClassId("ZOV.PeerDomain") != 0x1FFF) {
      // The constructor takes a writable char*, which a string literal cannot give; this buffer
      // lasts only until the end of the block.
      std::string cls = "ZOV.PeerDomain";
      new PeerDomainRccp(cls.data(), RM_OBJECT_TYPE_DEFAULT, pRmcp);
    }
    pRmcp->startCallbackThreads();
    // The manager serves its classes to the local qord from the start: outside any domain, and
    // after re-attaching to the domain it was online in.
    {
      try {
        pRmcp->RMapiInit();
      } catch (const std::exception& e) {
        if (pTrace->isOn(0)) pTrace->recordPrintf("RMapiInit: %s\n", e.what());
      }
    }
  } catch (const std::exception& e) {
    rm_shell::reportStartFailure(name, e);
    _exit(1);
  }
  int rc = pRMDaemon->handleKEB(0);
  // Torn down in reverse order of creation, and each global is cleared once its object is gone.
  // With pRmcp null, getStatus falls back to the short form.
  delete pRmcp;
  pRmcp = nullptr;
  delete pRMDaemon;
  pRMDaemon = nullptr;
  log_error(CONFIGRM_STOPPED_ST, __FILE__, __LINE__, kVersion, 2, nullptr, 0, nullptr);
  return rc;
}

}  // namespace configrm
