// What a configuration update of the node class does on this node: the node change list and
// qord's domain definition table, the node count, mixed versions, quorum and the tie-breaker
// switch, and the end of a change of the domain's active version.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_thl.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {
// The node's key, names and interface addresses into the trusted host list.
void updNodeTHL(PeerNodeRcp* node) {
  // The data comes from the tree, not from the values a callback was given, so the row must
  // already hold the new key and names.
  NodeList* list =
      node->getNodeList(kNLPublicKey | kNLInterfaces | kNLNodeNames, node->getRmcp()->getTree());
  // The list is a plain malloc'd block without a destructor, so a throw from the copies or from
  // updNodesTHL has to free it by hand.
  try {
    std::vector<THLNode> nodes;
    for (unsigned i = 0; i < list->count; ++i) {
      NodeEntry& e = list->entries[i];
      THLNode t;
      // A null key pointer stands for length 0; the node is still entered, with an empty key. Null
      // names are skipped one by one.
      if (e.publicKey)
        t.publicKey.assign(e.publicKey->data, e.publicKey->data + e.publicKey->length);
      if (e.nodeNames)
        for (uint32_t k = 0; k < e.nodeNames->count; ++k)
          if (e.nodeNames->elements[k].ptr_char)
            t.names.push_back(e.nodeNames->elements[k].ptr_char);
      // This i is an interface pointer and hides the entry index of the outer loop; interfaces
      // without an address add nothing.
      for (NetIfInfo* i = e.interfaces; i; i = i->next)
        if (i->IPAddress && *i->IPAddress) t.addresses.push_back(i->IPAddress);
      nodes.push_back(std::move(t));
    }
    updNodesTHL(nodes);
  } catch (...) {
    PeerNodeRccp::freeNodeList(list);
    throw;
  }
  PeerNodeRccp::freeNodeList(list);
}

// Gives a missing attribute, one of another type and a null string all as "", so callers can
// compare or copy without checks. The pointer is borrowed from v and lives no longer than it.
const char* textValue(const rm_attribute_value* v) {
  return v && v->rm_data_type == QK_CHAR_PTR && v->rm_value.ptr_char ? v->rm_value.ptr_char : "";
}
}  // namespace

// ---- change list --------------------------------------------------------------------------------
void PeerNodeRccp::addNodeToChgList(di_table_op_t op, uint64_t nodeId, unsigned nodeNumber,
                                    const qk_array_t* names) {
  const char* fn = "PeerNodeRccp::addNodeToChgList";
  // The member is set only once both allocations have succeeded, so a failure here leaves no
  // half-built list behind.
  if (!nodeChgList_) {
    auto* l = static_cast<NodeChgList*>(std::calloc(1, sizeof(NodeChgList)));
    auto* e = static_cast<NodeChgEntry*>(std::calloc(8, sizeof(NodeChgEntry)));
    if (!l || !e) {
      std::free(l), std::free(e);
      throw RMOperError(fn, __LINE__, __FILE__, "realloc", errno);
    }
    l->capacity = 8;
    l->entries = e;
    nodeChgList_ = l;
  } else if (nodeChgList_->count == nodeChgList_->capacity) {
    // Doubling is done in unsigned because uint16_t would wrap: at capacity 32768 the next step is
    // 65536, which is above 0xffff and throws. The list therefore holds at most 32768 entries.
    unsigned cap = unsigned(nodeChgList_->capacity) * 2;
    if (cap > 0xffff) throw RMOperError(fn, __LINE__, __FILE__, "realloc", ENOMEM);
    // The result goes to a separate pointer first; if realloc fails, the old block is still valid
    // and still owned by the list.
    auto* e =
        static_cast<NodeChgEntry*>(std::realloc(nodeChgList_->entries, cap * sizeof(NodeChgEntry)));
    if (!e) throw RMOperError(fn, __LINE__, __FILE__, "realloc", errno);
    nodeChgList_->entries = e;
    nodeChgList_->capacity = uint16_t(cap);
  }
  char** block = nullptr;
  uint32_t count = 0;
  // One block holds the pointers and then the texts, so a single free releases both. With 8-byte
  // pointers, the names "a1" and "node2" take 16 + 3 + 6 = 25 bytes, and the texts begin at byte
  // 16. A null element is stored as an empty text, which keeps the count equal to that of the
  // input.
  if (names && names->count > 0) {
    size_t bytes = names->count * sizeof(char*);
    for (uint32_t i = 0; i < names->count; ++i) {
      const char* s = names->elements[i].ptr_char;
      bytes += std::strlen(s ? s : "") + 1;
    }
    block = static_cast<char**>(std::malloc(bytes));
    if (!block) throw RMOperError(fn, __LINE__, __FILE__, "malloc", errno);
    char* text = reinterpret_cast<char*>(block + names->count);
    for (uint32_t i = 0; i < names->count; ++i) {
      const char* s = names->elements[i].ptr_char;
      size_t len = std::strlen(s ? s : "") + 1;
      std::memcpy(text, s ? s : "", len);
      block[i] = text;
      text += len;
    }
    count = names->count;
  }
  // Nothing after this point can fail, so the count rises only for a complete entry. The
  // per-operation counters must agree with the entries: chgQORDomainDefn skips an operation whose
  // counter is 0.
  NodeChgEntry& e = nodeChgList_->entries[nodeChgList_->count++];
  e = {nodeNumber, nodeId, count, block, op};
  if (op == DI_TABLE_ADD) ++nodeChgList_->adds;
  if (op == DI_TABLE_REMOVE) ++nodeChgList_->removes;
  if (op == DI_TABLE_CHANGE) ++nodeChgList_->changes;
}

