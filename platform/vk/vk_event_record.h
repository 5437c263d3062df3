// The event record: the response element the monitoring daemon sends a session for each event
// of one of its registrations. One header for both ends (the daemon's event side, qord/events,
// and the client library's event dispatch, platform/vk/vk_events*.cpp).
//
// The record begins with the common response head (platform/pmsg/qorp.h: length, code, command
// id all-ones, error number and error data). All offsets count from the record's start, all
// integers are in the byte order of the response message that carries it. Strings are
// NUL-terminated. The record's length is a multiple of 8.
//
//   16  u32 registration id (the client's)
//   20  u32 offset of the value data area, all-ones when there is none
//   24  u32 size of the value data area
//   56  u32 event flags
//   60  20-byte resource handle (the class's own handle for class events)
//   80  u32 offset of the class name
//   84  u32 offset of the node name; 0 in records to protocol-16 sessions
//   88  i64 time stamp, seconds
//   96  u32 time stamp, microseconds
//  100  u32 attribute count
//  104  count x 24-byte entries: u32 offset of the attribute name, u32 attribute id, u32 data
//       type, u32 0, 8-byte value slot
//  then the value data area, the texts, the error data (arguments, message, argument texts) and
//  the error-capture identifier.
//
// A value slot holds numbers inline (32-bit types in its first four bytes). A value of a type
// held by pointer is in protocol value form (platform/pmsg/pmsg.h) inside the value data area:
// the slot holds {u32 offset from the start of the data area, u32 length}, and nested offsets
// count from the data area's start too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vkevr {

constexpr size_t kRegId = 16;
constexpr size_t kDataOff = 20;
constexpr size_t kDataLen = 24;
constexpr size_t kFlags = 56;
constexpr size_t kHandle = 60;
constexpr size_t kClassName = 80;
constexpr size_t kNodeName = 84;
constexpr size_t kTimeSec = 88;
constexpr size_t kTimeUsec = 96;
constexpr size_t kCount = 100;
constexpr size_t kEntries = 104;
constexpr size_t kEntrySize = 24;
constexpr size_t kEName = 0, kEId = 4, kEType = 8, kEZero = 12, kEValue = 16;

// Code words of event records.
constexpr uint32_t kResourceV16 = 0x20000006;
constexpr uint32_t kClassV16 = 0x20000007;
constexpr uint32_t kResource = 0x20000030;
constexpr uint32_t kClass = 0x20000031;

// The attribute id under which a class's node ids travel as node names.
constexpr uint32_t kNodeNameListId = 0x7FFFFFFF;

}  // namespace vkevr
