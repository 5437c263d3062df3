// The installed connection to the domain engine.
#include "rm/config/kit/cls_engine.h"

#include <atomic>
#include <cerrno>

#include "platform/rmf/core/rm_error.h"

namespace configrm {
namespace cls {

namespace {
std::atomic<Engine*> installed{nullptr};
}

void installEngine(Engine* e) { installed.store(e); }

Engine& engine() {
  Engine* e = installed.load();
  if (!e)
    throw talm_rmf::RMOperError("cls::engine", __LINE__, __FILE__, "configuration engine", ENXIO);
  return *e;
}

const char* missingEngine() { return installed.load() ? nullptr : "cls::Engine"; }

}  // namespace cls
}  // namespace configrm
