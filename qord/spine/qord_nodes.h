// Node bookkeeping of the daemon: node bit maps, the node slots of event registrations, the
// node maps of classes, node range lists, the node-id hash table, peer message anchors and the
// building of the selection strings sent on with commands.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cu/cu_types.h"

// ---- node bit maps -----------------------------------------------------------------------
// Node k is bit k % 32 of word k / 32. Grown (zero-filled) when a higher node is added; freed,
// and the owner's pointer cleared, when its last node goes.
struct node_list_map {
  uint32_t nwords;
  uint32_t nset;  // nodes set
  uint32_t words[];
};
// 1 added, 0 already present.
int add_node_to_nlm(node_list_map** map, uint32_t node);
// 1 present.
int check_node_in_nlm(const node_list_map* map, uint32_t node);
void remove_node_from_nlm(node_list_map** map, uint32_t node);
// The lowest / highest node set, or -1 for an empty map.
int first_node_in_nlm(const node_list_map* map);
int last_node_in_nlm(const node_list_map* map);

// ---- node slots of an event registration -------------------------------------------------
// Two slots (kind 1: slot 0; any other kind: slot 1); each holds one node inline (its bit in
// inline_bits) or a bit map.
struct reg_node_slots {
  uint32_t inline_bits;  // 0x1 slot 0 inline, 0x2 slot 1 inline
  uint16_t node[2];
  node_list_map* map[2];
};
// A missing registration is an internal assertion. Add: 1 added, 0 already present.
int add_node_to_reg_nlm(reg_node_slots* reg, uint32_t node, int kind);
void remove_node_from_reg_nlm(reg_node_slots* reg, uint32_t node, int kind);
// 1 when the slot of the kind holds the node.
int check_node_in_reg_nlm(const reg_node_slots* reg, uint32_t node, int kind);
// Frees the bit maps of both slots (inline nodes need nothing) and empties them.
void free_reg_nlms(reg_node_slots* reg);

// ---- class node maps ---------------------------------------------------------------------
// The class database module tells the spine where a class's two node maps are (the port
// qord/spine/qord_up_port.h).
constexpr int ALL_CLASSES = 8191;
// For one class, or for every class with class id 8191; a class id above the highest or with
// no record is an internal assertion.
void add_node_to_class_nlm(int selector, int class_id, uint32_t node);
void remove_node_from_class_nlm(int selector, int class_id, uint32_t node);
// The class's management-domain map (selector 1) must exist and be non-empty (internal
// assertion). The lowest node whose management-domain entry is flagged active (flag 0x1, asked
// through `node_active`), else the highest node of the map.
int find_first_node_in_map_DD(int class_id, bool (*node_active)(uint32_t node));

// ---- node range lists --------------------------------------------------------------------
struct node_range {
  uint16_t first;
  uint16_t last;
};
// Sorted, not overlapping.
struct node_range_list {
  uint32_t count;
  node_range r[];
};
node_range_list* alloc_node_range_list(uint32_t count);
// Frees a list (nullptr allowed).
void free_node_range_list(node_range_list* l);

// A command's node specification: a range list, or (flag 0x10 of the command's flags) one node
// inline.
constexpr uint32_t CTB_F_INLINE_NODE = 0x10;
struct node_spec {
  uint32_t* flags;  // the command's flag word
  uint16_t* node;   // its inline node
  node_range_list** list;
};
// Compares a command's node list with a new list. Equal lists give nothing (both outputs
// nullptr); otherwise the ranges only in the old list and only in the new one (an empty
// result is nullptr).
void get_diff_node_lists(const node_spec& cmd, const node_range_list* new_list,
                         node_range_list** old_only, node_range_list** new_only);
// Removes one node: 1 removed, 0 not in the list, -1 no list at all. A result of exactly one
// one-node range goes back to the inline form.
int remove_node_from_node_list(const node_spec& cmd, uint32_t node);

// ---- node-id hash table ------------------------------------------------------------------
// The node entries of the domain tables, chained by node id: bucket = bits 3 to 12 of the id.
struct nid_entry {
  uint64_t node_id;
  nid_entry* next;      // in the bucket chain
  uint32_t domain_key;  // the domain table the entry belongs to
  uint16_t node_number;
  uint16_t flags;
  int name_kind;                 // 1 and 4 through name_refs, 3 the name held in `name`
  const char* name;              // kind 3
  const char* const* name_refs;  // kinds 1 and 4: the first reference names the node
};
struct nid_hash_table {
  char tag[4];  // "THIN"
  uint32_t shift;
  uint32_t low_mask;
  uint32_t high_mask;
  nid_entry* buckets[1024];
};
extern nid_hash_table* node_ID_hash_table;
void alloc_node_ID_hash_table();
uint32_t nid_bucket(uint64_t id);
// Chains / unchains an entry (the domain-table module owns the entries).
void nid_hash_add(nid_entry* e);
void nid_hash_remove(nid_entry* e);
// The entry of the id in the domain, or nullptr (always nullptr without a table).
nid_entry* get_nodeID_info_from_ID(uint32_t domain_key, uint64_t id);
// Its node number, 65535 when unknown.
uint16_t get_node_num_from_ID(uint32_t domain_key, uint64_t id);
// The name of an entry by its name kind, "Unknown_Node_Name" otherwise.
const char* nid_entry_name(const nid_entry* e);
extern const char* const unknown_node_name;

