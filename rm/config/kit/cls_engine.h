// The one connection between the domain's resource classes (nodes, interfaces, communication
// groups, tuning, tie-breakers) and the daemon's domain engine.
//
// The classes never call the engine's objects directly: everything they need of the domain
// engine and of the daemon's configuration group goes through this interface. The daemon makes
// its implementation and installs it before it creates a class; `requireEngine()` at start
// fails the start naming what is not installed, and `engine()` without an installed engine
// throws instead of doing nothing. Tests install an implementation of their own.
//
// Calls come from the classes' handler threads with the class's own locks held; an
// implementation takes none of the classes' locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_types.h"
#include "platform/rmf/core/rm_verupd.h"

namespace talm_rmf {
class RMRmcp;
class RMSchedule;
}  // namespace talm_rmf

namespace configrm {
class PeerDomainRcp;
struct CGInfo;
struct NetIfInfo;
struct TALMParamsInfo;

namespace cls {

class Engine {
 public:
  virtual ~Engine() = default;

  // ---- the daemon's configuration group ---------------------------------------------------------
  // A group-backed implementation answers these from its provider's view of the group.

  // The members of the group, or -1 when the daemon has no group (not connected to group
  // services, or no domain online).
  virtual int groupMemberCount() = 0;
  // The node number of the group leader (member 0), or -1 without a member.
  virtual int groupLeaderNumber() = 0;
  // The provider's state byte of a node number (kNodeState* bits below), or -1 without a group.
  virtual int groupNodeState(unsigned nodeNumber) = 0;
  enum : int {
    kNodeStateMember = 0x01,      // a member of the group
    kNodeStateCritRsrc = 0x02,    // critical resources active
    kNodeStateQordAway = 0x04,    // its qord not connected
    kNodeStateHostMember = 0x08,  // in the host membership
  };
  // Sends the changes queued in `upd` to the domain and commits them on every member; returns
  // once committed here. Throws the error of a failed send or commit (the caller answers it).
  virtual void commitConfigChange(const char* fn, talm_rmf::RMVerUpd* upd) = 0;
  // The same for changes that never reach topology services (a node's recorded version): no
  // topology phase and no refresh.
  virtual void commitNonTopologyChange(const char* fn, talm_rmf::RMVerUpd* upd) {
    commitConfigChange(fn, upd);
  }
  // Sends a change whose commit the classes do not make themselves yet (defining and removing
  // resources of a class); throws the error of a failed send.
  virtual void sendConfigChange(const char* fn) = 0;

  // ---- the domain's nodes -----------------------------------------------------------------------
  // The number of nodes defined in the online domain, -1 without the node class.
  virtual int definedNodeCount() = 0;
  // The node id of a node number in the online domain, 0 when unknown.
  virtual uint64_t nodeIdOfNumber(unsigned nodeNumber) = 0;
  // This node's id (0 before the daemon knows it).
  virtual uint64_t localNodeId() = 0;

  // ---- the manager control point the classes belong to ------------------------------------------
  // The configuration lock (as writer) and its release; the scheduler of timed work.
  virtual void lockConfig(talm_rmf::RMRmcp* rmcp) = 0;
  virtual void unlockConfig(talm_rmf::RMRmcp* rmcp) = 0;
  virtual talm_rmf::RMSchedule* schedule(talm_rmf::RMRmcp* rmcp) = 0;

  // ---- the online domain (callers check that one is online) -------------------------------------
  virtual const char* domainName() = 0;
  virtual const char* activeVersion() = 0;  // the domain's active code version, may be null
  virtual unsigned activeVersionNum() = 0;  // its numeric form
  virtual unsigned mixedVersions() = 0;     // 1 while the nodes run different code versions
  // 1 while this node holds critical resources in the online domain (owners registered with
  // InformCritRsrc), else 0.
  virtual int localCritRsrcActive() = 0;

  // ---- the domain's version update --------------------------------------------------------------
  // Takes the domain's update object (held until released; one taker at a time).
  virtual talm_rmf::RMVerUpd* takeVerUpd(PeerDomainRcp* domain) = 0;
  virtual void releaseVerUpd(PeerDomainRcp* domain) = 0;
  // Holds the domain's state changes while a class changes its own records: 1 when held (the
  // caller resumes), 0 when the domain is changing state now.
  virtual int suspendStateChange() = 0;
  virtual void resumeStateChange() = 0;
  // Writes this node's identity file again from the domain's nodes.
  virtual void writeNodeIdentityFile() = 0;

