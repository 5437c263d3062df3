// Switching this node into a peer domain and back to its local configuration, on the
// state-change thread: topology and group services configured and started, the daemon's group
// joined (only a node whose configuration version is the group's gets in), qord restarted on the
// domain's class database; and all of it undone on the way back.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_node.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_command.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_quorum.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/cfd_propagate.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/peerdomain_statechange.h"
#include "rm/config/engine/files/cfd_cdb.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/remote/cfd_merge.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {

const char* const kOnlineVersion = "1.1";
const char* const kResourceManagers = "\x01talm_rm";  // a group name for the process controller
// How long an offline waits for its answers to be written to qord before it stops qord.
constexpr int kAnswersWrittenMs = 10000;

void status(const char* format, const char* name = "") {
  if (RMDaemon* d = daemonObject()) d->setStatusString(format, name);
  if (pTrace && pTrace->isOn(1)) pTrace->recordFmtString(0x2a0, format, name);
}

// "QK_CLUSTER_NAME=<name>" in the process environment: one buffer, entered once, changed in place.
void setClusterEnv(const char* name) {
  static char text[128];
  static bool entered = false;
  std::snprintf(text, sizeof text, "QK_CLUSTER_NAME=%s", name ? name : "");
  if (!entered) {
    ::putenv(text);
    entered = true;
  }
}

// Whether the local process controller answers. A daemon started by hand, or the engine inside
// a test without a node, has none: the subsystem steps are then nothing to do.
bool controllerUp() { return processControllerRunning(); }

template <class F>
void threeTries(F&& f) {
  for (int i = 1;; ++i) {
    try {
      f();
      return;
    } catch (...) {
      if (i == 3) throw;
    }
  }
}

// Runs a topology or group services control command when it is installed on this node.
void controlCommand(unsigned message, unsigned errorId, const char* command,
                    std::vector<std::string> args) {
  std::string path = qk::path(std::string("/usr/sbin/talm/bin/") + command);
  if (::access(path.c_str(), X_OK) != 0) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("%s is not installed: skipped\n", command);
    return;
  }
  args.insert(args.begin(), path);
  run_command(message, errorId, args);
}

void logWithError(int templateIndex, int line) {
  cu_error_t* e = RMMapCurrentExceptionToError();
  unsigned char detail[kErrorDetailSize];
  packErrorDetail(e, detail, sizeof detail);
  cu_rel_error_1(e);
  log_error(templateIndex, __FILE__, line, kOnlineVersion, 1, detail, int(sizeof detail), nullptr);
}

}  // namespace

unsigned PeerDomainRcp::definedNodeCount() {
  unsigned defined = 0;
  try {
    RMVerUpd* u = getVerUpd();
    try {
      RMBaseTable* t = u->getTree()->openServerTable("/ZOV/PeerNode/Resources", SR_MODE_READ);
      defined = t->getRowCount();
      u->getTree()->closeTable(t);
    } catch (...) {
      // A domain whose node table cannot be read counts as this node alone.
    }
    relVerUpd();
  } catch (...) {
  }
  return defined;
}

void PeerDomainRcp::setOpQuorumState(unsigned state) {
  if (state == opQuorumState_) return;
  opQuorumState_ = state;
  qk_value_t v{};
  v.val_uint32 = state;
  setDynamicValue(pd::kOpQuorumState, QK_UINT32, v);
  int id = pd::kOpQuorumState;
  reportDynAttributeValues(&id, 1, nullptr);
  if (state == HAS_QUORUM)
    log_error(CONFIGRM_HASQUORUM_ST, __FILE__, __LINE__, kOnlineVersion, 2, nullptr, 0, nullptr);
  else if (state == PENDING_QUORUM)
    log_error(CONFIGRM_PENDINGQUORUM_ER, __FILE__, __LINE__, kOnlineVersion, 1, nullptr, 0,
              nullptr);
  else if (state == NO_QUORUM)
    log_error(CONFIGRM_NOQUORUM_ER, __FILE__, __LINE__, kOnlineVersion, 1, nullptr, 0, nullptr);
}

void PeerDomainRcp::schedReEvalOpQuorumState(int seconds) {
  RMSchedule* sched = daemonSchedule();
  if (!sched) return;
  unschedReEvalOpQuorumState();
  lockRcp l(this);
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  reEvalOpQuorumOp_ = sched->addOperation("ReEvalOpQuorumState",
                                          &PeerDomainRcp::stubReEvalOpQuorumState, this, &due);
}

