// The daemon's group-services objects (see cfd_gs.h).
#include "rm/config/engine/cfd_gs.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/group/cfd_coord.h"
#include "rm/config/engine/remote/cfd_merge.h"
#include "rm/config/engine/remote/cfd_nodes.h"
#include "rm/config/engine/remote/cfd_parallel.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"

namespace configrm {

using namespace talm_rmf;

namespace {

const char* const kFile = "cfd_gs.cpp";
const char* const kVersion = "1.1";

// Nothing is formatted while tracing is off. Text longer than 511 bytes is cut by vsnprintf, and
// the result is recorded through "%s" so that a percent sign inside it is not read as a format
// again.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  if (!pTrace || !pTrace->isOn(1)) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  pTrace->recordPrintf("%s\n", text);
}

// Turns a relative wait into an absolute wall-clock time. Both nanosecond parts are below one
// second, so a single carry is enough: 1500 ms from 10.7 s gives 11 s and 1200000000 ns, which
// becomes 12 s and 200000000 ns.
timespec deadlineIn(long ms) {
  timespec d;
  clock_gettime(CLOCK_REALTIME, &d);
  d.tv_sec += ms / 1000;
  d.tv_nsec += (ms % 1000) * 1000000L;
  if (d.tv_nsec >= 1000000000L) {
    d.tv_sec += 1;
    d.tv_nsec -= 1000000000L;
  }
  return d;
}

// The length is signed in the notification, so it is checked before the cast: a negative one would
// turn into a huge size_t.
bool segmentOf(const wy_gs_provider_message_t& m, groupMessage_send_t* seg) {
  if (m.length <= 0 || !m.value) return false;
  return decodeSegment(static_cast<const uint8_t*>(m.value), size_t(m.length), seg);
}

// The node number sits in the upper 16 bits of a provider id: 0x00050002 is on node 5.
int nodeOf(wy_gs_provider_t id) { return int(id >> 16); }

// The interface objects follow the committed rows, and the trusted host list the interfaces'
// addresses (a failure here is traced: the rows are committed, and the next commit brings the
// objects in line again).
void interfacesCommitted(RMVerUpd* upd) {
  if (!pNetworkInterfaceRccp) return;
  try {
    // resourcesCommitted() is called whether or not there is an update. The host list is written
    // only when that call reports something and an update is at hand to write through.
    if (pNetworkInterfaceRccp->resourcesCommitted() && upd) updDomainTHL(upd);
  } catch (const std::exception& e) {
    trace("interfaces after commit: %s", e.what());
  }
}

// After a commit, the node and tie-breaker classes follow their committed rows (resources
// added, renamed or removed).
void syncNodeClass() {
  // Each class has its own try block, so that one that fails does not keep the next ones from
  // following their rows.
  try {
    if (pPeerNodeRccp) pPeerNodeRccp->syncCommittedRows();
  } catch (const std::exception& e) {
    trace("the node class did not follow the committed nodes: %s", e.what());
  }
  try {
    if (pTieBreakerRccp) pTieBreakerRccp->syncCommittedRows();
  } catch (const std::exception& e) {
    trace("the tie-breaker class did not follow the committed rows: %s", e.what());
  }
  try {
    if (pCommunicationGroupRccp) pCommunicationGroupRccp->syncCommittedRows();
  } catch (const std::exception& e) {
    trace("the communication group class did not follow the committed rows: %s", e.what());
  }
}

}  // namespace

// ---- the classes' engine ---------------------------------------------------------------------
namespace {
// Gives the group provider only while this node is a member. During a join or after a leave the
// callers see null and answer -1 instead of reading a stale member list.
ConfigRMProvider* memberProvider() {
  ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr;
  return p && p->getClientState() == talm_gscl_V1::GS_CLIENT_MEMBER ? p : nullptr;
}
}  // namespace

int GroupEngine::groupMemberCount() {
  ConfigRMProvider* p = memberProvider();
  return pCurrentDomain && p ? p->getMemberCount() : -1;
}

int GroupEngine::groupLeaderNumber() {
  ConfigRMProvider* p = memberProvider();
  return p ? p->leaderNodeNumber() : -1;
}

// Unlike the member count and the leader, this does not ask for membership: it reads the
// node-state table as it stands. -1 means there is no domain or provider, while 0 means a node
// with no bits set or one the table does not reach.
int GroupEngine::groupNodeState(unsigned nodeNumber) {
  ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr;
  if (!pCurrentDomain || !p) return -1;
  return p->nodeState(int(nodeNumber));
}

// Returns once the protocol that carries the change is over, and throws if the change did not go
// through. A missing provider and a null update both give ENOTCONN, before anything is sent.
void GroupEngine::commitConfigChange(const char* fn, RMVerUpd* upd) {
  ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr;
  if (!p || !upd) throw RMOperError(fn, __LINE__, kFile, "send_message", ENOTCONN);
  // The changes the classes commit this way (communication groups, tuning) reach topology
  // services: committed in a further phase, then topology services refreshed on every member.
  p->sendConfigUpdate(upd, UpdateConfigRequest_WithTopology);
}

// Same path as commitConfigChange, but each member commits when the proposal is approved, with no
// further voting phase and no refresh of topology services.
void GroupEngine::commitNonTopologyChange(const char* fn, RMVerUpd* upd) {
  ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr;
  if (!p || !upd) throw RMOperError(fn, __LINE__, kFile, "send_message", ENOTCONN);
  p->sendConfigUpdate(upd, UpdateConfigRequest_NoTopology);
}

// The base class's count is used unless it is negative. Only then is the current domain asked, and
// -1 remains when there is none.
int GroupEngine::definedNodeCount() {
  int n = DaemonEngine::definedNodeCount();
  if (n >= 0) return n;
  PeerDomainRcp* d = pCurrentDomain;
  return d ? int(d->definedNodeCount()) : -1;
}

void GroupEngine::sendCompleteToGroupServices(const char* version) {
  // Group services learns that the domain left the versions below its new protocols behind; a
  // refusal changes nothing of the committed migration.
  std::string text = std::string("complete ") + (version ? version : "");
  try {
    int status = 0;
    sendReqSubsystem("qkwygs", WY_GS_REQ_MIGRATION_COMPLETE, text.c_str(), &status);
    trace("%s sent to group services: %d", text.c_str(), status);
  } catch (const std::exception& e) {
    trace("%s not sent to group services: %s", text.c_str(), e.what());
  }
}

// With kIfSet the message goes out only if one of this node's reported bits is set. It runs from
// the schedule, not in the caller's thread.
void GroupEngine::schedBcastNodeState() {
  if (ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr)
    p->schedBcastNodeState(NodeStateSender::kIfSet);
}

// ---- end for a restart ------------------------------------------------------------------------
namespace {
// Several threads may find at once that the daemon must end (both dispatch threads, a request
// that waited under the group-services lock): the first one ends it, the others wait for the
// end, so that group services is not stopped by one after another chose to keep it.
std::atomic<bool> endClaimed{false};

// exchange() returns the former value, so exactly one caller gets true. The flag is not reset: a
// claim is meant to be followed by the end of the process.
bool claimEnd() { return !endClaimed.exchange(true); }

// pause() returns after a handled signal, hence the loop. The thread stays here until the claiming
// thread ends the process.
[[noreturn]] void awaitEnd() {
  for (;;) ::pause();
}

// The caller must have won claimEnd() first. The process leaves through _exit, so no destructors
// or exit handlers run, and whatever must be kept has to be written before this call.
[[noreturn]] void endForRestart(int logTemplate, int kind, const void* detail, int detailLength,
                                bool stopGroupServices) {
  // The online autostart marker ends with the daemon (the next online sets it again).
  disableOnlineAutoStart();
  log_error(logTemplate, __FILE__, __LINE__, kVersion, kind, detail, detailLength, nullptr);
  if (stopGroupServices) {
    trace("ending for a restart: stopping group services");
    // The stop is waited for a while only: once the process controller has it, it does not
    // start group services again, and the daemon ends all the same. A group-services daemon
    // on its way out (it told its clients it ends) may never answer the stop, and the
    // controller's answer would come only at its time limit, long after.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The detached thread holds its own share of the flag, so the flag stays valid whichever side
    // finishes first. An exception leaving the thread would terminate the process, so it is
    // swallowed, and the flag is set after a failed stop too, which ends the wait below.
    std::thread([done] {
      try {
        stopSubsystems({"qkwygs"});
      } catch (...) {
      }
      done->store(true);
    }).detach();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGroupServicesStopMs);
    while (!done->load() && std::chrono::steady_clock::now() < end) ::usleep(20000);
    if (!done->load()) trace("ending for a restart: group services' stop not answered yet");
  }
  trace("ending for a restart");
  ::_exit(0);
}
}  // namespace

// Returns to no caller. A thread that comes second blocks in awaitEnd(), and its own reason is not
// logged: the log shows the first reason only.
void exitAndRestart(int logTemplate, int kind, const void* detail, int detailLength,
                    bool stopGroupServices) {
  if (!claimEnd()) awaitEnd();
  endForRestart(logTemplate, kind, detail, detailLength, stopGroupServices);
}

// ---- state values -----------------------------------------------------------------------------
void packState(unsigned long long value, void* buffer, int* length) {
  // Most significant byte first, so that every node reads the same number: 258 becomes six zero
  // bytes followed by 1 and 2. The buffer must have room for 8 bytes.
  auto* b = static_cast<uint8_t*>(buffer);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(value >> (56 - 8 * i));
  *length = 8;
}

