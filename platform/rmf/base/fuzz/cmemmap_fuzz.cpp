// The block store opened on arbitrary file contents: a damaged or foreign file must open as
// corrupted or as a sound store, never read or write outside the file, and a store that opens
// sound must stay sound through allocations and frees.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/rmf/base/cexception.h"
#include "platform/rmf/base/cmemmap.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = qk::testing::process_temp_dir("qk-cmemmap-fuzz") + "/map";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    talm_base::CMemMap m(path.c_str(), 20);
    uint32_t total = m.getTotalSize();
    for (uint32_t off = m.getHeaderEnd(); off < total && off < (1u << 16); off += 4) {
      volatile uint8_t b = *static_cast<uint8_t*>(m.getPtr(off));
      (void)b;
    }
    if (!m.isCorrupted()) {
      void* a = m.alloc(size % 300 + 1, 1);
      void* b = m.alloc(17, 0);
      m.free(a);
      m.compress();
      if (b && m.getBlkSize(b) < 17 + m.getBlkHdrSize()) std::abort();
      m.free(b);
    } else if (m.alloc(8, 1) != nullptr) {
      std::abort();  // a corrupted store hands out nothing
    }
  } catch (const talm_base::CException&) {
  }
  return 0;
}
