#include "platform/vk/vk_rsp_block.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

struct Block {
  uint32_t count;
  vk_rsp_release_fn release;
};

// The live arrays. A registry rather than a marker in front of the array, so that asking about
// a pointer that some other allocator made never reads outside that allocation.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::unordered_map<void*, Block>& live() {
  static auto* m = new std::unordered_map<void*, Block>();
  return *m;
}

}  // namespace

void* vk_rsp_block_new(uint32_t count, size_t elem_size, vk_rsp_release_fn release) {
  if (elem_size != 0 && count > SIZE_MAX / elem_size) return nullptr;
  size_t bytes = count * elem_size;
  void* p = calloc(1, bytes != 0 ? bytes : 1);
  if (p == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> g(mu());
    live().emplace(p, Block{count, release});
  } catch (...) {
    free(p);
    return nullptr;
  }
  return p;
}

uint32_t vk_rsp_block_count(const void* array) {
  std::lock_guard<std::mutex> g(mu());
  auto it = live().find(const_cast<void*>(array));
  return it != live().end() ? it->second.count : 0;
}

int vk_rsp_block_free(void* array) {
  if (array == nullptr) return 0;
  Block b;
  {
    std::lock_guard<std::mutex> g(mu());
    auto it = live().find(array);
    if (it == live().end()) return 0;
    b = it->second;
    live().erase(it);
  }
  if (b.release != nullptr) b.release(array, b.count);
  free(array);
  return 1;
}
