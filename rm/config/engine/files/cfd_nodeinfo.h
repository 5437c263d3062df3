// The node identity file /var/qk/cfg/qksec.nodeinfo: every node of every peer domain defined on
// this node, with its names, its interface addresses, its node id and the domains that list it,
// each node once under the domain with the highest committed configuration version. Rewritten
// whole through qksec.nodeinfo.tmp (flushed, then renamed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace configrm {

struct NodeInfoNode {
  uint64_t nodeId = 0;  // 0: the entry is skipped
  std::vector<std::string> names;
  std::vector<std::string> addresses;
};
struct NodeInfoDomain {
  std::string name;
  uint64_t version = 0;  // the low 32 bits of the committed configuration version
  std::vector<NodeInfoNode> nodes;
};

// The file's content for these domains (sorted here, highest version first).
std::string formatSecNodeFile(std::vector<NodeInfoDomain> domains, uint64_t localNodeId);
// Replaces the file with `content`. Throws RMOperError ("fopen", "fputs", "fflush",
// "fdatasync", "rename"); the old file stays on failure and the temporary file is removed.
void writeSecNodeFile(const std::string& content);
// The file made from the domains defined here: genSecNodeFile (domain/peerdomain_config.h).

}  // namespace configrm
