// The process-table watch of the program class: finds, for every monitored program, the
// processes that run it (by command name and filter) and notices when they end.
//
//   class Programs : public ProcWatchHost { ... lock, unlock, armTimers ... };
//   ProcWatch watch(host);               // throws when the watch table cannot be made
//   watch.beginMonitoring(program);      // scans at once, arms both timers
//   ... every 10 s:  watch.checkNewProcs(1) (then sendChanges when it changed anything)
//   ... every 10 s:  watch.detectDeadProcs()
//   watch.endMonitoring(program);
//
// A WatchedProgram is a program as the watch sees it: its command name in the system code set,
// its compiled filter (kind 8 over ruser, user, args, exec) and its pid lists. The watch never
// owns programs; a program must end its monitoring before it is destroyed.
//
// Every member runs under the host's class lock (taken again by the members that the Parts of
// the class let callers reach directly; the lock must be recursive). Failures to read the
// process table or to allocate leave as the framework's exception for the failed call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/cu/cu_expr.h"
#include "platform/cu/cu_sys.h"
#include "rm/host/program/procwatch_table.h"
#include "rm/host/program/program_pids.h"

// Filter variables of a program.
enum ProgramFilterVar {
  kVarRuser = 0,
  kVarUser = 1,
  kVarArgs = 2,
  kVarExec = 3,
  kFilterVarCount = 4
};

class WatchedProgram : public ProgramPids {
 public:
  WatchedProgram() = default;
  ~WatchedProgram() override;

  // The command name that processes must carry (system code set, at most 39 bytes matter).
  const char* watchName() const { return watchName_.c_str(); }
  const cu_expr_t* filterExpr() const { return filterExpr_; }
  uint32_t filterVars() const { return filterVars_; }
  // True while the program is in the watch (its Processes is monitored).
  bool watched() const { return inHash_; }

 protected:
  // Sets the name and compiles the filter (null or empty: none). Throws a
  // talm_base::CErrorException with the compiler's error when the filter does not compile.
  void setWatch(const char* nameSys, const char* filterSys);

 private:
  friend class ProcWatch;
  std::string watchName_;
  cu_expr_t* filterExpr_ = nullptr;
  uint32_t filterVars_ = 0;
  WatchedProgram* hashNext_ = nullptr;
  WatchedProgram* hashPrev_ = nullptr;
  bool inHash_ = false;
};

// The filter's name callback: accepts ruser, user, args and exec (not as fields), adds the
// variable's bit to the uint32_t that data points to.
int programFilterValidate(void* data, char* name, unsigned length, unsigned parent,
                          cu_validate_data_t* out);

class ProcWatchHost {
 public:
  virtual ~ProcWatchHost() = default;
  // The class lock (recursive).
  virtual void lockWatch() = 0;
  virtual void unlockWatch() = 0;
  // Arms "ProgramCheckNewProc" and "ProgramDetectDeadProc" for 10 s from now, one pending
  // operation of each kind.
  virtual void armTimers() = 0;
};

// A process whose command name is the name of at least one monitored program.
struct ProcData {
  ProcData* next;
  ProcData* prev;
  int pid;
  uint64_t startTime;
  int ruid, euid;
  char name[64];
  qk_value_t filterValues[kFilterVarCount];
  uint16_t matchCount;
  uint16_t watchCount;
  uint16_t flags;
};
enum { kProcWatched = 0x1 };

class ProcWatch {
 public:
  // Makes the watch table (rmassume); throws the framework's exception for "KEB_rmassume".
  explicit ProcWatch(ProcWatchHost* host);
  // Frees every record and user name and gives the watch table back (rmabdicate).
  ~ProcWatch();
  ProcWatch(const ProcWatch&) = delete;
  ProcWatch& operator=(const ProcWatch&) = delete;

  // A program's monitoring of Processes begins: it enters the hash, is scanned at once (its
  // list then holds the processes found, with no change pending) and both timers are armed;
  // other programs whose lists the scan changed report. Returns the scan's change count.
  int beginMonitoring(WatchedProgram* program);
  // It ends: releases its processes, empties its lists, leaves the hash. No report.
  void endMonitoring(WatchedProgram* program);

  // One scan of the process table; the number of pid changes made. fromTimer 0 (a beginning)
  // arms both timers when a program is monitored.
  int checkNewProcs(int fromTimer);
  // The detect-dead work: reaps the processes the watch table finds ended. Returns 0.
  int detectDeadProcs();
  // Every program with pending changes reports them.
  void sendChanges();

  int monitoredPrograms() const { return monitoredPrograms_; }
  bool isMonitored(const WatchedProgram* program) const { return program->inHash_; }

  // Introspection for tests.
  ProcData* findProcData(int pid) const;
  size_t procCount() const;
  // The login name of uid ("" when it has none); the text belongs to the cache.
  const char* getUserName(unsigned uid);
  // The arguments of pid as one QK_CHAR_PTR_ARRAY block (free() it), or null.
  static qk_array_t* getProcArgs(int pid);

 private:
  struct UserNameEntry {
    UserNameEntry* next;
    unsigned uid;
    char name[1];
  };
  class Locked;

  void addProgHash(WatchedProgram* p);
  void removeProgHash(WatchedProgram* p);
  cu_proc_info_t* readProcTable(int* count);
  int checkFilterMatch(const cu_proc_info_t* entry, const WatchedProgram* program, ProcData* rec);
  int watchProc(ProcData* rec);
  int forgetProc(ProcData* rec);
  int removeDeadProc(ProcData* rec);
  int checkDeadProcs();
  ProcData* allocProcData(int pid, const char* name);
  void freeProcData(ProcData* rec);

  ProcWatchHost* host_;
  KEB_ke_if* watchInterface_;
  int watchHandle_ = -1;
  WatchedProgram* programHash_[256] = {};
  int monitoredPrograms_ = 0;
  ProcData* procHash_[128] = {};
  UserNameEntry* userNames_[256] = {};
};
