// The one codec of the manager protocol, used by both ends: the daemon's manager control and
// the resource-manager side (platform/rmf/protocol/rmp_manager.h). Layouts are in
// platform/pmsg/rmp_layout.h (headers, records) and platform/rmf/protocol/rmp_body.h (bodies).
//
// Nothing here trusts an offset, count, length or string that came off the connection: every
// access through Msg is checked against the message's own length, every message against the
// stream's, and a breach is reported as a failure, never a read past the end.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_types.h"
#include "platform/rmf/protocol/rmp_body.h"

namespace rmp {

// ---- a message inside a stream ---------------------------------------------------------------

// A bounded view of one message (block word first). Every accessor fails instead of reading
// past the message's end.
class Msg {
 public:
  Msg() = default;
  // REQUIRES: len >= 8 and p[0..len) readable (stream_message guarantees both).
  Msg(const uint8_t* p, uint32_t len) : p_(p), len_(len) {}

  const uint8_t* data() const { return p_; }
  uint32_t size() const { return len_; }
  uint32_t kind() const { return qk::get_h32(p_) >> kKindShift; }
  uint16_t code() const { return qk::get_h16(p_ + 4); }

  // True when n bytes from off lie inside the message (overflow-safe).
  bool has(uint64_t off, uint64_t n) const { return off <= len_ && n <= len_ - off; }
  // True when `count` entries of `size` bytes from off lie inside the message.
  bool array(uint64_t off, uint64_t count, uint64_t size) const {
    return off <= len_ && (size == 0 || count <= (len_ - off) / size);
  }
  bool u16(size_t off, uint16_t& v) const;
  bool u32(size_t off, uint32_t& v) const;
  bool u64(size_t off, uint64_t& v) const;
  // A NUL-terminated text that starts at off and ends inside the message.
  bool cstr(size_t off, std::string_view& out) const;
  // A 20-byte resource handle.
  bool handle(size_t off, qk_resource_handle_t& h) const;
  std::span<const uint8_t> bytes(size_t off, size_t n) const { return {p_ + off, n}; }

 private:
  const uint8_t* p_ = nullptr;
  uint32_t len_ = 0;
};

// ---- streams -----------------------------------------------------------------------------------

// Results of taking a message out of a stream (the daemon's first failure codes).
enum : int {
  kStreamOk = 0,
  kStreamOffset = 1,  // the message's offset (or its offset-table entry) lies beyond the stream
  kStreamLength = 2,  // the message's length runs beyond the stream, or is below 8
  kStreamKind = 3,    // a message kind the receiver does not take
};

// The stream header's fields after the caller checked that len >= 16.
struct StreamHead {
  uint32_t total;
  uint8_t version;
  uint32_t count;
};
// False when the stream is shorter than its header, its total length is not len, or the
// version is not 1.
bool stream_head(const uint8_t* s, uint32_t len, StreamHead& h);

// Kind masks for stream_message: bit k set = message kind k accepted.
constexpr uint32_t kFromManager = (1u << kKindNotify) | (1u << kKindResponse);
constexpr uint32_t kFromDaemon = (1u << kKindNotify) | (1u << kKindCommand);

// Message `index` of a stream whose head was read by stream_head. Returns kStreamOk and the
// message, or the failure code.
int stream_message(const uint8_t* s, const StreamHead& h, uint32_t index, uint32_t kinds, Msg& out);

// A stream header for messages of the given lengths: 16 + 8n bytes. *total gets the stream's
// total length (0 when it would exceed kMaxStream).
std::vector<uint8_t> stream_header(std::span<const uint32_t> lens, uint32_t* total);

// Collects complete messages and hands them out as one stream.
class StreamBuilder {
 public:
  void add(std::vector<uint8_t> msg) { msgs_.push_back(std::move(msg)); }
  size_t count() const { return msgs_.size(); }
  bool empty() const { return msgs_.empty(); }
  // Header and messages; the builder is empty afterwards.
  std::vector<uint8_t> take();

