// The monitoring daemon qord.
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_main.h"

int main(int argc, char** argv) {
  qord_init_modules();
  return qord_main(argc, argv);
}
