// Operational quorum of the current domain across its nodes: majority and minority from the
// defined and present nodes, a tie decided by the active tie-breaker on the group leader and
// told to the half through the group, the operator's decision of a tie; and the protection of
// critical resources, armed while an owner is registered and carried out when this node's half
// loses quorum.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_sys.h"
#include "platform/rmf/base/cexception.h"
#include "platform/ts/ts_requests.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_quorum.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"

namespace configrm {

using namespace talm_rmf;

namespace {

// The version the error-log records of this file carry.
const char* const kRecordVersion = "1.1";

// The nodes present: the hosts group services sees (none before its first report); without a
// group connection, this node alone.
unsigned presentNodes() {
  RMRmcp* m = daemonRmcp();
  return m && domainUp().gsConnected(m) ? domainUp().hostMemberCount(m) : 1;
}

// Whether the hosts present are known: without a group connection this node alone is; with
// one, once the host-membership subscription has taken its first full list.
bool hostMembershipKnown() {
  RMRmcp* m = daemonRmcp();
  if (!m || !domainUp().gsConnected(m)) return true;
  return domainUp().hostListTaken(m);
}

// The nodes defined in the domain's node table, as they are: an empty or unreadable table is
// 0 (with none present a tie, never a majority of this node alone).
unsigned definedNodes(PeerDomainRcp* d) { return d->definedNodeCount(); }

// This node leads the configuration group (its first member).
bool isGroupLeader() {
  RMRmcp* m = daemonRmcp();
  if (!m || !domainUp().gsConnected(m)) return false;
  int leader = domainUp().leaderNodeNumber(m);
  return leader >= 0 && leader == domainUp().localNodeNumber(m);
}

// The ZOV.PeerNode class values quorum acts on, as the domain's committed configuration holds
// them now (a change committed by another member is in the row at once).
struct QuorumClassValues {
  unsigned override = 0;
  unsigned method = 1;  // the class's default: protect by reboot
  std::string tieBreaker;
};

QuorumClassValues readQuorumClassValues(PeerDomainRcp* d) {
  QuorumClassValues out;
  if (!d) return out;
  try {
    RMVerUpd* u = d->getVerUpd();
    try {
      RMBaseTable* t = u->getTree()->openServerTable("/ZOV/PeerNode/Class", SR_MODE_READ);
      try {
        if (t->select() > 0) {
          qk_value_t o{}, m{}, tb{};
          t->getRowValuesV(0, 3, "OpQuorumOverride", &o, "CritRsrcProtMethod", &m,
                           "OpQuorumTieBreaker", &tb);
          out.override = o.val_uint32;
          out.method = m.val_uint32;
          if (tb.ptr_char) out.tieBreaker = tb.ptr_char;
          cu_free_value_1(QK_CHAR_PTR, &tb);
        }
      } catch (...) {
        out = QuorumClassValues{};
      }
      t->freeSelection();
      u->getTree()->closeTable(t);
    } catch (...) {
      // An unreadable class counts as its defaults.
    }
    d->relVerUpd();
  } catch (...) {
  }
  return out;
}

// The tie-breaker the ZOV.PeerNode class names, when it exists in the domain; activated when it
// is not yet (the name may have changed on another member). Null when it cannot be used.
TieBreakerRcp* activeTieBreaker(const std::string& name) {
  if (name.empty() || !pTieBreakerRccp) return nullptr;
  TieBreakerRcp* t = pTieBreakerRccp->findRcpByName(name.c_str());
  if (t && !t->isActive()) {
    try {
      t->activate();
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("activate: %s\n", e.what());
    }
  }
  return t;
}
TieBreakerRcp* activeTieBreaker() {
  return activeTieBreaker(readQuorumClassValues(pCurrentDomain).tieBreaker);
}

bool tracing() { return pTrace && pTrace->isOn(1); }

}  // namespace

// ---- quorum -----------------------------------------------------------------------------------
void PeerDomainRcp::updateOpQuorumState() {
  bool unsched = false;
  int reEvalSeconds = 0;
  {
    lockRcp l(this);
    QuorumClassValues cv = readQuorumClassValues(this);
    if (cv.override) {
      tieDecided_ = false;
      setOpQuorumState(HAS_QUORUM);
      unsched = true;
    } else {
      unsigned defined = definedNodes(this);
      unsigned present = presentNodes();
      if (!hostMembershipKnown()) {
        // Connected, but group services has not told which hosts are there yet: an evaluation
        // now would count this node alone, and a node coming online with the others would
        // report a loss of quorum it never had. The first list evaluates again.
        if (tracing())
          pTrace->recordPrintf("updateOpQuorumState: %u defined, host membership not known yet\n",
                               defined);
        return;
      }
      if (tracing())
        pTrace->recordPrintf("updateOpQuorumState: %u defined, %u present\n", defined, present);
      switch (countQuorum(defined, present)) {
        case QuorumCount::Majority:
          tieDecided_ = false;
          setOpQuorumState(HAS_QUORUM);
          unsched = true;
          // A reservation held from an earlier tie is given back.
          if (isGroupLeader())
            if (TieBreakerRcp* t = activeTieBreaker(cv.tieBreaker)) {
              try {
                t->release();
              } catch (const std::exception& e) {
                if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("release: %s\n", e.what());
              }
            }
          break;
        case QuorumCount::Minority:
          tieDecided_ = false;
          unsched = true;
          setOpQuorumState(NO_QUORUM);
          if (hasCritRsrc()) haltOS();
          break;
        case QuorumCount::Tie: {
          // A tie this half has decided stays decided: evaluated again, it would show pending
          // until the leader's next broadcast (an operator's decision would not come back).
          if (tieDecided_ && (opQuorumState_ == HAS_QUORUM || opQuorumState_ == NO_QUORUM)) {
            if (tracing()) pTrace->recordPrintf("tie: decided %u kept\n", opQuorumState_);
            // A member that joined the half since (its manager started again, say) knows
            // nothing of the decision and waits for the leader: the leader tells it again.
            if (isGroupLeader()) schedOpQuorumBroadcast(opQuorumState_, 0);
            break;
          }
          tieDecided_ = false;
          setOpQuorumState(PENDING_QUORUM);
          TieBreakerRcp* t = activeTieBreaker(cv.tieBreaker);
          // The other members of the half wait for the leader's broadcast.
          if (!t || !isGroupLeader()) break;
          int result = 2;
          try {
            result = t->reserve();
          } catch (const std::exception& e) {
            if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("reserve: %s\n", e.what());
            result = 2;
          }
          RMRmcp* m = daemonRmcp();
          bool crit = hasCritRsrc() || (m && domainUp().testAnyCritRsrcActiveAmongAll(m));
          bool retry = false;
          unsigned outcome = tieOutcome(result, t->getType(), crit, &retry);
          if (tracing()) pTrace->recordPrintf("tie: reserve %d, outcome %u\n", result, outcome);
          if (retry)
            reEvalSeconds =
                computeReEvalTimeInterval(t->getPostReserveWaitTime(), t->getHeartbeatPeriod());
          // Every member of the half, this one included, sets a decided outcome when the
          // message arrives.
          if (outcome != PENDING_QUORUM) schedOpQuorumBroadcast(outcome, 0);
          break;
        }
      }
    }
  }
  // Removing a pending re-evaluation waits for one under way, which takes this lock.
  if (unsched) unschedReEvalOpQuorumState();
  if (reEvalSeconds > 0) schedReEvalOpQuorumState(reEvalSeconds);
}

void PeerDomainRcp::setDecidedTieState(unsigned state) {
  lockRcp l(this);
  setOpQuorumState(state);
  tieDecided_ = state == HAS_QUORUM || state == NO_QUORUM;
}

void PeerDomainRcp::schedOpQuorumBroadcast(unsigned state, unsigned delaySeconds) {
  RMSchedule* sched = daemonSchedule();
  if (!sched) return;
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += delaySeconds;
  void* arg = reinterpret_cast<void*>(uintptr_t(state));
  opQuorumBcastOp_ =
      sched->addOperation("OpQuorumBroadcast", &PeerDomainRcp::stubBroadcastOpQuorum, arg, &due);
}

void PeerDomainRcp::broadcastOpQuorumState(unsigned state) {
  if (getActiveVersionNum() < kVersionTieBreakers) return;
  if (membershipStateCounts(definedNodes(this), presentNodes()) != 0) return;
  RMRmcp* m = daemonRmcp();
  if (!m)
    throw RMOperError("PeerDomainRcp::broadcastOpQuorumState", __LINE__, __FILE__, "send_message",
                      ENOTCONN);
  // The state in this node's byte order, as every receiver reads it.
  char data[4];
  uint32_t v = state;
  std::memcpy(data, &v, 4);
  int rc = domainUp().sendGroupMessage(m, InformOpQuorumState, 4, data);
  if (rc != 0)
    throw RMOperError("PeerDomainRcp::broadcastOpQuorumState", __LINE__, __FILE__, "send_message",
                      rc);
}

void PeerDomainRcp::stubBroadcastOpQuorum(void* state) {
  PeerDomainRcp* d = pCurrentDomain;
  if (!d) return;
  unsigned s = unsigned(reinterpret_cast<uintptr_t>(state));
  try {
    d->broadcastOpQuorumState(s);
  } catch (const std::exception& e) {
    // Tried again until a send succeeds or the tie is over (the broadcast then sends nothing).
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("OpQuorumBroadcast: %s\n", e.what());
    d->schedOpQuorumBroadcast(s, 2);
  }
}

// ---- critical resources -----------------------------------------------------------------------
int PeerDomainRcp::hasCritRsrc() {
  lockRcp l(this);
  return critRsrcOwners_.empty() ? 0 : 1;
}

std::vector<std::string> PeerDomainRcp::critRsrcOwners() {
  lockRcp l(this);
  return critRsrcOwners_;
}

void PeerDomainRcp::freeCritRsrcOwners() {
  lockRcp l(this);
  critRsrcOwners_.clear();
  critRsrcOwners_.shrink_to_fit();
}

unsigned PeerDomainRcp::critRsrcProtMethod() {
  if (pPeerNodeRccp) {
    uint64_t me = pPeerNodeRccp->getRmcp()->getNodeId();
    if (PeerNodeRcp* local = pPeerNodeRccp->findRcpByNodeId(me))
      if (unsigned m = local->getCritRsrcProtMethod()) return m;
  }
  return readQuorumClassValues(this).method;
}

int PeerDomainRcp::updateCritRsrcOwners(const char* owner, unsigned present) {
  std::string name = owner ? owner : "";
  int result = 0;
  size_t before = 0, after = 0;
  {
    lockRcp l(this);
    before = critRsrcOwners_.size();
    auto found = critRsrcOwners_.end();
    for (auto it = critRsrcOwners_.begin(); it != critRsrcOwners_.end(); ++it)
      if (*it == name) found = it;
    bool add = present != 0;
    if (present == 0) {
      if (found != critRsrcOwners_.end()) critRsrcOwners_.erase(found);
    } else if (present == 2 && opQuorumState_ == NO_QUORUM) {
      result = 1;
      haltOS();
    } else if (present == 1 && opQuorumState_ != HAS_QUORUM) {
      // Nothing may start holding critical resources without quorum.
      result = 1;
      add = false;
    }
    if (add && found == critRsrcOwners_.end()) {
      try {
        critRsrcOwners_.push_back(name);
      } catch (const std::bad_alloc&) {
        throw RMOperError("PeerDomainRcp::updateCritRsrcOwners", __LINE__, __FILE__, "realloc",
                          ENOMEM);
      }
    }
    updateCritRsrcProtection();
    after = critRsrcOwners_.size();
  }
  // The node's bit goes to the group outside the lock: the send waits for the group's
  // callbacks, and those take this lock when a broadcast quorum state asks for protection.
  RMRmcp* m = daemonRmcp();
  if (m && domainUp().gsConnected(m)) {
    if (before == 0 && after > 0)
      domainUp().setCritRsrcState(m, 1);
    else if (before > 0 && after == 0)
      domainUp().setCritRsrcState(m, 0);
  }
  // The local node's CritRsrcActive follows the owners at once, with or without a group.
  if ((before == 0) != (after == 0) && pPeerNodeRccp && m)
    if (PeerNodeRcp* local = pPeerNodeRccp->findRcpByNodeId(m->getNodeId()))
      local->setCritRsrcState(after > 0 ? 1 : 0);
  return result;
}

void PeerDomainRcp::updateCritRsrcProtection() {
  const char* fn = "PeerDomainRcp::updateCritRsrcProtection";
  lockRcp l(this);
  if (opState_ != kOpOnline) return;
  unsigned method = critRsrcProtMethod();
  bool protect = !critRsrcOwners_.empty() && ((method >= 1 && method <= 4) || method == 6);
  uint8_t value = uint8_t(method == 6 ? 5 : method);
  RMRmcp* ctl = daemonRmcp();
  if (ctl && !domainUp().gsConnected(ctl)) ctl = nullptr;
  if (protect) {
    if (critRsrcProtActive_ == 0 && ctl) {
      wy_gs_responsiveness_t r = domainUp().getResponsiveness(ctl);
      r.type = 1;
      r.interval = 2;
      r.limit = 10;
      int rc = domainUp().changeResponsiveness(ctl, &r);
      if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "GSController::setResponsiveness", rc);
    }
    if (critRsrcProtActive_ != value) {
      char arg[32];
      std::snprintf(arg, sizeof arg, "-g %d -h %d", 10, int(value));
      int status = 0;
      sendReqSubsystem("qkwyts", ts::kReqArmDeadMan, arg, &status);
      if (status != 0)
        CFDException(fn, __LINE__, __FILE__, CFD_E_TOPOLOGY_CMD, CFDMSG_2632_112, status);
      critRsrcProtActive_ = value;
    }
  } else if (critRsrcProtActive_ != 0) {
    // Disarming errors change nothing: the switch counts as disarmed.
    try {
      int status = 0;
      sendReqSubsystem("qkwyts", ts::kReqDisarmDeadMan, "", &status);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("disarm: %s\n", e.what());
    }
    if (ctl) {
      wy_gs_responsiveness_t r = domainUp().getResponsiveness(ctl);
      r.type = 1;
      r.interval = 3;
      r.limit = 15;
      (void)domainUp().changeResponsiveness(ctl, &r);
    }
    critRsrcProtActive_ = 0;
  }
}

