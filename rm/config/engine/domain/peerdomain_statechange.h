// The state-change thread of ZOV.PeerDomain: this node's online and offline, one at a time.
#pragma once

#include "platform/rmf/base/crunnable.h"
#include "rm/config/engine/core/cfd_globals.h"

namespace configrm {

class PeerDomainRccp;
class PeerDomainRcp;
class QORTargetVector;

// The one thread that carries out the online and offline state changes of this node, one at a
// time: the claimer sets its target and starts it; it releases the class's state-change flag at
// the very end of its run.
class StateChangeThread : public talm_base::CRunnable {
 public:
  explicit StateChangeThread(PeerDomainRccp* owner) : CRunnable(0, 0, 1, 1), owner_(owner) {}
  // Target kOpOnline or kOpOffline, the domain (null: offline without a domain); clears the
  // remove-after-offline flag.
  void setTarget(unsigned target, PeerDomainRcp* domain);
  // Set by an offline that removes the domain from this node afterwards.
  int removeAfterOffline = 0;
  // Other nodes the domain is removed from after that (owned; released at the end of the run).
  QORTargetVector* removalTargets = nullptr;
  // Set by a recycle of the cluster software: the node comes online in the domain again once
  // the offline is through (not with removeAfterOffline).
  int onlineAfterOffline = 0;
  int run(void*) override;

 private:
  PeerDomainRccp* owner_;
  unsigned target_ = kOpOnline;
  PeerDomainRcp* domain_ = nullptr;
};

}  // namespace configrm
