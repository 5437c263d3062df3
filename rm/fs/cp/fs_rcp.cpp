// The resource control point of ZOV.FileSystem: mount, unmount, state, usage and the refusal of
// every change.
#include <cerrno>
#include <cstring>
#include <set>

#include "rm/fs/cp/fs_rm.h"
#include "rm/fs/cp/fsrm_msgtbl.h"

namespace fsrm {

using namespace talm_rmf;

namespace {

// Answers attribute, monitoring and state requests for one file-system resource, with its row in
// the resource table as the source of persistent values. Each attribute request checks ids one by
// one, adds errors or results to the response and ends with done(). Online, offline and reset
// respond first, then mount or unmount, and tell the outcome through OpState.
// reportDynAttributeValues is where the dynamic values are gathered, whether for a query or a
// notification. The mutex mu_ guards the kept mount texts and states and is not recursive, so it
// must be released before a report is made.
struct Release {
  cu_error_t* e;
  // Releasing in the destructor lets a loop body use continue after building an error package,
  // with the package freed on that path too.
  ~Release() { cu_rel_error_1(e); }
};

// The mask holds one bit per variety: variety 6 is accepted when bit 6 (0x40) is set. The test
// against 32 comes first because shifting a 32-bit value by 32 or more is undefined.
bool in_variety(uint32_t mask, unsigned variety) { return variety < 32 && (mask >> variety) & 1; }

// A column of another type or with a null text gives an empty string, so callers can build
// std::string values without checking the pointer.
std::string text_of(const RMColumn& c) {
  return c.type == QK_CHAR_PTR && c.value.ptr_char ? c.value.ptr_char : "";
}

// The error of a failed mount or unmount, or null for an error number without a message.
cu_error_t* mountError(int err, bool mounting, const char* function) {
  // ENOTDIR and EROFS have a message only when mounting; for an unmount they give null like an
  // unlisted number, and the caller then traces its "may be ... already" line.
  switch (err) {
    case ENOENT:
      return pkg_error(FS_E_ENOENT, FSRM_ENOENT, function);
    case EBUSY:
      return pkg_error(FS_E_EBUSY, FSRM_EBUSY, function);
    case ENOTDIR:
      return mounting ? pkg_error(FS_E_ENOTDIR, FSRM_ENOTDIR, function) : nullptr;
    case EINVAL:
      return pkg_error(FS_E_EINVAL, FSRM_EINVAL, function);
    case EROFS:
      return mounting ? pkg_error(FS_E_EROFS, FSRM_EROFS, function) : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

FileSystemRcp::FileSystemRcp(const qk_resource_handle_t* handle, FileSystemRccp* rccp,
                             unsigned variety, uint32_t manualMode)
    : RMRcp(handle, rccp, variety), manualMode_(manualMode) {}

FileSystemRcp::~FileSystemRcp() = default;

// The range is tested before the variety because the id indexes persResAttrs. The caller picks the
// code for an id out of range: the get, set and harvest paths pass RM_ERR_BAD_ATTR_CLASS, the
// notification requests RM_ERR_BAD_ATTR. For example, 32 equals kPersResCount and gives badIdCode,
// while an id in the table without this resource's variety bit gives RM_ERR_VARIETY.
uint32_t FileSystemRcp::checkPersId(int id, uint32_t badIdCode) {
  if (id < 0 || id >= kPersResCount) return badIdCode;
  if (!in_variety(persResAttrs[id].varieties, getResourceVariety())) return RM_ERR_VARIETY;
  return 0;
}

// ---- mount information --------------------------------------------------------------------------

void FileSystemRcp::saveMountInfo(const std::string& device, const std::string& mountPoint,
                                  const std::string& vfs) {
  // The system-code-set forms are what mounting and unmounting use. When a text cannot be
  // converted, the form kept earlier stays, and the unconverted text is taken only if nothing was
  // kept yet.
  const CodeSets& cs = fs()->codeSets();
  std::lock_guard<std::mutex> g(mu_);
  devUtf8_ = device;
  std::string out;
  if (cs.utf8ToSys(device, out) == 0)
    devSys_ = out;
  else if (devSys_.empty())
    devSys_ = device;
  if (cs.utf8ToSys(mountPoint, out) == 0)
    mountPointSys_ = out;
  else if (mountPointSys_.empty())
    mountPointSys_ = mountPoint;
  vfs_ = vfs;
}

// Refreshes the kept mount texts from the resource's row. A failed table read throws out of here
// before saveMountInfo, so the earlier texts stay and the callers go on with them.
void FileSystemRcp::getMountInfo() {
  RMColumn c[3] = {
      {"Dev", QK_CHAR_PTR, {}}, {"MountPoint", QK_CHAR_PTR, {}}, {"Vfs", QK_CHAR_PTR, {}}};
  fs()->getResourceTable()->getValuesByKey(getResourceHandle(), c, 3);
  // The texts are copied into strings first, since the next line frees the column values they come
  // from.
  std::string dev = text_of(c[0]), mp = text_of(c[1]), vfs = text_of(c[2]);
  for (auto& x : c) cu_free_value_1(x.type, &x.value);
  saveMountInfo(dev, mp, vfs);
}

// ---- attribute requests -------------------------------------------------------------------------

void FileSystemRcp::getAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n) {
  std::vector<int> asked;
  std::vector<RMColumn> cols;
  // colOf maps an attribute id to its column, or -1 while it has none, so a repeated id is read
  // once but answered each time. Ids 7, 5, 7 give asked = {7, 5, 7} and two columns, Dev at 0 and
  // MountPoint at 1.
  std::vector<int> colOf(kPersResCount, -1);
  for (unsigned i = 0; i < n; ++i) {
    if (uint32_t code = checkPersId(ids[i], RM_ERR_BAD_ATTR_CLASS)) {
      Release e{pkg_common_error(code, "FileSystemRcp::getAttributeValues")};
      response->addError(ids[i], e.e);
      continue;
    }
    asked.push_back(ids[i]);
    if (colOf[ids[i]] < 0) {
      colOf[ids[i]] = int(cols.size());
      cols.push_back({persResAttrs[ids[i]].name, persResAttrs[ids[i]].dataType, {}});
    }
  }
  if (!cols.empty()) {
    try {
      fs()->getResourceTable()->getValuesByKey(getResourceHandle(), cols.data(),
                                               unsigned(cols.size()));
      for (int id : asked) {
        const RMColumn& c = cols[size_t(colOf[id])];
        rm_attribute_value v{id, c.type, c.value};
        response->addValues(&v, 1);
      }
      // The rows' values are freed only after the loop, because v shares their pointers and one
      // column may serve several answers.
      for (auto& c : cols) cu_free_value_1(c.type, &c.value);
    } catch (const std::exception& ex) {
      // One failed read concerns all the columns, so each id that passed the check gets the same
      // error.
      Release e{RMMapExceptionToError(ex)};
      for (int id : asked) response->addError(id, e.e);
    }
  }
  response->done();
}

void FileSystemRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                       unsigned n) {
  // Every attribute is the harvest's to keep: nothing is ever written for a client.
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    uint32_t code = checkPersId(id, RM_ERR_BAD_ATTR_CLASS);
    if (code == 0) code = RM_ERR_READ_ONLY;
    // The attribute's name is looked up only for RM_ERR_READ_ONLY, which is set only after
    // checkPersId accepted the id; indexing the table with a refused id could run outside it.
    Release e{pkg_common_error(code, "FileSystemRcp::setAttributeValues",
                               code == RM_ERR_READ_ONLY ? persResAttrs[id].name : nullptr)};
    response->addResult(id, e.e);
  }
  response->done();
}

void FileSystemRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                        int* ids, unsigned n) {
  // Holds the ids whose flag this request turned on. Only these have their present values
  // reported; an id already flagged, or repeated in the request, adds nothing to the response.
  std::vector<int> fresh;
  for (unsigned i = 0; i < n; ++i) {
    if (uint32_t code = checkPersId(ids[i], RM_ERR_BAD_ATTR)) {
      Release e{pkg_common_error(code, "enablePersResourceAttrsNotification")};
      response->addError(ids[i], e.e);
    } else if (!testNotificationFlag(ids[i])) {
      setNotificationFlag(ids[i]);
      fresh.push_back(ids[i]);
    }
  }
  if (!fresh.empty()) {
    try {
      reportPersAttributeValues(fresh.data(), unsigned(fresh.size()), response);
    } catch (const std::exception&) {
    }
  }
  response->done();
}

void FileSystemRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* response, int* ids,
                                                         unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (uint32_t code = checkPersId(ids[i], RM_ERR_BAD_ATTR)) {
      Release e{pkg_common_error(code, "disablePersResourceAttrsNotification")};
      response->addResult(ids[i], e.e);
      continue;
    }
    clearNotificationFlag(ids[i]);
    response->addResult(ids[i], nullptr);
  }
  response->done();
}

// ---- monitoring ---------------------------------------------------------------------------------

void FileSystemRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                                 rm_monitoring_data* data, unsigned n) {
  std::vector<int> started;
  for (unsigned i = 0; i < n; ++i) {
    int id = data[i].rm_attribute_id;
    uint32_t code = 0;
    if (id < 0 || id >= kDynResCount)
      code = RM_ERR_BAD_ATTR;
    else if (!in_variety(dynResAttrs[id].varieties, getResourceVariety()))
      code = RM_ERR_VARIETY;
    if (code) {
      Release e{pkg_common_error(code, "startMonitoringResourceAttrs")};
      response->addError(id, e.e);
      continue;
    }
    // The usage at the client's interval; the states once a minute whatever was asked.
    unsigned interval = dynResAttrs[id].variableType == RM_VT_QUANTITY
                            ? data[i].rm_reporting_interval
                            : kStateInterval;
    try {
      // The monitor takes the attribute before the flag is set, so a failure here leaves the id
      // unflagged and out of the first report.
      fs()->getMonitor()->addResourceAttribute(this, interval, id, 0);
    } catch (const std::exception& ex) {
      Release e{RMMapExceptionToError(ex)};
      response->addError(id, e.e);
      continue;
    }
    setMonitoringFlag(id);
    started.push_back(id);
  }
  // The flags must be set by now, because reportDynAttributeValues skips ids that are not
  // monitored. Passing the response makes it give the current OpState even when that has not
  // changed.
  if (!started.empty())
    reportDynAttributeValues(started.data(), unsigned(started.size()), response);
  response->done();
}

void FileSystemRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, int* ids,
                                                unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    uint32_t code = 0;
    if (id < 0 || id >= kDynResCount)
      code = RM_ERR_BAD_ATTR;
    else if (!in_variety(dynResAttrs[id].varieties, getResourceVariety()))
      code = RM_ERR_VARIETY;
    if (code) {
      Release e{pkg_common_error(code, "stopMonitoringResourceAttrs")};
      response->addResult(id, e.e);
      continue;
    }
    // Stopping an attribute that is not monitored is a success with nothing to do. If the monitor
    // fails to remove one, the flag stays set and the id gets the error instead.
    if (testMonitoringFlag(id)) {
      try {
        fs()->getMonitor()->removeResourceAttribute(this, id);
      } catch (const std::exception& ex) {
        Release e{RMMapExceptionToError(ex)};
        response->addResult(id, e.e);
        continue;
      }
      clearMonitoringFlag(id);
    }
    response->addResult(id, nullptr);
  }
  response->done();
}

// With a response the values answer a query; with null they go out as a notification, and OpState
// is then left out when unchanged. The caller must not hold mu_, which is taken below and kept
// until the values have been handed over.
void FileSystemRcp::reportDynAttributeValues(int* ids, unsigned n,
                                             RMAttributeValueResponse* response) {
  std::string dev, name;
  try {
    RMColumn c[2] = {{"Dev", QK_CHAR_PTR, {}}, {"Name", QK_CHAR_PTR, {}}};
    fs()->getResourceTable()->getValuesByKey(getResourceHandle(), c, 2);
    dev = text_of(c[0]);
    name = text_of(c[1]);
    for (auto& x : c) cu_free_value_1(x.type, &x.value);
  } catch (const std::exception& ex) {
    trace(0, "reportDynAttributeValues: the resource's row cannot be read: %s", ex.what());
    return;
  }
  const CodeSets& cs = fs()->codeSets();
  std::string dir;
  uint32_t derived = kOffline;
  Usage u;
  // The file system counts as online only when its mount directory is found and its usage can be
  // read. If either fails, the usage is reset, so a partly filled one is never reported.
  if (findMtDir(cs.toSys(dev), dir, &cs) == 0 && findLinuxStat(cs.toSys(dir), u))
    derived = kOnline;
  else
    u = Usage{};

  std::vector<rm_attribute_value> v;
  std::set<int> met;
  std::lock_guard<std::mutex> g(mu_);
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    // Skips ids out of range, repeated or not monitored without an error; the start request has
    // already answered the bad ones.
    if (id < 0 || id >= kDynResCount || met.count(id) || !testMonitoringFlag(id)) continue;
    met.insert(id);
    qk_value_t x{};
    switch (id) {
      case kOpState: {
        uint32_t report;
        // While an operation is pending, a state it has set and not yet reported wins over the
        // derived one. Otherwise a query gets the derived state, and a notification is made only
        // on a change: last = 2 with derived = 2 sends nothing, last = 5 with derived = 2 sends 2.
        if (pending_ && opState_ != lastState_)
          report = opState_;
        else if (response || derived != lastState_)
          report = derived;
        else
          continue;
        trace(1, "reportDynAttributeValues: \"%s\" states: last=%d, current=%d", name.c_str(),
              int(lastState_), int(report));
        lastState_ = report;
        x.val_uint32 = report;
        v.push_back({id, QK_UINT32, x});
        break;
      }
      case kPercentTotUsed:
        x.val_int32 = u.percentTotUsed;
        v.push_back({id, QK_INT32, x});
        break;
      case kPercentINodeUsed:
        x.val_int32 = u.percentINodeUsed;
        v.push_back({id, QK_INT32, x});
        break;
      case kConfigChanged:
        x.val_uint32 = configChanged_;
        // The change mark is given once: reporting it sets it back to 0.
        configChanged_ = 0;
        v.push_back({id, QK_UINT32, x});
        break;
    }
  }
  if (v.empty()) return;
  if (response)
    response->addValues(v.data(), unsigned(v.size()));
  else
    notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
}