// Harmless without a list. Clearing the pointer makes the next addNodeToChgList start a new list,
// so entries already handed over are not sent twice.
void PeerNodeRccp::freeNodeChgList() {
  if (!nodeChgList_) return;
  for (unsigned i = 0; i < nodeChgList_->count; ++i) std::free(nodeChgList_->entries[i].names);
  std::free(nodeChgList_->entries);
  std::free(nodeChgList_);
  nodeChgList_ = nullptr;
}

// The list is only read here, so a caller can run this once per operation over the same list and
// must free the list itself afterwards.
void PeerNodeRccp::chgQORDomainDefn(di_table_op_t op) {
  if (!nodeChgList_) return;
  unsigned wanted = op == DI_TABLE_ADD      ? nodeChgList_->adds
                    : op == DI_TABLE_REMOVE ? nodeChgList_->removes
                    : op == DI_TABLE_CHANGE ? nodeChgList_->changes
                                            : 0;
  if (wanted == 0) return;
  // A busy answer can come when the table is already partly filled, so each attempt frees the
  // table and builds a new one from the first entry after 0.1 s. The loop is left only by success
  // or by an exception.
  for (;;) {
    di_table_t table = nullptr;
    int rc = di_init_table_1(op, &table);
    if (rc != 0) RMMapErrorToException("addNodesQORDomainDef", "di_init_table", rc);
    bool busy = false;
    try {
      for (unsigned i = 0; i < nodeChgList_->count && !busy; ++i) {
        NodeChgEntry& e = nodeChgList_->entries[i];
        if (e.op != op) continue;
        // For a removal the number is 0 and the names are null with count 0; the node id alone
        // identifies the node.
        rc = di_srcn_table_entry_1(table, e.nodeId, uint16_t(e.nodeNumber),
                                   const_cast<const char**>(e.names), e.nameCount);
        if (rc == DI_BUSY)
          busy = true;
        else if (rc != 0)
          RMMapErrorToException("addNodesToQORDomainDef", "di_srcn_table_entry", rc);
      }
      if (!busy) {
        rc = di_refresh_table_1(table);
        // DI_RESTART counts as accepted here and is not passed on; setQORDomainDefn, in contrast,
        // reports it to its caller.
        if (rc != 0 && rc != DI_RESTART)
          RMMapErrorToException("addNodesToQORDomainDef", "di_refresh_table", rc);
      }
    } catch (...) {
      di_free_table_1(table);
      throw;
    }
    di_free_table_1(table);
    if (!busy) return;
    ::usleep(100000);
  }
}

