// The domain records: numbering and the three indexes of a node table, node groups, the
// replacement of a table by a pending one, start-up, and the "dcfg_request" codes.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/client/cci.h"
#include "qord/domain/dcfg.h"
#include "qord/domain/dcfg_port.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_up_port.h"
#include "qord/spine/qord_util.h"

// Keeps three domain records, each with a current table, at times a pending one, and the indexes
// built over them. A table is read into an anchor and then indexed by map_node_IDs (number array
// and id hash) and map_node_names (name tree). Node groups resolve their members through that name
// tree, so it has to be filled first. A replacement is read as pending and compared with the
// current table while the old indexes still stand; then the indexes are emptied, the old table is
// freed and the new one is indexed. Entries and texts live inside the table's allocation, so no
// index may outlive the table it points into.
static const char qord_src_version[] = "1.0";

char node_name_SR[256] = "Unknown_Node_Name";
uint32_t node_number_DD;
char str_node_number_DD[12];
char node_name_DD[256] = "Unknown_Node_Name";
uint16_t hop_count_SR;
namespace {
// An empty port stands in until one is connected, so callers test just the slot they need and
// never the port pointer itself.
const dcfg_up_port kUnconnected{};
const dcfg_up_port* up_port = &kUnconnected;
}  // namespace

void dcfg_connect_up(const dcfg_up_port* port) { up_port = port ? port : &kUnconnected; }
const dcfg_up_port& dcfg_up() { return *up_port; }

namespace {

// Indexed by DCFG_SR, DCFG_DD and DCFG_MN; the order has to match those values, and that of
// kTypeOf as well.
dcfg_domain g_dom[3] = {
    {DCFG_SR, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0},
    {DCFG_DD, DCFG_TAG_DD, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0},
    {DCFG_MN, DCFG_TAG_MN, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0},
};

// The table type doubles as the domain key of the node-id hash, which all three domains share.
const uint32_t kTypeOf[3] = {dtab::kTypeSharedRsrc, dtab::kTypeManagedNode, dtab::kTypeMgmtCtrlPt};
const uint32_t kModeOf[3] = {QF_MODE_SR, QF_MODE_DD, QF_MODE_MN};

// The element of a node-name tree: the name first (the tree compares it).
struct name_elem {
  // Points at a text inside the table's allocation, so the element must leave the tree before that
  // table is freed.
  const char* name;
  dcfg_entry* entry;
};
static_assert(sizeof(name_elem) <= 16, "node-name elements come from their pool");

// Cuts a name that is too long and still terminates it.
void copy_name(char* dst, size_t n, const char* src) { std::snprintf(dst, n, "%s", src); }

dcfg_entry* from_nid(nid_entry* e) { return reinterpret_cast<dcfg_entry*>(e); }
static_assert(offsetof(dcfg_entry, nid) == 0, "the hash chains the entry by its first member");

std::string sr_path() {
  char p[256];
  std::snprintf(p, sizeof p, dtab::kSrPathFmt, cluster_id);
  return qk::path(p);
}

std::string base_path(int kind) {
  switch (kind) {
    case dtab::kTypeManagedNode:
      return qk::path(dtab::kMnPath);
    case dtab::kTypeNodeGroup:
      return qk::path(dtab::kNgPath);
    case dtab::kTypeMgmtCtrlPt:
      return qk::path(dtab::kMcPath);
    default:
      return sr_path();
  }
}

bool has_entries(const dcfg_anchor* a) { return a && a->count > 0; }

// Also allocates when the array is still null although the slot count has not risen. The callers
// pass the slot count of before the change as old_n, so index_size may be updated only after both
// per-node arrays have been through here.
void grow(void** arr, size_t elem, uint32_t old_n, uint32_t new_n) {
  if (new_n <= old_n && *arr) return;
  *arr = qord_realloc_clear(*arr, size_t(new_n) * elem, size_t(old_n) * elem);
}

}  // namespace

dcfg_domain* dcfg_dom(int d) { return d >= 0 && d < 3 ? &g_dom[d] : nullptr; }

dcfg_entry* dcfg_entry_by_number(int d, uint32_t node) {
  dcfg_domain* x = dcfg_dom(d);
  // An emptied domain has no number array but keeps its index_size, so the size test alone would
  // not protect the access below.
  if (!x || !x->by_number || node >= x->index_size) return nullptr;
  return x->by_number[node];
}

