// qord with only its spine, class database and client side: every routed command is answered by
// the client side's stand-in for the command engine, so tests of sessions, validation and access
// control see the same answers whatever state the command engine is in.
#include "qord/cdb/module/cdb_module.h"
#include "qord/client/client_module.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_main.h"
#include "qord/spine/qord_up_port.h"

void qord_init_modules() { qord_cdb_init(); }

int main(int argc, char** argv) {
  qord_init_modules();
  // The slots of the groups linked, the stand-in router in place of the engine's; every other
  // slot stays empty and the spine skips it.
  qord_install_hooks({&qord_cdb_hooks, &qord_client_hooks, &qord_client_stub_hooks});
  // The spine's port as the program connects it, without the domain tables.
  static const spine_up_port spine = [] {
    spine_up_port p = spine_unconnected_up();
    p.highest_class_id = cdbm_highest_class_id;
    p.class_map = cdbm_class_map;
    p.select_expand = mcp_expand_node_names;
    return p;
  }();
  spine_connect_up(&spine);
  return qord_main(argc, argv);
}
