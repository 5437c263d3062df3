// The resource-manager protocol between the monitoring daemon and its resource managers: one
// header for every byte layout of the stream (both ends run on one node, so every integer is
// in the node's own byte order; encode with qk::put_h* / get_h*).
//
// Stream: header (16 bytes + 8 per message), then the messages. Message kinds: 1 notification,
// 2 command message, 3 response. A command message carries a group header, the locale
// information, one or more command records and the target list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rmp {

// ---- stream header -----------------------------------------------------------------------
constexpr size_t kStrmTotalLen = 0;  // u32, header included
constexpr size_t kStrmVersion = 4;   // u8 1
constexpr size_t kStrmByte5 = 5;     // u8 2
constexpr size_t kStrmByte6 = 6;     // u8 2
constexpr size_t kStrmCount = 8;     // u32 message count n
constexpr size_t kStrmOffsets = 16;  // n x {u32 offset from the stream start, u32 0}
constexpr size_t kStrmHdrSize = 16;
constexpr size_t kStrmEntrySize = 8;
constexpr uint8_t kStrmVersion1 = 1;

// ---- message block word ------------------------------------------------------------------
// bits 24..31 the kind, bits 0..23 the message length (block word included).
constexpr uint32_t kKindShift = 24;
constexpr uint32_t kLenMask = 0x00FFFFFF;
constexpr uint32_t kKindNotify = 1, kKindCommand = 2, kKindResponse = 3;
constexpr uint32_t block_word(uint32_t kind, uint32_t len) { return (kind << kKindShift) | len; }
// The largest message a block word can describe.
constexpr uint32_t kMaxMessage = kLenMask;

// ---- notification header (both directions) ---------------------------------------------------
constexpr size_t kNtfBlock = 0;     // u32 block word, kind 1
constexpr size_t kNtfCode = 4;      // u16 code
constexpr size_t kNtfTarget = 8;    // u16 0 connection, 1 manager, 2 class, 3 resource
constexpr size_t kNtfClassId = 12;  // u16 class id (targets 2, 3)
constexpr size_t kNtfRsrcIdx = 16;  // u32 resource index (target 3)
constexpr size_t kNtfBody = 20;
// A message code: its group in the top four bits (notifications of the daemon, notifications
// of a manager, commands and their responses), its row in the group's table in the low twelve.
constexpr uint16_t kCodeGroupMask = 0xF000, kCodeRowMask = 0x0FFF;
constexpr uint16_t kCodeDaemonNtf = 0x1000, kCodeManagerNtf = 0x2000, kCodeCommand = 0x4000;
enum : uint16_t {
  kNtfClientId = 0x1001,
  kNtfSegmentId = 0x1002,
  kNtfError = 0x1003,
  kNtfRecoveryDone = 0x1006,
  kNtfRmId = 0x2001,
  kNtfRmSegmentId = 0x2002,
  kNtfUndefined = 0x2003,
  kNtfPattrChanged = 0x2004,
  kNtfDattrChanged = 0x2005,
  kNtfMatchSet = 0x2008,
  kNtfSegmentFull = 0x2009,
  kNtfMoved = 0x200a,
};
// Error numbers of a manager's answer that qord reads as such (the framework raises them under
// its own names, RM_ERR_*, with these values).
enum : uint32_t {
  kErrGone = 0x1000a,          // the resource is not (or no longer) defined
  kErrNotSupported = 0x1000e,  // the class does not offer the operation
  kErrVariety = 0x10015,       // the attribute is not in the resource's variety
  kErrMoved = 0x20002,         // the resource is served on another node (the answer says which)
};
enum : uint16_t { kTgtConnection = 0, kTgtManager = 1, kTgtClass = 2, kTgtResource = 3 };