  // ---- services of the domain engine ------------------------------------------------------------
  virtual void setMixedVersions(unsigned value) = 0;     // store and report MixedVersions
  virtual void updMixedVersions() = 0;                   // evaluate MixedVersions again
  virtual void updateOpQuorumState() = 0;                // evaluate quorum again
  virtual void updateCritRsrcProtection() = 0;           // critical-resource protection again
  virtual void unschedReEvalOpQuorumState() = 0;         // cancel a pending re-evaluation
  virtual void prepNewTALMVerLcl(unsigned version) = 0;  // local preparation for a new version
  virtual void setTALMActiveVersion(const char* version) = 0;
  virtual void sendCompleteToGroupServices(const char* version) = 0;  // "complete <version>"
  virtual void schedBcastNodeState() = 0;
  // After a committed change of the online domain's communication groups, interfaces or
  // tuning: rebuilds the machine list of topology services from the committed configuration,
  // commits it to the domain (as commitConfigChange) and has a running topology services take
  // it. Throws the error of the builder, the commit or the refresh.
  virtual void topologyChanged() = 0;
  // Commits the changes queued in `upd` (a communication group's heartbeat values, the tuning)
  // together with the machine list of topology services made from the configuration they give:
  // the committed groups, interfaces and tuning, with `group` (not null: its Name, Priority,
  // Period, Sensitivity, UseSourceRouting, UseBroadcast, NIMPathName, NIMParameters) in place of
  // the committed group of that name and `tuning` (not null) in place of the committed tuning.
  // One update, committed on every member as commitConfigChange does, then a running topology
  // services takes the list. A list that cannot be built, or a failed commit, throws with
  // nothing committed; a failed refresh throws after the commit.
  virtual void commitTopologyChange(const char* fn, talm_rmf::RMVerUpd* upd, const CGInfo* group,
                                    const TALMParamsInfo* tuning) = 0;
  // Brings interface changes (records of change state 1 add, 2 delete or 4 change; 8 added when
  // the record's CommGroup is an administrator's and is applied as given) into the online
  // domain's configuration, queued in `upd`: an interface with a heartbeating address of its own
  // and no group joins the first group it fits, or a new automatic group "CG<n>"; an address
  // another interface of the domain has too is marked shared and joins none. The records are
  // completed in place (handles, groups, the shared mark); the interfaces and the new groups are
  // queued. A change or delete naming no interface of its node, or an add of a handle that is
  // taken, is refused (2632-010) with nothing queued; a partition of the domain's groups is
  // refused with 2632-057. Throws.
  virtual void updateTopologyConfig(talm_rmf::RMVerUpd* upd, NetIfInfo* changes) = 0;

  // ---- the domain's nodes added, removed, started and stopped -----------------------------------
  // The caller (the node class) has checked the request, holds the configuration lock and has
  // given every host its node number. Each host is harvested, checked against the others and
  // the domain's nodes, added with its interfaces and the rebuilt machine list in one update
  // committed on every member, and given the domain's configuration. *first is the first added
  // node's handle; *warning (the caller releases it) names hosts that could not be configured.
  // Throws the error of the whole request (2632-077 with every host's problem, or the commit's).
  struct NewNode {
    std::string host;
    unsigned number = 0;
  };
  virtual void addNodes(const std::vector<NewNode>& nodes, unsigned force, const char* locale,
                        qk_resource_handle_t* first, cu_error_t** warning) = 0;
  // Removes offline nodes (their handles): RemoveConfig on each, then their rows, their
  // interfaces and the rebuilt machine list in one update committed on every member. Without
  // force the group must hold a majority (2632-072). Throws the error of the whole request.
  virtual void removeNodes(const std::vector<qk_resource_handle_t>& handles, unsigned force) = 0;
  // StartNode on that node through its qord: null, or the composite error of its failure.
  virtual cu_error_t* startNode(uint64_t nodeId, const char* locale) = 0;
  // Sends the stop of a node ("<number>-<name>") to the group; throws a failed send. Returns
  // the remove flag of this node's own offline when the stop named it (the caller starts it
  // with offlineSelf after answering), else -1.
  virtual int stopNode(const std::string& text, bool force) = 0;
  virtual void offlineSelf(int remove) = 0;

  // ---- tie-breakers -----------------------------------------------------------------------------
  virtual bool tieBreakerExists(const char* name) = 0;  // a ZOV.TieBreaker resource of that name
  virtual void tieBreakerActivate(const char* name) = 0;
  virtual void tieBreakerDeactivate(const char* name) = 0;
};

// Installs the engine the classes use (null removes it); the caller keeps it alive while any
// class may call it.
void installEngine(Engine* e);
// The installed engine; throws RMOperError ("configuration engine", ENXIO) when none is.
Engine& engine();
// Null when an engine is installed, else the name of the missing connection for the start-up
// refusal.
const char* missingEngine();

// Runs `change` with the domain's update object taken, and gives the object back with its
// updates cleared whatever `change` ends with (its exception goes on to the caller).
template <class Change>
void withVerUpd(PeerDomainRcp* domain, Change&& change) {
  talm_rmf::RMVerUpd* upd = engine().takeVerUpd(domain);
  try {
    change(upd);
  } catch (...) {
    upd->clearUpdates();
    engine().releaseVerUpd(domain);
    throw;
  }
  upd->clearUpdates();
  engine().releaseVerUpd(domain);
}

}  // namespace cls
}  // namespace configrm
