// Building an event record (platform/vk/vk_event_record.h) from what evaluation decided.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cu/cu_types.h"

struct ev_rec_entry {
  const char* name;
  uint32_t id;
  qk_data_type_t type;
  qk_value_t value;  // pointer types: a common utilities' object (borrowed), or null
};

struct ev_rec_in {
  uint32_t code;  // vkevr::kResource... by protocol and level
  bool v16;       // protocol-16 session (word 28 is 0, no node name)
  uint32_t reg_id;
  uint32_t flags;
  const qk_resource_handle_t* handle;
  const char* class_name;
  const char* node_name;  // ignored for protocol 16; null: none (offset 0)
  int64_t sec;
  uint32_t usec;
  const ev_rec_entry* entries;
  uint32_t count;
  uint32_t error;
  const uint8_t* ced;  // error-data record (qord/base/mcp.h layout) or null
  const char* ffdc;    // error-capture identifier or null
};

// The record in the daemon's byte order. A pointer value that cannot be put in protocol form
// is reported as QK_NONE with value 0 (false is never returned for that); the result is empty
// only when a text or an error-data record is malformed.
std::vector<uint8_t> ev_build_record(const ev_rec_in& in);