void FileSystemRcp::reportOpState() {
  int id = kOpState;
  reportDynAttributeValues(&id, 1, nullptr);
}

// ---- harvest changes ----------------------------------------------------------------------------

void FileSystemRcp::setPraValues(rm_attribute_value* values, unsigned n) {
  std::vector<RMColumn> cols;
  std::vector<rm_attribute_value> notify;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    uint32_t code = checkPersId(id, RM_ERR_BAD_ATTR_CLASS);
    // The type must match the table's, as the value is written to the row under that type. A
    // refused value is dropped and the others are still written.
    if (code == 0 && values[i].rm_data_type != persResAttrs[id].dataType)
      code = RM_ERR_BAD_TYPE_COMMON;
    if (code) {
      cu_rel_error_1(pkg_common_error(code, "setPraValues"));
      continue;
    }
    cols.push_back({persResAttrs[id].name, values[i].rm_data_type, values[i].rm_value});
    if (testNotificationFlag(id)) notify.push_back(values[i]);
  }
  if (cols.empty()) return;
  try {
    // The row is written before anyone is notified, and a failed write returns without a
    // notification, so clients hear only of stored changes.
    fs()->getResourceTable()->setValuesByKey(getResourceHandle(), cols.data(),
                                             unsigned(cols.size()));
  } catch (const std::exception& ex) {
    trace(0, "setPraValues: %s", ex.what());
    return;
  }
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  // The mark is raised in a block of its own so that mu_ is free again when
  // reportDynAttributeValues takes it. The report clears the mark when it sends it; the clearing
  // afterwards also covers a report that returned early because the row could not be read.
  if (testMonitoringFlag(kConfigChanged)) {
    {
      std::lock_guard<std::mutex> g(mu_);
      configChanged_ = 1;
    }
    int id = kConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    std::lock_guard<std::mutex> g(mu_);
    configChanged_ = 0;
  }
}

// ---- online, offline, reset ---------------------------------------------------------------------