dcfg_entry* dcfg_entry_by_id(int d, uint64_t id) {
  if (!dcfg_dom(d)) return nullptr;
  // Finds entries of the current table only: those of a pending table enter the hash when
  // map_node_IDs runs after the swap. mark_and_copy relies on this to meet the old entry.
  nid_entry* e = get_nodeID_info_from_ID(kTypeOf[d], id);
  return e ? from_nid(e) : nullptr;
}

dcfg_entry* dcfg_entry_by_name(int d, const char* name) {
  if (!dcfg_dom(d) || !name) return nullptr;
  // A probe on the stack with just the name filled in; rst_find replaces obj with the element it
  // found.
  name_elem key{name, nullptr};
  void* obj = &key;
  if (rst_find(&cluster_domain_info[d].names, &obj) != 1) return nullptr;
  return static_cast<name_elem*>(obj)->entry;
}

const char* dcfg_node_name(const dcfg_entry* e) {
  return e ? nid_entry_name(&e->nid) : unknown_node_name;
}

void update_local_node_names(int d, const char* name) {
  if (!idxctrl_log_conn_cb) return;
  // highest is itself a valid index, hence the inclusive bound; free slots come back as null and
  // are skipped.
  for (int i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
    auto* c = static_cast<cci_conn*>(get_ptr_for_index(idxctrl_log_conn_cb, i));
    if (!c || c->domain != &cluster_domain_info[d]) continue;
    // A descriptor of -1 marks a peer's pseudo-connection. In the management domain these keep
    // their name, while in the peer domain they take the new one like the others.
    bool peer = c->fd == -1;
    if (d == DCFG_DD && peer) continue;
    if (d == DCFG_MN) {
      if (!peer) continue;
      // A managed node's pseudo-connection is named after the control point it serves.
      continue;
    }
    c->node_name = name;
  }
}

// ---- numbering and indexes ------------------------------------------------------------------

