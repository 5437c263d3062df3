// The engine's side of the domain's port (domain/pd_up_port.h): filled from the daemon's
// control point and its group-services objects, and checked at the daemon's start.
#pragma once

#include <string>
#include <vector>

namespace configrm {

// Connects the engine's constant port; the control point does so when it is made.
void connectDomainPort();
// The slots of the connected port that are empty ("DomainUpPort.<slot>"), none when whole.
std::vector<std::string> unmadeDomainPortSlots();

}  // namespace configrm