int PeerDomainRcp::unschedReEvalOpQuorumState() {
  // The handle is taken under the lock, the operation removed without it: removing waits for
  // a run under way, and that run takes this lock.
  void* op = nullptr;
  {
    lockRcp l(this);
    op = reEvalOpQuorumOp_;
    reEvalOpQuorumOp_ = nullptr;
    // Offline, a changed tie-breaker or an operator's decision: a tie is decided anew.
    tieDecided_ = false;
  }
  if (!op) return 0;
  if (RMSchedule* sched = daemonSchedule()) sched->removeOperation(op);
  return 0;
}

void PeerDomainRcp::stubReEvalOpQuorumState(void* self) {
  auto* d = static_cast<PeerDomainRcp*>(self);
  {
    // This run is the pending operation: nothing is left to remove.
    lockRcp l(d);
    d->reEvalOpQuorumOp_ = nullptr;
  }
  if (pCurrentDomain == d) d->updateOpQuorumState();
}

void PeerDomainRcp::onlineNode(StateChangeThread* thread) {
  auto* rccp = static_cast<PeerDomainRccp*>(getRccp());
  if (!thread) {
    thread = rccp->setStateChange();
    if (!thread)
      CFDException("PeerDomainRcp::onlineNode", __LINE__, __FILE__, CFD_E_OFFLINE, CFDMSG_2632_021);
  }
  thread->setTarget(kOpOnline, this);
  setOpState(kOpPendingOnline);
  try {
    changeDomainFile(kDefDomainFile, domainId().c_str());
  } catch (...) {
    rccp->clearStateChange();
    throw;
  }
  int rc = thread->start(nullptr);
  if (rc != 0) {
    rccp->clearStateChange();
    throw RMOperError("PeerDomainRcp::onlineNode", __LINE__, __FILE__, "start", rc);
  }
}

namespace {
// A node that comes online after the domain's committed version changed (it was away during a
// migration) prepares for it, and takes it as its active version unless the change is still
// under way (then the switch comes with the change's end).
void followCommittedVersion(PeerDomainRcp* domain) {
  if (!pPeerNodeRccp) return;
  const char* committed = pPeerNodeRccp->getCommittedVersion();
  unsigned number = pPeerNodeRccp->getCommittedVersionNum();
  if (!committed || !*committed || number == domain->getActiveVersionNum()) return;
  domain->prepNewTALMVerLcl(number);
  if (!pPeerNodeRccp->getActiveVersionChanging()) domain->setTALMActiveVersion(committed);
}
}  // namespace

