// Error packages of catalog "qkcas.cat", set 1, as every routine of the daemon and of its
// client side leaves them, and the statuses they use.
#pragma once

#include "platform/sec/cas/qkcas_msgtbl.h"

// Statuses shared by the daemon's routines.
enum : int {
  CAS_OK = 0,
  CAS_EINVAL = 4,       // bad argument or marshalled data
  CAS_ENOMEM = 6,       // no memory
  CAS_EBUFFER = 7,      // bad message buffer
  CAS_EMALFORMED = 9,   // malformed credentials
  CAS_ESOCKET = 10,     // socket or system call failure
  CAS_ENOTOPEN = 12,    // credentials that do not open
  CAS_EINCONSIST = 13,  // inconsistent content
  CAS_ENOUSER = 15,     // no user entry
  CAS_ENOTRUST = 16,    // host not trusted
  CAS_EMISSING = 21,    // missing, unreadable or bad file
  CAS_EINTERNAL = 23,   // internal failure or bad parameter
  CAS_ECODESET = 26,    // code-set conversion
  CAS_ERSA = 29,        // RSA failure
  CAS_EIDENTITY = 31,   // identity mismatch
  CAS_ERESOLVE = 32,    // host name resolution failure
  CAS_EEXPIRED = 33,    // expired credentials
  CAS_ENOSERVICE = 100,
  CAS_ENOREQUEST = 101,
  CAS_ETIMEOUT = 102,
  CAS_ETHREAD = 103,
  CAS_EDIR = 105,
  CAS_EDAE = 106,
  CAS_ENOTROOT = 107,
  CAS_EBUSY = 109,
};

// Sets the calling thread's current error package to entry `entry` of the catalog with the
// inserts given (their types follow the entry's default text) and error id `id`; returns id.
int cas_err(int id, int entry, ...);

// The catalog and set of the packages.
#define CAS_CATALOG "qkcas.cat"
#define CAS_SET 1
