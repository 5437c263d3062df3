// qord's peer side: commands sent to the daemons of other nodes of the peer domain, the
// transport over the peer-messaging library (send-message blocks, per-node queues, segments,
// the delivery callback), the peers' pseudo-connections, and the receive processing of peer
// commands, responses and rejects.
//
// Main thread only. Library callbacks run inside the library calls made here.
#pragma once

#include <cstdint>
#include <vector>

#include "qord/base/ctb.h"
#include "qord/client/cci.h"
#include "qord/peer/wire/pseg.h"

struct eng_elem;

// Send-message block flags.
enum : uint32_t {
  SMB_F_RESPONSES = 0x01,
  SMB_F_ACCOUNTED = 0x02,
  SMB_F_PARTIAL = 0x04,
  SMB_F_REGISTRATION = 0x08,
  SMB_F_REJECTED = 0x10,
  SMB_F_REDIRECT_SCHEDULED = 0x20,
  SMB_F_REDIRECTED = 0x40,
};

struct peer_smb;
// The library's token of one segment: leads back to its block.
struct peer_seg_token {
  peer_smb* smb;
};

// A send-message block ("0BMS"): one message to one node.
struct peer_smb {
  char magic[4];
  peer_smb* cnext;  // the block's list
  uint32_t seq;     // message id; 0 once the node was declared lost
  int index;        // in idxctrl_send_msg_blk
  ctb* block;       // none for responses (and once the block let it go)
  uint32_t flags;
  uint16_t node;
  int domain;
  // Resources of a command for single resources on the node, in the order the node answers
  // them (the routing trailer names an entry); next_slot: the first slot still unanswered.
  struct target {
    qk_resource_handle_t handle;
    uint16_t next_slot;
    uint16_t hops;  // left for forwarding the command on
    // Named by one command of an ordered group (at next_slot when sent): the node answers
    // that command alone for it.
    bool one_slot = false;
    uint16_t end_slot(const ctb* b) const { return one_slot ? uint16_t(from + 1) : b->nslots; }
    uint16_t from = 0;  // the slot it was sent for
  };
  std::vector<target> targets;
  std::vector<peer::Bytes> segs;
  std::vector<peer_seg_token> tokens;
  uint16_t delivered = 0;
  uint16_t failed = 0;
  bool sent = false;
  uint32_t takeback = 0;  // names the timed take-back of its targets (SMB_F_REDIRECT_SCHEDULED)
};

// qord_flags bit: the message retry timer is scheduled.
constexpr uint32_t QF_PRM_RETRY = 0x8000;

// ---- sending commands ----------------------------------------------------------------------
// The peer list of routing: every block's command goes to its target nodes.
void cmd_send_cmds(eng_elem* list);
// The peer command of a block (kept in b->peer_msg).
void cmd_fmt_sm_command(ctb* b);

// ---- transport -----------------------------------------------------------------------------
// Sets the library up for the peer domain (once per process).
void pci_init_prm_SR();
// After the library's init: a missing service entry ends the daemon (status 0), any other
// failure is an internal error; the first success enters the descriptor in the read table.
void pci_prm_first_init(const char* service, int rc, int fd);
// The library's event callback (for the management-domain set-up).
typedef void (*PrmCallback)(uint32_t node, void* segment, int status, int reason, int count);
PrmCallback pci_prm_callback();
// Node addresses: node number | the domain's tag; the domain of an address (-1: no domain).
uint32_t pci_domain_tag(int domain);
int pci_domain_of(uint32_t addr);
// The node number and domain index of a peer's pseudo-connection.
uint16_t peer_conn_node(const cci_conn* c);
int peer_conn_domain(const cci_conn* c);

