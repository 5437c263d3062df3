/*
 * Runs the host class: HostRccp opens the registry tables and the metrics library and owns the one
 * HostRcp, which keeps the host's row current and computes the dynamic attributes. updateConfig
 * compares the stored row with the system, writes the differences and then reports them. It is
 * reached from the constructor, from refreshConfig, from queries of certain attributes and from
 * the harvest timer. A second timer samples the page counters so that firstCounterRate has
 * something to measure against. harvestMu_ guards the re-arming of the harvest, and pagesMu_
 * guards the two page samples.
 */
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "rm/host/hostclass/host_class.h"
#include "rm/host/hostclass/hostrm_msgtbl.h"

talm_base::CTraceComponent* pTrace = nullptr;

namespace hr_host {

using namespace talm_rmf;

namespace {

constexpr const char* kClassTable = "/ZOV/Host/Class";
constexpr const char* kResourceTable = "/ZOV/Host/Resources";
constexpr const char* kCatalog = "ZOV.HostRM.cat";

void tp(uint32_t point) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(point);
}
void tp(uint32_t point, uint32_t v) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(point, v);
}
// Errors are recorded at trace level 0, while the trace points above need level 1.
void tp_error(const cu_error_t* e, const char* fn) {
  if (pTrace && pTrace->isOn(0)) pTrace->recordError(uint32_t(-1), fn, __LINE__, __FILE__, e);
}

// A buffer array of the four metrics data groups, each fetched at most once.
struct Groups {
  // store owns the memory and buf holds pointers into it, in the array form that the mt_ calls
  // take. A copied Groups would still point into the original's memory, so it is used in place.
  std::vector<uint8_t> store[MT_NUM_DATAGROUPS];
  void* buf[MT_NUM_DATAGROUPS] = {};
  bool tried[MT_NUM_DATAGROUPS] = {};
  bool ok[MT_NUM_DATAGROUPS] = {};
  bool fetch(int g) {
    // A failed fetch is remembered as well and not tried again, so one Groups gives the same
    // answer for a group throughout its life.
    if (tried[g]) return ok[g];
    tried[g] = true;
    tp(83, uint32_t(g));
    // Rounds up to a multiple of 16: a size of 20 becomes 32. A size of 0 is given 16 bytes below,
    // so that the group has a real buffer.
    size_t size = (size_t(mt_get_datagroup_size(g)) + 15) & ~size_t(15);
    store[g].assign(size ? size : 16, 0);
    buf[g] = store[g].data();
    ok[g] = mt_get_datagroup(g, buf) == 0;
    tp(84, uint32_t(g));
    return ok[g];
  }
};

std::string host_name() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0)
    throw RMOperError("HostRcp::updateConfig", __LINE__, __FILE__, "gethostname", errno);
  // gethostname may leave a name that was cut short without a terminator.
  buf[sizeof buf - 1] = 0;
  return buf;
}

// Frees C strings made by the code-set conversions or by strdup, also when an exception passes.
struct CFree {
  char* p = nullptr;
  ~CFree() { std::free(p); }
};

}  // namespace

cu_error_t* hostMessage(uint32_t id, int number, const char* insert) {
  cu_error_t* e = nullptr;
  const char* text = cu_mesgtbl_HostRM_set[number];
  // The message text decides whether an insert is passed, so that the arguments match its format;
  // a null insert becomes an empty string. number indexes the message table without a check. The
  // caller releases the package with cu_rel_error_1.
  if (std::strstr(text, "%1$s"))
    cu_pkg_error_1(&e, int(id), nullptr, kCatalog, cu_msgset_HostRM_set.set, number, text,
                   insert ? insert : "");
  else
    cu_pkg_error_1(&e, int(id), nullptr, kCatalog, cu_msgset_HostRM_set.set, number, text);
  return e;
}