void PeerDomainRccp::doOnline(PeerDomainRcp* domain) {
  const char* fn = "PeerDomainRccp::doOnline";
  RMRmcp* cm = getRmcp();
  const DomainUpPort& up = domainUp();
  const std::string name = domain->getName();
  const char* n = name.c_str();
  bool linkWasOpen = false;
  bool joined = false;
  try {
    status("Pending Online %s: begin", n);
    domain->setOpState(kOpPendingOnline);
    unsigned installed = cvtVersionToNumeric(cu_get_version_1());
    const char* active = domain->getTALMActiveVersion();
    if (active && installed < domain->getActiveVersionNum() &&
        !equivTALMVersions(installed, domain->getActiveVersionNum()))
      CFDException(fn, __LINE__, __FILE__, CFD_E_VERSION, CFDMSG_2632_081);
    std::string id = domain->domainId();
    if (!domain->onlineUseHeld()) {
      domain->getVerUpd();
      domain->setOnlineUse(true);
    }
    bool keb = controllerUp();

    status("Pending Online %s: stopping Topology/Group Services subsystems", n);
    if (keb) stopSubsystems({"qkwygs", "qkwyts"});
    status("Pending Online %s: configuring Topology/Group Services subsystems", n);
    setClusterEnv(n);
    controlCommand(CFDMSG_2632_104, CFD_E_TOPOLOGY_CMD, "qkwytsctrl",
                   {"-a", "-p", std::to_string(domain->getTSPort())});
    controlCommand(CFDMSG_2632_105, CFD_E_GROUP_CMD, "qkwygsctrl",
                   {"-a", "-p", std::to_string(domain->getGSPort())});
    for (int attempt = 1;; ++attempt) {
      try {
        status("Pending Online %s: starting Topology/Group Services subsystems", n);
        if (keb) startSubsystems(domain, {"qkwyts", "qkwygs"});
        if (keb) {
          status("Pending Online %s: connecting to Group Services", n);
          up.connectGS(cm);
        }
        break;
      } catch (...) {
        if (attempt == 2) throw;
        if (up.gsConnected(cm)) up.disconnectGS(cm);
        if (keb) stopSubsystems({"qkwygs", "qkwyts"});
      }
    }
    setClusterEnv("");

    status("Pending Online %s: stopping resource managers", n);
    if (keb) stopSubsystems({kResourceManagers});
    status("Pending Online %s: stopping QOR daemon", n);
    if (keb) stopSubsystems({"qkqor"});
    if (up.clientInterfaceOpen(cm)) {
      linkWasOpen = true;
      status("Pending Online %s: cleaning up connection to QOR daemon", n);
      up.RMapiTerm(cm);
      status("Pending Online %s: cleaning up callback threads", n);
      up.waitCallbackThreads(cm);
    }
    // The domain-scoped class control points belong to the peer-node classes; none is made
    // here, so there is nothing to delete.

    status("Pending Online %s: configuring ConfigRM environment", n);
    changeDomainFile(kCurDomainFile, id.c_str());
    if (RMDaemon* d = daemonObject()) d->refreshClusterInfo(cm->getResourceManagerName());
    // A class asked for before this switch (a listing on this node while it still stood alone)
    // holds the stand-alone rows; it is made again from the domain's tree at its next request.
    up.dropDomainClasses(cm);
    up.useDomainTree(cm, id);
    pCurrentDomain = domain;
    attachQuorumClasses(cm);
    followCommittedVersion(domain);

    status("Pending Online %s: starting QOR daemon", n);
    enableOnlineAutoStart();
    rebuildQORcdb(id);
    if (keb) startSubsystems(nullptr, {"qkqor"});
    if (linkWasOpen) {
      status("Pending Online %s: connecting to QOR daemon", n);
      up.RMapiInit(cm);
    }
    if (up.gsConnected(cm)) {
      status("Pending Online %s: joining ConfigRM group", n);
      int rc = up.joinGroup(cm, domain);
      if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "joinGroup", rc);
      joined = true;
    }
    domain->updateOpQuorumState();
    up.schedTimeoutOp(cm, 5);
    if (linkWasOpen) up.startCallbackThreads(cm);
    if (joined) up.announceNodeState(cm);

    domain->setOpState(kOpOnline);
    status("Online in %s", n);
    char detail[80];
    std::snprintf(detail, sizeof detail, "%.79s", n);
    log_error(CONFIGRM_ONLINE_ST, __FILE__, __LINE__, kOnlineVersion, 2, detail,
              int(std::strlen(detail) + 1), nullptr);
  } catch (...) {
    logWithError(CONFIGRM_ONLINEFAILED_ER, __LINE__);
    domain->unschedReEvalOpQuorumState();
    setClusterEnv("");
    if (joined) up.goodbyeGroup(cm);
    if (domain->onlineUseHeld()) {
      domain->setOnlineUse(false);
      domain->relVerUpd();
    }
    try {
      changeDomainFile(kDefDomainFile, iwDomainId_);
      doOffline(domain);
    } catch (...) {
      if (pRMDaemon) ::_exit(1);
      throw;
    }
    throw;
  }
}

