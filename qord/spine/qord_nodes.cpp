/*
 * Keeps the daemon's node bookkeeping: growing bit maps of node numbers, compact registration
 * slots built on them, sorted range lists, a hash table keyed by node id, peer message anchors and
 * the text of selection strings. Registration and class functions end in the same map primitives,
 * which free a map with its last bit, so a null map pointer stands for the empty set. Class maps
 * and select expansion are reached through a port set by spine_connect_up. The hash table, the
 * anchors and the port are shared state, and no lock is taken here, so callers must not change
 * them concurrently.
 */
#include "qord/spine/qord_nodes.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_up_port.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.8";

// ---- node bit maps -----------------------------------------------------------------------

static size_t nlm_bytes(uint32_t words) { return sizeof(node_list_map) + words * 4u; }

// Returns 1 if the node was added and 0 if it was already there. Node 40 lives in word 1, bit 8,
// so adding it to a null map allocates two words. The map may move when it grows, so callers must
// reread *map and keep no copy of the old pointer.
int add_node_to_nlm(node_list_map** map, uint32_t node) {
  uint32_t w = node / 32, bit = 1u << (node % 32);
  node_list_map* m = *map;
  if (m == nullptr) {
    m = static_cast<node_list_map*>(qord_malloc_clear(nlm_bytes(w + 1)));
    m->nwords = w + 1;
    *map = m;
  } else if (w >= m->nwords) {
    // The added words must be zero, since a set bit there would count as a node that nset does not
    // include.
    m = static_cast<node_list_map*>(qord_realloc_clear(m, nlm_bytes(w + 1), nlm_bytes(m->nwords)));
    m->nwords = w + 1;
    *map = m;
  }
  if (m->words[w] & bit) return 0;
  m->words[w] |= bit;
  m->nset++;
  return 1;
}

// A null map and a node past the last word both mean "not in the set", so callers need no check of
// their own.
int check_node_in_nlm(const node_list_map* map, uint32_t node) {
  if (map == nullptr || node / 32 >= map->nwords) return 0;
  return (map->words[node / 32] >> (node % 32)) & 1u;
}

void remove_node_from_nlm(node_list_map** map, uint32_t node) {
  node_list_map* m = *map;
  if (!check_node_in_nlm(m, node)) return;
  m->words[node / 32] &= ~(1u << (node % 32));
  // nset is kept so that the last removal is noticed without scanning the words. The map is freed
  // then and the caller's pointer becomes null.
  if (--m->nset == 0) {
    std::free(m);
    *map = nullptr;
  }
}

// Returns the lowest node, or -1 for an empty set. Zero words are skipped because the bit-scan
// builtin is undefined for 0. With word 1 equal to 0x100 the result is 32 + 8 = 40.
int first_node_in_nlm(const node_list_map* map) {
  if (map == nullptr) return -1;
  for (uint32_t w = 0; w < map->nwords; ++w)
    if (map->words[w]) return int(w * 32 + uint32_t(__builtin_ctz(map->words[w])));
  return -1;
}

int last_node_in_nlm(const node_list_map* map) {
  if (map == nullptr) return -1;
  // Testing before decrementing lets the unsigned index reach word 0 without wrapping. For a top
  // word 1 of 0x100, clz is 23 and the result is 32 + 31 - 23 = 40.
  for (uint32_t w = map->nwords; w-- > 0;)
    if (map->words[w]) return int(w * 32 + 31 - uint32_t(__builtin_clz(map->words[w])));
  return -1;
}

// ---- registration slots ------------------------------------------------------------------

int add_node_to_reg_nlm(reg_node_slots* reg, uint32_t node, int kind) {
  QORD_ASSERT(reg != nullptr, node, kind, "add_node_to_reg_nlm: no registration");
  // Kind 1 uses slot 0 and every other kind uses slot 1. The slot's inline bit says whether
  // node[s] or map[s] holds its contents, so the bit must be tested before the map is touched.
  int s = kind == 1 ? 0 : 1;
  uint32_t bit = 1u << s;
  if (reg->inline_bits & bit) {
    if (reg->node[s] == node) return 0;
    // A second node turns the inline slot into a map holding both.
    node_list_map* m = nullptr;
    add_node_to_nlm(&m, reg->node[s]);
    add_node_to_nlm(&m, node);
    reg->inline_bits &= ~bit;
    reg->map[s] = m;
    return 1;
  }
  // Bit clear and map null means an empty slot, and a first node is stored without an allocation.
  // A slot that has become a map stays one until its last node is removed; the next add is then
  // inline again.
  if (reg->map[s] == nullptr) {
    reg->inline_bits |= bit;
    reg->node[s] = uint16_t(node);
    return 1;
  }
  return add_node_to_nlm(&reg->map[s], node);
}

