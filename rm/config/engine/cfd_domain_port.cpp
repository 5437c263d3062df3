// The domain's port up to the engine, filled with the daemon's control point and the
// group-services objects it owns. A control point the domain hands over is the daemon's kind
// (the class of ZOV.PeerDomain is made only on one); a control point without group-services
// objects (making them failed) answers as a daemon without group services.
#include "rm/config/engine/cfd_domain_port.h"

#include <unistd.h>

#include <cerrno>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_gs.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"

namespace configrm {

using namespace talm_rmf;

namespace {

ConfigRMRmcp* cp(RMRmcp* rmcp) { return static_cast<ConfigRMRmcp*>(rmcp); }
ConfigRMProvider* provider(RMRmcp* rmcp) { return rmcp ? cp(rmcp)->getGroupProvider() : nullptr; }

// ---- the daemon and the control point ----------------------------------------------------------
RMDaemon* daemonOf() { return pRMDaemon; }
RMRmcp* controlPointOf() { return pRmcp; }
RMSchedule* scheduleOf(RMRmcp* rmcp) { return rmcp ? cp(rmcp)->getSchedule() : nullptr; }
RMTree* iwTreeOf(RMRmcp* rmcp) { return cp(rmcp)->getIWTree(); }
void useTree(RMRmcp* rmcp, const std::string& id) { cp(rmcp)->useDomainTree(id); }
void forgetTree(RMRmcp* rmcp, const std::string& id) {
  if (auto* m = dynamic_cast<ConfigRMRmcp*>(rmcp)) m->forgetDomainTree(id);
}
void dropClasses(RMRmcp* rmcp) { cp(rmcp)->dropDomainClasses(); }
void writeLock(RMRmcp* rmcp) {
  if (rmcp) cp(rmcp)->wrlock();
}
void unlock(RMRmcp* rmcp) {
  if (rmcp) cp(rmcp)->rwunlock();
}
int linkOpen(RMRmcp* rmcp) { return cp(rmcp)->clientInterfaceOpen(); }
void openLink(RMRmcp* rmcp) { cp(rmcp)->RMapiInit(); }
void closeLink(RMRmcp* rmcp) { cp(rmcp)->RMapiTerm(); }
void startThreads(RMRmcp* rmcp) { cp(rmcp)->startCallbackThreads(); }
void waitThreads(RMRmcp* rmcp) { cp(rmcp)->waitCallbackThreads(); }
void armTimeout(RMRmcp* rmcp, int seconds) { cp(rmcp)->schedTimeoutOp(seconds); }

// ---- group services ------------------------------------------------------------------------------
void connect(RMRmcp* rmcp) { cp(rmcp)->connectGS(cp(rmcp)->gsConnectLimit()); }
void disconnect(RMRmcp* rmcp) { cp(rmcp)->disconnectGS(); }
bool connected(RMRmcp* rmcp) { return rmcp && cp(rmcp)->gsConnected(); }

// The membership subscriptions live while the domain is online here: the hosts decide node
// states and quorum, the adapters the interfaces' states.
void subscribeMemberships(ConfigRMRmcp* cm) {
  for (ConfigRMSubscriber* s : {cm->getHostSubscriber(), cm->getAdapterSubscriber()}) {
    if (!s) continue;
    try {
      s->enableSubscribe();
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("subscribe: %s\n", e.what());
      s->addOperation();
    }
  }
}

// Group services that start while the ring is still forming keep groups apart, as after a
// partition, and one side must then dissolve. A majority is not enough: nodes started together
// may first form a ring of their own that holds a majority, and a node joining there makes a
// second group. A node joins once the host membership holds every node of the domain, or after
// a short wait (the first node of a domain is alone; a node may be down).
void waitForHostMajority(ConfigRMRmcp* cm, PeerDomainRcp* domain) {
  ConfigRMProvider* gp = cm->getGroupProvider();
  unsigned defined = domain->definedNodeCount();
  for (int i = 0; i < 50 && gp && gp->hostMemberCount() < defined; ++i) ::usleep(100000);
}

int join(RMRmcp* rmcp, PeerDomainRcp* domain) {
  ConfigRMRmcp* cm = cp(rmcp);
  ConfigRMProvider* gp = cm->getGroupProvider();
  gp->setPeerDomainRcp(domain);
  subscribeMemberships(cm);
  waitForHostMajority(cm, domain);
  return gp->joinGroup();
}

bool member(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp && gp->getClientState() == talm_gscl_V1::GS_CLIENT_MEMBER;
}
int goodbye(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp ? gp->goodbyeGroup() : 0;
}

void unsubscribeMemberships(RMRmcp* rmcp) {
  ConfigRMRmcp* cm = cp(rmcp);
  for (ConfigRMSubscriber* s : {cm->getHostSubscriber(), cm->getAdapterSubscriber()})
    if (s) s->disableSubscribe();
  // The hosts seen while the domain was online here say nothing of the next time: a node that
  // counted them would join its group at once, before the ring holds the others, and form a
  // group of its own that must dissolve again when the rings meet.
  if (ConfigRMProvider* gp = cm->getGroupProvider()) gp->clearHostMembership();
}

void announceState(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  if (!gp) return;
  // The link to qord was opened before the join, and its report comes on the callback threads
  // just started: a short wait for it spares the group a message that this node's qord is cut
  // off and the one that takes it back, from every node coming online at once (each of them
  // shows its node pending online until the second is through).
  for (int i = 0; i < 100 && !gp->testQORConnected(gp->localNodeNumber()); ++i) ::usleep(20000);
  try {
    gp->broadcastNodeState(NodeStateSender::kIfSet);
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("broadcastNodeState: %s\n", e.what());
  }
}

int leader(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp ? gp->leaderNodeNumber() : -1;
}
int localNode(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp ? gp->localNodeNumber() : -1;
}
unsigned hostMembers(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp ? gp->hostMemberCount() : 0;
}
bool hostListTaken(RMRmcp* rmcp) {
  ConfigRMSubscriber* s = rmcp ? cp(rmcp)->getHostSubscriber() : nullptr;
  return !s || s->listTaken();
}
int anyCritRsrc(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp ? gp->testAnyCritRsrcActiveAmongAll() : 0;
}
void setCritRsrc(RMRmcp* rmcp, int active) {
  if (ConfigRMProvider* gp = provider(rmcp)) gp->setCritRsrcState(active);
}

ConfigRMProvider* sender(RMRmcp* rmcp, const char* fn) {
  ConfigRMProvider* gp = provider(rmcp);
  if (!gp) throw RMOperError(fn, __LINE__, __FILE__, "send_message", ENOTCONN);
  return gp;
}
int sendMessage(RMRmcp* rmcp, GroupMessageRequest request, int length, const char* data) {
  ConfigRMProvider* gp = sender(rmcp, "sendGroupMessage");
  wy_gs_proposal_info_t p{};
  groupMessage_send_t m;
  gp->setup_send_message_proposal(&p, &m, request, length, data);
  return gp->send_message(&p);
}
void sendUpdate(RMRmcp* rmcp, RMVerUpd* upd, GroupMessageRequest request) {
  sender(rmcp, "sendConfigUpdate")->sendConfigUpdate(upd, request);
}
int deferredOffline(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp ? gp->takeDeferredOffline() : -1;
}
QORTargetVector* deferredTargets(RMRmcp* rmcp) {
  ConfigRMProvider* gp = provider(rmcp);
  return gp ? gp->takeDeferredTargets() : nullptr;
}

// ---- the controller ------------------------------------------------------------------------------
wy_gs_responsiveness_t responsiveness(RMRmcp* rmcp) {
  return cp(rmcp)->getController()->getResponsiveness();
}
int changeResponsiveness(RMRmcp* rmcp, const wy_gs_responsiveness_t* r) {
  return cp(rmcp)->getController()->changeResponsiveness(r);
}

const DomainUpPort kDomainUp = {
    .daemon = daemonOf,
    .controlPoint = controlPointOf,
    .getSchedule = scheduleOf,
    .getIWTree = iwTreeOf,
    .useDomainTree = useTree,
    .forgetDomainTree = forgetTree,
    .dropDomainClasses = dropClasses,
    .wrlock = writeLock,
    .rwunlock = unlock,
    .clientInterfaceOpen = linkOpen,
    .RMapiInit = openLink,
    .RMapiTerm = closeLink,
    .startCallbackThreads = startThreads,
    .waitCallbackThreads = waitThreads,
    .schedTimeoutOp = armTimeout,
    .connectGS = connect,
    .disconnectGS = disconnect,
    .gsConnected = connected,
    .joinGroup = join,
    .groupMember = member,
    .goodbyeGroup = goodbye,
    .unsubscribeMemberships = unsubscribeMemberships,
    .announceNodeState = announceState,
    .leaderNodeNumber = leader,
    .localNodeNumber = localNode,
    .hostMemberCount = hostMembers,
    .hostListTaken = hostListTaken,
    .testAnyCritRsrcActiveAmongAll = anyCritRsrc,
    .setCritRsrcState = setCritRsrc,
    .sendGroupMessage = sendMessage,
    .sendConfigUpdate = sendUpdate,
    .takeDeferredOffline = deferredOffline,
    .takeDeferredTargets = deferredTargets,
    .getResponsiveness = responsiveness,
    .changeResponsiveness = changeResponsiveness,
};

template <typename F>
void need(std::vector<std::string>* out, const char* name, F* fn) {
  if (!fn) out->push_back(std::string("DomainUpPort.") + name);
}

}  // namespace

void connectDomainPort() { connectDomainUp(&kDomainUp); }

std::vector<std::string> unmadeDomainPortSlots() {
  std::vector<std::string> v;
  const DomainUpPort& p = domainUp();
#define QK_NEED_SLOT(slot) need(&v, #slot, p.slot)
  QK_NEED_SLOT(daemon);
  QK_NEED_SLOT(controlPoint);
  QK_NEED_SLOT(getSchedule);
  QK_NEED_SLOT(getIWTree);
  QK_NEED_SLOT(useDomainTree);
  QK_NEED_SLOT(forgetDomainTree);
  QK_NEED_SLOT(dropDomainClasses);
  QK_NEED_SLOT(wrlock);
  QK_NEED_SLOT(rwunlock);
  QK_NEED_SLOT(clientInterfaceOpen);
  QK_NEED_SLOT(RMapiInit);
  QK_NEED_SLOT(RMapiTerm);
  QK_NEED_SLOT(startCallbackThreads);
  QK_NEED_SLOT(waitCallbackThreads);
  QK_NEED_SLOT(schedTimeoutOp);
  QK_NEED_SLOT(connectGS);
  QK_NEED_SLOT(disconnectGS);
  QK_NEED_SLOT(gsConnected);
  QK_NEED_SLOT(joinGroup);
  QK_NEED_SLOT(groupMember);
  QK_NEED_SLOT(goodbyeGroup);
  QK_NEED_SLOT(unsubscribeMemberships);
  QK_NEED_SLOT(announceNodeState);
  QK_NEED_SLOT(leaderNodeNumber);
  QK_NEED_SLOT(localNodeNumber);
  QK_NEED_SLOT(hostMemberCount);
  QK_NEED_SLOT(hostListTaken);
  QK_NEED_SLOT(testAnyCritRsrcActiveAmongAll);
  QK_NEED_SLOT(setCritRsrcState);
  QK_NEED_SLOT(sendGroupMessage);
  QK_NEED_SLOT(sendConfigUpdate);
  QK_NEED_SLOT(takeDeferredOffline);
  QK_NEED_SLOT(takeDeferredTargets);
  QK_NEED_SLOT(getResponsiveness);
  QK_NEED_SLOT(changeResponsiveness);
#undef QK_NEED_SLOT
  return v;
}

}  // namespace configrm
