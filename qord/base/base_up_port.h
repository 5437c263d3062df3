// The floor's calls up: the command engine's and the peer side's parts of a tracking block, the
// peer side's taking of a finished response, and the domain tables the node lists read.
//
// The program fills one constant port at start (qord/spine/program/qord_connect.cpp) and checks
// its required slots there; unit tests connect a port of their own, best a copy of
// base_unconnected_up() with the slots they need changed. Until a port is connected the floor
// works alone: see each slot for what the unconnected port does. Main thread only.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

struct cci_conn;
struct ctb;
struct qord_domain;
struct qord_xcb;

struct base_up_port {
  // ---- required: the command engine and the peer side (qord/engine, qord/peer) ----
  // The release of their parts of a block being freed (targets, peer message, send-message
  // blocks, registration). Unconnected: none.
  void (*free_block)(ctb* b);
  // Assigns the resource handle of a handle-targeted command at `slot` to the block: the
  // engine's handle lists. Unconnected: the handles are kept beside the block, where
  // ctb_assigned_handle finds them.
  void (*assign_handles)(ctb* b, int slot, const qk_resource_handle_t* h);
  // The taking of a completed message of a peer's pseudo-connection. Unconnected: discarded.
  void (*peer_response)(cci_conn* s, qord_xcb* msg);

  // ---- required: the domain tables (qord/domain), 2 domains besides local ----
  // Unconnected: no domain has a table.
  // The highest configured node number, 0 when the domain has no table.
  uint32_t (*highest_node)(const qord_domain* d);
  // Whether node n is configured.
  bool (*node_configured)(const qord_domain* d, uint32_t n);
  // The node number of a node id, or 65535.
  uint16_t (*node_of_id)(const qord_domain* d, uint64_t id);
  // The node id of a node number (true when known).
  bool (*id_of_node)(const qord_domain* d, uint32_t n, uint64_t* id);
  // Node numbers of a name: a node group (several) or a node name (one). False when unknown.
  bool (*nodes_of_name)(const qord_domain* d, const char* name, bool* group, uint32_t* nodes,
                        uint32_t max, uint32_t* count);
};

// Connects the port (null: the unconnected one). The port must outlive its use; the program's
// is a constant.
void base_connect_up(const base_up_port* port);
const base_up_port& base_up();
// The port in use before any is connected (every slot filled with the floor's own answer).
const base_up_port& base_unconnected_up();