void remove_node_from_reg_nlm(reg_node_slots* reg, uint32_t node, int kind) {
  QORD_ASSERT(reg != nullptr, node, kind, "remove_node_from_reg_nlm: no registration");
  int s = kind == 1 ? 0 : 1;
  uint32_t bit = 1u << s;
  if (reg->inline_bits & bit) {
    if (reg->node[s] == node) {
      reg->inline_bits &= ~bit;
      reg->node[s] = 0;
    }
    // An inline slot holds a single node, so there is no map to search whether or not it matched.
    return;
  }
  remove_node_from_nlm(&reg->map[s], node);
}

int check_node_in_reg_nlm(const reg_node_slots* reg, uint32_t node, int kind) {
  int s = kind == 1 ? 0 : 1;
  if (reg->inline_bits & (1u << s)) return reg->node[s] == node;
  return check_node_in_nlm(reg->map[s], node);
}

void free_reg_nlms(reg_node_slots* reg) {
  for (int s = 0; s < 2; ++s) {
    // The map pointer is freed only when the inline bit is clear. Both slots end up empty and can
    // be used again.
    if (!(reg->inline_bits & (1u << s))) std::free(reg->map[s]);
    reg->map[s] = nullptr;
    reg->node[s] = 0;
  }
  reg->inline_bits = 0;
}

// ---- class node maps ---------------------------------------------------------------------

static node_list_map** class_map_checked(int selector, int class_id) {
  QORD_ASSERT(spine_up().class_map != nullptr && spine_up().highest_class_id != nullptr, 0, 0,
              "class node maps: no class database");
  // The highest class id is itself valid, hence the inclusive bound. A failed assertion ends the
  // daemon, so callers may use the returned pointer without testing it.
  QORD_ASSERT(class_id >= 0 && class_id <= spine_up().highest_class_id(), class_id, selector,
              "class node map: class id");
  node_list_map** m = spine_up().class_map(class_id, selector);
  QORD_ASSERT(m != nullptr, class_id, selector, "class node map: no class record");
  return m;
}

void add_node_to_class_nlm(int selector, int class_id, uint32_t node) {
  // For all classes, ids without a record are skipped, and nothing happens when the port has no
  // highest_class_id. A single class is stricter: a missing record is an assertion.
  if (class_id == ALL_CLASSES) {
    int hi = spine_up().highest_class_id ? spine_up().highest_class_id() : -1;
    for (int c = 0; c <= hi; ++c) {
      node_list_map** m = spine_up().class_map(c, selector);
      if (m) add_node_to_nlm(m, node);
    }
    return;
  }
  add_node_to_nlm(class_map_checked(selector, class_id), node);
}

void remove_node_from_class_nlm(int selector, int class_id, uint32_t node) {
  if (class_id == ALL_CLASSES) {
    int hi = spine_up().highest_class_id ? spine_up().highest_class_id() : -1;
    for (int c = 0; c <= hi; ++c) {
      node_list_map** m = spine_up().class_map(c, selector);
      if (m) remove_node_from_nlm(m, node);
    }
    return;
  }
  remove_node_from_nlm(class_map_checked(selector, class_id), node);
}

// Returns the lowest node that node_active accepts. If it accepts none, or is null, the highest
// node in the map is returned instead: for nodes 3, 7 and 9 with only 7 active the result is 7,
// with none active it is 9. The map must not be empty.
int find_first_node_in_map_DD(int class_id, bool (*node_active)(uint32_t node)) {
  node_list_map* m = *class_map_checked(1, class_id);
  QORD_ASSERT(m != nullptr && m->nset > 0, class_id, 0, "find_first_node_in_map_DD: empty");
  for (uint32_t w = 0; w < m->nwords; ++w)
    for (uint32_t b = 0; b < 32; ++b)
      if ((m->words[w] >> b) & 1u) {
        uint32_t node = w * 32 + b;
        if (node_active != nullptr && node_active(node)) return int(node);
      }
  return last_node_in_nlm(m);
}

