// The calls of the domain-information library that the domain manager makes, through one table
// of functions so that tests can watch (or refuse) what is handed to qord.
#pragma once

#include <mutex>

#include "platform/di/di.h"

namespace dmsrm {

struct DiApi {
  int (*init_table)(di_table_op_t, di_table_t*);
  int (*free_table)(di_table_t);
  int (*mn_null_table)(di_table_t);
  int (*ngn_null_table)(di_table_t);
  int (*mn_table_entry)(di_table_t, uint64_t, const char*, const char* const*, unsigned,
                        const char* const*, unsigned);
  int (*ngn_table_entry)(di_table_t, const char*, const char* const*, unsigned);
  int (*refresh_table)(di_table_t);
  int (*set_dd)(void);
  int (*tune_heartbeat)(int, int);
};
// The table in use (the library's by default).
DiApi& diApi();

// The process controller's request calls keep one connection per process and must not run on
// two threads at once. Every request of this daemon (the table hand-overs and heartbeat tuning
// of the default table above, and the refresh after an access-control edit) takes this mutex
// around the call, innermost: nothing else is locked while it is held.
std::mutex& kebRequestMutex();
// refreshqor under kebRequestMutex: 0 delivered, -1 otherwise.
int refreshQorSerialised();

}  // namespace dmsrm
