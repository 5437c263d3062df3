// In-place byte-order conversion of peer messages. A receiver whose byte order differs from
// the one the segment header names converts each record before it reads it; the sender never
// converts. Every converter is bounded by the bytes it is given: a field that would lie beyond
// them is left alone and the converter answers kCnvMalformed.
//
// Conversion swaps 16-, 32- and 64-bit fields; strings, binary data and single bytes stay as
// they are. Counts that govern a loop are converted before they are read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peer {

enum : int {
  kCnvOk = 0,
  kCnvUnknown = 9,     // a command code, block kind or value type without a converter
  kCnvBadRep = 15,     // the representation bits are neither 1 nor 2
  kCnvMalformed = 34,  // a field, count or offset runs past the bytes given, or nests too deep
};

// The representation a segment must be converted from: *rep 0 when it is in local order,
// else the sender's (1 or 2). kCnvBadRep for an unknown representation, kCnvMalformed for a
// segment shorter than its header.
int qk_peer_cnv_required(const uint8_t* seg, size_t len, uint8_t* rep);
// The representation this host sends (2 on little-endian hosts).
uint8_t local_rep();

// Record converters (offsets and fields in peer_layout.h).
int qk_convert_peer_pmh(uint8_t* p, size_t n);       // segment header
int qk_convert_peer_pmc(uint8_t* p, size_t n);       // peer command header and its length words
int qk_convert_peer_locinfo(uint8_t* p, size_t n);   // locale information
int qk_convert_peer_credinfo(uint8_t* p, size_t n);  // client identity
int qk_convert_peer_prh(uint8_t* p, size_t n);       // response part header
int qk_convert_peer_prt(uint8_t* p, size_t n);       // routing trailer
int qk_convert_peer_psr(uint8_t* p, size_t n);       // match-set answer record
int qk_convert_peer_prr(uint8_t* p, size_t n);       // reject record
// An event record of a peer's copy of a registration (platform/vk/vk_event_record.h), its
// bytes without the routing trailer: the response head, the event's fields, each attribute
// entry and its value (values held by pointer in protocol form inside the record's value data
// area, platform/pmsg/pmsg.h) and the error arguments. Texts stay as they are.
int qk_convert_peer_event(uint8_t* p, size_t n);
// Any other answer to a peer command (a response record of the client protocol, without the
// routing trailer), by the family of its code word: the response head and its error arguments,
// the target's handle and class name, and the family's fields (enumerated handles; query
// entries and their values in the record's data block; set entries with their error arguments;
// a defined resource's handle; an action's structured-data result; an event query's words).
// kCnvUnknown for a code whose answers never come from a peer.
int qk_convert_peer_answer(uint8_t* p, size_t n);
// `count` resource handles of 20 bytes; `count` entries of 24 bytes (handle, slot, flags).
int qk_convert_peer_rh(uint8_t* p, size_t n, uint32_t count);
int qk_convert_peer_pmr(uint8_t* p, size_t n, uint32_t count);

// The command data of a peer command of block kind `kind`: for kind 4 a resource-manager
// command group (every command by its code), for the others the one command body of the kind.
// kCnvUnknown when a command or the kind has no converter; conversion stops there.
int qk_convert_peer_commands(uint8_t* p, size_t n, uint8_t kind);

// One typed value slot (8 bytes) at `slot` in buf[0, n); pointer and array types hold an offset
// from `base` (all-ones: none). Types above 22 are left as they are.
int convert_peer_value(uint8_t* buf, size_t n, size_t slot, uint32_t type, size_t base);

}  // namespace peer