// ---- node range lists --------------------------------------------------------------------

node_range_list* alloc_node_range_list(uint32_t count) {
  // Room for one range is reserved even for a count of 0, while count itself stays 0.
  auto* l = static_cast<node_range_list*>(
      qord_malloc_clear(sizeof(node_range_list) + sizeof(node_range) * (count ? count : 1)));
  l->count = count;
  return l;
}

void free_node_range_list(node_range_list* l) { std::free(l); }

namespace {

// Gives both storage forms one shape: an inline node 5 becomes the range 5-5, and a null list
// gives no ranges.
std::vector<node_range> ranges_of(const node_spec& cmd) {
  std::vector<node_range> v;
  if (*cmd.flags & CTB_F_INLINE_NODE) {
    v.push_back({*cmd.node, *cmd.node});
  } else if (*cmd.list != nullptr) {
    v.assign((*cmd.list)->r, (*cmd.list)->r + (*cmd.list)->count);
  }
  return v;
}

// The ranges of a that b does not cover.
std::vector<node_range> minus(const std::vector<node_range>& a, const std::vector<node_range>& b) {
  // Both inputs must be sorted and free of overlaps. Taking 3-4 and 8-12 from 1-10 first emits 1-2
  // and moves lo to 5, then emits 5-7 and moves lo to 13, which is past 10 and ends the range.
  std::vector<node_range> out;
  size_t j = 0;
  for (const node_range& ra : a) {
    uint32_t lo = ra.first;
    const uint32_t hi = ra.last;
    while (j < b.size() && b[j].last < lo) ++j;
    // The inner walk uses its own index, because one range of b can reach into several ranges of a
    // and must still be seen by the next one.
    size_t k = j;
    while (lo <= hi) {
      if (k >= b.size() || b[k].first > hi) {
        out.push_back({uint16_t(lo), uint16_t(hi)});
        break;
      }
      if (b[k].first > lo) out.push_back({uint16_t(lo), uint16_t(b[k].first - 1)});
      // Computed in 32 bits: after a range ending at 65535, lo becomes 65536 and ends the loop
      // instead of wrapping to 0.
      lo = uint32_t(b[k].last) + 1;
      ++k;
    }
  }
  return out;
}

node_range_list* to_list(const std::vector<node_range>& v) {
  // An empty result is a null pointer, unlike remove_node_from_node_list, which stores a list with
  // count 0.
  if (v.empty()) return nullptr;
  node_range_list* l = alloc_node_range_list(uint32_t(v.size()));
  std::memcpy(l->r, v.data(), v.size() * sizeof(node_range));
  return l;
}

}  // namespace

// Old 1-5 against new 4-8 gives old_only 1-3 and new_only 6-8; identical lists leave both null.
// The command is not changed. The results are new allocations that the caller must release with
// free_node_range_list.
void get_diff_node_lists(const node_spec& cmd, const node_range_list* new_list,
                         node_range_list** old_only, node_range_list** new_only) {
  *old_only = *new_only = nullptr;
  std::vector<node_range> old_r = ranges_of(cmd);
  std::vector<node_range> new_r;
  if (new_list) new_r.assign(new_list->r, new_list->r + new_list->count);
  if (old_r.size() == new_r.size() &&
      std::equal(old_r.begin(), old_r.end(), new_r.begin(),
                 [](node_range a, node_range b) { return a.first == b.first && a.last == b.last; }))
    return;
  *old_only = to_list(minus(old_r, new_r));
  *new_only = to_list(minus(new_r, old_r));
}