void map_node_IDs(int d) {
  dcfg_domain& x = g_dom[d];
  bool dd_was_clear = false;
  if (d == DCFG_DD) {
    // Remembered before the bit is cleared, so that reg_to_new_nodes runs only when the local node
    // newly enters the table and not on each renumbering.
    dd_was_clear = !(qord_flags & QF_LOCAL_IN_DD);
    qord_flags &= ~QF_LOCAL_IN_DD;
    node_number_DD = 0;
    str_node_number_DD[0] = 0;
    copy_name(node_name_DD, sizeof node_name_DD, unknown_node_name);
    update_local_node_names(d, node_name_DD);
  }
  alloc_node_ID_hash_table();
  dcfg_anchor* a = x.cur;
  // Reached for a missing table as well as for one with no entries.
  if (!has_entries(a)) {
    // The per-node arrays keep their slots (peer connections may still hang there); nothing
    // is numbered any more.
    std::free(x.by_number);
    x.by_number = nullptr;
    if (d == DCFG_SR) {
      // 0xffff stands for "not in the peer domain", the same value as when the table has entries
      // but lacks the local node.
      node_number_SR = 0xffff;
      std::snprintf(str_node_number_SR, sizeof str_node_number_SR, "%u", node_number_SR);
      copy_name(node_name_SR, sizeof node_name_SR, unknown_node_name);
      hop_count_SR = 1;
      ctb_hop_count = hop_count_SR;
    }
    return;
  }
  uint32_t highest = 0;
  for (uint32_t i = 0; i < a->count; ++i)
    if (a->nodes[i].nid.node_number > highest) highest = a->nodes[i].nid.node_number;
  // One slot more than the larger of highest number and entry count, as slot 0 stays unused. With
  // distinct numbers this leaves room for every entry: 3 entries numbered 5, 0, 0 give size 6, and
  // the unnumbered ones take 1 and 2.
  uint32_t size = (highest > a->count ? highest : a->count) + 1;
  // The per-node arrays never shrink (what hangs on a slot outlives a table); the number
  // index spans them too.
  uint32_t old = x.index_size;
  uint32_t slots = size > old ? size : old;
  // Built anew instead of grown, because the old slots point at entries of a table that may
  // already be freed.
  std::free(x.by_number);
  x.by_number = static_cast<dcfg_entry**>(qord_malloc_clear(slots * sizeof(dcfg_entry*)));
  grow(reinterpret_cast<void**>(&x.peer_conn), sizeof(cci_conn*), old, slots);
  grow(reinterpret_cast<void**>(&x.in_flight), sizeof(uint32_t), old, slots);
  x.index_size = slots;
  pma_set_capacity(d, x.index_size);
  for (uint32_t i = 0; i < a->count; ++i) {
    dcfg_entry& e = a->nodes[i];
    if (e.nid.node_number == 0) continue;
    // Two entries with one number would leave the first unreachable by number, so this is treated
    // as fatal to the table's consistency.
    QORD_ASSERT(x.by_number[e.nid.node_number] == nullptr, e.nid.node_number, d,
                "duplicate node number in a domain table");
    x.by_number[e.nid.node_number] = &e;
    e.nid.next = nullptr;
    nid_hash_add(&e.nid);
  }
  // next only moves forward: slots below it are known to be taken, so the search stays linear over
  // the whole table.
  uint32_t next = 1;
  for (uint32_t i = 0; i < a->count; ++i) {
    dcfg_entry& e = a->nodes[i];
    if (e.nid.node_number != 0) continue;
    while (next < size && x.by_number[next]) ++next;
    QORD_ASSERT(next < size, next, size, "no free node number");
    e.nid.node_number = uint16_t(next);
    x.by_number[next] = &e;
    e.nid.next = nullptr;
    nid_hash_add(&e.nid);
  }
  if (d == DCFG_DD) {
    // Works only after both passes, since the local entry is found through the hash they fill.
    if (dcfg_entry* me = dcfg_entry_by_id(d, node_ID)) {
      qord_flags |= QF_LOCAL_IN_DD;
      node_number_DD = me->nid.node_number;
      std::snprintf(str_node_number_DD, sizeof str_node_number_DD, "%u", node_number_DD);
      copy_name(node_name_DD, sizeof node_name_DD, dcfg_node_name(me));
      update_local_node_names(d, node_name_DD);
      if (dd_was_clear && dcfg_up().reg_to_new_nodes) dcfg_up().reg_to_new_nodes(1, node_number_DD);
    }
  } else if (d == DCFG_SR) {
    dcfg_entry* me = dcfg_entry_by_id(d, node_ID);
    node_number_SR = me ? me->nid.node_number : 0xffff;
    std::snprintf(str_node_number_SR, sizeof str_node_number_SR, "%u", node_number_SR);
    copy_name(node_name_SR, sizeof node_name_SR, me ? dcfg_node_name(me) : unknown_node_name);
    // One more than the entry count, held at 0xffff: 65534 entries give 65535, and 65535 entries
    // would otherwise wrap to 0 in 16 bits.
    hop_count_SR = a->count >= 65535 ? 0xffff : uint16_t(a->count + 1);
    ctb_hop_count = hop_count_SR;
    update_local_node_names(d, node_name_SR);
  } else {
    update_local_node_names(d, unknown_node_name);
  }
  QTRC(TRC_DCFG, "dcfg: domain %d numbered %u entries, index size %u\n", d, a->count, x.index_size);
}

// Enters each name of an entry into the domain's tree, so a node with three names is found by any
// of them. The tree must have been emptied of the previous table's names, which clean_common does.
void map_node_names(int d) {
  dcfg_anchor* a = g_dom[d].cur;
  QORD_ASSERT(a == nullptr || a->type == dtab::kTypeManagedNode || a->type == dtab::kTypeSharedRsrc,
              d, a ? a->type : 0, "name index of a table without names");
  if (!a) return;
  for (uint32_t i = 0; i < a->count; ++i) {
    dcfg_entry& e = a->nodes[i];
    for (uint16_t k = 0; k < e.name_count; ++k) {
      auto* el = static_cast<name_elem*>(alloc_element(POOL_NODE_NAME));
      el->name = e.names[k];
      el->entry = &e;
      void* obj = el;
      // A result of 0 means the name was not inserted; the element goes back to its pool, and the
      // entry that came first keeps the name.
      if (rst_insert(&cluster_domain_info[d].names, &obj) == 0) free_element(POOL_NODE_NAME, el);
    }
  }
}

namespace {

// Builds one record with its members in a single allocation. Its texts stay in the group table, so
// the record must go before that table does. A member whose name is not in the name index gets a
// null entry and stays listed, so that remap_node_group_names can resolve it later.
dcfg_ng_rec* make_group(const dcfg_group_entry& g) {
  auto* r = static_cast<dcfg_ng_rec*>(
      qord_malloc_clear(sizeof(dcfg_ng_rec) + sizeof(dcfg_ng_member) * g.count));
  r->eye = DCFG_NG_EYE;
  r->name = g.name;
  r->count = g.count;
  for (uint16_t i = 0; i < g.count; ++i) {
    r->m[i].name = g.members[i];
    r->m[i].entry = dcfg_entry_by_name(DCFG_DD, g.members[i]);
  }
  return r;
}

}  // namespace

