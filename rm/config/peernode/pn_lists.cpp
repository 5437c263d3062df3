// The node table in the shapes the daemon reads it: node lists with the attributes asked for,
// and the node-id map (sorted by node id, binary search).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rmf/base/cexception.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {
const char* kResourcesPath = "/ZOV/PeerNode/Resources";

// The node class's own table when `tree` is its tree (not closed afterwards), else the table of
// `tree` opened here (*opened set).
RMBaseTable* nodeTable(RMTree* tree, bool* opened) {
  *opened = false;
  // The comparison of trees keeps rows of another tree from being answered out of the class's
  // table. The borrowed table stays open after use, since *opened is still false and getNodeList
  // closes only what was opened here.
  if (pPeerNodeRccp && pPeerNodeRccp->getResourceTable() &&
      tree == pPeerNodeRccp->getRmcp()->getTree())
    return pPeerNodeRccp->getResourceTable();
  // *opened turns true only after the open has succeeded, so a throw here leaves getNodeList with
  // nothing to close.
  RMBaseTable* t = tree->openServerTable(kResourcesPath, 1);
  *opened = true;
  return t;
}

void freeValue(qk_data_type_t type, qk_value_t& v) { cu_free_value_1(type, &v); }
}  // namespace

// Reads the table in one pass, moving each row's values into a NodeEntry, then closes the table
// and attaches the interfaces if they were asked for. The caller owns the result and releases it
// with freeNodeList. With a selection the rows come from a view, without one from the table
// itself. An empty result is a list with count 0, not null.
NodeList* PeerNodeRccp::getNodeList(unsigned what, RMTree* tree, const char* selection) {
  const char* fn = "PeerNodeRccp::getNodeList";
  struct Col {
    unsigned bit;
    const char* name;
    qk_data_type_t type;
  };
  static const Col kCols[] = {{kNLName, "Name", QK_CHAR_PTR},
                              {kNLNodeNumber, "NodeList", QK_UINT32_ARRAY},
                              {kNLPublicKey, "PublicKey", QK_BINARY_PTR},
                              {kNLVersion, "TALMVersion", QK_CHAR_PTR},
                              {kNLNodeNames, "NodeNames", QK_CHAR_PTR_ARRAY},
                              {kNLHandle, "ResourceHandle", QK_RSRC_HANDLE_PTR}};
  // names, cols and bits run in parallel: entry i of each describes the same column. NodeIDs is
  // always read, because the interfaces are matched by node id; its bit is 0, which no entry of
  // kCols uses.
  std::vector<const char*> names{"NodeIDs"};
  std::vector<RMColumn> cols{{"NodeIDs", QK_UINT64_ARRAY, {}}};
  std::vector<unsigned> bits{0};
  for (const Col& c : kCols)
    if (what & c.bit) {
      names.push_back(c.name);
      cols.push_back({c.name, c.type, {}});
      bits.push_back(c.bit);
    }
  bool opened = false;
  RMBaseTable* table = nullptr;
  RMBaseTable* view = nullptr;
  bool selected = false;
  NodeList* list = nullptr;
  NetIfInfo* ifs = nullptr;
  try {
    table = nodeTable(tree, &opened);
    if (selection) view = table->openView(names.data(), unsigned(names.size()), selection);
    RMBaseTable* src = view ? view : table;
    unsigned n = src->select();
    selected = true;
    // Header and entries share one block, with the entries starting right behind the header, so a
    // single free releases both. Strings and arrays inside the entries are separate allocations.
    list = static_cast<NodeList*>(std::malloc(sizeof(NodeList) + sizeof(NodeEntry) * n));
    if (!list) throw RMOperError(fn, __LINE__, __FILE__, "malloc", errno);
    // count grows only after a row is complete, so freeNodeList in the catch block never looks at
    // entries that have not been filled.
    list->count = 0;
    list->allocated = n;
    list->entries = reinterpret_cast<NodeEntry*>(list + 1);
    for (unsigned r = 0; r < n; ++r) {
      for (RMColumn& c : cols) c.value = qk_value_t{};
      src->getRowValues(r, cols.data(), unsigned(cols.size()));
      NodeEntry& e = list->entries[r];
      std::memset(&e, 0, sizeof e);
      for (size_t i = 0; i < cols.size(); ++i) {
        qk_value_t& v = cols[i].value;
        switch (bits[i]) {
          case 0:
            e.nodeId = cls::firstElement(v.ptr_array);
            freeValue(cols[i].type, v);
            break;
          case kNLName:
            // A non-empty string moves to the entry, and clearing the pointer keeps the freeValue
            // below from releasing it. An empty string is freed and the entry's name stays null
            // from the memset.
            if (v.ptr_char && *v.ptr_char) e.name = v.ptr_char, v.ptr_char = nullptr;
            freeValue(cols[i].type, v);
            break;
          case kNLNodeNumber:
            e.nodeNumber = uint32_t(cls::firstElement(v.ptr_array));
            freeValue(cols[i].type, v);
            break;
          case kNLPublicKey:
            if (v.ptr_binary && v.ptr_binary->length) e.publicKey = v.ptr_binary, v.ptr = nullptr;
            freeValue(cols[i].type, v);
            break;
          case kNLVersion:
            if (v.ptr_char && *v.ptr_char) e.version = v.ptr_char, v.ptr_char = nullptr;
            freeValue(cols[i].type, v);
            break;
          case kNLNodeNames:
            e.nodeNames = v.ptr_array;
            v.ptr_array = nullptr;
            break;
          case kNLHandle:
            // The handle is copied by value into the entry, so the column's own copy can be freed
            // at once.
            if (v.ptr_rsrc_handle) e.handle = *v.ptr_rsrc_handle;
            freeValue(cols[i].type, v);
            break;
        }
      }
      // The row's values are the entry's now or freed: none is left for the clean-up below.
      for (RMColumn& c : cols) c.value = qk_value_t{};
      ++list->count;
    }
    src->freeSelection();
    selected = false;
    // Each pointer is cleared after its close, so an exception raised later, while the interfaces
    // are read, does not close the same table twice.
    if (view) tree->closeTable(view);
    view = nullptr;
    if (opened) tree->closeTable(table);
    table = nullptr;
    if (what & kNLInterfaces) {
      NetworkInterfaceRccp::getNetIfInfo(&ifs, tree, nullptr);
      while (ifs) {
        // The element is unlinked first, so freeing an unmatched one cannot reach the rest of the
        // chain, and the catch block frees only what is still in ifs.
        NetIfInfo* i = ifs;
        ifs = i->next;
        i->next = nullptr;
        NodeEntry* owner = nullptr;
        for (unsigned k = 0; k < list->count && !owner; ++k)
          if (list->entries[k].nodeId == i->nodeId) owner = &list->entries[k];
        if (owner) {
          // Putting each element at the head reverses the order: interfaces a, b of one node end
          // up as b, a.
          i->next = owner->interfaces;
          owner->interfaces = i;
        } else {
          NetworkInterfaceRccp::freeNetIfInfo(i);
        }
      }
    }
    return list;
  } catch (...) {
    // Frees the values of a row that was interrupted; for finished rows they were reset to zero.
    // The selection must go before the table or view it belongs to is closed.
    for (RMColumn& c : cols) freeValue(c.type, c.value);
    NetworkInterfaceRccp::freeNetIfInfo(ifs);
    if (selected) (view ? view : table)->freeSelection();
    if (view) tree->closeTable(view);
    if (opened && table) tree->closeTable(table);
    freeNodeList(list);
    throw;
  }
}