// Reads two layouts. Exactly 8 bytes are a bare value and count as version 1. Anything longer
// starts with a 4-byte version, and only version 2 with at least 12 bytes yields a value: 00 00 00
// 02 followed by an 8-byte 5 returns 2 and sets 5. Less than 8 bytes or a null buffer returns -1.
// In the other cases the value stays 0, which is why callers test the value as well as the result.
int unpackState(const void* buffer, unsigned length, unsigned long long* value) {
  *value = 0;
  const auto* b = static_cast<const uint8_t*>(buffer);
  auto be64 = [](const uint8_t* p) {
    unsigned long long v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  };
  if (!b || length < 8) return -1;
  if (length == 8) {
    *value = be64(b);
    return 1;
  }
  int version = int(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  if (version == 2 && length >= 12) *value = be64(b + 4);
  return version;
}

// ---- controller -------------------------------------------------------------------------------
ConfigRMController::ConfigRMController(ConfigRMRmcp* rmcp)
    : talm_gscl_V3::GSController(0x3000c), rmcp_(rmcp) {
  // The pthread calls return their error code instead of setting errno, so rc itself goes into the
  // exception.
  int rc = pthread_rwlock_init(&lock_, nullptr);
  if (rc != 0)
    throw RMOperError("ConfigRMController::ConfigRMController", __LINE__, kFile,
                      "pthread_rwlock_init", rc);
}

ConfigRMController::~ConfigRMController() { pthread_rwlock_destroy(&lock_); }

// Takes the write side, so there is one holder at a time, and a thread that holds the lock must
// not take it again. It is held across whole joins, sends and subscriptions, including their
// waits.
void ConfigRMController::lock() { pthread_rwlock_wrlock(&lock_); }
void ConfigRMController::unlock() { pthread_rwlock_unlock(&lock_); }

void ConfigRMController::domainControlCb(const wy_gs_domain_control_notification_t* n) {
  if (!n) return;
  trace("domain control: kind %d type %d node %u", n->kind, n->control_type, n->domain.words[0]);
  int local = int(nodeNumber());
  // A notification about another node's domain is not for this daemon to act on.
  if (int(n->domain.words[0]) != local) return;
  // Two sides of the domain met (their group services formed apart, as after a partition).
  // The side that gives way dissolves: its members' group services end, their managers take
  // them offline and bring them online again in the surviving side's group.
  try {
    // Stays 0 without a peer domain class or with another control type, so that nothing is
    // dissolved then. Types 1 and 2 pass the same argument in opposite positions, and only the
    // answer -1 means that this side gives way.
    int result = 0;
    if (pPeerDomainRccp && n->control_type == 1)
      result = pPeerDomainRccp->negotiateMerge(0xFFFFFFFFu, n->argument[0]);
    else if (pPeerDomainRccp && n->control_type == 2)
      result = pPeerDomainRccp->negotiateMerge(n->argument[0], 0);
    trace("domain control: merge negotiated %d", result);
    if (result != -1) return;
    log_error(CONFIGRM_MERGE_ST, __FILE__, __LINE__, kVersion, 2, nullptr, 0, nullptr);
    // Noted before the dissolve is asked for, because the loss of group services that follows ends
    // this process.
    if (pCurrentDomain) noteMergeDissolve(pCurrentDomain->domainId());
    int rc = dissolveDomain(&n->domain);
    if (rc != 0)
      throw RMOperError("ConfigRMController::domainControlCb", __LINE__, kFile, "disolveDomain",
                        rc);
  } catch (...) {
    exitAndRestart(CONFIGRM_EXIT_GS_ER, 1, nullptr, 0, true);
  }
}

// Polls every 50 ms until the group-services daemon seen first is gone. That is so when it is not
// active, has no pid, or has a new pid: first 400, later 412 means it was started again. A failed
// status query also ends the wait, and limitMs bounds it in every case.
void awaitGroupServicesGone(long limitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int first = -1;
  while (std::chrono::steady_clock::now() < end) {
    short status = 0;
    int pid = 0;
    try {
      ssStatus* st = nullptr;
      int n = 0;
      getSubsystemStatus({"qkwygs"}, &st, &n);
      if (n == 1) {
        status = st[0].status;
        pid = st[0].pid;
      }
      // status and pid were copied out above, so the array can go at once. When the query does not
      // give exactly one row both stay 0, which the next test takes as gone.
      std::free(st);
    } catch (...) {
      return;
    }
    if (status != 1 || pid == 0) return;
    if (first < 0) first = pid;
    if (pid != first) return;
    ::usleep(50000);
  }
}

void ConfigRMController::groupServicesLost() {
  trace("group services lost");
  // Outside the daemon (a test's process) nothing is ended.
  if (!pRMDaemon) return;
  if (!claimEnd()) awaitEnd();
  if (pCurrentDomain) noteGroupServicesEnded(pCurrentDomain->domainId());
  // The node's provider left the group with the daemon that carried it, and the members went
  // on without it. The manager starts again and, finding the node's services running, connects
  // and joins again (what the group changed meanwhile is fetched first). The process controller
  // starts a killed group services again at once: once it is there, the new manager re-attaches
  // to it instead of starting the node's services over. Without topology services (its engine
  // went, and group services with it) nothing is waited for: the services are started over,
  // group services stopped first as when it says it ends.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGroupServicesBackMs);
  short ts = 0, gs = 0;
  for (;;) {
    // Reset on every pass so that a failed query does not leave old values behind: it reads as
    // topology services not running, which ends the loop and starts the services over.
    ts = gs = 0;
    try {
      ssStatus* st = nullptr;
      int n = 0;
      getSubsystemStatus({"qkwyts", "qkwygs"}, &st, &n);
      if (n == 2) {
        // The rows are read in the order in which the names were asked for: index 0 is topology
        // services, index 1 group services.
        ts = st[0].status;
        gs = st[1].status;
      }
      std::free(st);
    } catch (...) {
    }
    if (ts != 1) break;
    // Topology services and group services both run, so the daemon ends without stopping either.
    // While only topology services run the loop goes on until its time limit.
    if (gs == 1) {
      trace("group services lost: it runs again, the manager restarts to join again");
      endForRestart(CONFIGRM_EXIT_GS_ER, 1, nullptr, 0, false);
    }
    if (std::chrono::steady_clock::now() >= end) break;
    ::usleep(50000);
  }
  trace("group services lost: topology services %d, group services %d: services start over", ts,
        gs);
  endForRestart(CONFIGRM_EXIT_GS_ER, 1, nullptr, 0, true);
}

int ConfigRMGroupThread::run(void*) {
  // A nonzero result ends the loop for a wanted quit and for a lost connection alike. lost() tells
  // the two apart afterwards.
  while (c_->dispatch(1) == 0) {
  }
  // The connection ended without a quit: group services went away under the daemon.
  if (c_->lost()) c_->groupServicesLost();
  return 0;
}

// ---- provider ---------------------------------------------------------------------------------
ConfigRMProvider::ConfigRMProvider(const char* group, short instance,
                                   ConfigRMController* controller)
    : GSProvider(group, instance, nullptr), controller_(controller) {
  wy_gs_group_attributes_t a{};
  a.size = 40;
  a.a = 3;
  a.b = 2;
  a.c = 1;
  a.d = 3;
  a.name = group;
  setGroupAttributes(&a);
}

ConfigRMProvider::~ConfigRMProvider() {
  // Scheduled operations carry a bare pointer to this object. They must be taken off the schedule
  // here, or their stubs would run on a deleted provider.
  if (bcastOp_ && pRmcp && pRmcp->getSchedule()) pRmcp->getSchedule()->removeOperation(bcastOp_);
  if (quorumOp_ && pRmcp && pRmcp->getSchedule()) pRmcp->getSchedule()->removeOperation(quorumOp_);
  freeMessageBuffer(recv_);
  delete deferredTargets_;
  clearPendingError();
  if (refreshError_) cu_rel_error_1(refreshError_);
}

// Moves the quorum evaluation out of the group callback and onto the schedule. Several membership
// changes in a row lead to one evaluation.
void ConfigRMProvider::schedQuorumUpdate() {
  RMSchedule* s = pRmcp ? pRmcp->getSchedule() : nullptr;
  if (!s) return;
  std::lock_guard<std::mutex> l(quorumMu_);
  if (quorumOp_) return;  // one pending evaluation sees every change before it runs
  timespec due;
  getCurrentTime(&due);
  // Added while quorumMu_ is held. The stub takes the same lock to clear quorumOp_, so it cannot
  // clear the handle before it has been stored here.
  quorumOp_ = s->addOperation("evalOpQuorumState", &ConfigRMProvider::stubQuorumUpdate, this, &due);
}

void ConfigRMProvider::stubQuorumUpdate(void* p) {
  auto* self = static_cast<ConfigRMProvider*>(p);
  {
    // The handle is cleared before the evaluation starts. A change that arrives while it runs then
    // schedules another one instead of being taken as already covered.
    std::lock_guard<std::mutex> l(self->quorumMu_);
    self->quorumOp_ = nullptr;
  }
  if (PeerDomainRcp* d = pCurrentDomain) d->updateOpQuorumState();
}

// Hands over the offline that approvedCb put off on the proposer, once: -1 when there is none, 0
// for a stop, 1 for a removal of the domain.
int ConfigRMProvider::takeDeferredOffline() {
  int d = deferredOffline_;
  deferredOffline_ = -1;
  return d;
}

// Ownership passes to the caller. Targets that nobody takes are deleted by the destructor or when
// the next deferred offline replaces them.
QORTargetVector* ConfigRMProvider::takeDeferredTargets() {
  QORTargetVector* t = deferredTargets_;
  deferredTargets_ = nullptr;
  return t;
}

int ConfigRMProvider::localNodeNumber() const {
  // ownId_ is known only once this node's join has been approved. Until then the controller's node
  // number stands in, and -1 is returned without a controller.
  if (ownId_ != 0xFFFFFFFFu) return nodeOf(ownId_);
  return controller_ ? int(controller_->nodeNumber()) : -1;
}

// Takes ownership of the error. The first error of a request is kept and later ones are released,
// so a precise cause stored while voting is not replaced by the general one that rejectedCb adds
// afterwards.
void ConfigRMProvider::takePendingError(cu_error_t* e) {
  std::lock_guard<std::mutex> l(errMu_);
  if (pendingError_ == nullptr) {
    pendingError_ = e;
    return;
  }
  cu_rel_error_1(e);
}

void ConfigRMProvider::clearPendingError() {
  std::lock_guard<std::mutex> l(errMu_);
  if (pendingError_) cu_rel_error_1(pendingError_);
  pendingError_ = nullptr;
}

// Raises, in the requester's thread, what a callback stored. The pointer is taken out under the
// lock and thrown after it, so the error is raised once and its ownership goes to the exception.
void ConfigRMProvider::throwPendingError() {
  cu_error_t* e = nullptr;
  {
    std::lock_guard<std::mutex> l(errMu_);
    e = pendingError_;
    pendingError_ = nullptr;
  }
  if (e) throw talm_base::CErrorException(__func__, __LINE__, kFile, e, talm_base::CErrorException::Adopt{});
}

// Node-state table.
void ConfigRMProvider::growTo(int node) {
  // The caller holds tableMu_ and passes a node number that is not negative.
  if (node < int(table_.size())) return;
  try {
    // Grows past the node that is needed so that the next ones find room: node 5 in an empty table
    // gives 14 entries, which also covers nodes 6 to 13. New entries start with no bits set.
    table_.resize(size_t(node) + 9, 0);
  } catch (const std::bad_alloc&) {
    throw RMOperError("ConfigRMProvider::setMembership", __LINE__, kFile, "realloc", ENOMEM);
  }
}

void ConfigRMProvider::setMembership(int node) {
  if (node < 0) return;
  std::lock_guard<std::mutex> l(tableMu_);
  growTo(node);
  table_[size_t(node)] |= kNodeMember;
}
void ConfigRMProvider::setHostMembership(int node) {
  if (node < 0) return;
  std::lock_guard<std::mutex> l(tableMu_);
  growTo(node);
  table_[size_t(node)] |= kNodeHost;
}
// The critical-resource and link bits are what the member itself reported, so they go with its
// membership. The host bit stays: it follows the host subscription, not the group.
void ConfigRMProvider::unsetMembership(int node) {
  std::lock_guard<std::mutex> l(tableMu_);
  if (node >= 0 && node < int(table_.size()))
    table_[size_t(node)] &= uint8_t(~(kNodeMember | kNodeCritRsrc | kNodeQorDown));
}
void ConfigRMProvider::unsetHostMembership(int node) {
  std::lock_guard<std::mutex> l(tableMu_);
  if (node >= 0 && node < int(table_.size())) table_[size_t(node)] &= uint8_t(~kNodeHost);
}
// A node beyond the table has no bits, the same as one that was never heard of.
int ConfigRMProvider::nodeState(int node) {
  std::lock_guard<std::mutex> l(tableMu_);
  return node >= 0 && node < int(table_.size()) ? table_[size_t(node)] : 0;
}
int ConfigRMProvider::testMembership(int node) { return nodeState(node) & kNodeMember ? 1 : 0; }
int ConfigRMProvider::testHostMembership(int node) { return nodeState(node) & kNodeHost ? 1 : 0; }
int ConfigRMProvider::testCritRsrcActive(int node) {
  return nodeState(node) & kNodeCritRsrc ? 1 : 0;
}
// The bit records a lost link, so the answer is turned round: an unknown node counts as connected.
int ConfigRMProvider::testQORConnected(int node) { return nodeState(node) & kNodeQorDown ? 0 : 1; }
// A critical-resource bit counts only together with the host bit, so what a node reported before
// it went down has no weight here.
int ConfigRMProvider::testAnyCritRsrcActiveAmongAll() {
  std::lock_guard<std::mutex> l(tableMu_);
  for (uint8_t b : table_)
    if ((b & kNodeCritRsrc) && (b & kNodeHost)) return 1;
  return 0;
}
// The number of nodes that are up, as the host subscription tells it. The quorum and tie tests
// double it and compare it with the number of defined nodes.
unsigned ConfigRMProvider::hostMemberCount() {
  std::lock_guard<std::mutex> l(tableMu_);
  unsigned n = 0;
  for (uint8_t b : table_)
    if (b & kNodeHost) ++n;
  return n;
}
void ConfigRMProvider::keepOnlyHostBits() {
  std::lock_guard<std::mutex> l(tableMu_);
  for (uint8_t& b : table_) b &= kNodeHost;
}
void ConfigRMProvider::clearHostMembership() {
  std::lock_guard<std::mutex> l(tableMu_);
  for (uint8_t& b : table_) b &= uint8_t(~kNodeHost);
}

void ConfigRMProvider::updateNodeResource(int node) {
  if (!pPeerNodeRccp) return;
  if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node)) r->updateOpState();
}

