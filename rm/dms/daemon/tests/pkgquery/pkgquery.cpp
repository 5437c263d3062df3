// A stand-in for the system's package query, for test hosts: installed into a host's own root
// as usr/bin/rpm, it answers "rpm -q NAME..." from the list of installed packages the test
// writes to $QK_ROOT/etc/qk_test_packages (one name a line).
//
//   rpm -q NAME...   prints "NAME-1.0-1" for each listed name and "package NAME is not
//                    installed" for each other; exit 0 when every name is listed, else 1
// Anything else: a usage line, exit 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "-q") != 0) {
    std::fprintf(stderr, "usage: rpm -q NAME...\n");
    return 2;
  }
  const char* root = std::getenv("QK_ROOT");
  std::set<std::string> installed;
  std::ifstream in(std::string(root ? root : "") + "/etc/qk_test_packages");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) installed.insert(line);
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    if (installed.count(argv[i])) {
      std::printf("%s-1.0-1\n", argv[i]);
    } else {
      std::printf("package %s is not installed\n", argv[i]);
      status = 1;
    }
  }
  return status;
}
