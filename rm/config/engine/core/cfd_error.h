// Error reporting of ZOV.ConfigRMd: error packages from the daemon's message table, the
// exception that carries them, error-log records from the daemon's templates, and the packed
// detail data those records carry.
#pragma once

#include <time.h>

#include <cstdint>

#include "platform/cu/cu_error.h"
#include "platform/qerb/qerb.h"
#include "platform/tr/trace_manager.h"
#include "rm/config/engine/configrm_msgtbl.h"

namespace configrm {

// The daemon's trace component "_CFD" (category 0 Errors, 1 Info); null until main sets it.
extern talm_base::CTraceComponent* pTrace;

constexpr const char* kCatalog = "ZOV.ConfigRM.cat";
constexpr int kMessageSet = 1;      // the set of the CFDMSG_* messages in kCatalog
constexpr int kMessageCount = 113;  // entry 0 and 2632-001 .. 2632-112

// The daemon's error ids: what kind of failure an error package of its own reports. Each goes
// with the messages (CFDMSG_2632_nnn of configrm_msgtbl.h) named after it; the framework's
// common ids are talm_rmf::RM_ERR_* (platform/rmf/core/rm_error.h).
enum : int {
  CFD_E_DOMAIN_EXISTS = 1,      // the domain name is already defined (2632-006)
  CFD_E_NAME_NOT_VALID = 2,     // a name reserved or not valid, no node names (2632-007, 041, 101)
  CFD_E_NAME_TOO_LONG = 3,      // the domain name is too long (2632-008)
  CFD_E_INPUT_NOT_VALID = 4,    // the input of an action is not valid (2632-010, 022, 062, 085)
  CFD_E_PORT_IN_USE = 5,        // a port is in use (2632-011)
  CFD_E_NOT_ONLINE = 6,         // not online in a domain, or no such domain (2632-012, 023)
  CFD_E_ADD_NODES = 7,          // nodes could not be added (2632-077, 079)
  CFD_E_PORT_RANGE = 8,         // a port outside 1024..65000 (2632-014)
  CFD_E_BUFFER = 9,             // a buffer too small for the domain file (2632-009)
  CFD_E_IP_UPDATE = 12,         // the IP configuration could not be updated (2632-078)
  CFD_E_ONLINE = 13,            // the node cannot be brought online (2632-020, 021, 048, 050, 070)
  CFD_E_OFFLINE = 14,           // the node cannot be taken offline (2632-021, 069)
  CFD_E_START_DOMAIN = 15,      // the domain cannot be started (2632-024, 025, 046, 047, 084)
  CFD_E_NOT_OFFLINE = 16,       // the node or domain is not offline (2632-017, 026)
  CFD_E_GROUP_IN_USE = 17,      // the communication group is still used by interfaces (2632-029)
  CFD_E_REMOVE_DOMAIN = 19,     // the domain cannot be removed (2632-033, 039)
  CFD_E_NODE_UNREACHABLE = 20,  // a node not reached or not synchronised (2632-027, 040, 099, 100)
  CFD_E_CREATE_DOMAIN = 21,     // the domain cannot be created (2632-044, 045)
  CFD_E_FILE_FORMAT = 22,       // a file without a valid format (2632-042)
  CFD_E_RESOLVE = 23,           // a name or address that does not resolve (2632-043)
  CFD_E_ONLINE_CRITERIA = 24,   // online criteria not valid (2632-049)
  CFD_E_COORDINATION = 25,      // configuration coordination failed (2632-054, 055, 056)
  CFD_E_PARTITION = 26,         // the change would partition the network (2632-057)
  CFD_E_TOPOLOGY_CMD = 27,      // a topology-services command failed (2632-058, 104, 112)
  CFD_E_QOR_CDB_CMD = 29,       // building the monitoring daemon's configuration failed (2632-063)
  CFD_E_ACTION_ARGS = 30,       // a force option or node numbers not valid (2632-064, 065, 066)
  CFD_E_DUPLICATE_NODE = 31,    // a node duplicates another (2632-067, 068)
  CFD_E_VERSION = 32,      // the installed or active version does not allow it (2632-071, 081, 103)
  CFD_E_NO_MAJORITY = 33,  // no majority of nodes or daemons is active (2632-072)
  CFD_E_NODE_NUMBER = 34,  // a node number not valid or in use (2632-073)
  CFD_E_DUPLICATE_IP = 35,  // a duplicate IP address (2632-075, 076)
  CFD_E_MIGRATION = 36,     // the version migration is running or has nothing to do (2632-082, 083)
  CFD_E_NO_TIE = 37,        // the domain is not in a tie (2632-087)
  CFD_E_TIE_BREAKER = 39,   // a tie breaker or quorum setting not valid (2632-086, 088 .. 098)
  CFD_E_REMOTE_STATE = 40,  // the state of another domain's node could not be read (2632-102)
  CFD_E_GROUP_CMD = 41,     // a group-services command failed (2632-105)
  CFD_E_HARVEST = 0x200,    // nodes could not be harvested (2632-059, 074)
};

// The compiled-in default text of message `number` of set 1; the bad-id text outside 1..112.
const char* messageText(int number);

// A new error package {errorId, qerbId, catalog "ZOV.ConfigRM.cat", set 1, messageNumber, the
// default text, the inserts}. The inserts' types follow the text's conversions (%1$s char*,
// %1$d int). Recorded as an error trace point when error tracing is on. The caller owns it.
cu_error_t* pkg_error(int errorId, int messageNumber, const char* function, int line,
                      const char* sourceFile, const char* qerbId, ...);

// Throw a talm_base::CErrorException with the package pkg_error would make (no qerb id).
[[noreturn]] void CFDException(const char* function, unsigned line, const char* sourceFile,
                               int errorId, int messageNumber, ...);
// Throw a talm_base::CErrorException that takes `error` over.
[[noreturn]] void CFDException(const char* function, unsigned line, const char* sourceFile,
                               cu_error_t* error);

// The time of day (microsecond precision, as nanoseconds).
void getCurrentTime(struct timespec* now);

// Error-log template rows, by the index callers pass to log_error.
enum LogTemplate : int {
  CONFIGRM_STARTED_ST = 0,
  CONFIGRM_STOPPED_ST,
  CONFIGRM_NOQUORUM_ER,
  CONFIGRM_PENDINGQUORUM_ER,
  CONFIGRM_HASQUORUM_ST,
  CONFIGRM_REBOOTOS_ER,
  CONFIGRM_HALTOS_ER,
  CONFIGRM_EXITCS_ER,
  CONFIGRM_EXIT_CONFIG_ST,
  CONFIGRM_EXIT_COMMIT_ER,
  CONFIGRM_EXIT_GS_ER,
  CONFIGRM_MERGE_ST,
  CONFIGRM_ONLINE_ST,
  CONFIGRM_OFFLINE_ST,
  CONFIGRM_OFFLINEFAILED_ER,
  CONFIGRM_ONLINEFAILED_ER,
  kLogTemplateCount
};
extern const qb_err_tbl_t qb_errtbl_ConfigRM[kLogTemplateCount];

// Size of the error detail block of the *_FAILED_ER and EXIT_COMMIT_ER rows.
constexpr unsigned kErrorDetailSize = 100;

// Writes one error-log record from row `templateIndex`. kind: 2 for *_ST rows, 1 for *_ER rows.
// `detail` (may be null) is the row's detail data. Failures of the log are not reported; an
// index outside the table writes nothing.
void log_error(int templateIndex, const char* sourceFile, int line, const char* version, int kind,
               const void* detail, int detailLength, const char* text);

// Fills `buffer` (length bytes, all cleared first) with the error detail data of `error`:
// id (host order, 4), catalog name (20, at most 19 characters), set (2), number (2), then one
// tagged entry per insert while it fits. A buffer of 27 bytes or less stays all zero.
void packErrorDetail(const cu_error_t* error, void* buffer, unsigned length);

// Maps *error in place through the framework's error map; the map's result.
int CFDMapError(int code, cu_error_t** error);

// The framework's common error `id` (0x10005, 0x10006, 0x10008, 0x1000e, 0x10014 ...) with the
// attribute name as its insert where the message takes one. The caller owns it.
cu_error_t* commonError(uint32_t id, const char* function, int line,
                        const char* attrName = nullptr);

// The error maker the daemon's classes give the framework: 0x18004 and 0x18006 with this
// daemon's messages, the rest the framework's common ones.
cu_error_t* familyError(uint32_t id, const char* attrName, void* ctx);

}  // namespace configrm
