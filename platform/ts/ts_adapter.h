// Adapter status of topology services, served to local clients (group services) on the
// daemon's stream socket /var/qk/<domain id>/soc/qkwyts/server_socket.
//
// Protocol. Every message is a frame: an 8-byte header, then `length` bytes of body. All
// numbers are big-endian.
//
//   header (8 bytes)   off 0  u16 magic  0x5453 ("TS")
//                      off 2  u16 type
//                      off 4  u32 length of the body (at most kMaxBody)
//
//   HELLO    (type 1, server -> client, first frame on every connection), body 8 bytes:
//                      off 0  u16 version (kVersion)
//                      off 2  u16 number of engine links of the domain
//                      off 4  u32 this node's number
//   SNAPSHOT (type 2, server -> client): the complete set of adapters, replacing whatever
//            the client held; sent after HELLO, after every refresh that changes the set, and
//            in answer to QUERY.
//   CHANGE   (type 3, server -> client): adapters whose state changed, in the order seen.
//            Both bodies: u32 count, then `count` entries of 16 bytes:
//                      off 0  4 bytes IPv4 address, network order
//                      off 4  u32 node number
//                      off 8  u8  link (network number of the machine list)
//                      off 9  u8  state: 1 up, 0 down
//                      off 10 6 bytes zero
//   QUERY    (type 4, client -> server, empty body): asks for a SNAPSHOT.
//
// A remote adapter is up while the engine's link to that node on that network is connected;
// an adapter of this node is up while its interface is up and running. Placeholder links
// (a node without an adapter on a network) carry no entry. A client that sends anything else,
// or that lets more than kMaxQueued bytes pile up unread, is disconnected. Only processes of
// the daemon's own user (or root) are served. A client connects with ts::connectUnix
// (ts_sock.h), which also reaches sockets under deep path roots, and feeds what it reads to a
// Decoder; the connection ends when the daemon does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ts {

constexpr uint16_t kMagic = 0x5453;
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kHelloSize = 8;
constexpr size_t kEntrySize = 16;
constexpr size_t kMaxEntries = 8 * 2048;
constexpr size_t kMaxBody = 4 + kEntrySize * kMaxEntries;
constexpr size_t kMaxQueued = 4 * (kHeaderSize + kMaxBody);
static_assert(kHeaderSize == 2 + 2 + 4);
static_assert(kHelloSize == 2 + 2 + 4);
static_assert(kEntrySize == 4 + 4 + 1 + 1 + 6);

enum MsgType : uint16_t { kHello = 1, kSnapshot = 2, kChange = 3, kQuery = 4 };

struct AdapterState {
  uint32_t address = 0;  // IPv4, host order
  uint32_t node = 0;
  uint8_t link = 0;
  bool up = false;
  bool operator==(const AdapterState&) const = default;
};

struct Hello {
  uint16_t version = kVersion, links = 0;
  uint32_t node = 0;
};

std::vector<uint8_t> encodeHello(const Hello& h);
// type kSnapshot or kChange.
std::vector<uint8_t> encodeAdapters(MsgType type, const std::vector<AdapterState>& entries);
std::vector<uint8_t> encodeQuery();

// One decoded frame.
struct Frame {
  uint16_t type = 0;
  Hello hello;                        // kHello
  std::vector<AdapterState> entries;  // kSnapshot, kChange
};

// Incremental decoder of a byte stream. feed() appends bytes; next() takes one whole frame.
class Decoder {
 public:
  void feed(const uint8_t* p, size_t n);
  // 1: a frame was taken into `out`; 0: more bytes are needed; -1: the stream is broken
  // (bad magic, unknown type, a length past kMaxBody or not matching its type), and stays so.
  int next(Frame& out);

 private:
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  bool broken_ = false;
};

// "198.18.1.2" for an address in host order.
std::string addressText(uint32_t address);
// Parses dotted IPv4 into host order; false when it is not one.
bool parseAddress(const std::string& text, uint32_t& out);

}  // namespace ts
