// qbinitmsg: prints the usage, help or must-be-sourced text of the qbinit script.
#include <cstdio>
#include <cstring>
#include <string>

#include "qerb/core/msg.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    std::printf(
        "Usage: qbinitmsg 1 | 2 | 3\n"
        "  Prints the usage (1), the help (2) or the must-be-sourced text (3) of qbinit.\n");
    return 0;
  }
  if (argc != 2) return 1;
  std::string a = argv[1];
  if (a.empty() || a.find_first_not_of("0123456789") != std::string::npos) return 2;
  // Leading zeros are digits too: "01" is 1.
  size_t nz = a.find_first_not_of('0');
  std::string v = nz == std::string::npos ? "0" : a.substr(nz);
  int msg = v == "1" ? QBINIT_USAGE : v == "2" ? QBINIT_HELP : v == "3" ? QBMSG_2615_505 : 0;
  if (msg == 0) return 3;
  qerb::Catalog cat;
  cat.open();
  cat.print(stdout, qerb::kSetInit, msg);
  return 0;
}
