// What the typed calls share: running one command, reading response records into typed
// responses, and releasing them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_rec.h"

namespace vkcalls {

// A bounded view of one response record (host order).
struct Rec {
  const uint8_t* p;
  uint32_t len;

  uint32_t u32(size_t off) const;
  uint16_t u16(size_t off) const;
  bool has(size_t off, size_t n) const;
  qk_resource_handle_t handle(size_t off) const;
  // A new copy (malloc) of the text at the offset held in field, or null when the offset is
  // all-ones. False when the offset points outside the record or the text has no end in it.
  bool text(size_t field, char** out) const;
  // The same for a text at a known offset (an offset read from an entry).
  bool text_at(uint32_t off, char** out) const;
  // A value of type t from an 8-byte slot at slot_off; pointer values are read from the
  // record's value data (head words 5 and 6). False when it does not read.
  bool value(size_t slot_off, qk_data_type_t t, qk_value_t* out) const;
  // The variety list at the offset held in field with count at count_field.
  bool varieties(size_t field, size_t count_field, vk_variety_t** list, uint32_t* count) const;
};

// The error head of a typed response, copied from the raw response.
bool copy_error(const vk_response_t& r, vk_errnum_t* out);
void free_error(vk_errnum_t* e);

// Sets the thread's current error and returns code.
int set_error(int code, const char* text);

// Sends one command record in a group of its own and waits for its responses.
int run_one(vk_session_t s, const vkrec::Bytes& rec, vk_response_t** rsps, uint32_t* n);

// Names as a vector (null or count 0: none).
std::vector<std::string> names_of(const char* const* names, uint32_t count);
// Attribute values as the record builders take them (pointer values stay the caller's).
std::vector<vkrec::AttrValue> values_of(const vk_attribute_t* attrs, uint32_t count);

// Typed decoders: each fills one element from a raw response; false when the record does not
// read (the element is then released by the array's release, so partial fills are fine).
bool decode(const vk_response_t& r, vk_qdef_rsrc_class_rsp_t* out);
bool decode(const vk_response_t& r, vk_qdef_pattr_rsp_t* out);
bool decode(const vk_response_t& r, vk_qdef_dattr_rsp_t* out);
bool decode(const vk_response_t& r, vk_qdef_sd_rsp_t* out);
bool decode(const vk_response_t& r, vk_qdef_vv_rsp_t* out);
bool decode(const vk_response_t& r, vk_qdef_actions_rsp_t* out);
bool decode(const vk_response_t& r, vk_enum_rsrc_rsp_t* out);
bool decode(const vk_response_t& r, vk_query_rsp_t* out);
bool decode(const vk_response_t& r, vk_set_rsp_t* out);
bool decode(const vk_response_t& r, vk_define_rsrc_rsp_t* out);
bool decode(const vk_response_t& r, vk_undefine_rsrc_rsp_t* out);
bool decode(const vk_response_t& r, vk_refresh_rsp_t* out);
bool decode(const vk_response_t& r, vk_rsrc_rsp_t* out);
bool decode(const vk_response_t& r, vk_action_rsp_t* out);
bool decode(const vk_response_t& r, vk_class_action_rsp_2_t* out);

// Releases what one element owns.
void release(vk_qdef_rsrc_class_rsp_t* e);
void release(vk_qdef_pattr_rsp_t* e);
void release(vk_qdef_dattr_rsp_t* e);
void release(vk_qdef_sd_rsp_t* e);
void release(vk_qdef_vv_rsp_t* e);
void release(vk_qdef_actions_rsp_t* e);
void release(vk_enum_rsrc_rsp_t* e);
void release(vk_query_rsp_t* e);
void release(vk_set_rsp_t* e);
void release(vk_define_rsrc_rsp_t* e);
void release(vk_undefine_rsrc_rsp_t* e);
void release(vk_refresh_rsp_t* e);
void release(vk_rsrc_rsp_t* e);
void release(vk_action_rsp_t* e);
void release(vk_class_action_rsp_2_t* e);

// A typed response array from raw responses (which stay the caller's). 0 and *out, or
// VK_ENOMEM / VK_EPROTO with the current error set and *out null.
template <class T>
int typed(const vk_response_t* rsps, uint32_t n, T** out);

}  // namespace vkcalls
