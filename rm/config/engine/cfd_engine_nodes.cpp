// Nodes added to and removed from the online domain, and one node started or stopped: the
// engine's side of the node class's requests.
//
// An addition or removal is one configuration update: the node rows, their interfaces and the
// machine list rebuilt for the new set of nodes, committed on every member through the group,
// after which every member's topology services takes the new node list without restarting its
// engine.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/commgroup/talmparams.h"
#include "rm/config/engine/cfd_engine.h"
#include "rm/config/engine/cfd_gs.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/cfd_startnode.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/remote/cfd_harvest.h"
#include "rm/config/engine/remote/cfd_nodes.h"
#include "rm/config/engine/remote/cfd_parallel.h"
#include "rm/config/engine/topology/cfd_topology.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {

// Changes which nodes belong to the online domain and asks single nodes to start or stop, working
// through the domain's one update object. addNodes commits the new rows first and then sends the
// configuration to the new hosts. removeNodes works the other way round: the leaving hosts drop
// the domain first and the commit comes last. Both queue every change before one
// commitConfigChange, and clear and release the update on success and on failure. startNode
// borrows the update only to read committed rows and returns its errors, while stopNode sends a
// message through the group provider.
const char* const kFile = "cfd_engine_nodes.cpp";

// All three globals are tested, not just the domain, because the callers go on to use the peer
// domain and peer node classes without a null test of their own.
PeerDomainRcp& currentDomain(const char* fn) {
  if (!pCurrentDomain || !pPeerDomainRccp || !pPeerNodeRccp)
    throw RMOperError(fn, __LINE__, kFile, "current domain", ENOENT);
  return *pCurrentDomain;
}

// The domain's interfaces as committed, one list (the caller frees it).
NetIfInfo* committedInterfaces(RMTree* tree) {
  NetIfInfo* list = nullptr;
  // The tree is mounted only for the read and unmounted on both paths, so a failed read does not
  // leave it mounted for the next user of the update.
  tree->mountTree();
  try {
    NetworkInterfaceRccp::getNetIfInfo(&list, tree, nullptr);
  } catch (...) {
    tree->unmountTree();
    throw;
  }
  tree->unmountTree();
  return list;
}

// Takes over e: callers pass a fresh pkg_error result and must not use it afterwards. who is often
// the target's own name, so the error has to be recorded before that target is removed.
void addError(QORTargetVector& targets, const char* who, cu_error_t* e) {
  targets.addError(who, e);
  cu_rel_error_1(e);
}

}  // namespace