// Own node state.
void ConfigRMProvider::setCritRsrcState(int active) {
  changeOwnState([active](uint8_t& bits) {
    if (active)
      bits |= kNodeCritRsrc;
    else
      bits &= uint8_t(~kNodeCritRsrc);
  });
}

void ConfigRMProvider::setQORConnectedState(int connected) {
  changeOwnState([connected](uint8_t& bits) {
    // The time-out that reports the link cut off runs on another thread than the link's own
    // report that it came up: a link that is up by now is not reported cut off. The link's
    // report sets the link's flag before it takes this lock, so one of the two sees the other.
    if (connected || (pRmcp && pRmcp->connectedToQOR()))
      bits &= uint8_t(~kNodeQorDown);
    else
      bits |= kNodeQorDown;
  });
}

// Common path for changes to this node's own bits. The passed function runs with tableMu_ held and
// so must not call anything that takes that lock, such as nodeState(). The resource update and the
// broadcast come after the lock is released, since the broadcast reads the table again. When the
// bits end up as they were, nothing is sent.
void ConfigRMProvider::changeOwnState(const std::function<void(uint8_t&)>& change) {
  int me = localNodeNumber();
  if (me < 0) return;
  bool changed;
  {
    std::lock_guard<std::mutex> l(tableMu_);
    growTo(me);
    uint8_t old = table_[size_t(me)];
    change(table_[size_t(me)]);
    changed = old != table_[size_t(me)];
  }
  if (!changed) return;
  // This node's own resource follows its own bits at once: the group may not need a message.
  updateNodeResource(me);
  broadcastNodeState(NodeStateSender::kIfNotHeld);
}

// Schedules a broadcast 10 ms ahead and replaces one that is still pending, so a burst of calls
// ends in one message and the last caller's condition is the one that holds.
void ConfigRMProvider::schedBcastNodeState(unsigned when) {
  RMSchedule* s = pRmcp ? pRmcp->getSchedule() : nullptr;
  if (!s) return;
  if (bcastOp_) s->removeOperation(bcastOp_);
  timespec due;
  getCurrentTime(&due);
  due.tv_nsec += 10000000L;
  // Carries into the seconds: 995000000 ns plus 10 ms is 1005000000 ns, which becomes one second
  // more and 5000000 ns.
  if (due.tv_nsec >= 1000000000L) {
    due.tv_sec += 1;
    due.tv_nsec -= 1000000000L;
  }
  bcastFlag_ = when;
  bcastOp_ = s->addOperation("broadcastNodeState", &ConfigRMProvider::stubBcastNodeState, this,
                             &due);
}

void ConfigRMProvider::stubBcastNodeState(void* p) {
  auto* self = static_cast<ConfigRMProvider*>(p);
  // Cleared first, since broadcastNodeState() removes whatever operation bcastOp_ names and this
  // one is already running.
  self->bcastOp_ = nullptr;
  try {
    self->broadcastNodeState(self->bcastFlag_);
  } catch (const std::exception& e) {
    trace("broadcastNodeState: %s", e.what());
  }
}

void ConfigRMProvider::broadcastNodeState(unsigned when) {
  // The message sent now carries the current bits, so a broadcast still waiting on the schedule is
  // no longer needed.
  if (bcastOp_ && pRmcp && pRmcp->getSchedule()) pRmcp->getSchedule()->removeOperation(bcastOp_);
  bcastOp_ = nullptr;
  PeerDomainRcp* d = pCurrentDomain;
  // Nothing is sent while the domain's active version is below kVersionTieBreakers.
  if (!d || d->getActiveVersionNum() < kVersionTieBreakers) return;
  // The sender gets two functions: one reads this node's critical-resource and link bits afresh,
  // the other proposes them to the group and waits for the outcome. The sender can therefore look
  // again after each send and repeat it if the bits moved meanwhile.
  stateSender_.send(
      [this] { return uint8_t(nodeState(localNodeNumber()) & (kNodeCritRsrc | kNodeQorDown)); },
      [this](uint8_t bits) {
        trace("node state sent: %#x", unsigned(bits));
        wy_gs_proposal_info_t p{};
        groupMessage_send_t m;
        char data = char(bits);
        setup_send_message_proposal(&p, &m, InformNodeStateChange, 1, &data);
        int rc = send_message(&p);
        if (rc != 0)
          throw RMOperError("ConfigRMProvider::broadcastNodeState", __LINE__, kFile, "send_message",
                            rc);
      },
      NodeStateSender::When(when));
}