void FileSystemRcp::online(RMSimpleResponse* response, qk_structured_data_t*, const uint64_t*,
                           unsigned) {
  std::string dev, mp, vfs;
  {
    std::lock_guard<std::mutex> g(mu_);
    dev = devSys_, mp = mountPointSys_;
  }
  trace(1, "Device \"%s\" is requested to be mounted at \"%s\".", dev.c_str(), mp.c_str());
  // What follows reaches the client only through OpState.
  response->respond(nullptr);
  // Set before the first report: the device is not mounted yet, so without it the derived offline
  // state would be reported in place of kPendingOnline.
  pending_ = true;
  try {
    getMountInfo();
  } catch (const std::exception& ex) {
    trace(0, "online: the resource's row cannot be read: %s", ex.what());
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    opState_ = kPendingOnline;
    // Taken again because getMountInfo may have changed the texts. The copies let the mount run
    // without holding mu_.
    dev = devSys_, mp = mountPointSys_, vfs = vfs_;
  }
  reportOpState();
  int err = mountDevice(dev, mp, vfs);
  if (err == 0) {
    writeToMtab(dev);
    {
      std::lock_guard<std::mutex> g(mu_);
      opState_ = kOnline;
    }
    // Reported while pending_ is still set, so opState_ is what gets compared: last = 5 (pending
    // online), opState_ = 1, and 1 is sent.
    reportOpState();
    pending_ = false;
    trace(1, "Device \"%s\" is now mounted over \"%s\". ", dev.c_str(), mp.c_str());
    return;
  }
  cu_error_t* e = mountError(err, true, "FileSystemRcp::online");
  // Cleared before the report so that the state comes from the mount table. A failed mount goes 5
  // to 2; an attempt on a file system already mounted goes 5 to 1.
  pending_ = false;
  reportOpState();
  if (e) {
    trace(0, "Device \"%s\" online failed. The probable cause is shown above.", dev.c_str());
    cu_rel_error_1(e);
  } else {
    trace(0, "Device \"%s\" online failed. It may be online already.", dev.c_str());
  }
}

void FileSystemRcp::offline(RMSimpleResponse* response, qk_structured_data_t*, unsigned) {
  takeOffline(response, false);
}

void FileSystemRcp::reset(RMSimpleResponse* response, qk_structured_data_t*) {
  takeOffline(response, true);
}

// Offline and reset take the same steps; isReset only affects which line is traced on failure. As
// in online, the client has its answer before the unmount is tried.
void FileSystemRcp::takeOffline(RMSimpleResponse* response, bool isReset) {
  std::string dev, mp;
  bool known;
  {
    std::lock_guard<std::mutex> g(mu_);
    dev = devSys_, mp = mountPointSys_;
    // The row is read only when the device or the mount point is not kept yet; otherwise the
    // unmount uses the texts as they were last saved.
    known = !devSys_.empty() && !mountPointSys_.empty();
  }
  trace(1, "Device \"%s\" is requested to be unmounted.", dev.c_str());
  response->respond(nullptr);
  pending_ = true;
  if (!known) {
    try {
      getMountInfo();
    } catch (const std::exception& ex) {
      trace(0, "offline: the resource's row cannot be read: %s", ex.what());
    }
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    opState_ = kPendingOffline;
    dev = devSys_, mp = mountPointSys_;
  }
  reportOpState();
  int err = unmountDevice(dev, mp);
  if (err == 0) {
    removeFromMtab(dev);
    {
      std::lock_guard<std::mutex> g(mu_);
      opState_ = kOffline;
    }
    reportOpState();
    pending_ = false;
    trace(1, "Device \"%s\" is now unmounted.", dev.c_str());
    return;
  }
  cu_error_t* e = mountError(err, false, "FileSystemRcp::offline");
  // A busy file system is first reported as stuck online while pending_ is set, then as what the
  // mount table says once it is cleared. Monitored, the states run 6, 4, 1, so the last reported
  // state is online.
  if (err == EBUSY) {
    {
      std::lock_guard<std::mutex> g(mu_);
      opState_ = kStuckOnline;
    }
    reportOpState();
  }
  pending_ = false;
  reportOpState();
  if (e && !isReset)
    trace(0, "Device \"%s\" offline failed. The probable cause is shown above.", dev.c_str());
  else
    trace(0, "Device \"%s\" offline failed. It may be offline already.", dev.c_str());
  cu_rel_error_1(e);
}

}  // namespace fsrm
