// Where the daemon's module groups plug into the spine.
//
// The spine brings the daemon up and runs its loop; the client side, the command engine, the
// resource-manager side, the class database, events and the peer side do their work through
// the slots below. Each module group declares in its own header one constant table of this type
// holding the slots it provides (designated, in the order below; every other slot left empty);
// the program builds the daemon's qord_hook from the tables of the groups it links, once at
// start, and checks it before anything runs (qord/spine/program/qord_connect.cpp). An empty slot
// means "this module is not linked": the spine skips the step (a test daemon that links fewer
// groups passes fewer tables).
//
// All slots are called on the main thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct qord_qlink;

struct qord_hooks_t {
  // ---- start-up, in the order the spine calls them ----
  void (*sec_start)() = nullptr;  // start the security thread, queue its enable request
  // load the domain tables of a mode (0 SR, 1 DD, 2 MN)
  void (*dcfg_init)(int domain_index) = nullptr;
  void (*cdb_read_version)() = nullptr;       // class-database version
  void (*cdb_load)() = nullptr;               // map and check the class database, read .mdef files
  void (*gsi_start)() = nullptr;              // peer domain: start group services
  void (*pci_start)() = nullptr;              // DD or MN: start reliable peer messaging
  void (*obsv_init)() = nullptr;              // observation groups
  void (*cci_open_unix)() = nullptr;          // client Unix server (fatal on failure)
  void (*cci_open_tcp)(int retry) = nullptr;  // client TCP server (flag 0x8)
  void (*cci_close_tcp)() = nullptr;          // "qorstopport"
  void (*rmc_open_server)() = nullptr;        // resource-manager server
  void (*shm_reclaim)() = nullptr;            // leftover shared-memory segments
  void (*rmc_check_locks)(int refresh) = nullptr;  // every manager's lock (refresh form when 1)

  // ---- the 120-second responsiveness action (outside a peer domain) ----
  void (*shm_check)() = nullptr;
  void (*rh_collect_invalid)() = nullptr;  // unused invalid handle records of all classes

  // ---- the loop pass ----
  void (*rmc_reap_children)() = nullptr;               // after SIGCHLD
  void (*complete_responses)() = nullptr;              // after the awake queues
  void (*obsv_immediate)() = nullptr;                  // flag 0x80
  void (*route_list)(qord_qlink* list) = nullptr;      // a detached routing-queue list
  void (*pci_flush_sends)() = nullptr;                 // peer sends
  void (*send_response)(qord_qlink* conn) = nullptr;   // one response-queue entry (client or peer)
  void (*responses_sent)() = nullptr;                  // after the response queue has been written
  void (*rm_send_commands)(qord_qlink* rm) = nullptr;  // one command-queue entry
  void (*qry_continue)(void* instance, void* query, uint32_t reason, uint32_t word) = nullptr;

  // ---- process-controller requests ----
  int (*acl_reload)() = nullptr;                                       // 0 ok
  int (*dcfg_request)(short p1, short p2, const char* arg) = nullptr;  // "dcfg_request"
  void (*prm_trace)(int level) = nullptr;                              // PrmTraceOn / Off (0)

  // ---- long status sections (print with dae_inform_printf) ----
  const char* (*cdb_version_text)() = nullptr;
  void (*status_domain)() = nullptr;      // the domain lines (peer group / management domain)
  void (*status_peer_group)() = nullptr;  // message 14 with the peer group state
  void (*status_connections)(int kind) = nullptr;  // 0 local, 1 remote, 2 peers (rows only)
  int (*remote_client_count)() = nullptr;
  void (*status_rms)() = nullptr;                                         // resource-manager rows
  void (*status_domain_table)(int domain_index, int own_node) = nullptr;  // "qordomainstatus" rows

  // ---- trace dumps ("regs", "olists", "dcfgs") ----
  void (*dump_reg_events)() = nullptr;
  void (*dump_obsv_lists)() = nullptr;
  void (*dump_cached_tables)() = nullptr;

  // ---- streams ----
  // The reader calls these for a connection given to read_stream_soc: when the header is
  // complete (signature check, byte-order check) and when the message is complete (header
  // conversion, second signature, command conversion). Non-zero: the stream is broken.
  int (*stream_hdr_done)(void* conn, uint8_t* buf, uint32_t len) = nullptr;
  int (*stream_msg_done)(void* conn, uint8_t* buf, uint32_t len) = nullptr;
  // A kept transfer block of kind 0 was written: clear its owner's busy flag.
  void (*xcb_kept_written)(void* owner) = nullptr;
};

// The daemon's slots, as qord_install_hooks built them.
extern const qord_hooks_t& qord_hook;

// Builds qord_hook from the constant tables of the linked module groups: each slot is the one
// table that fills it, or empty when none does; a slot more than one table fills keeps the first
// table's. Replaces what an earlier call built.
void qord_install_hooks(std::initializer_list<const qord_hooks_t*> tables);

// What is wrong with qord_hook as built, in the order of the table: the slots left empty
// ("qord_hook.<slot>") and those more than one table filled ("qord_hook.<slot> (filled twice)").
std::vector<std::string> qord_hook_faults();

// Calls the init functions of the module groups that set up more than their slots before
// anything runs (generated into the program from qord/CMakeLists.txt).
void qord_init_modules();
