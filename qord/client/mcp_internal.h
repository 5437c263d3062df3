// Shared pieces of the client command sources: the taking of command groups, validation data of
// each family, the shared validation helpers, and the handler declarations the command table
// names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qord/base/ctb.h"
#include "qord/cdb/cdb.h"
#include "qord/client/cci.h"
#include "qord/client/cmdtab.h"
#include "qord/spine/qord_nodes.h"

// ---- command groups -----------------------------------------------------------------------------
// Takes one command group of an open session (the checked message; freed here whatever the
// outcome). 0 when taken (valid or not), -1 when refused as a whole (the caller closes).
int mcp_process_client_cmds(cci_conn* s, uint8_t* msg, uint32_t len);
// Detaches a session's outstanding non-registration blocks (their answers are dropped).
void mcp_ignore_rsps(cci_conn* s);

// ---- validation data -------------------------------------------------------------------------

// What a valid selection gives: the node list for routing (none, or a list of count 0 when no
// configured node can match) and the selection-string buffer for the managers (or none).
struct sel_result {
  bool has_nodes = false;
  node_range_list* nodes = nullptr;
  char* buf = nullptr;  // qord_malloc'd
  bool nodename_used = false;
  void release();
};

struct vd_enumerate {
  sel_result sel;
  uint16_t class_id;
  bool has_select;
};

struct vd_register {
  sel_result sel;
  uint16_t class_id;
  std::string select_copy;
  bool has_select;
  char kind;  // 'D' class events, 'd' otherwise
  bool nodename_attr;
  std::vector<uint32_t> attrs;
  uint32_t event_attr;
  std::string expr;
  std::string rearm;
  bool has_rearm;
};

struct vd_query {
  sel_result sel;
  uint16_t class_id;
  char kind;  // p, q, P, Q
  bool nodename_attr;
  std::vector<uint32_t> ids;
};

struct vd_qdef {
  uint16_t class_id;
  char selection;  // 'a' attributes, 'A' actions, 'c' command argument, 0 class query
  char kind;
  uint32_t use;
  std::vector<uint32_t> ids;
};

// One attribute value of define or set, by its entry in the record.
struct vd_value {
  uint32_t entry;  // index of the 24-byte entry
  uint32_t id;
  uint32_t type;
};

struct vd_define {
  uint16_t class_id;
  uint16_t node;  // 0xffff none
  std::vector<vd_value> values;
  std::vector<uint8_t> nodeids;  // the node-id array (protocol form) built from node names
  int nodeids_entry = -1;        // the value that carries it
};

struct vd_set {
  sel_result sel;
  uint16_t class_id;
  char kind;  // p or P
  std::vector<vd_value> values;
  std::vector<uint8_t> nodeids;
  int nodeids_entry = -1;
};

struct vd_invoke {
  bool has_nodes = false;
  node_range_list* nodes = nullptr;
  uint16_t class_id;
  uint32_t action_id;
  uint32_t perm;  // the action's permission bits
};

struct vd_online {
  std::vector<uint64_t> node_ids;  // version 16: one id (all-ones when unknown)
  bool has_nodes = false;
  node_range_list* nodes = nullptr;
};

struct vd_refresh {
  uint16_t class_id;
};

// ---- shared validation helpers -------------------------------------------------------------
// Each refusal returns its error number and stores one error-data record in *ced.

const char* sess_locale(const cci_conn* s);
const qord_domain* sess_domain(const cci_conn* s);

// The class of a handle: 0 and *class_id, or 0x3002c with 2610-350.
uint32_t check_resource_handle(const qk_resource_handle_t& h, uint16_t* class_id, uint8_t** ced,
                               const cci_conn* s);
// The routing flag of a class in the session's scope (0x2000 or 0x4000), or 0x30049.
uint32_t mcp_get_routing_type(const cci_conn* s, uint16_t class_id, uint32_t* rflags,
                              uint8_t** ced);
// The command's target: class id and routing flags in vc (an ordered group's settled class is
// taken without its handle being checked); for selection codes also the selection.
uint32_t mcp_val_cmd_target(cci_conn* s, const cmd_view& cmd, val_ctrl* vc, sel_result* sel,
                            bool* has_select, uint8_t** ced);
// A class name: 0 and the id, or 0x30018 / 0x30002.
uint32_t mcp_class_by_name(const cci_conn* s, const char* name, uint16_t* class_id, uint8_t** ced);
uint32_t check_for_nodes_in_cluster(const cci_conn* s, uint16_t class_id, uint8_t** ced);

struct attr_opts {
  bool sd_only = false;           // structured-data switch
  bool allow_nodename = false;    // the node-name pseudo attribute is accepted
  bool keep_nodename = false;     // ... and kept as 0x7fffffff (queries)
  bool add_nodename_all = false;  // without names, append the pseudo attribute (qdef pattr)
};
// Attribute names of a kind: ids in *ids (all of the kind without names).
uint32_t mcp_validate_attrs(const cci_conn* s, char kind, uint16_t class_id, const cmd_view& cmd,
                            uint32_t count, size_t names_off, const attr_opts& o,
                            std::vector<uint32_t>* ids, bool* nodename, uint8_t** ced);
