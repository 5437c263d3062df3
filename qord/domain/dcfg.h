// qord's domain configuration tables: the node tables of its three domains (peer domain, the
// management domain it serves as distinguished daemon, the management control points it is
// managed by) read from the files the domain-information library writes, numbered and indexed
// by node id, node number and node name; node groups of the management domain; replacement of
// a table on the process controller's "dcfg_request".
//
// Main thread only. The entries live in one allocation per table; everything that addresses
// another node finds it here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/di/di_layout.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_nodes.h"

struct cci_conn;

// Domain indexes, address tags.
enum : int { DCFG_SR = 0, DCFG_DD = 1, DCFG_MN = 2 };
constexpr uint32_t DCFG_TAG_DD = 0x10000000, DCFG_TAG_MN = 0x20000000;
constexpr uint32_t DCFG_TAG_MASK = 0x30000000, DCFG_NODE_MASK = 0xcfffffff;

// Node status bits (kept by qord; carried over when a table is replaced).
enum : uint16_t {
  NS_REACHABLE = 0x01,
  NS_JUST_LEFT = 0x02,   // peer domain: has just left the peer group
  NS_RECOVERY = 0x04,    // recovery after a loss is pending
  NS_REMOVING = 0x08,    // its removal from the messaging layer is under way
  NS_LOW_FLEVEL = 0x10,  // feature level 2 or lower
  NS_PRM_ADDED = 0x20,   // added to the messaging layer
  NS_LEFT_GROUP = 0x40,  // peer domain: seen to leave the peer group, and not back since
};
// Entry flags set while a table is replaced.
enum : uint16_t { EF_MATCHED = 0x2, EF_CHANGED = 0x4, EF_KEY_CHANGED = 0x8 };

// One node entry of a node table (types 1, 3 and 4), in natural form. `nid` first: the node-id
// hash chains it, and its name kind names the node.
struct dcfg_entry {
  nid_entry nid;  // node id, hash link, table type (domain key), number, name
  uint16_t status;
  uint16_t flevel;
  uint16_t flags;         // EF_*
  uint32_t seq;           // the entry's seq_no
  const char* key_token;  // types 1 and 3
  const char* name;       // type 3: the node name
  const char** names;     // types 1 and 4 (name_count texts)
  uint16_t name_count;
  const uint32_t* addrs;  // types 1 and 3 (network order)
  uint16_t addr_count;
};

// One node group entry (type 2).
struct dcfg_group_entry {
  const char* name;
  const char** members;
  uint16_t count;
  uint32_t seq;
  uint16_t flags;
};

// A table in memory: the anchor and one allocation holding the entries and every text.
struct dcfg_anchor {
  uint32_t eye;  // 0x43464754
  uint32_t type;
  uint32_t seq_no;
  uint32_t size;  // the sum of the four section lengths of the file
  uint32_t count;
  uint32_t row_size;
  dcfg_entry* nodes;         // types 1, 3, 4
  dcfg_group_entry* groups;  // type 2
  void* block;               // the one allocation
};
constexpr uint32_t DCFG_ANCHOR_EYE = 0x43464754;

// A node-group record of the management domain ("BNGN").
struct dcfg_ng_member {
  const char* name;
  dcfg_entry* entry;  // the managed node of that name, or null
};
struct dcfg_ng_rec {
  uint32_t eye;      // 0x4e474e42; first word (the tree clears it)
  const char* name;  // second word: the tree's key
  uint32_t count;
  dcfg_ng_member m[];
};
constexpr uint32_t DCFG_NG_EYE = 0x4e474e42;

// The domain-table module's part of a domain record (cluster_domain_info[d].ext).
struct dcfg_domain {
  int index;
  uint32_t tag;
  dcfg_anchor* cur;
  dcfg_anchor* pending;
  dcfg_anchor* ng_cur;      // DD
  dcfg_anchor* ng_pending;  // DD
  uint32_t index_size;      // slots of the per-node arrays
  dcfg_entry** by_number;
  cci_conn** peer_conn;  // per node: the peer's pseudo-connection
  uint32_t* in_flight;   // per node: send-message blocks in flight
  uint32_t reachable;
};

