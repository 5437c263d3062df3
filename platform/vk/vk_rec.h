// Builders of the client protocol's command records (platform/pmsg/qorp.h gives the layouts)
// and readers of the response records, shared by the library's calls and its tests.
//
// A record is its fixed part (the family's fields, zeroed, offsets all-ones) followed by its
// strings and its argument block; builders return the bytes with the length word set and the
// record padded to 8 bytes. Command ids are set by the library when a record joins a group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"

namespace vkrec {

using Bytes = std::vector<uint8_t>;

// One attribute value of define and set.
struct AttrValue {
  std::string name;
  qk_data_type_t type;
  qk_value_t value;  // the common utilities' in-memory form; pointer values stay the caller's
};

class Builder {
 public:
  // A record of `fixed` bytes (a multiple of 4, at least 32) for the code word.
  Builder(uint32_t code, size_t fixed);
  void u32(size_t off, uint32_t v);
  void handle(size_t off, const qk_resource_handle_t& h);
  // Appends a text (with its NUL) and stores its offset in the field; null stores all-ones.
  void str(size_t field, const char* s);
  // Names: count at count_off, offsets from list_off (inside the fixed part).
  void strs(size_t count_off, size_t list_off, const std::vector<std::string>& names);
  // The argument block: with sd (which may be null for an empty one) a structured-data value
  // at its start; values' pointer data follow it. Fills the attribute-value entries.
  void args(const qk_structured_data_t* sd, bool sd_family, const std::vector<AttrValue>& values,
            size_t count_off, size_t entries_off);
  // Appends raw bytes (aligned) and returns their offset.
  uint32_t append(const void* p, size_t n, size_t align = 1);
  Bytes finish();

 private:
  Bytes b_;
};

// ---- command records ----------------------------------------------------------------------------
Bytes enumerate(const char* class_name, const char* select);
// Queries: persistent (p) or dynamic (d), by selection, by handle, or of the class.
Bytes query_select(bool persistent, const char* class_name, const char* select,
                   const std::vector<std::string>& names);
Bytes query_handle(bool persistent, const qk_resource_handle_t& h,
                   const std::vector<std::string>& names);
Bytes query_class(bool persistent, const char* class_name, const std::vector<std::string>& names);
// Definition queries (rows 16 to 22): code, option word, class (may be null), the selector word
// at 40 (class attributes / use / class actions), names.
Bytes qdef(uint32_t code, uint32_t options, const char* class_name, uint32_t selector,
           const std::vector<std::string>& names);
Bytes validate_handles(const std::vector<qk_resource_handle_t>& handles);
Bytes define(const char* class_name, const std::vector<AttrValue>& values,
             const qk_structured_data_t* args, uint32_t w32 = 0, uint32_t w36 = 0);
Bytes undefine(const qk_resource_handle_t& h, const qk_structured_data_t* args, uint32_t w56 = 0,
               uint32_t w60 = 0);
Bytes refresh(const char* class_name);
Bytes set_select(const char* class_name, const char* select, const std::vector<AttrValue>& values);
Bytes set_handle(const qk_resource_handle_t& h, const std::vector<AttrValue>& values);
Bytes set_class(const char* class_name, const std::vector<AttrValue>& values);
// Invoke: a resource action by handle (code 0x80000033 or the version-16 0x80000021) or a
// class action by class name (0x04000034, 0x04000022); node names for rows 51 and 52.
Bytes invoke_handle(uint32_t code, const qk_resource_handle_t& h, const char* action,
                    const qk_structured_data_t* input, uint32_t w56 = 0, uint32_t w60 = 0);
Bytes invoke_class(uint32_t code, const char* class_name, const char* action,
                   const qk_structured_data_t* input, const std::vector<std::string>& nodes,
                   uint32_t w56 = 0, uint32_t w60 = 0);
Bytes online(const qk_resource_handle_t& h, const std::vector<std::string>& nodes,
             const qk_structured_data_t* args, uint32_t w56 = 0, uint32_t w60 = 0);
Bytes online16(const qk_resource_handle_t& h, uint32_t node);
Bytes offline(uint32_t code, const qk_resource_handle_t& h, uint32_t options,
              const qk_structured_data_t* args, uint32_t w56 = 0, uint32_t w60 = 0);
Bytes reset(const qk_resource_handle_t& h, const qk_structured_data_t* args, uint32_t w56 = 0,
            uint32_t w60 = 0);
// Event registration: by selection (class + select), by handle, or of the class; a null rearm
// is "none".
Bytes register_select(const char* class_name, const char* select, const char* expr,
                      const char* rearm, const std::vector<std::string>& attrs, uint32_t options,
                      uint32_t reg_id);
Bytes register_handle(const qk_resource_handle_t& h, const char* expr, const char* rearm,
                      const std::vector<std::string>& attrs, uint32_t options, uint32_t reg_id);
Bytes register_class(const char* class_name, const char* expr, const char* rearm,
                     const std::vector<std::string>& attrs, uint32_t options, uint32_t reg_id);
Bytes unregister(uint32_t reg_id);
Bytes query_event(uint32_t reg_id);

// ---- session set-up records ---------------------------------------------------------------------
struct SessionInfo {
  int32_t pid;
  uint32_t start_time;
  std::string name;
  uint32_t scope;
};
Bytes start_session(bool negotiate, const Bytes& locale, const Bytes* methods,
                    const SessionInfo& info);
Bytes version(const Bytes& locale, const std::vector<uint32_t>& versions);
Bytes methods(const Bytes& list);
Bytes authenticate(const Bytes* token);
Bytes protect(bool want);
Bytes session_info(const SessionInfo& info);
// The locale information of this process in protocol form.
Bytes locale_block();

// ---- responses ----------------------------------------------------------------------------------
// A bounded reader of one response record.
struct Response {
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  uint32_t u32(size_t off) const;
  uint32_t code() const { return u32(4); }
  uint32_t id() const { return u32(8); }
  uint32_t complete() const { return u32(12); }
  uint32_t error() const { return u32(32); }
  // The text at an offset field (all-ones or out of bounds: null).
  const char* str(size_t off_field) const;
  qk_resource_handle_t handle(size_t off) const;
  // The message text with its arguments applied (empty without one); false when the error part
  // does not read.
  bool message(std::string* out) const;
};

// Checks a response message (header as the daemon writes it, in host order) and splits it into
// records. False with why when it does not read.
bool split_message(const uint8_t* msg, uint32_t len, std::vector<Response>* out, std::string* why);

}  // namespace vkrec
