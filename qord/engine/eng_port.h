// The command engine's calls up: the event side's command steps and what it must hear of
// instances and blocks, the match-set side's steps, and the peer side's taking of commands for
// other nodes.
//
// The program fills one constant port at start (qord/spine/program/qord_connect.cpp) and checks
// its required slots there; unit tests connect a port of their own. Until a port is connected
// every slot is empty: the engine's callers skip an empty slot where the daemon could do without
// it, and an event-side block step with no slot is an internal assertion. The managers' link
// (qord/rm) calls up through this port too, for the instances it changes. Everything here runs
// on the main thread.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

// The refresh state of a registration's resource, as refresh_state gives it; a handle entry
// and a peer's handle carry it as its three bits, shifted.
enum : uint16_t {
  ENG_RS_ASSIGN_PENDING = 0x1,
  ENG_RS_ASSIGN_NEW_PENDING = 0x2,
  ENG_RS_REPORTED = 0x4,
  ENG_RS_MASK = 0x7,
};

struct ctb;
struct eng_elem;
struct rsrc_class_ctrl;
struct var_inst;

struct eng_up_port {
  // ---- required: the event side's block steps (qord/events) ----
  // Registration (first pass, then the pass that finds its instances), unregistration (local,
  // by a peer), event-state query (first pass, then the pass with the instances).
  void (*pre_register)(eng_elem* e);
  void (*register_local)(eng_elem* e);
  void (*unreg)(eng_elem* e);
  void (*punreg)(eng_elem* e);
  void (*pre_qevent)(eng_elem* e);
  void (*qevent)(eng_elem* e);
  // The refresh state of a registration's resource (or of a class registration): op 0 marks a
  // suspension as reported, 1 clears the state, 2 only reads it; -1 when the resource is not
  // (any more) part of the registration. The ENG_RS_* bits below.
  int (*refresh_state)(ctb* b, const qk_resource_handle_t* handle, int op);
  // A class registration sent by its class's nodes: whether `node` has it already, the refresh
  // flag of a message to `node`, and `node` taking the message.
  bool (*class_reg_sent_to)(ctb* b, uint16_t node);
  uint16_t (*class_reg_refresh)(ctb* b, uint16_t node);
  void (*class_reg_reached)(ctb* b, uint16_t node);
  // A registration's resources sent to `node` (a registration that follows resources one node
  // serves at a time), and the node a resource of the registration went to (0: this node).
  void (*reg_resources_sent)(ctb* b, const qk_resource_handle_t* handles, uint32_t count,
                             uint16_t node);
  uint16_t (*reg_resource_node)(ctb* b, const qk_resource_handle_t* handle);

  // ---- required: what the event side hears of instances and blocks ----
  // Evaluation of the instances with registrations whose values or states changed (a chain
  // through var_inst::chain).
  void (*eval)(var_inst* chain);
  // Observation of values in shared memory: told whenever a variable's monitoring or value
  // location changes and before a variable goes.
  void (*observe)(var_inst* v);
  // Removal of undefined resources from a recorded registration.
  void (*undefine_reg)(ctb* reg, const qk_resource_handle_t* h, uint32_t count);
  // Release of a block's registration record, called first when a block is freed.
  void (*free_event_reg)(ctb* b);

  // ---- required: the match-set side (qord/matchset) ----
  // The block steps of a match-set start and stop.
  void (*sami)(eng_elem* e);
  void (*unsami)(eng_elem* e);
  // The answer to a match-set start (block `b`, 0x4023) that its manager cannot give: error 1
  // the manager went away, 3 access to the class was refused.
  void (*match_gone)(ctb* b, int error);
  // A registration by selection starts monitoring its match set (with flag 0x40 already set: a
  // refresh, the registration's nodes changed); a registration that ends stops it. Both are
  // called while the registration block is alive.
  void (*make_sami)(ctb* reg);
  void (*remove_sami)(ctb* reg);
  // The message to the peer that owns a registration: the resources must leave its event
  // resource list (a match-set answer of change 8).
  void (*unlink_at_peer)(ctb* reg, const qk_resource_handle_t* h, uint32_t count);
  // Restart of a class's match sets when its manager is back.
  void (*sami_reenable)(rsrc_class_ctrl* c);

  // ---- required: the peer side (qord/peer) ----
  // The taking of a peer list (commands for other nodes). Unconnected, the engine answers each
  // block's outstanding slots with "not available on node".
  void (*send_cmds)(eng_elem* list);
};

// Connects the port (null: the unconnected one, every slot empty). The port must outlive its
// use; the program's is a constant.
void eng_connect_up(const eng_up_port* port);
const eng_up_port& eng_up();
