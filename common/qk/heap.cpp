#include "common/qk/heap.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define QK_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_HEAP_ASAN 1
#endif
#endif

#ifdef QK_HEAP_ASAN
#include <cstddef>
// The sanitizer runtime's count of the bytes of live blocks.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qk {

uint64_t heap_in_use() {
#ifdef QK_HEAP_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return uint64_t(m.uordblks) + uint64_t(m.hblkhd);
#endif
}

}  // namespace qk
