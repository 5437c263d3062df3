// Arbitrary bytes as process-group messages and client frames: decoders refuse or accept
// without reading out of bounds, whatever they accept re-encodes to a message that decodes
// the same, and an engine fed the accepted messages from its peers stays sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/gs/gs_engine.h"
#include "platform/gs/gs_wire.h"

using namespace qk::gs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Msg m;
  if (decode(in, m)) {
    auto again = encode(m);
    Msg d;
    if (!decode(again, d) || encode(d) != again) abort();
  }
  ClientMsg c;
  if (size >= 4 && decode_client(in.subspan(4), c)) {
    std::vector<uint8_t> f;
    encode_client(c, f);
    ClientMsg d;
    if (!decode_client(std::span<const uint8_t>(f).subspan(4), d)) abort();
  }
  Notice n;
  if (decode_notice(in, n)) {
    std::vector<uint8_t> b;
    encode_notice(n, b);
    Notice d;
    if (!decode_notice(b, d) || !(d == n)) abort();
  }

  // The input as a stream of messages: a length byte, a sender byte, the bytes.
  DaemonId a{1, 10}, b{2, 20};
  Engine e(a);
  e.confchg({a, b}, {}, {a, b});
  size_t off = 0;
  while (off + 2 <= size) {
    size_t len = data[off];
    DaemonId from = (data[off + 1] & 1) ? b : a;
    off += 2;
    if (len > size - off) len = size - off;
    e.deliver(from, in.subspan(off, len));
    off += len;
  }
  e.confchg({a}, {b}, {});
  (void)e.digest();
  return 0;
}
