// A writer of the local qord's domain settings for the peer tests that run inside test hosts,
// through the domain-information library as the domain managers use it:
//
//   qord_peer_table nodes ID:NUMBER:NAME ...   the peer-domain node table, complete (ID hex)
//   qord_peer_table dd on|off                  this node is (no longer) the distinguished daemon
//   qord_peer_table hb FREQUENCY SENSITIVITY    the management domains' heartbeat: seconds
//                                              between beats, beats missed before a loss
//
// Prints the library's result; exits 0 when it is 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/di/di.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: qord_peer_table nodes ID:NUMBER:NAME ... | dd on|off | hb FREQ SENS\n");
    return 2;
  }
  std::string what = argv[1];
  int rc = 0;
  if (what == "dd") {
    rc = std::strcmp(argv[2], "on") == 0 ? di_set_dd_1() : di_unset_dd_1();
  } else if (what == "hb" && argc == 4) {
    rc = di_tune_heartbeat_1(std::atoi(argv[2]), std::atoi(argv[3]));
  } else if (what == "nodes") {
    di_table_t t = nullptr;
    if ((rc = di_init_table_1(DI_TABLE_COMPLETE, &t)) != 0) {
      std::printf("%d\n", rc);
      return 1;
    }
    for (int i = 2; i < argc && rc == 0; ++i) {
      char name[64] = "";
      unsigned long long id = 0;
      unsigned number = 0;
      if (std::sscanf(argv[i], "%llx:%u:%63s", &id, &number, name) != 3) {
        std::fprintf(stderr, "qord_peer_table: bad entry %s\n", argv[i]);
        di_free_table_1(t);
        return 2;
      }
      const char* names[1] = {name};
      rc = di_srcn_table_entry_1(t, id, uint16_t(number), names, 1);
    }
    if (rc == 0) rc = di_refresh_table_1(t);
    di_free_table_1(t);
  } else {
    std::fprintf(stderr, "qord_peer_table: unknown request %s\n", argv[1]);
    return 2;
  }
  std::printf("%d\n", rc);
  return rc == 0 ? 0 : 1;
}