// Returns 1 if the node was removed, 0 if it was not listed and -1 if there is neither an inline
// node nor a list. On success the old list is freed, so pointers into it must not be kept.
int remove_node_from_node_list(const node_spec& cmd, uint32_t node) {
  if (*cmd.flags & CTB_F_INLINE_NODE) {
    if (*cmd.node != node) return 0;
    *cmd.flags &= ~CTB_F_INLINE_NODE;
    *cmd.node = 0;
    free_node_range_list(*cmd.list);
    *cmd.list = alloc_node_range_list(0);
    return 1;
  }
  node_range_list* l = *cmd.list;
  if (l == nullptr) return -1;
  // The ranges are sorted, so comparing with the first start and the last end settles most misses
  // without a search.
  if (l->count == 0 || node < l->r[0].first || node > l->r[l->count - 1].last) return 0;
  uint32_t i = 0;
  while (i < l->count && !(l->r[i].first <= node && node <= l->r[i].last)) ++i;
  if (i == l->count) return 0;
  std::vector<node_range> v(l->r, l->r + l->count);
  node_range r = v[i];
  v.erase(v.begin() + i);
  // A node inside a range splits it: removing 4 from 2-6 leaves 2-3 and 5-6. The upper part is
  // inserted first, so that the lower part, put at the same position, ends up before it.
  if (node > r.first && node < r.last) {
    v.insert(v.begin() + i, {uint16_t(node + 1), r.last});
    v.insert(v.begin() + i, {r.first, uint16_t(node - 1)});
  } else if (r.first != r.last) {
    // At an edge the range shrinks by one: removing 2 from 2-6 leaves 3-6. A range holding just
    // the node was erased above and nothing is put back.
    v.insert(v.begin() + i, node == r.first ? node_range{uint16_t(node + 1), r.last}
                                            : node_range{r.first, uint16_t(node - 1)});
  }
  free_node_range_list(l);
  // A single remaining node goes back to the inline form with a null list. Removing 5 from 5-5 and
  // 9-9 leaves node 9 inline.
  if (v.size() == 1 && v[0].first == v[0].last) {
    *cmd.list = nullptr;
    *cmd.node = v[0].first;
    *cmd.flags |= CTB_F_INLINE_NODE;
    return 1;
  }
  node_range_list* nl = alloc_node_range_list(uint32_t(v.size()));
  if (!v.empty()) std::memcpy(nl->r, v.data(), v.size() * sizeof(node_range));
  *cmd.list = nl;
  return 1;
}

// ---- node-id hash table ------------------------------------------------------------------

nid_hash_table* node_ID_hash_table;
const char* const unknown_node_name = "Unknown_Node_Name";

// Calling it again is harmless, and nid_hash_add relies on that to create the table on first use.
void alloc_node_ID_hash_table() {
  if (node_ID_hash_table != nullptr) return;
  auto* t = static_cast<nid_hash_table*>(qord_malloc_clear(sizeof(nid_hash_table)));
  std::memcpy(t->tag, "THIN", 4);
  t->shift = 3;
  t->low_mask = 0x1FF8;
  t->high_mask = 0;
  node_ID_hash_table = t;
}

// The id 0x1238 keeps all its bits under the low mask and, shifted by 3, gives bucket 583. The
// masks are constants here and are not read from the table, so a change must be made in both
// places.
uint32_t nid_bucket(uint64_t id) {
  uint32_t lo = uint32_t(id) & 0x1FF8u, hi = uint32_t(id >> 32) & 0u;
  // The high mask is 0: only bits 3 to 12 of the id choose the bucket.
  return ((lo | hi) >> 3) & 1023u;
}

// Links the caller's entry itself at the head of its chain, without looking for duplicates, so a
// later entry with the same id and domain is found first. While linked, the entry must stay
// allocated and keep its node_id, which nid_hash_remove uses to find the bucket.
void nid_hash_add(nid_entry* e) {
  alloc_node_ID_hash_table();
  uint32_t b = nid_bucket(e->node_id);
  e->next = node_ID_hash_table->buckets[b];
  node_ID_hash_table->buckets[b] = e;
}

void nid_hash_remove(nid_entry* e) {
  if (node_ID_hash_table == nullptr) return;
  nid_entry** pp = &node_ID_hash_table->buckets[nid_bucket(e->node_id)];
  while (*pp && *pp != e) pp = &(*pp)->next;
  // An entry that is not in the chain leaves the chain unchanged.
  if (*pp) *pp = e->next;
  e->next = nullptr;
}