void NodeStateSender::send(const std::function<uint8_t()>& now,
                           const std::function<void(uint8_t)>& send, When when) {
  // Held across the sends, so that one thread at a time reports the state and held_ matches the
  // message that went out last.
  std::lock_guard<std::mutex> l(mu_);
  uint8_t bits = now();
  if (when == kIfSet && bits == 0) return;
  if (when == kIfNotHeld && int(bits) == held_) return;
  // Repeats until the state read after a send equals what was sent. If 0 goes out and a critical
  // resource becomes active meanwhile, the second pass sends that bit. The condition in when is
  // tested once, before the first send.
  for (;;) {
    try {
      send(bits);
    } catch (...) {
      // After a failed send it is unknown what the members hold. -1 equals no set of bits, so the
      // next kIfNotHeld call sends.
      held_ = -1;
      throw;
    }
    held_ = bits;
    uint8_t after = now();
    if (after == bits) return;
    bits = after;
  }
}

// Merges a reported state into the table entry. Only the critical-resource and link bits are taken
// over, and membership and host bits stay as this node knows them. A node's own message changes
// nothing, because its table may already be ahead of it.
uint8_t NodeStateSender::received(uint8_t held, uint8_t carried, bool own) {
  if (own) return held;
  constexpr uint8_t told = kNodeCritRsrc | kNodeQorDown;
  return uint8_t((held & ~told) | (carried & told));
}

// Group operations.
int ConfigRMProvider::joinGroup() {
  lockController l(controller_);
  int me = controller_ ? int(controller_->nodeNumber()) : -1;
  // Also grows the table to reach this node, which the indexed access to its entry below relies
  // on.
  setMembership(me);
  {
    std::lock_guard<std::mutex> t(tableMu_);
    // All but the host bits start anew, this node's own member bit included. approvedCb relies on
    // that: a clear own bit at the join's approval tells it to take over the whole member list.
    for (uint8_t& b : table_) b &= kNodeHost;
    stateSender_.joining();
    if (me >= 0) {
      // The node enters the group as cut off from qord unless the link is already up.
      if (pRmcp && !pRmcp->connectedToQOR()) table_[size_t(me)] |= kNodeQorDown;
    }
  }
  int rc = 0, again = 0;
  try {
    // An accepted proposal is waited for, and 1 from the wait means a collision or a default
    // rejection, which is tried again after 100 ms. If group services says it has ended, the
    // daemon ends too.
    for (;;) {
      rc = GSProvider::joinGroup();
      int retry = 0;
      if (rc == 0) {
        retry = waitForProtocolComplete(1);
      } else if (rc == WY_GS_ENDED) {
        exitAndRestart(CONFIGRM_EXIT_GS_ER, 1, nullptr, 0, true);
      } else {
        CFDException("ConfigRMProvider::joinGroup", __LINE__, kFile, CFD_E_ONLINE, CFDMSG_2632_070,
                     gscl_rc_name(rc));
      }
      // Looked at before the retry flag, so that an error stored by a callback ends the join
      // instead of starting another attempt.
      throwPendingError();
      if (!retry) break;
      ++again;
      ::usleep(100000);
    }
  } catch (...) {
    // An error left over from this join must not be thrown by the next request.
    clearPendingError();
    throw;
  }
  // The link to qord may have come up while the join ran: its report found no group to tell,
  // and the bit set at the start of the join would stay, showing this node pending online on
  // every member. The bit follows the link as it is now.
  if (me >= 0 && pRmcp && pRmcp->connectedToQOR()) {
    bool cleared = false;
    {
      std::lock_guard<std::mutex> t(tableMu_);
      if (size_t(me) < table_.size() && (table_[size_t(me)] & kNodeQorDown)) {
        table_[size_t(me)] &= uint8_t(~kNodeQorDown);
        cleared = true;
      }
    }
    // The node's own resource was derived at the join's approval, with the bit.
    if (cleared) updateNodeResource(me);
  }
  trace("joinGroup: rc %d after %d repeated attempts", rc, again);
  return rc;
}

int ConfigRMProvider::goodbyeGroup() {
  // The controller lock is not taken here. approvedCb calls this, and on the proposer
  // send_message() still holds that lock while it waits for the very outcome being handled.
  int rc = GSProvider::goodbyeGroup();
  trace("goodbyeGroup: %s", gscl_rc_name(rc));
  return rc;
}

void ConfigRMProvider::setup_send_message_proposal(wy_gs_proposal_info_t* p,
                                                   groupMessage_send_t* m,
                                                   GroupMessageRequest request, int length,
                                                   const char* data) {
  // Both pointers are kept, not the contents. The caller's data and segment must live until
  // send_message() returns, because nPhaseCb cuts the following segments from them. The proposal
  // itself points into wire_, which each further segment overwrites.
  sendData_ = data;
  sendSeg_ = m;
  group_proposal_t g;
  configrm::setup_send_message_proposal(&g, m, request, length, data);
  size_t n = encodeSegment(*m, wire_, sizeof wire_);
  p->phases = g.phases;
  p->timeLimit = g.timeLimit;
  p->messageLength = uint32_t(n);
  p->message = wire_;
}

// Proposes the message and blocks until its protocol is over, with the controller lock held
// throughout, so one request of this node is under way at a time. Errors that the callbacks stored
// come out here as exceptions.
int ConfigRMProvider::send_message(const wy_gs_proposal_info_t* p) {
  lockController l(controller_);
  int32_t request = sendSeg_ ? sendSeg_->request : -1;
  int rc = 0;
  auto outcomes = [this] {
    std::lock_guard<std::mutex> o(outcomeMu_);
    return outcomes_;
  };
  try {
    for (;;) {
      // While another protocol runs the proposal is made again as soon as that one has ended
      // (its outcome wakes the wait; a protocol this member hears no outcome of is tried
      // again after 100 ms), for at most 360 s.
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(360);
      // Read before the proposal is made. An outcome that arrives between a busy answer and the
      // wait then already differs from this count, and the wait returns at once instead of
      // sleeping through it.
      uint64_t seen = outcomes();
      rc = GSProvider::send_message(p);
      while (rc == WY_GS_BUSY && std::chrono::steady_clock::now() < giveUp) {
        {
          std::unique_lock<std::mutex> o(outcomeMu_);
          outcomeCv_.wait_for(o, std::chrono::milliseconds(100), [&] { return outcomes_ != seen; });
          seen = outcomes_;
        }
        rc = GSProvider::send_message(p);
      }
      int retry = 0;
      if (rc == 0) {
        // 0 means the protocol is over, 1 that group services dropped the proposal without a
        // member refusing it, so the same proposal is made again.
        retry = waitForProtocolComplete(0);
      } else if (getClientState() != talm_gscl_V1::GS_CLIENT_OUT) {
        throw RMOperError("ConfigRMRmcp::send_message", __LINE__, kFile,
                          "GSProvider::send_message error ", rc);
      } else {
        CFDException("ConfigRMProvider::send_message", __LINE__, kFile, CFD_E_OFFLINE,
                     CFDMSG_2632_069);
      }
      // A rejected request also comes back from the wait with 0. Its failure shows only as the
      // pending error that was stored while voting or by rejectedCb.
      throwPendingError();
      if (!retry) break;
      trace("send_message: %s sent again", msg_request_name(request));
    }
  } catch (...) {
    clearPendingError();
    throw;
  }
  return rc;
}

// Waits for the outcome of a join (1) or a message (0). It returns 0 when the protocol is over and
// 1 when the proposal should be made again, and it throws on anything unexpected or when
// protocolDeadlineMs_ has passed.
int ConfigRMProvider::waitForProtocolComplete(int join) {
  const char* fn = "ConfigRMProvider::waitForProtocolComplete";
  int result = 0;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(protocolDeadlineMs_);
  for (;;) {
    long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
    // Waits in steps of at most 5 s: with 12000 ms left it waits 5000, with 1200 left it waits
    // 1200, and a negative rest becomes 0. The overall limit is kept on the steady clock, so a
    // change of the wall clock can disturb one step but not the limit.
    timespec d = deadlineIn(std::clamp(left, 0L, 5000L));
    int type = 0, summary = 0;
    int w = waitForNotification(2, &d, &type, &summary);
    int state = getClientState();
    // Tested before the wait's own result: a node that is a member by now has joined, whatever
    // ended the wait.
    if (join == 1 && state == talm_gscl_V1::GS_CLIENT_MEMBER) return 0;
    if (w == talm_gscl_V1::GS_WAIT_DEADLINE) {
      // A protocol that outlasts every time limit group services keeps will not end by itself:
      // the request fails instead of holding the group-services lock for ever.
      if (std::chrono::steady_clock::now() >= end) {
        trace("%s: no outcome of the %s after %ld ms", fn, join ? "join" : "message",
              protocolDeadlineMs_);
        throw RMOperError(fn, __LINE__, kFile, "Protocol did not complete in time",
                          int(protocolDeadlineMs_ / 1000));
      }
      continue;
    }
    if (w == talm_gscl_V1::GS_WAIT_OVER) return result;
    if (w == talm_gscl_V1::GS_WAIT_NOTHING)
      throw RMOperError(fn, __LINE__, kFile, "GS_PROTOCOL_NOT_REQUEST", 0);
    if (w != talm_gscl_V1::GS_WAIT_NOTIFIED)
      throw RMOperError(fn, __LINE__, kFile, "Unexpected notification type from GSProvider", w);
    switch (type) {
      case WY_GS_DELAYED_ERROR:
        // Another protocol got in first. That is no failure of the request, so the caller tries
        // again.
        if (summary == WY_GS_COLLIDED || summary == WY_GS_BUSY) return 1;
        throw RMOperError(fn, __LINE__, kFile, "Unexpected delayer return code", summary);
      case WY_GS_APPROVED:
      case WY_GS_ANNOUNCEMENT:
        return result;
      case WY_GS_REJECTED:
        // The order of these tests matters. An explicit refusal is final, and its error waits for
        // the caller in pendingError_. Of the default rejections, one caused by the time limit is
        // an error, and the others are tried again.
        if (summary & WY_GS_EXPLICIT_REJECT) return result;
        if (!(summary & WY_GS_DEFAULT_REJECT))
          throw RMOperError(fn, __LINE__, kFile,
                            "Unexpected rejected notification - neither DEFAULT REJECT nor "
                            "EXPLICIT REJECT",
                            summary);
        if (summary & WY_GS_TIME_LIMIT) throw RMOperError(fn, __LINE__, kFile, "Time limit exceeded", summary);
        return 1;
      default:
        continue;
    }
  }
}

