// The communication groups as interfaces change: an interface joins the first group it fits or
// a new automatic group, a new group that proves to be a network an earlier group covers is
// folded into it, and automatic groups left empty go.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rmf/base/cexception.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/topology/cfd_topology.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using namespace talm_rmf;

namespace {
const char* kFn = "PeerDomainRccp::updateTopologyConfig";

// The number of an automatic group name "CG<n>", else 0.
unsigned automaticNumber(const char* name) {
  if (!cg::isReservedName(name) || !name[2]) return 0;
  char* end = nullptr;
  unsigned long n = std::strtoul(name + 2, &end, 10);
  return n < 100000 ? unsigned(n) : 0;
}

const char* nameOf(const CGInfo* g) { return g->Name ? g->Name : ""; }
}  // namespace

void setNetIfText(char** field, const char* text) {
  char* copy = nullptr;
  if (text) {
    copy = strdup(text);
    if (!copy) throw RMOperError(kFn, __LINE__, __FILE__, "strdup", errno);
  }
  std::free(*field);
  *field = copy;
}

void mergeConnectedNewGroups(CGInfo** groups, std::vector<CGInfo*>& made,
                             const GroupsConnectedFn& connected) {
  for (CGInfo*& fresh : made) {
    if (!fresh) continue;
    for (CGInfo** at = groups; *at && *at != fresh; at = &(*at)->next) {
      CGInfo* earlier = *at;
      int shared = CommunicationGroupRccp::computeNodeIntersection(fresh, earlier);
      if (pTrace && pTrace->isOn(1))
        pTrace->recordPrintf("nodes of both %s and %s: %d\n", nameOf(fresh), nameOf(earlier),
                             shared);
      // Groups that share a node are two networks there; an empty one is no network.
      if (shared != 0) continue;
      int one = connected(fresh, earlier);
      if (pTrace && pTrace->isOn(1))
        pTrace->recordPrintf("%s and %s one network: %d\n", nameOf(fresh), nameOf(earlier), one);
      if (!one) continue;
      CGInfo** link = groups;
      while (*link != fresh) link = &(*link)->next;
      *link = fresh->next;
      fresh->next = nullptr;
      CGInfo* gone = fresh;
      fresh = nullptr;
      try {
        for (uint32_t i = 0; gone->interfaces && i < gone->interfaces->count; ++i) {
          NetIfInfo* n = gone->interfaces->entries[i];
          if (!n) continue;
          char* copy = strdup(nameOf(earlier));
          if (!copy) throw RMOperError(kFn, __LINE__, __FILE__, "strdup", 0);
          std::free(n->CommGroup);
          n->CommGroup = copy;
          CommunicationGroupRccp::addNetIfToCGList(earlier, n);
        }
      } catch (...) {
        CommunicationGroupRccp::freeCGInfo(gone);
        throw;
      }
      CommunicationGroupRccp::freeCGInfo(gone);
      break;
    }
  }
}

void dropEmptyAutomaticGroups(CGInfo** groups) {
  for (CGInfo** at = groups; *at;) {
    CGInfo* g = *at;
    bool keep = (g->changeState & (2 | kCGNamedByIdle)) != 0 ||
                CommunicationGroupRccp::getNumNetIfInCGList(g) > 0 || !cg::isReservedName(g->Name);
    if (keep) {
      at = &g->next;
      continue;
    }
    if (g->changeState & 1) {
      *at = g->next;
      g->next = nullptr;
      CommunicationGroupRccp::freeCGInfo(g);
      continue;
    }
    g->changeState |= 2;
    at = &g->next;
  }
}

CGInfo* joinOrMakeGroup(CGInfo** groups, NetIfInfo* n, std::vector<CGInfo*>& made) {
  CGInfo* home = nullptr;
  unsigned highest = 0;
  CGInfo** tail = groups;
  for (; *tail; tail = &(*tail)->next) {
    if (!home && CommunicationGroupRccp::matchNetIfToCGList(*tail, n) == 1) home = *tail;
    highest = std::max(highest, automaticNumber((*tail)->Name));
  }
  // A new group goes at the end of the list, where later interfaces can join it too.
  if (!home) {
    std::string name = "CG" + std::to_string(highest + 1);
    home = CommunicationGroupRccp::allocCGInfo(name.c_str(), 1, nullptr, 4, 1, 1, 1, nullptr,
                                               nullptr, 1);
    *tail = home;
    made.push_back(home);
  }
  setNetIfText(&n->CommGroup, home->Name);
  CommunicationGroupRccp::addNetIfToCGList(home, n);
  return home;
}

}  // namespace configrm
