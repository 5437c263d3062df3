/*
 * Keeps, for each monitored program, the list of pids whose command name equals its watch name and
 * whose process passes its filter. Programs hang in a hash by the first byte of the name, process
 * records in a hash by pid. checkNewProcs scans the process table for starts, execs and changed
 * filter results; ends come from the watch that watchProc sets and checkDeadProcs reaps. Both
 * update the programs' lists and count the changes, and sendChanges then lets the programs report
 * them. The host's lock guards this state and is taken again by nested calls.
 */
#include "rm/host/program/procwatch.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rmf/base/cexception.h"
#include "rm/host/program/program_trace.h"

namespace {

struct FilterVar {
  const char* name;
  uint32_t number;
  qk_data_type_t type;
};
const FilterVar propList[] = {
    {"ruser", kVarRuser, QK_CHAR_PTR},
    {"user", kVarUser, QK_CHAR_PTR},
    {"args", kVarArgs, QK_CHAR_PTR_ARRAY},
    {"exec", kVarExec, QK_INT32},
};
const unsigned numProps = 4;

// Neighbouring pids share one of 128 buckets: 300 and 301 both give 22, as 300 & 0xFF is 44 and
// 301 & 0xFF is 45.
inline unsigned procBucket(int pid) { return (unsigned(pid) & 0xFF) >> 1; }
inline unsigned nameBucket(const char* name) { return static_cast<unsigned char>(name[0]); }

char kEmptyName[] = "";

}  // namespace

// Gives the expression compiler the type of a filter's variable and its index into filterValues,
// and collects the variables used as bits in data. checkFilterMatch then looks up only the users
// and arguments it needs: user == 'root' sets the kVarUser bit alone. Unknown or nested names
// return -1.
int programFilterValidate(void* data, char* name, unsigned, unsigned parent,
                          cu_validate_data_t* out) {
  if (parent != CU_EXPR_NO_PARENT) return -1;
  for (unsigned i = 0; i < numProps; i++) {
    if (strcmp(name, propList[i].name) == 0) {
      *static_cast<uint32_t*>(data) |= 1u << propList[i].number;
      out->data_type = propList[i].type;
      out->id = propList[i].number;
      return 0;
    }
  }
  return -1;
}

WatchedProgram::~WatchedProgram() { cu_free_expr_1(filterExpr_); }

// If the filter does not compile, the exception leaves the program with the new name and no
// filter. The name picks the hash bucket, so a program must be out of the hash when its name
// changes, or removeProgHash could update the wrong bucket's head.
void WatchedProgram::setWatch(const char* nameSys, const char* filterSys) {
  watchName_ = nameSys ? nameSys : "";
  cu_free_expr_1(filterExpr_);
  filterExpr_ = nullptr;
  filterVars_ = 0;
  if (filterSys && *filterSys) {
    uint32_t vars = 0;
    cu_expr_t* compiled = nullptr;
    if (cu_comp_expr_1(filterSys, CU_EXPR_KIND_FILTER, programFilterValidate, &vars, &compiled) !=
        0) {
      cu_error_t* err = nullptr;
      cu_get_error_1(&err);
      throw talm_base::CErrorException("WatchedProgram::setWatch", __LINE__, __FILE__, err,
                                       talm_base::CErrorException::Adopt{});
    }
    filterExpr_ = compiled;
    filterVars_ = vars;
  }
}