void PeerDomainRcp::haltOS() {
  lockRcp l(this);
  unsigned method = critRsrcProtMethod();
  int record = method == 1 || method == 3   ? CONFIGRM_REBOOTOS_ER
               : method == 2 || method == 4 ? CONFIGRM_HALTOS_ER
               : method == 6                ? CONFIGRM_EXITCS_ER
                                            : -1;
  if (record >= 0) log_error(record, __FILE__, __LINE__, kRecordVersion, 1, nullptr, 0, nullptr);
  // Reboots or halts the operating system when the node's setting lets it act (then nothing
  // after this runs); otherwise records what the method would do.
  cu_protect_crit_rsrc_1(int(method));
  // The recycle is this daemon's own work: the offline stops the resource managers, and with
  // them what they hold, before the node comes online again. It is claimed on the scheduler's
  // thread, outside this resource's lock (claiming a state change takes the class's lock, which
  // its holders may hold while they wait for this one).
  if (method == 6 && cu_crit_rsrc_acting_1() == 1) {
    RMSchedule* sched = daemonSchedule();
    struct timespec due;
    getCurrentTime(&due);
    if (!sched ||
        !sched->addOperation("RecycleNode", &PeerDomainRcp::stubRecycleNode, nullptr, &due))
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("recycle: no schedule\n");
  }
}

