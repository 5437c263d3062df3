// qk_subsysreq: sends a subsystem request through the configuration manager's own sender, so a
// test inside a node reaches a daemon exactly as the manager does.
//
//   qk_subsysreq NAME CODE [TEXT]   request CODE with TEXT; prints "status N" (0: done)
//   qk_subsysreq NAME refresh       a refresh request; prints "refreshed" or the failure
//
// Exit 0 when the request was done, 1 when not.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "rm/config/engine/core/cfd_subsys.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: qk_subsysreq NAME CODE [TEXT] | NAME refresh\n");
    return 2;
  }
  std::string what = argv[2];
  if (what == "refresh") {
    try {
      configrm::refreshSubsystems({argv[1]});
    } catch (const std::exception& e) {
      std::printf("refresh failed: %s\n", e.what());
      return 1;
    }
    std::printf("refreshed\n");
    return 0;
  }
  int status = 0;
  configrm::sendReqSubsystem(argv[1], std::atoi(argv[2]), argc == 4 ? argv[3] : nullptr, &status);
  std::printf("status %d\n", status);
  return status == 0 ? 0 : 1;
}
