// Arbitrary text as the kernel's partition list and as mount-table lines, and arbitrary bytes
// as superblocks: never a crash, and a partition name never leaves /dev.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rm/fs/disc/fs_disc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : fsrm::partitionNames(text))
    if (name.find('/') != std::string::npos || name.empty()) std::abort();
  size_t from = 0;
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    fsrm::MountLine m;
    fsrm::splitMountLine(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from),
                         m);
    fsrm::hasOption(m.options, "rw");
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  fsrm::SuperInfo s;
  fsrm::parseExtSuper(data, size, s);
  fsrm::parseReiserSuper(data, size, s);
  return 0;
}