void DaemonEngine::addNodes(const std::vector<NewNode>& nodes, unsigned force, const char* locale,
                            qk_resource_handle_t* first, cu_error_t** warning) {
  const char* fn = "PeerNodeRccp::defineResource";
  *warning = nullptr;
  PeerDomainRcp& domain = currentDomain(fn);
  // The update is held from here to the end. Every way out below must pass through release, which
  // drops whatever is still queued before giving the update back.
  RMVerUpd* upd = domain.getVerUpd();
  QORTargetVector targets(unsigned(nodes.size()));
  QORTargetVector existing;
  NetIfInfo* committed = nullptr;
  void* image = nullptr;
  qk_binary_t* packed = nullptr;
  // Tells the catch block which side of the commit a failure fell on: before it, hosts are asked
  // to give the configuration back; after it, they are nodes of the domain and keep it.
  bool committedHere = false;
  // Captures by reference, so it frees what the pointers hold when it runs, not the nulls they
  // start with.
  auto release = [&] {
    NetworkInterfaceRccp::freeNetIfInfo(committed);
    std::free(image);
    std::free(packed);
    upd->clearUpdates();
    domain.relVerUpd();
  };
  try {
    for (const NewNode& n : nodes) {
      auto* h = new HarvestInfo(n.host.c_str());
      h->nodeNumber = n.number;
      targets.addTarget(h);
      try {
        h->addIpAddr(n.host.c_str(), kAddrPlain);
      } catch (...) {
        // A name that does not resolve is recorded against its host when the targets are
        // prepared; with force the other hosts are still added.
      }
    }
    // The numbers first: the node class's counters go into the same update.
    {
      // Numbers are matched to targets by index. That holds only here, while the targets are still
      // in request order and none has been removed.
      std::vector<unsigned> numbers;
      for (const NewNode& n : nodes) numbers.push_back(n.number);
      pPeerNodeRccp->assignNewNodeNumbers(upd, numbers);
      for (int i = 0; i < targets.numTargets(); ++i)
        static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)))->nodeNumber =
            numbers[size_t(i)];
    }
    pPeerDomainRccp->prepTargets(&targets, int(force));
    // This node is a node of the domain already; asking its own qord to harvest it would also
    // queue behind this request.
    {
      // If the local interface list can't be read, the check goes on with a null list, and the
      // comparison with the host name below still applies.
      NetIfList* mine = nullptr;
      try {
        NetworkInterfaceRccp::getNetIfList(&mine, nullptr);
      } catch (...) {
        mine = nullptr;
      }
      char host[256] = {0};
      ::gethostname(host, sizeof host - 1);
      PeerNodeRcp* self = pPeerNodeRccp->findRcpByNodeId(localNodeId());
      // The index moves on only when the target is kept. After removing index 1 of 3, the old
      // index 2 sits at 1 and must be looked at next.
      for (int i = 0; i < targets.numTargets();) {
        QORTargetInfo* t = targets.getTargetByIndex(unsigned(i));
        t->checkIfTargetLocal(mine);
        if (t->isLocal() || std::strcmp(t->getName(), host) == 0) {
          addError(targets, t->getName(),
                   pkg_error(CFD_E_DUPLICATE_NODE, CFDMSG_2632_067, fn, __LINE__, kFile, nullptr,
                             self ? self->getName() : host));
          targets.removeTargetByIndex(unsigned(i));
          continue;
        }
        ++i;
      }
      NetworkInterfaceRccp::freeNetIfList(mine);
    }
    pPeerDomainRccp->harvestRemoteNodes(domain.getName(), domain.getResourceHandle(),
                                        domain.getTSPort(), domain.getGSPort(), domain.getQORPort(),
                                        &targets);
    {
      // Back to request order, which the duplicate rules follow.
      std::vector<QORTargetInfo*> all;
      while (targets.numTargets() > 0) all.push_back(targets.releaseTargetByIndex(0));
      // Targets are matched to the request by exact host name. Each pointer is nulled once it is
      // back in the vector, so it can't be added twice, and the loop after this deletes only those
      // that matched no requested host.
      for (const NewNode& n : nodes)
        for (auto& t : all)
          if (t && n.host == t->getName()) {
            targets.addTarget(t);
            t = nullptr;
          }
      for (QORTargetInfo* t : all) delete t;
    }

    // The domain's nodes, each with its committed interfaces, for the duplicate checks.
    std::map<uint64_t, int> numberOf;
    // Points at the objects held by existing, so it is usable only while that vector keeps them.
    std::map<uint64_t, HarvestInfo*> byId;
    {
      RMTree* tree = upd->getTree();
      tree->mountTree();
      NodeList* list = nullptr;
      try {
        list = PeerNodeRccp::getNodeList(kNLName | kNLNodeNumber | kNLNodeNames, tree, nullptr);
      } catch (...) {
        tree->unmountTree();
        throw;
      }
      tree->unmountTree();
      for (unsigned i = 0; i < list->count; ++i) {
        const NodeEntry& e = list->entries[i];
        numberOf[e.nodeId] = int(e.nodeNumber);
        auto* h = new HarvestInfo(nodeName(e).c_str());
        h->setNodeId(e.nodeId);
        h->nodeNumber = e.nodeNumber;
        existing.addTarget(h);
        byId[e.nodeId] = h;
      }
      PeerNodeRccp::freeNodeList(list);
      NetIfInfo* all = committedInterfaces(tree);
      // Each interface is cut from the list before it is handed to its node or freed. With next
      // still set, the rest of the list would go along with it.
      while (all) {
        NetIfInfo* n = all;
        all = all->next;
        n->next = nullptr;
        auto it = byId.find(n->nodeId);
        if (it != byId.end())
          it->second->addNetworkInterface(n);
        else
          NetworkInterfaceRccp::freeNetIfInfo(n);
      }
    }

    // Filters the targets in place: unharvested, incompatible version, duplicate within the
    // request, duplicate of a domain node. As above, the index stays put after a removal.
    for (int i = 0; i < targets.numTargets();) {
      auto* t = static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)));
      // No error is added at this point; the host is only left out of the rest of the work.
      if (!t->harvested) {
        targets.removeTargetByIndex(unsigned(i));
        continue;
      }
      // A host that reported no version is checked as version 0.
      unsigned version =
          t->version.empty() ? 0u : unsigned(cvtVersionToNumeric(t->version.c_str()));
      // An older node may join only at an equivalent version.
      if (!pPeerNodeRccp->isVersionCompat(version)) {
        addError(targets, t->getName(),
                 pkg_error(CFD_E_VERSION, CFDMSG_2632_071, fn, __LINE__, kFile, nullptr));
        targets.removeTargetByIndex(unsigned(i));
        continue;
      }
      // True means the entry at this index has to be looked at afresh, hence no increment.
      if (dropDuplicateTargets(targets, unsigned(i), fn)) continue;
      bool gone = false;
      for (int k = 0; k < existing.numTargets(); ++k) {
        auto* e = static_cast<HarvestInfo*>(existing.getTargetByIndex(unsigned(k)));
        // Both 1 and -1 mean the host counts as a node the domain already has, and it is removed.
        // From 100 up the result names a clashing interface: 102 is the target's interface 2. An
        // address clash records an error but keeps the target, and the remaining nodes are still
        // compared.
        int r = t->compare(e);
        if (r == 1 || r == -1) {
          addError(targets, t->getName(),
                   pkg_error(CFD_E_DUPLICATE_NODE,
                             r == 1 ? CFDMSG_2632_067 : CFDMSG_2632_068, fn, __LINE__,
                             kFile, nullptr, e->getName()));
          targets.removeTargetByIndex(unsigned(i));
          gone = true;
          break;
        }
        if (r >= 100) {
          NetIfInfo* x = t->getNetIfInfo(r - 100);
          addError(targets, t->getName(),
                   pkg_error(CFD_E_DUPLICATE_IP, CFDMSG_2632_075, fn, __LINE__, kFile, nullptr,
                             x && x->IPAddress ? x->IPAddress : "", e->getName()));
        }
      }
      if (!gone) ++i;
    }
    // With three hosts and one rejected, force 0 refuses the whole request, while a nonzero force
    // goes on with the other two. If no host is left, force does not help. Nothing has been
    // committed yet.
    if (targets.getErrorCount() > 0 && (force == 0 || targets.numTargets() == 0)) {
      cu_error_t* head = pkg_error(CFD_E_ADD_NODES, CFDMSG_2632_077, fn, __LINE__, kFile, nullptr);
      cu_error_t* all = targets.getCompositeError(head, 7, nullptr, locale);
      cu_rel_error_1(head);
      CFDException(fn, __LINE__, kFile, all);
    }

    // The new rows, their interfaces in the groups they fit (or in groups of their own), and
    // the machine list of the nodes as they will be.
    committed = committedInterfaces(upd->getTree());
    // Both vectors only borrow: the added interfaces belong to the targets and the staying ones to
    // the committed list, so neither may be freed before the commit is done.
    std::vector<NetIfInfo*> added, staying;
    for (int i = 0; i < targets.numTargets(); ++i) {
      auto* t = static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)));
      for (int k = 0; k < t->numNetIfs(); ++k)
        if (NetIfInfo* n = t->getNetIfInfo(k)) added.push_back(n);
      // The new nodes join the numbers of the existing ones, so that the machine list can place
      // interfaces of both.
      numberOf[t->getNodeId()] = int(t->nodeNumber);
    }
    for (NetIfInfo* n = committed; n; n = n->next) staying.push_back(n);
    queueNodeChangeTopology(upd, pRmcp, domain.domainId(), domain.getName(), localNodeNumber(),
                            int(domain.getTSPort()), staying, added, numberOf, testGroupsConnected);
    for (int i = 0; i < targets.numTargets(); ++i)
      addNodeToUpdate(upd, static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i))));

    commitConfigChange(fn, upd);
    committedHere = true;
    // The queued changes are committed by now. They are cleared so that the image built next does
    // not start from an update that still holds them.
    upd->clearUpdates();

    // The domain's configuration for the new hosts.
    unsigned length = 0;
    upd->getTree()->mountTree();
    try {
      upd->bldChanges(nullptr, 0, &image, &length);
    } catch (...) {
      upd->getTree()->unmountTree();
      throw;
    }
    upd->getTree()->unmountTree();
    // The image and its packed form are separate buffers, both freed by release, so they stay
    // valid through the remote call below.
    packed = cu_new_binary_1(image, length);
    if (!packed) throw RMOperError(fn, __LINE__, kFile, "malloc", ENOMEM);
    // A domain without an active version is sent as an empty string, not as null.
    const char* active = domain.getTALMActiveVersion();
    pPeerDomainRccp->initConfigRemoteNodes(domain.getName(), domain.getResourceHandle(),
                                           active ? active : "", domain.getMixedVersions(),
                                           domain.getTSPort(), domain.getGSPort(),
                                           domain.getQORPort(), packed, &targets);
    *first = static_cast<HarvestInfo*>(targets.getTargetByIndex(0))->nodeHandle;
    // Includes errors that force let through earlier as well as those from configuring the hosts.
    // The nodes are already committed, so these are handed back as a warning and the call still
    // succeeds.
    if (targets.getErrorCount() > 0) {
      cu_error_t* head = pkg_error(CFD_E_HARVEST, CFDMSG_2632_074, fn, __LINE__, kFile, nullptr);
      *warning = targets.getCompositeError(head, 0x200, nullptr, locale);
      cu_rel_error_1(head);
    }
  } catch (...) {
    // Nothing committed: hosts that already got the configuration give it back.
    if (!committedHere && targets.numTargets() > 0) {
      // A failure while undoing is swallowed, so the caller gets the exception that stopped the
      // addition.
      try {
        pPeerDomainRccp->removeConfigRemoteNodes(domain.getName(), domain.getResourceHandle(),
                                                 &targets);
      } catch (...) {
      }
    }
    release();
    throw;
  }
  release();
}