void map_node_group_names() {
  dcfg_anchor* a = g_dom[DCFG_DD].ng_cur;
  if (!a) return;
  for (uint32_t i = 0; i < a->count; ++i) {
    dcfg_ng_rec* r = make_group(a->groups[i]);
    void* obj = r;
    // A group name that is already in the tree keeps its first record; the second is released here
    // because nothing else refers to it.
    if (rst_insert(&cluster_domain_info[DCFG_DD].groups, &obj) == 0) std::free(r);
  }
}

// Needed after the managed node table was replaced: the records still point at entries of the
// freed table. The member names belong to the group table, which stays, so each can be looked up
// afresh in the new name index.
void remap_node_group_names() {
  void** all = nullptr;
  uint32_t n = 0;
  rst_array(&cluster_domain_info[DCFG_DD].groups, &all, &n);
  for (uint32_t i = 0; i < n; ++i) {
    auto* r = static_cast<dcfg_ng_rec*>(all[i]);
    for (uint32_t k = 0; k < r->count; ++k)
      r->m[k].entry = dcfg_entry_by_name(DCFG_DD, r->m[k].name);
  }
  std::free(all);
}

// ---- replacing a table ------------------------------------------------------------------------

int mark_and_copy(int d, int* changed) {
  *changed = 0;
  dcfg_anchor* n = g_dom[d].pending;
  // -1 differs from every entry count, so the callers take all current nodes as leaving.
  if (!has_entries(n)) return -1;
  int matched = 0;
  for (uint32_t i = 0; i < n->count; ++i) {
    dcfg_entry& e = n->nodes[i];
    dcfg_entry* old = dcfg_entry_by_id(d, e.nid.node_id);
    if (!old) continue;
    ++matched;
    // Outside the peer domain a known node keeps its number, and with it its slot in peer_conn and
    // in_flight. Peer-domain numbers are taken from the new table as they stand.
    if (n->type != dtab::kTypeSharedRsrc) e.nid.node_number = old->nid.node_number;
    // The new entry inherits the live state; without this a reachable node would look unreachable
    // after the swap.
    e.status = old->status;
    e.flevel = old->flevel;
    // Marks the old entry, not the new one: what stays unmarked in the current table is leaving.
    old->flags |= EF_MATCHED;
    if (n->type == dtab::kTypeManagedNode || n->type == dtab::kTypeMgmtCtrlPt) {
      // Only a higher sequence number counts as a change. With 7 in both tables, a differing key
      // token goes unflagged; with 7 and then 8 the entry is flagged and the tokens are compared,
      // a null one read as empty.
      if (e.seq > old->seq) {
        e.flags |= EF_CHANGED;
        old->flags |= EF_CHANGED;
        ++*changed;
        if (std::strcmp(e.key_token ? e.key_token : "", old->key_token ? old->key_token : ""))
          e.flags |= EF_KEY_CHANGED;
      }
    }
  }
  return matched;
}