// Attribute values (define, set): each entry's name, type and the node-name pseudo attribute.
uint32_t mcp_validate_attrs_vals(const cci_conn* s, uint16_t class_id, char kind,
                                 const cmd_view& cmd, uint32_t count, size_t entries_off,
                                 std::vector<vd_value>* vals, std::vector<uint8_t>* nodeids,
                                 int* nodeids_entry, uint8_t** ced);
// Action names of a kind ('i', 'I', 'r', 'R'); ids in *ids.
uint32_t mcp_validate_actions(const cci_conn* s, char kind, uint16_t class_id, const cmd_view& cmd,
                              uint32_t count, size_t names_off, bool sd_required,
                              std::vector<uint32_t>* ids, uint8_t** ced);

// Selection strings and event expressions.
uint32_t mcp_validate_select(const cci_conn* s, uint16_t class_id, uint32_t rflags,
                             const char* select, sel_result* out, uint8_t** ced);
uint32_t mcp_validate_exprs(const cci_conn* s, uint16_t class_id, char kind, const char* expr,
                            const char* rearm, bool rearm_given, uint32_t* attr_id, uint8_t** ced);

// The class entry of a loaded class id (never null for ids validation accepted).
rsrc_class_ctrl* cls(uint16_t class_id);

// ---- handlers -----------------------------------------------------------------------------------
#define MCP_VAL(name) uint32_t mcpval_##name(cci_conn*, const cmd_view&, void**, val_ctrl*);
#define MCP_FVD(name) void mcpfvd_##name(void*);
#define MCP_GE(name) void mcpge_##name(const cmd_view&, uint8_t*);
#define MCP_GCE(name)                                                                             \
  uint8_t* mcpgce_##name(ctb*, int, uint32_t, const qk_resource_handle_t*, uint32_t, const char*, \
                         const uint8_t*, int, uint32_t);
#define MCP_FMT(name) void mcpfmt_##name(const cmd_view&, void*, ctb*, int, int);

MCP_VAL(enumerate)
MCP_VAL(register)
MCP_VAL(qevent)
MCP_VAL(unreg)
MCP_VAL(query_attrs)
MCP_VAL(qdef_class)
MCP_VAL(qdef_pattr)
MCP_VAL(qdef_dattr) MCP_VAL(qdef_sd) MCP_VAL(qdef_vv) MCP_VAL(qdef_action) MCP_VAL(
    val_rsrc_handles) MCP_VAL(define_rsrc) MCP_VAL(undefine_rsrc) MCP_VAL(refresh_cfg)
    MCP_VAL(set_attrs) MCP_VAL(invoke_action_0) MCP_VAL(invoke_action) MCP_VAL(online_0) MCP_VAL(
        online) MCP_VAL(offline) MCP_VAL(reset)

        MCP_FVD(enumerate) MCP_FVD(register) MCP_FVD(qevent) MCP_FVD(unreg) MCP_FVD(
            query_attrs) MCP_FVD(qdef) MCP_FVD(val_rsrc_handles) MCP_FVD(define_rsrc)
            MCP_FVD(undefine_rsrc) MCP_FVD(refresh_cfg) MCP_FVD(set_attrs) MCP_FVD(
                invoke_action) MCP_FVD(online) MCP_FVD(offline) MCP_FVD(reset)

                MCP_GE(register) MCP_GE(enumerate) MCP_GE(query_attrs) MCP_GE(set_attrs) MCP_GE(
                    define_rsrc) MCP_GE(refresh_cfg) MCP_GE(undefine_rsrc) MCP_GE(invoke_action)
                    MCP_GE(online) MCP_GE(offline) MCP_GE(reset) MCP_GE(qdef_class) MCP_GE(
                        qdef_pattr) MCP_GE(qdef_dattr) MCP_GE(qdef_sd) MCP_GE(qdef_vv)
                        MCP_GE(qdef_action) MCP_GE(qevent) MCP_GE(unreg) MCP_GE(val_rsrc_handles)

                            MCP_GCE(enumerate) MCP_GCE(query_attrs) MCP_GCE(set_attrs) MCP_GCE(
                                define_rsrc) MCP_GCE(undefine_rsrc) MCP_GCE(refresh_cfg)
                                MCP_GCE(invoke_action) MCP_GCE(online) MCP_GCE(offline) MCP_GCE(
                                    reset) MCP_GCE(val_rsrc_handles) MCP_GCE(qevent)

                                    MCP_FMT(enumerate) MCP_FMT(register) MCP_FMT(qevent)
                                        MCP_FMT(unreg) MCP_FMT(query_p_attrs) MCP_FMT(query_d_attrs)
                                            MCP_FMT(qdef_class) MCP_FMT(qdef_attr) MCP_FMT(qdef_sd)
                                                MCP_FMT(qdef_vv) MCP_FMT(qdef_action)
                                                    MCP_FMT(val_rsrc_handles) MCP_FMT(define_rsrc)
                                                        MCP_FMT(undefine_rsrc) MCP_FMT(refresh_cfg)
                                                            MCP_FMT(set_attrs)
                                                                MCP_FMT(invoke_action)
                                                                    MCP_FMT(online) MCP_FMT(offline)
                                                                        MCP_FMT(reset)

#undef MCP_VAL
#undef MCP_FVD
#undef MCP_GE
#undef MCP_GCE
#undef MCP_FMT