// ---- management domains --------------------------------------------------------------------
// Set-up (once) and update after every new managed-node or control-point table: nodes added to
// the library with their addresses and the public keys the trusted host list holds for them.
void pci_init_prm_DM();
// Before an old table is retired: gone nodes leave the library, changed addresses are dropped.
void pci_rm_DM_nodes_addrs(int domain);
// Heartbeat tuning of the management domains: n seconds between beats, m missed beats.
void pci_set_DM_HB_tuning_parms(uint32_t n, uint32_t m);
// Queues a send-message block for its node.
void pci_enqueue_smb(peer_smb* m);
// Sends everything queued (the loop's flush step).
void pci_send_to_node();
// Read handler of the library's descriptor.
void pci_receive(uintptr_t fd);
// One segment the library received from a node of a domain. From a node that is not reachable
// it is dropped, except from a peer-domain node of the table while group services decides
// reachability: that one is held until the node joins (then taken in, in order) or leaves.
void pci_take_segment(int domain, uint32_t node, std::vector<uint8_t>&& seg);
// The node left the peer group: segments held from it are dropped.
void pci_drop_held(uint32_t node);
// Fails the part of a command that a send-message block carries (its node cannot be reached).
// True when the block it served was freed. known_down: the node was known to be down when the
// block was to be sent (a take-back of its part of the command need not wait).
bool pci_no_node_error(peer_smb* m, bool known_down = false);
// A node was lost: fails what is outstanding for it.
void pci_peer_recovery(int domain, uint32_t node);
void pci_close_peer_conn(uint32_t node_addr);
// A peer node became reachable (feature level `level`); registrations of events are extended
// to it when asked. Nothing when it is not in the peer domain or already reachable.
void pci_node_joined(uint32_t node, uint16_t level, bool extend_registrations);
// A peer node that is no longer reachable (its bit already cleared): what is outstanding for it
// is failed now, or when its last send settles, and its peer connection closed.
void pci_node_gone(uint32_t node);

// ---- group services --------------------------------------------------------------------------
// Start-up in a peer domain: messaging, then the set-up of group services and the join of the
// peer group (retried while group services does not answer).
void gsi_init_pgs();
// The long status's peer group lines: the group's state value and its members, leader first.
void gsi_status_peer_group();
// Packs a peer connection's completed response message into a send-message block.
void pci_packet_rsp(cci_conn* c, qord_xcb* msg);

// A new send-message block for a node (index, sequence number, tag); `block` may be null.
peer_smb* alloc_smb(ctb* block, uint16_t node, int domain, uint32_t flags);
// Frees a block now when all its segments are settled, else leaves it to the callback.
void free_smb(peer_smb* m);
peer_smb* smb_find(uint32_t index, uint32_t seq);

// The peer's pseudo-connection of a node (created on first use).
cci_conn* peer_conn(int domain, uint16_t node);

// Sends a match-set answer's segments to a node of a domain as one send-message block.
void pci_send_sami_answer(qord_domain* d, uint16_t node, std::vector<std::vector<uint8_t>>&& segs);
// The node of a peer's pseudo-connection; SAMI_LOCAL (0xFFFF) for a client's connection.
uint16_t pci_conn_node(const cci_conn* c);

// ---- receive processing --------------------------------------------------------------------
// A peer's match-set answer goes to the registration of this node that it names.
void rcv_sami_answer(uint16_t node, std::vector<peer::Bytes>& msg, bool foreign);
void rcv_command(cci_conn* c, std::vector<peer::Bytes>& msg, bool foreign);
void rcv_response(cci_conn* c, std::vector<peer::Bytes>& msg, bool foreign);
void rcv_reject_response(cci_conn* c, std::vector<peer::Bytes>& msg, bool foreign);

// ---- the module's slots in the lower groups' ports -----------------------------------------
// A block being freed: its send-message blocks are released (one still queued for sending goes
// with the queue).
void peer_free_block(ctb* b);
// Heartbeat tuning of the management domains; applied once their messaging is set up, the last
// one asked for winning.
void peer_hb_tuning(uint32_t n, uint32_t m);
// Sets up the management domains' messaging and applies tuning asked for earlier.
void peer_init_prm_DM();

// ---- the spine's slots --------------------------------------------------------------------------
// What the peer side provides of qord_hook (qord/spine/qord_hooks.h): group services, peer
// messaging and its sends, the peer group's status and the messaging trace.
extern const struct qord_hooks_t qord_peer_hooks;