namespace {

// Needed wherever the current table may live on: a mark left from a refused replacement would make
// a leaving node look matched the next time. Group tables have no node entries and are passed
// over.
void clear_marks(dcfg_anchor* a) {
  if (!a || !a->nodes) return;
  for (uint32_t i = 0; i < a->count; ++i) a->nodes[i].flags &= uint16_t(~EF_MATCHED);
}

// The swap shared by all node tables. Name tree and id hash are emptied while the old entries
// still exist, as both point into them. Afterwards the new table is current but not indexed, so
// map_node_IDs has to follow before any look-up.
void clean_common(int d) {
  dcfg_domain& x = g_dom[d];
  rst_clean(&cluster_domain_info[d].names);
  if (x.cur)
    for (uint32_t i = 0; i < x.cur->count; ++i) nid_hash_remove(&x.cur->nodes[i].nid);
  dcfg_free_anchor(x.cur);
  x.cur = x.pending;
  x.pending = nullptr;
}

// 0, or 2 when a node that leaves the table is still in use.
int clean_sr_domain() {
  dcfg_domain& x = g_dom[DCFG_SR];
  int changed = 0;
  int matched = mark_and_copy(DCFG_SR, &changed);
  if (x.cur && matched != int(x.cur->count)) {
    // Checks all leaving nodes before touching one, so a refusal leaves classes and registrations
    // as they were.
    for (uint32_t i = 0; i < x.cur->count; ++i) {
      dcfg_entry& o = x.cur->nodes[i];
      if (!(o.flags & EF_MATCHED) && (o.status & (NS_REACHABLE | NS_RECOVERY))) {
        QTRC(TRC_DCFG, "dcfg: node %u leaves the table while in use\n", o.nid.node_number);
        clear_marks(x.cur);
        dcfg_free_anchor(x.pending);
        // The refused table is dropped and the slot freed; otherwise install would answer 2 to
        // every later request for this table.
        x.pending = nullptr;
        return 2;
      }
    }
    for (uint32_t i = 0; i < x.cur->count; ++i) {
      dcfg_entry& o = x.cur->nodes[i];
      if (o.flags & EF_MATCHED) continue;
      // Without a loaded class there are no node maps to take the node out of.
      if (spine_up().highest_class_id)
        remove_node_from_class_nlm(0, ALL_CLASSES, o.nid.node_number);
      if (dcfg_up().remove_node_regs)
        dcfg_up().remove_node_regs(0, o.nid.node_number, o.nid.node_id);
    }
  }
  clear_marks(x.cur);
  // Runs while the old table and its indexes are still in place.
  mcp_complete_response_queue();
  clean_common(DCFG_SR);
  return 0;
}

// Unlike the peer domain this never refuses. The address clean-up runs before the marks are
// cleared and the old table is freed, so it can still see which entries matched or changed.
// Changed entries alone trigger it only for managed nodes; for control points a node has to leave.
void clean_dm_domain(int d) {
  dcfg_domain& x = g_dom[d];
  int changed = 0;
  int matched = mark_and_copy(d, &changed);
  bool gone = x.cur && matched != int(x.cur->count);
  if ((gone || (d == DCFG_DD && changed)) && dcfg_up().rm_DM_nodes_addrs)
    dcfg_up().rm_DM_nodes_addrs(d);
  clear_marks(x.cur);
  clean_common(d);
}

void clean_node_group_names() {
  dcfg_domain& x = g_dom[DCFG_DD];
  // The records take their names from the old group table, so they go first.
  rst_clean(&cluster_domain_info[DCFG_DD].groups);
  dcfg_free_anchor(x.ng_cur);
  x.ng_cur = x.ng_pending;
  x.ng_pending = nullptr;
}

// A suffix names a file beside the table: a plain name, never a path.
bool suffix_ok(const char* text) {
  // Up to 200 characters pass; null and empty text fail, and install then answers 1.
  if (!text || !*text || std::strlen(text) > 200) return false;
  if (std::strchr(text, '/')) return false;
  return std::strcmp(text, ".") != 0 && std::strcmp(text, "..") != 0;
}

void rename_into_place(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    // Saved at once, since the calls that follow may overwrite errno.
    int e = errno;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_202, "rename", e, strerror(e));
  }
}

