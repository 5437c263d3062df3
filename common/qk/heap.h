// What the process's allocator holds in use for the program now: the bytes of live blocks, not
// what the process's resident size shows (the allocator keeps freed memory for later blocks and
// gives it back to the kernel seldom, so a daemon that freed everything may look as large as
// before). In an address-sanitizer build the sanitizer's allocator is asked.
#pragma once

#include <cstdint>

namespace qk {

uint64_t heap_in_use();

}  // namespace qk
