// The program's connections between the module groups: its slot tables and ports leave no slot
// empty, and a start with an empty, stand-in or doubly filled slot names it (the daemon then does
// not start).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qord/base/base_up_port.h"
#include "qord/client/client_module.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/events/events.h"
#include "qord/rm/rmc_port.h"
#include "qord/spine/program/qord_connect.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_up_port.h"

namespace {

bool names(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

}  // namespace

TEST(Connect, ThePortsAreWholeAndAnEmptyOrStandInSlotIsNamed) {
  // The program's tables and ports: nothing is missing.
  qord_connect_modules();
  std::vector<std::string> missing = qord_unmade_connections();
  EXPECT_TRUE(missing.empty()) << missing.front();
  EXPECT_TRUE(qord_check_connections());

  struct Case {
    const char* name;
    void (*break_it)();
  } cases[] = {
      {"eng_up_port.eval",
       [] {
         static eng_up_port p;
         p = eng_up();
         p.eval = nullptr;
         eng_connect_up(&p);
       }},
      {"rmc_up_port.moved",
       [] {
         static rmc_up_port p;
         p = rmc_up();
         p.moved = nullptr;
         rmc_connect_up(&p);
       }},
      // The lower group's own answer in place of the engine's is refused as well: with it the
      // daemon would keep handles beside the blocks where the engine never looks.
      {"base_up_port.assign_handles (the floor's own)",
       [] {
         static base_up_port p;
         p = base_up();
         p.assign_handles = base_unconnected_up().assign_handles;
         base_connect_up(&p);
       }},
      {"spine_up_port.select_expand (the spine's own)",
       [] {
         static spine_up_port p;
         p = spine_up();
         p.select_expand = spine_unconnected_up().select_expand;
         spine_connect_up(&p);
       }},
      // A group's table left out: its slots are empty.
      {"qord_hook.obsv_init",
       [] {
         qord_install_hooks({&qord_client_hooks, &qord_engine_hooks});
       }},
      // The client side's stand-in router in place of the engine's.
      {"qord_hook.route_list (stand-in)",
       [] {
         qord_install_hooks({&qord_client_hooks, &qord_client_stub_hooks});
       }},
      // Two tables filling one slot: the second would be dropped without a word.
      {"qord_hook.route_list (filled twice)",
       [] {
         qord_install_hooks({&qord_engine_hooks, &qord_client_stub_hooks});
         EXPECT_EQ(qord_hook.route_list, qord_engine_hooks.route_list) << "the first table's";
       }},
      // An unconnected port has every required slot empty.
      {"eng_up_port.pre_register", [] { eng_connect_up(nullptr); }},
  };
  for (const Case& c : cases) {
    qord_connect_modules();
    c.break_it();
    missing = qord_unmade_connections();
    EXPECT_TRUE(names(missing, c.name)) << c.name;
    EXPECT_FALSE(qord_check_connections()) << c.name;
  }
  qord_connect_modules();
}