// The row count is taken once and bounds the loop of every later attempt, so the caller must keep
// the rows of the tree from changing while this runs.
int PeerNodeRccp::setQORDomainDefn(RMTree* tree) {
  RMBaseTable* reg = tree->openServerTable("/ZOV/PeerNode/Resources", 1);
  di_table_t table = nullptr;
  int result = 0;
  try {
    unsigned n = reg->select();
    reg->freeSelection();
    // With no rows qord is not called at all and keeps the table it has.
    if (n == 0) {
      tree->closeTable(reg);
      return 0;
    }
    // The table is sent as a complete one, so after a busy answer all rows are read again from row
    // 0 into a new table.
    for (bool again = true; again;) {
      again = false;
      int rc = di_init_table_1(DI_TABLE_COMPLETE, &table);
      if (rc != 0) RMMapErrorToException("setQORDomainDef", "di_init_table", rc);
      reg->select();
      try {
        for (unsigned r = 0; r < n && !again; ++r) {
          qk_value_t names{}, list{}, ids{};
          reg->getRowValuesV(r, 3, "NodeNames", &names, "NodeList", &list, "NodeIDs", &ids);
          std::vector<const char*> texts;
          // A row without names, number or id is left out. Otherwise the first 8 non-empty names
          // are passed: of ten names with the third empty, numbers 1, 2 and 4 to 9 go in.
          bool complete = names.ptr_array && names.ptr_array->count && list.ptr_array &&
                          list.ptr_array->count && ids.ptr_array && ids.ptr_array->count;
          if (complete)
            for (uint32_t i = 0; i < names.ptr_array->count && texts.size() < 8; ++i) {
              const char* s = names.ptr_array->elements[i].ptr_char;
              if (s && *s) texts.push_back(s);
            }
          // Stays 0 for a row that is left out, so that row counts as done. The code is examined
          // only after the three values have been freed, so the throw below does not leak them.
          int erc = 0;
          if (complete)
            erc = di_srcn_table_entry_1(table, cls::firstElement(ids.ptr_array),
                                        uint16_t(cls::firstElement(list.ptr_array)), texts.data(),
                                        unsigned(texts.size()));
          cu_free_value_1(QK_CHAR_PTR_ARRAY, &names);
          cu_free_value_1(QK_UINT32_ARRAY, &list);
          cu_free_value_1(QK_UINT64_ARRAY, &ids);
          if (erc == DI_BUSY)
            again = true;
          else if (erc != 0)
            RMMapErrorToException("setQORDomainDef", "di_srcn_table_entry", erc);
        }
      } catch (...) {
        // This handler gives back only the selection; the outer one then frees the table and
        // closes the resource table.
        reg->freeSelection();
        throw;
      }
      reg->freeSelection();
      if (again) {
        ::usleep(100000);
        di_free_table_1(table);
        // Without this, a throw from the next di_init_table_1 would make the outer handler free
        // the same table again.
        table = nullptr;
      }
    }
    int rc = di_refresh_table_1(table);
    if (rc == DI_RESTART)
      result = 1;
    else if (rc != 0)
      RMMapErrorToException("setQORDomainDef", "di_refresh_table", rc);
  } catch (...) {
    if (table) di_free_table_1(table);
    tree->closeTable(reg);
    throw;
  }
  di_free_table_1(table);
  tree->closeTable(reg);
  return result;
}

// ---- class callbacks ----------------------------------------------------------------------------
void PeerNodeRccp::newResourceApplied(const qk_resource_handle_t*, rm_attribute_value* v,
                                      unsigned n, qk_structured_data_t*) {
  // This stage only queues the addition; qord hears of it when chgQORDomainDefn runs for
  // DI_TABLE_ADD. Values missing from v become id 0, number 0 or no names.
  const rm_attribute_value* ids = cls::findValue(v, n, pn::kNodeIDs);
  const rm_attribute_value* list = cls::findValue(v, n, pn::kNodeList);
  const rm_attribute_value* names = cls::findValue(v, n, pn::kNodeNames);
  addNodeToChgList(DI_TABLE_ADD, ids ? cls::firstElement(ids->rm_value.ptr_array) : 0,
                   list ? unsigned(cls::firstElement(list->rm_value.ptr_array)) : 0,
                   names ? names->rm_value.ptr_array : nullptr);
}

