// The monitoring daemon qord.
#include "qord/spine/program/qord_connect.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_main.h"

int main(int argc, char** argv) {
  qord_init_modules();
  qord_connect_modules();
  // A daemon with a module step left unconnected would run without it: it does not start.
  if (!qord_check_connections()) return 1;
  return qord_main(argc, argv);
}
