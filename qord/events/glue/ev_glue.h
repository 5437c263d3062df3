// Pieces of the event module's glue shared by its files.
#pragma once

#include <cstdint>

struct eng_elem;
struct var_inst;

// Observation follows monitoring: a started Counter or Quantity (for registrations or queries)
// whose value has a location in its manager's segment (and does not come by notification) is
// observed; one that lost its location, its monitoring or its manager, or is about to be freed,
// is not. Idempotent; the engine's inst_observe_hook.
void ev_follow_observation(var_inst* v);

// The request of a proxy-unregister block (kind 10): u32 length, u32 0, u32 registration id,
// u32 punreg kind.
constexpr uint32_t ev_punreg_req_size = 16;

// Command processing of the registration family (the engine's cmd_event_hook).
void cmd_pre_register(eng_elem* e);
void cmd_register_local(eng_elem* e);
void cmd_unreg(eng_elem* e);
void cmd_punreg(eng_elem* e);
void cmd_pre_qevent(eng_elem* e);
void cmd_qevent(eng_elem* e);