void PeerDomainRcp::stubRecycleNode(void*) {
  PeerDomainRcp* d = pCurrentDomain;
  if (!d) return;
  try {
    d->recycleNode();
  } catch (const std::exception& e) {
    // A state change under way (another recycle, an offline) already takes the node down.
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("recycle: %s\n", e.what());
  }
}

// ---- class actions ----------------------------------------------------------------------------
void PeerDomainRccp::informCritRsrcAction(int actionId, qk_structured_data_t* in,
                                          RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::informCritRsrcAction";
  if (!in || in->count < 2 || in->elements[0].data_type != QK_CHAR_PTR ||
      !in->elements[0].value.ptr_char || !*in->elements[0].value.ptr_char ||
      in->elements[1].data_type != QK_UINT32 || in->elements[1].value.val_uint32 > 2) {
    cu_error_t* e = pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_062, fn, __LINE__, __FILE__,
                              nullptr, "InformCritRsrc");
    CFDMapError(-1, &e);
    rsp->addError(actionId, e);
    cu_rel_error_1(e);
    return;
  }
  uint32_t result = 0;
  try {
    if (PeerDomainRcp* d = pCurrentDomain)
      result = uint32_t(d->updateCritRsrcOwners(in->elements[0].value.ptr_char,
                                                in->elements[1].value.val_uint32));
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
    rsp->addError(actionId, e);
    cu_rel_error_1(e);
    return;
  }
  qk_structured_data_t* out = cu_new_sd_1(1);
  if (!out) {
    cu_error_t* e = commonError(RM_ERR_NOMEM, fn, __LINE__);
    rsp->addError(actionId, e);
    cu_rel_error_1(e);
    return;
  }
  out->elements[0].data_type = QK_UINT32;
  out->elements[0].value.val_uint32 = result;
  rsp->addResult(actionId, out);
  std::free(out);
}

