// The class control point of ZOV.FileSystem and its harvest.
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "rm/fs/cp/fs_rm.h"
#include "rm/fs/cp/fsrm_msgtbl.h"

namespace fsrm {

using namespace talm_rmf;

namespace {

// Keeps the registry's rows for file systems in step with the partitions found on the node. The
// constructor opens the tables, makes a control point for each stored row that has a handle and
// runs the first harvest. A harvest matches rows and partitions by device, then adds, deletes and
// updates, and reports the state attributes. Harvests come from the constructor, the schedule and
// refreshConfig, and harvestMu_ lets one run at a time. The schedule and the monitor must end
// before the control points and tables they may use.
constexpr const char* kClassTable = "/ZOV/FileSystem/Class";
constexpr const char* kResourceTable = "/ZOV/FileSystem/Resources";

// The class's errors: ids of class attributes that do not exist are the framework's 0x10006;
// an attribute named twice has the manager's own message; the rest the framework's texts.
cu_error_t* classError(uint32_t id, const char* attrName, void*) {
  switch (id) {
    case RM_ERR_BAD_ATTR:
      return pkg_common_error(RM_ERR_BAD_ATTR_CLASS, "FileSystemRccp");
    case RM_ERR_TWICE:
      return pkg_error(RM_ERR_TWICE, FSRM_TWICE, "FileSystemRccp", attrName);
    default:
      return nullptr;
  }
}

// Ends the life of what getRowValues put in the columns, so callers first copy whatever they keep,
// as getTableList does into strings.
void free_cols(RMColumn* cols, unsigned n) {
  for (unsigned i = 0; i < n; ++i) cu_free_value_1(cols[i].type, &cols[i].value);
}

// Lets a null column be compared as an empty text. The pointer belongs to the column and dies with
// free_cols.
const char* text_of(const RMColumn& c) {
  return c.type == QK_CHAR_PTR && c.value.ptr_char ? c.value.ptr_char : "";
}

// Releases one error at the end of the scope, on early exits too. A copy would release the same
// error twice.
struct Release {
  cu_error_t* e;
  ~Release() { cu_rel_error_1(e); }
};

// Null means there is nothing to report, and the constructor then traces nothing for that
// direction.
const char* convStatusText(int rc) {
  switch (rc) {
    case 15:
      return "Iconv - required memory could not be allocated";
    case 16:
      return "Iconv - some system resource is not available";
    case 17:
      return "Iconv - invalid arguments ere specified";
    case 18:
      return "Iconv - conversion between system codeset and UTF-8 is not supported";
    default:
      return nullptr;
  }
}

}  // namespace

FileSystemRccp::FileSystemRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  setAttributeTables(persClassAttrs, 1, persResAttrs, kPersResCount, dynClassAttrs, kDynClassCount,
                     dynResAttrs, kDynResCount);
  setErrorMaker(&classError, nullptr);
  for (int rc : {cs_.toUtf8Status(), cs_.toSysStatus()})
    if (const char* why = convStatusText(rc)) trace(0, "%s", why);
  RMTree* tree = rmcp->getTree();
  bool mounted = false;
  // A constructor that throws gets no destructor call, so the handler below has to undo by hand
  // what was built so far.
  try {
    if (tree == nullptr)
      throw RMOperError("FileSystemRccp::FileSystemRccp", __LINE__, __FILE__, "getTree", ENOENT);
    tree->mountTree();
    mounted = true;
    classTable_ = RMCreateClassTable(tree, kClassTable, persClassAttrs, 1, "Variety");
    // In a peer domain the tree is shared: each node sees only its own file systems.
    std::string filter;
    if (std::strcmp(rmcp->getClusterName(), "IW") != 0) {
      char sel[64];
      // Node id 0x1a2b gives NodeIDs==0x0000000000001a2b. The text is 27 characters long for any
      // id, well inside the buffer.
      std::snprintf(sel, sizeof sel, "NodeIDs==0x%016llx",
                    static_cast<unsigned long long>(rmcp->getNodeId()));
      filter = sel;
    }
    resourceTable_ =
        RMCreateResourceTable(tree, kResourceTable, persResAttrs, kPersResCount, "ResourceHandle",
                              filter.empty() ? nullptr : filter.c_str(), 1);
    setResourceTable(resourceTable_);
    tree->unmountTree();
    mounted = false;

    unsigned rows = resourceTable_->select();
    for (unsigned r = 0; r < rows; ++r) {
      RMColumn c[3] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                       {"ManualMode", QK_UINT32, {}},
                       {"Variety", QK_UINT32, {}}};
      resourceTable_->getRowValues(r, c, 3);
      // The pointer is not kept here; later code reaches the control point through findRcpByHandle
      // or enumerateRcps. It has to be made before free_cols, because the handle passed in lies in
      // the column.
      if (c[0].value.ptr_rsrc_handle)
        new FileSystemRcp(c[0].value.ptr_rsrc_handle, this, c[2].value.val_uint32,
                          c[1].value.val_uint32);
      free_cols(c, 3);
    }
    resourceTable_->freeSelection();
    monitor_ = new RMMonitor();
    schedule_ = new RMSchedule();
  } catch (...) {
    // The failure may have come in the middle of the row loop, with the selection still open.
    if (resourceTable_) resourceTable_->freeSelection();
    delete schedule_;
    schedule_ = nullptr;
    delete monitor_;
    monitor_ = nullptr;
    // The base class must let go of the table before it is closed below.
    setResourceTable(nullptr);
    if (tree) {
      // The tree is unmounted here only if the failure fell between mounting and the normal
      // unmounting.
      if (mounted) tree->unmountTree();
      tree->closeTable(classTable_);
      tree->closeTable(resourceTable_);
    }
    classTable_ = nullptr;
    resourceTable_ = nullptr;
    throw;
  }
  // Runs last because it needs the tables, the loaded control points and schedule_, where it
  // queues the next harvest.
  harvest(1);
}

