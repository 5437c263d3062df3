// Pieces of the event module's glue shared by its files.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

struct ctb;
struct eng_elem;
struct var_inst;

// Observation follows monitoring: a started Counter or Quantity (for registrations or queries)
// whose value has a location in its manager's segment (and does not come by notification) is
// observed; one that lost its location, its monitoring or its manager, or is about to be freed,
// is not. Idempotent; the engine port's observe slot.
void ev_follow_observation(var_inst* v);

// Instances whose values or states the engine changed (a chain through var_inst::chain):
// their observation follows their monitoring, then those with registrations are evaluated, the
// completion of the client responses deferred to the end of the manager's stream (the engine
// port's eval slot).
void ev_eval_chain(var_inst* chain);
// A manager reported resources undefined: they leave the registrations by handle of their class
// (the engine port's undefine_reg slot).
void ev_undefine_reg(ctb* reg, const qk_resource_handle_t* h, uint32_t count);
// An event-state query that failed on a node (0x40007): the registration hears of it as an
// error event; the number of events sent (the client port's qevent_error slot).
int ev_qevent_error(ctb* b, const qk_resource_handle_t* h, uint32_t error, const char* ffdc,
                    const uint8_t* ced);

// The request of a proxy-unregister block (kind 10): u32 length, u32 0, u32 registration id,
// u32 punreg kind.
constexpr uint32_t ev_punreg_req_size = 16;

// Command processing of the registration family (slots of the engine's port).
void cmd_pre_register(eng_elem* e);
void cmd_register_local(eng_elem* e);
void cmd_unreg(eng_elem* e);
void cmd_punreg(eng_elem* e);
void cmd_pre_qevent(eng_elem* e);
void cmd_qevent(eng_elem* e);