NodeList* PeerNodeRccp::getNodeList(unsigned what, RMTree* tree, uint64_t nodeId) {
  char sel[64];
  std::snprintf(sel, sizeof sel, "NodeIDs|<0x%" PRIx64, nodeId);
  return getNodeList(what, tree, sel);
}

NodeList* PeerNodeRcp::getNodeList(unsigned what, RMTree* tree) {
  char sel[64];
  std::snprintf(sel, sizeof sel, "NodeIDs |< {0x%" PRIx64 "}", nodeId_);
  // The interface bit is masked out because the class method would read the interfaces of all
  // nodes. Here the same selection string limits that read to this node, and the result goes
  // straight into the first entry.
  NodeList* list = PeerNodeRccp::getNodeList(what & ~unsigned(kNLInterfaces), tree, sel);
  try {
    if (list->count > 0)
      NetworkInterfaceRccp::getNetIfInfo(&list->entries[0].interfaces, tree, sel);
  } catch (...) {
    PeerNodeRccp::freeNodeList(list);
    throw;
  }
  return list;
}

void PeerNodeRccp::freeNodeList(NodeList* list) {
  if (!list) return;
  for (unsigned i = 0; i < list->count; ++i) {
    NodeEntry& e = list->entries[i];
    std::free(e.name);
    qk_value_t v{};
    v.ptr_binary = e.publicKey;
    cu_free_value_1(QK_BINARY_PTR, &v);
    std::free(e.version);
    v.ptr_array = e.nodeNames;
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
    NetworkInterfaceRccp::freeNetIfInfo(e.interfaces);
  }
  std::free(list);
}