dcfg_domain* dcfg_dom(int d);
// The entry of a node number, or null (beyond the index, or free).
dcfg_entry* dcfg_entry_by_number(int d, uint32_t node);
// The entry of a node id in a domain's current table, or null.
dcfg_entry* dcfg_entry_by_id(int d, uint64_t id);
// The entry of a node name (the name index), or null.
dcfg_entry* dcfg_entry_by_name(int d, const char* name);
// A node's name: the first of its names, or its node name; "Unknown_Node_Name".
const char* dcfg_node_name(const dcfg_entry* e);

// The node name of the local node in the peer domain ("Unknown_Node_Name" when not in it), in
// the management domain likewise.
extern char node_name_SR[256];
extern uint32_t node_number_DD;
extern char str_node_number_DD[12];
extern char node_name_DD[256];
extern uint16_t hop_count_SR;
// qord_flags bit: the local node is in the managed node table.
constexpr uint32_t QF_LOCAL_IN_DD = 0x2000;

// ---- reading, indexing, replacing ---------------------------------------------------------
// dcfg_cache_table results.
enum : int {
  DCFG_OK = 0,
  DCFG_EMPTY_FILE = 1,
  DCFG_LOCKED = 2,
  DCFG_NO_FILE = 3,
  DCFG_INVALID = 4,
  DCFG_SYSCALL = 7,
};
// Reads and checks one table file (see the layout header); *anchor gets a new table on 0.
int dcfg_cache_table(const std::string& path, uint32_t expected_type, dcfg_anchor** anchor);
void dcfg_free_anchor(dcfg_anchor* a);

void map_node_IDs(int d);
void map_node_names(int d);
void map_node_group_names();
void remap_node_group_names();
// Returns matched entries (-1 for an empty new table) and the number of changed entries.
int mark_and_copy(int d, int* changed);

void dcfg_init_sr_domain();
void dcfg_init_dd_domain();
void dcfg_init_mn_domain();
int dcfg_request(short code, short p2, const char* text);

// For every entry of the peer-domain table with a node number (once the class database is
// loaded): the node goes into the first node map of every class.
void assign_nodes_to_nlms(int d);

// The node-name text of every connection of a domain changed.
void update_local_node_names(int d, const char* name);

// ---- look-ups for the lower groups (slots of the spine's and the floor's ports) ----------------
// The spine's node expressions: whether a domain has a table, the node ids of a node group
// (false: no such group), the node id of a node name (false: unknown), the name of a node
// number (null: unknown).
bool dcfg_lookup_has_table(int d);
bool dcfg_lookup_group_ids(int d, const char* group, std::vector<uint64_t>* ids);
bool dcfg_lookup_name_id(int d, const char* name, uint64_t* id);
const char* dcfg_lookup_node_name(int d, uint32_t node);
// The floor's node lists, by domain record: the highest configured node number (0 without a
// table), whether a node is configured, node number of an id (65535 unknown), id of a number,
// node numbers of a node group or node name.
uint32_t dcfg_mcp_highest(const qord_domain* d);
bool dcfg_mcp_configured(const qord_domain* d, uint32_t n);
uint16_t dcfg_mcp_node_of_id(const qord_domain* d, uint64_t id);
bool dcfg_mcp_id_of_node(const qord_domain* d, uint32_t n, uint64_t* id);
bool dcfg_mcp_nodes_of_name(const qord_domain* d, const char* name, bool* group, uint32_t* nodes,
                            uint32_t max, uint32_t* count);

// Parses the heartbeat tuning text "N:M" (N unsigned decimal, no digits read as 0; M a non-empty
// unsigned number, decimal, octal with a leading 0 or hexadecimal with 0x). False when malformed.
bool dcfg_parse_hb_text(const char* text, uint32_t* n, uint32_t* m);

// Releases every table (tests).
void dcfg_unload();

// ---- the spine's slots --------------------------------------------------------------------------
// What the domain tables provide of qord_hook (qord/spine/qord_hooks.h): loading a mode's
// tables, the process controller's "dcfg_request", the domain status and the table dump.
extern const struct qord_hooks_t qord_domain_hooks;
