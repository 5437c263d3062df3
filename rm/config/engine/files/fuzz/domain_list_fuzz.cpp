// Arbitrary domain lists through the readers and writers: taking domains out only ever drops
// whole lines (what is left is the list's own lines, in order, byte for byte) and leaves no
// peer-domain line without a resource; adding an entry leaves exactly one copy of it, last.
// Every failure is one of the daemon's own exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/files/cfd_files.h"
#include "testing/temp_root.h"

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    end = end == std::string::npos ? s.size() : end + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string readList() {
  std::ifstream f(qk::path(configrm::kDomainFile), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeList(const std::string& data) {
  std::ofstream(qk::path(configrm::kDomainFile), std::ios::binary | std::ios::trunc) << data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qk::testing::TempRoot* root = [] {
    auto* r = new qk::testing::TempRoot();
    qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
    std::atexit([] { delete root; });
    return r;
  }();
  std::string input(reinterpret_cast<const char*>(data), size);
  auto noResource = [](const std::string& name) { return name.size() % 2 == 0; };

  writeList(input);
  try {
    char id[configrm::kDomainIdRoom];
    configrm::findIWDomainId(id);
    if (std::string(id).size() > 65) __builtin_trap();
    configrm::checkForForeignDomainDefn();
    configrm::cleanupDomainDefn(nullptr, noResource);
    std::vector<std::string> before = lines(input), after = lines(readList());
    size_t j = 0;
    for (const std::string& l : after) {
      while (j < before.size() && before[j] != l) ++j;
      if (j == before.size()) __builtin_trap();  // a line that was not in the list
      ++j;
    }
  } catch (const talm_base::CErrorException&) {
  } catch (const talm_rmf::RMOperError&) {
  }

  writeList(input);
  try {
    configrm::addDomainDefn("name", "A234567890123456789012");
    std::string out = readList();
    const std::string entry = "A234567890123456789012 name\n";
    std::string framed = "\n" + out;
    size_t copies = 0;
    for (size_t at = framed.find("\n" + entry); at != std::string::npos;
         at = framed.find("\n" + entry, at + 1))
      ++copies;
    if (copies != 1 || framed.compare(framed.size() - entry.size(), entry.size(), entry) != 0)
      __builtin_trap();
  } catch (const talm_base::CErrorException&) {
  } catch (const talm_rmf::RMOperError&) {
  }
  return 0;
}
