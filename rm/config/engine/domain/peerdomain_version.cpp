// The active version of a domain, whether its nodes run mixed installed versions, and the
// migration of the domain to the lowest installed version of its nodes.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_schedule.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"

namespace configrm {

using namespace talm_rmf;

// Tracks whether a domain's nodes run different installed versions and moves the domain to a new
// committed version in two phases. completeMigrationAction commits the version together with
// ActiveVersionChanging 1, then calls prepNewTALMVerGbl, which commits the 0 once there is quorum
// and otherwise looks again from the scheduler. A node that becomes group leader meanwhile takes
// this second phase over. Both the action and the scheduler's entry hold the configuration write
// lock, and each use of the shared update object is given back on failure as well.
int evalMixedVersions(const char* versionText, PeerDomainRcp* domain) {
  if (!versionText || !domain) return 0;
  int mixed = 0;
  RMVerUpd* u = domain->getVerUpd();
  try {
    RMTree* tree = u->getTree();
    RMBaseTable* t = nullptr;
    try {
      t = tree->openServerTable("/ZOV/PeerNode/Resources", SR_MODE_READ);
    } catch (...) {
      // No node table: no node with another version.
    }
    if (t) {
      try {
        for (unsigned i = 0, n = t->getRowCount(); i < n && !mixed; ++i) {
          qk_value_t v;
          t->getRowValuesV(i, 1, "TALMVersion", &v);
          // A node without a version text does not count.
          if (v.ptr_char && *v.ptr_char && std::strcmp(v.ptr_char, versionText) != 0) mixed = 1;
          cu_free_value_1(QK_CHAR_PTR, &v);
        }
      } catch (...) {
        // The table is closed before the outer handler gives back the use of the update object
        // whose tree it was opened from.
        tree->closeTable(t);
        throw;
      }
      tree->closeTable(t);
    }
  } catch (...) {
    domain->relVerUpd();
    throw;
  }
  domain->relVerUpd();
  return mixed;
}

void updMixedVersions(PeerDomainRcp* domain) {
  // Without an active version the getter gives null and the result is 0, so a stored 1 is reset.
  unsigned mixed = unsigned(evalMixedVersions(domain->getTALMActiveVersion(), domain));
  if (mixed != domain->getMixedVersions()) domain->setMixedVersions(mixed);
}

void PeerDomainRcp::setMixedVersions(unsigned value) {
  mixedVersions_ = uint8_t(value ? 1 : 0);
  qk_value_t v{};
  v.val_uint32 = mixedVersions_;
  RMColumn col[] = {{"MixedVersions", QK_UINT32, v}};
  getRccp()->getResourceTable()->setValuesByKey(getResourceHandle(), col, 1);
}

void PeerDomainRcp::setTALMActiveVersion(const char* text) {
  if (text) {
    activeVersion_ = text;
    activeVersionNum_ = cvtVersionToNumeric(text);
  }
  mixedVersions_ = uint8_t(text ? evalMixedVersions(text, this) : 0);
  qk_value_t m{}, t{};
  m.val_uint32 = mixedVersions_;
  // Only borrows the buffer of activeVersion_, which must not change until setValuesByKey has
  // returned.
  t.ptr_char = const_cast<char*>(activeVersion_.c_str());
  RMColumn cols[] = {{"MixedVersions", QK_UINT32, m}, {"TALMActiveVersion", QK_CHAR_PTR, t}};
  // MixedVersions has to stay the first column: with a null text only that one is written, and the
  // stored active version remains.
  getRccp()->getResourceTable()->setValuesByKey(getResourceHandle(), cols, text ? 2 : 1);
}

void PeerDomainRcp::prepNewTALMVerLcl(unsigned newVersion) {
  if (newVersion >= kVersionNodeInfo && activeVersionNum_ < kVersionNodeInfo)
    genSecNodeFile(static_cast<PeerDomainRccp*>(getRccp()));
}

// ---- migration ---------------------------------------------------------------------------------
namespace {

void traceMigration(const char* what, const char* detail = "") {
  if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("migration: %s%s\n", what, detail);
}

// Sends the class changes queued in `upd` to every member as one configuration update and
// returns once they are committed here. Throws the failed send.
void sendClassChange(const char* fn, RMVerUpd* upd) {
  RMRmcp* m = daemonRmcp();
  if (!m) throw RMOperError(fn, __LINE__, __FILE__, "send_message", ENOTCONN);
  domainUp().sendConfigUpdate(m, upd, UpdateConfigRequest_NoTopology);
}

// The configuration write lock for one scope (no lock outside the daemon's control point).
struct ConfigWriteLock {
  // By the lock order this comes before the class lock and any domain's resource lock, so neither
  // may be held when the scope is entered.
  ConfigWriteLock() {
    if (RMRmcp* m = daemonRmcp()) domainUp().wrlock(m);
  }
  ~ConfigWriteLock() {
    if (RMRmcp* m = daemonRmcp()) domainUp().rwunlock(m);
  }
  ConfigWriteLock(const ConfigWriteLock&) = delete;
  ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;
};

}  // namespace

void PeerDomainRccp::completeMigrationAction(int actionId, qk_structured_data_t*,
                                             RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::completeMigrationAction";
  PeerDomainRcp* d = pCurrentDomain;
  cu_error_t* e = nullptr;
  ConfigWriteLock lock;
  NodeList* list = nullptr;
  RMVerUpd* upd = nullptr;
  try {
    if (!d) CFDException(fn, __LINE__, __FILE__, CFD_E_NOT_ONLINE, CFDMSG_2632_012);
    upd = d->getVerUpd();
    list = PeerNodeRccp::getNodeList(kNLVersion, upd->getTree(), nullptr);
    std::vector<const char*> installed;
    for (uint32_t i = 0; list && i < list->count; ++i)
      installed.push_back(list->entries[i].version);
    // The installed texts point into the node list, so the list can be freed only after the step
    // is worked out.
    MigrationStep step = migrationStep(installed, d->getActiveVersionNum());
    PeerNodeRccp::freeNodeList(list);
    // Set to null so that the handler below does not free the list a second time if a later call
    // throws.
    list = nullptr;
    if (step.kind == MigrationStep::kNothingToComplete) {
      // Having nothing to complete is answered as an error, whereas the step below the floor is
      // only traced and answers without one.
      e = pkg_error(CFD_E_MIGRATION, CFDMSG_2632_083, fn, __LINE__, __FILE__, nullptr);
      CFDMapError(-1, &e);
    } else if (step.kind == MigrationStep::kBelowFloor) {
      traceMigration("lowest installed version below 2.3.0.0, nothing to do");
    } else {
      std::string text = versionText(step.version);
      traceMigration("committing version ", text.c_str());
      RMColumn cols[2] = {{"CommittedTALMVersion", QK_CHAR_PTR, {}},
                          {"ActiveVersionChanging", QK_UINT32, {}}};
      // The column points into text, which therefore has to live until the update is sent.
      cols[0].value.ptr_char = text.data();
      cols[1].value.val_uint32 = 1;
      upd->chgClass(3, cols, 2, nullptr);
      sendClassChange(fn, upd);
      // The update object is shared by all uses of the domain, so queued changes are removed
      // before this use is given back; left in, they would go out with the next update.
      upd->clearUpdates();
      d->relVerUpd();
      upd = nullptr;
      // Tries the second phase at once, under the write lock already held here, and leaves any
      // further attempt to the scheduler.
      d->prepNewTALMVerGbl();
    }
    if (upd) d->relVerUpd();
    upd = nullptr;
  } catch (...) {
    PeerNodeRccp::freeNodeList(list);
    if (upd) {
      upd->clearUpdates();
      d->relVerUpd();
    }
    if (e) cu_rel_error_1(e);
    e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
  }
  if (e) {
    rsp->addError(actionId, e);
    cu_rel_error_1(e);
  }
}

void PeerDomainRcp::schedPrepNewTALMVerGbl(int seconds) {
  RMSchedule* sched = daemonSchedule();
  if (!sched) return;
  void* old = nullptr;
  {
    // The handle is taken out under the mutex but removed from the scheduler outside it, as the
    // mutex must not be held while waiting.
    std::lock_guard<std::mutex> l(newVerGblMu_);
    old = prepNewVerGblOp_;
    prepNewVerGblOp_ = nullptr;
  }
  // A run under way has cleared the handle first, so this never waits for a run (which may
  // itself wait on the group-services thread this can be called on).
  if (old) sched->removeOperation(old);
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  void* op =
      sched->addOperation("NewVerGblOp", &PeerDomainRcp::stubPrepNewTALMVerGbl, nullptr, &due);
  std::lock_guard<std::mutex> l(newVerGblMu_);
  prepNewVerGblOp_ = op;
}

void PeerDomainRcp::unschedPrepNewTALMVerGbl() {
  void* op = nullptr;
  {
    std::lock_guard<std::mutex> l(newVerGblMu_);
    // Taking the handle and clearing it in one step keeps two callers from removing the same
    // operation.
    op = prepNewVerGblOp_;
    prepNewVerGblOp_ = nullptr;
  }
  if (RMSchedule* sched = daemonSchedule(); op && sched) sched->removeOperation(op);
}

bool PeerDomainRcp::prepNewTALMVerGblPending() {
  std::lock_guard<std::mutex> l(newVerGblMu_);
  return prepNewVerGblOp_ != nullptr;
}

void PeerDomainRcp::stubPrepNewTALMVerGbl(void*) {
  // The operation carries no domain, so the one current when it fires is used; if the node has
  // gone offline by then, nothing happens.
  PeerDomainRcp* d = pCurrentDomain;
  if (!d) return;
  ConfigWriteLock lock;
  d->prepNewTALMVerGbl();
}

void PeerDomainRcp::prepNewTALMVerGbl() {
  const char* fn = "PeerDomainRcp::prepNewTALMVerGbl";
  {
    std::lock_guard<std::mutex> l(newVerGblMu_);
    prepNewVerGblOp_ = nullptr;
  }
  // This is where the repetition ends: once ActiveVersionChanging is 0, or the domain is no longer
  // current, no further run is scheduled.
  if (pCurrentDomain != this || !pPeerNodeRccp || !pPeerNodeRccp->getActiveVersionChanging())
    return;
  if (cls::haveQuorum(0)) {
    RMVerUpd* upd = nullptr;
    try {
      upd = getVerUpd();
      unsigned committed = pPeerNodeRccp->getCommittedVersionNum();
      // The tie-breakers are queued in the same update as the flag, so they are sent together with
      // the switch of the active version.
      if (addsPredefinedTieBreakers(committed)) TieBreakerRccp::createPredefined(upd, committed);
      RMColumn col{"ActiveVersionChanging", QK_UINT32, {}};
      col.value.val_uint32 = 0;
      upd->chgClass(3, &col, 1, nullptr);
      traceMigration("switching the active version to ", pPeerNodeRccp->getCommittedVersion());
      sendClassChange(fn, upd);
      upd->clearUpdates();
      relVerUpd();
    } catch (const std::exception& x) {
      // The failure is only traced, because the run scheduled below tries again; the queued
      // changes are dropped so that the retry does not send them twice.
      traceMigration("second phase failed: ", x.what());
      if (upd) {
        upd->clearUpdates();
        relVerUpd();
      }
    }
  } else {
    traceMigration("no majority, the second phase waits");
  }
  // Scheduled after a success too: the next run returns early if the flag has become 0 and repeats
  // the phase if it has not.
  schedPrepNewTALMVerGbl(10);
}

void PeerDomainRcp::newGroupLeader(int leaderNodeNumber) {
  RMRmcp* m = daemonRmcp();
  if (!m || leaderNodeNumber != domainUp().localNodeNumber(m)) return;
  if (pCurrentDomain != this || !pPeerNodeRccp || !pPeerNodeRccp->getActiveVersionChanging())
    return;
  traceMigration("this node leads now, taking the second phase over");
  // The phase takes the configuration write lock and waits for a commit, so it is left to the
  // scheduler instead of being run on the callback thread.
  schedPrepNewTALMVerGbl(1);
}

}  // namespace configrm
