// Arbitrary bytes as a manager-protocol stream: every message of it is taken apart the way
// either end takes it apart (command messages, error records at every offset a body names,
// value records with their data), none of which may read outside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/rmf/protocol/rmp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> s(data, data + size);
  // The total length is made right so that the messages, not the header, get exercised.
  if (s.size() >= rmp::kStrmHdrSize) qk::put_h32(s.data(), uint32_t(s.size()));
  rmp::StreamHead h;
  if (!rmp::stream_head(s.data(), uint32_t(s.size()), h)) return 0;
  uint32_t count = h.count < 64 ? h.count : 64;
  for (uint32_t i = 0; i < count; ++i) {
    rmp::Msg m;
    if (rmp::stream_message(s.data(), h, i, rmp::kFromManager | rmp::kFromDaemon, m) != 0) continue;
    if (m.kind() == rmp::kKindCommand) {
      rmp::CommandMessage cm;
      rmp::parse_command(m, cm);
      continue;
    }
    // Every word of the body as an error-record offset and as a value record.
    for (uint32_t off = 8; off + 4 <= m.size() && off < 256; off += 4) {
      uint32_t v = 0;
      m.u32(off, v);
      rmp::ErrorView e;
      rmp::get_error(m, v, e);
      uint32_t code;
      rmp::error_code_at(m, v, code);
      rmp::ValueView vv;
      if (rmp::get_value_rec(m, off, vv)) {
        qk_value_t out{};
        uint32_t region = 0;
        m.u32(off + 16, region);
        if (rmp::parse_value(m, vv, region, m.size() > region ? m.size() - region : 0, out))
          cu_free_value_1(qk_data_type_t(vv.type), &out);
      }
      std::string_view t;
      m.cstr(v, t);
    }
    if (m.size() >= rmp::kRspHdrSize) rmp::get_rsp_head(m);
  }
  return 0;
}
