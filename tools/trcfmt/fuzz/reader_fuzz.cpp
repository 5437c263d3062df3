// Feeds arbitrary bytes to the trace file reader as a whole file image: header checks, the
// ring walk, the end test and the record output must never crash, hang or read outside it.
#include <cstddef>
#include <cstdint>

#include "tools/trcfmt/trc_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trc::format_memory(data, size, size % 2 == 0);
  return 0;
}