 private:
  std::vector<std::vector<uint8_t>> msgs_;
};

// ---- building messages -------------------------------------------------------------------------

// Stores the block word (kind, the writer's length) at 0. Lengths are exact: a notification
// of 28 bytes stays 28 (pad with w.align(8) first where a layout rounds).
void finish_msg(qk::Writer& w, uint32_t kind);
// The 20-byte notification header.
void put_ntf_head(qk::Writer& w, uint16_t code, uint16_t target, uint16_t class_id,
                  uint32_t rsrc_index);
// A notification without a body beyond the given bytes.
std::vector<uint8_t> ntf(uint16_t code, uint16_t target, uint16_t class_id, uint32_t rsrc_index,
                         std::span<const uint8_t> body = {});

// Notifications from the daemon.
std::vector<uint8_t> ntf_client_id();                           // 0x1001
std::vector<uint8_t> ntf_segment_id(int32_t shmid);             // 0x1002
std::vector<uint8_t> ntf_error(uint32_t kind, uint32_t value);  // 0x1003
std::vector<uint8_t> ntf_recovery_done(uint16_t class_id);      // 0x1006
// Notifications from a manager.
std::vector<uint8_t> ntf_rm_id(uint16_t rm_id);       // 0x2001
std::vector<uint8_t> ntf_rm_segment(uint32_t shmid);  // 0x2002 (kSegmentAsk: make one)
std::vector<uint8_t> ntf_undefined(uint16_t class_id, std::span<const qk_resource_handle_t> h);
std::vector<uint8_t> ntf_segment_full();  // 0x2009
std::vector<uint8_t> ntf_moved(uint16_t class_id, const qk_resource_handle_t& h, uint64_t node);
struct MatchChange {
  uint32_t id1, id2, change;  // change 0, 1 or 2
};
std::vector<uint8_t> ntf_match_set(uint16_t class_id, const qk_resource_handle_t& h,
                                   std::span<const MatchChange> changes);

// A resource handle on the wire.
void put_handle(uint8_t* p, const qk_resource_handle_t& h);
void put_handle(qk::Writer& w, const qk_resource_handle_t& h);
qk_resource_handle_t get_handle(const uint8_t* p);

// ---- error records ------------------------------------------------------------------------------

struct ErrArg {
  uint32_t type = 0;  // cu_error_arg_type_t: 0 int, 1 long, 2 long long, 3 double, 5 string
  uint64_t value = 0;
  std::string text;  // type 5
};
// An error package as the protocol carries it. Absent texts travel as all-ones offsets.
struct ErrorRec {
  uint32_t code = 0;
  bool has_ffdc = false, has_catalog = false, has_default = false;
  std::string ffdc, catalog, default_text;
  uint32_t set = 0, msg = 0;
  std::vector<ErrArg> args;
};
// Appends the record at the writer's position (padded to 8 first) and its texts after it; the
// offsets inside count from the writer's start, which must be the message's start. Returns the
// record's offset.
uint32_t put_error(qk::Writer& w, const ErrorRec& e);

// A decoded error record; the texts are views into the message.
struct ErrorView {
  uint32_t code = 0;
  bool has_ffdc = false, has_catalog = false, has_default = false;
  std::string_view ffdc, catalog, default_text;
  uint32_t set = 0, msg = 0;
  struct Arg {
    uint32_t type;
    uint64_t value;
    std::string_view text;  // type 5
  };
  std::vector<Arg> args;
};
// Most arguments a record may carry.
constexpr uint16_t kMaxErrArgs = 64;
// Decodes the record at `off`. False when the record, an argument or a text does not lie
// inside the message, a text is not terminated inside it, or the argument count is above
// kMaxErrArgs.
bool get_error(const Msg& m, uint32_t off, ErrorView& e);
// The error code at an entry's error offset: 0 for all-ones; false when the record is broken.
bool error_code_at(const Msg& m, uint32_t off, uint32_t& code);

// ---- values -------------------------------------------------------------------------------------

// A region of value data that pointer-typed values are built into; slots name their data by
// {offset from the region start, length}.
class ValueRegion {
 public:
  // Builds the value's data at the region's (8-aligned) end and fills its 8-byte slot.
  // False when the type is not a data type or the value cannot be converted.
  bool add(qk_data_type_t type, const qk_value_t& v, uint8_t slot[8]);
  const std::vector<uint8_t>& bytes() const { return data_; }
  size_t size() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
};
// One 16-byte value record: {u32 id, u32 type, slot}.
void put_value_rec(uint8_t* p, uint32_t id, uint32_t type, const uint8_t slot[8]);

// A value record read from a message, with the region it refers to.
struct ValueView {
  uint32_t id = 0;
  uint32_t type = 0;
  const uint8_t* slot = nullptr;
};
bool get_value_rec(const Msg& m, size_t off, ValueView& v);
// Checks the value against the region [region_off, region_off + region_len) of the message and,
// when good, makes a new value of the common utilities (free with cu_free_value_1). False for
// a type that is not a data type, a region outside the message, or malformed data.
bool parse_value(const Msg& m, const ValueView& v, uint32_t region_off, uint32_t region_len,
                 qk_value_t& out);

// ---- command messages (daemon to manager) -------------------------------------------------------

struct Target {
  uint16_t kind = 0;  // 1 manager, 2 class, 3 resource
  uint16_t word = 0;
  uint16_t class_id = 0;
  uint16_t position = 0;
  uint32_t rsrc_index = 0;
};
void put_target(uint8_t* p, const Target& t);
Target get_target(const uint8_t* p);

struct CommandRecord {
  uint32_t index = 0;  // position in the message
  uint16_t code = 0;
  const uint8_t* p = nullptr;  // the record (its u32 length first)
  uint32_t len = 0;
};
struct CommandMessage {
  uint32_t trk_index = 0;
  std::span<const uint8_t> locale;
  std::vector<CommandRecord> cmds;
  std::vector<Target> targets;
};
// Decodes a kind-2 message: its header, command offsets, locale information, every command
// record (each inside the message, at least 8 bytes) and the target list. False with a short
// reason (when why is given) on any breach.
bool parse_command(const Msg& m, CommandMessage& out, std::string* why = nullptr);

// A command message with its own target list, as the daemon builds its internal commands
// (bind, enumerate, monitoring, ...): header, one command offset, locale information, the
// targets (padded by 4 bytes when there is one), then the records.
std::vector<uint8_t> build_command(uint32_t trk_index, std::span<const uint8_t> locale,
                                   std::span<const Target> targets,
                                   std::span<const std::vector<uint8_t>> records);

// ---- responses (manager to daemon) --------------------------------------------------------------

struct RspHead {
  uint16_t code = 0;
  uint16_t flags = 0;  // kRspLast, kRspMoved
  uint32_t trk_index = 0;
  uint32_t cmd_index = 0;
  Target target;
  uint64_t new_node = 0;
};
// Writes the 40-byte response header into a fresh writer.
void put_rsp_head(qk::Writer& w, const RspHead& h);
RspHead get_rsp_head(const Msg& m);  // REQUIRES m.size() >= 40

// Entries of the response builders. A null error means success.
struct HandleErr {
  qk_resource_handle_t handle;
  const ErrorRec* err = nullptr;
};
struct ClassErr {
  uint16_t class_id;
  const ErrorRec* err = nullptr;
};
struct BindEntry {
  qk_resource_handle_t handle;
  uint32_t class_word = 0;
  uint32_t rsrc_index = 0;
  uint32_t ref = 0;
  const ErrorRec* err = nullptr;
};
struct IndexErr {
  uint32_t index;
  const ErrorRec* err = nullptr;
};
struct IdErr {
  uint32_t id;
  const ErrorRec* err = nullptr;
};
struct AttrValue {
  uint32_t id = 0;
  qk_data_type_t type = QK_NONE;
  qk_value_t value{};  // not owned
  const ErrorRec* err = nullptr;
};
struct MonitorValue {
  AttrValue v;
  uint32_t shm_offset = 0;
  uint16_t flags = 0;  // kMonInShm, kMonNotifyFirst
};
struct ActionResult {
  const qk_structured_data_t* sd = nullptr;  // null: none
  const ErrorRec* err = nullptr;
};

// Complete response messages. Each returns an empty vector when a value cannot be converted.
std::vector<uint8_t> rsp_simple(const RspHead& h, const ErrorRec* err);  // 0x400f 15 16 17 4024
std::vector<uint8_t> rsp_handles(const RspHead& h, const ErrorRec* err,  // 0x4006 4007 4023
                                 std::span<const qk_resource_handle_t> handles);
std::vector<uint8_t> rsp_define(const RspHead& h, const qk_resource_handle_t& handle,
                                const ErrorRec* err);                                // 0x400d 400e
std::vector<uint8_t> rsp_validate(const RspHead& h, std::span<const HandleErr> e);   // 0x4001
std::vector<uint8_t> rsp_bind_class(const RspHead& h, std::span<const ClassErr> e);  // 0x4002
std::vector<uint8_t> rsp_bind_rsrc(const RspHead& h, std::span<const BindEntry> e);  // 0x400b
std::vector<uint8_t> rsp_unbind(const RspHead& h, std::span<const IndexErr> e);      // 0x400c
std::vector<uint8_t> rsp_ids(const RspHead& h, std::span<const IdErr> e);  // 0x4014 401f 4021
std::vector<uint8_t> rsp_values(const RspHead& h, std::span<const AttrValue> e);      // 0x4013 401e
std::vector<uint8_t> rsp_monitor(const RspHead& h, std::span<const MonitorValue> e);  // 0x4020
std::vector<uint8_t> rsp_action(const RspHead& h, std::span<const ActionResult> e);   // 0x4011

// ---- command bodies the daemon builds -----------------------------------------------------------

// Each record starts with u32 length, u16 code, u16 0; lengths follow the rounding of each
// command (see rmp_layout.h).
std::vector<uint8_t> cmd_bind_class(std::span<const uint16_t> class_ids);  // 0x4002
std::vector<uint8_t> cmd_enumerate(std::string_view selection);            // 0x4006 / 0x4007
std::vector<uint8_t> cmd_bind_rsrc(std::span<const qk_resource_handle_t> h,
                                   std::span<const uint32_t> refs);          // 0x400b
std::vector<uint8_t> cmd_unbind(std::span<const uint32_t> indexes);          // 0x400c
std::vector<uint8_t> cmd_ids(uint16_t code, std::span<const uint32_t> ids);  // 0x4013 401e 401f
struct MonitorStart {
  uint32_t interval, id;
};
std::vector<uint8_t> cmd_monitor_on(std::span<const MonitorStart> e);  // 0x4020
std::vector<uint8_t> cmd_monitor_off(std::span<const uint32_t> ids);   // 0x4021
std::vector<uint8_t> cmd_match_on(uint32_t id1, uint32_t id2, uint32_t mode,
                                  std::string_view selection);   // 0x4023
std::vector<uint8_t> cmd_match_off(uint32_t id1, uint32_t id2);  // 0x4024

// Rounds up to a multiple of 8.
constexpr uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }

// ---- paths --------------------------------------------------------------------------------------

// Installed paths of a manager's files (pass through qk::path): "/var/qk/IW/soc/vk/RM<name>.0",
// "/var/qk/IW/lck/vk/RM<name>", "/var/qk/IW/lck/vk/RM<name>SHM".
std::string socket_path(std::string_view name);
std::string lock_path(std::string_view name);
std::string key_file_path(std::string_view name);
// True when the name can be part of a path: not empty, no "/", not "." or "..", printable.
bool safe_name(std::string_view name);

}  // namespace rmp