cu_error_t* hostError(uint32_t id, const char* attrName, void*) {
  switch (id) {
    case RM_ERR_BAD_ATTR:
      return hostMessage(id, HOSTRM_BAD_ATTR, nullptr);
    case RM_ERR_TWICE:
      return hostMessage(id, HOSTRM_TWICE, attrName);
    case RM_ERR_READ_ONLY:
      return hostMessage(id, HOSTRM_READ_ONLY, attrName);
    case RM_ERR_BAD_TYPE:
      return hostMessage(id, HOSTRM_WRONG_TYPE, attrName);
    case RM_ERR_BAD_HANDLE:
      return hostMessage(id, HOSTRM_NO_HANDLE, nullptr);
    // Uses the text of the bad-attribute message, but the package keeps its own id.
    case RM_ERR_VARIETY:
      return hostMessage(id, HOSTRM_BAD_ATTR, nullptr);
    default:
      return nullptr;  // the framework's common message
  }
}

// =============================================================================================
// HostRccp
// =============================================================================================

HostRccp::HostRccp(char* className, rm_object_type type, RMRmcp* rmcp, HostShell* shell)
    : RMRccp(className, type, rmcp), shell_(shell) {
  tp(23);
  setAttributeTables(persClassAttrs, 1, persResAttrs, kPersResCount, dynClassAttrs, kDynClassCount,
                     dynResAttrs, kDynResCount);
  setErrorMaker(&hostError, nullptr);
  // Declared outside the try block, because the handler needs both to undo exactly what was done.
  RMTree* tree = nullptr;
  bool mounted = false;
  try {
    // A daemon whose tree or scheduler could not be made cannot serve the class.
    if (shell_ == nullptr || shell_->hostScheduler() == nullptr)
      throw RMOperError("HostRccp::HostRccp", __LINE__, __FILE__, "RMSchedule", ENOMEM);
    tree = rmcp->getTree();
    if (tree == nullptr)
      throw RMOperError("HostRccp::HostRccp", __LINE__, __FILE__, "RMTree", ENOENT);
    // Table creation and the first row are done while the tree is mounted. The flag lets the
    // handler unmount if one of these steps throws, and not after the normal unmount.
    tree->mountTree();
    mounted = true;
    classTable_ = RMCreateClassTable(tree, kClassTable, persClassAttrs, 1, "Variety");
    resourceTable_ = RMCreateResourceTable(tree, kResourceTable, persResAttrs, kPersResCount,
                                           "ResourceHandle", nullptr, 1);
    // Must come before the HostRcp is used, since updateConfig gets the table through
    // getResourceTable.
    setResourceTable(resourceTable_);
    // Only the number of rows matters here, so the selection is released at once. Zero rows means
    // that this node has no host row yet.
    unsigned rows = resourceTable_->select();
    resourceTable_->freeSelection();
    if (rows == 0) createResource();
    tree->unmountTree();
    mounted = false;

    qk_value_t h{}, variety{};
    resourceTable_->getRowValuesV(0, 2, "ResourceHandle", &h, "Variety", &variety);
    // The handle read from the row is freed when the constructor ends, whether normally or by an
    // exception.
    std::unique_ptr<qk_resource_handle_t, void (*)(qk_resource_handle_t*)> hold(
        h.ptr_rsrc_handle, [](qk_resource_handle_t* p) {
          qk_value_t v;
          v.ptr_rsrc_handle = p;
          cu_free_value_1(QK_RSRC_HANDLE_PTR, &v);
        });
    // Has to precede the HostRcp, whose constructor already reads the page counters.
    mt_init();
    metricsOpen_ = true;
    host_ = new HostRcp(h.ptr_rsrc_handle, this);
    host_->setResourceVariety(variety.val_uint32);
    // A full update at every start, so a kernel or distribution changed since the row was written
    // is picked up.
    host_->updateConfig(1);
    bootTime_ = mt_get_boottime();
    monitor_ = new RMMonitor();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so everything is
    // released here. The HostRcp goes before the metrics library and the tables, because its
    // timers use them.
    delete monitor_;
    monitor_ = nullptr;
    if (host_) {
      delete host_;
      host_ = nullptr;
    }
    if (metricsOpen_) mt_term();
    metricsOpen_ = false;
    if (tree) {
      tree->closeTable(classTable_);
      tree->closeTable(resourceTable_);
      if (mounted) tree->unmountTree();
    }
    classTable_ = nullptr;
    resourceTable_ = nullptr;
    setResourceTable(nullptr);
    tp(24);
    throw;
  }
  tp(24);
}

