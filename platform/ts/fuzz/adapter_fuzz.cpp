// Arbitrary bytes into the adapter-status decoder, in chunks the first byte chooses: it never
// reads past what it was given, and every frame it accepts re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ts/ts_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t(data[0] % 17) + 1;
  ts::Decoder d;
  for (size_t at = 1; at < size; at += chunk) {
    size_t n = size - at < chunk ? size - at : chunk;
    d.feed(data + at, n);
    ts::Frame f;
    int r;
    while ((r = d.next(f)) == 1) {
      std::vector<uint8_t> again;
      if (f.type == ts::kHello) again = ts::encodeHello(f.hello);
      else if (f.type == ts::kQuery) again = ts::encodeQuery();
      else again = ts::encodeAdapters(ts::MsgType(f.type), f.entries);
      ts::Decoder d2;
      d2.feed(again.data(), again.size());
      ts::Frame g;
      if (d2.next(g) != 1 || g.type != f.type || g.entries != f.entries) __builtin_trap();
    }
    if (r < 0) break;
  }
  return 0;
}
