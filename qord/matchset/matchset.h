// qord's match-set side: a registration by selection follows the set of resources that match
// its selection while resources are defined, undefined or change. The class's manager is asked
// to monitor the match set (0x4023) and reports its changes; one match-set record per request
// keeps the request's identity, and every change reaches the registration: directly when it is
// this node's, or as a match-set answer to the peer daemon that asked for it.
//
// Main thread only. The records name their registration by tracking index and sequence, never
// by pointer: a registration may go while its match set is still being started.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cu/cu_types.h"
#include "qord/base/ctb.h"
#include "qord/cdb/cdb.h"
#include "qord/engine/engine.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_util.h"

// Record flags.
enum : uint16_t {
  SAMI_F_NOT_KEPT = 0x1,      // the registration's option 8 was clear: the manager is asked mode 3
  SAMI_F_REFRESH = 0x2,       // the start is a refresh: its answer is change type 4
  SAMI_F_STARTED = 0x4,       // the manager monitors the match set
  SAMI_F_FAILED = 0x8,        // the start was refused
  SAMI_F_NOT_ON_NODE = 0x10,  // ... because the class is not available on the target node
  SAMI_F_REMOVE = 0x20,       // its requester went away: removed when the start answer comes
};

// The requester of a record of this node's registration.
constexpr uint16_t SAMI_LOCAL = 0xFFFF;

// One monitored selection on this node ("IMAS"); on its class's list in request order and in
// idxctrl_sami_records, where its slot and sequence are the id the manager knows it by.
struct sami_rec {
  sami_rec* next;
  sami_rec* prev;
  char magic[4];
  uint32_t index;  // slot in idxctrl_sami_records
  uint32_t seq;    // from unique_sequence_number
  rsrc_class_ctrl* cls;
  uint32_t reg_index;  // the registration's block (a peer's: the peer's block)
  uint32_t reg_seq;
  uint16_t flags;
  uint16_t peer_node;   // SAMI_LOCAL for a registration of this node
  uint16_t sel_len;     // with its NUL
  char* selection;      // owned copy
  uint8_t* identity;    // owned copy of the request's client identity, or null
  eng_elem* parked;     // a start or stop of the same registration waiting for the answer
  qord_domain* domain;  // the requesting peer's domain, or null
};

extern qord_idxtbl* idxctrl_sami_records;

// Errors of a match-set answer (between daemons and inside this one).
enum : uint32_t {
  SAMI_E_NONE = 0,
  SAMI_E_RM_ENDED = 1,
  SAMI_E_ENUMERATE = 2,
  SAMI_E_ACCESS = 3,
  SAMI_E_NOT_ON_NODE = 4,
};
// Change types.
enum : uint32_t {
  SAMI_C_FIRST = 1,    // the match set of a first start
  SAMI_C_ASSIGN = 2,   // handles now match (reported by the manager)
  SAMI_C_NEW = 3,      // new resources that match (reported by the manager)
  SAMI_C_REFRESH = 4,  // the match set of a refresh start (an empty set is passed on too)
  SAMI_C_LEFT = 5,     // handles left the match set (undefined or no longer matching)
  SAMI_C_TAKEN = 7,    // the request was taken (to a requesting peer)
  SAMI_C_UNLINK = 8,   // handles must leave the registration's event resource list
};

// ---- the internal blocks of match sets ----------------------------------------------------------
// The body of a start (kind 6) or stop (kind 7) block: u32 length, u32 registration tracking
// index, u32 its sequence, u32 options (bit 0: the registration's option 8 is clear; bit 1: a
// refresh), u16 selection length with its NUL (0 for a stop), the selection.
constexpr uint32_t SAMI_OPT_NOT_KEPT = 0x1, SAMI_OPT_REFRESH = 0x2;
struct sami_req {
  uint32_t reg_index = 0, reg_seq = 0, options = 0;
  const char* selection = nullptr;  // points into the block
  uint16_t sel_len = 0;
};
// The request of a kind-6 or kind-7 block; false when its body is malformed.
bool sami_req_of(const ctb* b, sami_req* out);