HostRccp::~HostRccp() {
  tp(25);
  // Sampling ends before the resource it samples goes.
  delete monitor_;
  monitor_ = nullptr;
  // Deleting the HostRcp removes its timers through the shell's scheduler, so the shell must still
  // be alive at this point. The tables and the metrics library are closed only afterwards.
  if (host_) {
    delete host_;
    host_ = nullptr;
  }
  RMTree* tree = getRmcp()->getTree();
  setResourceTable(nullptr);
  if (tree) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  if (metricsOpen_) mt_term();
  tp(26);
}

// The processors the kernel can ever bring up: fixed from boot, so read once (each read opens
// a file of the kernel's, on the path of every query of the host's persistent attributes).
static long configuredProcessors() {
  // sysconf returns -1 on failure, and that result is kept too. createResource then stores 0, and
  // updateConfig leaves the stored count alone.
  static const long n = sysconf(_SC_NPROCESSORS_CONF);
  return n;
}

int64_t HostRccp::getTotalRam() {
  // The kernel's total in one call (the figure /proc/meminfo prints as MemTotal, in KiB), unless
  // the memory figures are read from another directory than /proc.
  const char* other = std::getenv("QK_METRICS_PROC");
  struct sysinfo si;
  // The product is formed in 64 bits before the division: 2097152 units of 4096 bytes give 8388608
  // KiB. An empty QK_METRICS_PROC counts as unset.
  if ((!other || !*other) && sysinfo(&si) == 0 && si.mem_unit > 0)
    return int64_t(uint64_t(si.totalram) * si.mem_unit / 1024);
  Groups g;
  if (!g.fetch(MT_DG_MEMORY))
    throw RMOperError("HostRccp::getTotalRam", __LINE__, __FILE__, "mt_get_datagroup", errno);
  return mt_get_total_ram(g.buf);
}

// Called from the constructor while the tree is mounted and the resource table is empty. It makes
// a new handle on each call, so calling it with a row present would add a second host.
void HostRccp::createResource() {
  std::string name = host_name();
  CFree utf8;
  if (shell_->convSysToUtf8(name.c_str(), &utf8.p) != 0) {
    // A failed conversion may have left a buffer behind; it is freed before the pointer is
    // replaced.
    std::free(utf8.p);
    utf8.p = strdup(name.c_str());  // no converter: the name as the system gives it
  }
  qk_resource_handle_t h;
  int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &h);
  if (rc != 0)
    throw RMOperError("HostRccp::createResource", __LINE__, __FILE__, "makeResourceHandles", rc);
  qk_array_t* ids = RMMakeArrayImm(QK_UINT64_ARRAY, getRmcp()->getNodeId());
  // The array is released on every way out, including the throws further down.
  std::unique_ptr<qk_array_t, void (*)(qk_array_t*)> hold(ids, [](qk_array_t* a) {
    qk_value_t v;
    v.ptr_array = a;
    cu_free_value_1(QK_UINT64_ARRAY, &v);
  });
  long cpus = configuredProcessors();
  int64_t ram = getTotalRam();
  struct utsname u;
  if (uname(&u) != 0)
    throw RMOperError("HostRccp::createResource", __LINE__, __FILE__, "uname", errno);
  char dname[64], dversion[64];
  getDistroInfo(dname, sizeof dname, dversion, sizeof dversion);
  qk_value_t vh, vn, vv, vi, vc, vr, vo, vk, vdn, vdv, va;
  vh.ptr_rsrc_handle = &h;
  vn.ptr_char = utf8.p;
  vv.val_uint64 = 0;
  vv.val_uint32 = kHostVariety;
  vi.ptr_array = ids;
  vc.val_uint64 = 0;
  vc.val_uint32 = uint32_t(cpus > 0 ? cpus : 0);
  vr.val_int64 = ram;
  vo.ptr_char = u.sysname;
  vk.ptr_char = u.release;
  vdn.ptr_char = dname;
  vdv.ptr_char = dversion;
  va.ptr_char = u.machine;
  // The 11 counts the groups of name, type and value that follow. The argument list is variadic,
  // so the compiler does not notice when the count and the groups disagree.
  resourceTable_->addRowV(11, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name", QK_CHAR_PTR, &vn,
                          "Variety", QK_UINT32, &vv, "NodeIDs", QK_UINT64_ARRAY, &vi,
                          "NumProcessors", QK_UINT32, &vc, "RealMemSize", QK_INT64, &vr, "OSName",
                          QK_CHAR_PTR, &vo, "KernelVersion", QK_CHAR_PTR, &vk, "DistributionName",
                          QK_CHAR_PTR, &vdn, "DistributionVersion", QK_CHAR_PTR, &vdv,
                          "Architecture", QK_CHAR_PTR, &va);
}