// ---- node-id map --------------------------------------------------------------------------------
void PeerNodeRccp::getNodeIdMap(RMTree* tree, unsigned extra, NodeIdMap** out, unsigned withNames) {
  *out = nullptr;
  RMBaseTable* table = tree->openServerTable(kResourcesPath, 1);
  NodeIdMap* map = nullptr;
  try {
    unsigned n = 0;
    // A failed select counts as an empty table, so the caller still gets a map with room for
    // `extra` entries.
    try {
      n = table->select();
      table->freeSelection();
    } catch (...) {
      n = 0;
    }
    unsigned capacity = n + extra;
    // With no rows and no extra room there is no map: *out stays null, which the look-ups,
    // rmNodeIdMapEntry and freeNodeIdMap accept.
    if (capacity == 0) {
      tree->closeTable(table);
      return;
    }
    map = static_cast<NodeIdMap*>(
        std::calloc(1, sizeof(NodeIdMap) + sizeof(NodeIdMapEntry) * capacity));
    if (!map) throw RMOperError("PeerNodeRccp::getNodeIdMap", __LINE__, __FILE__, "malloc", 0);
    map->capacity = capacity;
    map->entries = reinterpret_cast<NodeIdMapEntry*>(map + 1);
    if (n > 0) {
      table->select();
      try {
        for (unsigned r = 0; r < n; ++r) {
          // Name comes last so that it can be left out by reading two columns instead of three.
          // Only withNames == 1 puts the names into the map.
          RMColumn cols[3] = {{"NodeList", QK_UINT32_ARRAY, {}},
                              {"NodeIDs", QK_UINT64_ARRAY, {}},
                              {"Name", QK_CHAR_PTR, {}}};
          table->getRowValues(r, cols, withNames ? 3 : 2);
          qk_array_t* numbers = cols[0].value.ptr_array;
          qk_array_t* ids = cols[1].value.ptr_array;
          // Rows lacking a node number or a node id get no entry, so count can end below capacity.
          if (numbers && numbers->count && ids && ids->count)
            insNodeIdMapEntry(map, cls::firstElement(ids), unsigned(cls::firstElement(numbers)),
                              withNames == 1 ? cols[2].value.ptr_char : nullptr);
          for (RMColumn& c : cols) freeValue(c.type, c.value);
        }
      } catch (...) {
        table->freeSelection();
        throw;
      }
      table->freeSelection();
    }
    tree->closeTable(table);
    *out = map;
  } catch (...) {
    tree->closeTable(table);
    freeNodeIdMap(map);
    throw;
  }
}

void PeerNodeRccp::freeNodeIdMap(NodeIdMap* map) {
  if (!map) return;
  for (unsigned i = 0; i < map->count; ++i) std::free(map->entries[i].nodeName);
  std::free(map);
}

// Keeps the entries sorted by node id, as findEntry's binary search requires. The map never grows:
// -1 means it is null, full, or the name could not be copied.
int PeerNodeRccp::insNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId, unsigned nodeNumber,
                                    const char* name) {
  if (!map || map->count == map->capacity) return -1;
  int lo = 0, hi = int(map->count) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (map->entries[mid].nodeId > nodeId)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  // The search ends behind the last id that is not greater. Inserting 20 into 10, 20, 20, 30
  // leaves hi at 2, so the entry goes to index 3. In an empty map hi is -1 and the index 0.
  unsigned at = unsigned(hi + 1);
  char* copy = nullptr;
  // The name is copied before anything moves, so a failed copy leaves the map as it was.
  if (name && !(copy = strdup(name))) return -1;
  std::memmove(&map->entries[at + 1], &map->entries[at],
               sizeof(NodeIdMapEntry) * (map->count - at));
  map->entries[at] = {nodeId, nodeNumber, copy};
  ++map->count;
  return 0;
}

namespace {
// Among equal ids the one the search meets first is returned, not necessarily the lowest index.
int findEntry(const NodeIdMap* map, uint64_t nodeId) {
  if (!map) return -1;
  int lo = 0, hi = int(map->count) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (map->entries[mid].nodeId == nodeId) return mid;
    if (map->entries[mid].nodeId > nodeId)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}
}  // namespace

void PeerNodeRccp::rmNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId) {
  int at = findEntry(map, nodeId);
  if (at < 0) return;
  std::free(map->entries[at].nodeName);
  // Closes the gap and keeps the order; removing index 0 of 3 moves 2 entries. Capacity is
  // unchanged, so the slot can be used again.
  std::memmove(&map->entries[at], &map->entries[at + 1],
               sizeof(NodeIdMapEntry) * (map->count - unsigned(at) - 1));
  --map->count;
}

int PeerNodeRccp::lookupNodeNumber(const NodeIdMap* map, uint64_t nodeId) {
  int at = findEntry(map, nodeId);
  return at < 0 ? -1 : int(map->entries[at].nodeNumber);
}

// The string belongs to the map and lives until its entry is removed or the map freed. Null means
// either an unknown id or an entry without a name.
const char* PeerNodeRccp::lookupNodeName(const NodeIdMap* map, uint64_t nodeId) {
  int at = findEntry(map, nodeId);
  return at < 0 ? nullptr : map->entries[at].nodeName;
}

}  // namespace configrm