void DaemonEngine::removeNodes(const std::vector<qk_resource_handle_t>& handles, unsigned force) {
  const char* fn = "PeerNodeRccp::undefineResources";
  PeerDomainRcp& domain = currentDomain(fn);
  // Both counts are taken once, before anything is removed, so the two majority tests below judge
  // the same numbers.
  int defined = definedNodeCount();
  int members = groupMemberCount();
  // Gives 1 for a majority, 0 for exactly half and -1 for a minority. One member of one defined
  // node gives 1, one of two gives 0, one of three gives -1. Doubling the members avoids rounding
  // an odd count.
  auto membership = [&] {
    if (2 * members > defined) return 1;
    return 2 * members == defined ? 0 : -1;
  };
  // A minority is refused before the update is taken, so there is nothing to release. Exactly half
  // is let through for now and decided after the leaving nodes have been contacted.
  if (!force && membership() == -1)
    CFDException(fn, __LINE__, kFile, CFD_E_NO_MAJORITY, CFDMSG_2632_072);
  RMVerUpd* upd = domain.getVerUpd();
  QORTargetVector targets(unsigned(handles.size()));
  NetIfInfo* committed = nullptr;
  NodeList* list = nullptr;
  auto release = [&] {
    NetworkInterfaceRccp::freeNetIfInfo(committed);
    PeerNodeRccp::freeNodeList(list);
    upd->clearUpdates();
    domain.relVerUpd();
  };
  try {
    RMTree* tree = upd->getTree();
    tree->mountTree();
    try {
      // Handles are asked for as well, unlike in addNodes, because the rows are matched and
      // deleted by handle.
      list = PeerNodeRccp::getNodeList(kNLName | kNLNodeNumber | kNLNodeNames | kNLHandle, tree,
                                       nullptr);
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
    committed = committedInterfaces(tree);
    std::map<uint64_t, int> numberOf;
    std::vector<uint64_t> leaving;
    // Splits the rows into staying and leaving. A handle that matches no row removes nothing and
    // raises no error.
    for (unsigned i = 0; i < list->count; ++i) {
      const NodeEntry& e = list->entries[i];
      bool removed = false;
      for (const qk_resource_handle_t& h : handles)
        if (cu_rsrcs_are_same_1(&h, &e.handle)) removed = true;
      if (!removed) {
        numberOf[e.nodeId] = int(e.nodeNumber);
        continue;
      }
      leaving.push_back(e.nodeId);
      auto* t = new HarvestInfo(nodeName(e).c_str());
      targets.addTarget(t);
      t->setNodeId(e.nodeId);
      // Starts as still configured. The test after removeConfigRemoteNodes reads a zero here as
      // confirmation that the node dropped the domain.
      t->configured = 1;
      for (const NetIfInfo* n = committed; n; n = n->next)
        if (n->nodeId == e.nodeId && n->IPAddress && *n->IPAddress) {
          try {
            t->addIpAddr(n->IPAddress, mapIpAddrType(n));
          } catch (...) {
            // An address that cannot be used leaves the node's others.
          }
        }
      // Only queued: the row stays until the commit at the end, and release discards the deletion
      // if anything before that fails.
      upd->delResource(3, &e.handle, nullptr);
    }
    // The groups as the removal leaves them, before any removed node gives the domain up: a
    // removal that would cut the domain's networks in parts is refused with nothing changed.
    std::vector<NetIfInfo*> staying;
    // Interfaces of leaving nodes are queued for deletion with their node, since they would
    // otherwise name a node with no row. The others are what the groups and the machine list are
    // built from.
    for (NetIfInfo* n = committed; n; n = n->next) {
      bool gone = false;
      for (uint64_t id : leaving) gone = gone || n->nodeId == id;
      if (gone)
        upd->delResource(1, &n->ResourceHandle, nullptr);
      else
        staying.push_back(n);
    }
    // Nothing is added, and numberOf holds only the staying nodes, so the rebuilt list has no
    // place for a leaving one.
    queueNodeChangeTopology(upd, pRmcp, domain.domainId(), domain.getName(), localNodeNumber(),
                            int(domain.getTSPort()), staying, {}, numberOf, testGroupsConnected);
    // The removed nodes drop the domain; one that cannot be reached keeps it (only counted).
    pPeerDomainRccp->removeConfigRemoteNodes(domain.getName(), domain.getResourceHandle(),
                                             &targets);
    // With exactly half the nodes here, the other half could still hold the domain. One leaving
    // node that confirmed dropping it is enough to go on. For example, with one member of two,
    // removing the other node without force fails if that node can't be reached.
    if (!force && membership() == 0) {
      bool confirmed = false;
      for (int i = 0; i < targets.numTargets(); ++i)
        if (!static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)))->configured)
          confirmed = true;
      if (!confirmed) CFDException(fn, __LINE__, kFile, CFD_E_NO_MAJORITY, CFDMSG_2632_072);
    }
    // Comes last because a refusal up to this point only has to discard queued changes here.
    commitConfigChange(fn, upd);
  } catch (...) {
    release();
    throw;
  }
  release();
}

