// The managers' link's calls up: what it tells the match-set side, the event side and the
// domain tables about what a manager reported.
//
// The program fills one constant port at start (qord/spine/program/qord_connect.cpp) and checks
// its required slots there; unit tests connect a port of their own. Until a port is connected
// every slot is empty and the link tells nobody. Everything here runs on the main thread.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

struct ctb;
struct rsrc_inst;

// The status of a match-set start answer.
enum : uint32_t { RMC_MATCH_STARTED = 0, RMC_MATCH_ERROR = 2, RMC_MATCH_MOVED = 4 };

struct rmc_up_port {
  // ---- required: the match-set side ----
  // A match-set change the manager reported (the layer's change codes 2, 5, 3) for the match
  // set of tracking index `id1`, sequence `id2`.
  void (*match_change)(uint16_t class_id, const qk_resource_handle_t& h, uint32_t id1, uint32_t id2,
                       uint32_t change);
  // A match-set start answer (status RMC_MATCH_*; moved: to node id `node`).
  void (*match_start)(ctb* b, const qk_resource_handle_t* h, uint32_t n, uint32_t status,
                      uint64_t node);
  // Resources reported undefined (or whose bind failed).
  void (*undefined)(const qk_resource_handle_t* h, uint32_t count);
  // ---- required: the event side ----
  // A resource moved to node `node` of the peer domain (its instance is marked already).
  void (*moved)(rsrc_inst* ri, uint16_t node);
  // ---- required: the domain tables ----
  // The node number of a node id in the peer domain (0xFFFF: not a node of it).
  uint16_t (*node_number_of_id)(uint64_t node_id);
};

// Connects the port (null: the unconnected one, every slot empty). The port must outlive its
// use; the program's is a constant.
void rmc_connect_up(const rmc_up_port* port);
const rmc_up_port& rmc_up();
