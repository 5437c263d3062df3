// Arbitrary bytes as an event record in the client library's decoder (every offset, count and
// value checked against the record), and as registration ids split by arbitrary masks and
// shifts into a session's bounded index.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/vk/vk_events.h"
#include "platform/vk/vk_rsp_block.h"
#include "qord/events/core/ev_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (vk_event_2_t* e = vk_event_decode(data, uint32_t(size))) vk_rsp_block_free(e);
  if (size >= 16) {
    ev_split s;
    std::memcpy(&s, data, 16);
    ev_index x{};
    for (size_t i = 16; i + 4 <= size && i < 16 + 4 * 64; i += 4) {
      uint32_t id;
      std::memcpy(&id, data + i, 4);
      ev_index_put(&x, s, id, int32_t(i));
      ev_index_get(&x, s, id ^ 1, (id & 1) != 0, nullptr);
    }
    ev_index_free(&x);
  }
  return 0;
}
