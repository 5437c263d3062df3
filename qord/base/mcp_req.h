// Layouts of the local requests that formatting puts into a tracking block's command buffer for
// the daemon itself to answer (event registration, dynamic-attribute queries, definition
// queries, query event, unregister, handle validation). Host byte order, 8-byte multiples.
// Written by the client side's formatters, read by the command engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace req {

// Every request: u32 length, u32 the client's code word, u32 the client's command id.
constexpr size_t kLength = 0, kCode = 4, kCmdId = 8;

// Event registration (rows 3, 4, 5). A selection registration's buffer list adds slot 1, the
// selection-string buffer for the managers, and slot 2, the selection as the client gave it.
constexpr size_t kRegId = 12;         // u32 registration id
constexpr size_t kRegZero = 16;       // u32 0
constexpr size_t kRegTrkIndex = 20;   // u32 the block's tracking index
constexpr size_t kRegOptions = 24;    // u32 the client's option word
constexpr size_t kRegKind = 28;       // u8 'd' resource event, 'D' class event
constexpr size_t kRegEventAttr = 32;  // u32 the event's dynamic attribute id
constexpr size_t kRegExprOff = 36;    // u32 offset of the event expression (48 + 4 x count)
constexpr size_t kRegRearmOff = 40;   // u32 offset of the re-arm expression, or all-ones
constexpr size_t kRegCount = 44;      // u32 number of attributes returned with events
constexpr size_t kRegIds = 48;        // their ids, ascending; then the expression texts

// Dynamic-attribute query (rows 11, 13, 15). A selection query adds slot 1, the selection-string
// buffer (possibly empty).
constexpr size_t kDqKind = 12;       // u8 'd' resource, 'D' class attributes
constexpr size_t kDqBitmapOff = 16;  // u32 offset of the id bitmap (24 + 4 x count)
constexpr size_t kDqCount = 20;      // u32 number of ids
constexpr size_t kDqIds = 24;        // ids, ascending; then the bitmap: one bit per attribute id,
                                     // as many u32 words as the class's attributes of the kind need

// Definition queries (rows 16 to 22).
constexpr size_t kQdOptions = 12;  // u32 the command's option word
constexpr size_t kQdZero = 16;     // u32 0
constexpr size_t kQdKind = 20;     // u8 attribute kind letter (rows 17, 18), else 0
constexpr size_t kQdUse = 24;      // u32 structured-data or valid-value use (rows 20, 21), else 0
constexpr size_t kQdCount = 28;    // u32 number of ids
constexpr size_t kQdIds = 32;      // attribute or action ids (or the command-argument index),
                                   // ascending
constexpr uint32_t kQdClassSize = 40;  // the resource-class query: count 0

// Query event (row 50): 32 bytes.
constexpr size_t kQeRegId = 12;  // u32 registration id
constexpr size_t kQeKind = 20;   // u8 'd'
constexpr uint32_t kQeSize = 32;

// Unregister (row 8): 24 bytes.
constexpr size_t kUnregRegId = 12;
constexpr uint32_t kUnregSize = 24;

// Validate resource handles (row 25): u32 count of invalid handles at 12, those handles (20
// bytes each) from 16, then u32 group count, then per group a 16-byte head and the group's
// validate-handles manager command (0x4001) of kVgCmdLen bytes.
constexpr size_t kValInvalidCount = 12;
constexpr size_t kValInvalid = 16;
constexpr size_t kVgNode = 0;     // u16 node number
constexpr size_t kVgClass = 2;    // u16 class id
constexpr size_t kVgFlags = 4;    // u32 routing flags of the class
constexpr size_t kVgCount = 8;    // u32 handles in the group
constexpr size_t kVgCmdLen = 12;  // u32 length of the 0x4001 command that follows
constexpr uint32_t kValGroupHead = 16;

}  // namespace req