// Carries the update to every member and returns when it has been committed. The buffer from
// getUpdates() belongs to this method and is freed on both ways out.
void ConfigRMProvider::sendConfigUpdate(RMVerUpd* upd, GroupMessageRequest request) {
  void* data = nullptr;
  unsigned length = 0;
  upd->getUpdates(&data, &length);
  wy_gs_proposal_info_t p{};
  groupMessage_send_t m;
  // The two records time a change from its proposal to its commit on every member (the
  // commit benchmark reads them).
  trace("config update %s: proposed", msg_request_name(request));
  {
    std::lock_guard<std::mutex> l(errMu_);
    // Dropped before the new change is proposed, so that throwOwnRefreshError() does not report
    // the failure of an earlier one.
    if (refreshError_) cu_rel_error_1(refreshError_);
    refreshError_ = nullptr;
  }
  try {
    setup_send_message_proposal(&p, &m, request, int(length), static_cast<const char*>(data));
    send_message(&p);
  } catch (...) {
    // Cleared before the buffer is freed and the segment goes out of scope, since nPhaseCb tests
    // these pointers before it cuts a further segment from them.
    sendData_ = nullptr;
    sendSeg_ = nullptr;
    std::free(data);
    throw;
  }
  sendData_ = nullptr;
  sendSeg_ = nullptr;
  std::free(data);
  trace("config update %s: committed on every member", msg_request_name(request));
}

// Reports that this node's topology services did not take a change. The change itself stays
// committed: approvedCb stores this error after the commit, apart from the pending error that
// fails a request.
void ConfigRMProvider::throwOwnRefreshError() {
  cu_error_t* e = nullptr;
  {
    std::lock_guard<std::mutex> l(errMu_);
    e = refreshError_;
    refreshError_ = nullptr;
  }
  if (e)
    throw talm_base::CErrorException(__func__, __LINE__, kFile, e,
                                     talm_base::CErrorException::Adopt{});
}

// No refresh is made here, since approvedCb has already run it on each member. This only raises
// what that refresh left behind on the proposer, so it belongs after commitConfigChange().
void GroupEngine::refreshCommittedTopology() {
  if (ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr) p->throwOwnRefreshError();
}

void ConfigRMProvider::releaseUpdate(bool abort) {
  // Ends the work on the mounted update: undone first if asked, then unmounted, then given back to
  // the domain. A second call finds verUpd_ null and does nothing, so rejectedCb may call this
  // even when the apply had failed and released it already.
  if (!verUpd_) return;
  if (abort && !applied_.empty()) {
    try {
      // Needs the same bytes that applyUpdates() was given, which is why applied_ is kept until
      // this point.
      verUpd_->abortUpdates(applied_.data(), unsigned(applied_.size()));
    } catch (...) {
      trace("vu_abort_updates failed.");
    }
  }
  if (abort && pPeerNodeRccp) pPeerNodeRccp->freeNodeChgList();
  try {
    verUpd_->getTree()->unmountTree();
  } catch (...) {
  }
  verUpd_ = nullptr;
  applied_.clear();
  if (PeerDomainRcp* d = domain_ ? domain_ : pCurrentDomain) d->relVerUpd();
}

