// The bodies of the manager protocol's notifications and responses: what follows the common
// headers described in platform/pmsg/rmp_layout.h (stream header, block word, notification
// header, command message, target entry, response header, value and error records).
//
// Every offset is counted from the start of the message (its block word). Every integer is in
// the node's own byte order (qk::put_h* / get_h*). An error-record offset of all-ones means
// "no error". Handles are 20 bytes: u16 header (low 13 bits the class id), u16 node part, four
// u32 ids.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pmsg/rmp_layout.h"

namespace rmp {

constexpr size_t kHandleSize = 20;
constexpr size_t kNtfHdrSize = kNtfBody;  // 20
constexpr size_t kRspHdrSize = kRspBody;  // 40
static_assert(kNtfHdrSize == 20 && kRspHdrSize == 40);

// ---- notifications from the daemon ------------------------------------------------------------
constexpr uint32_t kClientIdLen = 24;  // 0x1001: u16 client id (1) at 20
constexpr size_t kClientIdBody = 20;
constexpr uint32_t kSegmentIdLen = 24;  // 0x1002: u32 segment id at 20
constexpr size_t kSegmentIdBody = 20;
constexpr uint32_t kErrorNtfLen = 76;   // 0x1003: see below
constexpr size_t kErrorNtfKind = 20;    //   u32 kind
constexpr size_t kErrorNtfRecOff = 24;  //   u32 offset of the error record (32)
constexpr size_t kErrorNtfRec = 32;     //   error record (44 bytes, no arguments)
constexpr uint32_t kErrorKindStream = 1, kErrorKindClusterStatus = 2;
// The value of a stream-error notice: the daemon's first failure code of the stream, or for a
// request of the daemon's own handlers one of these.
constexpr uint32_t kStreamShmFailed = 300;     // a shared-memory request failed
constexpr uint32_t kStreamShmExhausted = 301;  // the segment is exhausted
constexpr uint32_t kStreamOtherRequest = 399;
// The value of a cluster-status notice: kClusterStatusBase | the daemon's mode bits under
// kClusterModeMask (0x1 peer domain, 0x2 distinguished daemon, 0x4 managed node).
constexpr uint32_t kClusterStatusBase = 0x1000, kClusterModeMask = 0x7;
static_assert(kErrorNtfRec + kErrArgs + 12 == kErrorNtfLen, "0x1003 with room for one argument");
constexpr uint32_t kRecoveryDoneLen = 20;  // 0x1006: class id in the header

// ---- notifications from a manager ------------------------------------------------------------
constexpr uint32_t kRmIdLen = 28;  // 0x2001: u16 manager id at 20
constexpr size_t kRmIdBody = 20;
constexpr uint32_t kRmIdFirstOffset = 24;  // the announcement stream has one message at 24
constexpr uint32_t kRmSegmentLen = 24;     // 0x2002: u32 segment id at 20 (all-ones: make one)
constexpr size_t kRmSegmentBody = 20;
constexpr uint32_t kSegmentAsk = 0xFFFFFFFF;
// 0x2003 resources undefined: u32 count at 20, handles from 24.
constexpr size_t kUndefNtfCount = 20, kUndefNtfHandles = 24;
// 0x2004 / 0x2005 attributes changed: u32 offset of the value data at 20, u32 count at 28,
// value records from 32.
constexpr size_t kAttrNtfData = 20, kAttrNtfCount = 28, kAttrNtfValues = 32;
// 0x2008 match set changed: handle at 20, u32 count at 40, 12-byte entries from 48
// {u32 match-set id word 1, u32 word 2, u32 change 0, 1 or 2}.
constexpr size_t kMsNtfHandle = 20, kMsNtfCount = 40, kMsNtfEntries = 48, kMsNtfEntrySize = 12;
// 0x2009 segment exhausted: no body.
constexpr uint32_t kSegmentFullLen = 20;
// 0x200a resource moved: handle at 20, u64 node id at 40.
constexpr size_t kMovedHandle = 20, kMovedNode = 40;
constexpr uint32_t kMovedLen = 48;

// ---- response bodies --------------------------------------------------------------------------
// 0x4001 validate handles: u32 count at 40; 32-byte entries from 48 {handle, 4, u32 error, 4}.
constexpr size_t kValRspCount = 40, kValRspEntries = 48, kValRspEntrySize = 32, kValRspErr = 24;
// 0x4002 bind class points: u32 count at 40; 16-byte entries from 48 {u16 class id, 6, u32
// error, 4}.
constexpr size_t kBindClsRspCount = 40, kBindClsRspEntries = 48, kBindClsRspEntrySize = 16,
                 kBindClsRspErr = 8;
// 0x4006 / 0x4007 enumerate, 0x4023 start match set: u32 error at 40; u32 count at 48; handles
// from 52.
constexpr size_t kEnumRspErr = 40, kEnumRspCount = 48, kEnumRspHandles = 52;
// 0x400b bind resource points: u32 count at 40; 40-byte entries from 48 {handle, u32 class
// word, u32 resource index, u32 echoed reference, u32 error, 4}.
constexpr size_t kBindRsRspCount = 40, kBindRsRspEntries = 48, kBindRsRspEntrySize = 40,
                 kBindRsRspClassWord = 20, kBindRsRspIndex = 24, kBindRsRspRef = 28,
                 kBindRsRspErr = 32;
// 0x400c unbind: u32 count at 40; 16-byte entries from 48 {u32 index, 4, u32 error, 4}.
constexpr size_t kUnbindRspCount = 40, kUnbindRspEntries = 48, kUnbindRspEntrySize = 16,
                 kUnbindRspErr = 8;
// 0x400d define, 0x400e undefine: u32 count (1) at 40; handle at 48; u32 error at 72.
constexpr size_t kDefRspCount = 40, kDefRspHandle = 48, kDefRspErr = 72;
constexpr uint32_t kDefRspLen = 80;
// 0x400f refresh, 0x4015 online, 0x4016 offline, 0x4017 reset, 0x4024 stop match set: u32
// error at 40.
constexpr size_t kSimpleRspErr = 40;
constexpr uint32_t kSimpleRspLen = 48;
// 0x4011 invoke action: u32 count at 48; 32-byte entries from 56 {16, structured-data result
// slot {u32 offset from the message start, u32 length}, u32 error, 4}.
constexpr size_t kActRspCount = 48, kActRspEntries = 56, kActRspEntrySize = 32, kActRspResult = 16,
                 kActRspErr = 24;
// 0x4013 get attributes: u32 offset of the value data at 40, u32 its length at 44, u32 count
// at 48; 24-byte entries from 56 {value record, u32 error, 4}.
constexpr size_t kGetRspData = 40, kGetRspDataLen = 44, kGetRspCount = 48, kGetRspEntries = 56,
                 kGetRspEntrySize = 24, kGetRspErr = 16;
// 0x4014 set attributes, 0x401f stop notification, 0x4021 stop monitoring: u32 count at 40;
// 16-byte entries from 48 {u32 attribute id, 4, u32 error, 4}.
constexpr size_t kIdRspCount = 40, kIdRspEntries = 48, kIdRspEntrySize = 16, kIdRspErr = 8;
// 0x401e start notification: u32 offset of the value data at 40; u32 count at 48; 24-byte
// entries from 56 {value record, u32 error, 4}.
constexpr size_t kPnRspData = 40, kPnRspCount = 48, kPnRspEntries = 56, kPnRspEntrySize = 24,
                 kPnRspErr = 16;
// 0x4020 start monitoring: u32 offset of the value data at 40; u32 count at 48; 32-byte entries
// from 56 {u32 offset of the value in the manager's segment, u16 flags, 2, value record, u32
// error, 4}.
constexpr size_t kMonRspData = 40, kMonRspCount = 48, kMonRspEntries = 56, kMonRspEntrySize = 32,
                 kMonRspShmOff = 0, kMonRspFlags = 4, kMonRspValue = 8, kMonRspErr = 24;
constexpr uint16_t kMonInShm = 0x1, kMonNotifyFirst = 0x2;

// ---- command bodies the daemon builds (beyond rmp_layout.h) ------------------------------------
// 0x400b bind resource points: u32 count at 8, 24-byte entries from 12 {handle, u32 reference
// the manager echoes}, 4 bytes of padding; length 16 + 24n.
constexpr size_t kBindRsCountAt = 8, kBindRsFirst = 12;
// 0x4021 stop monitoring: u16 1 at 8, u32 count at 12, u32 ids from 16.
constexpr size_t kMonOffIds = 16;
// 0x4024 stop match set: u32, u32 match-set id at 8 (length 16).
constexpr uint32_t kMsOffLen = 16;

// ---- limits -----------------------------------------------------------------------------------
// The largest stream either end accepts; a header announcing more breaks the connection.
constexpr uint32_t kMaxStream = 64u << 20;
// Handles in one enumerate answer, entries in one answer: bounded by the stream size anyway.

// ---- files and sockets -----------------------------------------------------------------------
// Installed paths (pass through qk::path). <name> is the manager's name.
constexpr const char* kServerSocket = "/var/qk/IW/soc/vk/rmsrv";
constexpr const char* kSocketDir = "/var/qk/IW/soc/vk";
constexpr const char* kLockDir = "/var/qk/IW/lck/vk";
// "/var/qk/IW/soc/vk/RM<name>.0", "/var/qk/IW/lck/vk/RM<name>", ".../RM<name>SHM"

// ---- shared-memory header page -----------------------------------------------------------------
constexpr size_t kShmMagic = 0;      // 32 bytes: "QOR Shared Memory Magic String!" and NUL
constexpr size_t kShmVersion = 32;   // the characters "2000"
constexpr size_t kShmCluster = 36;   // 256 bytes, NUL-padded
constexpr size_t kShmManager = 292;  // 256 bytes, NUL-padded
constexpr size_t kShmZero = 548;     // u32 0
constexpr size_t kShmRedZone = 552;  // u32 words N..1 to the end of the page
constexpr const char kShmMagicText[] = "QOR Shared Memory Magic String!";
static_assert(sizeof kShmMagicText == 32);
constexpr uint32_t kShmVersionWord = 0x30303032;  // "2000" read as a little-endian word
static_assert(kShmManager + 256 == kShmZero && kShmZero + 4 == kShmRedZone);

}  // namespace rmp
