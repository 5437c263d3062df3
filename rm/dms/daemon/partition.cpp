// Partition status on the hardware console: the nodes' partitions, refreshed from the result
// files of the console's status command.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/qk/path.h"
#include "rm/dms/common/cmd_exec.h"
#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

namespace {
// Keeps a linked list of partitions with host name, key and status, and brings it up to date from
// text files in /tmp. updateStatus runs the status command and then three steps, which compare the
// list with the active and known partitions and pass on the frame list. Changes reach the owner
// through callbacks. One mutex guards the partition lists and the frame callback; the update steps
// gather names while holding it and make their calls after releasing it. Running commands and
// setting a key on a frame are separate from that list.
std::mutex partitionListMutex;
PartitionStatus::FrmCB frmListCB = nullptr;
void* frmListCBArg = nullptr;
// The list is taken by reference because the first entry becomes its head. Text for which no entry
// can be made is skipped.
void append(strent*& list, const char* text) {
  strent* e = createstrent(text);
  if (!e) return;
  if (list)
    addstrtolst(list, e);
  else
    list = e;
}
}  // namespace

// An empty file and a missing one both give a null list; *opened tells them apart, and the update
// steps treat the two differently.
strent* readLines(const char* path, bool* opened) {
  FILE* f = std::fopen(qk::path(path).c_str(), "r");
  *opened = f != nullptr;
  if (!f) return nullptr;
  strent* list = nullptr;
  char buf[128];
  std::string line;
  while (std::fgets(buf, sizeof buf, f)) {
    size_t n = std::strlen(buf);
    // Only the last piece of a line has the newline to strip. A line of 200 characters gives names
    // of 127 and 73 characters.
    bool end = n > 0 && buf[n - 1] == '\n';
    if (end) buf[n - 1] = 0;
    append(list, buf);  // a long line comes in pieces, each a name
  }
  std::fclose(f);
  return list;
}

// The package query of the system the manager runs on. A node kept under a root of its own has
// its system programs there, and they come first; then the machine's, as a plain PATH look-up
// would find them.
namespace {
std::string packageQuery() {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = qk::path(std::string(dir) + "/rpm");
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "rpm";
}
}  // namespace

// The package query exits with 0 only if the package is installed, so any other result counts as
// not running there.
bool PartitionStatus::runningOnTOLMA() {
  CmdExec c;
  const char* args[] = {"-q", "ZOVtolma.cimprovider"};
  bool on = c.Execute(packageQuery().c_str(), args, 2, nullptr, nullptr) == 0;
  dmsrminfo_trace(on ? "PartitionStatus: running on the TOLMA"
                     : "PartitionStatus: NOT running on the TOLMA");
  return on;
}

// Both values change under the lock, so a reader gets a callback with its own argument. There is
// one registration for the process, and a later call replaces it.
void PartitionStatus::registerForFRMList(FrmCB cb, void* arg) {
  std::lock_guard<std::mutex> g(partitionListMutex);
  frmListCB = cb;
  frmListCBArg = arg;
}

// Either callback may be null; the update steps test each before calling it.
void PartitionStatus::setCallbacks(StatusCB s, void* sArg, DeleteCB d, void* dArg) {
  statusCB_ = s, statusArg_ = sArg, deleteCB_ = d, deleteArg_ = dArg;
}

// Null names are stored as empty strings, so the comparisons elsewhere need no null test on
// entries. Duplicates are not looked for. The zeroed allocation leaves next null, as the last
// entry needs.
void PartitionStatus::addPartitionEntry(const char* host, const char* key, int status) {
  auto* e = static_cast<PartitionEntry*>(std::calloc(1, sizeof(PartitionEntry)));
  if (!e) return;
  e->hostname = strdup(host ? host : "");
  e->key = strdup(key ? key : "");
  e->status = status;
  std::lock_guard<std::mutex> g(partitionListMutex);
  if (head_)
    tail_->next = e;
  else
    head_ = e;
  tail_ = e;
}

void PartitionStatus::addInitialHosts(const PartitionEntry* list) {
  for (; list; list = list->next) addPartitionEntry(list->hostname, list->key, list->status);
}

// Renames the first match only; key and status stay, so the entry still matches the same line in
// the result files.
void PartitionStatus::changeHostname(const char* oldName, const char* newName) {
  std::lock_guard<std::mutex> g(partitionListMutex);
  for (PartitionEntry* e = head_; e; e = e->next)
    if (oldName && std::strcmp(e->hostname, oldName) == 0) {
      std::free(e->hostname);
      e->hostname = strdup(newName ? newName : "");
      return;
    }
}

// Removes each entry with this name. p points at the link to the current entry, so the head needs
// no special case. tail_ is rebuilt from the entries kept: removing A from A, B, A leaves B as
// both head and tail, and removing the last entry leaves both null.
void PartitionStatus::removeHost(const char* host) {
  if (!host) return;
  std::lock_guard<std::mutex> g(partitionListMutex);
  PartitionEntry** p = &head_;
  tail_ = nullptr;
  while (*p) {
    if (std::strcmp((*p)->hostname, host) == 0) {
      PartitionEntry* gone = *p;
      *p = gone->next;
      freePartitionEnt(gone);
    } else {
      tail_ = *p;
      p = &(*p)->next;
    }
  }
}