// Votes.
void ConfigRMProvider::nPhaseCb(const wy_gs_n_phase_notification_t* n) {
  // Casts this member's vote for the protocol that runs. 1 approves, 2 asks for another phase and
  // 3 rejects. A state value or a message can go along with the vote.
  if (!n || !n->proposal) return;
  const wy_gs_proposal_t& pr = *n->proposal;
  bool own = pr.proposer == ownId_;
  trace("nPhaseCb: kind %d phase %u proposer %x flags %x", n->protocol, pr.phase, pr.proposer,
        pr.flags);
  // A join compares configuration versions, so that only nodes with the same one end up together.
  // If the group already has a state, this node's version must equal it: 9 against 7 is turned
  // away just as 7 against 9. While the group is still forming, the highest version wins: a node
  // at 9 that sees 7 proposed votes on with 9, and the node at 7 then sees 9, rejects and
  // restarts.
  if (n->protocol == 1) {
    PeerDomainRcp* d = domain_ ? domain_ : pCurrentDomain;
    unsigned long long v = 0;
    try {
      v = d ? d->getConfigVersion() : 0;
    } catch (...) {
    }
    unsigned long long g = 0, p = 0, other = 0;
    uint8_t mine[8];
    int len = 0;
    packState(v, mine, &len);
    wy_gs_state_value_t sv{len, mine};
    bool restart = false;
    if (pr.current_state.length > 0 &&
        unpackState(pr.current_state.value, unsigned(pr.current_state.length), &g) >= 1 &&
        g >= 1) {
      if (v == g) {
        vote(1, 0, nullptr, nullptr);
        return;
      }
      other = g;
      restart = true;
    } else if (pr.proposed_state.length > 0 &&
               unpackState(pr.proposed_state.value, unsigned(pr.proposed_state.length), &p) >=
                   1 &&
               p >= 1) {
      if (v > p) {
        vote(2, 0, &sv, nullptr);
        return;
      }
      if (v == p) {
        vote(1, 0, nullptr, nullptr);
        return;
      }
      other = p;
      restart = true;
    } else {
      vote(2, 0, &sv, nullptr);
      return;
    }
    if (restart) {
      // The vote goes out before the process ends, so that the protocol has this member's answer.
      // The log detail holds the other version first and this node's second.
      vote(3, 0, nullptr, nullptr);
      unsigned long long detail[2] = {other, v};
      exitAndRestart(CONFIGRM_EXIT_CONFIG_ST, 2, detail, int(sizeof detail), true);
    }
    return;
  }
  if (n->protocol == 2) {
    vote(1, 0, nullptr, nullptr);
    return;
  }
  if (n->protocol == 3) {
    // The provider that proposed this protocol casts no vote in it. The others approve.
    if (!own) vote(1, 0, nullptr, nullptr);
    return;
  }
  if (n->protocol != 6) {
    trace("The protocol %d is not supported by ConfigRM", n->protocol);
    return;
  }
  groupMessage_send_t seg;
  if (!(pr.flags & WY_GS_PROVIDER_MESSAGE) || !segmentOf(pr.message, &seg)) {
    // The further phase of an update that reaches the topology: commit it now.
    if (!topologyCommitPending_) {
      trace("ERROR: No message is received, but not Wyts refresh extra nPhaseCb");
      return;
    }
    // Cleared at once, so that one applied update leads to one commit. It was set when this member
    // applied the update and voted for a further phase.
    topologyCommitPending_ = 0;
    unsigned long long committed = 0;
    try {
      // Added and changed nodes are told to qord before the commit, removed ones after it. The
      // change list is freed only then, because all three calls work from it.
      if (pPeerNodeRccp) {
        pPeerNodeRccp->chgQORDomainDefn(DI_TABLE_ADD);
        pPeerNodeRccp->chgQORDomainDefn(DI_TABLE_CHANGE);
      }
      verUpd_->commitUpdates(applied_.data(), unsigned(applied_.size()));
      if (pPeerNodeRccp) {
        pPeerNodeRccp->chgQORDomainDefn(DI_TABLE_REMOVE);
        pPeerNodeRccp->freeNodeChgList();
      }
      // Must be read before releaseUpdate(), which clears verUpd_.
      committed = verUpd_->getCommittedVersion();
      interfacesCommitted(verUpd_);
    } catch (...) {
      // The other members may have committed already, so this one cannot carry on with the old
      // configuration. It ends with the mapped error as log detail and comes back through a
      // restart.
      trace("vu_commit_updates fails.");
      cu_error_t* e = RMMapCurrentExceptionToError();
      unsigned char detail[kErrorDetailSize];
      packErrorDetail(e, detail, sizeof detail);
      cu_rel_error_1(e);
      exitAndRestart(CONFIGRM_EXIT_COMMIT_ER, 1, detail, int(sizeof detail), true);
    }
    syncNodeClass();
    uint8_t st[8];
    int len = 0;
    // The version just reached goes along as the group's state value. It is what later joiners are
    // compared with in the join branch above.
    packState(committed, st, &len);
    wy_gs_state_value_t sv{len, st};
    releaseUpdate(false);
    vote(1, 0, &sv, nullptr);
    return;
  }
  // Position 0 starts a new message, so anything left of an earlier one is dropped. Later segments
  // are added to the same buffer until the message is whole.
  if (seg.startPos == 0) {
    recv_ = freeMessageBuffer(recv_);
    recv_ = allocateMessageBuffer(&seg);
    if (!recv_) trace("Cannot allocate memory for receiver message buffer.");
  }
  if (recv_ && accumulateMessage(recv_, &seg) != 0)
    trace("Internal error: receiver buffer is not sufficient to hold the newly received data "
          "segment.");
  switch (seg.request) {
    case StopDomainRequest:
    case RemoveDomainRequest:
    case StopNodeRequest: {
      if (!pCurrentDomain) return;
      std::string target;
      if (seg.request == StopNodeRequest) {
        const char* text = recv_ && recv_->data ? reinterpret_cast<const char*>(recv_->data) : "";
        // The text is a node number, a dash and a node name, taken up to 255 bytes or the first
        // zero byte. Splitting at the first dash lets the name contain dashes itself: "3-node-c"
        // gives "node-c". approvedCb uses the number in front.
        std::string s(text, recv_ ? size_t(std::max(0, std::min(recv_->totalLen, 255))) : 0);
        s = s.substr(0, s.find('\0'));
        size_t dash = s.find('-');
        if (dash == std::string::npos) {
          trace("NULL pTargetNodeName");
          return;
        }
        target = s.substr(dash + 1);
      }
      // The classes of this node that take part in configuration coordination vote through
      // this member: a refusal rejects the request, and on the proposer its text is the error
      // the request fails with.
      int accepted = 0;
      try {
        unsigned kind = seg.request == StopDomainRequest     ? kCoordStopDomain
                        : seg.request == RemoveDomainRequest ? kCoordRemoveDomain
                                                             : kCoordStopNode;
        // Stays 0 when no node is named or the name is not found. The classes are then given the
        // name alone.
        uint64_t targetId = 0;
        std::string localName;
        if (PeerNodeRccp* nodes = pPeerNodeRccp) {
          if (!target.empty())
            if (PeerNodeRcp* t = nodes->findRcpByName(target.c_str())) targetId = t->getNodeId();
          if (PeerNodeRcp* l = nodes->findRcpByNodeId(nodes->getRmcp()->getNodeId()))
            localName = l->getName();
        }
        std::vector<ClassWithAction> classes = getClassesWithAction();
        trace("configuration coordination: %zu classes, kind %u", classes.size(), kind);
        accepted = configCoordinationAction(classes, pCurrentDomain->getName(), own ? 1 : 0, kind,
                                            target.c_str(), targetId, localName.c_str());
      } catch (...) {
        // An exception from the classes counts as a refusal. The loop below only gathers the
        // error's inserts for the trace: a null string prints as empty, and an argument that is
        // not a string prints as a number.
        cu_error_t* e = RMMapCurrentExceptionToError();
        std::string inserts;
        for (uint32_t i = 0; e && i < e->cu_arg_cnt; ++i)
          inserts += " " + (e->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR
                                ? std::string(e->cu_args[i].cu_arg_value.cu_arg_char_str
                                                  ? e->cu_args[i].cu_arg_value.cu_arg_char_str
                                                  : "")
                                : std::to_string(e->cu_args[i].cu_arg_value.cu_arg_int));
        trace("configuration coordination failed: %d/%d %s;%s", e ? e->cu_error_id : 0,
              e ? e->cu_msg_num : 0, e && e->cu_msg_default ? e->cu_msg_default : "",
              inserts.c_str());
        // The proposer keeps the error for its requester, and every other member releases it here.
        if (own)
          takePendingError(e);
        else if (e)
          cu_rel_error_1(e);
        accepted = 0;
      }
      // Only the answer 1 approves. Any other answer rejects the request for the whole group.
      vote(accepted == 1 ? 1 : 3, 0, nullptr, nullptr);
      return;
    }
    case UpdateConfigRequest_WithTopology:
    case UpdateConfigRequest_NoTopology: {
      // endPos is the index of the last byte carried: a message of 100 bytes is whole once a
      // segment ends at 99.
      bool complete = seg.endPos >= seg.totalLen - 1;
      if (!complete) {
        // While the message is incomplete, the proposer asks for another phase and attaches the
        // next segment to its vote. The others approve and get that segment in the next call.
        if (own && sendSeg_ && sendData_) {
          nextSegment(sendSeg_, sendData_);
          size_t len = encodeSegment(*sendSeg_, wire_, sizeof wire_);
          (void)len;
          wy_gs_provider_message_t msg{int32_t(kSegmentSize), wire_};
          vote(2, 0, nullptr, &msg);
        } else {
          vote(1, 0, nullptr, nullptr);
        }
        return;
      }
      PeerDomainRcp* d = pCurrentDomain;
      // Every member applies the update to its own mounted tree before any of them commits. A
      // member that cannot apply it rejects, and the group as a whole stays on the old version.
      try {
        if (!d || !recv_) throw RMOperError("ConfigRMProvider::nPhaseCb", __LINE__, kFile,
                                            "no domain", EINVAL);
        verUpd_ = d->getVerUpd();
        verUpd_->getTree()->mountTree();
        // Copied, because recv_ is freed when the callbacks are done while the commit or the abort
        // still needs the bytes.
        applied_.assign(recv_->data, recv_->data + (recv_->totalLen > 0 ? recv_->totalLen : 0));
        verUpd_->applyUpdates(applied_.data(), unsigned(applied_.size()));
      } catch (...) {
        // Stored before rejectedCb runs on the proposer. As the first error is the one kept, the
        // requester learns the real cause and not just that the update was rejected.
        if (own) takePendingError(RMMapCurrentExceptionToError());
        if (verUpd_) {
          // Emptied because an update that failed to apply is not to be aborted: it is only
          // unmounted and given back.
          applied_.clear();
          releaseUpdate(false);
        }
        vote(3, 0, nullptr, nullptr);
        return;
      }
      if (seg.request == UpdateConfigRequest_WithTopology) {
        // The vote for another phase carries no message. That is how the next call recognises the
        // commit phase.
        topologyCommitPending_ = 1;
        vote(2, 0, nullptr, nullptr);
      } else {
        // The commit follows at approval; the state value is the version it will reach.
        unsigned long long next = 0;
        // With 41 committed, the vote carries 42. If the version cannot be read the value stays 0,
        // which joining nodes do not take as a version.
        try {
          next = verUpd_->getCommittedVersion() + 1;
        } catch (...) {
        }
        uint8_t st[8];
        int len = 0;
        packState(next, st, &len);
        wy_gs_state_value_t sv{len, st};
        vote(1, 0, &sv, nullptr);
      }
      return;
    }
    // The forced forms skip the question to the classes: no member refuses them.
    case RemoveNodeRequest:
    case StopDomainRequest_Force:
    case RemoveDomainRequest_Force:
    case StopNodeRequest_Force:
      vote(1, 0, nullptr, nullptr);
      return;
    case InformOpQuorumState:
    case InformNodeStateChange:
      // One-phase news: group services asks every member's vote on these too; what they
      // carry is taken at approval.
      vote(1, 0, nullptr, nullptr);
      return;
    default:
      trace("Unexpected message code");
      return;
  }
}

// Outcomes.
void ConfigRMProvider::outcomeSeen() {
  {
    // The count is raised under the lock and the waiters are woken after it. send_message()
    // compares the count with the one it saw before, so an outcome is not missed even if nobody
    // was waiting yet.
    std::lock_guard<std::mutex> o(outcomeMu_);
    ++outcomes_;
  }
  outcomeCv_.notify_all();
}