nid_entry* get_nodeID_info_from_ID(uint32_t domain_key, uint64_t id) {
  if (node_ID_hash_table == nullptr) return nullptr;
  // Ids that differ only outside the bucket bits share a chain, so the full id and the domain key
  // are both compared.
  for (nid_entry* e = node_ID_hash_table->buckets[nid_bucket(id)]; e; e = e->next)
    if (e->node_id == id && e->domain_key == domain_key) return e;
  return nullptr;
}

uint16_t get_node_num_from_ID(uint32_t domain_key, uint64_t id) {
  nid_entry* e = get_nodeID_info_from_ID(domain_key, id);
  // 65535 means "not found" and is no usable node number; get_pma refuses it.
  return e ? e->node_number : 65535;
}

// Never returns null: a missing entry, another name kind or an unset name gives the unknown name.
// The text belongs to the entry or its references and must not be freed by the caller.
const char* nid_entry_name(const nid_entry* e) {
  if (e == nullptr) return unknown_node_name;
  if ((e->name_kind == 1 || e->name_kind == 4) && e->name_refs && e->name_refs[0])
    return e->name_refs[0];
  if (e->name_kind == 3 && e->name) return e->name;
  return unknown_node_name;
}

// ---- peer message anchors ----------------------------------------------------------------

namespace {
struct pma_domain {
  peer_msg_anchor** by_node;
  uint32_t capacity;
  peer_msg_anchor* list;
};
pma_domain pma_domains[3];
}  // namespace

static_assert(sizeof(peer_msg_anchor) <= 56, "peer message anchors come from their pool");

void pma_set_capacity(int domain_index, uint32_t capacity) {
  QORD_ASSERT(domain_index >= 0 && domain_index < 3, domain_index, 0, "pma domain");
  pma_domain& d = pma_domains[domain_index];
  // Capacity only grows; an equal or smaller request changes nothing. New slots must be null,
  // because get_pma reads a null slot as "no anchor yet".
  if (capacity <= d.capacity) return;
  d.by_node = static_cast<peer_msg_anchor**>(qord_realloc_clear(
      d.by_node, capacity * sizeof(peer_msg_anchor*), d.capacity * sizeof(peer_msg_anchor*)));
  d.capacity = capacity;
}

// Returns the node's anchor and creates it on first use. pma_set_capacity must already cover the
// node, or the assertion ends the daemon.
peer_msg_anchor* get_pma(int domain_index, uint32_t node) {
  QORD_ASSERT(domain_index >= 0 && domain_index < 3, domain_index, node, "get_pma: domain");
  pma_domain& d = pma_domains[domain_index];
  QORD_ASSERT(node != 65535 && node < d.capacity, node, d.capacity, "get_pma: node");
  if (d.by_node[node] != nullptr) return d.by_node[node];
  auto* a = static_cast<peer_msg_anchor*>(alloc_element(POOL_PMA));
  // Clearing the element also leaves prev null, as the new head of the list needs.
  std::memset(a, 0, sizeof *a);
  a->node_number = uint16_t(node);
  a->domain_index = uint16_t(domain_index);
  a->next = d.list;
  if (d.list) d.list->prev = a;
  d.list = a;
  d.by_node[node] = a;
  return a;
}

void free_pma(peer_msg_anchor* a) {
  pma_domain& d = pma_domains[a->domain_index];
  if (a->prev)
    a->prev->next = a->next;
  else
    d.list = a->next;
  if (a->next) a->next->prev = a->prev;
  // The slot is cleared only if it still refers to this anchor, so another anchor stored for the
  // node would not be lost.
  if (a->node_number < d.capacity && d.by_node[a->node_number] == a)
    d.by_node[a->node_number] = nullptr;
  free_element(POOL_PMA, a);
}

// A caller that frees anchors while walking the list must read next before calling free_pma.
peer_msg_anchor* pma_list(int domain_index) { return pma_domains[domain_index].list; }

// ---- names and selection strings ---------------------------------------------------------

int cmp_local_node_name(const char* name) { return std::strcmp(name, local_node_names[0]); }

