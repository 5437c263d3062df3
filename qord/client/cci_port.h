// The client side's calls up: what the event side does with a closing session's registrations
// and with an event-state query that failed on a node.
//
// The program fills one constant port at start (qord/spine/program/qord_connect.cpp) and checks
// its required slots there; unit tests connect a port of their own. Until a port is connected
// every slot is empty and the client side does without (see each slot). Main thread only.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

struct cci_conn;
struct ctb;

struct cci_up_port {
  // ---- required: the event side (qord/events) ----
  // Closing a session ends its event registrations. Empty: the registration blocks are only
  // detached from the session.
  void (*drop_registrations)(cci_conn* c);
  // An event-state query's error 0x40007 (the node is not there) goes to the registration as
  // an error event; the number of events sent. Empty: the error is answered as it stands.
  int (*qevent_error)(ctb* b, const qk_resource_handle_t* h, uint32_t error, const char* ffdc,
                      const uint8_t* ced);
};

// Connects the port (null: the unconnected one, every slot empty). The port must outlive its
// use; the program's is a constant.
void cci_connect_up(const cci_up_port* port);
const cci_up_port& cci_up();