void PeerDomainRccp::doOffline(PeerDomainRcp* domain) {
  RMRmcp* cm = getRmcp();
  const DomainUpPort& up = domainUp();
  try {
    status("Pending Offline: begin");
    if (domain) {
      domain->setOpState(kOpPendingOffline);
      domain->unschedReEvalOpQuorumState();
      domain->unschedPrepNewTALMVerGbl();
      domain->freeCritRsrcOwners();
    }
    detachQuorumClasses();
    disableOnlineAutoStart();
    bool keb = controllerUp();
    status("Pending Offline: stopping resource managers");
    if (keb) threeTries([] { stopSubsystems({kResourceManagers}); });
    status("Pending Offline: stopping qor daemon");
    if (keb) {
      // The request that asked for this offline has answered already, and qord carries the
      // answer to its client: it must be on the link before the stop request goes out. qord
      // then reads it no later than the stop, and passes it on in that same pass, before its
      // orderly stop ends it. A qord that reads nothing for this long is stopped all the same.
      if (up.clientInterfaceOpen(cm) && !cm->waitSentToQOR(kAnswersWrittenMs) && pTrace &&
          pTrace->isOn(1))
        pTrace->recordPrintf("offline: answers to qord not written before its stop\n");
      threeTries([] { stopSubsystems({"qkqor"}); });
      threeTries([] { stopSubsystems({kResourceManagers}); });
    }
    pCurrentDomain = nullptr;
    status("Pending Offline: changing current domain file.");
    changeDomainFile(kCurDomainFile, iwDomainId_);
    bool linkWasOpen = up.clientInterfaceOpen(cm) != 0;
    if (linkWasOpen) {
      status("Pending Offline: closing connection to QOR daemon");
      up.RMapiTerm(cm);
      status("Pending Offline: cleaning up callback threads");
      up.waitCallbackThreads(cm);
    }
    status("Pending Offline: configuring ConfigRM environment");
    if (RMDaemon* d = daemonObject()) d->refreshClusterInfo(cm->getResourceManagerName());
    up.useDomainTree(cm, iwDomainId_);
    status("Pending Offline: start QOR daemon");
    try {
      rebuildQORcdb(iwDomainId_);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("rebuildQORcdb: %s\n", e.what());
    }
    if (keb) threeTries([] { startSubsystems(nullptr, {"qkqor"}); });
    if (up.gsConnected(cm)) {
      up.unsubscribeMemberships(cm);
      status("Pending Offline: leaving ConfigRM group");
      if (up.groupMember(cm)) up.goodbyeGroup(cm);
      status("Pending Offline: disconnecting from Group Services");
      try {
        up.disconnectGS(cm);
      } catch (const std::exception& e) {
        if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("disconnectGS: %s\n", e.what());
      }
    }
    status("Pending Offline: stopping Topology/Group Services subsystems");
    if (keb) {
      threeTries([] { stopSubsystems({"qkwygs"}); });
      threeTries([] { stopSubsystems({"qkwyts"}); });
    }
    if (domain) {
      status("Pending Offline: unconfiguring WYTS/WYGS");
      setClusterEnv(domain->getName());
      try {
        controlCommand(CFDMSG_2632_104, CFD_E_TOPOLOGY_CMD, "qkwytsctrl", {"-d"});
        controlCommand(CFDMSG_2632_105, CFD_E_GROUP_CMD, "qkwygsctrl", {"-d"});
      } catch (const std::exception& e) {
        if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("unconfigure: %s\n", e.what());
      }
      setClusterEnv("");
      if (domain->onlineUseHeld()) {
        domain->setOnlineUse(false);
        domain->relVerUpd();
      }
    }
    if (linkWasOpen) {
      status("Pending Offline: connecting to QOR daemon");
      up.RMapiInit(cm);
      up.startCallbackThreads(cm);
    }
    if (domain) domain->setOpState(kOpOffline);
    status("Offline");
    log_error(CONFIGRM_OFFLINE_ST, __FILE__, __LINE__, kOnlineVersion, 2, nullptr, 0, nullptr);
  } catch (...) {
    logWithError(CONFIGRM_OFFLINEFAILED_ER, __LINE__);
    try {
      changeDomainFile(kCurDomainFile, iwDomainId_);
    } catch (...) {
    }
    // The daemon restarts clean; inside a test the failure is the caller's.
    if (pRMDaemon) ::_exit(0);
    throw;
  }
}

namespace {
std::string endedNotePath() { return qk::path("/var/qk/cfg/gs_ended"); }
}  // namespace

void noteGroupServicesEnded(const std::string& domainId) {
  std::ofstream(endedNotePath(), std::ios::trunc) << domainId << "\n";
}

bool takeGroupServicesEnded(const std::string& domainId) {
  std::string id;
  {
    std::ifstream in(endedNotePath());
    if (!in) return false;
    in >> id;
  }
  std::remove(endedNotePath().c_str());
  return !id.empty() && id == domainId;
}

std::vector<PeerDomainRcp*> PeerDomainRccp::domains() {
  std::vector<PeerDomainRcp*> out;
  enumerateRcps(
      [](RMRcp* r, void* a) {
        static_cast<std::vector<PeerDomainRcp*>*>(a)->push_back(static_cast<PeerDomainRcp*>(r));
        return 1;
      },
      &out);
  return out;
}

