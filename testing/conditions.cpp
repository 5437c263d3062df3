/*
 * Runs the resource commands inside one cluster host through Cluster::on to set up a watched
 * condition, then polls that host's audit log to learn when its monitoring has begun.
 */
#include "testing/conditions.h"

namespace qk::testing {

std::string handle_of(Cluster& c, int k, const std::string& what) {
  RunResult r = c.on(k, {"showres-api", "-s", what});
  // Without a newline find returns npos, so substr keeps the whole output, and empty output stays
  // "".
  return r.out.substr(0, r.out.find('\n'));
}

// The exit status is dropped, so to monitoring_started a failed command is just a log without the
// message, and it polls again.
std::string audit_of(Cluster& c, int k) { return c.on(k, {"showlogrec", "-S", "ERRM"}).out; }

std::string define_watch(Cluster& c, int k, const Watch& w) {
  std::string condition = "ZOV.Condition::Name::" + w.condition +
                          "::ResourceClass::" + w.resource_class +
                          "::EventExpression::" + w.expression;
  if (!w.rearm.empty()) condition += "::RearmExpression::" + w.rearm;
  condition += "::SelectionString::" + w.selection;
  if (w.scope) condition += "::ManagementScope::" + std::to_string(w.scope);
  std::string failed;
  auto make = [&](const std::string& what) {
    RunResult r = c.on(k, {"newres-api", what});
    if (r.status != 0) failed = "newres-api " + what + ": " + r.out + r.err;
    return r.status == 0;
  };
  // The || chain stops at the first failure, so `failed` holds that command alone. Both handle_of
  // calls run only after the response and condition exist, since the association is built from
  // their handles.
  if (!make("ZOV.EventResponse::Name::" + w.response + "::Actions::{[" + w.response +
            ",{127},{0},{86400},echo " + w.line + " >> " + w.file + "," + std::to_string(w.events) +
            ",0,0,0,{},0]}") ||
      !make(condition) ||
      !make("ZOV.Association::ConditionHandle::" +
            handle_of(c, k, "ZOV.Condition::Name=='" + w.condition + "'") +
            "::EventResponseHandle::" +
            handle_of(c, k, "ZOV.EventResponse::Name=='" + w.response + "'") + "::ActiveFlag::1"))
    return failed;
  return "";
}

bool monitoring_started(Cluster& c, int k, const std::string& condition) {
  const std::string said = "Monitoring of condition " + condition + " is started successfully";
  return c.until([&] { return audit_of(c, k).find(said) != std::string::npos; }, 60000, 500);
}

}  // namespace qk::testing
