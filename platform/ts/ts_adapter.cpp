/*
 * Packs adapter status messages into framed bytes and unpacks them again. The encoders write a
 * body and pass it to frame(), which puts the header with the body's length in front. A receiver
 * passes stream bytes, split anywhere, to Decoder::feed() and then calls next() until it stops
 * returning 1.
 */
#include "platform/ts/ts_adapter.h"

#include <arpa/inet.h>

#include "common/qk/codec.h"

namespace ts {

namespace {

std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& body) {
  qk::Writer w;
  w.be16(kMagic);
  w.be16(type);
  w.be32(uint32_t(body.size()));
  w.bytes(body.data(), body.size());
  return w.take();
}

}  // namespace

std::vector<uint8_t> encodeHello(const Hello& h) {
  qk::Writer w;
  w.be16(h.version);
  w.be16(h.links);
  w.be32(h.node);
  return frame(kHello, w.take());
}

std::vector<uint8_t> encodeAdapters(MsgType type, const std::vector<AdapterState>& entries) {
  qk::Writer w;
  w.be32(uint32_t(entries.size()));
  for (const AdapterState& e : entries) {
    w.be32(e.address);
    w.be32(e.node);
    w.u8(e.link);
    w.u8(e.up ? 1 : 0);
    w.zeros(6);
  }
  return frame(type, w.take());
}

std::vector<uint8_t> encodeQuery() { return frame(kQuery, {}); }

void Decoder::feed(const uint8_t* p, size_t n) {
  if (broken_) return;
  // The buffer is emptied once its last byte has been consumed. A partial frame at the end stays
  // in place, and at_ keeps pointing at its header.
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  buf_.insert(buf_.end(), p, p + n);
}

int Decoder::next(Frame& out) {
  if (broken_) return -1;
  size_t left = buf_.size() - at_;
  if (left < kHeaderSize) return 0;
  const uint8_t* h = buf_.data() + at_;
  uint16_t magic = qk::get_be16(h), type = qk::get_be16(h + 2);
  uint32_t len = qk::get_be32(h + 4);
  bool known = type == kHello || type == kSnapshot || type == kChange || type == kQuery;
  // The length is judged from the header alone, so an oversized frame breaks the stream at once
  // instead of being collected first.
  if (magic != kMagic || !known || len > kMaxBody) {
    broken_ = true;
    return -1;
  }
  // at_ has not moved yet, so the next call reads the same header again. A snapshot of 2 entries
  // has a body of 4 + 2 * 16 = 36 bytes and is taken once 44 bytes are there.
  if (left < kHeaderSize + len) return 0;
  qk::Reader r(h + kHeaderSize, len);
  Frame f;
  f.type = type;
  bool ok = true;
  if (type == kHello) {
    ok = len == kHelloSize && r.be16(f.hello.version) && r.be16(f.hello.links) &&
         r.be32(f.hello.node);
  } else if (type == kQuery) {
    ok = len == 0;
  } else {
    uint32_t count = 0;
    ok = r.be32(count) && count <= kMaxEntries && len == 4 + size_t(count) * kEntrySize;
    for (uint32_t i = 0; ok && i < count; ++i) {
      AdapterState e;
      uint8_t state = 0;
      ok = r.be32(e.address) && r.be32(e.node) && r.u8(e.link) && r.u8(state) && r.skip(6) &&
           state <= 1;
      e.up = state == 1;
      f.entries.push_back(e);
    }
  }
  if (!ok) {
    broken_ = true;
    return -1;
  }
  at_ += kHeaderSize + len;
  // `out` is written only here, so a result of 0 or -1 leaves the caller's frame as it was.
  out = std::move(f);
  return 1;
}

std::string addressText(uint32_t address) {
  in_addr a;
  a.s_addr = htonl(address);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool parseAddress(const std::string& text, uint32_t& out) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

}  // namespace ts
