// catasm with an allocator that always fails: the listing of candidates runs out of memory.
#include <cstddef>

#include "tools/catasm/catasm.h"

namespace {
void* no_memory(void*, size_t) { return nullptr; }
}  // namespace

int main(int argc, char** argv) {
  catasm_realloc = no_memory;
  return catasm_main(argc, argv);
}