void PeerNodeRccp::newResourceCommitted(const qk_resource_handle_t* h, rm_attribute_value* v,
                                        unsigned n, qk_structured_data_t*) {
  // Counted even without a current domain; the quorum evaluation at the end needs the new count.
  ++nodeCount_;
  if (!pCurrentDomain) return;
  if (auto* node = static_cast<PeerNodeRcp*>(findRcpByHandle(h))) updNodeTHL(node);
  if (cls::engine().mixedVersions() == 0) {
    const char* active = cls::engine().activeVersion();
    if (std::strcmp(textValue(cls::findValue(v, n, pn::kTALMVersion)), active ? active : "") != 0)
      cls::engine().setMixedVersions(1u);
  }
  cls::engine().updateOpQuorumState();
}

void PeerNodeRccp::delResourceApplied(const qk_resource_handle_t* h, qk_structured_data_t*) {
  // The handle is enough, since it carries the node id and a removal needs neither number nor
  // names.
  addNodeToChgList(DI_TABLE_REMOVE, cu_get_resource_node_id_1(h), 0, nullptr);
}

void PeerNodeRccp::delResourceCommitted(const qk_resource_handle_t*, qk_structured_data_t*) {
  // The guard keeps the unsigned count from wrapping from 0 to its largest value.
  if (nodeCount_ > 0) --nodeCount_;
  if (!pCurrentDomain) return;
  // A removal can end a mixture but not start one, so the versions are compared again only when
  // the flag is 1.
  if (cls::engine().mixedVersions() == 1) cls::engine().updMixedVersions();
  cls::engine().updateOpQuorumState();
}

// The tie-breaker named in the change is activated before the commit; chgClassAborted deactivates
// it if the change is dropped. Names the engine does not know are passed over.
void PeerNodeRccp::chgClassApplied(rm_attribute_value* v, unsigned n, qk_structured_data_t*) {
  for (unsigned i = 0; i < n; ++i) {
    if (v[i].rm_attribute_id != pn::kOpQuorumTieBreaker) continue;
    const char* name = textValue(&v[i]);
    if (cls::engine().tieBreakerExists(name)) cls::engine().tieBreakerActivate(name);
  }
}

void PeerNodeRccp::chgClassAborted(rm_attribute_value* v, unsigned n, qk_structured_data_t*) {
  for (unsigned i = 0; i < n; ++i) {
    if (v[i].rm_attribute_id != pn::kOpQuorumTieBreaker) continue;
    if (pCurrentDomain) cls::engine().unschedReEvalOpQuorumState();
    const char* name = textValue(&v[i]);
    if (cls::engine().tieBreakerExists(name)) cls::engine().tieBreakerDeactivate(name);
  }
}

