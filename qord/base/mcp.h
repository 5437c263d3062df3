// The protocol utilities every module answers with: error-data records, response messages to
// clients (and peer daemons), command buffers of tracking blocks with the resource-manager
// command-group header, and node lists. The client side's taking of command groups is in
// qord/client/mcp_internal.h.
//
// Main thread only. Memory exhaustion ends the daemon through qord_malloc.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_expr.h"
#include "qord/base/cci_conn.h"
#include "qord/base/ctb.h"
#include "qord/spine/qord_nodes.h"

// ---- error-data records ------------------------------------------------------------------------
// One allocation: a 12-byte head {u32 length of what follows the head, u32 offset of the text
// from the end of the head (16 x count), u32 argument count (at most 8)}, 16 bytes per argument
// {u32 type (0 int, 2 long long, 5 string), u32 0, 8-byte value: a string's offset from the end
// of the head}, the message text, the argument strings. Freed with free().
constexpr uint32_t CED_HEAD = 12;
constexpr uint32_t CED_MAX_ARGS = 8;
enum : uint32_t {
  CED_ARG_INT = 0,
  CED_ARG_LONG = 1,
  CED_ARG_LONG_LONG = 2,
  CED_ARG_DOUBLE = 3,
  CED_ARG_STRING = 5
};

// REQUIRES: fmt of "i" (int), "L" (long long), "s" (const char*) letters, at most 8 (else an
// internal assertion). Message msg_no of set 3 of qk_qor.cat in the locale (null: the daemon's
// own), with the compiled-in text as default; 0 or above 186: "Bad message id for message set
// qord_set".
uint8_t* mcp_make_ced(const char* locale, int msg_no, const char* fmt, ...);
uint8_t* mcp_vmake_ced(const char* locale, int msg_no, const char* fmt, va_list ap);
// Message msg_no with its arguments as mcp_make_ced, followed by a further text taken as it is
// (a '%' in it stays a '%'): the cause that the first message alone does not say.
uint8_t* mcp_make_ced_with_cause(const char* locale, int msg_no, const std::string& cause,
                                 const char* fmt, ...);
// Message msg_no of set 3 in the locale (null: the daemon's own), as mcp_make_ced uses it.
std::string mcp_text(const char* locale, int msg_no);
// From a common-utilities error package: its catalog text in the locale (default text as
// fallback) and its arguments. More than 8 arguments or a pointer argument: internal assertion.
uint8_t* mcp_make_ced_from_cu_error(const char* locale, const cu_error_t* e);
// 12 + the head's length word.
uint32_t ced_size(const uint8_t* ced);
// The record's message text (for traces and tests).
const char* ced_text(const uint8_t* ced);

// ---- responses ----------------------------------------------------------------------------------
// The next response buffer (`size` bytes, zeroed) of the session's pending response message,
// creating the message (slots: expected + 2; slot 0 the signature blocks, slot 1 the header,
// responses from slot 2) and putting the session on response_queue unless it is on a queue. A
// pending message of another byte order is completed first.
uint8_t* mcp_get_next_rsp_buf(cci_conn* s, uint32_t size, uint32_t expected, uint8_t order);

// Builds a daemon-made response in the session's pending message: the common head (length,
// code, id, completion 0, word 4 all-ones, words 5 and 6 all-ones and 0, word 7 0 for version 16
// else all-ones, the error number), the error record's arguments, text and strings after the
// fixed part (string offsets rebased), the error-capture id (8-aligned), and for a peer session
// the 24-byte trailer (tracking index and sequence of `b`, extra, flag). REQUIRES: fixed % 8 == 0,
// fixed >= 56. `b` may be null (errors before a block exists). Returns the record.
uint8_t* mcprsp_d_common(cci_conn* s, uint8_t version, const ctb* b, uint32_t code, uint32_t id,
                         uint32_t expected, uint32_t fixed, uint32_t error, const char* ffdc,
                         const uint8_t* ced, int flag, uint32_t extra);

// An error as a resource manager reports it (decoded from its error record by the caller).
struct mcp_rm_error {
  uint32_t code;
  const char* ffdc;     // or null
  const char* catalog;  // or null
  uint32_t set;
  uint32_t number;
  const char* default_text;  // or null
  uint32_t arg_count;
  const cu_error_arg_t* args;  // string arguments point to texts
};
// Builds the head of a response from a manager's answer: the data block copied after the fixed
// part, the manager's error number, its message looked up in the manager's catalog in the
// block's locale (default text, else empty), error-capture id and arguments; for a peer session
// the trailer's extra word is rsp_word and its flag is 1 when bit 0 of rsp_flags is set and
// pending is 0. Returns the record (completion word 0; the caller sets it).
uint8_t* mcprsp_rm_common(const ctb* b, uint32_t code, uint32_t id, uint32_t fixed,
                          uint32_t pending, const mcp_rm_error* err, uint16_t rsp_word,
                          uint16_t rsp_flags, const uint8_t* data, uint32_t data_len);
// The answer to a peer daemon that another node serves the command's target: the last answer of
// the slot, whose routing trailer carries the redirect flag and that node's id, so that the
// asking daemon forwards the command itself. `entry` names the target in the asker's list.
void mcprsp_peer_moved(const ctb* b, int slot, uint32_t code, uint32_t entry, uint64_t node_id);

// Finishes the session's pending message (header, byte order, signing) and queues it for
// writing. A closing session's message is discarded; a peer session's is handed to the peer
// side as it is.
void mcp_complete_response(cci_conn* s);
// For every session on response_queue, then every session on the delayed queue.
void mcp_complete_response_queue();

// ---- command buffers ----------------------------------------------------------------------------
// The next manager command buffer (`size` bytes, zeroed) of a kind-4 block: the first call makes
// the buffer list (nslots + 2 slots, kind XCB_CMDLIST, slot 0 reserved for the group header).
// Running past the list is an internal assertion.
uint8_t* mcp_get_next_cmd_buf(ctb* b, uint32_t size, uint32_t nslots);
// The same for lists without a reserved header slot (kind XCB_MCMDLST): local requests.
uint8_t* mcp_get_next_mcmd_buf(ctb* b, uint32_t size, uint32_t count);
// Keeps a selection string with a kind-4 block (outside its sendable slots).
void mcp_set_selection_buf(ctb* b, const char* text);
// REQUIRES: kind 4, every slot's command present. Builds the command-group header in slot 0.
void mcp_make_cmd_grp_pkt_hdr(ctb* b);

// ---- node lists ---------------------------------------------------------------------------------
// Whether the session has a domain node table.
bool mcp_has_node_table(const cci_conn* s);

node_range_list* make_node_list_from_node_numbers(const qord_domain* d, const cu_probe_result_t* p);
// Names from a command (name offsets) or a probe result; null list when none. With names from a
// command an unknown name fails: *bad gets it and the result is false.
bool mcp_make_node_list_from_node_names(const qord_domain* d, const cu_probe_result_t* p,
                                        const char* const* names, uint32_t count,
                                        node_range_list** out, const char** bad);
// Node-id bounds to node numbers (type 14); false when no node was found. Returns a new
// probe result in *out (free()).
bool convert_probe_results(const qord_domain* d, const cu_probe_result_t* p,
                           cu_probe_result_t** out);