void PeerDomainRccp::recoverDomain(PeerDomainRcp* domain, const char* curId) {
  const std::string id = domain->domainId();
  const char* n = domain->getName();
  domain->setOpState(kOpPendingOnline);
  bool keb = controllerUp();
  if (keb && curId && id == curId) {
    bool running = false;
    try {
      ssStatus* st = nullptr;
      int count = 0;
      getSubsystemStatus({"qkwyts", "qkwygs"}, &st, &count);
      running = count == 2 && st[0].status == 1 && st[1].status == 1;
      bool merged = takeMergeDissolve(id);
      bool ended = takeGroupServicesEnded(id);
      bool ringOnly = (merged || ended) && count == 2 && st[0].status == 1 && st[1].status != 1;
      std::free(st);
      // The ring runs on without group services: this node's side was dissolved when two
      // sides of the domain met, or group services ended under the daemon (its cluster
      // engine was restarted beneath it). Group services start again on the ring, where they
      // join the side the ring holds. A ring started over would run alone for a while, and
      // what joins group services meanwhile would form a side of its own, to be dissolved
      // again once the rings meet.
      if (pTrace && pTrace->isOn(1) && ringOnly)
        pTrace->recordPrintf("re-attach on the running ring%s\n", merged ? " after a merge" : "");
      if (ringOnly) {
        status("Pending Online %s: starting Group Services", n);
        startSubsystems(domain, {"qkwygs"});
        running = true;
      }
    } catch (...) {
    }
    if (running) {
      bool used = false;
      try {
        // Re-attach: the node's services still run in the domain; the daemon connects to them
        // and joins its group again.
        domain->getVerUpd();
        used = true;
        domain->setOnlineUse(true);
        ssStatus* st = nullptr;
        int count = 0;
        getSubsystemStatus({"qkqor"}, &st, &count);
        bool qorDown = count == 1 && st[0].status != 1;
        std::free(st);
        if (qorDown) {
          status("Pending Online %s: stopping resource managers", n);
          stopSubsystems({kResourceManagers});
          status("Pending Online %s: stopping QOR daemon", n);
          stopSubsystems({"qkqor"});
          rebuildQORcdb(id);
          status("Pending Online %s: starting QOR daemon", n);
          startSubsystems(domain, {"qkqor"});
        }
        RMRmcp* cm = getRmcp();
        const DomainUpPort& up = domainUp();
        status("Pending Online %s: connecting to Group Services", n);
        setClusterEnv(n);
        up.connectGS(cm);
        setClusterEnv("");
        // A node that was away may have missed changes, and its group would turn it away (it
        // would then start over, its services with it): the newest configuration is looked for
        // first, for a short while, and fetched when this node is behind.
        try {
          uint64_t before = domain->getConfigVersion();
          Propagation* p = domain->getPropagation();
          p->startPropagation(kModeMajority, 10, 0, 0, 0);
          p->waitCompletion();
          // The ring still runs with what it was given before: it takes a changed machine list
          // by refresh.
          if (domain->getConfigVersion() != before) refreshSubsystems({"qkwyts"});
        } catch (const std::exception& e) {
          if (pTrace && pTrace->isOn(0))
            pTrace->recordPrintf("re-attach propagation: %s\n", e.what());
        }
        up.useDomainTree(cm, id);
        pCurrentDomain = domain;
        attachQuorumClasses(cm);
        status("Pending Online %s: joining ConfigRM group", n);
        int rc = up.joinGroup(cm, domain);
        if (rc != 0)
          throw RMOperError("PeerDomainRccp::recoverDomain", __LINE__, __FILE__, "joinGroup", rc);
        domain->updateOpQuorumState();
        up.schedTimeoutOp(cm, 5);
        domain->setOpState(kOpOnline);
        status("Online in %s", n);
        return;
      } catch (const std::exception& e) {
        if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("re-attach: %s\n", e.what());
        setClusterEnv("");
        RMRmcp* cm = getRmcp();
        const DomainUpPort& up = domainUp();
        if (up.gsConnected(cm)) {
          if (up.groupMember(cm)) up.goodbyeGroup(cm);
          up.unsubscribeMemberships(cm);
          up.disconnectGS(cm);
        }
        detachQuorumClasses();
        pCurrentDomain = nullptr;
        up.useDomainTree(cm, iwDomainId_);
        if (used) {
          domain->setOnlineUse(false);
          domain->relVerUpd();
        }
      }
    }
  }
  try {
    if (keb) {
      stopSubsystems({"qkwygs"});
      stopSubsystems({"qkwyts"});
    }
    try {
      rebuildQORcdb(iwDomainId_);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("rebuildQORcdb: %s\n", e.what());
    }
    if (keb) startSubsystems(domain, {"qkqor"});
    // The newest configuration is looked for among the domain's nodes, without a time limit:
    // a node that was away fetches what changed meanwhile, and the propagation brings the
    // node online once it has found it.
    domain->getPropagation()->startPropagation(kModeMajority, 0x7fffffff, 1, 0, 0);
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("restart: %s\n", e.what());
    domain->getPropagation()->freePropagTable();
    domain->setOpState(kOpOffline);
    try {
      changeDomainFile(kDefDomainFile, iwDomainId_);
    } catch (...) {
    }
  }
}

}  // namespace configrm