void PeerNodeRccp::chgClassCommitted(rm_attribute_value* v, unsigned n, qk_structured_data_t*) {
  const char* fn = "PeerNodeRccp::chgClassCommitted";
  // The loop stores values and only notes what follows from them; the engine is called after it.
  // So the calls see the whole change whatever the order of v: if ActiveVersionChanging comes
  // before CommittedTALMVersion, prepNewTALMVerLcl still gets the new version number.
  bool started = false, ended = false, quorum = false, protection = false;
  for (unsigned i = 0; i < n; ++i) {
    // Read before the attribute is known, so it means something only in the cases for integer
    // attributes; the string cases must not use it.
    uint32_t u = v[i].rm_value.val_uint32;
    switch (v[i].rm_attribute_id) {
      case pn::kMaxNodeNumAllocated:
        maxNodeNumAllocated_ = u;
        break;
      case pn::kLastNodeNumAssigned:
        lastNodeNumAssigned_ = u;
        break;
      case pn::kCommittedTALMVersion: {
        // The copy is made before the old text is freed, so a failed strdup leaves the cached
        // version and its number as they were.
        char* c = strdup(textValue(&v[i]));
        if (!c) throw RMOperError(fn, __LINE__, __FILE__, "strdup", errno);
        std::free(committedVersion_);
        committedVersion_ = c;
        committedVersionNum_ = unsigned(cvtVersionToNumeric(c));
        setCommittedVersionInForce(committedVersionNum_);
        break;
      }
      case pn::kActiveVersionChanging:
        // Only a transition counts: 0 to non-zero starts a version change, non-zero to 0 ends it.
        // Receiving the same state again does nothing, and any non-zero value is kept as 1.
        if (activeVersionChanging_ == 0 && u != 0)
          activeVersionChanging_ = 1, started = true;
        else if (activeVersionChanging_ != 0 && u == 0)
          activeVersionChanging_ = 0, ended = true;
        break;
      case pn::kOpQuorumOverride:
        if (opQuorumOverride_ != u) opQuorumOverride_ = uint8_t(u), quorum = true;
        break;
      case pn::kClassCritRsrcProtMethod:
        // The protection method bears on both quorum and resource protection, so both are
        // evaluated again, but only when the value really differs.
        if (critRsrcProtMethod_ != u) critRsrcProtMethod_ = uint8_t(u), quorum = protection = true;
        break;
      case pn::kOpQuorumTieBreaker: {
        if (pCurrentDomain) cls::engine().unschedReEvalOpQuorumState();
        if (opQuorumTieBreaker_) {
          if (cls::engine().tieBreakerExists(opQuorumTieBreaker_))
            cls::engine().tieBreakerDeactivate(opQuorumTieBreaker_);
          std::free(opQuorumTieBreaker_);
          opQuorumTieBreaker_ = nullptr;
        }
        // A null value leaves the class without a cached tie-breaker name, so readers of
        // opQuorumTieBreaker_ must expect null.
        if (v[i].rm_value.ptr_char) {
          opQuorumTieBreaker_ = strdup(v[i].rm_value.ptr_char);
          if (!opQuorumTieBreaker_) throw RMOperError(fn, __LINE__, __FILE__, "strdup", errno);
        }
        break;
      }
      default:
        break;
    }
  }
  if (started) cls::engine().prepNewTALMVerLcl(committedVersionNum_);
  if (ended) {
    // This must come before setTALMActiveVersion, because it needs the old active version: the
    // message goes out only when the change crosses kVersionTieBreakers from below.
    if (pCurrentDomain && cls::engine().activeVersionNum() < kVersionTieBreakers &&
        committedVersionNum_ >= kVersionTieBreakers)
      cls::engine().sendCompleteToGroupServices(committedVersion_);
    cls::engine().setTALMActiveVersion(committedVersion_);
    // The local state is derived again under the new active version first, and the broadcast of
    // node states is scheduled after it.
    if (PeerNodeRcp* local = findRcpByNodeId(getRmcp()->getNodeId())) local->updateOpState();
    cls::engine().schedBcastNodeState();
  }
  if (quorum) cls::engine().updateOpQuorumState();
  if (protection) cls::engine().updateCritRsrcProtection();
}

// ---- resource callbacks -------------------------------------------------------------------------
void PeerNodeRcp::chgResourceApplied(rm_attribute_value* v, unsigned n, qk_structured_data_t*) {
  // Only changed names matter to qord's table; the other attributes queue nothing.
  for (unsigned i = 0; i < n; ++i)
    if (v[i].rm_attribute_id == pn::kNodeNames)
      rccp()->addNodeToChgList(DI_TABLE_CHANGE, nodeId_, nodeNumber_, v[i].rm_value.ptr_array);
}

