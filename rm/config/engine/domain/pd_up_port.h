// What the peer domain needs of the engine above it: of the daemon object, of its manager
// control point (trees, the configuration lock, the link to qord, the schedule) and of the
// group-services objects the control point owns (the connection, the configuration group and
// its node states, the responsiveness the controller asks for).
//
// The domain's code never names the engine's classes: every such call goes through this port.
// The engine fills one constant port when its control point is made (cfd_domain_port.cpp), and
// the daemon's start checks that no slot is empty. Until then every slot is empty: code that
// may run without a control point (pRmcp null) asks for none of them.
//
// Each slot that acts on a control point takes it as the framework's class (the domain's class
// gives its own, the rest the daemon's, daemonRmcp() below); the engine's implementation knows
// it as the daemon's control point. Slots of the group-services objects answer as a daemon
// without group services when the control point made none (no member, no leader, -1).
#pragma once

#include <string>

#include "platform/gs/talm_gscl.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/group/cfd_groupmsg.h"

namespace configrm {

class PeerDomainRcp;
class QORTargetVector;

struct DomainUpPort {
  // ---- the daemon ----
  // The daemon object and the daemon's control point as the framework's classes (asked for
  // only while pRMDaemon, pRmcp are set).
  talm_rmf::RMDaemon* (*daemon)();
  talm_rmf::RMRmcp* (*controlPoint)();

  // ---- the control point ----
  // The scheduler of the manager's timed operations (null when making it failed).
  talm_rmf::RMSchedule* (*getSchedule)(talm_rmf::RMRmcp* rmcp);
  // The stand-alone tree, and the switch of the tree the classes use (ConfigRMRmcp's calls of
  // the same names: a domain's id, or "IW" / "" for the stand-alone one).
  talm_rmf::RMTree* (*getIWTree)(talm_rmf::RMRmcp* rmcp);
  void (*useDomainTree)(talm_rmf::RMRmcp* rmcp, const std::string& domainId);
  // The domain's files are gone; nothing when `rmcp` is not the daemon's kind of control point.
  void (*forgetDomainTree)(talm_rmf::RMRmcp* rmcp, const std::string& domainId);
  // Deletes the class control points of every class but ZOV.PeerDomain.
  void (*dropDomainClasses)(talm_rmf::RMRmcp* rmcp);
  // The configuration lock, taken for writing, and its release.
  void (*wrlock)(talm_rmf::RMRmcp* rmcp);
  void (*rwunlock)(talm_rmf::RMRmcp* rmcp);
  // The link to qord: open (non-zero) or not, opened, closed; the callback threads that serve
  // it started and waited for; the time-out that tells the group this node's qord is cut off
  // armed `seconds` from now.
  int (*clientInterfaceOpen)(talm_rmf::RMRmcp* rmcp);
  void (*RMapiInit)(talm_rmf::RMRmcp* rmcp);
  void (*RMapiTerm)(talm_rmf::RMRmcp* rmcp);
  void (*startCallbackThreads)(talm_rmf::RMRmcp* rmcp);
  void (*waitCallbackThreads)(talm_rmf::RMRmcp* rmcp);
  void (*schedTimeoutOp)(talm_rmf::RMRmcp* rmcp, int seconds);

  // ---- the connection to group services ----
  // Connects within the control point's limit for it (throws RMOperError with the result);
  // ends it; whether it is up.
  void (*connectGS)(talm_rmf::RMRmcp* rmcp);
  void (*disconnectGS)(talm_rmf::RMRmcp* rmcp);
  bool (*gsConnected)(talm_rmf::RMRmcp* rmcp);

  // ---- the configuration group ----
  // Joins the group for `domain`: the provider takes the domain, the membership subscriptions
  // start, and the join waits a short while for the host membership to hold the domain's
  // nodes. The join's result (0), or throws as ConfigRMProvider::joinGroup.
  int (*joinGroup)(talm_rmf::RMRmcp* rmcp, PeerDomainRcp* domain);
  // Whether this node is a member of the group now; leaves it.
  bool (*groupMember)(talm_rmf::RMRmcp* rmcp);
  int (*goodbyeGroup)(talm_rmf::RMRmcp* rmcp);
  // Ends the membership subscriptions and forgets the hosts they saw.
  void (*unsubscribeMemberships)(talm_rmf::RMRmcp* rmcp);
  // After a join: tells the group this node's state bits that are set (once the link to qord
  // that came up before the join has reported, or after a short wait). Errors are traced.
  void (*announceNodeState)(talm_rmf::RMRmcp* rmcp);
  // The leader's node number and this node's in the group (-1 when unknown).
  int (*leaderNodeNumber)(talm_rmf::RMRmcp* rmcp);
  int (*localNodeNumber)(talm_rmf::RMRmcp* rmcp);
  // The hosts of the host membership; whether its subscription took its first full list.
  unsigned (*hostMemberCount)(talm_rmf::RMRmcp* rmcp);
  bool (*hostListTaken)(talm_rmf::RMRmcp* rmcp);
  // Whether any node of the group has critical resources active; this node's own bit told.
  int (*testAnyCritRsrcActiveAmongAll)(talm_rmf::RMRmcp* rmcp);
  void (*setCritRsrcState)(talm_rmf::RMRmcp* rmcp, int active);
  // One group message of `request` with `length` bytes of data, sent and waited for as
  // ConfigRMProvider::send_message (its result; it throws what failed).
  int (*sendGroupMessage)(talm_rmf::RMRmcp* rmcp, GroupMessageRequest request, int length,
                          const char* data);
  // The domain's pending updates as one configuration update (ConfigRMProvider::sendConfigUpdate).
  void (*sendConfigUpdate)(talm_rmf::RMRmcp* rmcp, talm_rmf::RMVerUpd* upd,
                           GroupMessageRequest request);
  // What an approved stop or removal left for this node: its own offline's remove flag (-1:
  // none) and the nodes outside the group to remove the domain from (the caller owns them;
  // null: none). Taking clears them.
  int (*takeDeferredOffline)(talm_rmf::RMRmcp* rmcp);
  QORTargetVector* (*takeDeferredTargets)(talm_rmf::RMRmcp* rmcp);

  // ---- the controller ----
  // The responsiveness the daemon answers group services' checks with, and its change.
  wy_gs_responsiveness_t (*getResponsiveness)(talm_rmf::RMRmcp* rmcp);
  int (*changeResponsiveness)(talm_rmf::RMRmcp* rmcp, const wy_gs_responsiveness_t* r);
};

// Connects the port (null: the unconnected one, every slot empty). The port must outlive its
// use; the engine's is a constant.
void connectDomainUp(const DomainUpPort* port);
const DomainUpPort& domainUp();

// The daemon's control point and daemon object as the framework's classes, null while the
// daemon has none (a unit test of the domain without a daemon).
inline talm_rmf::RMRmcp* daemonRmcp() { return pRmcp ? domainUp().controlPoint() : nullptr; }
inline talm_rmf::RMDaemon* daemonObject() { return pRMDaemon ? domainUp().daemon() : nullptr; }
// The daemon's schedule, null without a daemon's control point.
inline talm_rmf::RMSchedule* daemonSchedule() {
  talm_rmf::RMRmcp* m = daemonRmcp();
  return m ? domainUp().getSchedule(m) : nullptr;
}

}  // namespace configrm
