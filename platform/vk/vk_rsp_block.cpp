#include "platform/vk/vk_rsp_block.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMagic = 0x564b5242;  // "VKRB"

// The 16 bytes in front of every array, the same size as the raw response arrays' head, so
// that vk_free_response_1 may look at the 16 bytes before any response array it is given.
struct Prefix {
  uint32_t magic;
  uint32_t count;
  vk_rsp_release_fn release;
};
static_assert(sizeof(Prefix) == 16);

Prefix* prefix_of(const void* array) {
  if (array == nullptr) return nullptr;
  auto* p =
      reinterpret_cast<Prefix*>(static_cast<uint8_t*>(const_cast<void*>(array)) - sizeof(Prefix));
  return p->magic == kMagic ? p : nullptr;
}

}  // namespace

void* vk_rsp_block_new(uint32_t count, size_t elem_size, vk_rsp_release_fn release) {
  if (elem_size != 0 && count > (SIZE_MAX - sizeof(Prefix)) / elem_size) return nullptr;
  auto* p = static_cast<Prefix*>(calloc(1, sizeof(Prefix) + count * elem_size));
  if (p == nullptr) return nullptr;
  p->magic = kMagic;
  p->count = count;
  p->release = release;
  return p + 1;
}

uint32_t vk_rsp_block_count(const void* array) {
  Prefix* p = prefix_of(array);
  return p != nullptr ? p->count : 0;
}

int vk_rsp_block_free(void* array) {
  Prefix* p = prefix_of(array);
  if (p == nullptr) return 0;
  if (p->release != nullptr) p->release(array, p->count);
  p->magic = 0;
  free(p);
  return 1;
}