void PeerNodeRcp::chgResourceCommitted(rm_attribute_value* v, unsigned n, qk_structured_data_t*) {
  bool protChanged = false;
  for (unsigned i = 0; i < n; ++i) {
    switch (v[i].rm_attribute_id) {
      case pn::kTALMVersion: {
        const char* version = textValue(&v[i]);
        // Here the flag is only raised. Lowering it needs a look at all the rows, as
        // syncCommittedRows does.
        if (pCurrentDomain && cls::engine().mixedVersions() == 0) {
          const char* active = cls::engine().activeVersion();
          if (std::strcmp(version, active ? active : "") != 0) cls::engine().setMixedVersions(1u);
        }
        // Other nodes' versions are not kept by the class; only the local one is compared with the
        // installed version by the timed update.
        if (isLocalNode()) rccp()->setLocalVersion(version);
        break;
      }
      case pn::kPublicKey:
        // The key is read back from the tree and not taken from v[i], so the committed row must
        // already be in place.
        updNodeTHL(this);
        break;
      case pn::kCritRsrcProtMethod:
        if (critRsrcProtMethod_ != v[i].rm_value.val_uint32)
          critRsrcProtMethod_ = uint8_t(v[i].rm_value.val_uint32), protChanged = true;
        break;
      default:
        break;
    }
  }
  // Done once after the loop, so the evaluation sees the final method.
  if (protChanged && pCurrentDomain) cls::engine().updateOpQuorumState();
}

}  // namespace configrm

