// A condition on a test host of a Cluster watched by a response whose command appends a line to
// a file: what the tests of conditions across hosts define before they change a sensor and read
// the file.
//
//   Watch w{.condition = "high", .expression = "Int32 > 10", .selection = "Name == \"level\"",
//           .line = "$ERRM_RSRC_NAME is $ERRM_VALUE", .file = fired};
//   ASSERT_EQ(define_watch(c, 1, w), "");
//   ASSERT_TRUE(monitoring_started(c, 1, "high")) << audit_of(c, 1);
#pragma once

#include <string>

#include "testing/cluster.h"

namespace qk::testing {

struct Watch {
  std::string condition{};  // the condition's name
  std::string resource_class = "ZOV.Sensor";
  std::string expression{};  // its event expression
  std::string rearm{};       // its rearm expression ("": none given)
  std::string selection{};   // its selection string
  int scope = 0;             // its management scope (0: none given)
  std::string response = "tell";
  std::string line{};  // what the response's command echoes (with the event's variables)
  std::string file{};  // the file it appends that to
  int events = 1;      // the event kinds the action runs for (1 events, 3 rearms too)
};

// Defines on host k the response, the condition and their active association, in that order.
// "" when all were made, else the command that failed with its output.
std::string define_watch(Cluster& c, int k, const Watch& w);
// The handle of the first resource `what` (a class and selection) selects on host k, as the
// commands print it ("" when none).
std::string handle_of(Cluster& c, int k, const std::string& what);
// What host k's audit log holds of the event-response manager.
std::string audit_of(Cluster& c, int k);
// Waits until host k's audit log says the monitoring of `condition` started (the manager's
// first registration of it, which a loaded machine may take a while to answer).
bool monitoring_started(Cluster& c, int k, const std::string& condition);

}  // namespace qk::testing
