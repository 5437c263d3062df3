#include "rm/config/engine/files/cfd_nodeinfo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_addrbook.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using talm_rmf::RMOperError;

namespace {
const char* kFn = "genSecNodeFile";
const char* kNodeFile = "/var/qk/cfg/qksec.nodeinfo";
const char* kNodeTmp = "/var/qk/cfg/qksec.nodeinfo.tmp";

std::string hexId(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, " 0x%016" PRIx64, id);
  return buf;
}
}  // namespace

std::string formatSecNodeFile(std::vector<NodeInfoDomain> domains, uint64_t localNodeId) {
  std::stable_sort(
      domains.begin(), domains.end(),
      [](const NodeInfoDomain& a, const NodeInfoDomain& b) { return a.version > b.version; });
  std::string out;
  for (size_t d = 0; d < domains.size(); ++d) {
    for (NodeInfoNode& n : domains[d].nodes) {
      if (n.nodeId == 0) continue;
      out += n.nodeId == localNodeId ? "NODE:\n    NAME: LOCALHOST " : "NODE:\n    NAME: ";
      for (const std::string& name : n.names) out += " " + name;
      out += hexId(n.nodeId);
      out += "\n    ADDRESS:";
      for (const std::string& a : n.addresses) out += " " + a;
      out += hexId(n.nodeId);
      out += "\n    CLUSTER: " + domains[d].name;
      for (size_t later = d + 1; later < domains.size(); ++later)
        for (NodeInfoNode& m : domains[later].nodes)
          if (m.nodeId == n.nodeId) {
            out += " " + domains[later].name;
            m.nodeId = 0;  // written once, under the first domain that has it
            break;
          }
      out += "\n\n";
    }
  }
  return out;
}

void writeSecNodeFile(const std::string& content) {
  std::string tmp = qk::path(kNodeTmp), file = qk::path(kNodeFile);
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) throw RMOperError(kFn, __LINE__, __FILE__, "fopen", errno);
  auto fail = [&](const char* call, int err) {
    std::fclose(f);
    ::unlink(tmp.c_str());
    throw RMOperError(kFn, __LINE__, __FILE__, call, err);
  };
  if (!content.empty() && std::fputs(content.c_str(), f) == EOF) fail("fputs", errno);
  if (std::fflush(f) != 0) fail("fflush", errno);
  if (::fdatasync(fileno(f)) != 0) fail("fdatasync", errno);
  if (std::fclose(f) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw RMOperError(kFn, __LINE__, __FILE__, "fclose", err);
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw RMOperError(kFn, __LINE__, __FILE__, "rename", err);
  }
}

void genSecNodeFile(PeerDomainRccp* rccp) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(410);
  std::vector<NodeInfoDomain> domains;
  std::vector<std::pair<std::string, std::vector<qk::prm::NodeLine>>> books;
  std::vector<PeerDomainRcp*> rcps;
  rccp->enumerateRcps(
      [](talm_rmf::RMRcp* r, void* arg) {
        static_cast<std::vector<PeerDomainRcp*>*>(arg)->push_back(static_cast<PeerDomainRcp*>(r));
        return 1;
      },
      &rcps);
  try {
    for (PeerDomainRcp* r : rcps) {
      NodeInfoDomain d;
      d.name = r->getName();
      // A domain whose configuration cannot be read is listed without nodes rather than
      // leaving every other domain's nodes out of the file.
      talm_rmf::RMVerUpd* u = nullptr;
      try {
        u = r->getVerUpd();
      } catch (...) {
        domains.push_back(std::move(d));
        continue;
      }
      NodeList* list = nullptr;
      try {
        d.version = u->getCommittedVersion() & 0xFFFFFFFFull;
        list = PeerNodeRccp::getNodeList(kNLNodeNumber | kNLInterfaces | kNLNodeNames, u->getTree(),
                                         nullptr);
        books.emplace_back(r->domainId(), addressBookOf(list, r->getQORPort()));
        for (unsigned i = 0; i < list->count; ++i) {
          const NodeEntry& e = list->entries[i];
          NodeInfoNode n;
          n.nodeId = e.nodeId;
          for (uint32_t k = 0; e.nodeNames && k < e.nodeNames->count; ++k)
            if (e.nodeNames->elements[k].ptr_char)
              n.names.push_back(e.nodeNames->elements[k].ptr_char);
          for (const NetIfInfo* ni = e.interfaces; ni; ni = ni->next)
            if (ni->IPAddress) n.addresses.push_back(ni->IPAddress);
          d.nodes.push_back(std::move(n));
        }
      } catch (...) {
        d.nodes.clear();
      }
      PeerNodeRccp::freeNodeList(list);
      r->relVerUpd();
      domains.push_back(std::move(d));
    }
    writeSecNodeFile(formatSecNodeFile(domains, rccp->getRmcp()->getNodeId()));
    // The peer address books follow the same nodes and interfaces.
    for (const auto& [id, book] : books) writeAddressBook(id, book);
  } catch (...) {
    if (pTrace && pTrace->isOn(1)) pTrace->recordId(412);
    throw;
  }
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(411);
}

}  // namespace configrm
