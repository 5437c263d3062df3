// The domain tables' calls up: what a change of the tables or of the daemon's modes means for
// the peer side's messaging, for the registrations, and for the managers.
//
// The program fills one constant port at start (qord/spine/program/qord_connect.cpp) and checks
// its required slots there; unit tests connect a port of their own. Until a port is connected
// every slot is empty and a table change tells nobody. Main thread only.
#pragma once

#include <cstdint>

struct dcfg_up_port {
  // ---- required: the peer side (qord/peer) ----
  // Sets up reliable messaging with the management domains' nodes (the tables are read).
  void (*init_prm_DM)();
  // Drops the messaging addresses of nodes that left a domain's table (domain index `d`).
  void (*rm_DM_nodes_addrs)(int d);
  // Heartbeat tuning "N:M" of the management domains.
  void (*hb_tuning)(uint32_t n, uint32_t m);
  // ---- required: the registrations (qord/engine, qord/events) ----
  // The selections of a domain's registrations are matched again (its tables changed).
  void (*redo_reg_select)(int d);
  // A node joined domain `d`: the registrations of that domain's clients extend to it.
  void (*reg_to_new_nodes)(int d, uint32_t node);
  // A node left the tables of scope `scope` (0 peer, 1 management): the registrations drop its
  // resources.
  void (*remove_node_regs)(int scope, uint16_t node, uint64_t node_id);
  // ---- required: the managers' link (qord/rm) ----
  // The daemon's modes changed: every manager hears of it.
  void (*clcfg_status)();
};

// Connects the port (null: the unconnected one, every slot empty). The port must outlive its
// use; the program's is a constant.
void dcfg_connect_up(const dcfg_up_port* port);
const dcfg_up_port& dcfg_up();