// A start (selection given) or stop (selection null) block for registration `reg`. node 0: the
// registration's routing (its single node or a copy of its node list when subdivided); node < 0:
// this node only; node > 0: that single node. Queued for routing. Null (nothing made) for a
// selection longer than SAMI_MAX_SELECTION bytes with its NUL.
constexpr size_t SAMI_MAX_SELECTION = 0xFFFF;
ctb* cmdu_make_sami_cmd(ctb* reg, bool keep_reg, int node, bool refresh, const char* selection);
// The manager commands of a record: 0x4023 start (origin = the record's index and sequence,
// flag 0x400000 for a refresh) and 0x4024 stop, each an internal class block queued for routing.
void cmdu_start_monitor_match_set(uint16_t class_id, sami_rec* r);
void cmdu_stop_monitor_match_set(uint16_t class_id, sami_rec* r);

// A registration's selection as the managers take it ("" when none), and whether it keeps
// its registration when its resources are gone (its option 8).
const char* sami_reg_selection(const ctb* reg);
bool sami_reg_keeps(const ctb* reg);

// Command processing of kinds 6 and 7 (the engine port's sami and unsami slots).
void cmd_sami(eng_elem* e);
void cmd_unsami(eng_elem* e);

// ---- records ------------------------------------------------------------------------------------
sami_rec* sami_make_record(ctb* req);
// The record of the same registration and requester (and, for a peer, domain), or null.
sami_rec* sami_find_record(ctb* req);
void sami_remove_record(sami_rec* r);
// The records of a class, in request order (tests and status).
std::vector<sami_rec*> sami_records_of(uint16_t class_id);

// A start answer or a change reported by the manager, or a failure met inside the daemon.
void sami_match_rsp(uint32_t index, uint32_t seq, const qk_resource_handle_t* handles,
                    uint32_t count, uint32_t change, uint32_t error, const char* error_text,
                    uint32_t node_lo, uint32_t node_hi);
// Passes a change on to the registration; returns a registration to redirect, or null.
ctb* common_match_rsp(sami_rec* r, const qk_resource_handle_t* handles, uint32_t count,
                      uint32_t change, uint32_t error, const char* error_text, uint32_t node_lo,
                      uint32_t node_hi);
// Tells the peer that owns a registration (its session is the peer's pseudo-connection) that
// resources must leave its event resource list; nothing for a local client's registration.
void cmdu_send_rh_to_unlink_from_erl(ctb* reg, const qk_resource_handle_t* handles, uint32_t count);
// Passes a change or failure on to a registration of this node; returns it when it is to be
// redirected (its resources are on another node), else null.
ctb* sami_reg_answer(ctb* reg, const qk_resource_handle_t* handles, uint32_t count, uint32_t change,
                     uint32_t error, const char* error_text, uint32_t node_lo, uint32_t node_hi);
// A peer's match-set answer for a registration of this node (named by its block's index and
// sequence number).
void sami_peer_match_rsp(uint16_t from_node, uint32_t reg_index, uint32_t reg_seq,
                         const qk_resource_handle_t* handles, uint32_t count, uint32_t change,
                         uint32_t error, const char* error_text, uint32_t node_lo,
                         uint32_t node_hi);
// The match-set answer to the record's requesting peer.
void sami_send_rsp(sami_rec* r, const qk_resource_handle_t* handles, uint32_t count,
                   uint32_t change, uint32_t error, const char* error_text, uint32_t node_lo,
                   uint32_t node_hi);