// Answers the response once: with the mapped error if an update throws, otherwise with null for
// success. The error is released here after the answer.
void HostRccp::refreshConfig(RMSimpleResponse* response) {
  try {
    enumerateRcps(
        [](RMRcp* r, void*) {
          static_cast<HostRcp*>(r)->updateConfig(1);
          return 1;
        },
        nullptr);
  } catch (const std::exception& e) {
    cu_error_t* err = RMMapExceptionToError(e);
    response->respond(err);
    cu_rel_error_1(err);
    return;
  }
  response->respond(nullptr);
}

// =============================================================================================
// HostRcp
// =============================================================================================

HostRcp::HostRcp(const qk_resource_handle_t* handle, RMRccp* rccp) : RMRcp(handle, rccp, 1u) {
  tp(27);
  // The first sample goes into the newer slot, and the older one stays marked as not ok. This
  // gives firstCounterRate a base before the timer has run.
  pages_[1] = readPageCounters();
  // The address of pages_ is passed as the argument by which callback tells this timer from the
  // harvest, which passes null. Without a scheduler there is no periodic sampling.
  if (RMSchedule* s = host()->shell()->hostScheduler())
    pageTimer_ = s->addOperation("HostPageCounters", static_cast<RMCallback*>(this), &pages_,
                                 kPageSamplePeriodMs);
  tp(28);
}

HostRcp::~HostRcp() {
  tp(25);
  if (pageTimer_)
    if (RMSchedule* s = host()->shell()->hostScheduler()) s->removeOperation(pageTimer_);
  // Emptying harvest_ under the lock keeps a callback that takes the lock later from arming the
  // timer again.
  std::lock_guard<std::mutex> g(harvestMu_);
  if (void* h = harvest_.exchange(nullptr))
    if (RMSchedule* s = host()->shell()->hostScheduler()) s->removeOperation(h);
  tp(26);
}