// Once the update is held, a failure is returned as an error for the caller to release, not
// thrown. Null means the node was started without error.
cu_error_t* DaemonEngine::startNode(uint64_t nodeId, const char* locale) {
  const char* fn = "PeerNodeRcp::online";
  PeerDomainRcp& domain = currentDomain(fn);
  // Used only for its tree. Nothing is queued, so it is given back below without clearing.
  RMVerUpd* upd = domain.getVerUpd();
  NetIfInfo* interfaces = nullptr;
  NodeList* node = nullptr;
  QORTargetVector targets;
  cu_error_t* result = nullptr;
  try {
    uint64_t version = domain.getConfigVersion();
    uint64_t self = localNodeId();
    interfaces = committedInterfaces(upd->getTree());
    // Lives inside the try block, so it is gone before the interface list it was given is freed.
    StartNodeInput in(domain, version, &interfaces, self);
    if (in.addresses() == 0) throw RMOperError(fn, __LINE__, kFile, "bldIpAddrList", ENOENT);

    upd->getTree()->mountTree();
    try {
      // The node id limits the read to one row, which is why only entry 0 is used below.
      node = PeerNodeRccp::getNodeList(kNLName | kNLNodeNumber | kNLInterfaces | kNLNodeNames,
                                       upd->getTree(), nodeId);
    } catch (...) {
      upd->getTree()->unmountTree();
      throw;
    }
    upd->getTree()->unmountTree();
    if (!node || node->count == 0) throw RMOperError(fn, __LINE__, kFile, "getNodeList", ENOENT);
    const NodeEntry& e = node->entries[0];
    auto* op = new StartNodeOp(nodeName(e).c_str(), e.nodeId, e.nodeNumber, &domain);
    targets.addTarget(op);
    op->addInterfaceAddrs(e.interfaces);
    if (op->getNumIpAddrs() == 0)
      throw RMOperError(fn, __LINE__, kFile, "Cannot find target node IP address", ENOENT);
    targets.doParallelOperation(in.get());
    // Errors of the operation itself are collected on the targets, so they have to be fetched
    // here; the catch block sees only what was thrown.
    if (targets.getErrorCount() > 0)
      result = targets.getCompositeError(nullptr, CFD_E_CREATE_DOMAIN, nullptr, locale);
  } catch (...) {
    result = RMMapCurrentExceptionToError();
    CFDMapError(-1, &result);
  }
  // Reached on success and failure alike, because the catch block stores the error and does not
  // rethrow.
  PeerNodeRccp::freeNodeList(node);
  NetworkInterfaceRccp::freeNetIfInfo(interfaces);
  domain.relVerUpd();
  return result;
}

