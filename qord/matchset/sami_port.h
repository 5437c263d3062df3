// The match-set side's calls up: the peer side carries its answers to registrations of other
// nodes.
//
// The program fills one constant port at start (qord/spine/program/qord_connect.cpp) and checks
// its required slots there; unit tests connect a port of their own. Until a port is connected
// every slot is empty: every session counts as local and answers for peers are dropped. Main
// thread only.
#pragma once

#include <cstdint>
#include <vector>

struct cci_conn;
struct qord_domain;

struct sami_up_port {
  // ---- required: the peer side (qord/peer) ----
  // Sends an answer's segments to a node of a domain, as one send-message block at the end of
  // the node's outgoing queue.
  void (*peer_send)(qord_domain* d, uint16_t node, std::vector<std::vector<uint8_t>>&& segments);
  // The node number of a peer's pseudo-connection (SAMI_LOCAL for a local client's session).
  uint16_t (*peer_node)(const cci_conn* s);
};

// Connects the port (null: the unconnected one, every slot empty). The port must outlive its
// use; the program's is a constant.
void sami_connect_up(const sami_up_port* port);
const sami_up_port& sami_up();
