// The domain's nodes as targets of remote operations.
#include "rm/config/engine/remote/cfd_nodes.h"

#include <string>

#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/remote/cfd_harvest.h"
#include "rm/config/engine/remote/cfd_parallel.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

std::string nodeName(const NodeEntry& e) {
  if (e.name) return e.name;
  if (e.nodeNames && e.nodeNames->count > 0 && e.nodeNames->elements[0].ptr_char)
    return e.nodeNames->elements[0].ptr_char;
  return "";
}

void getNodeInfo(QORTargetVector** out, RMTree* tree, const char* selection,
                 const wy_gs_provider_t* members, unsigned memberCount) {
  *out = nullptr;
  NodeList* list = PeerNodeRccp::getNodeList(kNLName | kNLNodeNumber | kNLNodeNames | kNLInterfaces,
                                             tree, selection);
  auto* targets = new QORTargetVector(list->count);
  try {
    for (unsigned i = 0; i < list->count; ++i) {
      const NodeEntry& e = list->entries[i];
      bool member = false;
      for (unsigned m = 0; m < memberCount && !member; ++m)
        member = (members[m] >> 16) == (e.nodeNumber & 0xFFFFu);
      if (member) continue;
      auto* h = new HarvestInfo(nodeName(e).c_str());
      targets->addTarget(h);
      h->nodeNumber = e.nodeNumber;
      h->setNodeId(e.nodeId);
      h->configured = 1;
      h->addInterfaceAddrs(e.interfaces);
    }
  } catch (...) {
    delete targets;
    PeerNodeRccp::freeNodeList(list);
    throw;
  }
  PeerNodeRccp::freeNodeList(list);
  *out = targets;
}

}  // namespace configrm