// ---- peer message anchors ----------------------------------------------------------------
struct peer_msg_anchor {
  peer_msg_anchor* next;  // per-domain list
  peer_msg_anchor* prev;
  uintptr_t w[3];  // the peer layer's words
  uint16_t node_number;
  uint16_t domain_index;
};
// The domain-table module sets a domain's node capacity (highest node number + 1).
void pma_set_capacity(int domain_index, uint32_t capacity);
// The anchor of a node, created on first use (node 65535 or beyond the capacity: internal
// assertion).
peer_msg_anchor* get_pma(int domain_index, uint32_t node);
void free_pma(peer_msg_anchor* a);
// The first anchor of a domain's list.
peer_msg_anchor* pma_list(int domain_index);

// ---- local names, selection strings --------------------------------------------------------
// Compares with the first local host name (strcmp result).
int cmp_local_node_name(const char* name);

// The variety part "(Variety |< {1..3,5,7,8}) && " of a 64-bit variety mask (bit n-1 is
// variety n) up to the highest variety; "" for a zero mask.
void append_variety_part(char** buf, uint64_t mask, int highest_variety);

// ---- what the domain tables answer ----------------------------------------------------------
// Through the port qord/spine/qord_up_port.h; unconnected, every domain counts as having no
// table.
// The domain keys the node-id entries carry (the table types): peer domain 4, management
// domain 1, management control points 3.
uint32_t domain_key_of(int domain_index);
// The node's name from the domain's table, or "Unknown_Node_Name".
const char* get_node_name_from_number(int domain_index, uint32_t node);

// Turns node ids into a node-name array value: {u32 count; u32 0; count x {u32 offset from the
// start of the value, u32 length with the NUL}; the texts}, its size a multiple of 8 (host
// byte order). domain_index -1: the session has no domain table (the local id gives the first
// local host name); 2 (managed node): the local id gives the name of `node_number` in that
// table. Any other id without a name is "Unknown_Node_Name". *len gets the size.
uint8_t* xlate_node_ID_to_NNL(int domain_index, uint32_t node_number, const uint64_t* ids,
                              uint32_t count, uint32_t* len);

constexpr uint32_t EXPR_ID_NODE_NAMES = 0x7FFFFFFF;
// The context of the expansion of a selection that names node names.
struct select_expand_ctx {
  const void* compiled;  // the compiled selection (cu_expr_t)
  int class_id;
  int domain_index;  // the session's domain, -1 without a domain table
};
// The callbacks handed to the common utilities' expansion: the name of an attribute (or of a
// field of a structured attribute) of the class, checking the id (internal assertion); node
// names and node-group names in constants compared with the node-name pseudo attribute turned
// into an array of node ids (one id with all bits set when no name matched); the release of
// such a value.
const char* map_id_to_name(void* ctx, uint32_t id, uint32_t parent);
int translate_value(void* ctx, uint32_t id, qk_data_type_t type, const qk_value_t* value,
                    qk_data_type_t* out_type, qk_value_t* out_value);
void free_value(void* ctx, qk_data_type_t type, qk_value_t* value);
// The expansion itself (the unconnected port's select_expand): a new text (qord_malloc) or
// nullptr.
char* qord_expand_select(const char* select, void* ctx);
// Builds the selection string sent with a command: the node prefix (when node_attr is given:
// "(%s |< {%d}) && " with the node number in the peer domain; for an attribute of type 16,
// "(%s |< {__NodeID}) && " for the management domain (domain index 1), the local node id
// otherwise), the variety part, then "(" select ")". Without a select string the trailing
// " && " is cut, and then a node prefix must be present and no variety part (internal
// assertion). With expression id 0x7FFFFFFF the select string is first expanded through
// select_expand (node names to node ids; expand_ctx is a select_expand_ctx). Returns a
// qord_malloc'd text.
char* alloc_select_str_buf(const char* node_attr, uint32_t node_attr_type, int domain_index,
                           const char* select, uint32_t expr_id, void* expand_ctx,
                           uint64_t variety_mask, int highest_variety);
