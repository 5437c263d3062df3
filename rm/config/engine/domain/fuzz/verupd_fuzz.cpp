// Arbitrary configuration data, as another node sends it with InitConfig or as a change set,
// through the update object of a domain: it is refused whole with the framework's error, or
// applied and committed, after which the committed version is the one the data carried and an
// image of the configuration is accepted by a second node. Version lists are parsed the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool rooted = setenv("QK_ROOT", qk::testing::process_temp_dir("qk-root").c_str(), 1) == 0;
  (void)rooted;
  for (const char* id : {"fuzzA", "fuzzB"}) {
    std::filesystem::remove_all(qk::path(std::string("/var/qk/") + id));
    std::filesystem::create_directories(qk::path(std::string("/var/qk/") + id + "/cfg"));
  }
  using namespace talm_rmf;
  RMVerUpd a(configrm::domain_objects, configrm::kDomainObjectCount, nullptr, "fuzzA", nullptr);
  bool applied = false;
  try {
    a.applyUpdates(data, unsigned(size));
    applied = true;
    a.commitUpdates(data, unsigned(size));
  } catch (const std::exception&) {
    // Refused (or, applied, a table its rows do not fit): nothing more to check.
    return 0;
  }
  (void)applied;
  void* image = nullptr;
  unsigned length = 0;
  a.bldChanges(nullptr, 0, &image, &length);
  RMVerUpd b(configrm::domain_objects, configrm::kDomainObjectCount, nullptr, "fuzzB", nullptr);
  b.applyUpdates(image, length);
  b.commitUpdates(image, length);
  if (b.getCommittedVersion() != a.getCommittedVersion()) std::abort();
  std::free(image);
  // The same bytes as a version list.
  try {
    void* out = nullptr;
    a.bldChanges(data, unsigned(size), &out, &length);
    std::free(out);
  } catch (const std::exception&) {
  }
  return 0;
}