// ---- command message (kind 2), as the daemon sends it -----------------------------------------
constexpr size_t kCmBlock = 0;         // u32 block word: kind 2, total of header and records
constexpr size_t kCmTrkIndex = 4;      // u32 command tracking index (0: class bind request)
constexpr size_t kCmTargetCount = 16;  // u32 t
constexpr size_t kCmCmdCount = 20;     // u32 c
constexpr size_t kCmLocaleLen = 28;    // u32 length of the locale information
constexpr size_t kCmMinusOne = 32;     // u32 all-ones
constexpr size_t kCmLocaleOff = 40;    // u32 56 + 8c
constexpr size_t kCmTargetOff = 48;    // u32 offset of the target list, or 0
constexpr size_t kCmOffsets = 56;      // c x {u32 offset of the command record, u32 0}
constexpr size_t kCmHdrSize = 56;
constexpr size_t kCmOffsetEntry = 8;
constexpr uint32_t cm_locale_off(uint32_t c) { return uint32_t(kCmHdrSize + kCmOffsetEntry * c); }

// Target entry: 12 bytes (in a message with its own target, 4 reserved bytes follow).
constexpr size_t kTeKind = 0;      // u16 1 manager, 2 class, 3 resource
constexpr size_t kTeWord = 2;      // u16 (resource) word from the command's resource list entry
constexpr size_t kTeClassId = 4;   // u16
constexpr size_t kTePosition = 6;  // u16 (resource) position in the command's local handle list
constexpr size_t kTeRsrcIdx = 8;   // u32 resource index
constexpr size_t kTeSize = 12;

// ---- command records ------------------------------------------------------------------------
// Every record: u32 length, u16 code, u16 0. Except where noted below the record then carries
// the offset and length of its data block (all-ones and 0 when there is none); the data block
// sits at the end of the record. Records are 8-byte multiples.
constexpr size_t kRecLength = 0;
constexpr size_t kRecCode = 4;
constexpr size_t kRecFlags = 6;
constexpr size_t kRecDataOff = 8;
constexpr size_t kRecDataLen = 12;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kSdType = 11;  // the data block holds structured data (QK_SD_PTR)

enum : uint16_t {
  kCmdValidate = 0x4001,
  kCmdBindClass = 0x4002,
  kCmdEnumerate = 0x4006,
  kCmdEnumerateSel = 0x4007,
  kCmdBindRsrc = 0x400b,
  kCmdUnbindRsrc = 0x400c,
  kCmdDefine = 0x400d,
  kCmdUndefine = 0x400e,
  kCmdRefresh = 0x400f,
  kCmdInvoke = 0x4011,
  kCmdGetPattr = 0x4013,
  kCmdSetPattr = 0x4014,
  kCmdOnline = 0x4015,
  kCmdOffline = 0x4016,
  kCmdReset = 0x4017,
  kCmdPattrNotifyOn = 0x401e,
  kCmdPattrNotifyOff = 0x401f,
  kCmdMonitorOn = 0x4020,
  kCmdMonitorOff = 0x4021,
  kCmdMatchSetOn = 0x4023,
  kCmdMatchSetOff = 0x4024,
};

