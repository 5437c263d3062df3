// Segments of peer messages: building them (peer commands with their resource-handle arrays,
// responses cut into framed parts, rejects), putting a message back together from its
// segments, and decoding a complete message into what the receive processing acts on.
//
// Decoders take segments as they arrived. A segment whose representation differs from the
// local one is converted in place (pcnv.h) once, by seg_accept; the records inside a message
// are converted by the decoders. Nothing here trusts a length or offset before checking it
// against the bytes at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qord/peer/wire/peer_layout.h"

namespace peer {

using Bytes = std::vector<uint8_t>;

// The fields of a segment header in local order.
struct SegHdr {
  uint8_t type = 0;
  uint32_t msg_id = 0;
  uint64_t incarnation = 0;
  uint32_t index = 0;
  uint16_t number = 1;
  uint16_t count = 1;
  uint32_t data_len = 0;
  uint16_t rh_off = 0;
  uint16_t rh_count = 0;
  uint16_t refresh = 0;
};

// Writes a header (format 1, local representation, sub-type 1, reserved zero) at p[0, 48).
void put_seg_hdr(uint8_t* p, const SegHdr& h);
// Reads a header already in local order. REQUIRES: 48 bytes at p.
SegHdr get_seg_hdr(const uint8_t* p);

// Checks a received segment and converts its header to local order when it is foreign.
// Returns false (drop it) when it is shorter than its header, names an unknown
// representation, or its data or handle array does not lie inside it. *foreign tells whether
// the rest of the message must be converted.
bool seg_accept(uint8_t* seg, size_t len, bool* foreign, SegHdr* out);

// ---- reassembly -------------------------------------------------------------------------
// One node's message in progress. A segment continues it when its message id, incarnation
// and count equal those of the first segment and its number is one more than the last; any
// other segment discards it. A segment numbered 1 starts a new message; any other segment
// that does not continue one is dropped.
class Reassembly {
 public:
  enum Result { kDropped, kPartial, kComplete };
  // `seg` has passed seg_accept (header in local order). On kComplete take() gives the message.
  Result add(Bytes seg);
  std::vector<Bytes> take();
  bool in_progress() const { return !segs_.empty(); }
  void clear() { segs_.clear(); }

 private:
  std::vector<Bytes> segs_;
  SegHdr first_{};
  uint16_t last_ = 0;
};

// ---- peer commands ------------------------------------------------------------------------
// The fixed fields and the four parts of a peer command.
struct PeerCommand {
  uint16_t class_id = 0;
  uint16_t flags = 0;
  uint8_t kind = 0;
  uint8_t version = 0;
  uint32_t nslots = 0;
  Bytes locale;
  Bytes identity;
  std::vector<uint16_t> rows;  // one per slot
  Bytes data;                  // a multiple of 8 when built
};
// The peer command bytes: the 32-byte header, then the parts; the slot-row list is padded to
// a multiple of 8 and so is the command data.
Bytes build_peer_command(const PeerCommand& c);

// One resource-handle entry of a peer command segment.
struct RhEntry {
  uint8_t handle[kRh];
  uint16_t slot;
  uint16_t flags;
};

// The segments of one peer command message (type 1): the command cut into slices of at most
// 4024 bytes, then the handles: as many as fit behind the last slice, the rest in segments of
// at most 167. Every header carries the message id, index, incarnation, refresh flag and the
// final segment count.
std::vector<Bytes> build_command_segments(std::span<const uint8_t> pcmd,
                                          std::span<const RhEntry> handles, const SegHdr& proto);

// Decoded peer command: the header fields and parts in local order, and every segment's
// handle entries in order.
struct RcvCommand {
  PeerCommand cmd;
  uint16_t refresh = 0;       // of the first segment
  uint32_t origin_index = 0;  // the sender's send-message block
  uint32_t origin_seq = 0;
  std::vector<RhEntry> handles;
  int cnv_result = 0;  // of the command data conversion (kCnvUnknown is not a drop)
};
enum class CmdDecode { kOk, kKindDropped, kMalformed };
// REQUIRES: msg holds the accepted segments of one complete message (headers local).
CmdDecode decode_command(std::vector<Bytes>& msg, bool foreign, RcvCommand* out);

// ---- responses ----------------------------------------------------------------------------
// The segments of a response message (type 2): each part framed by {u32 length, u32 0}; a part
// may continue in the next segment; a new segment starts when fewer than 8 bytes are left.
std::vector<Bytes> build_response_segments(std::span<const Bytes> parts, const SegHdr& proto);
// The complete parts of a response message, in order (bytes as the peer wrote them); a part
// still incomplete after the last segment is left out. False when a part header is malformed.
bool decode_response_parts(std::vector<Bytes>& msg, bool foreign, std::vector<Bytes>* parts);

// What the receive processing reads of one response part, in local order.
struct RspPart {
  uint32_t code = 0;
  uint32_t cmd_id = 0;
  uint32_t completion = 0;
  uint32_t reg_id = 0;
  uint32_t error = 0;
  uint32_t trailer_off = 0;
  uint32_t trk_index = 0;  // routing trailer
  uint32_t seq = 0;
  uint32_t entry = 0;
  uint16_t rflags = 0;
  uint16_t redir16 = 0;
  uint64_t redir64 = 0;
};
// Reads the record's words and converts its routing trailer in place when foreign. False when
// the record is too short or its trailer offset is all-ones or does not leave room for it.
bool parse_response_part(uint8_t* rec, size_t len, bool foreign, RspPart* out);
// A 32-bit word of a record in the sender's order.
uint32_t rec_u32(const uint8_t* p, bool foreign);

// ---- rejects and match-set answers --------------------------------------------------------
struct Reject {
  uint32_t reason = kRejClassMissing;
  uint32_t index = 0;
  uint32_t msg_id = 0;
  uint16_t class_id = 0;
  uint8_t kind = 0;
};
Bytes build_reject_segment(const Reject& r, const SegHdr& proto);
bool decode_reject(std::vector<Bytes>& msg, bool foreign, Reject* out);

struct SamiAnswer {
  uint32_t error = 0;
  uint32_t index = 0;
  uint32_t seq = 0;
  uint32_t change = 0;
  uint64_t node_id = 0;
  std::vector<std::vector<uint8_t>> seg_handles;  // per segment: count x 20 bytes, local order
  std::vector<uint8_t> error_text;                // error answers: the text, without its NUL
};
bool decode_sami(std::vector<Bytes>& msg, bool foreign, SamiAnswer* out);

}  // namespace peer
