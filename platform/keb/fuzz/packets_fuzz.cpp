// Decoding arbitrary bytes as every packet the master and the subsystems receive, and as
// criteria of the object store: no read past the input, no crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/keb/keb_packets.h"
#include "platform/keb/kebdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace keb;
  // The master reads into a cleared buffer of its largest record.
  std::vector<uint8_t> buf(RECV_MAX, 0);
  std::memcpy(buf.data(), data, size < RECV_MAX ? size : RECV_MAX);
  StartReq st;
  decode_start(buf.data(), size, st);
  StopStat ss;
  decode_stopstat(buf.data(), size, ss);
  SndReq sr;
  if (decode_sndreq(buf.data(), size, sr)) {
    SubReq q;
    decode_subreq(sr.req.data(), sr.req.size(), q);
  }
  decode_hvn(buf.data());
  Hdr h;
  SvrReply sv;
  decode_kebrep(data, size < KR_SIZE ? size : KR_SIZE, h, sv);
  std::vector<StatCode> rows;
  decode_statrep(data, size, h, rows);
  CritSql cs;
  std::string crit(reinterpret_cast<const char*>(data), size);
  for (Class* c : {KEBsubsys_CLASS, KEBextmeth_CLASS}) ovra_parse_criteria(c, crit, cs);
  return 0;
}
