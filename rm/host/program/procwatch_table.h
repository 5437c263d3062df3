// The process-watch table: the pids of the processes the program class waits on, each marked
// running or ended, behind the six entry points of KEB_ke_if.
//
//   KEB_ke_if* ke = loadKEBke();
//   int h = ke->rmassume(10, 12);          // 0, or -1 when the table cannot be made
//   ke->watchproc(h, pid);                 // 0; -1 with ESRCH for a zombie; -1 out of memory
//   if (LKEB_checkproc() > 0)              // tests every entry, marks the ended ones
//     while ((pid = ke->reapaproc(h)) > 0) ...   // takes one ended pid out
//   ke->rmabdicate(h);
//
// The table is process-wide and has no lock of its own: only holders of the program class's
// lock call it. The handle arguments are not looked at.
//
// Process information comes from the common utilities (cu_get_procs_1 and kin) through a
// process source that tests may replace.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/cu/cu_sys.h"

extern "C" {

struct KEB_ke_if {
  int (*rmassume)(int, int);
  int (*rmabdicate)(int handle);
  int (*pollprocs)(int, unsigned long, int);
  int (*watchproc)(int handle, int pid);
  int (*forgetproc)(int handle, int pid);
  int (*reapaproc)(int handle);
};

// The table of the six entries (static; never freed).
KEB_ke_if* loadKEBke(void);

int LKEB_rmassume(int, int);
int LKEB_rmabdicate(int handle);
int LKEB_pollprocs(int, unsigned long, int);
int LKEB_watchproc(int handle, int pid);
int LKEB_forgetproc(int handle, int pid);
int LKEB_reapaproc(int handle);
// Tests every watched pid; returns how many are (now) ended.
int LKEB_checkproc(void);

// The slots of the table (0 while it is not made) and the entries in use: for tests.
int LKEB_watch_slots(void);
int LKEB_watch_count(void);

}  // extern "C"

namespace hr_procwatch {

// Where the process information comes from. Every member must be set.
struct ProcSource {
  int (*getProcs)(cu_proc_info_t** table);
  int (*getProcInfo)(cu_proc_info_t* entry, pid_t pid);
  int (*getProcArgs)(pid_t pid, char* buffer, size_t size);
};

// The source in use (the common utilities' calls unless replaced).
const ProcSource& procSource();
// Replaces the source (null: back to the common utilities). The object must outlive its use.
// Not thread-safe: set it before the watch runs.
void setProcSource(const ProcSource* source);

}  // namespace hr_procwatch
