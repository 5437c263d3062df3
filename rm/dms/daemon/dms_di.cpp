#include "rm/dms/daemon/dms_di.h"

#include "rm/dms/common/strlist.h"

namespace dmsrm {

std::mutex& kebRequestMutex() {
  static std::mutex m;
  return m;
}

int refreshQorSerialised() {
  std::lock_guard<std::mutex> g(kebRequestMutex());
  return refreshqor();
}

#ifdef QK_HAVE_DI
DiApi& diApi() {
  // The calls that reach qord through the process controller are serialised; building and
  // freeing tables stays in the caller's thread without the mutex.
  static DiApi api{di_init_table_1,
                   di_free_table_1,
                   di_mn_null_table_1,
                   di_ngn_null_table_1,
                   di_mn_table_entry_1,
                   di_ngn_table_entry_1,
                   [](di_table_t t) {
                     std::lock_guard<std::mutex> g(kebRequestMutex());
                     return di_refresh_table_1(t);
                   },
                   []() {
                     std::lock_guard<std::mutex> g(kebRequestMutex());
                     return di_set_dd_1();
                   },
                   [](int f, int s) {
                     std::lock_guard<std::mutex> g(kebRequestMutex());
                     return di_tune_heartbeat_1(f, s);
                   }};
  return api;
}
#else
// Without the domain-information library no table can reach qord: every push fails as a
// failed system call would, and the callers retry or refuse as they do for such a failure.
namespace {
int noInit(di_table_op_t, di_table_t* t) {
  if (t) *t = nullptr;
  return DI_E_SYS;
}
int noFree(di_table_t) { return 0; }
int noTable(di_table_t) { return DI_E_SYS; }
int noMn(di_table_t, uint64_t, const char*, const char* const*, unsigned, const char* const*,
         unsigned) {
  return DI_E_SYS;
}
int noNg(di_table_t, const char*, const char* const*, unsigned) { return DI_E_SYS; }
int noDd() { return DI_E_SYS; }
int noTune(int, int) { return DI_E_SYS; }
}  // namespace
DiApi& diApi() {
  static DiApi api{noInit, noFree, noTable, noTable, noMn, noNg, noTable, noDd, noTune};
  return api;
}
#endif

}  // namespace dmsrm
