// kebmstr: the process controller's master daemon.
#include <unistd.h>

#include <clocale>
#include <cstdlib>

#include "keb/kebmstr/master.h"
#include "platform/keb/keb.h"

// Collects the options in a kebm::Options, which reaches the master only once parsing is done,
// while the trace settings take effect as they are read. The exit status is what Master::run
// returns.
int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  keb::keb_set_progname("kebmstr");
  keb::set_keb_trace_header("kebmstr");
  kebm::Options o;
  int c;
  while ((c = ::getopt(argc, argv, "rRBxl:d:b:")) != -1) {
    switch (c) {
      case 'r':
        o.remote_udp = true;
        break;
      case 'R':
        o.remote_tcp = true;
        break;
      case 'B':
        // With this set, run() takes back no running instances and starts no kebd.
        o.no_state = true;
        break;
      case 'x':
        o.ext_only = true;
        break;
      case 'l':
        keb::set_keb_trace_loglines(std::atoi(optarg));
        break;
      case 'd':
        keb::set_keb_trace_file(optarg);
        break;
      case 'b':
        keb::set_kebdb_trace_file(optarg);
        ::setenv("OVRAERR", "1", 1);
        break;
      default:
        return 1;
    }
  }
  kebm::Master m(o);
  return m.run();
}
