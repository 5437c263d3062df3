// Where the daemon's module groups plug into the spine.
//
// The spine brings the daemon up and runs its loop; the client side, the command engine, the
// resource-manager side, the class database, events and the peer side do their work through
// the slots below. A module group fills its slots in its init function, which the program's
// generated module list calls before anything else runs (see qord/CMakeLists.txt). An empty
// slot means "this module is not linked": the spine skips the step.
//
// All slots are called on the main thread.
#pragma once

#include <cstdint>

struct qord_qlink;

struct qord_hooks_t {
  // ---- start-up, in the order the spine calls them ----
  void (*sec_start)();                   // start the security thread, queue its enable request
  void (*dcfg_init)(int domain_index);   // load the domain tables of a mode (0 SR, 1 DD, 2 MN)
  void (*cdb_read_version)();            // class-database version
  void (*cdb_load)();                    // map and check the class database, read .mdef files
  void (*gsi_start)();                   // peer domain: start group services
  void (*pci_start)();                   // DD or MN: start reliable peer messaging
  void (*obsv_init)();                   // observation groups
  void (*cci_open_unix)();               // client Unix server (fatal on failure)
  void (*cci_open_tcp)(int retry);       // client TCP server (flag 0x8)
  void (*cci_close_tcp)();               // "qorstopport"
  void (*rmc_open_server)();             // resource-manager server
  void (*shm_reclaim)();                 // leftover shared-memory segments
  void (*rmc_check_locks)(int refresh);  // every manager's lock (refresh form when 1)

  // ---- the 120-second responsiveness action (outside a peer domain) ----
  void (*shm_check)();
  void (*rh_collect_invalid)();  // unused invalid handle records of all classes

  // ---- the loop pass ----
  void (*rmc_reap_children)();               // after SIGCHLD
  void (*complete_responses)();              // after the awake queues
  void (*obsv_immediate)();                  // flag 0x80
  void (*route_list)(qord_qlink* list);      // a detached routing-queue list
  void (*pci_flush_sends)();                 // peer sends
  void (*send_response)(qord_qlink* conn);   // one response-queue entry (client or peer)
  void (*responses_sent)();                  // after the response queue has been written
  void (*rm_send_commands)(qord_qlink* rm);  // one command-queue entry
  void (*qry_continue)(void* instance, void* query, uint32_t reason, uint32_t word);

  // ---- process-controller requests ----
  int (*acl_reload)();                                       // 0 ok
  int (*dcfg_request)(short p1, short p2, const char* arg);  // "dcfg_request"
  void (*prm_trace)(int level);                              // PrmTraceOn / Off (0)

  // ---- long status sections (print with dae_inform_printf) ----
  const char* (*cdb_version_text)();
  void (*status_domain)();               // the domain lines (peer group / management domain)
  void (*status_peer_group)();           // message 14 with the peer group state
  void (*status_connections)(int kind);  // 0 local, 1 remote, 2 peers (rows only)
  int (*remote_client_count)();
  void (*status_rms)();                                         // resource-manager rows
  void (*status_domain_table)(int domain_index, int own_node);  // "qordomainstatus" rows

  // ---- trace dumps ("regs", "olists", "dcfgs") ----
  void (*dump_reg_events)();
  void (*dump_obsv_lists)();
  void (*dump_cached_tables)();

  // ---- streams ----
  // The reader calls these for a connection given to read_stream_soc: when the header is
  // complete (signature check, byte-order check) and when the message is complete (header
  // conversion, second signature, command conversion). Non-zero: the stream is broken.
  int (*stream_hdr_done)(void* conn, uint8_t* buf, uint32_t len);
  int (*stream_msg_done)(void* conn, uint8_t* buf, uint32_t len);
  // A kept transfer block of kind 0 was written: clear its owner's busy flag.
  void (*xcb_kept_written)(void* owner);
};

extern qord_hooks_t qord_hook;

// Calls every module group's init function (generated into the program).
void qord_init_modules();