// Codes 0 to 3.
int install(int type, const char* text) {
  if (!suffix_ok(text)) return 1;
  std::string base = base_path(type);
  std::string file = base + "." + text;
  bool ng = type == dtab::kTypeNodeGroup;
  int d = type == dtab::kTypeSharedRsrc   ? DCFG_SR
          : type == dtab::kTypeMgmtCtrlPt ? DCFG_MN
                                          : DCFG_DD;
  dcfg_domain& x = g_dom[d];
  if (ng ? x.ng_pending != nullptr : x.pending != nullptr) return 2;
  dcfg_anchor* a = nullptr;
  int r = dcfg_cache_table(file, uint32_t(type), &a);
  if (r != DCFG_OK) return r;
  // The first table of its kind becomes current directly, as there is nothing to compare it with
  // or to clean up.
  bool replacing = ng ? x.ng_cur != nullptr : x.cur != nullptr;
  if (!replacing) {
    (ng ? x.ng_cur : x.cur) = a;
  } else {
    (ng ? x.ng_pending : x.pending) = a;
    switch (type) {
      case dtab::kTypeSharedRsrc:
        // clean_sr_domain has already released the new table; returning here also skips the
        // rename, so the file on disk keeps matching the table in memory.
        if (clean_sr_domain() != 0) return 2;
        break;
      case dtab::kTypeManagedNode:
      case dtab::kTypeMgmtCtrlPt:
        clean_dm_domain(d);
        break;
      case dtab::kTypeNodeGroup:
        clean_node_group_names();
        break;
    }
  }
  // Start-up reads the base name, so the rename makes the new table last beyond a restart. It
  // comes after the last point of refusal; if it fails this is logged and the table in memory
  // stays in force.
  rename_into_place(file, base);
  switch (type) {
    // The name index must be complete before the groups are remapped, because members are resolved
    // by name.
    case dtab::kTypeManagedNode:
      map_node_IDs(DCFG_DD);
      map_node_names(DCFG_DD);
      remap_node_group_names();
      if (dcfg_up().init_prm_DM) dcfg_up().init_prm_DM();
      if (dcfg_up().redo_reg_select) dcfg_up().redo_reg_select(DCFG_DD);
      break;
    case dtab::kTypeNodeGroup:
      map_node_group_names();
      if (dcfg_up().redo_reg_select) dcfg_up().redo_reg_select(DCFG_DD);
      break;
    case dtab::kTypeMgmtCtrlPt:
      map_node_IDs(DCFG_MN);
      if (dcfg_up().init_prm_DM) dcfg_up().init_prm_DM();
      break;
    // Numbering comes first: assign_nodes_to_nlms passes over entries whose number is 0.
    case dtab::kTypeSharedRsrc:
      map_node_IDs(DCFG_SR);
      map_node_names(DCFG_SR);
      assign_nodes_to_nlms(DCFG_SR);
      cci_check_sessions();
      if (dcfg_up().redo_reg_select) dcfg_up().redo_reg_select(DCFG_SR);
      break;
  }
  return 0;
}

}  // namespace

// Writes the two results only on success. ":0x10" gives 0 and 16, "4:010" gives 4 and 8, while
// "4:" and "4:5x" are refused.
bool dcfg_parse_hb_text(const char* text, uint32_t* n, uint32_t* m) {
  if (!text) return false;
  const char* p = text;
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + unsigned(*p - '0');
    // Tested after each digit, so a long run of digits is refused before the value can wrap.
    if (v > 0xffffffffu) return false;
    ++p;
  }
  if (*p != ':') return false;
  ++p;
  // strtoul would itself accept a sign or a leading blank and turn "-1" into a huge number, so
  // these are refused beforehand.
  if (!*p || *p == '-' || *p == '+' || *p == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long w = std::strtoul(p, &end, 0);
  if (end == p || *end != 0 || errno || w > 0xffffffffu) return false;
  *n = uint32_t(v);
  *m = uint32_t(w);
  return true;
}

int dcfg_request(short code, short p2, const char* text) {
  (void)p2;
  // The mode bits on entry; they are compared at the end so that clcfg_status runs only if this
  // request really changed one.
  uint32_t modes = qord_flags & (QF_MODE_SR | QF_MODE_DD | QF_MODE_MN);
  int r = 1;
  QTRC(TRC_DCFG, "dcfg: request %d text %s\n", code, text ? text : "(none)");
  switch (code) {
    case 0:
      r = !(qord_flags & QF_MODE_DD) ? 5 : install(dtab::kTypeManagedNode, text);
      break;
    case 1:
      r = !(qord_flags & QF_MODE_DD) ? 5 : install(dtab::kTypeNodeGroup, text);
      break;
    case 2:
      // Needs no mode beforehand: the mode follows the table. It is set from the current table
      // whatever install returned, so a failed request leaves it matching the table still in
      // force.
      r = install(dtab::kTypeMgmtCtrlPt, text);
      if (has_entries(g_dom[DCFG_MN].cur))
        qord_flags |= QF_MODE_MN;
      else
        qord_flags &= ~QF_MODE_MN;
      break;
    case 3:
      r = install(dtab::kTypeSharedRsrc, text);
      break;
    case 4:
      qord_flags |= QF_MODE_DD;
      r = 0;
      break;
    case 5:
      // Leaving the mode needs it to be on (else 5) and both management tables to be without
      // entries (else 2).
      if (!(qord_flags & QF_MODE_DD)) {
        r = 5;
      } else if (has_entries(g_dom[DCFG_DD].cur) || has_entries(g_dom[DCFG_DD].ng_cur)) {
        r = 2;
      } else {
        qord_flags &= ~QF_MODE_DD;
        r = 0;
      }
      break;
    case 8: {
      uint32_t n = 0, m = 0;
      if (!dcfg_parse_hb_text(text, &n, &m)) {
        r = 1;
        break;
      }
      if (dcfg_up().hb_tuning) dcfg_up().hb_tuning(n, m);
      r = 0;
      break;
    }
    default:
      r = 1;
  }
  if ((qord_flags & (QF_MODE_SR | QF_MODE_DD | QF_MODE_MN)) != modes && dcfg_up().clcfg_status)
    dcfg_up().clcfg_status();
  return r;
}

