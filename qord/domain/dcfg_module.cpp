// The domain-table module group: its slots in the spine, the look-ups the client side, the
// node-name expansion and the long status use.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/dae/dae.h"
#include "qord/base/mcp.h"
#include "qord/domain/dcfg.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"

namespace {

// Turns a record's address into its position in cluster_domain_info. Null or a record outside the
// three gives -1, which dcfg_dom answers with null, so the look-ups below report "not found"
// without a check of their own.
int index_of(const qord_domain* d) {
  if (!d) return -1;
  long i = d - cluster_domain_info;
  return i >= 0 && i < 3 ? int(i) : -1;
}

// The catalogue text of the message number is the format, so the arguments must match it in number
// and type; callers pass counts as int for that reason. Output beyond 511 characters is cut.
void line(int no, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, no);
  vsnprintf(buf, sizeof buf, cat_msg(no), ap);
  va_end(ap);
  dae_inform_printf("%s\n", buf);
}

void init(int d) {
  if (d == DCFG_SR) dcfg_init_sr_domain();
  if (d == DCFG_DD) dcfg_init_dd_domain();
  if (d == DCFG_MN) dcfg_init_mn_domain();
}

uint32_t count_of(int d) {
  dcfg_domain* x = dcfg_dom(d);
  return x && x->cur ? x->cur->count : 0;
}

void status_domain() {
  if (qord_flags & QF_MODE_SR) {
    line((qord_flags & QF_GS_CONNECTED) ? QMSG_GS_CONNECTED : QMSG_GS_NOT_CONNECTED);
    line((qord_flags & QF_PEER_MEMBER) ? QMSG_PEER_MEMBER : QMSG_PEER_NOT_MEMBER);
    line(QMSG_PEER_NODE_COUNT, int(count_of(DCFG_SR)));
  }
  // Being managed is reported as an addition when the node is also a distinguished daemon and as a
  // line of its own otherwise; the count of control points follows in both cases.
  if (qord_flags & QF_MODE_DD) {
    line(QMSG_IS_DD);
    if (qord_flags & QF_MODE_MN) line(QMSG_DD_ALSO_MN);
    line(QMSG_MGMT_NODE_COUNT, int(count_of(DCFG_DD)));
  } else if (qord_flags & QF_MODE_MN) {
    line(QMSG_IS_MN);
  }
  if (qord_flags & QF_MODE_MN) line(QMSG_MCP_COUNT, int(count_of(DCFG_MN)));
}

// Prints one line per entry in table order, with number, id, status, feature level and name. A
// star marks the entry whose number equals own; a value that matches no entry marks none.
void status_domain_table(int d, int own) {
  dcfg_domain* x = dcfg_dom(d);
  if (!x || !x->cur) return;
  for (uint32_t i = 0; i < x->cur->count; ++i) {
    const dcfg_entry& e = x->cur->nodes[i];
    dae_inform_printf("  %5u%s 0x%016" PRIx64 " 0x%04x %3u  %s\n", unsigned(e.nid.node_number),
                      int(e.nid.node_number) == own ? "*" : " ", e.nid.node_id, e.status,
                      unsigned(e.flevel), dcfg_node_name(&e));
  }
}

// For display only: 0x00007f12a0b0c0d0 becomes 0xa0b0c0d0, which cannot be turned back into an
// address.
uint32_t low32(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void dump_names(const char* const* names, uint32_t n) {
  trc_printf("\tnode names(%u):\n", n);
  for (uint32_t i = 0; i < n; ++i) trc_printf("\t\t%s\n", names[i] ? names[i] : "");
}

void dump_addrs(const uint32_t* addrs, uint32_t n) {
  trc_printf("\tIP addresses(%u):\n", n);
  for (uint32_t i = 0; i < n; ++i) {
    // Starts empty so that a failed conversion prints a blank line instead of stray bytes.
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    // Addresses are kept in network order, which is what inet_ntop expects, so no byte swap is
    // done.
    a.s_addr = addrs[i];
    inet_ntop(AF_INET, &a, text, sizeof text);
    trc_printf("\t\t%s\n", text);
  }
}

// One table in the dump's record form: the anchor (addresses as their low 32 bits, as the
// record has room for), then the table's heading and each entry.
void dump_cached_table(const dcfg_anchor* t) {
  // Null for an empty table and for a group table; the address and string fields of the anchor
  // then print as 0.
  const dcfg_entry* first = t->count && t->nodes ? &t->nodes[0] : nullptr;
  const void* ptrs = t->type == 2 ? static_cast<const void*>(t->groups) : t->nodes;
  // The first text reachable from the first entry: its first name where the type has a name list,
  // otherwise its single node name.
  const void* strings = first && first->names && first->name_count ? first->names[0]
                        : first                                    ? first->name
                                                                   : nullptr;
  trc_printf(
      "Configuration Table Anchor  cfgtp = 0x%08x\n\ttable type = %u  seq_no = %u  size = %u  "
      "count = %u\n\tbase=0x%08x  nptrs=0x%08x  IPaddrs=0x%08x  strings=0x%08x\n",
      low32(t), t->type, t->seq_no, t->size, t->count, low32(t->block), low32(ptrs),
      low32(first ? first->addrs : nullptr), low32(strings));
  switch (t->type) {
    case 1:
      trc_printf("Managed Node Table\n");
      break;
    case 2:
      trc_printf("Node Group Name Table\n");
      for (uint32_t i = 0; i < t->count; ++i) {
        const dcfg_group_entry& g = t->groups[i];
        trc_printf("\tnode group name = %s  seq_no = %u  flags = 0x%04x\n", g.name ? g.name : "",
                   g.seq, unsigned(g.flags));
        dump_names(g.members, g.count);
      }
      // Group tables are finished here, because the loop further down walks node entries, which
      // they do not have.
      return;
    case 3:
      trc_printf("Management Control Point Table\n");
      break;
    case 4:
      trc_printf("Shared Resource Cluster Node Table\n");
      break;
    default:
      return;
  }
  for (uint32_t i = 0; i < t->count; ++i) {
    const dcfg_entry& e = t->nodes[i];
    trc_printf(
        "\tnode ID = 0x%016" PRIx64
        "  table type = %u  seq_no = %u  flags = 0x%04x\n\tnode number = %u\n\tnode status = "
        "0x%04x\n\tnode flevel = %u\n",
        e.nid.node_id, unsigned(e.nid.domain_key), e.seq, unsigned(e.flags),
        unsigned(e.nid.node_number), unsigned(e.status), unsigned(e.flevel));
    // The fields depend on the type: key token and addresses for 1 and 3, the name list for 1 and
    // 4.
    if (t->type != 4) trc_printf("\tkey token = %s\n", e.key_token ? e.key_token : "");
    if (t->type != 3) dump_names(e.names, e.name_count);
    if (t->type != 4) dump_addrs(e.addrs, e.addr_count);
  }
}

// Every domain table that is loaded: the peer domain's, the managed nodes' with their node
// groups, the management control points'.
void dump_tables() {
  for (int d = 0; d < 3; ++d) {
    dcfg_domain* x = dcfg_dom(d);
    if (x->cur) dump_cached_table(x->cur);
    if (d == DCFG_DD && x->ng_cur) dump_cached_table(x->ng_cur);
  }
}

}  // namespace

