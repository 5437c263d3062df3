// Requests to the local process controller about subsystems: status, start, stop, refresh and
// a subsystem's own requests. Start and stop poll every 100 ms until the subsystems reached
// the state asked for. The daemon's own subsystem "ZOV.ConfigRM" is never among those handled.
#pragma once

#include <string>
#include <vector>

namespace configrm {

// The peer domain a start of topology and group services is for: their start environment (the
// domain's name, and the machine list under its id).
struct SubsystemDomain {
  std::string name;
  std::string id;
};

struct ssStatus {
  char name[30];  // zero-terminated, at most 29 characters
  short status;   // 1 active; 2 and 11 inactive; 3 to 6 still has a process
  int pid;        // 0 when not known
};

// The subsystems the named subsystems or groups stand for (*status malloc'd, null with 0 when
// none was reported; the caller frees it). Throws RMOperError ("kebstat" and the result).
void getSubsystemStatus(const std::vector<std::string>& names, ssStatus** status, int* statusCount);
// Starts those of the named subsystems that are inactive and returns once every reported one is
// active. `domain` gives the start environment of qkwyts and qkwygs (may be null for others; a
// domain resource passes its own with startSubsystems of domain/peerdomain_rcp.h).
// Throws RMOperError ("kebstrt").
void startSubsystems(const std::vector<std::string>& names,
                     const SubsystemDomain* domain = nullptr);
// Stops those that are active and returns once every reported one is inactive; a subsystem
// that stays stopping for more than 100 polls is killed. Throws RMOperError ("kebstop").
void stopSubsystems(const std::vector<std::string>& names);
// Whether this node's process controller answers a status request.
bool processControllerRunning();
// Sends a refresh request to each. Throws RMOperError ("kebsrqt_r").
void refreshSubsystems(const std::vector<std::string>& names);
// Sends request `code` with `text` (null: none; cut to 1960 characters). *status: 0, or the
// reply's return code when the request failed. Never throws.
void sendReqSubsystem(const char* name, int code, const char* text, int* status);

// The pid in a status entry's text: its second word when that is a decimal number, else its
// third word when that is, else 0.
int pidFromStatusText(const std::string& text);

}  // namespace configrm