// The manager reported resources undefined: every record of their class passes them on as
// having left.
void sami_undefine_not(const qk_resource_handle_t* handles, uint32_t count);
// The class's manager is back: every record that did not fail for the node is started again
// as a refresh.
void sami_re_enable_notification(rsrc_class_ctrl* c);
// The module's answers to the managers' link and the command engine (slots of their ports):
// a manager's match-set start answer (status 0 started, 2 refused, 4 moved to node id `node`),
// one handle's change in one match set (change types 2, 3, 5), a start its manager cannot
// answer (error 1 the manager went away, 3 access refused), and a registration by selection
// starting (or refreshing, flag 0x40) and stopping its match set.
void sami_on_match_start(ctb* b, const qk_resource_handle_t* h, uint32_t n, uint32_t status,
                         uint64_t node);
void sami_on_match_change(uint16_t class_id, const qk_resource_handle_t& h, uint32_t index,
                          uint32_t seq, uint32_t change);
void sami_on_start_gone(ctb* b, int error);
void sami_start_for(ctb* reg);
void sami_stop_for(ctb* reg);
// A peer's connection closed: its records are stopped and removed (or, while their start is
// outstanding, removed when the answer comes).
void sami_clean_up(qord_domain* d, uint16_t peer_node);
// A start could not be delivered to a node: the registration hears of it (unless a refresh).
void sami_send_error(ctb* req, uint16_t node);
// A peer's match-set answer named another node for a globalized registration: 0 redirected,
// 1 not.
int sami_redirect(ctb* reg, uint64_t node_id, uint32_t change);

// ---- match-set answers between daemons ----------------------------------------------------------
// Every segment: the 48-byte segment header of peer messages with message type 3, the segment
// number (from 1) and count, the handle count in the header's count halfword. Segment 1: length
// word 24, handle offset 72, then the 24-byte answer record {u32 error, u32 registration
// tracking index, u32 its sequence, u32 change type, u32 node id low, u32 node id high}, for an
// error its text (at most 4000 bytes with its NUL; a single NUL when none), then up to 200
// handles of 20 bytes. Later segments: length word 0, handle offset 48, up to 200 handles.
constexpr uint32_t SAMI_SEG_HDR = 48, SAMI_ANSWER_REC = 24, SAMI_SEG_HANDLES = 200,
                   SAMI_MAX_TEXT = 4000;
constexpr uint8_t SAMI_MSG_TYPE = 3;
// Field offsets of the segment header that this side writes (the peer side fills the send
// block's sequence (4), incarnation (8) and index (16)).
constexpr size_t SAMI_SEGH_TYPE = 3, SAMI_SEGH_SEQ = 4, SAMI_SEGH_INCARN = 8, SAMI_SEGH_INDEX = 16,
                 SAMI_SEGH_NUMBER = 20, SAMI_SEGH_COUNT = 22, SAMI_SEGH_LENGTH = 24,
                 SAMI_SEGH_HOFF = 28, SAMI_SEGH_HCOUNT = 30;
struct sami_answer {
  uint32_t error = 0, reg_index = 0, reg_seq = 0, change = 0, node_lo = 0, node_hi = 0;
  const char* text = nullptr;  // errors only
};
// The segments of one answer (at least one). A text longer than 4000 bytes with its NUL, or a
// text together with handles, is an internal inconsistency.
std::vector<std::vector<uint8_t>> sami_build_answer(const sami_answer& a,
                                                    const qk_resource_handle_t* handles,
                                                    uint32_t count);

// A node joined a domain (0 peer, 1 management): the registrations of that domain's clients
// extend to it (their resources there, their match sets where the selection takes it in, class
// registrations routed again).
void cmdu_reg_to_new_nodes(int domain, uint32_t node);
// The domain's tables changed (0 peer, 1 and 2 management): every recorded registration by
// selection of the domain's clients has its selection validated again. Without a node list,
// every node of its class is asked for its match set again (a refresh); with one, the nodes
// that left the list lose the registration's resources and its match set, and the nodes added
// get it. A selection that no longer validates, or whose node specification changes kind, is
// logged (2610-218) and left as it was.
void cmdu_redo_reg_select(int domain);

// Releases every record (tests).
void sami_unload();
