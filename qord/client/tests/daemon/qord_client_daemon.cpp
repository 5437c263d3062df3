// qord with only its spine, class database and client side: every routed command is answered by
// the client side's stand-in for the command engine, so tests of sessions, validation and access
// control see the same answers whatever state the command engine is in.
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_main.h"

void qord_cdb_init();
void qord_client_init();

void qord_init_modules() {
  qord_cdb_init();
  qord_client_init();
}

int main(int argc, char** argv) {
  qord_init_modules();
  return qord_main(argc, argv);
}
