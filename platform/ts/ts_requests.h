// The requests the topology daemon takes through the process controller (a subsystem request
// with its argument text): the dead-man switch armed ("-g <seconds> -h <method>") and disarmed.
#pragma once

namespace ts {

constexpr int kReqArmDeadMan = 556;
constexpr int kReqDisarmDeadMan = 557;

}  // namespace ts
