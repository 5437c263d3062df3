#include "rm/host/program/procwatch_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rm/host/program/program_trace.h"

namespace hr_procwatch {

namespace {

const ProcSource kSystemSource = {cu_get_procs_1, cu_get_proc_info_1, cu_get_proc_args_1};
const ProcSource* gSource = &kSystemSource;

}  // namespace

const ProcSource& procSource() { return *gSource; }
void setProcSource(const ProcSource* source) { gSource = source ? source : &kSystemSource; }

}  // namespace hr_procwatch

namespace {

enum { kRunning = 1, kEnded = 2 };

struct WatchEntry {
  int pid;
  int state;
};

int isInited = 0;
int itsNumWatch = 0;
WatchEntry** pWatchPidTable = nullptr;

// True when the process exists and is neither gone nor a zombie.
bool running(int pid, bool* found) {
  cu_proc_info_t e;
  int r = hr_procwatch::procSource().getProcInfo(&e, pid_t(pid));
  *found = r == 1;
  return r == 1 && e.state != ' ' && e.state != 'Z';
}

KEB_ke_if kTable = {LKEB_rmassume,  LKEB_rmabdicate, LKEB_pollprocs,
                    LKEB_watchproc, LKEB_forgetproc, LKEB_reapaproc};

}  // namespace

extern "C" {

KEB_ke_if* loadKEBke(void) { return &kTable; }

int LKEB_rmassume(int, int) {
  hr_trace::info(124);
  if (!isInited) {
    auto* t = static_cast<WatchEntry**>(calloc(20, sizeof(WatchEntry*)));
    if (!t) {
      hr_trace::error(125, -1);
      return -1;
    }
    pWatchPidTable = t;
    itsNumWatch = 20;
    isInited = 1;
    hr_trace::info(125, 0);
  }
  return 0;
}

int LKEB_rmabdicate(int) {
  hr_trace::info(126);
  for (int i = 0; i < itsNumWatch; i++) free(pWatchPidTable[i]);
  free(pWatchPidTable);
  pWatchPidTable = nullptr;
  itsNumWatch = 0;
  isInited = 0;
  hr_trace::info(127, 0);
  return 0;
}

int LKEB_pollprocs(int, unsigned long, int) { return 0; }

int LKEB_watchproc(int, int pid) {
  hr_trace::info(128);
  bool found;
  if (!running(pid, &found) && found) {
    hr_trace::info(129, -1);
    errno = ESRCH;
    return -1;
  }
  if (!isInited) {
    // Nothing to add to: the class made no table (its rmassume failed).
    hr_trace::error(129, -1);
    errno = ENOMEM;
    return -1;
  }
  int slot = -1;
  for (int i = 0; i < itsNumWatch; i++)
    if (!pWatchPidTable[i]) {
      slot = i;
      break;
    }
  if (slot < 0) {
    int grown = itsNumWatch * 2;
    auto* t = static_cast<WatchEntry**>(calloc(size_t(grown), sizeof(WatchEntry*)));
    if (!t) {
      hr_trace::error(129, -1);
      errno = ENOMEM;
      return -1;
    }
    memcpy(t, pWatchPidTable, size_t(itsNumWatch) * sizeof(WatchEntry*));
    free(pWatchPidTable);
    pWatchPidTable = t;
    slot = itsNumWatch;
    itsNumWatch = grown;
  }
  auto* e = static_cast<WatchEntry*>(malloc(sizeof(WatchEntry)));
  if (!e) {
    hr_trace::error(129, -1);
    errno = ENOMEM;
    return -1;
  }
  e->pid = pid;
  e->state = kRunning;
  pWatchPidTable[slot] = e;
  hr_trace::info(129, 0);
  return 0;
}

int LKEB_forgetproc(int, int pid) {
  hr_trace::info(130);
  for (int i = 0; i < itsNumWatch; i++) {
    if (pWatchPidTable[i] && pWatchPidTable[i]->pid == pid) {
      free(pWatchPidTable[i]);
      pWatchPidTable[i] = nullptr;
      hr_trace::info(131, 0);
      return 0;
    }
  }
  hr_trace::info(131, -1);
  return -1;
}

int LKEB_reapaproc(int handle) {
  hr_trace::info(132);
  for (int i = 0; i < itsNumWatch; i++) {
    if (pWatchPidTable[i] && pWatchPidTable[i]->state == kEnded) {
      int pid = pWatchPidTable[i]->pid;
      LKEB_forgetproc(handle, pid);
      hr_trace::info(133, pid);
      return pid;
    }
  }
  hr_trace::info(133, 0);
  return 0;
}

int LKEB_checkproc(void) {
  hr_trace::info(134);
  int ended = 0;
  for (int i = 0; i < itsNumWatch; i++) {
    WatchEntry* e = pWatchPidTable[i];
    if (!e) continue;
    bool found;
    if (running(e->pid, &found)) {
      e->state = kRunning;
    } else {
      e->state = kEnded;
      ended++;
    }
  }
  hr_trace::info(135, ended);
  return ended;
}

int LKEB_watch_slots(void) { return itsNumWatch; }

int LKEB_watch_count(void) {
  int n = 0;
  for (int i = 0; i < itsNumWatch; i++) n += pWatchPidTable[i] != nullptr;
  return n;
}

}  // extern "C"