FileSystemRccp::~FileSystemRccp() {
  // The daily harvest and the sampling end before the resources and the tables go.
  delete schedule_;
  schedule_ = nullptr;
  delete monitor_;
  monitor_ = nullptr;
  // The handles are copied out first so that no control point is deleted while enumerateRcps is
  // still walking them. Each is then looked up again by its handle.
  std::vector<qk_resource_handle_t> handles;
  enumerateRcps(
      [](RMRcp* r, void* out) {
        static_cast<std::vector<qk_resource_handle_t>*>(out)->push_back(*r->getResourceHandle());
        return 1;
      },
      &handles);
  for (const auto& h : handles)
    if (RMRcp* r = findRcpByHandle(&h)) r->deleteRcp();
  setResourceTable(nullptr);
  if (RMTree* tree = getRmcp()->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
}

void FileSystemRccp::refreshConfig(RMSimpleResponse* response) {
  // Flag 0 queues no further harvest. With 1, each refresh would start another chain of daily
  // harvests beside the running one.
  harvest(0);
  response->respond(nullptr);
}

void FileSystemRccp::coordinatorElected(RMSimpleResponse* response) { response->respond(nullptr); }

void FileSystemRccp::setClassAttributeValues(RMAttributeIdResponse* response,
                                             rm_attribute_value* values, unsigned n) {
  // Variety, the only class attribute, is read-only: each time it is named.
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    // Each value named gets its own result, repeated ids included, and done() closes the response
    // once after them all.
    Release e{id == 0 ? pkg_common_error(RM_ERR_READ_ONLY, "setClassAttributeValues", "Variety")
                      : pkg_common_error(RM_ERR_BAD_ATTR_CLASS, "setClassAttributeValues")};
    response->addResult(id, e.e);
  }
  response->done();
}

// The schedule calls a plain function with a pointer, which is the control point itself. Passing 1
// makes each scheduled harvest queue its successor.
void FileSystemRccp::stubHarvest(void* rccp) { static_cast<FileSystemRccp*>(rccp)->harvest(1); }

// Returns copies, so the selection is already freed when harvest changes the table. Read errors
// pass through to harvest, which catches them.
std::vector<FileSystemRccp::Row> FileSystemRccp::getTableList() {
  std::vector<Row> out;
  unsigned n = resourceTable_->select();
  for (unsigned r = 0; r < n; ++r) {
    RMColumn c[3] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                     {"Name", QK_CHAR_PTR, {}},
                     {"Dev", QK_CHAR_PTR, {}}};
    resourceTable_->getRowValues(r, c, 3);
    Row row{};
    if (c[0].value.ptr_rsrc_handle) row.handle = *c[0].value.ptr_rsrc_handle;
    row.name = text_of(c[1]);
    row.dev = text_of(c[2]);
    free_cols(c, 3);
    out.push_back(std::move(row));
  }
  resourceTable_->freeSelection();
  trace(1, "Number of file systems in registry table=%d", int(out.size()));
  return out;
}

