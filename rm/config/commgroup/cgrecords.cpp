// Communication-group records and the topology helpers over them.
#include "rm/config/commgroup/cgrecords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"

namespace configrm {

using namespace talm_rmf;

namespace {
// A null on either side counts as different, even when both are null, so two missing names,
// subnets or addresses do not match each other.
bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool ptp(const NetIfInfo* i) { return i->Variety == 2; }
unsigned countOf(const CGInfo* g) { return g->interfaces ? g->interfaces->count : 0; }
// Does no range check: i must be below countOf(g), which also rules out a group without an array.
NetIfInfo* at(const CGInfo* g, unsigned i) { return g->interfaces->entries[i]; }

// The structure already holds one entry, so capacity 8 adds room for 7 more pointers; capacity
// must be at least 1. The count starts at zero, but the capacity field is left for the caller to
// set. Returns null when memory runs out.
CGNetIfArray* newArray(unsigned capacity) {
  return static_cast<CGNetIfArray*>(
      std::calloc(1, sizeof(CGNetIfArray) + sizeof(NetIfInfo*) * (capacity - 1)));
}

// An address list of `room` elements, none in use.
qk_array_t* newList(unsigned room) {
  auto* l =
      static_cast<qk_array_t*>(std::calloc(1, sizeof(qk_array_t) + sizeof(qk_value_t) * room));
  if (l) l->element_type = QK_CHAR_PTR;
  return l;
}
}  // namespace

// Builds the list in row order, for the whole table or for the rows a selection picks. If it
// throws, the groups read so far are still chained on *out, and the caller has to release them
// with freeCGInfo.
void CommunicationGroupRccp::getCGInfo(CGInfo** out, RMTree* tree, const char* selection) {
  *out = nullptr;
  RMBaseTable* table = tree->openServerTable("/ZOV/CommunicationGroup/Resources", 1);
  RMBaseTable* view = nullptr;
  static const char* const kCols[] = {"Name",        "ResourceHandle", "Sensitivity",
                                      "Period",      "UseBroadcast",   "UseSourceRouting",
                                      "NIMPathName", "NIMParameters",  "Priority"};
  // Tells the handler below whether a selection is open and has to be freed before the tables are
  // closed.
  bool selected = false;
  CGInfo** tail = out;
  try {
    if (selection) view = table->openView(kCols, 9, selection);
    RMBaseTable* src = view ? view : table;
    unsigned rows = src->select();
    selected = true;
    for (unsigned r = 0; r < rows; ++r) {
      auto* g = static_cast<CGInfo*>(std::calloc(1, sizeof(CGInfo)));
      if (!g)
        throw RMOperError("CommunicationGroupRccp::getCGList", __LINE__, __FILE__, "malloc", 0);
      // Declared inside the loop so that each row starts with empty values and no pointer of the
      // previous row is left over.
      RMColumn c[9] = {{"Name", QK_CHAR_PTR, {}},        {"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                       {"Sensitivity", QK_UINT32, {}},   {"Period", QK_UINT32, {}},
                       {"UseBroadcast", QK_UINT32, {}},  {"UseSourceRouting", QK_UINT32, {}},
                       {"NIMPathName", QK_CHAR_PTR, {}}, {"NIMParameters", QK_CHAR_PTR, {}},
                       {"Priority", QK_UINT32, {}}};
      *tail = g;
      // The record is linked before its values are read, so that it stays reachable through *out
      // if getRowValues throws.
      tail = &g->next;
      src->getRowValues(r, c, 9);
      // The strings are taken over without a copy and are later freed by freeCGInfo. The resource
      // handle is different: it is copied into the record, and the column's own value is released
      // right after.
      g->Name = c[0].value.ptr_char;
      if (c[1].value.ptr_rsrc_handle) g->ResourceHandle = *c[1].value.ptr_rsrc_handle;
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &c[1].value);
      g->Sensitivity = c[2].value.val_uint32;
      g->Period = c[3].value.val_uint32;
      g->UseBroadcast = c[4].value.val_uint32;
      g->UseSourceRouting = c[5].value.val_uint32;
      g->NIMPathName = c[6].value.ptr_char;
      g->NIMParameters = c[7].value.ptr_char;
      g->Priority = c[8].value.val_uint32;
    }
    src->freeSelection();
    selected = false;
  } catch (...) {
    // Undoes the steps in reverse order: the selection, then the view made from the table, then
    // the table.
    if (selected) (view ? view : table)->freeSelection();
    if (view) tree->closeTable(view);
    tree->closeTable(table);
    throw;
  }
  if (view) tree->closeTable(view);
  tree->closeTable(table);
}

// Makes a single record that the caller frees with freeCGInfo. The texts are copied, and a null
// text leaves its field null; a null handle leaves the handle zeroed. The record starts with no
// interfaces and no successor.
CGInfo* CommunicationGroupRccp::allocCGInfo(const char* name, unsigned changeState,
                                            const qk_resource_handle_t* handle,
                                            unsigned sensitivity, unsigned period,
                                            unsigned useBroadcast, unsigned useSourceRouting,
                                            const char* nimPathName, const char* nimParameters,
                                            unsigned priority) {
  const char* fn = "CommunicationGroup::allocCGInfo";
  auto* g = static_cast<CGInfo*>(std::calloc(1, sizeof(CGInfo)));
  if (!g) throw RMOperError(fn, __LINE__, __FILE__, "malloc", errno);
  for (auto [field, text] : {std::pair{&g->Name, name}, std::pair{&g->NIMPathName, nimPathName},
                             std::pair{&g->NIMParameters, nimParameters}}) {
    if (text && !(*field = strdup(text))) {
      // Saved first, because the clean-up may change errno. freeCGInfo can take the half-filled
      // record, as calloc left the fields not yet reached at null.
      int err = errno;
      freeCGInfo(g);
      throw RMOperError(fn, __LINE__, __FILE__, "strdup", err);
    }
  }
  if (handle) g->ResourceHandle = *handle;
  g->changeState = changeState;
  g->Sensitivity = sensitivity;
  g->Period = period;
  g->UseBroadcast = useBroadcast;
  g->UseSourceRouting = useSourceRouting;
  g->Priority = priority;
  return g;
}

// Frees the records, their texts and their interface arrays, but not the interfaces the entries
// point to; those belong to another list, such as the one setNetIfListToCGInfo fills. A null list
// is accepted.
void CommunicationGroupRccp::freeCGInfo(CGInfo* list) {
  while (list) {
    CGInfo* next = list->next;
    std::free(list->Name);
    std::free(list->NIMPathName);
    std::free(list->NIMParameters);
    std::free(list->interfaces);
    std::free(list);
    list = next;
  }
}

// Returns 1 if the interface fits the group, 0 if nothing connects the two, and -1 if it cannot
// join. An empty group gives 0 for either kind of interface.
int CommunicationGroupRccp::matchNetIfToCGList(const CGInfo* group, const NetIfInfo* ifc) {
  unsigned n = countOf(group);
  if (n == 0) return 0;
  if (ptp(ifc)) {
    if (n != 1) return -1;
    const NetIfInfo* m = at(group, 0);
    // A ptp interface fits only a group whose single member is its other end: a member on node 1
    // from A to B accepts one on node 2 from B to A. Every other non-empty group answers -1.
    bool mirrors = ptp(m) && m->DstAddress && m->nodeId != ifc->nodeId && ifc->DstAddress &&
                   same(ifc->IPAddress, m->DstAddress) && same(ifc->DstAddress, m->IPAddress);
    return mirrors ? 1 : -1;
  }
  bool subnet = false;
  for (unsigned i = 0; i < n; ++i) {
    const NetIfInfo* m = at(group, i);
    // A group takes one interface per node, and this outweighs a matching subnet. The loop
    // therefore does not stop at the first match: with members S1 on node 1 and S2 on node 2, an
    // S1 interface of node 2 still gets -1.
    if (m->nodeId == ifc->nodeId) return -1;
    if (!ptp(m) && same(m->Subnet, ifc->Subnet)) subnet = true;
  }
  return subnet ? 1 : 0;
}

// Counts pairs of interfaces, not nodes: a node with two interfaces in a and one in b adds 2. An
// empty group gives -1, which keeps it apart from 0, two groups with no node in common.
int CommunicationGroupRccp::computeNodeIntersection(const CGInfo* a, const CGInfo* b) {
  if (countOf(a) == 0 || countOf(b) == 0) return -1;
  int pairs = 0;
  for (unsigned i = 0; i < countOf(a); ++i)
    for (unsigned j = 0; j < countOf(b); ++j)
      if (at(a, i)->nodeId == at(b, j)->nodeId) ++pairs;
  return pairs;
}

// Checks that the non-empty groups hang together through shared nodes, by spreading a mark from
// the first of them. The marks stay in changeState afterwards.
void CommunicationGroupRccp::checkCGsForPartition(CGInfo* list) {
  if (!list) return;
  bool first = true;
  for (CGInfo* g = list; g; g = g->next) {
    // Empty groups are marked at once so that they do not count as cut off. They pass no mark on,
    // because their intersection is -1. Marks left from an earlier call are cleared on the other
    // groups.
    bool mark = countOf(g) == 0 || (first && countOf(g) > 0);
    if (countOf(g) > 0) first = false;
    g->changeState = mark ? (g->changeState | kCGMarked) : (g->changeState & ~kCGMarked);
  }
  for (;;) {
    bool markedAny = false, all = true;
    for (CGInfo* g = list; g; g = g->next) {
      if (g->changeState & kCGMarked) continue;
      for (CGInfo* m = list; m; m = m->next)
        if ((m->changeState & kCGMarked) && computeNodeIntersection(g, m) > 0) {
          // A new mark already counts for the groups that follow in the same pass; earlier ones
          // wait for the next. With G1 {n1, n2}, G2 {n3} and G3 {n2, n3}, the first pass reaches
          // G3 and the second G2.
          g->changeState |= kCGMarked;
          markedAny = true;
          break;
        }
      if (!(g->changeState & kCGMarked)) all = false;
    }
    if (all) return;
    if (!markedAny)
      CFDException("CommunicationGroupRccp::checkCGsForPartition", __LINE__, __FILE__,
                   CFD_E_PARTITION, CFDMSG_2632_057);
  }
}

// Appends the interface to the group named by its CommGroup, without looking for duplicates. The
// array keeps the pointer, not a copy, so the interface must live as long as the group uses it.
void CommunicationGroupRccp::addNetIfToCGList(CGInfo* list, NetIfInfo* ifc) {
  CGInfo* g = list;
  while (g && !same(g->Name, ifc->CommGroup)) g = g->next;
  // An interface whose CommGroup is null or names no group in the list is ignored without an
  // error.
  if (!g) return;
  if (!g->interfaces) {
    g->interfaces = newArray(8);
    if (!g->interfaces)
      throw RMOperError("CommunicationGroup::addSubnetToCGInfo", __LINE__, __FILE__, "realloc",
                        errno);
    g->interfaces->capacity = 8;
  } else if (g->interfaces->count == g->interfaces->capacity) {
    unsigned cap = g->interfaces->capacity * 2;
    // The result goes into a separate variable because a failed realloc leaves the old array
    // valid, and the group must keep it. The capacity doubles: 8, 16, 32.
    auto* a = static_cast<CGNetIfArray*>(
        std::realloc(g->interfaces, sizeof(CGNetIfArray) + sizeof(NetIfInfo*) * (cap - 1)));
    if (!a)
      throw RMOperError("CommunicationGroup::addSubnetToCGInfo", __LINE__, __FILE__, "realloc",
                        errno);
    a->capacity = cap;
    g->interfaces = a;
  }
  g->interfaces->entries[g->interfaces->count++] = ifc;
}

void CommunicationGroupRccp::removeNetIfFromCGList(CGInfo* list, const NetIfInfo* ifc) {
  CGInfo* g = list;
  while (g && !same(g->Name, ifc->CommGroup)) g = g->next;
  if (!g || !g->interfaces) return;
  CGNetIfArray* a = g->interfaces;
  for (unsigned i = 0; i < a->count; ++i) {
    // The entry is recognised by node and name, not by pointer, so ifc may be another copy of the
    // same interface. Only the first match is removed, and the interface itself is not freed.
    if (a->entries[i]->nodeId != ifc->nodeId || !same(a->entries[i]->Name, ifc->Name)) continue;
    // Closes the gap and keeps the order: removing entry 1 of 5 moves three pointers down.
    std::memmove(&a->entries[i], &a->entries[i + 1], sizeof(NetIfInfo*) * (a->count - i - 1));
    a->entries[--a->count] = nullptr;
    // An emptied array is given up, so the group is back to the null state in which
    // addNetIfToCGList allocates a fresh one.
    if (a->count == 0) {
      std::free(a);
      g->interfaces = nullptr;
    }
    return;
  }
}

// Reads the interfaces of each group from the tree and chains them all onto *owned. The groups
// only point into that chain, so it must outlive them, and the caller must set *owned, to null if
// empty, before the call.
void CommunicationGroupRccp::setNetIfListToCGInfo(CGInfo* list, RMTree* tree, NetIfInfo** owned) {
  for (CGInfo* g = list; g; g = g->next) {
    std::string sel = std::string("CommGroup==\"") + (g->Name ? g->Name : "") + "\"";
    NetIfInfo* ifs = nullptr;
    NetworkInterfaceRccp::getNetIfInfo(&ifs, tree, sel.c_str());
    if (!ifs) {
      std::free(g->interfaces);
      g->interfaces = nullptr;
      continue;
    }
    NetIfInfo* last = ifs;
    for (NetIfInfo* i = ifs; i; i = i->next) {
      addNetIfToCGList(list, i);
      last = i;
    }
    // Puts the whole chain of this group in front of what was collected before; last is its final
    // element after the loop.
    last->next = *owned;
    *owned = ifs;
  }
}

unsigned CommunicationGroupRccp::getNumNetIfInCGList(const CGInfo* group) { return countOf(group); }

// The index is signed, and a negative one or one past the end gives null instead of an entry.
NetIfInfo* CommunicationGroupRccp::getNetIfFromCGList(const CGInfo* group, int i) {
  if (!group->interfaces || i < 0 || unsigned(i) >= group->interfaces->count) return nullptr;
  return at(group, unsigned(i));
}

// One interface without the kHbShared flag is enough for 1; an empty group gives 0.
int CommunicationGroupRccp::hasValidNetIfInCG(const CGInfo* group) {
  for (unsigned i = 0; i < countOf(group); ++i)
    if (!(at(group, i)->HeartbeatActive & kHbShared)) return 1;
  return 0;
}

// Collects one interface per distinct subnet, followed by every ptp interface. Members on S1, S2,
// S1 and one ptp give three entries: the first S1, S2 and the ptp one. The entries are borrowed
// from the group, and the caller frees only the array, with freeSubnetList.
void CommunicationGroupRccp::getSubnetsInCG(const CGInfo* group, uint64_t nodeId,
                                            NetIfInfo*** subnets, unsigned* count, int* ownIndex) {
  *subnets = nullptr;
  *count = 0;
  *ownIndex = -1;
  unsigned n = countOf(group);
  if (n == 0) return;
  // Two ptp interfaces that are each other's ends yield no entries at all: the array stays null
  // and the count 0.
  if (n == 2) {
    const NetIfInfo* a = at(group, 0);
    const NetIfInfo* b = at(group, 1);
    if (ptp(a) && ptp(b) && a->DstAddress && b->DstAddress && same(a->IPAddress, b->DstAddress) &&
        same(b->IPAddress, a->DstAddress))
      return;
  }
  unsigned room = 8, used = 0;
  auto** out = static_cast<NetIfInfo**>(std::malloc(sizeof(NetIfInfo*) * room));
  // Captures by reference, so that a grown array replaces out for the code below too. ownIndex is
  // set only by interfaces taken here, and a later one of the same node replaces an earlier.
  auto take = [&](NetIfInfo* i) {
    if (used == room) {
      room *= 2;
      auto** grown = static_cast<NetIfInfo**>(std::realloc(out, sizeof(NetIfInfo*) * room));
      if (!grown) {
        std::free(out);
        throw RMOperError("CommunicationGroup::getSubnetsInCG", __LINE__, __FILE__, "realloc",
                          errno);
      }
      out = grown;
    }
    if (i->nodeId == nodeId) *ownIndex = int(used);
    out[used++] = i;
  };
  if (!out)
    throw RMOperError("CommunicationGroup::getSubnetsInCG", __LINE__, __FILE__, "realloc", errno);
  for (unsigned i = 0; i < n; ++i) {
    NetIfInfo* m = at(group, i);
    if (ptp(m)) continue;
    bool known = false;
    for (unsigned k = 0; k < used && !known; ++k) known = same(out[k]->Subnet, m->Subnet);
    if (!known) take(m);
  }
  for (unsigned i = 0; i < n; ++i)
    if (ptp(at(group, i))) take(at(group, i));
  *subnets = out;
  *count = used;
}

void CommunicationGroupRccp::freeSubnetList(NetIfInfo** subnets) { std::free(subnets); }

// Returns copies of the addresses, to be released with freeIPAddrList, or null if none was found,
// since the list is made only when the first address is added.
void CommunicationGroupRccp::getIPAddrsInSubnet(const CGInfo* group, const NetIfInfo* ifc,
                                                unsigned max, qk_array_t** out) {
  const char* fn = "CommunicationGroup::getIPAddrsInSubnet";
  *out = nullptr;
  unsigned n = countOf(group);
  if (n == 0) return;
  qk_array_t* list = nullptr;
  unsigned room = 0;
  auto add = [&](const char* address) {
    if (!list || list->count == room) {
      unsigned next = room ? room * 2 : 8;
      qk_array_t* grown = newList(next);
      if (!grown) {
        freeIPAddrList(list);
        throw RMOperError(fn, __LINE__, __FILE__, "realloc", errno);
      }
      if (list) {
        std::memcpy(grown->elements, list->elements, sizeof(qk_value_t) * list->count);
        grown->count = list->count;
        // Only the old block is freed. Its strings now belong to the grown list, so freeIPAddrList
        // would be wrong here.
        std::free(list);
      }
      list = grown;
      room = next;
    }
    char* copy = strdup(address ? address : "");
    if (!copy) {
      freeIPAddrList(list);
      throw RMOperError(fn, __LINE__, __FILE__, "strdup", errno);
    }
    // The count goes up only once the copy exists, so freeIPAddrList can release the list at any
    // point of a failure.
    list->elements[list->count++].ptr_char = copy;
  };
  if (ptp(ifc)) {
    for (unsigned i = 0; i < n; ++i)
      if (at(group, i) == ifc) {
        add(ifc->IPAddress);
        break;
      }
  } else {
    for (unsigned i = 0; i < n && (!list || list->count < max); ++i)
      if (same(at(group, i)->Subnet, ifc->Subnet)) add(at(group, i)->IPAddress);
  }
  *out = list;
}

// Takes the first interface of the node in the group and returns its address in a list of one
// element. *out stays null if the node has no interface there.
void CommunicationGroupRccp::getLclIpAddrInCG(const CGInfo* group, uint64_t nodeId,
                                              qk_array_t** out) {
  *out = nullptr;
  for (unsigned i = 0; i < countOf(group); ++i) {
    if (at(group, i)->nodeId != nodeId) continue;
    qk_array_t* l = newList(1);
    if (!l)
      throw RMOperError("CommunicationGroup::getLclIpAddrInCG", __LINE__, __FILE__, "malloc",
                        errno);
    char* copy = strdup(at(group, i)->IPAddress ? at(group, i)->IPAddress : "");
    if (!copy) {
      int err = errno;
      std::free(l);
      throw RMOperError("CommunicationGroup::getLclIpAddrInCG", __LINE__, __FILE__, "strdup", err);
    }
    l->elements[0].ptr_char = copy;
    l->count = 1;
    *out = l;
    return;
  }
}

// Frees the strings up to count and then the list. Accepting null matters to getIPAddrsInSubnet,
// whose very first allocation may fail before a list exists.
void CommunicationGroupRccp::freeIPAddrList(qk_array_t* list) {
  if (!list) return;
  for (uint32_t i = 0; i < list->count; ++i) std::free(list->elements[i].ptr_char);
  std::free(list);
}

}  // namespace configrm