void ConfigRMProvider::approvedCb(const wy_gs_approved_notification_t* n) {
  // The destructor reports the outcome on every way out of the callback, and only after the work
  // is done. A proposal waiting for its turn thus starts when this outcome has been dealt with.
  struct Seen {
    ConfigRMProvider* p;
    ~Seen() { p->outcomeSeen(); }
  } seen{this};
  if (!n || !n->proposal) return;
  const wy_gs_proposal_t& pr = *n->proposal;
  bool own = pr.proposer == ownId_;
  int kind = n->protocol;
  if (kind == 1 || kind == 2 || kind == 3) {
    if (kind == 1) {
      // This node's own id appearing among the joiners is what makes it known. From here on own
      // proposals are recognised by it.
      for (uint32_t i = 0; i < pr.changing.count; ++i)
        if (pr.changing.providers[i] == ownToken()) ownId_ = ownToken();
    }
    // This node itself has left: the leader is forgotten, so that the next join reports one anew.
    if (getClientState() != talm_gscl_V1::GS_CLIENT_MEMBER) {
      leader_ = -1;
      recv_ = freeMessageBuffer(recv_);
      return;
    }
    wy_gs_provider_t first = 0;
    // The first provider in the member list is taken as the leader.
    if (getMemberAt(0, &first) == 0 && nodeOf(first) != leader_) {
      leader_ = nodeOf(first);
      trace("new group leader %d", leader_);
      // A version change under way is finished by the new leader (quorum follows below).
      if (PeerDomainRcp* d = pCurrentDomain) d->newGroupLeader(leader_);
    }
    int me = localNodeNumber();
    // At its own join this node knows nobody yet and takes the whole member list; otherwise only
    // the changed providers matter. When node 3 joins nodes 1 and 2, it marks 1, 2 and 3, while
    // the others mark only 3. The choice has to be made before the loop sets this node's own bit.
    const wy_gs_membership_t& list =
        (kind == 1 && !testMembership(me)) ? pr.members : pr.changing;
    for (uint32_t i = 0; i < list.count; ++i) {
      int node = nodeOf(list.providers[i]);
      if (kind == 1)
        setMembership(node);
      else
        unsetMembership(node);
      updateNodeResource(node);
    }
    // A node that just joined has not heard this node's bits. They have not changed, so a send
    // that skips what is already held would leave the newcomer without them. Hence kAlways, and
    // only when a bit is set.
    if (kind == 1 && pCurrentDomain && pCurrentDomain->getOpState() == kOpOnline &&
        (nodeState(me) & (kNodeCritRsrc | kNodeQorDown)))
      schedBcastNodeState(NodeStateSender::kAlways);
    schedQuorumUpdate();
    recv_ = freeMessageBuffer(recv_);
    return;
  }
  if (kind != 6) {
    recv_ = freeMessageBuffer(recv_);
    return;
  }
  groupMessage_send_t seg;
  // A one-phase proposal brings its message along with the approval. For longer protocols the
  // message was gathered in nPhaseCb, and the request is read from that buffer. -1 leads to the
  // default branch.
  bool fromProposal = pr.phase == 1 && segmentOf(pr.message, &seg);
  int32_t request = fromProposal ? seg.request : (recv_ ? recv_->request : -1);
  int me = localNodeNumber();
  auto leaveAndOffline = [&](unsigned remove, QORTargetVector* targets) {
    // Owns the targets from the start, so they are freed if leaving the group throws.
    std::unique_ptr<QORTargetVector> owned(targets);
    try {
      goodbyeGroup();
      PeerDomainRcp* d = domain_ ? domain_ : pCurrentDomain;
      // The proposer answers its requester first: the offline stops qord, which carries the
      // answer.
      if (own) {
        // Left for takeDeferredOffline() and takeDeferredTargets(), which the requesting side
        // calls. Every other member goes offline right here.
        deferredOffline_ = int(remove);
        delete deferredTargets_;
        deferredTargets_ = owned.release();
      } else if (d) {
        d->offlineNode(remove, owned.release());
      }
    } catch (...) {
      if (own) takePendingError(RMMapCurrentExceptionToError());
    }
  };
  switch (request) {
    case StopDomainRequest:
    case StopDomainRequest_Force:
      leaveAndOffline(0, nullptr);
      break;
    case RemoveDomainRequest:
    case RemoveDomainRequest_Force: {
      // The first two members remove the domain from the nodes outside the group as well: a
      // node that is down or away would otherwise keep it and come back in it alone.
      QORTargetVector* outside = nullptr;
      bool firstOrSecond = false;
      // Two members do this, so that the work is still done if one of them fails: of members 1, 2
      // and 5, nodes 1 and 2 take it on.
      for (uint32_t i = 0; i < pr.members.count && i < 2; ++i)
        if (nodeOf(pr.members.providers[i]) == me) firstOrSecond = true;
      if (firstOrSecond && pRmcp) {
        try {
          getNodeInfo(&outside, pRmcp->getTree(), nullptr, pr.members.providers,
                      pr.members.count);
        } catch (...) {
          // Without a target list the removal goes on for this node alone.
          delete outside;
          outside = nullptr;
        }
      }
      leaveAndOffline(1, outside);
      break;
    }
    case UpdateConfigRequest_WithTopology:
      // The rows were already committed in the further voting phase. What is left is to have the
      // running topology services read them.
      try {
        refreshSubsystems({"qkwyts"});
      } catch (...) {
        trace("ERROR: catch for WYTS Refresh in approvedCb.");
        // The proposer keeps why its own node's running topology services did not take the
        // committed change, for the requester of the machine list (the waiter wakes after this
        // callback); one that is not running reads the list at its next start.
        cu_error_t* e = own ? RMMapCurrentExceptionToError() : nullptr;
        ssStatus* st = nullptr;
        int count = 0;
        try {
          if (e) getSubsystemStatus({"qkwyts"}, &st, &count);
        } catch (...) {
          count = 0;
        }
        // A failed status query counts as not running, and the error is then released instead of
        // kept.
        bool active = count == 1 && st && st[0].status == 1;
        std::free(st);
        if (e && active) {
          std::lock_guard<std::mutex> l(errMu_);
          if (refreshError_) cu_rel_error_1(refreshError_);
          refreshError_ = e;
        } else if (e) {
          cu_rel_error_1(e);
        }
      }
      break;
    case UpdateConfigRequest_NoTopology:
      // Approval means that every member applied the update, so it can be committed now. verUpd_
      // is null on a member that holds no applied update.
      if (verUpd_) {
        try {
          if (pPeerNodeRccp) pPeerNodeRccp->chgQORDomainDefn(DI_TABLE_CHANGE);
          verUpd_->commitUpdates(applied_.data(), unsigned(applied_.size()));
          if (pPeerNodeRccp) pPeerNodeRccp->freeNodeChgList();
          interfacesCommitted(verUpd_);
        } catch (...) {
          trace("vu_commit_updates fails.");
          // Ends without stopping group services, unlike a failed commit in the voting phase.
          exitAndRestart(CONFIGRM_EXIT_COMMIT_ER, 1, nullptr, 0, false);
        }
        syncNodeClass();
        releaseUpdate(false);
      }
      break;
    case StopNodeRequest:
    case StopNodeRequest_Force: {
      std::string text;
      if (recv_ && recv_->data && recv_->totalLen > 0)
        text.assign(reinterpret_cast<const char*>(recv_->data),
                    size_t(std::min(recv_->totalLen, 255)));
      size_t dash = text.find('-');
      if (dash == std::string::npos) {
        trace("NULL pTargetNodeName");
        break;
      }
      // Every member gets this approval, but only the node whose number stands before the dash
      // acts: with "3-nodeC", node 3 leaves the group and goes offline.
      if (std::atoi(text.substr(0, std::min<size_t>(dash, 31)).c_str()) == me) leaveAndOffline(0, nullptr);
      break;
    }
    case InformOpQuorumState:
      if (fromProposal && seg.totalLen >= 4 && pCurrentDomain) {
        unsigned defined = pCurrentDomain->definedNodeCount();
        // A decided tie counts only while exactly half of the nodes are up: with 4 defined, 2 up
        // gives 4 == 4, and 3 up gives 6 and is ignored. The test for defined keeps 0 == 0 from
        // passing as a tie.
        if (defined && 2 * hostMemberCount() == defined) {
          uint32_t state;
          // Copied byte by byte, since the segment's data need not be aligned for a 32-bit read.
          std::memcpy(&state, seg.data, 4);
          pCurrentDomain->setDecidedTieState(state);
          // The half lost the tie: critical resources here must not go on running.
          if (state == NO_QUORUM && pCurrentDomain->hasCritRsrc()) pCurrentDomain->haltOS();
        }
      }
      break;
    case InformNodeStateChange:
      if (fromProposal && seg.totalLen >= 1) {
        int node = nodeOf(pr.proposer);
        uint8_t oldBits, newBits;
        {
          std::lock_guard<std::mutex> l(tableMu_);
          growTo(node);
          oldBits = table_[size_t(node)];
          // For this node's own message the bits stay as they are in the table.
          newBits = NodeStateSender::received(oldBits, uint8_t(seg.data[0]), node == me);
          table_[size_t(node)] = newBits;
        }
        trace("node state of %d: %#x (held %#x)", node, unsigned(uint8_t(seg.data[0])),
              unsigned(oldBits));
        if (pPeerNodeRccp)
          if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node)) {
            // The resource is told about critical resources only when that bit changed. Its
            // operational state is derived again in either case, since the link bit may have
            // changed.
            if ((oldBits ^ newBits) & kNodeCritRsrc)
              r->setCritRsrcState((newBits & kNodeCritRsrc) ? 1 : 0);
            r->updateOpState();
          }
      }
      break;
    default:
      trace("Unexpected message request");
      break;
  }
  recv_ = freeMessageBuffer(recv_);
}

// Undoes what the voting left behind and gives the proposer its error. Only message protocols are
// handled here; a rejected join is dealt with by the waiting joinGroup().
void ConfigRMProvider::rejectedCb(const wy_gs_rejected_notification_t* n) {
  struct Seen {
    ConfigRMProvider* p;
    ~Seen() { p->outcomeSeen(); }
  } seen{this};
  if (!n || !n->proposal || n->protocol != 6) return;
  bool own = n->proposal->proposer == ownId_;
  int32_t request = recv_ ? recv_->request : -1;
  int reason = 0;
  switch (request) {
    case StopDomainRequest:
    case RemoveDomainRequest:
    case StopNodeRequest:
      reason = 110;
      break;
    case UpdateConfigRequest_WithTopology:
    case UpdateConfigRequest_NoTopology:
      reason = 111;
      // Without this, a later proposal without a message would be taken for the commit phase of
      // the update just rejected.
      topologyCommitPending_ = 0;
      releaseUpdate(true);
      break;
    case StopDomainRequest_Force:
    case RemoveDomainRequest_Force:
    case StopNodeRequest_Force:
      // No reason is set for the forced forms, so no error is stored for the proposer.
      break;
    default:
      trace("Unexpected message request");
      break;
  }
  if (own && reason)
    takePendingError(
        pkg_error(CFD_E_ONLINE, reason, "ConfigRMProvider::rejectedCb", __LINE__, kFile, nullptr));
}

void ConfigRMProvider::announcementCb(const wy_gs_announcement_notification_t* n) {
  if (!n) return;
  trace("announcement: summary %x, %u providers", n->summary, n->providers.count);
  // Any other announcement is only traced. The end of group services is the one that ends the
  // daemon.
  if (n->summary != WY_GS_ENDING) return;
  // An end this daemon chose itself stops group services, which then says it ends: the end
  // under way goes on as it was meant.
  if (!claimEnd()) awaitEnd();
  if (pRMDaemon) {
    // Group services ended by itself under the daemon: the next start joins again on the ring
    // that runs on. The daemon that said it ends is let go first. A stop sent to it on its way
    // out would never be answered, and the stop below would wait for the answer's time limit;
    // the process controller may have started it again meanwhile, and that one is stopped.
    if (pCurrentDomain) noteGroupServicesEnded(pCurrentDomain->domainId());
    awaitGroupServicesGone(kGroupServicesGoneMs);
  }
  endForRestart(CONFIGRM_EXIT_GS_ER, 1, nullptr, 0, true);
}