int FileSystemRccp::harvest(int flag) {
  // The mutex is not recursive: nothing called from here on may call harvest on the same thread.
  std::lock_guard<std::mutex> g(harvestMu_);
  std::vector<Row> rows;
  std::vector<Partition> parts;
  try {
    rows = getTableList();
  } catch (const std::exception& e) {
    trace(0, "harvest: the registry table cannot be read: %s", e.what());
    // Going on with an empty row list would make each partition look new and add it a second time.
    return kFsCannotOpen;
  }
  // In the same way, an empty partition list would mark each stored row for deletion, so a failed
  // listing ends the harvest before the comparison.
  if (getPartitions(parts, cs_) != kFsOk) return kFsCannotOpen;

  // Compare.
  std::vector<const Partition*> adds;
  std::vector<qk_resource_handle_t> removes;
  // With partitions sda1 and sdb1 and rows for sda1 and sdc1, sda1 is matched on both sides, sdb1
  // is added and the row of sdc1 is deleted. Two rows with the same device both count as matched.
  for (Partition& p : parts)
    for (Row& r : rows)
      if (r.dev == p.devUtf8) r.matched = p.matched = true;
  for (const Partition& p : parts)
    if (!p.matched) {
      adds.push_back(&p);
      trace(1, "New resource \"%s\" found.", p.devUtf8.c_str());
    }
  for (const Row& r : rows)
    if (!r.matched) {
      removes.push_back(r.handle);
      trace(1, "Resource \"%s\" to be deleted.", r.name.c_str());
    }
  trace(1, "numOfAdd=%d, numOfDelete=%d", int(adds.size()), int(removes.size()));

  // Add: a description that fails ends the additions of this harvest.
  std::set<std::string> addedDevs;
  for (const Partition* p : adds) {
    Description d;
    // Partitions left out by the break still have no row, so the next harvest finds them as new
    // again.
    if (findLinuxAttrs(p->devSys, p->devUtf8, cs_, d) != kFsOk) break;
    ValueList v;
    // Sizes are asked for here, so the new row of an unmounted file system starts with zeros in
    // Size and BlockSize.
    descriptionValues(d, true, v);
    addResources(v);
    // The update pass below skips these devices, whose values were gathered a moment ago.
    addedDevs.insert(p->devUtf8);
  }
  if (!removes.empty()) deleteResources(removes);

  // Bring every other row in line with what its file system says now.
  struct Stored {
    qk_resource_handle_t handle;
    RMColumn cols[kPersResCount];
  };
  std::vector<std::unique_ptr<Stored>> stored;
  try {
    unsigned n = resourceTable_->select();
    for (unsigned r = 0; r < n; ++r) {
      auto s = std::make_unique<Stored>();
      for (int i = 0; i < kPersResCount; ++i)
        s->cols[i] = {persResAttrs[i].name, persResAttrs[i].dataType, {}};
      resourceTable_->getRowValues(r, s->cols, kPersResCount);
      if (s->cols[kResourceHandle].value.ptr_rsrc_handle)
        s->handle = *s->cols[kResourceHandle].value.ptr_rsrc_handle;
      stored.push_back(std::move(s));
    }
    resourceTable_->freeSelection();
  } catch (const std::exception& e) {
    // Rows read before the failure are still compared and freed below.
    resourceTable_->freeSelection();
    trace(0, "harvest: the registry table cannot be read: %s", e.what());
  }
  for (auto& s : stored) {
    std::string dev = text_of(s->cols[kDev]);
    if (!addedDevs.count(dev)) {
      const Partition* p = nullptr;
      for (const Partition& q : parts)
        if (q.devUtf8 == dev) p = &q;
      Description d;
      // A row whose device is not among the partitions, or whose facts cannot be gathered, is left
      // as it stands.
      if (p && findLinuxAttrs(p->devSys, p->devUtf8, cs_, d) == kFsOk) {
        ValueList gathered, changes;
        // Only the first harvest writes zero sizes for unmounted file systems; later ones leave
        // the last known sizes alone.
        descriptionValues(d, firstHarvest_, gathered);
        if (unsigned count = updatePra(s->cols, gathered, changes)) {
          trace(1, "Resource \"%s\", \"%s\" had %d changes in pers attr", text_of(s->cols[kName]),
                dev.c_str(), int(count));
          if (auto* rcp = static_cast<FileSystemRcp*>(findRcpByHandle(&s->handle)))
            rcp->setPraValues(changes.data(), changes.size());
        }
      }
    }
    free_cols(s->cols, kPersResCount);
  }

  // The state attributes: only the monitored ones are sent, OpState only when it changed.
  enumerateRcps(
      [](RMRcp* r, void*) {
        int ids[2] = {kConfigChanged, kOpState};
        r->reportDynAttributeValues(ids, 2, nullptr);
        return 1;
      },
      nullptr);
  // A harvest that returned early does not get here, so the next one still counts as the first.
  firstHarvest_ = false;
  if (flag == 1 && schedule_) {
    // The operation is queued for one moment, not as a repeating one; the chain lives on because
    // stubHarvest passes 1 again.
    timespec due = RMSchedule::timeFromNow(kHarvestPeriodSeconds * 1000);
    schedule_->addOperation("Harvest", &FileSystemRccp::stubHarvest, this, &due);
  }
  return kFsOk;
}