int DaemonEngine::stopNode(const std::string& text, bool force) {
  ConfigRMProvider* gp = pRmcp ? pRmcp->getGroupProvider() : nullptr;
  // The request travels as a group message, so this node must be a member of the group. Otherwise
  // it is refused as not connected before anything is sent.
  if (!gp || gp->getClientState() != talm_gscl_V1::GS_CLIENT_MEMBER)
    throw RMOperError("PeerNodeRcp::offline", __LINE__, kFile, "send_message", ENOTCONN);
  wy_gs_proposal_info_t p{};
  groupMessage_send_t m;
  // Takes and drops any value left from an earlier request, so that the one returned at the end
  // belongs to this message.
  gp->takeDeferredOffline();
  // The length leaves out the terminating null, so a receiver has to go by the length.
  gp->setup_send_message_proposal(&p, &m, force ? StopNodeRequest_Force : StopNodeRequest,
                                  int(text.size()), text.data());
  try {
    gp->send_message(&p);
  } catch (...) {
    // A failed send must not leave a value behind for a later request to pick up.
    gp->takeDeferredOffline();
    throw;
  }
  return gp->takeDeferredOffline();
}

// A negative value, or no domain online, does nothing. The sign is tested before the cast because
// -1 would become a huge unsigned value.
void DaemonEngine::offlineSelf(int remove) {
  if (remove >= 0 && pCurrentDomain) pCurrentDomain->offlineNode(unsigned(remove));
}

}  // namespace configrm
