// The observation structures (internal to the event module; tests read them).
#pragma once

#include <cstdint>

#include "qord/events/core/ev_types.h"

struct rsrc_variable_class_ctrl;

constexpr uint32_t OBSV_GROUP_MAGIC = 0x4F42534C;    // "OBSL"
constexpr uint32_t OBSV_DELAYED_MAGIC = 0x4F425344;  // "OBSD"
constexpr uint32_t OBSV_CTRL_MAGIC = 0x4F425343;     // "OBSC"

enum : uint16_t { OBSV_FIRST_RATE = 0x1 };  // delayed block: the first rate has been computed
enum : uint16_t { OBSV_IMMEDIATE = 0x1 };   // control: new instances wait for observation

// A batch of new Counter instances: baseline taken, first rate after `delay` seconds.
struct obsv_delayed {
  uint32_t magic;
  obsv_delayed* next;
  ev_plink list;
  int64_t t_ns;  // time of the last sample (monotonic)
  uint16_t flags;
  double delay;
};

// One observing manager of one group.
struct obsv_sub {
  ev_plink main;  // sampled at every tick
  ev_plink newq;  // new Quantity instances, sampled at once
  obsv_delayed* dfirst;
  obsv_delayed* dlast;
  obsv_delayed* filling;  // new Counter instances not yet given their baseline
};

struct obsv_ctrl;

// One per variable class.
struct obsv_group {
  obsv_group* next;  // in the control's list
  obsv_group* prev;
  uint32_t magic;
  obsv_ctrl* ctrl;  // null while idle
  double delay;     // D: 5 when the reporting interval is below 5, else the interval + 1
  uint16_t nslots;
  uint16_t nobserving;
  obsv_sub** slots;  // by manager id
  rsrc_variable_class_ctrl* vclass;
};

// One per distinct observation interval.
struct obsv_ctrl {
  obsv_ctrl* next;
  obsv_ctrl* prev;
  uint32_t magic;
  double interval;
  uint16_t flags;
  obsv_group* gfirst;
  obsv_group* glast;
  int64_t last_tick_ns;
};

extern obsv_ctrl* obsv_ctrl_list;

// Samples a list of one manager's instances (elapsed: since their previous sample) and
// evaluates those with registrations.
void obsv_vars(ev_plink* list, double elapsed_ms);