// Collects in changes the gathered values that differ from the stored columns and returns their
// number. The stored array must be indexed by attribute id, as harvest fills it. Handle and
// NodeIDs are passed over, since they identify the row and its node rather than describe the file
// system.
unsigned FileSystemRccp::updatePra(const RMColumn* stored, const ValueList& gathered,
                                   ValueList& changes) {
  std::set<int> done;
  for (const rm_attribute_value& g : gathered.values()) {
    int id = g.rm_attribute_id;
    if (id < 0 || id >= kPersResCount || id == kResourceHandle || id == kNodeIDs || done.count(id))
      continue;
    const RMColumn& s = stored[id];
    bool change = false;
    switch (g.rm_data_type) {
      case QK_CHAR_PTR: {
        const char* now = g.rm_value.ptr_char ? g.rm_value.ptr_char : "";
        const char* was = text_of(s);
        // A file system known as /data that loses its mount point gathers empty texts: Name and
        // MountPoint stay /data, while a stored MountDir of /data is replaced by the empty text.
        if (id == kName || id == kMountPoint || id == kDev)
          change = *now && std::strcmp(now, was) != 0;  // only a text that is there replaces
        else
          change = std::strcmp(now, was) != 0;
        if (change) changes.addText(id, now);
        break;
      }
      case QK_UINT64:
        change = g.rm_value.val_uint64 != s.value.val_uint64;
        if (change) changes.addU64(id, g.rm_value.val_uint64);
        break;
      case QK_INT32:
        change = g.rm_value.val_int32 != s.value.val_int32;
        if (change) changes.addI32(id, g.rm_value.val_int32);
        break;
      // Takes the 32-bit unsigned attributes; the handle and array types were passed over above.
      default:
        change = g.rm_value.val_uint32 != s.value.val_uint32;
        if (change) changes.addU32(id, g.rm_value.val_uint32);
        break;
    }
    if (change) done.insert(id);
  }
  trace(1, "numOfNotify=%d", int(changes.size()));
  return changes.size();
}

