// Arbitrary bytes through the receive path of peer messages: each input is a run of segments
// (a 16-bit little-endian length, then that many bytes), checked, converted when foreign,
// reassembled and, once complete, decoded by message type (a response's event records and
// other answers converted as the receive path converts them). The command data of a decoded
// command also goes through every other kind's converter and the value converter.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qord/peer/wire/pcnv.h"
#include "qord/peer/wire/pseg.h"

using namespace peer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reassembly r;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    if (n > size - pos) n = size - pos;
    Bytes seg(data + pos, data + pos + n);
    pos += n;
    bool foreign = false;
    SegHdr h;
    if (!seg_accept(seg.data(), seg.size(), &foreign, &h)) continue;
    if (r.add(std::move(seg)) != Reassembly::kComplete) continue;
    std::vector<Bytes> msg = r.take();
    switch (h.type) {
      case kMsgCommand: {
        RcvCommand c;
        if (decode_command(msg, foreign, &c) == CmdDecode::kOk) {
          for (uint8_t k = 0; k < 13; ++k) {
            Bytes copy = c.cmd.data;
            qk_convert_peer_commands(copy.data(), copy.size(), k);
          }
          Bytes v = c.cmd.data;
          for (uint32_t t = 0; t < 24 && v.size() >= 8; ++t)
            convert_peer_value(v.data(), v.size(), 0, t, 0);
        }
        break;
      }
      case kMsgResponse: {
        std::vector<Bytes> parts;
        decode_response_parts(msg, foreign, &parts);
        for (Bytes& p : parts) {
          RspPart rp;
          if (!parse_response_part(p.data(), p.size(), foreign, &rp)) continue;
          if (rp.code & kRspEvent)
            qk_convert_peer_event(p.data(), rp.trailer_off);
          else
            qk_convert_peer_answer(p.data(), rp.trailer_off);
        }
        break;
      }
      case kMsgSami: {
        SamiAnswer a;
        decode_sami(msg, foreign, &a);
        break;
      }
      case kMsgReject: {
        Reject j;
        decode_reject(msg, foreign, &j);
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