void HostRcp::updateConfig(int full) {
  // Held across reading, comparing and writing, so that two updates do not mix their changes to
  // the row.
  lockRcp lock(this);
  RMBaseTable* t = getRccp()->getResourceTable();
  if (t == nullptr)
    throw RMOperError("HostRcp::updateConfig", __LINE__, __FILE__, "getResourceTable", ENOENT);
  // The positions are used below: 0 to 2 are the name, the processors and the memory, and 3 to 6
  // are the texts of a full update. A column added in between shifts the indexes in txt.
  std::vector<RMColumn> cols = {
      {"Name", QK_CHAR_PTR, {}}, {"NumProcessors", QK_UINT32, {}}, {"RealMemSize", QK_INT64, {}}};
  if (full) {
    cols.push_back({"OSName", QK_CHAR_PTR, {}});
    cols.push_back({"KernelVersion", QK_CHAR_PTR, {}});
    cols.push_back({"DistributionName", QK_CHAR_PTR, {}});
    cols.push_back({"DistributionVersion", QK_CHAR_PTR, {}});
  }
  t->getValuesByKey(getResourceHandle(), cols.data(), unsigned(cols.size()));
  // Frees the values read from the row on every exit, whether nothing changed or something threw.
  struct FreeCols {
    std::vector<RMColumn>& c;
    ~FreeCols() {
      for (auto& x : c) cu_free_value_1(x.type, &x.value);
    }
  } free_cols{cols};

  HostShell* shell = host()->shell();
  std::vector<int> ids;
  std::vector<RMColumn> changes;
  std::vector<std::string> texts;  // storage of the new texts
  // changes holds pointers into these strings. Growing the vector would move short strings and
  // leave those pointers dangling; at most four are added, so the reserved space is enough.
  texts.reserve(8);
  // Lives at function level because the entry in changes points to it until setValuesByKey has
  // run.
  CFree utf8name;
  std::string name = host_name();
  {
    // The row holds the name in UTF-8, so it is converted back to the system's code set before the
    // comparison.
    CFree stored_sys;
    bool same = false;
    if (cols[0].value.ptr_char &&
        shell->convUtf8ToSys(cols[0].value.ptr_char, &stored_sys.p) == 0 && stored_sys.p)
      same = name == stored_sys.p;
    else if (cols[0].value.ptr_char)
      same = name == cols[0].value.ptr_char;  // no converter: compare as they are
    if (!same) {
      if (shell->convSysToUtf8(name.c_str(), &utf8name.p) != 0 || utf8name.p == nullptr) {
        std::free(utf8name.p);
        utf8name.p = strdup(name.c_str());
      }
      qk_value_t v;
      v.ptr_char = utf8name.p;
      ids.push_back(kName);
      changes.push_back({"Name", QK_CHAR_PTR, v});
    }
  }
  long cpus = configuredProcessors();
  if (cpus >= 0 && uint32_t(cpus) != cols[1].value.val_uint32) {
    qk_value_t v{};
    v.val_uint32 = uint32_t(cpus);
    ids.push_back(kNumProcessors);
    changes.push_back({"NumProcessors", QK_UINT32, v});
  }
  int64_t ram = host()->getTotalRam();
  if (ram != cols[2].value.val_int64) {
    qk_value_t v;
    v.val_int64 = ram;
    ids.push_back(kRealMemSize);
    changes.push_back({"RealMemSize", QK_INT64, v});
  }
  if (full) {
    struct utsname u;
    if (uname(&u) != 0)
      throw RMOperError("HostRcp::updateConfig", __LINE__, __FILE__, "uname", errno);
    char dn[64], dv[64];
    getDistroInfo(dn, sizeof dn, dv, sizeof dv);
    struct Txt {
      int id;
      const char* col;
      const char* now;
      size_t at;
    } txt[] = {{kOSName, "OSName", u.sysname, 3},
               {kKernelVersion, "KernelVersion", u.release, 4},
               {kDistributionName, "DistributionName", dn, 5},
               {kDistributionVersion, "DistributionVersion", dv, 6}};
    for (const auto& x : txt) {
      const char* old = cols[x.at].value.ptr_char;
      // A column without a stored text counts as changed.
      if (old && std::strcmp(old, x.now) == 0) continue;
      texts.emplace_back(x.now);
      qk_value_t v;
      v.ptr_char = texts.back().data();
      ids.push_back(x.id);
      changes.push_back({x.col, QK_CHAR_PTR, v});
    }
  }
  // With no difference there is neither a registry write nor a notification.
  if (changes.empty()) return;
  // The row is written before the change is reported, so a failed write that throws leaves nothing
  // announced.
  t->setValuesByKey(getResourceHandle(), changes.data(), unsigned(changes.size()));
  reportPersAttributeValues(ids.data(), unsigned(ids.size()), nullptr);
  if (testMonitoringFlag(kConfigChanged)) {
    // The flag is set just before the report, which reads it with an exchange and puts it back to
    // 0. The notification thus carries 1, and a later query gives 0 until the next change.
    configChanged_ = 1;
    int id = kConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

void HostRcp::computeCpuSum(mt_cpu_times* times) {
  if (times) cpu_.update(*times);
}

// Callers hold harvestMu_. The operation is given a due time and no period; callback arms the next
// one. Without a scheduler harvest_ stays as it was.
void HostRcp::scheduleHarvest(int64_t ms) {
  RMSchedule* s = host()->shell()->hostScheduler();
  if (s == nullptr) return;
  timespec due = RMSchedule::timeFromNow(ms);
  harvest_ = s->addOperation("HostHarvest", static_cast<RMCallback*>(this), nullptr, &due);
}

HostRcp::PageSample HostRcp::readPageCounters() {
  PageSample s;
  Groups g;
  // The four page attributes have the same mask in dataPerAttr, so that of kVMPgInRate stands for
  // all of them. A failed fetch returns a sample with ok still false.
  for (int gr = 0; gr < MT_NUM_DATAGROUPS; ++gr)
    if ((dataPerAttr[kVMPgInRate] & (1u << gr)) && !g.fetch(gr)) return s;
  // The monotonic clock keeps the intervals right when the system time is set. 12 s and 345678901
  // ns become 12345 ms.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  s.at_ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  s.count[0] = mt_get_pagein_count(g.buf);
  s.count[1] = mt_get_pageout_count(g.buf);
  s.count[2] = mt_get_pgsp_pagein_count(g.buf);
  s.count[3] = mt_get_pgsp_pageout_count(g.buf);
  s.ok = true;
  return s;
}

void HostRcp::notePageSample() {
  PageSample s = readPageCounters();
  // A failed reading leaves the two earlier samples in place. The reading itself is done before
  // the lock is taken.
  if (!s.ok) return;
  std::lock_guard<std::mutex> g(pagesMu_);
  pages_[0] = pages_[1];
  pages_[1] = s;
}

bool HostRcp::firstCounterRate(int id, qk_data_type_t type, qk_value_t* rate) {
  // k is the position in PageSample::count, so this order must match the one in readPageCounters.
  int k = id == kVMPgInRate      ? 0
          : id == kVMPgOutRate   ? 1
          : id == kVMPgSpInRate  ? 2
          : id == kVMPgSpOutRate ? 3
                                 : -1;
  if (k < 0 || type != QK_INT64) return false;
  // Held to the end, the wait included, because base and young point into pages_. A periodic
  // sample that falls due meanwhile waits for the lock.
  std::lock_guard<std::mutex> g(pagesMu_);
  PageSample now = readPageCounters();
  if (!now.ok) return false;
  // The window is the newest sample at least a second old: one to eleven seconds, as recent
  // as the periodic samples allow. A resource younger than that second waits out the rest of
  // it (once, in its first second).
  const PageSample* base = nullptr;
  // The newer sample is tried first. With samples at 50000 and 60000 ms and now at 60400, the
  // newer is only 400 ms old, so the older is taken and the window is 10400 ms.
  for (int i = 1; i >= 0 && !base; --i)
    if (pages_[i].ok && now.at_ms - pages_[i].at_ms >= 1000) base = &pages_[i];
  if (!base) {
    const PageSample& young = pages_[1].ok ? pages_[1] : pages_[0];
    if (!young.ok) return false;
    // A sample taken at 5000 ms and asked for at 5300 leaves 700 ms to wait.
    int64_t wait = young.at_ms + 1000 - now.at_ms;
    if (wait > 0) {
      timespec d{time_t(wait / 1000), long(wait % 1000) * 1000000L};
      // An interrupted sleep writes the remaining time back into d, so the loop sleeps only for
      // the rest.
      while (nanosleep(&d, &d) != 0 && errno == EINTR) {
      }
    }
    now = readPageCounters();
    // The window must be positive, as it is the divisor below.
    if (!now.ok || now.at_ms <= young.at_ms) return false;
    base = &young;
  }
  int64_t d = now.count[k] - base->count[k];
  if (d < 0) d = -d;
  // Scales to pages per second, rounded to the nearest whole number: 300 pages in 1500 ms give
  // 200.
  rate->val_int64 = std::llround(double(d) * 1000.0 / double(now.at_ms - base->at_ms));
  return true;
}

void HostRcp::callback(void* arg) {
  if (arg == &pages_) {
    notePageSample();
    return;
  }
  tp(73);
  try {
    updateConfig(0);
  } catch (const std::exception& e) {
    // The chain ends until ConfigChanged is monitored anew.
    cu_error_t* err = RMMapExceptionToError(e);
    tp_error(err, "HostRcp::callback");
    cu_rel_error_1(err);
    // A null handle lets startMonitoring begin a new chain.
    harvest_ = nullptr;
    return;
  }
  std::lock_guard<std::mutex> g(harvestMu_);
  // stopMonitoring may have emptied harvest_ while the update ran; then the chain ends here.
  // Otherwise the next harvest is due in 20 seconds.
  if (harvest_.load() != nullptr) scheduleHarvest(20000);
  tp(74);
}

void HostRcp::startMonitoring(int id, unsigned) {
  if (id != kConfigChanged) return;
  std::lock_guard<std::mutex> g(harvestMu_);
  // A non-null handle means that a chain is already running, so a repeated start does not make a
  // second one. The first harvest comes after 5 ms.
  if (harvest_.load() == nullptr) scheduleHarvest(5);
}

void HostRcp::stopMonitoring(int id) {
  if (id != kConfigChanged) return;
  void* h;
  {
    std::lock_guard<std::mutex> g(harvestMu_);
    // The handle is taken under the lock but removed after the lock is released, so a callback
    // that needs harvestMu_ is not held up by the removal.
    h = harvest_.exchange(nullptr);
  }
  if (h)
    if (RMSchedule* s = host()->shell()->hostScheduler()) s->removeOperation(h);
}

void HostRcp::getAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n) {
  bool refresh = false;
  for (unsigned i = 0; i < n; ++i) {
    tp(31, uint32_t(ids[i]));
    // These three can change while the daemon runs and are refreshed before they are read. The
    // texts of the system and the distribution come from the last full update.
    refresh |= ids[i] == kName || ids[i] == kNumProcessors || ids[i] == kRealMemSize;
  }
  if (refresh) {
    try {
      updateConfig(0);
    } catch (const std::exception& e) {
      cu_error_t* err = RMMapExceptionToError(e);
      // When the refresh fails, every requested id gets an error: an id out of range its own, the
      // others the shared one, even if they needed no refresh.
      for (unsigned i = 0; i < n; ++i) {
        if (ids[i] < 0 || ids[i] >= kPersResCount) {
          cu_error_t* bad = hostError(RM_ERR_BAD_ATTR, nullptr, nullptr);
          response->addError(ids[i], bad);
          cu_rel_error_1(bad);
        } else {
          response->addError(ids[i], err);
        }
      }
      cu_rel_error_1(err);
      response->done();
      return;
    }
  }
  RMRcp::getAttributeValues(response, ids, n);
}

void HostRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response) {
  if (pTrace && pTrace->isOn(1)) {
    std::vector<uint32_t> v(ids, ids + n);
    tr_record_values_32_v_1("_HOD", 85, v.data(), v.size());
  }
  // One set of groups serves the whole call, so attributes of the same group come from the same
  // fetch.
  Groups g;
  bool met[kDynResCount] = {};
  bool cpu_done = false;
  std::vector<rm_attribute_value> out;
  qk_array_t* load = nullptr;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    // The range checks must come first, since id indexes met. Duplicates and attributes that are
    // not monitored are dropped without an entry.
    if (id < 0 || id >= kDynResCount || met[id] || !testMonitoringFlag(id)) continue;
    met[id] = true;
    bool groups_ok = true;
    for (int gr = 0; gr < MT_NUM_DATAGROUPS; ++gr)
      if (dataPerAttr[id] & (1u << gr)) groups_ok &= g.fetch(gr);
    // A value never comes from a group whose fetch failed: such an attribute gets no entry.
    if (!groups_ok) continue;
    rm_attribute_value e{id, dynResAttrs[id].dataType, {}};
    switch (id) {
      case kConfigChanged:
        e.rm_value.val_uint32 = configChanged_.exchange(0);
        break;
      case kTotalPgSpSize:
        e.rm_value.val_int64 = mt_get_total_swap(g.buf);
        break;
      case kTotalPgSpFree:
        e.rm_value.val_int64 = mt_get_free_swap(g.buf);
        break;
      case kPctTotalPgSpUsed:
      case kPctTotalPgSpFree: {
        // With a total of 8000 and 6000 free, used is 25 and free is 75. Without swap they are 0
        // and 100.
        int64_t total = mt_get_total_swap(g.buf), free = mt_get_free_swap(g.buf);
        // No swap at all: nothing of it is used.
        double used = total > 0 ? double(total - free) * 100.0 / double(total) : 0.0;
        e.rm_value.val_float64 = id == kPctTotalPgSpUsed ? used : 100.0 - used;
        break;
      }
      case kPctTotalTimeIdle:
      case kPctTotalTimeWait:
      case kPctTotalTimeUser:
      case kPctTotalTimeKernel: {
        // The sample is taken once per call. A second update from the same data would find all
        // deltas zero and report 100 percent idle.
        if (!cpu_done) {
          mt_cpu_times t{};
          mt_get_total_cputimes(g.buf, &t);
          computeCpuSum(&t);
          cpu_done = true;
        }
        e.rm_value.val_float64 = id == kPctTotalTimeIdle   ? cpu_.idle
                                 : id == kPctTotalTimeWait ? cpu_.wait
                                 : id == kPctTotalTimeUser ? cpu_.user
                                                           : cpu_.kernel;
        break;
      }
      case kPctRealMemFree: {
        int64_t total = mt_get_total_pages(g.buf);
        // The conversion drops the fraction: 1000 free pages of 3000 give 33.
        e.rm_value.val_int64 =
            total > 0 ? int64_t(double(mt_get_free_pages(g.buf)) * 100.0 / double(total)) : 0;
        break;
      }
      case kVMPgInRate:
        // The page attributes go out as running totals; no division by time is done here.
        e.rm_value.val_int64 = mt_get_pagein_count(g.buf);
        break;
      case kVMPgOutRate:
        e.rm_value.val_int64 = mt_get_pageout_count(g.buf);
        break;
      case kVMPgSpInRate:
        e.rm_value.val_int64 = mt_get_pgsp_pagein_count(g.buf);
        break;
      case kVMPgSpOutRate:
        e.rm_value.val_int64 = mt_get_pgsp_pageout_count(g.buf);
        break;
      case kLoadAverage: {
        if (load == nullptr) load = cu_new_array_1(QK_FLOAT64_ARRAY, 3);
        // If the array cannot be allocated, the attribute gets no entry and the others go on.
        if (load == nullptr) continue;
        load->elements[0].val_float64 = mt_get_load_avg_1(g.buf);
        load->elements[1].val_float64 = mt_get_load_avg_5(g.buf);
        load->elements[2].val_float64 = mt_get_load_avg_15(g.buf);
        e.rm_value.ptr_array = load;
        break;
      }
      case kNumUsers:
        e.rm_value.val_uint32 = mt_get_num_users(g.buf);
        break;
      case kUpTime:
        e.rm_value.val_int64 = int64_t(time(nullptr)) - host()->getBootTime();
        break;
      case kActiveMgtScopes: {
        uint32_t bits = host()->shell()->activeScopes();
        // The lowest bit is always set, and the two scope bits move up by one: 0 gives 1, and 3
        // gives 7.
        e.rm_value.val_uint32 = 1 | ((bits & 1) ? 2 : 0) | ((bits & 2) ? 4 : 0);
        break;
      }
      default:
        continue;  // attributes of the other variety have no value here
    }
    out.push_back(e);
  }
  if (!out.empty()) {
    // A null response, as updateConfig passes, turns the values into a notification instead of an
    // answer.
    if (response)
      response->addValues(out.data(), unsigned(out.size()));
    else
      notifyDynamicResourceAttrsModified(out.data(), unsigned(out.size()));
  }
  // Freed only after delivery, because the entry in out holds this same pointer.
  if (load) {
    qk_value_t v;
    v.ptr_array = load;
    cu_free_value_1(QK_FLOAT64_ARRAY, &v);
  }
  tp(86);
}

// Does not return null: a failure in the constructor reaches the caller as an exception.
RMRccp* initHost(char* className, rm_object_type type, RMRmcp* rmcp, HostShell* shell) {
  return new HostRccp(className, type, rmcp, shell);
}

}  // namespace hr_host