// The class lock for the length of a scope.
class ProcWatch::Locked {
 public:
  // Scopes nest, as when beginMonitoring calls addProgHash and checkNewProcs, so lockWatch must
  // let the thread that holds the lock take it again.
  explicit Locked(ProcWatchHost* h) : h_(h) { h_->lockWatch(); }
  ~Locked() { h_->unlockWatch(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  ProcWatchHost* h_;
};

ProcWatch::ProcWatch(ProcWatchHost* host) : host_(host), watchInterface_(loadKEBke()) {
  watchHandle_ = watchInterface_->rmassume(10, 12);
  if (watchHandle_ == -1) hr_trace::operError("ProgramRccp::ProgramRccp", "KEB_rmassume", errno);
}

ProcWatch::~ProcWatch() {
  for (auto*& head : userNames_) {
    while (head) {
      UserNameEntry* next = head->next;
      free(head);
      head = next;
    }
  }
  // No lock here: the host may be going away itself.
  for (auto*& head : procHash_) {
    while (head) {
      ProcData* next = head->next;
      // One free is enough, as getProcArgs puts the array and its texts in one block; the user
      // names belong to userNames_.
      free(head->filterValues[kVarArgs].ptr_array);
      free(head);
      head = next;
    }
  }
  // Programs still in the hash belong to their class and may be gone already: not touched.
  if (watchHandle_ != -1) watchInterface_->rmabdicate(watchHandle_);
}

void ProcWatch::addProgHash(WatchedProgram* p) {
  Locked l(host_);
  unsigned b = nameBucket(p->watchName());
  p->hashNext_ = programHash_[b];
  p->hashPrev_ = nullptr;
  if (programHash_[b]) programHash_[b]->hashPrev_ = p;
  programHash_[b] = p;
  p->inHash_ = true;
  monitoredPrograms_++;
}

void ProcWatch::removeProgHash(WatchedProgram* p) {
  Locked l(host_);
  if (!p->inHash_) return;
  unsigned b = nameBucket(p->watchName());
  if (p->hashPrev_)
    p->hashPrev_->hashNext_ = p->hashNext_;
  else
    programHash_[b] = p->hashNext_;
  if (p->hashNext_) p->hashNext_->hashPrev_ = p->hashPrev_;
  p->hashNext_ = p->hashPrev_ = nullptr;
  p->inHash_ = false;
  monitoredPrograms_--;
}

// The program enters the hash before the scan, since checkNewProcs fills only the lists of
// programs it finds there. A scan may change other programs too, and sendChanges lets those
// report.
int ProcWatch::beginMonitoring(WatchedProgram* program) {
  Locked l(host_);
  if (program->inHash_) return 0;
  program->clearPids();
  addProgHash(program);
  int changes;
  try {
    changes = checkNewProcs(0);
  } catch (...) {
    // The monitoring request fails: leave the program as it was before.
    endMonitoring(program);
    throw;
  }
  program->clearChanges();
  if (changes) sendChanges();
  return changes;
}

// Takes the program's share out of the counts of each pid it lists. If two programs list pid 700,
// its watchCount and matchCount are 2; ending one leaves 1 and 1, and ending the other stops the
// watch and frees the record. clearPids must wait until the loop has read the list.
void ProcWatch::endMonitoring(WatchedProgram* program) {
  Locked l(host_);
  if (const qk_array_t* cur = program->currentList()) {
    for (uint32_t i = 0; i < cur->count; i++) {
      ProcData* rec = findProcData(int(cur->elements[i].val_int64));
      if (!rec) continue;
      if (rec->watchCount > 0 && --rec->watchCount == 0) forgetProc(rec);
      if (rec->matchCount > 0) rec->matchCount--;
      if (rec->matchCount < 1) freeProcData(rec);
    }
  }
  program->clearPids();
  removeProgHash(program);
}

cu_proc_info_t* ProcWatch::readProcTable(int* count) {
  hr_trace::info(117);
  cu_proc_info_t* table = nullptr;
  int n = hr_procwatch::procSource().getProcs(&table);
  if (n == -1) hr_trace::operError("ProgramRccp::readProcTable", "getprocs", errno);
  *count = n;
  hr_trace::info(118, n);
  return table;
}

int ProcWatch::checkNewProcs(int fromTimer) {
  Locked l(host_);
  hr_trace::info(110);
  int changes = 0;
  int count = 0;
  cu_proc_info_t* table = readProcTable(&count);
  struct TableFree {
    cu_proc_info_t* t;
    ~TableFree() { free(t); }
  } tableFree{table};

  for (int i = 0; i < count; i++) {
    const cu_proc_info_t& e = table[i];
    if (e.state == ' ' || e.state == 'Z' || (e.flags & (CU_PROC_EXITING | CU_PROC_SYSTEM)))
      continue;
    ProcData* rec = findProcData(e.pid);
    if (rec) {
      if (rec->startTime == e.start_time) {
        // Only a change of bucket needs this pass. After sleep becomes sort, the loop further down
        // still walks bucket 's' and takes the pid out of programs named sleep; after sleep
        // becomes top it would not reach them.
        if (e.comm[0] != rec->name[0]) {
          // It exec'd a command of another bucket: leave the programs of the old name.
          for (WatchedProgram* p = programHash_[nameBucket(rec->name)]; p && rec->matchCount > 0;
               p = p->hashNext_) {
            if (strcmp(p->watchName(), rec->name) != 0) continue;
            if (p->removePid(e.pid)) {
              changes++;
              if (rec->watchCount > 0) rec->watchCount--;
            }
            rec->matchCount--;
          }
        }
        if (strcmp(e.comm, rec->name) != 0) {
          snprintf(rec->name, sizeof rec->name, "%s", e.comm);
          free(rec->filterValues[kVarArgs].ptr_array);
          rec->filterValues[kVarArgs].ptr_array = nullptr;
        }
      } else {
        // The pid now belongs to another process.
        forgetProc(rec);
        // The watch is dropped first because removeDeadProc frees the record; the null rec then
        // lets the loop below make a new one.
        changes += removeDeadProc(rec);
        rec = nullptr;
      }
    }

    // matched counts the programs of this name, admitted those that also accept the process. With
    // one sleep program filtered on root and one without a filter, a sleep run by nobody gives 2
    // and 1. The record is kept while matched is not 0, the watch while admitted is not 0.
    int matched = 0, admitted = 0;
    for (WatchedProgram* p = programHash_[nameBucket(e.comm)]; p; p = p->hashNext_) {
      if (strcmp(p->watchName(), e.comm) == 0) {
        matched++;
        if (!rec) {
          rec = allocProcData(e.pid, e.comm);
          rec->startTime = e.start_time;
        }
        if (p->filterExpr() && !checkFilterMatch(&e, p, rec)) {
          if (p->removePid(e.pid)) changes++;
        } else {
          if (p->addPid(e.pid)) changes++;
          admitted++;
        }
      } else {
        if (p->removePid(e.pid)) changes++;
      }
    }

    if (matched == 0) {
      if (rec) {
        forgetProc(rec);
        freeProcData(rec);
      }
      continue;
    }
    rec->matchCount = uint16_t(matched);
    rec->watchCount = uint16_t(admitted);
    if (admitted == 0) {
      forgetProc(rec);
    } else if (watchProc(rec) == -1 && errno == ESRCH) {
      // The process ended between the table read and the watch call, so there is no watch to
      // report its end; its pid is taken out again now.
      changes += removeDeadProc(rec);
    }
  }

  if (fromTimer == 0 && monitoredPrograms_ != 0) host_->armTimers();
  hr_trace::info(111);
  return changes;
}

int ProcWatch::checkFilterMatch(const cu_proc_info_t* entry, const WatchedProgram* program,
                                ProcData* rec) {
  uint32_t vars = program->filterVars();
  if ((vars & (1u << kVarRuser)) && int(entry->ruid) != rec->ruid) {
    rec->filterValues[kVarRuser].ptr_char = const_cast<char*>(getUserName(entry->ruid));
    rec->ruid = int(entry->ruid);
  }
  if ((vars & (1u << kVarUser)) && int(entry->euid) != rec->euid) {
    rec->filterValues[kVarUser].ptr_char = const_cast<char*>(getUserName(entry->euid));
    rec->euid = int(entry->euid);
  }
  if ((vars & (1u << kVarArgs)) && !rec->filterValues[kVarArgs].ptr_array)
    rec->filterValues[kVarArgs].ptr_array = getProcArgs(rec->pid);
  rec->filterValues[kVarExec].val_int32 = (entry->flags & CU_PROC_NOEXEC) ? 0 : 1;
  for (int v : {kVarRuser, kVarUser})
    if (!rec->filterValues[v].ptr_char) rec->filterValues[v].ptr_char = kEmptyName;
  // A value the filter names but that could not be fetched makes the test fail, not crash.
  if ((vars & (1u << kVarArgs)) && !rec->filterValues[kVarArgs].ptr_array) return 0;
  int result = 0;
  if (cu_exec_expr_1(program->filterExpr(), CU_EXEC_INDEXED, rec->filterValues, kFilterVarCount,
                     &result) != 0)
    return 0;
  return result != 0;
}

// Names are cached by uid until the ProcWatch is destroyed, so the pointers kept in process
// records stay valid. A failed lookup gives the shared empty text and is not cached.
const char* ProcWatch::getUserName(unsigned uid) {
  Locked l(host_);
  for (UserNameEntry* e = userNames_[uid & 0xFF]; e; e = e->next)
    if (e->uid == uid) return e->name;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  passwd pw, *found = nullptr;
  int r;
  // ERANGE means the buffer was too small. It doubles, six times if it started at 16384, until it
  // reaches 1 MiB; ERANGE at that size gives the empty name.
  while ((r = getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (r != 0 || !found || !found->pw_name) return kEmptyName;
  size_t len = strlen(found->pw_name);
  auto* e = static_cast<UserNameEntry*>(malloc(sizeof(UserNameEntry) + len));
  if (!e) return kEmptyName;
  e->uid = uid;
  memcpy(e->name, found->pw_name, len + 1);
  e->next = userNames_[uid & 0xFF];
  userNames_[uid & 0xFF] = e;
  return e->name;
}

qk_array_t* ProcWatch::getProcArgs(int pid) {
  size_t size = 1024;
  std::vector<char> buf;
  for (;;) {
    try {
      buf.assign(size, '\0');
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    if (hr_procwatch::procSource().getProcArgs(pid_t(pid), buf.data(), size) == 0) break;
    // EFAULT is taken as a buffer too small: 1024 grows to 2048 and so on, up to 1 GiB. Any other
    // error gives up.
    if (errno != EFAULT || size >= (size_t(1) << 30)) return nullptr;
    size *= 2;
  }
  // Texts up to the double NUL; a buffer that starts with two NULs is one empty text.
  std::vector<size_t> starts;
  size_t end = 0;
  for (size_t at = 0; at + 1 < size;) {
    starts.push_back(at);
    size_t len = strnlen(buf.data() + at, size - at);
    at += len + 1;
    end = at;
    if (at >= size || buf[at] == '\0') break;
  }
  size_t n = starts.size();
  // One block holds the header, the n values and the texts they point into. For sleep NUL 300 NUL
  // NUL, starts is 0 and 6, end is 10 and n is 2.
  size_t head = sizeof(qk_array_t) + n * sizeof(qk_value_t);
  auto* a = static_cast<qk_array_t*>(malloc(head + end));
  if (!a) return nullptr;
  a->count = uint32_t(n);
  a->element_type = QK_CHAR_PTR;
  char* texts = reinterpret_cast<char*>(a) + head;
  memcpy(texts, buf.data(), end);
  for (size_t i = 0; i < n; i++) a->elements[i].ptr_char = texts + starts[i];
  return a;
}

int ProcWatch::watchProc(ProcData* rec) {
  if (rec->flags & kProcWatched) return 0;
  int r = watchInterface_->watchproc(watchHandle_, rec->pid);
  if (r == 0) {
    rec->flags |= kProcWatched;
    hr_trace::info(108, rec->pid);
  }
  return r;
}

int ProcWatch::forgetProc(ProcData* rec) {
  if (!(rec->flags & kProcWatched)) return 0;
  int r = watchInterface_->forgetproc(watchHandle_, rec->pid);
  rec->flags &= uint16_t(~kProcWatched);
  hr_trace::info(109, rec->pid);
  return r;
}

// Takes the pid out of the programs of its name and returns how many lists changed. The record
// must not be watched any more when this is called, and rec is freed on return.
int ProcWatch::removeDeadProc(ProcData* rec) {
  int removals = 0;
  for (WatchedProgram* p = programHash_[nameBucket(rec->name)]; p && rec->matchCount > 0;
       p = p->hashNext_) {
    if (strcmp(p->watchName(), rec->name) != 0) continue;
    // matchCount also covers programs whose filter refused the process, so it drops even when
    // removePid finds nothing.
    rec->matchCount--;
    if (p->removePid(rec->pid)) {
      removals++;
      if (rec->watchCount > 0) rec->watchCount--;
    }
  }
  freeProcData(rec);
  return removals;
}

int ProcWatch::detectDeadProcs() {
  Locked l(host_);
  if (LKEB_checkproc() > 0) checkDeadProcs();
  return 0;
}

int ProcWatch::checkDeadProcs() {
  Locked l(host_);
  hr_trace::info(112);
  int removals = 0;
  for (;;) {
    int pid = watchInterface_->reapaproc(watchHandle_);
    if (pid == 0) break;
    if (pid == -1) {
      hr_trace::info(114, errno);
      break;
    }
    ProcData* rec = findProcData(pid);
    if (!rec) {
      hr_trace::info(115, pid);
      continue;
    }
    hr_trace::info(116, pid);
    rec->flags &= uint16_t(~kProcWatched);  // its watch entry is already gone
    removals += removeDeadProc(rec);
  }
  // Sent once after the loop, so several ends reaped together make one pass over the programs.
  if (removals > 0) sendChanges();
  hr_trace::info(113);
  return removals;
}

void ProcWatch::sendChanges() {
  Locked l(host_);
  for (WatchedProgram* head : programHash_) {
    for (WatchedProgram* p = head; p;) {
      // A report may run client code of the framework; take the next link first.
      WatchedProgram* next = p->hashNext_;
      p->flushPidChanges();
      p = next;
    }
  }
}

ProcData* ProcWatch::allocProcData(int pid, const char* name) {
  Locked l(host_);
  auto* rec = static_cast<ProcData*>(malloc(sizeof(ProcData)));
  if (!rec) hr_trace::operError("ProgramRccp::allocProcData", "malloc", 0);
  memset(rec, 0, sizeof *rec);
  rec->pid = pid;
  snprintf(rec->name, sizeof rec->name, "%s", name);
  // With the zeros of memset, a root process would seem to have its user name already; -1 makes
  // the first filter test look it up.
  rec->ruid = rec->euid = -1;
  unsigned b = procBucket(pid);
  rec->next = procHash_[b];
  rec->prev = nullptr;
  if (procHash_[b]) procHash_[b]->prev = rec;
  procHash_[b] = rec;
  return rec;
}

void ProcWatch::freeProcData(ProcData* rec) {
  Locked l(host_);
  unsigned b = procBucket(rec->pid);
  if (rec->prev)
    rec->prev->next = rec->next;
  else
    procHash_[b] = rec->next;
  if (rec->next) rec->next->prev = rec->prev;
  free(rec->filterValues[kVarArgs].ptr_array);
  free(rec);
}

ProcData* ProcWatch::findProcData(int pid) const {
  for (ProcData* r = procHash_[procBucket(pid)]; r; r = r->next)
    if (r->pid == pid) return r;
  return nullptr;
}

// Takes no lock, so the caller has to keep the records from changing during the walk.
size_t ProcWatch::procCount() const {
  size_t n = 0;
  for (ProcData* head : procHash_)
    for (ProcData* r = head; r; r = r->next) n++;
  return n;
}