void PeerDomainRccp::resolveOpQuorumTieAction(int actionId, qk_structured_data_t* in,
                                              RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::resolveOpQuorumTieAction";
  cu_error_t* e = nullptr;
  PeerDomainRcp* d = pCurrentDomain;
  std::string tieBreaker = readQuorumClassValues(d).tieBreaker;
  if (!in || in->count == 0 || in->elements[0].data_type != QK_UINT32 ||
      in->elements[0].value.val_uint32 > 1)
    e = pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_085, fn, __LINE__, __FILE__, nullptr);
  else if (!d)
    e = pkg_error(CFD_E_NOT_ONLINE, CFDMSG_2632_012, fn, __LINE__, __FILE__, nullptr);
  else if (d->getActiveVersionNum() < kVersionTieBreakers)
    e = pkg_error(CFD_E_VERSION, CFDMSG_2632_103, fn, __LINE__, __FILE__, nullptr, "2.3.0.10",
                  d->getTALMActiveVersion() ? d->getTALMActiveVersion() : "");
  else if (tieBreaker != "Operator")
    e = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_086, fn, __LINE__, __FILE__, nullptr);
  else if (membershipStateCounts(definedNodes(d), presentNodes()) != 0)
    e = pkg_error(CFD_E_NO_TIE, CFDMSG_2632_087, fn, __LINE__, __FILE__, nullptr);
  if (!e) {
    try {
      d->unschedReEvalOpQuorumState();
      d->broadcastOpQuorumState(in->elements[0].value.val_uint32 == 1 ? HAS_QUORUM : NO_QUORUM);
      return;
    } catch (...) {
      e = RMMapCurrentExceptionToError();
    }
  }
  rsp->addError(actionId, e);
  cu_rel_error_1(e);
}

// ---- the classes quorum reads -----------------------------------------------------------------
void attachQuorumClasses(RMRmcp* cm) {
  for (const char* name : {"ZOV.PeerNode", "ZOV.TieBreaker"}) {
    if (cm->findRccpByName(name)) continue;
    std::string n = name;
    cu_error_t* e = nullptr;
    if (!cm->createRCCP(n.data(), &e)) {
      if (!e)
        e = pkg_error(RM_ERR_FAILED, CFDMSG_2632_004, "attachQuorumClasses", __LINE__, __FILE__,
                      nullptr, name);
      CFDException("attachQuorumClasses", __LINE__, __FILE__, e);
    }
  }
  pTieBreakerRccp = dynamic_cast<TieBreakerRccp*>(cm->findRccpByName("ZOV.TieBreaker"));
  if (TieBreakerRcp* t = activeTieBreaker())
    if (!t->isActive()) t->activate();
}

void detachQuorumClasses() {
  if (TieBreakerRcp* t = activeTieBreaker()) {
    try {
      if (t->isActive()) t->deactivate();
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("deactivate: %s\n", e.what());
    }
  }
  pTieBreakerRccp = nullptr;
}

}  // namespace configrm