// Checks the whole list before it creates anything, so a refused list needs no undoing. A refusal
// reaches the trace through pkg_error and not the caller, which gets no result.
void FileSystemRccp::addResources(ValueList& values) {
  std::set<int> met;
  uint32_t variety = 1;
  std::string mountPoint, vfs, dev;
  for (const rm_attribute_value& v : values.values()) {
    int id = v.rm_attribute_id;
    cu_error_t* e = nullptr;
    // The range test must come first, as the tests after it use id as an index into persResAttrs.
    if (id < 0 || id >= kPersResCount)
      e = pkg_error(RM_ERR_BAD_ATTR, FSRM_BAD_ATTR, "addResources");
    else if (met.count(id))
      e = pkg_error(RM_ERR_BAD_ATTR, FSRM_TWICE, "addResources", persResAttrs[id].name);
    else if (v.rm_data_type != persResAttrs[id].dataType)
      e = pkg_error(RM_ERR_BAD_TYPE, FSRM_WRONG_TYPE, "addResources", persResAttrs[id].name);
    if (e) {
      cu_rel_error_1(e);
      return;
    }
    met.insert(id);
    const char* t = v.rm_data_type == QK_CHAR_PTR && v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
    // The type test above has already shown which member of the union is in use.
    if (id == kVariety) variety = v.rm_value.val_uint32;
    if (id == kMountPoint) mountPoint = t;
    if (id == kVfs) vfs = t;
    if (id == kDev) dev = t;
  }
  for (int id = 0; id < kPersResCount; ++id)
    if (RMTestBit(FileSystemReqdAttrList, id) && !met.count(id)) {
      cu_rel_error_1(
          pkg_error(RM_ERR_REQUIRED, FSRM_REQUIRED, "addResources", persResAttrs[id].name));
      return;
    }
  // A row needs its node id: in a peer domain the constructor's filter selects rows by NodeIDs,
  // and one without this node's id would not be seen here.
  bool addNodes = !met.count(kNodeIDs);
  FileSystemRcp* rcp = nullptr;
  qk_array_t* nodes = nullptr;
  try {
    qk_resource_handle_t h;
    int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &h);
    if (rc != 0)
      throw RMOperError("FileSystemRccp::addResources", __LINE__, __FILE__, "makeResourceHandles",
                        rc);
    // The control point comes before the row. If addRow throws, the handler deletes it again, so
    // none is left without a row.
    rcp = new FileSystemRcp(&h, this, variety, 0);
    std::vector<RMColumn> cols;
    qk_value_t hv{};
    // The columns borrow their data from h, values and nodes, which therefore must all outlive
    // addRow.
    hv.ptr_rsrc_handle = &h;
    cols.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
    for (const rm_attribute_value& v : values.values())
      cols.push_back({persResAttrs[v.rm_attribute_id].name, v.rm_data_type, v.rm_value});
    if (addNodes) {
      nodes = RMMakeArrayImm(QK_UINT64_ARRAY, getRmcp()->getNodeId());
      qk_value_t nv{};
      nv.ptr_array = nodes;
      cols.push_back({"NodeIDs", QK_UINT64_ARRAY, nv});
    }
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
    rcp->saveMountInfo(dev, mountPoint, vfs);
    added_++;
    // The index of ResourceDefined in dynClassAttrs.
    int defined = 0;
    reportDynAttributeValues(&defined, 1, nullptr);
  } catch (const std::exception& ex) {
    if (rcp) rcp->deleteRcp();
    Release e{RMMapExceptionToError(ex)};
    if (pTrace && pTrace->isOn(0))
      pTrace->recordError(uint32_t(-1), "addResources", __LINE__, __FILE__, e.e);
  }
  // Stands after the handler so that the array is freed on success and on failure alike.
  if (nodes) {
    qk_value_t nv{};
    nv.ptr_array = nodes;
    cu_free_value_1(QK_UINT64_ARRAY, &nv);
  }
}

void FileSystemRccp::deleteResources(const std::vector<qk_resource_handle_t>& handles) {
  // With three handles or fewer the batch of 16 is never filled and the notice goes out after the
  // loop. With five, it goes out inside the loop if all five are bound, and after it if only four
  // are.
  const size_t batch = handles.size() > 3 ? handles.size() : 16;
  std::vector<qk_resource_handle_t> gone;
  unsigned removed = 0;
  for (const qk_resource_handle_t& h : handles) {
    RMRcp* rcp = findRcpByHandle(&h);
    if (rcp == nullptr) {
      cu_rel_error_1(pkg_error(RM_ERR_BAD_HANDLE, FSRM_NO_HANDLE, "deleteResources"));
      // A handle with no control point is traced and skipped; the remaining ones are still
      // deleted.
      continue;
    }
    try {
      resourceTable_->deleteRows("ResourceHandle == $RH", &h);
      // The binding must be asked for before deleteRcp, after which rcp may not be used.
      if (rcp->isBoundTo()) gone.push_back(h);
      rcp->deleteRcp();
      removed++;
      removed_++;
    } catch (const std::exception& ex) {
      Release e{RMMapExceptionToError(ex)};
      if (pTrace && pTrace->isOn(0))
        pTrace->recordError(uint32_t(-1), "deleteResources", __LINE__, __FILE__, e.e);
      continue;
    }
    if (gone.size() == batch) {
      notifyResourcesUndefined(gone.data(), unsigned(gone.size()));
      gone.clear();
    }
  }
  if (removed) {
    // The index of ResourceUndefined in dynClassAttrs, reported once however many resources went.
    int undefined = 1;
    reportDynAttributeValues(&undefined, 1, nullptr);
  }
  if (!gone.empty()) notifyResourcesUndefined(gone.data(), unsigned(gone.size()));
}

RMRccp* initFileSystem(char* className, rm_object_type type, RMRmcp* rmcp) {
  // Comes before the constructor so that the environment's locale is in force when the codeset
  // converter cs_ is built.
  setlocale(LC_ALL, "");
  return new FileSystemRccp(className, type, rmcp);
}

}  // namespace fsrm
