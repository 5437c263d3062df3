// The daemon's implementation of the classes' engine interface.
//
// The configuration group is this node alone while a domain is online here: it is the one
// member and the leader, in the host membership; other nodes are not members, so a domain of
// several nodes has quorum only as the counts allow, and a change commits here only while this
// node is the one member. A group-backed engine overrides the group calls and the sends.
#pragma once

#include "rm/config/kit/cls_engine.h"

namespace configrm {

class DaemonEngine : public cls::Engine {
 public:
  int groupMemberCount() override;
  int groupLeaderNumber() override;
  int groupNodeState(unsigned nodeNumber) override;
  int localCritRsrcActive() override;
  void commitConfigChange(const char* fn, talm_rmf::RMVerUpd* upd) override;
  void sendConfigChange(const char* fn) override;

  void lockConfig(talm_rmf::RMRmcp* rmcp) override;
  void unlockConfig(talm_rmf::RMRmcp* rmcp) override;
  talm_rmf::RMSchedule* schedule(talm_rmf::RMRmcp* rmcp) override;

  const char* domainName() override;
  const char* activeVersion() override;
  unsigned activeVersionNum() override;
  unsigned mixedVersions() override;

  int definedNodeCount() override;
  uint64_t nodeIdOfNumber(unsigned nodeNumber) override;
  uint64_t localNodeId() override;

  talm_rmf::RMVerUpd* takeVerUpd(PeerDomainRcp* domain) override;
  void releaseVerUpd(PeerDomainRcp* domain) override;
  int suspendStateChange() override;
  void resumeStateChange() override;
  void writeNodeIdentityFile() override;

  void setMixedVersions(unsigned value) override;
  void updMixedVersions() override;
  void updateOpQuorumState() override;
  void updateCritRsrcProtection() override;
  void unschedReEvalOpQuorumState() override;
  void prepNewTALMVerLcl(unsigned version) override;
  void setTALMActiveVersion(const char* version) override;
  void sendCompleteToGroupServices(const char* version) override;
  void schedBcastNodeState() override;
  void topologyChanged() override;
  void commitTopologyChange(const char* fn, talm_rmf::RMVerUpd* upd, const CGInfo* group,
                            const TALMParamsInfo* tuning) override;
  void updateTopologyConfig(talm_rmf::RMVerUpd* upd, NetIfInfo* changes) override;

  // Node changes (cfd_engine_nodes.cpp); their commits go through commitConfigChange.
  void addNodes(const std::vector<NewNode>& nodes, unsigned force, const char* locale,
                qk_resource_handle_t* first, cu_error_t** warning) override;
  void removeNodes(const std::vector<qk_resource_handle_t>& handles, unsigned force) override;
  cu_error_t* startNode(uint64_t nodeId, const char* locale) override;
  int stopNode(const std::string& text, bool force) override;
  void offlineSelf(int remove) override;

  bool tieBreakerExists(const char* name) override;
  void tieBreakerActivate(const char* name) override;
  void tieBreakerDeactivate(const char* name) override;

 protected:
  // After topologyChanged committed the rebuilt machine list: has this node's running topology
  // services take it. A commit through the group has already refreshed every member at its
  // approval, so the group-backed engine does nothing here.
  virtual void refreshCommittedTopology();
  // Queues into `upd` the machine list made from the committed configuration of `domain`, with
  // the group and tuning given (when not null) in place of the committed ones.
  void queueChangedTopology(PeerDomainRcp* domain, talm_rmf::RMVerUpd* upd, const CGInfo* group,
                            const TALMParamsInfo* tuning);
  // This node's number in the online domain, or -1 (no domain online, or its node class not
  // made yet).
  int localNodeNumber();
};

}  // namespace configrm