// 0x4006 enumerate: u32 length 8, code.
constexpr uint32_t kEnumLen = 8;
// 0x4007 enumerate with a selection: the selection string from 8, NUL-terminated.
constexpr size_t kEnumSelText = 8;
// 0x4013 get persistent attributes: u32 count at 8, ids (ascending) from 12.
constexpr size_t kGetCount = 8, kGetIds = 12;
// 0x4001 validate handles: u32 count at 8, 20-byte handles from 12.
constexpr size_t kValCount = 8, kValHandles = 12;
// 0x400f refresh: u32 length 8, code.
constexpr uint32_t kRefreshLen = 8;
// 0x400d define resource.
constexpr size_t kDefType = 16;    // u32 11
constexpr size_t kDefWord6 = 24;   // u32 the client command's word at 32
constexpr size_t kDefWord7 = 28;   // u32 the client command's word at 36
constexpr size_t kDefCount = 32;   // u32 number of attribute values
constexpr size_t kDefValues = 40;  // 16-byte value records
// 0x400e undefine resource.
constexpr size_t kUndefType = 16;    // u32 11
constexpr size_t kUndefWord6 = 24;   // u32 the client command's word at 56
constexpr size_t kUndefWord7 = 28;   // u32 the client command's word at 60
constexpr size_t kUndefCount = 32;   // u32 1
constexpr size_t kUndefHandle = 36;  // the resource handle
constexpr size_t kUndefData = 56;
// 0x4014 set attributes.
constexpr size_t kSetCount = 16;   // u32 number of attribute values
constexpr size_t kSetValues = 24;  // 16-byte value records, then the data block
// 0x4011 invoke action.
constexpr size_t kInvActionId = 16;  // u32 action id
constexpr size_t kInvType = 24;      // u32 11
constexpr size_t kInvWord8 = 32;     // u32 the client command's word at 56
constexpr size_t kInvWord9 = 36;     // u32 the client command's word at 60
constexpr size_t kInvData = 40;
// 0x4015 online.
constexpr size_t kOnType = 16;       // u32 11
constexpr size_t kOnWord6 = 24;      // u32 the client command's word at 56
constexpr size_t kOnWord7 = 28;      // u32 the client command's word at 60
constexpr size_t kOnNodeCount = 32;  // u32 (0 when no node was named)
constexpr size_t kOnNodeIds = 40;    // u64 node ids (room for one when none)
// 0x4016 offline.
constexpr size_t kOffOptions = 16;  // u32 the client command's options
constexpr size_t kOffType = 24;     // u32 11
constexpr size_t kOffWord8 = 32;    // u32 the client command's word at 56
constexpr size_t kOffWord9 = 36;    // u32 the client command's word at 60
constexpr size_t kOffData = 40;
// 0x4017 reset.
constexpr size_t kRstType = 16;   // u32 11
constexpr size_t kRstWord6 = 24;  // u32 the client command's word at 56
constexpr size_t kRstWord7 = 28;  // u32 the client command's word at 60
constexpr size_t kRstData = 32;

// Commands the daemon builds for itself.
// 0x4002 bind class control points: u32 class count at 8, 2 reserved, u16 ids from 14.
constexpr size_t kBindClsCount = 8, kBindClsIds = 14;
// 0x400b bind resource control points: u32 count at 8, 24-byte entries from 12
// {handle, u32 echoed reference}, 4 bytes of padding at the end (length 16 + 24n).
constexpr size_t kBindRsCount = 8, kBindRsEntries = 12, kBindRsEntrySize = 24;
// 0x400c unbind: u32 count at 8, u32 resource indexes from 12.
constexpr size_t kUnbindCount = 8, kUnbindIdx = 12;
// 0x401e / 0x401f persistent-attribute notification on / off: u32 count at 8, ids from 12.
constexpr size_t kPnCount = 8, kPnIds = 12;
// 0x4020 start monitoring: u16 1 at 8, u32 count at 12, entries {u32 interval, u32 id} from 16.
constexpr size_t kMonOne = 8, kMonCount = 12, kMonEntries = 16;
// 0x4021 stop monitoring: u16 1 at 8, u32 count at 12, u32 ids from 16.
// 0x4023 start match set: u32, u32 match-set id at 8, u32 mode at 16, selection from 20.
constexpr size_t kMsId = 8, kMsMode = 16, kMsSelect = 20;

// Value record (16 bytes): u32 attribute id, u32 data type, 8 bytes of value (pointer types:
// {u32 offset from the start of the value data, u32 length}).
constexpr size_t kValueId = 0, kValueType = 4, kValueSlot = 8, kValueSize = 16;

// ---- response (kind 3), as a manager sends it ------------------------------------------------
constexpr size_t kRspBlock = 0;
constexpr size_t kRspCode = 4;       // u16 the command's code
constexpr size_t kRspFlags = 6;      // u16 0x1 last for this target, 0x2 resource moved
constexpr size_t kRspTrkIndex = 8;   // u32
constexpr size_t kRspCmdIndex = 16;  // u32 index of the command in its message
constexpr size_t kRspTarget = 20;    // 12-byte target entry
constexpr size_t kRspNewNode = 32;   // u64 node id (flag 0x2)
constexpr size_t kRspBody = 40;
constexpr uint16_t kRspLast = 0x1, kRspMoved = 0x2;

// Error record (at an offset the message gives; its offsets count from the message start).
constexpr size_t kErrCode = 0, kErrFfdc = 4, kErrCatalog = 8, kErrSet = 12, kErrNumber = 16,
                 kErrDefault = 20, kErrArgCount = 24, kErrArgs = 32, kErrArgSize = 12;

}  // namespace rmp
