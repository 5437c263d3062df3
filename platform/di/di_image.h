// The in-memory form of one domain table and its file image, shared by the writer's calls and
// its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/di/di_layout.h"

namespace dtab {

struct Entry {
  uint64_t node_id = 0;
  uint16_t number = 0;
  uint32_t seq = 0;
  std::string key_token;  // managed node, management control point: the host name
  std::string name;       // node group: the group name; management control point: node name
  std::vector<std::string> names;
  std::vector<uint32_t> addrs;  // network byte order
};

struct Table {
  uint32_t type = 0;
  uint32_t seq = 0;
  std::vector<Entry> entries;
};

// The file image of a table (header, entries, name pointers, addresses, strings; sections
// 8-aligned, the checksum set).
std::vector<uint8_t> build_image(const Table& t);

// Reads an image back. Every offset, length and count is checked against the image; false (and
// *why set) for a damaged image or one of another type than `type` (0: any).
bool parse_image(const uint8_t* p, size_t n, uint32_t type, Table* out, std::string* why);

// The key of an entry within its table: the node id, or the group name for node groups.
bool same_key(uint32_t type, const Entry& a, const Entry& b);

}  // namespace dtab
