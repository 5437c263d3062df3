// routesrcip <target>
//
// Prints the local IPv4 address that this host would use as the source address when
// connecting to the target (a host name or a dotted IPv4 address). Exit status: 0 success,
// 1 bad parameters, 2 no such host, 3 socket or connect error, 4 no memory, 5 and 6 internal
// errors; every failure prints one message line on standard output.
#include <cstdio>
#include <cstring>

#include "rm/dms/common/hostnames.h"

namespace {

const char kUsage[] =
    "Print source IP addresses that would be used to connect to a remote host.\nusage: %s "
    "<target>\ntarget can be a hostname or an IP address.\nprints:\n\tIP address that would be "
    "used to connect to the target host.\nreturns:\n\t0 - success\n\t1 - bad parameters "
    "passed\n\t2 - no such host found\n\t3 - socket/connect error\n\t4 - memory allocation "
    "error\n\t5 - internal error - bad api call\n\t6 - internal error - unexpected return code "
    "from function\n";

// The result stays to the end of the process.
qk_array_t* result = nullptr;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    std::printf(kUsage, argv[0]);
    return 0;
  }
  if (argc != 2) {
    std::printf(kUsage, argc > 0 ? argv[0] : "routesrcip");
    return 1;
  }
  int rc = KVOR_COMMON::fetchConnectivityNames(argv[1], &result, 0);
  switch (rc) {
    case 0:
      std::printf("%s\n", result->elements[0].ptr_char);
      return 0;
    case 1:
    case 2:
    case 3:
      std::printf("no such host found\n");
      return 2;
    case 4:
    case 5:
    case 6:
      std::printf("socket/connect error\n");
      return 3;
    case 7:
      std::printf("memory allocation error\n");
      return 4;
    case 666:
      std::printf("internal error - bad api call\n");
      return 5;
    default:
      std::printf("internal error - unexpexted return code from function\n");
      return 6;
  }
}