// Does not unlink the entry or take the lock; the callers do both.
void PartitionStatus::freePartitionEnt(PartitionEntry* e) {
  if (!e) return;
  std::free(e->hostname);
  std::free(e->key);
  std::free(e);
}

void PartitionStatus::freePartitionEntLst() {
  std::lock_guard<std::mutex> g(partitionListMutex);
  while (head_) {
    PartitionEntry* n = head_->next;
    freePartitionEnt(head_);
    head_ = n;
  }
  tail_ = nullptr;
}

// 127 is returned for an unknown or null host, and is also the status stored when the active list
// cannot be read.
int PartitionStatus::getHostStatus(const char* host) {
  std::lock_guard<std::mutex> g(partitionListMutex);
  for (PartitionEntry* e = head_; e; e = e->next)
    if (host && std::strcmp(e->hostname, host) == 0) return e->status;
  return 127;
}

// The command has to run first, since the three steps work from the files as they find them. Its
// result is not used; each step handles a file it cannot open.
void PartitionStatus::updateStatus() {
  CmdExec c;
  c.Execute(qk::path("/opt/kvor/bin/getcimstatus").c_str(), nullptr, 0, nullptr, nullptr);
  updateForStatusChange();
  updateForDeletions();
  updateForFRMListChange();
}

void PartitionStatus::updateForStatusChange() {
  bool opened;
  strent* active = readLines("/tmp/actptnlist.txt", &opened);
  if (!opened) dmsrminfo_trace("PartitionStatus: error - /tmp/actptnlist not found");
  strent *changed = nullptr, *inactive = nullptr;
  {
    std::lock_guard<std::mutex> g(partitionListMutex);
    for (PartitionEntry* e = head_; e; e = e->next) {
      // A key in the file gives 1, a key not in it 0, and an unreadable file 127. Going from 1 to
      // 0 puts the host in both lists; going from 1 to 127 only in changed, so a missing file
      // deletes nothing.
      int now = !opened ? 127 : (checkstrinlist(e->key, active) ? 1 : 0);
      if (now == e->status) continue;
      e->status = now;
      append(changed, e->hostname);
      if (now == 0) append(inactive, e->hostname);
    }
  }
  // The lock is released by now, so a callback may call removeHost or getHostStatus; under this
  // non-recursive mutex that would deadlock.
  if (changed && statusCB_) statusCB_(statusArg_, changed);
  if (deleteCB_)
    for (strent* h = inactive; h; h = h->next) deleteCB_(deleteArg_, h->str);
  freestrlst(changed);
  freestrlst(inactive);
  freestrlst(active);
}

void PartitionStatus::updateForDeletions() {
  bool opened;
  strent* known = readLines("/tmp/ptnlist.txt", &opened);
  // Without the file nothing is reported as deleted. A file that opens but is empty reports every
  // host as gone.
  if (!opened) {
    dmsrminfo_trace("PartitionStatus: error - /tmp/ptnlist not found");
    return;
  }
  strent* gone = nullptr;
  {
    std::lock_guard<std::mutex> g(partitionListMutex);
    for (PartitionEntry* e = head_; e; e = e->next)
      if (!known || !checkstrinlist(e->key, known)) append(gone, e->hostname);
  }
  // The entries stay in the list here, so a host is reported again at each update until removeHost
  // takes it out.
  if (deleteCB_)
    for (strent* h = gone; h; h = h->next) deleteCB_(deleteArg_, h->str);
  freestrlst(gone);
  freestrlst(known);
}

void PartitionStatus::updateForFRMListChange() {
  bool opened;
  strent* frms = readLines("/tmp/frmlist.txt", &opened);
  if (!opened) {
    dmsrminfo_trace("PartitionStatus: error - /tmp/frmlist not found");
    return;
  }
  FrmCB cb;
  void* arg;
  {
    std::lock_guard<std::mutex> g(partitionListMutex);
    cb = frmListCB, arg = frmListCBArg;
  }
  // An empty list is not reported. The list is freed right after the call, so the callback must
  // not keep pointers into it.
  if (cb && frms) cb(arg, frms);
  freestrlst(frms);
}

int PartitionStatus::setKeyOnFRM(const char* frm, const char* key, int length) {
  CmdExec c;
  std::string len = std::to_string(length);
  const char* args[] = {frm, key, len.c_str()};
  // The program's result file is read as it is found and left in place: the frame programs
  // that answer through it rely on it staying.
  const std::string resultFile = qk::path("/tmp/setkeyresult.txt");
  // This result stands only if the file opens but is empty; otherwise the number read from the
  // file replaces it.
  int result = c.Execute(qk::path("/opt/kvor/bin/setkeyonfrm").c_str(), args, 3, nullptr, nullptr);
  FILE* f = std::fopen(resultFile.c_str(), "r");
  if (!f) {
    dmsrminfo_trace("Error: - /tmp/setkeyresult not found");
    return 1;
  }
  // Four bytes of data and one for the terminator, which fread does not add and atoi needs.
  char piece[5];
  size_t n;
  while ((n = std::fread(piece, 1, 4, f)) > 0) {
    piece[n] = 0;
    result = std::atoi(piece);
    dmsrminfo_trace("setkey return code is %d", result);
  }
  std::fclose(f);
  return result;
}

}  // namespace dmsrm