void ConfigRMProvider::delayedErrorCb(const wy_gs_delayed_error_notification_t* n) {
  // Traced only. The requester gets the same error through waitForProtocolComplete(), which
  // decides whether to try again.
  if (n) trace("delayed error: request %d code %s", n->protocol, gscl_rc_name(n->code));
}

// ---- subscribers ------------------------------------------------------------------------------
ConfigRMSubscriber::ConfigRMSubscriber(const char* group, wy_gs_subscription_ctrl_t control,
                                       ConfigRMController* controller)
    : GSSubscriber(group, control), controller_(controller) {}

// A scheduled retry holds a bare pointer to this subscriber and must not outlive it.
ConfigRMSubscriber::~ConfigRMSubscriber() { removeOperation(); }

// Every group name other than the adapter one is treated as the host group, so a further kind of
// subscription would need its own test here.
bool ConfigRMSubscriber::isHostSubscriber() const {
  return std::strcmp(getGroupName(), "allAdapterMembership") != 0;
}

int ConfigRMSubscriber::enableSubscribe() {
  enabled_ = 1;
  return subscribeGroup();
}

int ConfigRMSubscriber::disableSubscribe() {
  // Cleared first, so that a retry already started by the schedule finds it 0 and does not
  // subscribe again.
  enabled_ = 0;
  removeOperation();
  return unsubscribeGroup();
}

int ConfigRMSubscriber::subscribeGroup() {
  lockController l(controller_);
  int rc = GSSubscriber::subscribeGroup();
  // Milliseconds, counted down by 100 for each repeat, so a refused subscription is tried for
  // about 360 s before it fails. The controller lock is held all that time.
  long budget = 360000;
  while (rc != 0) {
    budget -= 100;
    if (budget <= 0) break;
    ::usleep(100000);
    rc = GSSubscriber::subscribeGroup();
  }
  if (rc != 0)
    throw RMOperError("ConfigRMProvider::subscribeGroup", __LINE__, kFile, "subscribeGroup", rc);
  for (;;) {
    if (getClientState() == talm_gscl_V1::GS_CLIENT_SUBSCRIBED) {
      // Now that the subscription stands, a retry still on the schedule has nothing left to do.
      removeOperation();
      break;
    }
    timespec d = deadlineIn(5000);
    int type = 0, summary = 0;
    int w = waitForNotification(2, &d, &type, &summary);
    if (w == talm_gscl_V1::GS_WAIT_DEADLINE) continue;
    if (w == talm_gscl_V1::GS_WAIT_OVER) break;
    if (w == talm_gscl_V1::GS_WAIT_NOTHING) {
      trace("GS_PROTOCOL_NOT_REQUEST");
      break;
    }
    if (w == talm_gscl_V1::GS_WAIT_NOTIFIED) {
      // A delayed error ends the wait as well, without an exception: delayedErrorCb schedules
      // another attempt where one makes sense.
      if (type == WY_GS_SUBSCRIPTION || type == WY_GS_DELAYED_ERROR) break;
      trace("Notification received, but not subscription nor delayed notificaiton. Continue "
            "to wait....");
      continue;
    }
    throw RMOperError("ConfigRMSubscriber::subscribeGroup", __LINE__, kFile,
                      "GSSubscriber::subscribeGroup Unexpected notification type", w);
  }
  return rc;
}

int ConfigRMSubscriber::unsubscribeGroup() {
  lockController l(controller_);
  int rc = GSSubscriber::unsubscribeGroup();
  if (rc != 0) {
    ::sleep(1);
    rc = GSSubscriber::unsubscribeGroup();
  }
  // The next subscription starts with a full list again, and these flags must be 0 for it to be
  // taken.
  hostListTaken_ = 0;
  adapterListTaken_ = 0;
  if (!isHostSubscriber()) NetworkInterfaceRccp::forgetAdapterMembership();
  return rc;
}

// Compares the nodes that are up with the defined ones: 1 for a majority, 0 for exactly half, -1
// for less. Of 5 nodes, 3 up give 6 > 5 and 2 up give 4 < 5; of 4 nodes, 2 up are a tie. Doubling
// avoids a rounded half. Without a provider, this node counts as the only one up.
int ConfigRMSubscriber::getMembershipState(unsigned defined) {
  ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr;
  unsigned m = p ? p->hostMemberCount() : 1;
  if (2 * m > defined) return 1;
  if (2 * m == defined) return 0;
  return -1;
}

void ConfigRMSubscriber::subscribeCb(const wy_gs_subscription_notification_t* n) {
  if (!n) return;
  uint32_t s = uint32_t(n->summary);
  if (s & WY_GS_SUB_NOTHING) return;
  ConfigRMProvider* p = pRmcp ? pRmcp->getGroupProvider() : nullptr;
  bool host = isHostSubscriber();
  if (s & WY_GS_SUB_LOST) {
    // Any retry already waiting is replaced, so there is one on the schedule. With the flag below
    // reset, the full list of the renewed subscription is taken again.
    removeOperation();
    addOperation();
    (host ? hostListTaken_ : adapterListTaken_) = 0;
    return;
  }
  auto setAdapter = [](const wy_gs_adapter_ip_t& a, unsigned state) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a.address[0], a.address[1], a.address[2],
                  a.address[3]);
    if (!pNetworkInterfaceRccp || !pNetworkInterfaceRccp->findRcpByIpAddr(text))
      trace("Cannot find NetworkInterfaceRcp for the ip address %s", text);
    NetworkInterfaceRccp::adapterMembership(text, state);
  };
  bool quorum = false;
  // The full list is taken once per subscription. After that the joined and left notices keep the
  // table current, until a loss or an unsubscribe resets the flag.
  if ((s & WY_GS_SUB_FULL_LIST) && host && !hostListTaken_) {
    hostListTaken_ = 1;
    for (uint32_t i = 0; i < n->full_hosts.count; ++i) {
      int node = nodeOf(n->full_hosts.providers[i]);
      if (p) p->setHostMembership(node);
      if (pPeerNodeRccp)
        if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node)) r->updateOpState();
    }
    quorum = true;
  } else if ((s & WY_GS_SUB_FULL_LIST) && !host && !adapterListTaken_) {
    // Taken even before the interface class is built: the class starts its resources from
    // what was heard, or they would stay offline until each address changed again.
    if (!pNetworkInterfaceRccp) trace("pNetWorkInterfaceRccp is NULL");
    adapterListTaken_ = 1;
    for (uint32_t i = 0; i < n->full_adapters.count; ++i)
      setAdapter(n->full_adapters.adapters[i], 1);
  }
  if (s & (WY_GS_SUB_JOINED | WY_GS_SUB_LEFT)) {
    // One flag decides for the whole list of changes: if it says joined, every entry is added.
    bool joined = (s & WY_GS_SUB_JOINED) != 0;
    if (host) {
      for (uint32_t i = 0; i < n->changing_hosts.count; ++i) {
        int node = nodeOf(n->changing_hosts.providers[i]);
        if (p) {
          if (joined)
            p->setHostMembership(node);
          else
            p->unsetHostMembership(node);
        }
        if (pPeerNodeRccp)
          if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(node)) r->updateOpState();
      }
      quorum = true;
    } else {
      if (!pNetworkInterfaceRccp) trace("pNetworInterfaceRccp is NULL");
      for (uint32_t i = 0; i < n->changing_adapters.count; ++i)
        setAdapter(n->changing_adapters.adapters[i], joined ? 1 : 2);
    }
  }
  // Asked for once, after all nodes of the notice are in the table, so that the evaluation does
  // not see half a list. Adapter changes do not touch the quorum.
  if (quorum && pCurrentDomain && p) p->schedQuorumUpdate();
}

void ConfigRMSubscriber::delayedErrorCb(const wy_gs_delayed_error_notification_t* n) {
  if (!n) return;
  // Group services asks for another try, which follows in a second. Other errors are only traced.
  if (n->code == WY_GS_SUBSCRIBE_AGAIN) {
    removeOperation();
    addOperation();
  } else if (n->code != 0) {
    trace("ConfigRMSubscriber::delayedErrorCb() Delayed error on subscription, error=%s",
          gscl_rc_name(n->code));
  }
}

void ConfigRMSubscriber::addOperation() {
  RMSchedule* s = pRmcp ? pRmcp->getSchedule() : nullptr;
  if (!s) return;
  // Held until op_ is stored, since the stub takes the same lock to clear it. An older handle
  // would be overwritten, so callers remove a pending retry first or come from the stub, which has
  // cleared it.
  std::lock_guard<std::mutex> l(opMu_);
  timespec due;
  getCurrentTime(&due);
  due.tv_sec += 1;
  op_ = s->addOperation("Subscribe", &ConfigRMSubscriber::stubDoSubscribe, this, &due);
}

void ConfigRMSubscriber::removeOperation() {
  std::lock_guard<std::mutex> l(opMu_);
  if (op_ && pRmcp && pRmcp->getSchedule()) pRmcp->getSchedule()->removeOperation(op_);
  op_ = nullptr;
}

void ConfigRMSubscriber::stubDoSubscribe(void* a) {
  auto* self = static_cast<ConfigRMSubscriber*>(a);
  if (!self->enabled_) return;
  {
    std::lock_guard<std::mutex> l(self->opMu_);
    // Cleared before subscribing, because a successful subscribeGroup() removes the operation
    // named by op_, and that one is running now.
    self->op_ = nullptr;
  }
  if (self->getClientState() == talm_gscl_V1::GS_CLIENT_SUBSCRIBED) return;
  try {
    self->subscribeGroup();
  } catch (const std::exception& e) {
    trace("Subscribe: %s", e.what());
    // A failed attempt puts the next one on the schedule a second later, and so on until one
    // succeeds or the subscriber is disabled.
    self->addOperation();
  }
}

}  // namespace configrm