// ---- start-up ---------------------------------------------------------------------------------

void dcfg_init_sr_domain() {
  dcfg_anchor* a = nullptr;
  int r = dcfg_cache_table(sr_path(), dtab::kTypeSharedRsrc, &a);
  if (r == DCFG_OK) {
    QORD_ASSERT(g_dom[DCFG_SR].cur == nullptr, 0, 0, "peer-domain table present at start");
    g_dom[DCFG_SR].cur = a;
    map_node_IDs(DCFG_SR);
    map_node_names(DCFG_SR);
  } else if (r != DCFG_NO_FILE) {
    qord_flags &= ~QF_MODE_SR;
  }
}

// Treats the node table like dcfg_init_sr_domain does. The group table is read whatever became of
// the nodes, and its failure changes no mode. It has to come second, because the members are
// resolved through the name index of the nodes.
void dcfg_init_dd_domain() {
  dcfg_anchor* a = nullptr;
  int r = dcfg_cache_table(qk::path(dtab::kMnPath), dtab::kTypeManagedNode, &a);
  if (r == DCFG_OK) {
    QORD_ASSERT(g_dom[DCFG_DD].cur == nullptr, 1, 0, "managed node table present at start");
    g_dom[DCFG_DD].cur = a;
    map_node_IDs(DCFG_DD);
    map_node_names(DCFG_DD);
  } else if (r != DCFG_NO_FILE) {
    qord_flags &= ~QF_MODE_DD;
  }
  a = nullptr;
  if (dcfg_cache_table(qk::path(dtab::kNgPath), dtab::kTypeNodeGroup, &a) == DCFG_OK) {
    g_dom[DCFG_DD].ng_cur = a;
    map_node_group_names();
  }
}

void dcfg_init_mn_domain() {
  // Cleared first, so each early return leaves the mode off; only a table with entries turns it
  // on.
  qord_flags &= ~QF_MODE_MN;
  dcfg_anchor* a = nullptr;
  if (dcfg_cache_table(qk::path(dtab::kMcPath), dtab::kTypeMgmtCtrlPt, &a) != DCFG_OK) return;
  g_dom[DCFG_MN].cur = a;
  map_node_IDs(DCFG_MN);
  if (has_entries(a)) qord_flags |= QF_MODE_MN;
}

// Only adds nodes; those that leave are taken out in clean_sr_domain.
void assign_nodes_to_nlms(int d) {
  if (!(qord_flags & QF_NLM_ASSIGN) || !spine_up().highest_class_id) return;
  dcfg_anchor* a = g_dom[d].cur;
  if (!a) return;
  for (uint32_t i = 0; i < a->count; ++i)
    if (a->nodes[i].nid.node_number)
      add_node_to_class_nlm(0, ALL_CLASSES, a->nodes[i].nid.node_number);
}

void dcfg_unload() {
  for (int d = 0; d < 3; ++d) {
    dcfg_domain& x = g_dom[d];
    // Trees and hash are emptied before the tables, since their elements point into the tables'
    // memory.
    rst_clean(&cluster_domain_info[d].names);
    if (d == DCFG_DD) rst_clean(&cluster_domain_info[d].groups);
    for (dcfg_anchor* a : {x.cur, x.pending})
      if (a)
        for (uint32_t i = 0; i < a->count; ++i) nid_hash_remove(&a->nodes[i].nid);
    dcfg_free_anchor(x.cur);
    dcfg_free_anchor(x.pending);
    dcfg_free_anchor(x.ng_cur);
    dcfg_free_anchor(x.ng_pending);
    std::free(x.by_number);
    std::free(x.peer_conn);
    std::free(x.in_flight);
    // Back to the start state with only index and tag kept. index_size returns to 0 along with the
    // arrays, so the next numbering allocates them afresh.
    x = dcfg_domain{d, x.tag, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0};
  }
}