// ---- look-ups ---------------------------------------------------------------------------------

bool dcfg_lookup_has_table(int d) { return dcfg_dom(d) && dcfg_dom(d)->cur; }

// Appends to ids without clearing it. True means the group exists, not that it yielded ids: with
// three members of which one is not a managed node, two ids are added.
bool dcfg_lookup_group_ids(int d, const char* group, std::vector<uint64_t>* ids) {
  if (d != DCFG_DD || !group) return false;
  // Mirrors the first two words of dcfg_ng_rec, since the tree compares the second one; a change
  // to the start of that record has to be made here too.
  struct {
    uint32_t eye;
    const char* name;
  } key{0, group};
  void* obj = &key;
  if (rst_find(&cluster_domain_info[DCFG_DD].groups, &obj) != 1) return false;
  auto* r = static_cast<dcfg_ng_rec*>(obj);
  for (uint32_t i = 0; i < r->count; ++i)
    if (r->m[i].entry) ids->push_back(r->m[i].entry->nid.node_id);
  return true;
}

// Leaves *id untouched when the name is unknown.
bool dcfg_lookup_name_id(int d, const char* name, uint64_t* id) {
  dcfg_entry* e = dcfg_entry_by_name(d, name);
  if (!e) return false;
  *id = e->nid.node_id;
  return true;
}

const char* dcfg_lookup_node_name(int d, uint32_t node) {
  dcfg_entry* e = dcfg_entry_by_number(d, node);
  return e ? dcfg_node_name(e) : nullptr;
}

uint32_t dcfg_mcp_highest(const qord_domain* d) {
  int i = index_of(d);
  dcfg_domain* x = dcfg_dom(i);
  if (!x || !x->cur || !x->by_number) return 0;
  // Searches downwards because the index never shrinks, so its top slots may be empty after a
  // smaller table. With index_size 4 it tries 3, 2 and 1; slot 0 is never used, and 0 is the
  // answer for "none".
  for (uint32_t n = x->index_size; n-- > 1;)
    if (x->by_number[n]) return n;
  return 0;
}

bool dcfg_mcp_configured(const qord_domain* d, uint32_t n) {
  return dcfg_entry_by_number(index_of(d), n);
}

// 0xFFFF is also what the local peer-domain number holds while the node is not in the table.
uint16_t dcfg_mcp_node_of_id(const qord_domain* d, uint64_t id) {
  dcfg_entry* e = dcfg_entry_by_id(index_of(d), id);
  return e ? e->nid.node_number : 0xFFFF;
}

bool dcfg_mcp_id_of_node(const qord_domain* d, uint32_t n, uint64_t* id) {
  dcfg_entry* e = dcfg_entry_by_number(index_of(d), n);
  if (!e) return false;
  *id = e->nid.node_id;
  return true;
}

// Tries the name as a node group first, so a name that is both yields the group's nodes. Numbers
// beyond max are dropped without an error: a group of three with max 2 gives a count of 2 and
// still true. On false, count is 0 and group is false.
bool dcfg_mcp_nodes_of_name(const qord_domain* d, const char* name, bool* group, uint32_t* nodes,
                            uint32_t max, uint32_t* count) {
  int i = index_of(d);
  *count = 0;
  *group = false;
  std::vector<uint64_t> ids;
  if (dcfg_lookup_group_ids(i, name, &ids)) {
    *group = true;
    for (uint64_t id : ids) {
      // The group look-up delivers ids, so each is turned back into its entry to get the number.
      dcfg_entry* e = dcfg_entry_by_id(i, id);
      if (e && *count < max) nodes[(*count)++] = e->nid.node_number;
    }
    return true;
  }
  dcfg_entry* e = dcfg_entry_by_name(i, name);
  if (!e) return false;
  if (max > 0) nodes[(*count)++] = e->nid.node_number;
  return true;
}

// constinit has the compiler fill the table before any code runs, so it can be used during other
// files' static initialisation. Slots not named here keep their default value.
constinit const qord_hooks_t qord_domain_hooks = {
    .dcfg_init = init,
    .dcfg_request = dcfg_request,
    .status_domain = status_domain,
    .status_domain_table = status_domain_table,
    .dump_cached_tables = dump_tables,
};