namespace configrm {

// Works in phases: rows are matched to resources, creating the missing ones; resources without a
// row are collected and deleted; qord gets the queued differences; then the trusted host list,
// identity file and quorum follow. Resources are matched by node id, so a second run over
// unchanged rows finds every node known and stops before the outside effects.
void PeerNodeRccp::syncCommittedRows() {
  try {
    syncClassValues();
  } catch (const std::exception& e) {
    // The rows are followed all the same; the class values are read again at the next commit.
    if (pTrace && pTrace->isOn(0))
      pTrace->recordPrintf("class values not followed: %s\n", e.what());
  }
  if (!resourceTable_) return;
  std::vector<uint64_t> rowIds;
  std::vector<PeerNodeRcp*> added, changed;
  // Stays null without a domain, which switches off every version comparison below.
  const char* active = pCurrentDomain ? cls::engine().activeVersion() : nullptr;
  unsigned mixed = 0;
  unsigned rows = resourceTable_->select();
  try {
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{}, list{}, ids{}, name{}, variety{}, crit{}, names{}, ver{}, key{};
      resourceTable_->getRowValuesV(r, 9, "ResourceHandle", &h, "NodeList", &list, "NodeIDs", &ids,
                                    "Name", &name, "Variety", &variety, "CritRsrcProtMethod", &crit,
                                    "NodeNames", &names, "TALMVersion", &ver, "PublicKey", &key);
      // Seven of the nine values own memory; Variety and CritRsrcProtMethod are plain integers. It
      // must run on both the normal and the throwing path of each row.
      auto release = [&] {
        cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
        cu_free_value_1(QK_UINT32_ARRAY, &list);
        cu_free_value_1(QK_UINT64_ARRAY, &ids);
        cu_free_value_1(QK_CHAR_PTR, &name);
        cu_free_value_1(QK_CHAR_PTR_ARRAY, &names);
        cu_free_value_1(QK_CHAR_PTR, &ver);
        cu_free_value_1(QK_BINARY_PTR, &key);
      };
      try {
        uint64_t id = cls::firstElement(ids.ptr_array);
        // Every row's id is noted, whether or not it has a resource yet, because any resource
        // whose id is not in this list is deleted further down.
        rowIds.push_back(id);
        // The recorded versions: the local node's is the one its timed update waits for, and
        // any that differs from the active version makes the domain's versions mixed.
        if (ver.ptr_char && *ver.ptr_char) {
          if (id == getRmcp()->getNodeId() && getLocalVersion() != ver.ptr_char)
            setLocalVersion(ver.ptr_char);
          if (active && std::strcmp(ver.ptr_char, active) != 0) mixed = 1;
        }
        bool renamed = false, rekeyed = false;
        if (PeerNodeRcp* known = findRcpByNodeId(id)) {
          known->followCommitted(name.ptr_char, crit.val_uint32);
          // New names of a node go to qord's node table, new names or a new key to the
          // trusted host list.
          known->followIdentity(names.ptr_array, key.ptr_binary, &renamed, &rekeyed);
          if (renamed)
            addNodeToChgList(DI_TABLE_CHANGE, id, known->getNodeNumber(), names.ptr_array);
          if (renamed || rekeyed) changed.push_back(known);
        } else if (h.ptr_rsrc_handle) {
          unsigned number = unsigned(cls::firstElement(list.ptr_array));
          added.push_back(new PeerNodeRcp(h.ptr_rsrc_handle, this, int(number), id, name.ptr_char,
                                          crit.val_uint32,
                                          variety.val_uint32 ? variety.val_uint32 : 1));
          // The first call only records names and key and reports no difference, so a new node
          // lands in added and not in changed as well.
          added.back()->followIdentity(names.ptr_array, key.ptr_binary, &renamed, &rekeyed);
          ++nodeCount_;
          addNodeToChgList(DI_TABLE_ADD, id, number, names.ptr_array);
        }
      } catch (...) {
        release();
        throw;
      }
      release();
    }
  } catch (...) {
    resourceTable_->freeSelection();
    throw;
  }
  resourceTable_->freeSelection();
  // Unlike the single-row callbacks this has seen all rows, so it may set the flag either way; the
  // engine is called only when the value differs.
  if (active && mixed != cls::engine().mixedVersions()) cls::engine().setMixedVersions(mixed);
  std::vector<PeerNodeRcp*> gone;
  std::pair<std::vector<uint64_t>*, std::vector<PeerNodeRcp*>*> ctx(&rowIds, &gone);
  // Resources to be deleted are only collected here, since deleting them inside the enumeration
  // would alter the set being walked. The lambda captures nothing, as it is passed with a plain
  // argument pointer, so both vectors travel through ctx.
  enumerateRcps(
      [](RMRcp* r, void* arg) {
        auto* ctx =
            static_cast<std::pair<std::vector<uint64_t>*, std::vector<PeerNodeRcp*>*>*>(arg);
        auto* node = static_cast<PeerNodeRcp*>(r);
        bool kept = false;
        for (uint64_t id : *ctx->first) kept = kept || id == node->getNodeId();
        if (!kept) ctx->second->push_back(node);
        return 1;
      },
      &ctx);
  // A queued entry always goes with a node in one of these three lists, so this run has left
  // nothing in the change list to free.
  if (added.empty() && gone.empty() && changed.empty()) return;
  for (PeerNodeRcp* node : gone) {
    // The id is read from the resource, so the removal has to be queued before deleteRcp; the
    // pointer must not be used after that.
    addNodeToChgList(DI_TABLE_REMOVE, node->getNodeId(), 0, nullptr);
    if (nodeCount_ > 0) --nodeCount_;
    node->deleteRcp();
  }
  try {
    chgQORDomainDefn(DI_TABLE_ADD);
    chgQORDomainDefn(DI_TABLE_CHANGE);
    chgQORDomainDefn(DI_TABLE_REMOVE);
  } catch (...) {
    // The entries are dropped on failure too; otherwise the next commit would hand them to qord
    // again.
    freeNodeChgList();
    throw;
  }
  freeNodeChgList();
  if (!pCurrentDomain) return;
  for (PeerNodeRcp* node : changed) {
    // The rows are already committed, so a failure for one node is traced and the others still get
    // their turn.
    try {
      updNodeTHL(node);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("trusted host list: %s\n", e.what());
    }
  }
  // New names or keys alone end here: the identity file, version mixture and quorum below are
  // redone only when nodes came or went.
  if (added.empty() && gone.empty()) return;
  for (PeerNodeRcp* node : added) {
    // A trusted host list that cannot be written (none on this host yet, say) leaves the node a
    // resource all the same; its key is entered at the list's next rewrite.
    try {
      updNodeTHL(node);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("trusted host list: %s\n", e.what());
    }
    node->updateOpState();
  }
  cls::engine().writeNodeIdentityFile();
  // Added nodes may start a mixture and removed ones may end it, so a removal matters only when
  // the flag is 1. Quorum comes last, once the count, the node states and this flag are settled.
  if (cls::engine().mixedVersions() == 1 || !added.empty()) cls::engine().updMixedVersions();
  cls::engine().updateOpQuorumState();
}

}  // namespace configrm
