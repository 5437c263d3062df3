// The domain-information library: the node and node-group tables that the peer-domain and
// managed-node resource managers hand to the local qord, and qord's management-domain settings
// (distinguished daemon, heartbeat tuning).
//
// A table is built in memory (di_init_table_1, then entries), handed over with
// di_refresh_table_1 and released with di_free_table_1. Handing over writes a new table file
// beside the one qord reads (its name plus a dot and a suffix), under a write lock on its first
// byte, and asks qord through the process controller ("dcfg_request") to take it. A table of
// changes (add, remove, change) is applied to the table qord has now, which is read back from
// its file.
//
// Results: 0 (DI_OK) success; other values below. Every call is thread-safe on distinct tables;
// hand-overs of one process are serialised, and so are those of different processes (a lock file).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum di_table_op {
  DI_TABLE_COMPLETE = 1,  // a complete table: replaces the one qord has
  DI_TABLE_ADD = 2,       // add (or replace) the entries given
  DI_TABLE_REMOVE = 4,    // remove the entries of the node ids (or group names) given
  DI_TABLE_CHANGE = 8,    // change the names of the entries given
} di_table_op_t;

enum {
  DI_OK = 0,
  DI_E_INVAL = 1,    // a bad argument (null table, wrong table kind, too many names, a bad
                     // address text, an operation not allowed for the table's kind)
  DI_E_REFUSED = 2,  // qord refused the request for a reason other than the ones below
  DI_BUSY = 3,       // the table is being replaced (or written by another writer): build the
                     // table again and retry
  DI_E_NOMEM = 4,
  DI_E_NOT_DD = 5,      // qord is not the distinguished daemon of a management domain
  DI_E_SYS = 7,         // a system call failed (errno kept)
  DI_QORD_DOWN = 8,     // the table file is written, qord does not run: it reads it at start
  DI_E_CURRENT = 9,     // the current table file (for changes) is damaged
  DI_RESTART = -21846,  // peer-domain table written, qord does not run or is outside the peer
                        // domain: it takes the table when it is started again
};

// The kinds a table takes with its first entry (or a null-table call).
enum {
  DI_KIND_NONE = 0,
  DI_KIND_MN = 1,    // managed nodes (distinguished daemon)
  DI_KIND_NGN = 2,   // node groups (distinguished daemon)
  DI_KIND_MCP = 3,   // management control points (managed node)
  DI_KIND_SRCN = 4,  // peer-domain nodes
};

typedef struct di_table* di_table_t;

// Starts a table of the operation. *table gets a new table (free it with di_free_table_1).
int di_init_table_1(di_table_op_t op, di_table_t* table);
// Releases a table (null allowed).
int di_free_table_1(di_table_t table);
// Makes a complete table an (so far) empty managed-node / node-group table, so that a complete
// table without entries can be handed over.
int di_mn_null_table_1(di_table_t table);
int di_ngn_null_table_1(di_table_t table);
int di_mcp_null_table_1(di_table_t table);
int di_srcn_null_table_1(di_table_t table);

// Peer-domain node: its id (not 0), its node number (1 to 65534), its names (at most 8
// texts; a removal needs none).
int di_srcn_table_entry_1(di_table_t table, uint64_t node_id, uint16_t node_number,
                          const char* const* names, unsigned name_count);
// Managed node: its id (not 0), its host name (the name the trusted host list knows it by),
// its names and its dotted-decimal IPv4 addresses (1 to 32 each; a removal passes the id only:
// host name null, no lists).
int di_mn_table_entry_1(di_table_t table, uint64_t node_id, const char* host_name,
                        const char* const* names, unsigned name_count, const char* const* addrs,
                        unsigned addr_count);
// Node group: its name and its members' node names (a removal: name only).
int di_ngn_table_entry_1(di_table_t table, const char* group_name, const char* const* node_names,
                         unsigned count);
// Management control point (as seen from a managed node): its id, its host name and its
// dotted-decimal IPv4 addresses (1 to 32).
int di_mcp_table_entry_1(di_table_t table, uint64_t node_id, const char* host_name,
                         const char* const* addrs, unsigned addr_count);

// Hands the table to qord (see the results above).
int di_refresh_table_1(di_table_t table);

// Makes the local qord the distinguished daemon of a management domain (and keeps it so across
// its restarts), or no longer. 0, DI_QORD_DOWN (marked, qord does not run), DI_E_NOT_DD
// (unset while it is not), DI_BUSY (managed nodes or node groups still exist), DI_E_SYS.
int di_set_dd_1(void);
int di_unset_dd_1(void);

// Heartbeat tuning of the management domain: frequency and sensitivity (non-negative).
int di_tune_heartbeat_1(int frequency, int sensitivity);

#ifdef __cplusplus
}  // extern "C"
#endif
