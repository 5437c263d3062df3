// The state-change flag of ZOV.PeerDomain and the thread that carries out a state change.
#include "rm/config/engine/domain/peerdomain_statechange.h"

#include <cerrno>
#include <string>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {

using namespace talm_rmf;

// Claims, carries out and releases this node's state changes, one at a time. setStateChange hands
// the thread to one claimer, who sets its target and starts it; run then goes online or offline,
// with a recycle or a removal of the domain as follow-up, and gives the claim back last. The busy
// flag is guarded by the class lock, which suspendStateChange keeps held to shut out new claims
// until resumeStateChange.
StateChangeThread* PeerDomainRccp::setStateChange() {
  lockRccp l(this);
  if (stateChangeBusy_) return nullptr;
  stateChangeBusy_ = 1;
  // The flag is released at the very end of a run: what is left of it is short.
  stateChangeThread_->join();
  return stateChangeThread_;
}

void PeerDomainRccp::clearStateChange() {
  lockRccp l(this);
  stateChangeBusy_ = 0;
}

// Returns 0 without waiting, both when the class lock is taken elsewhere and when a change is
// claimed. After a 1 the lock is still held, so the caller must call resumeStateChange.
int PeerDomainRccp::suspendStateChange() {
  if (trylock() != 0) return 0;
  if (stateChangeBusy_) {
    unlock();
    return 0;
  }
  return 1;
}

void PeerDomainRccp::resumeStateChange() { unlock(); }

// Clears both follow-up flags, so a claimer has to set them after this call; removalTargets is
// left as it is.
void StateChangeThread::setTarget(unsigned target, PeerDomainRcp* domain) {
  target_ = target;
  domain_ = domain;
  removeAfterOffline = 0;
  onlineAfterOffline = 0;
}

int StateChangeThread::run(void*) {
  try {
    enableAutoStart();
    if (target_ == kOpOnline) {
      if (domain_ && domain_->getOpState() != kOpOnline) owner_->doOnline(domain_);
    } else {
      owner_->doOffline(domain_);
      if (onlineAfterOffline && !removeAfterOffline && domain_) {
        // The offline request left default_cluster at the IW id, so state and file are turned back
        // to this domain before going online.
        domain_->setOpState(kOpPendingOnline);
        changeDomainFile(kDefDomainFile, domain_->domainId().c_str());
        owner_->doOnline(domain_);
      }
      if (removeAfterOffline && domain_) {
        // Handle and name are copied because they are still needed after deleteRcp has ended the
        // resource.
        qk_resource_handle_t handle = *domain_->getResourceHandle();
        std::string name = domain_->getName();
        owner_->cleanupDomainLocal(1, name.c_str(), &handle);
        try {
          owner_->getResourceTable()->deleteRows("ResourceHandle == $RH", &handle);
        } catch (...) {
        }
        bool bound = domain_->isBoundTo();
        domain_->deleteRcp();
        domain_ = nullptr;
        try {
          genSecNodeFile(owner_);
        } catch (...) {
        }
        if (bound) owner_->notifyResourcesUndefined(&handle, 1);
        // Nodes outside the group (down, or away) drop the domain too, so that none of them
        // comes back in it alone; one that cannot be reached keeps it.
        if (removalTargets && removalTargets->numTargets() > 0) {
          try {
            owner_->removeConfigRemoteNodes(name.c_str(), &handle, removalTargets);
            for (unsigned i = 0; i < removalTargets->getErrorCount(); ++i) {
              const char* who = nullptr;
              const cu_error_t* e = removalTargets->getError(i, &who);
              if (pTrace && pTrace->isOn(0))
                pTrace->recordPrintf("RemoveConfig on %s: error %d\n", who ? who : "",
                                     e ? e->cu_error_id : 0);
            }
          } catch (const std::exception& e) {
            if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("RemoveConfig: %s\n", e.what());
          }
        }
      }
    }
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("state change: %s\n", e.what());
  } catch (...) {
  }
  // Reached after a failure too, since the exceptions end above; otherwise the flag would stay set
  // and every later claim would get null.
  removeAfterOffline = 0;
  onlineAfterOffline = 0;
  delete removalTargets;
  removalTargets = nullptr;
  owner_->clearStateChange();
  return 0;
}

}  // namespace configrm
