// Shared between the pieces of the event module.
#pragma once

#include <cstdint>

#include "qord/events/core/ev_types.h"

struct ctb;

// The registration request of a registration block (slot 0 of its command buffer), or null.
const uint8_t* ev_reg_request(const ctb* b, uint32_t* len);

// The time stamp of the events of the current evaluation.
struct ev_time {
  int64_t sec;
  uint32_t usec;
};
extern ev_time ev_now;