static void append(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void append(std::string& s, const char* fmt, ...) {
  char tmp[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  // vsnprintf returns the full length even when the text was cut, so at most the 255 characters
  // actually stored are appended.
  if (n > 0) s.append(tmp, size_t(n) < sizeof tmp ? size_t(n) : sizeof tmp - 1);
}

// Bit v-1 of the mask stands for variety v. Mask 0x17 with a highest variety of 5 gives "(Variety
// |< {1..3,5}) && "; two neighbours are written as a pair, longer runs as a range. The limit of 64
// keeps the shifts within the mask.
static std::string variety_part(uint64_t mask, int highest) {
  std::string s;
  if (mask == 0) return s;
  s = "(Variety |< {";
  int v = 1;
  while (v <= highest && v <= 64) {
    if (!((mask >> (v - 1)) & 1u)) {
      ++v;
      continue;
    }
    int end = v;
    while (end + 1 <= highest && end + 1 <= 64 && ((mask >> end) & 1u)) ++end;
    if (end == v)
      append(s, "%d,", v);
    else if (end == v + 1)
      append(s, "%d,%d,", v, end);
    else
      append(s, "%d..%d,", v, end);
    v = end + 1;
  }
  if (s.back() == ',')
    s.pop_back();
  else
    return std::string();  // no variety up to the highest: no part at all
  s += "}) && ";
  return s;
}

// The old buffer must come from malloc or be null; its text is copied before it is freed. The
// added part ends in " && ", so another condition has to follow it.
void append_variety_part(char** buf, uint64_t mask, int highest_variety) {
  std::string s = *buf ? *buf : "";
  s += variety_part(mask, highest_variety);
  std::free(*buf);
  *buf = qord_strdup(s.c_str());
}

namespace {

const spine_up_port kUnconnected = {
    .highest_class_id = nullptr,
    .class_map = nullptr,
    .has_table = nullptr,
    .group_node_ids = nullptr,
    .name_node_id = nullptr,
    .node_name = nullptr,
    .select_expand = qord_expand_select,
};
// Never null. Until a port is connected only select_expand is set, so users must test the other
// entries before calling them.
const spine_up_port* up_port = &kUnconnected;

}  // namespace

// Keeps the pointer and not a copy, so the port must outlive its use. Null goes back to the
// unconnected one.
void spine_connect_up(const spine_up_port* port) { up_port = port ? port : &kUnconnected; }
const spine_up_port& spine_up() { return *up_port; }
const spine_up_port& spine_unconnected_up() { return kUnconnected; }

// Joins the node, variety and select conditions with " && " into a new string that the caller
// frees. With attribute A, node number 3, no varieties and select x>1 the result is "(A |< {3}) &&
// (x>1)"; without a select it is "(A |< {3})".
char* alloc_select_str_buf(const char* node_attr, uint32_t node_attr_type, int domain_index,
                           const char* select, uint32_t expr_id, void* expand_ctx,
                           uint64_t variety_mask, int highest_variety) {
  std::string s;
  if (node_attr != nullptr) {
    if (node_attr_type == 16) {
      if (domain_index == 1)
        append(s, "(%s |< {__NodeID}) && ", node_attr);
      else
        append(s, "(%s |< {0x%016" PRIx64 "}) && ", node_attr, node_ID);
    } else {
      append(s, "(%s |< {%d}) && ", node_attr, int(node_number_SR));
    }
  }
  std::string vpart = variety_part(variety_mask, highest_variety);
  s += vpart;
  char* expanded = nullptr;
  if (select != nullptr && *select && expr_id == EXPR_ID_NODE_NAMES) {
    QORD_ASSERT(spine_up().select_expand != nullptr, expr_id, 0, "select string: no expansion");
    // The expansion is a separate allocation that select points into until its text has been
    // copied, so it is freed only at the end.
    expanded = spine_up().select_expand(select, expand_ctx);
    QORD_ASSERT(expanded != nullptr, expr_id, 0, "select string expansion");
    select = expanded;
  }
  if (select != nullptr && *select) {
    s += "(";
    s += select;
    s += ")";
  } else {
    QORD_ASSERT(node_attr != nullptr && vpart.empty(), 0, 0, "select string: nothing to send");
    // Each earlier part ends in a four-character " && ", which has nothing to join when no select
    // follows. The assertion above makes sure there is a node part to cut it from.
    s.resize(s.size() - 4);  // " && "
  }
  std::free(expanded);
  return qord_strdup(s.c_str());
}
