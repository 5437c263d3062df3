// Class and resource control points: the registry of resource control points, the family of
// attribute operations every class shares, notifications and locks.
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_link.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

namespace {

// Owns one error package for a scope and releases it on every way out, an exception included.
// Responses get err.e on loan while the guard lives. Copying is deleted because two owners would
// release the same package.
struct Err {
  cu_error_t* e = nullptr;
  Err() = default;
  explicit Err(cu_error_t* x) : e(x) {}
  Err(const Err&) = delete;
  Err& operator=(const Err&) = delete;
  ~Err() { cu_rel_error_1(e); }
};

// An attribute id is the position of its row in the table: with 5 rows the ids 0 to 4 are valid.
// The table may be indexed with an id only after this test.
bool valid(int id, const std::vector<RMAttrInfo>& t) { return id >= 0 && size_t(id) < t.size(); }

// Variables of these two types are registered with an RMMonitor when monitoring starts. The others
// only get their flag set and the startMonitoring hook called.
bool sampled(uint32_t vt) { return vt == RM_VT_COUNTER || vt == RM_VT_QUANTITY; }

bool in_variety(const RMAttrInfo& a, unsigned variety) {
  // A mask of 0 admits every variety; otherwise bit n stands for variety n. Mask 6 (binary 110)
  // admits varieties 1 and 2 but not 0 or 3. The test against 32 keeps the shift within a 32-bit
  // mask.
  return a.varieties == 0 || (variety < 32 && (a.varieties >> variety) & 1u);
}

// A bit set that grows on demand.
bool test_bit(const std::vector<uint8_t>& b, int id) {
  // Id 10 is bit 2 of byte 1. An id beyond the stored bytes reads as not set, so the vector needs
  // no size set in advance.
  return id >= 0 && size_t(id / 8) < b.size() && (b[size_t(id / 8)] >> (id % 8)) & 1;
}
void set_bit(std::vector<uint8_t>& b, int id, bool on) {
  if (id < 0) return;
  if (size_t(id / 8) >= b.size()) {
    // A bit beyond the end already counts as clear, so clearing it must not grow the vector.
    if (!on) return;
    b.resize(size_t(id / 8) + 1, 0);
  }
  if (on)
    b[size_t(id / 8)] |= uint8_t(1u << (id % 8));
  else
    b[size_t(id / 8)] &= uint8_t(~(1u << (id % 8)));
}

// Frees the pointer values a read handed out.
void free_cols(std::vector<RMColumn>& cols) {
  // The type decides whether a value owns memory, so type and value have to be passed together.
  // Only columns filled by a read belong here, never values borrowed from a request.
  for (auto& c : cols) cu_free_value_1(c.type, &c.value);
}

std::string short_name(const std::string& cls) {
  // Cuts at the first dot only: "A.Host" gives "Host", "A.B.C" gives "B.C", and a name without a
  // dot is kept whole.
  size_t dot = cls.find('.');
  return dot == std::string::npos ? cls : cls.substr(dot + 1);
}

void tables_from_rows(RMAttrTables& t, const RMPersAttrDefs* pc, unsigned npc,
                      const RMPersAttrDefs* pr, unsigned npr, const RMDynAttrDefs* dc, unsigned ndc,
                      const RMDynAttrDefs* dr, unsigned ndr) {
  // A row's position in the definition becomes its attribute id, so reordering rows changes the
  // ids clients use. Persistent rows are entered as RM_VT_STATE and dynamic rows with no
  // properties. A null row pointer gives an empty table whatever its count says.
  t = RMAttrTables{};
  auto pers = [](const RMPersAttrDefs* r, unsigned n, std::vector<RMAttrInfo>& out) {
    for (unsigned i = 0; r && i < n; ++i)
      out.push_back({r[i].name ? r[i].name : "", r[i].dataType, r[i].properties, r[i].varieties,
                     RM_VT_STATE});
  };
  auto dyn = [](const RMDynAttrDefs* r, unsigned n, std::vector<RMAttrInfo>& out) {
    for (unsigned i = 0; r && i < n; ++i)
      out.push_back(
          {r[i].name ? r[i].name : "", r[i].dataType, 0, r[i].varieties, r[i].variableType});
  };
  pers(pc, npc, t.persClass);
  pers(pr, npr, t.persRes);
  dyn(dc, ndc, t.dynClass);
  dyn(dr, ndr, t.dynRes);
}

}  // namespace

// ---- RMAttrFlags --------------------------------------------------------------------------------
bool RMAttrFlags::testNotificationFlag(int id) const {
  // Each flag method locks for itself, so a test followed by a set is two separate steps and not
  // one atomic change.
  std::lock_guard<std::mutex> g(bitsMu_);
  return test_bit(notifyBits_, id);
}
void RMAttrFlags::setNotificationFlag(int id) {
  std::lock_guard<std::mutex> g(bitsMu_);
  set_bit(notifyBits_, id, true);
}
void RMAttrFlags::clearNotificationFlag(int id) {
  std::lock_guard<std::mutex> g(bitsMu_);
  set_bit(notifyBits_, id, false);
}
bool RMAttrFlags::testMonitoringFlag(int id) const {
  std::lock_guard<std::mutex> g(bitsMu_);
  return test_bit(monitorBits_, id);
}
void RMAttrFlags::setMonitoringFlag(int id) {
  std::lock_guard<std::mutex> g(bitsMu_);
  set_bit(monitorBits_, id, true);
}
void RMAttrFlags::clearMonitoringFlag(int id) {
  std::lock_guard<std::mutex> g(bitsMu_);
  set_bit(monitorBits_, id, false);
}
// For a caller that holds bitsMu_ already, such as RMRcp::reportDynAttributeValues.
// testMonitoringFlag would lock the non-recursive mutex a second time.
bool RMAttrFlags::testMonitoringFlagLocked(int id) const { return test_bit(monitorBits_, id); }

// =============================================================================================
// RMRccp
// =============================================================================================

RMRccp::RMRccp(const char* className, rm_object_type, RMRmcp* rmcp)
    : rmcp_(rmcp), name_(className ? className : "") {
  classId_ = rmcp_->getResourceClassId(name_.c_str());
  // When the database has no tables for the class, tables_ stays empty and valid() refuses every
  // attribute id until setAttributeTables supplies rows.
  if (const RMAttrTables* t = rmcp_->getDatabaseTables(name_.c_str())) tables_ = *t;
  rmcp_->registerRccp(this);
}

// Only the pointer to the definition is kept, so `def` and its rows must outlive this object. With
// a null `def` the class has an empty name and no tables.
RMRccp::RMRccp(const RMClassDef* def, RMRmcp* rmcp, unsigned flags)
    : rmcp_(rmcp), name_(def && def->className ? def->className : ""), def_(def) {
  classId_ = rmcp_->getResourceClassId(name_.c_str());
  if (def_)
    tables_from_rows(tables_, def_->persClassAttrs, def_->persClassAttrCount, def_->persResAttrs,
                     def_->persResAttrCount, def_->dynClassAttrs, def_->dynClassAttrCount,
                     def_->dynResAttrs, def_->dynResAttrCount);
  rmcp_->registerRccp(this);
  initFromDef(flags);
}

// Opens the class's own tables from its definition. No standard exception leaves this method: a
// failure is traced and the constructor completes, leaving a class without those tables.
void RMRccp::initFromDef(unsigned) {
  if (def_ == nullptr) return;
  RMTree* tree = nullptr;
  try {
    tree = rmcp_->getTree();
    if (tree == nullptr) return;
    // The class "A.Host" keeps its tables at "/ZOV/Host/Class" and "/ZOV/Host/Resources". Classes
    // whose names differ only before the first dot would share these paths.
    std::string base = "/ZOV/" + short_name(name_);
    tree->mountTree();
    // The class table is keyed by "Variety" when the definition has such an attribute, wherever it
    // stands, and otherwise by the first attribute. The resource table is always keyed by
    // "ResourceHandle".
    const char* classKey = def_->persClassAttrCount ? def_->persClassAttrs[0].name : "Variety";
    for (unsigned i = 0; i < def_->persClassAttrCount; ++i)
      if (std::strcmp(def_->persClassAttrs[i].name, "Variety") == 0) classKey = "Variety";
    if (def_->persClassAttrCount)
      defClassTable_ = RMCreateClassTable(tree, (base + "/Class").c_str(), def_->persClassAttrs,
                                          def_->persClassAttrCount, classKey);
    if (def_->persResAttrCount)
      defResTable_ = RMCreateResourceTable(tree, (base + "/Resources").c_str(), def_->persResAttrs,
                                           def_->persResAttrCount, "ResourceHandle", nullptr, 1);
    tree->unmountTree();
  } catch (const std::exception& e) {
    if (tree) tree->unmountTree();
    tr_record_printf_1("_RMF", "class %s: its tables cannot be opened: %s\n", name_.c_str(),
                       e.what());
    // The class table may be open already when the resource table fails. Both are dropped
    // together, so the class never works with just one of them, and the null pointers keep the
    // destructor from deleting them again.
    delete defClassTable_;
    delete defResTable_;
    defClassTable_ = nullptr;
    defResTable_ = nullptr;
  }
}

RMRccp::~RMRccp() {
  // The order matters. The default monitor goes before the control points, and its pointer must be
  // nulled at once, because ~RMRcp looks at defaultMonitor_ and would otherwise call a deleted
  // object. The tables go last. resourceTable_ is not deleted, since it belongs to whoever set it.
  rmcp_->unregisterRccp(this);
  delete defaultMonitor_;
  defaultMonitor_ = nullptr;
  deleteAllRcps();
  delete defClassTable_;
  delete defResTable_;
}

void RMRccp::deleteAllRcps() {
  std::vector<RMRcp*> all;
  {
    // The list is taken over under the lock and the deletes run without it. rccp_removed_ then
    // spares ~RMRcp the search through a list that no longer holds the object.
    std::lock_guard<std::mutex> g(rcpMu_);
    all.swap(rcps_);
  }
  for (RMRcp* r : all) {
    r->rccp_removed_ = true;
    delete r;
  }
}

// ---- registry of resource control points --------------------------------------------------------

RMBaseTable* RMRccp::getClassTable() { return defClassTable_; }
// A table given with setResourceTable takes precedence over the one opened from the definition.
// Both may be null, so callers have to check.
RMBaseTable* RMRccp::getResourceTable() { return resourceTable_ ? resourceTable_ : defResTable_; }
RMMonitor* RMRccp::getMonitor() { return nullptr; }

// Asks for the class's own monitor first and makes a default one only when there is none. The
// creation runs under rcpMu_ so that two threads cannot each make one; a caller must therefore not
// hold that mutex.
RMMonitor* RMRccp::monitorForSampling() {
  if (RMMonitor* m = getMonitor()) return m;
  std::lock_guard<std::mutex> g(rcpMu_);
  if (defaultMonitor_ == nullptr) defaultMonitor_ = new RMMonitor();
  return defaultMonitor_;
}

void RMRccp::setResourceTable(RMBaseTable* t) { resourceTable_ = t; }

RMRcp* RMRccp::createRCP(const qk_resource_handle_t*, cu_error_t** error) {
  // The default cannot make a control point from a handle alone, so it refuses with
  // RM_ERR_BAD_HANDLE. bindRCP ends up here when findRcpByHandle finds nothing.
  if (error) *error = familyError(RM_ERR_BAD_HANDLE, nullptr);
  return nullptr;
}

RMRcp* RMRccp::createRCP(const qk_resource_handle_t* handle, rm_attribute_value* values,
                         unsigned n) {
  // The RMRcp constructor enters the new object in rcps_ through addRcp, so the class owns it. A
  // caller must not delete the returned pointer as if it were its own.
  return new RMRcp(handle, this, values, n);
}

void RMRccp::addRcp(RMRcp* rcp) {
  std::lock_guard<std::mutex> g(rcpMu_);
  // A pointer may stand in the list only once, because deleteAllRcps deletes every entry it finds.
  for (RMRcp* r : rcps_)
    if (r == rcp) return;
  rcps_.push_back(rcp);
}

void RMRccp::removeRcp(RMRcp* rcp) {
  // Takes the pointer off the list without deleting the object. A pointer that is not listed is
  // ignored, so removing twice does no harm.
  std::lock_guard<std::mutex> g(rcpMu_);
  for (auto it = rcps_.begin(); it != rcps_.end(); ++it)
    if (*it == rcp) {
      rcps_.erase(it);
      return;
    }
}

unsigned RMRccp::getRcpCount() const {
  std::lock_guard<std::mutex> g(rcpMu_);
  return unsigned(rcps_.size());
}

// Looks among the live control points first. For a class with a definition it then reads the
// resource's row and makes the control point from it, so a mere look-up can add an object to the
// class. Null means no handle, no table, no row or a failed creation.
RMRcp* RMRccp::findRcpByHandle(const qk_resource_handle_t* handle) {
  if (handle == nullptr) return nullptr;
  {
    // The lock covers the search only. createRCP further down reaches addRcp, which takes the same
    // non-recursive mutex and would deadlock if it were still held.
    std::lock_guard<std::mutex> g(rcpMu_);
    for (RMRcp* r : rcps_)
      if (!r->isDeleted() && cu_rsrcs_are_same_1(r->getResourceHandle(), handle)) return r;
  }
  // A class kept from its definition makes its resource control points when they are needed.
  if (def_ == nullptr) return nullptr;
  RMBaseTable* t = getResourceTable();
  if (t == nullptr) return nullptr;
  std::vector<RMColumn> cols;
  // All persistent attributes are asked for in id order, so column i holds attribute i. The loop
  // that builds the attribute values relies on this when it uses i as the id.
  for (const auto& a : tables_.persRes) cols.push_back({a.name.c_str(), a.type, {}});
  try {
    t->getValuesByKey(handle, cols.data(), unsigned(cols.size()));
  } catch (const std::exception&) {
    return nullptr;  // no such row
  }
  std::vector<rm_attribute_value> v;
  for (size_t i = 0; i < cols.size(); ++i) v.push_back({int32_t(i), cols[i].type, cols[i].value});
  RMRcp* r = nullptr;
  try {
    r = createRCP(handle, v.data(), unsigned(v.size()));
  } catch (const std::exception& e) {
    tr_record_printf_1("_RMF", "class %s: createRCP failed: %s\n", name_.c_str(), e.what());
  }
  // The values are freed whether or not createRCP succeeded. The control point only borrows them
  // during its construction, so an own createRCP has to copy what it wants to keep.
  free_cols(cols);
  return r;
}

// Each non-null result needs one matching unreserve(). Until then deleteRcp() marks the object but
// does not free it.
RMRcp* RMRccp::findAndReserveRcp(const qk_resource_handle_t* handle) {
  RMRcp* r = findRcpByHandle(handle);
  if (r) r->reserve();
  return r;
}

// Calls the visitor for a snapshot of the live control points, without holding rcpMu_, so the
// visitor may itself add, remove or look up control points. A return value of 0 ends the walk.
void RMRccp::enumerateRcps(RMRcpVisitor visitor, void* arg) {
  std::vector<RMRcp*> all;
  {
    std::lock_guard<std::mutex> g(rcpMu_);
    for (RMRcp* r : rcps_)
      if (!r->isDeleted()) {
        // Reserved while the lock is held, so a deleteRcp() on another thread or in the visitor
        // cannot free an object that is still to be visited.
        r->reserve();
        all.push_back(r);
      }
  }
  size_t i = 0;
  try {
    for (; i < all.size(); ++i) {
      int go = visitor(all[i], arg);
      all[i]->unreserve();
      if (!go) {
        // This one is released already, so the last loop must start behind it. With three control
        // points and a 0 for the first, i becomes 1 and the last loop releases the second and
        // third.
        ++i;
        break;
      }
    }
  } catch (...) {
    // The control point whose visit threw has not been released yet, so the loop starts at i
    // itself and not behind it.
    for (; i < all.size(); ++i) all[i]->unreserve();
    throw;
  }
  for (; i < all.size(); ++i) all[i]->unreserve();
}

// `error` is filled only when the look-up fails and createRCP refuses. A control point that is
// found leaves *error untouched.
RMRcp* RMRccp::bindRCP(const qk_resource_handle_t* handle, cu_error_t** error) {
  RMRcp* r = findRcpByHandle(handle);
  if (r == nullptr) r = createRCP(handle, error);
  return r;
}

void RMRccp::unbindRCP(RMRcp*) {}

int RMRccp::makeResourceHandles(unsigned nodeNumber, unsigned count, int fixed,
                                qk_resource_handle_t* out) {
  return rmcp_->makeResourceHandles(classId_, nodeNumber, count, fixed, out);
}

// ---- errors, bits, locks, notifications ---------------------------------------------------------

void RMRccp::setAttributeTables(const RMPersAttrDefs* pc, unsigned npc, const RMPersAttrDefs* pr,
                                unsigned npr, const RMDynAttrDefs* dc, unsigned ndc,
                                const RMDynAttrDefs* dr, unsigned ndr) {
  tables_from_rows(tables_, pc, npc, pr, npr, dc, ndc, dr, ndr);
}
// No lock guards tables_, and running requests hold references and name pointers into it. The
// tables should be in place before the class serves requests.
void RMRccp::setAttributeTables(const RMAttrTables& t) { tables_ = t; }

void RMRccp::setErrorMaker(RMErrorMaker maker, void* ctx) {
  maker_ = maker;
  makerCtx_ = ctx;
}

cu_error_t* RMRccp::familyError(uint32_t id, const char* attrName) const {
  // The maker set by the class goes first. When it returns null for an id, the framework's common
  // error is built instead, so a maker only needs to handle the ids it has texts for.
  if (maker_)
    if (cu_error_t* e = maker_(id, attrName, makerCtx_)) return e;
  cu_error_t* e = nullptr;
  // The name is passed even when the text of `id` has no place for it, which is harmless because
  // unnamed inserts are not read. Null becomes "", as a string insert must point to something.
  RMPkgCommonError(id, nullptr, name_.c_str(), __LINE__, __FILE__, &e, attrName ? attrName : "");
  return e;
}

void RMRccp::lock() { lock_.lock(); }
void RMRccp::unlock() { lock_.unlock(); }
// Returns an error number in the manner of pthread_mutex_trylock: 0 when the lock was taken, EBUSY
// when not. Only a 0 has to be matched by unlock().
int RMRccp::trylock() { return lock_.try_lock() ? 0 : EBUSY; }

void RMRccp::notifyPersistentClassAttrsModified(const rm_attribute_value* v, unsigned n) {
  // The null in place of a control point marks the attributes as the class's own. The RMRcp
  // counterparts pass themselves there.
  rmcp_->link().notifyAttrs(rmp::kNtfPattrChanged, this, nullptr, v, n);
}
void RMRccp::notifyDynamicClassAttrsModified(const rm_attribute_value* v, unsigned n) {
  rmcp_->link().notifyAttrs(rmp::kNtfDattrChanged, this, nullptr, v, n);
}
void RMRccp::notifyResourcesUndefined(const qk_resource_handle_t* h, unsigned n) {
  rmcp_->link().notifyUndefined(this, h, n);
}
void RMRccp::notifyResourceMoved(const qk_resource_handle_t* h, uint64_t node) {
  rmcp_->link().notifyMoved(this, h, node);
}
void RMRccp::notifyMatchSetChanged(const qk_resource_handle_t* h, unsigned long long id,
                                   unsigned change) {
  rmcp_->link().notifyMatchSet(this, h, id, change);
}

// ---- requests for the class ---------------------------------------------------------------------

void RMRccp::enumerateResources(RMEnumResourcesResponse* response) {
  RMBaseTable* t = getResourceTable();
  if (t == nullptr) {
    // Without a table the live control points are the only record of the class's resources. Their
    // handles are copied under the lock and sent after it is released.
    std::vector<qk_resource_handle_t> hs;
    {
      std::lock_guard<std::mutex> g(rcpMu_);
      for (RMRcp* r : rcps_)
        if (!r->isDeleted()) hs.push_back(*r->getResourceHandle());
    }
    response->addHandles(hs.data(), unsigned(hs.size()));
    response->done();
    return;
  }
  try {
    unsigned n = t->select();
    for (unsigned i = 0; i < n; ++i) {
      qk_value_t h{};
      t->getRowValuesV(i, 1, "ResourceHandle", &h);
      response->addHandle(h.ptr_rsrc_handle);
      // The read hands out a handle that has to be freed for each row, after the response has been
      // given it.
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
    t->freeSelection();
    response->done();
  } catch (const std::exception& e) {
    // The selection has to be freed on this way out too. The response is ended with setError() and
    // not done(), although handles of earlier rows may have been added already.
    t->freeSelection();
    Err err(RMMapExceptionToError(e));
    response->setError(err.e);
  }
}

void RMRccp::enumerateSelectResources(RMEnumResourcesResponse* response, char* selection) {
  RMBaseTable* t = getResourceTable();
  // A selection is evaluated by the table, so a class without one refuses the request. It does not
  // fall back to the live control points as enumerateResources does.
  if (t == nullptr) {
    Err err(familyError(RM_ERR_NOT_SUPPORTED, nullptr));
    response->setError(err.e);
    return;
  }
  try {
    // Only the handles are read, straight from the table: a view opened for each enumeration
    // (the table looked up and its columns read again) cost more than the read itself.
    const char* col[] = {"ResourceHandle"};
    unsigned n = t->selectColumns(col, 1, selection);
    for (unsigned i = 0; i < n; ++i) {
      qk_value_t h{};
      t->getRowValuesV(i, 1, "ResourceHandle", &h);
      response->addHandle(h.ptr_rsrc_handle);
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
    t->freeSelection();
    response->done();
  } catch (const std::exception& e) {
    t->freeSelection();
    Err err(RMMapExceptionToError(e));
    response->setError(err.e);
  }
}

// Adds the handles of all rows but leaves the response open. The caller has to finish it, with
// done() after a normal return or with an error when an exception comes out. Rows with a null
// handle are skipped.
void RMRccp::addRowHandles(RMBaseTable* table, RMEnumResourcesResponse* response) {
  try {
    unsigned rows = table->select();
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{};
      table->getRowValuesV(r, 1, "ResourceHandle", &h);
      if (h.ptr_rsrc_handle) response->addHandle(h.ptr_rsrc_handle);
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
  } catch (...) {
    table->freeSelection();
    throw;
  }
  table->freeSelection();
}

void RMRccp::validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                     qk_resource_handle_t* handles, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    // For a class with a definition a handle is valid as soon as its row exists, because the
    // look-up makes the missing control point on the way.
    if (findRcpByHandle(&handles[i])) {
      response->addResult(&handles[i], nullptr);
      continue;
    }
    Err err(familyError(RM_ERR_BAD_HANDLE, nullptr));
    tr_record_error_1("_RMF", -1, "validateResourceHandles", __LINE__, __FILE__, err.e);
    response->addResult(&handles[i], err.e);
  }
  response->done();
}

void RMRccp::validateDefineParms(rm_attribute_value*, cu_error_t** errors, unsigned n) {
  // The default has no objections. An override puts a package into errors[i] to refuse values[i];
  // the callers release these packages.
  for (unsigned i = 0; errors && i < n; ++i) errors[i] = nullptr;
}

// Defines one resource in stages: the family's checks, the class's own validation, a new handle,
// the row and at last the control point. Each stage answers and returns on its first failure, so
// nothing is written for a refused definition.
void RMRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                            rm_attribute_value* values, unsigned n) {
  RMBaseTable* t = getResourceTable();
  if (def_ == nullptr || t == nullptr) {
    Err err(familyError(RM_ERR_NOT_SUPPORTED, nullptr));
    response->respond(nullptr, err.e);
    return;
  }
  const auto& rows = tables_.persRes;
  std::set<int> met;
  // The family's checks, the first failure refusing the definition.
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    uint32_t code = 0;
    const char* name = valid(id, rows) ? rows[size_t(id)].name.c_str() : nullptr;
    // valid() has to come first, as the later tests use the id to index the rows. Ids 2, 2 pass
    // once and then give RM_ERR_TWICE. The type must match exactly; no conversion is made.
    if (!valid(id, rows))
      code = RM_ERR_BAD_ATTR;
    else if (met.count(id))
      code = RM_ERR_TWICE;
    else if (RMTestBit(def_->invalidForDefine, id))
      code = RM_ERR_BAD_VALUE;
    else if (values[i].rm_data_type != rows[size_t(id)].type)
      code = RM_ERR_BAD_TYPE;
    if (code) {
      Err err(familyError(code, name));
      response->respond(nullptr, err.e);
      return;
    }
    met.insert(id);
  }
  // Can only be checked once all values have been seen, since `met` then holds every id that was
  // given.
  for (size_t id = 0; id < rows.size(); ++id)
    if (RMTestBit(def_->requiredForDefine, int(id)) && !met.count(int(id))) {
      Err err(familyError(RM_ERR_REQUIRED, rows[id].name.c_str()));
      response->respond(nullptr, err.e);
      return;
    }
  std::vector<cu_error_t*> extra(n, nullptr);
  validateDefineParms(values, extra.data(), n);
  for (unsigned i = 0; i < n; ++i)
    if (extra[i]) {
      // Only the first objection is answered, but the validation may have filled several slots, so
      // all packages are released.
      response->respond(nullptr, extra[i]);
      for (auto* e : extra) cu_rel_error_1(e);
      return;
    }
  qk_resource_handle_t h;
  if (makeResourceHandles(rmcp_->getNodeNumber(), 1, 1, &h) != 0) {
    Err err(familyError(RM_ERR_FAILED, "cu_gen_resource_handle"));
    response->respond(nullptr, err.e);
    return;
  }
  try {
    std::vector<RMColumn> cols;
    qk_value_t hv;
    hv.ptr_rsrc_handle = &h;
    // The columns only borrow their values: the handle lives on the stack and the others belong to
    // the request. They must not go through free_cols.
    cols.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
    qk_array_t* ids = nullptr;
    for (unsigned i = 0; i < n; ++i) {
      const std::string& nm = rows[size_t(values[i].rm_attribute_id)].name;
      // The generated handle is a column already. One given by the caller is ignored, as it would
      // name the same column twice.
      if (nm == "ResourceHandle") continue;
      cols.push_back({nm.c_str(), values[i].rm_data_type, values[i].rm_value});
    }
    bool has_nodes = false;
    for (const auto& c : cols) has_nodes |= std::strcmp(c.name, "NodeIDs") == 0;
    for (const auto& a : rows)
      if (a.name == "NodeIDs" && !has_nodes && a.type == QK_UINT64_ARRAY) {
        ids = RMMakeArrayImm(QK_UINT64_ARRAY, rmcp_->getNodeId());
        qk_value_t v;
        v.ptr_array = ids;
        cols.push_back({"NodeIDs", QK_UINT64_ARRAY, v});
      }
    // Frees the array made above when the try block is left, also when addRow throws. It stands
    // after the last use of `ids` as an out value and before the row is written.
    struct FreeIds {
      qk_array_t* a;
      ~FreeIds() {
        qk_value_t v;
        v.ptr_array = a;
        cu_free_value_1(QK_UINT64_ARRAY, &v);
      }
    } free_ids{ids};
    t->addRow(cols.data(), unsigned(cols.size()));
    // The new resource's row, as the class keeps it.
    RMRcp* r = findRcpByHandle(&h);
    if (r == nullptr)
      throw RMOperError("RMRccp::defineResource", __LINE__, __FILE__, "createRCP", ENOMEM);
  } catch (const std::exception& e) {
    Err err(RMMapExceptionToError(e));
    response->respond(nullptr, err.e);
    return;
  }
  response->respond(&h, nullptr);
  // The first three dynamic class attributes serve as event signals: 0 after a definition, 1 after
  // resources were undefined, 2 after class attributes were changed. The class's dynamic rows have
  // to keep that order. The report follows the response.
  int defined = 0;
  if (testMonitoringFlag(defined)) reportDynAttributeValues(&defined, 1, nullptr);
}

void RMRccp::undefineResources(RMUndefineResourcesResponse* response, qk_structured_data_t*,
                               qk_resource_handle_t* handles, unsigned n) {
  RMBaseTable* t = getResourceTable();
  bool any = false;
  for (unsigned i = 0; i < n; ++i) {
    if (def_ == nullptr || t == nullptr) {
      Err err(familyError(RM_ERR_NOT_SUPPORTED, nullptr));
      response->addResult(&handles[i], err.e);
      continue;
    }
    // The reservation keeps the control point alive through the rest of this pass. Without it
    // deleteRcp() could free the object before unreserve() is called on it.
    RMRcp* r = findAndReserveRcp(&handles[i]);
    if (r == nullptr) {
      Err err(familyError(RM_ERR_BAD_HANDLE, nullptr));
      response->addResult(&handles[i], err.e);
      continue;
    }
    try {
      // The row goes first. If that fails the control point stays in service and only this handle
      // gets an error; the remaining handles are still processed.
      t->deleteRows("ResourceHandle == $RH", &handles[i]);
    } catch (const std::exception& e) {
      r->unreserve();
      Err err(RMMapExceptionToError(e));
      response->addResult(&handles[i], err.e);
      continue;
    }
    // Has to come before deleteRcp(), which makes the link forget the control point. Only a bound
    // resource is announced.
    if (r->isBoundTo()) notifyResourcesUndefined(&handles[i], 1);
    r->deleteRcp();
    // With deleteRcp() done, the last unreserve() frees the object, so `r` must not be used below
    // this line.
    r->unreserve();
    response->addResult(&handles[i], nullptr);
    any = true;
  }
  response->done();
  int undefined = 1;
  // One report per request is enough however many resources went, because the value only says that
  // the event happened.
  if (any && testMonitoringFlag(undefined)) reportDynAttributeValues(&undefined, 1, nullptr);
}

void RMRccp::refreshConfig(RMSimpleResponse* response) { response->respond(nullptr); }

void RMRccp::getClassAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n) {
  const auto& rows = tables_.persClass;
  std::set<int> met;
  std::vector<int> keep;
  std::vector<RMColumn> cols;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!valid(id, rows)) {
      Err err(familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addError(id, err.e);
    } else if (met.count(id)) {
      Err err(familyError(RM_ERR_TWICE, rows[size_t(id)].name.c_str()));
      response->addError(id, err.e);
    } else {
      met.insert(id);
      keep.push_back(id);
      cols.push_back({rows[size_t(id)].name.c_str(), rows[size_t(id)].type, {}});
    }
  }
  if (!cols.empty()) {
    try {
      RMBaseTable* t = getClassTable();
      if (t == nullptr)
        throw RMOperError("RMRccp::getClassAttributeValues", __LINE__, __FILE__, "getClassTable",
                          ENOENT);
      // The class's attributes live in a single row, so row 0 is the whole of them. cols[i] and
      // keep[i] were filled in step, which ties each value to its id.
      t->getRowValues(0, cols.data(), unsigned(cols.size()));
      for (size_t i = 0; i < cols.size(); ++i) {
        rm_attribute_value v{keep[i], cols[i].type, cols[i].value};
        response->addValues(&v, 1);
      }
      free_cols(cols);
    } catch (const std::exception& e) {
      Err err(RMMapExceptionToError(e));
      // The accepted attributes are read in one call, so a failure is reported for each of them.
      // Refused ids have their own error already.
      for (int id : keep) response->addError(id, err.e);
    }
  }
  response->done();
}

void RMRccp::validateSetClassParms(rm_attribute_value*, cu_error_t** errors, unsigned n) {
  for (unsigned i = 0; errors && i < n; ++i) errors[i] = nullptr;
}

// Values pass through the family's checks, then the class's validation, then a single write. An
// attribute refused at either check does not stop the others from being written.
void RMRccp::setClassAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                     unsigned n) {
  const auto& rows = tables_.persClass;
  std::set<int> met;
  std::vector<rm_attribute_value> pass;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    uint32_t code = 0;
    if (!valid(id, rows))
      code = RM_ERR_BAD_ATTR;
    else if (met.count(id))
      code = RM_ERR_TWICE;
    else if (rows[size_t(id)].properties & RM_PROP_READ_ONLY)
      code = RM_ERR_READ_ONLY;
    else if (values[i].rm_data_type != rows[size_t(id)].type)
      code = RM_ERR_BAD_TYPE;
    if (code) {
      Err err(familyError(code, valid(id, rows) && code != RM_ERR_BAD_ATTR
                                    ? rows[size_t(id)].name.c_str()
                                    : nullptr));
      response->addResult(id, err.e);
      continue;
    }
    met.insert(id);
    pass.push_back(values[i]);
  }
  // extra[i] belongs to pass[i], not to values[i]. If values holds an invalid id and then id 3,
  // pass[0] is id 3 and its objection is in extra[0].
  std::vector<cu_error_t*> extra(pass.size(), nullptr);
  validateSetClassParms(pass.data(), extra.data(), unsigned(pass.size()));
  std::vector<RMColumn> cols;
  std::vector<rm_attribute_value> written, notify;
  for (size_t i = 0; i < pass.size(); ++i) {
    if (extra[i]) {
      response->addResult(pass[i].rm_attribute_id, extra[i]);
      cu_rel_error_1(extra[i]);
      continue;
    }
    int id = pass[i].rm_attribute_id;
    cols.push_back({rows[size_t(id)].name.c_str(), pass[i].rm_data_type, pass[i].rm_value});
    written.push_back(pass[i]);
    // Collected now but sent only after the write has succeeded, so clients are not told of a
    // value that was not stored.
    if (testNotificationFlag(id)) notify.push_back(pass[i]);
  }
  if (!cols.empty()) {
    try {
      RMBaseTable* t = getClassTable();
      if (t == nullptr)
        throw RMOperError("RMRccp::setClassAttributeValues", __LINE__, __FILE__, "getClassTable",
                          ENOENT);
      t->setRowValues(0, cols.data(), unsigned(cols.size()));
    } catch (const std::exception& e) {
      Err err(RMMapExceptionToError(e));
      // One call writes all the columns, so its failure is reported for each of them. The early
      // return skips the notifications and the change signal.
      for (auto& w : written) response->addResult(w.rm_attribute_id, err.e);
      response->done();
      return;
    }
  }
  // The response is finished before anyone is notified. Attributes that were written get no result
  // of their own; only refused ones were added.
  response->done();
  if (!notify.empty()) notifyPersistentClassAttrsModified(notify.data(), unsigned(notify.size()));
  int changed = 2;
  if (!written.empty() && testMonitoringFlag(changed))
    reportDynAttributeValues(&changed, 1, nullptr);
}

void RMRccp::invokeClassAction(RMActionResponse* response, int, qk_structured_data_t*) {
  Err err(familyError(RM_ERR_NOT_SUPPORTED, nullptr));
  response->addError(err.e);
  response->done();
}

void RMRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* response, int* ids,
                                              unsigned n) {
  std::vector<int> fresh;
  for (unsigned i = 0; i < n; ++i) {
    if (!valid(ids[i], tables_.persClass)) {
      Err err(familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addError(ids[i], err.e);
    } else if (!testNotificationFlag(ids[i])) {
      // The flag has to be set before the report below, because reportPersAttributeValues drops
      // ids whose flag is not set. Ids that were enabled before are neither reported again nor
      // answered with an error.
      setNotificationFlag(ids[i]);
      fresh.push_back(ids[i]);
    }
  }
  if (!fresh.empty()) {
    // The current values are sent as the starting point for later notifications. An exception from
    // the read stops here so that done() is still reached; the flags stay set.
    try {
      reportPersAttributeValues(fresh.data(), unsigned(fresh.size()), response);
    } catch (const std::exception&) {
    }
  }
  response->done();
}

void RMRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* response, int* ids,
                                               unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (!valid(ids[i], tables_.persClass)) {
      Err err(familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addResult(ids[i], err.e);
      continue;
    }
    // Clearing a flag that was not set changes nothing and counts as success, so a client may
    // disable twice.
    clearNotificationFlag(ids[i]);
    response->addResult(ids[i], nullptr);
  }
  response->done();
}

// Reads the current values and sends them in the response, or as a notification when `response` is
// null. Invalid, repeated and unflagged ids are dropped without an error. Exceptions from the
// table go to the caller.
void RMRccp::reportPersAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response) {
  const auto& rows = tables_.persClass;
  std::set<int> met;
  std::vector<int> keep;
  std::vector<RMColumn> cols;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!valid(id, rows) || met.count(id) || !testNotificationFlag(id)) continue;
    met.insert(id);
    keep.push_back(id);
    cols.push_back({rows[size_t(id)].name.c_str(), rows[size_t(id)].type, {}});
  }
  if (cols.empty()) return;
  RMBaseTable* t = getClassTable();
  if (t == nullptr) return;
  t->getRowValues(0, cols.data(), unsigned(cols.size()));
  std::vector<rm_attribute_value> v;
  for (size_t i = 0; i < cols.size(); ++i) v.push_back({keep[i], cols[i].type, cols[i].value});
  if (response)
    response->addValues(v.data(), unsigned(v.size()));
  else
    notifyPersistentClassAttrsModified(v.data(), unsigned(v.size()));
  // Has to wait until the values have been handed on, because `v` holds the same pointers as the
  // columns.
  free_cols(cols);
}

void RMRccp::startMonitoringClassAttrs(RMAttributeValueResponse* response, rm_monitoring_data* data,
                                       unsigned n) {
  std::vector<int> started;
  for (unsigned i = 0; i < n; ++i) {
    int id = data[i].rm_attribute_id;
    if (!valid(id, tables_.dynClass)) {
      Err err(familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addError(id, err.e);
      continue;
    }
    // Registering with the monitor can fail, so it is done before the flag is set. A failed
    // attribute thus stays unmonitored and gets an error instead of a value.
    if (sampled(tables_.dynClass[size_t(id)].variableType)) {
      try {
        monitorForSampling()->addClassAttribute(this, data[i].rm_reporting_interval, id, 0);
      } catch (const std::exception& e) {
        Err err(RMMapExceptionToError(e));
        response->addError(id, err.e);
        continue;
      }
    }
    setMonitoringFlag(id);
    startMonitoring(id, data[i].rm_reporting_interval);
    started.push_back(id);
  }
  // The flags are set by now, which reportDynAttributeValues requires, so the response carries a
  // first value for the attributes just started.
  if (!started.empty())
    reportDynAttributeValues(started.data(), unsigned(started.size()), response);
  response->done();
}

// Do nothing by default. They are called after the flag has changed, once per attribute that is
// started or was being monitored.
void RMRccp::startMonitoring(int, unsigned) {}
void RMRccp::stopMonitoring(int) {}

void RMRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* response, int* ids, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!valid(id, tables_.dynClass)) {
      Err err(familyError(RM_ERR_BAD_ATTR, nullptr));
      tr_record_error_1("_RMF", -1, "stopMonitoringClassAttrs", __LINE__, __FILE__, err.e);
      response->addResult(id, err.e);
      continue;
    }
    // Stopping an attribute that is not monitored is a success without calling the monitor or the
    // hook. If the monitor refuses, the flag stays set and a later stop tries again.
    if (testMonitoringFlag(id)) {
      try {
        if (sampled(tables_.dynClass[size_t(id)].variableType))
          monitorForSampling()->removeClassAttribute(this, id);
      } catch (const std::exception& e) {
        Err err(RMMapExceptionToError(e));
        response->addResult(id, err.e);
        continue;
      }
      clearMonitoringFlag(id);
      stopMonitoring(id);
    }
    response->addResult(id, nullptr);
  }
  response->done();
}

// Sends the value 1 for each monitored class attribute asked for, as an answer when there is a
// response and as a notification otherwise. Nothing is sent when no id is left after the checks.
void RMRccp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response) {
  std::set<int> met;
  std::vector<rm_attribute_value> v;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!valid(id, tables_.dynClass) || met.count(id) || !testMonitoringFlag(id)) continue;
    met.insert(id);
    qk_data_type_t t = tables_.dynClass[size_t(id)].type;
    // There is no stored value a pointer type could refer to, so such attributes are left out.
    if (cu_dtc_is_pointer_1(t)) continue;
    qk_value_t one{};
    one.val_uint64 = 1;  // the class attributes say that the event happened
    // The 1 has to be written through the member that matches the type: the bits of a 64-bit
    // integer 1 do not read as 1.0 in a float.
    if (t == QK_INT32 || t == QK_UINT32)
      one.val_uint32 = 1;
    else if (t == QK_FLOAT32)
      one.val_float32 = 1.0f;
    else if (t == QK_FLOAT64)
      one.val_float64 = 1.0;
    v.push_back({id, t, one});
  }
  if (v.empty()) return;
  if (response)
    response->addValues(v.data(), unsigned(v.size()));
  else
    notifyDynamicClassAttrsModified(v.data(), unsigned(v.size()));
}

void RMRccp::startMonitoringMatchSet(RMEnumResourcesResponse* response, char* selection,
                                     unsigned long long matchSetId, rm_match_set_monitor_opts) {
  // The current members; the framework then follows the selection as the class's resources
  // are defined, undefined and changed (RMMatchSets).
  rmcp_->link().matchSets().start(this, response, selection, matchSetId);
}

void RMRccp::stopMonitoringMatchSet(RMSimpleResponse* response, unsigned long long matchSetId) {
  rmcp_->link().matchSets().stop(this, matchSetId);
  response->respond(nullptr);
}

void RMRccp::connectionChanged(rm_conn_changed) {}
// The access list methods return the error id itself as a non-zero result and leave the out
// pointers unset, so a caller must check the result before using them.
int RMRccp::getClassACL(void**) { return int(RM_ERR_NOT_SUPPORTED); }
int RMRccp::setClassACL(const void*) { return int(RM_ERR_NOT_SUPPORTED); }
int RMRccp::getNewResourceACL(void**) { return int(RM_ERR_NOT_SUPPORTED); }
int RMRccp::setNewResourceACL(const void*) { return int(RM_ERR_NOT_SUPPORTED); }
uint64_t RMRccp::getTargetNodeId(RMClassOps) { return 0; }
// The class's steps of applying, committing and aborting a change do nothing by default.
void RMRccp::newResourceApplied(const qk_resource_handle_t*) {}
void RMRccp::newResourceCommitted(const qk_resource_handle_t*) {}
void RMRccp::newResourceAborted(const qk_resource_handle_t*) {}
void RMRccp::delResourceApplied(const qk_resource_handle_t*) {}
void RMRccp::delResourceCommitted(const qk_resource_handle_t*) {}
void RMRccp::delResourceAborted(const qk_resource_handle_t*) {}
void RMRccp::chgClassApplied() {}
void RMRccp::chgClassCommitted() {}
void RMRccp::chgClassAborted() {}

// =============================================================================================
// RMRcp
// =============================================================================================

RMRcp::RMRcp(const qk_resource_handle_t* handle, RMRccp* rccp, unsigned variety)
    : rccp_(rccp), variety_(variety) {
  // A null handle leaves an all-zero one. The handle must be in place before addRcp, since
  // findRcpByHandle compares it as soon as the object is listed.
  std::memset(&handle_, 0, sizeof handle_);
  if (handle) handle_ = *handle;
  rccp_->addRcp(this);
}

RMRcp::RMRcp(const qk_resource_handle_t* handle, RMRccp* rccp, rm_attribute_value* values,
             unsigned n)
    : RMRcp(handle, rccp, 1u) {
  // Starts with variety 1 from the delegated constructor and takes the resource's own when the
  // values hold a "Variety" of type QK_UINT32. The ids refer to the class's persistent resource
  // rows, so the class needs its tables first.
  const auto& rows = rccp_->getAttributeTables().persRes;
  for (unsigned i = 0; values && i < n; ++i) {
    int id = values[i].rm_attribute_id;
    if (valid(id, rows) && rows[size_t(id)].name == "Variety" &&
        values[i].rm_data_type == QK_UINT32)
      variety_ = values[i].rm_value.val_uint32;
  }
}

// Repeats what deleteRcp() does, because an object can also be deleted directly, as deleteAllRcps
// does. Monitors and the link must drop their pointers before the memory goes.
RMRcp::~RMRcp() {
  if (RMMonitor* m = rccp_->getMonitor()) m->removeAll(this);
  if (rccp_->defaultMonitor_) rccp_->defaultMonitor_->removeAll(this);
  rccp_->getRmcp()->link().forget(this);
  if (!rccp_removed_) rccp_->removeRcp(this);
}

void RMRcp::reserve() { ++reservations_; }

void RMRcp::unreserve() {
  // May delete this object, so the caller must not touch it afterwards. The count is tested first,
  // so the flag is consumed only by the last holder; exchange() lets just one thread carry out the
  // delete.
  if (--reservations_ == 0 && deleteWhenFree_.exchange(false)) delete this;
}

// Takes the resource out of service at once but frees it only when nobody holds a reservation. The
// exchange makes a second call return without effect. A caller without a reservation must not use
// the object after this.
void RMRcp::deleteRcp() {
  if (deleted_.exchange(true)) return;
  rccp_->removeRcp(this);
  // Tells the destructor that the object is off the list, so it does not search for it again.
  rccp_removed_ = true;
  if (RMMonitor* m = rccp_->getMonitor()) m->removeAll(this);
  if (rccp_->defaultMonitor_) rccp_->defaultMonitor_->removeAll(this);
  rccp_->getRmcp()->link().forget(this);
  if (reservations_ == 0)
    delete this;
  else
    deleteWhenFree_ = true;
}

void RMRcp::setResourceVariety(unsigned v) { variety_ = v; }
unsigned RMRcp::getResourceVariety() { return variety_; }
// The argument is not looked at: any non-zero index_ counts as bound.
bool RMRcp::isBoundTo(unsigned) const { return index_ != 0; }

void RMRcp::lock() { lock_.lock(); }
void RMRcp::unlock() { lock_.unlock(); }
int RMRcp::trylock() { return lock_.try_lock() ? 0 : EBUSY; }

void RMRcp::setDynamicValue(int id, qk_data_type_t type, const qk_value_t& value) {
  // Shares the mutex of the flags, because reportDynAttributeValues reads both together. The old
  // entry is erased first, as emplace would leave an existing key unchanged. No report is sent
  // from here.
  std::lock_guard<std::mutex> g(bitsMu_);
  dynValues_.erase(id);
  dynValues_.emplace(id, RMValueCopy(id, type, value));
}

void RMRcp::notifyPersistentResourceAttrsModified(const rm_attribute_value* v, unsigned n) {
  getRmcp()->link().notifyAttrs(rmp::kNtfPattrChanged, rccp_, this, v, n);
}
void RMRcp::notifyDynamicResourceAttrsModified(const rm_attribute_value* v, unsigned n) {
  getRmcp()->link().notifyAttrs(rmp::kNtfDattrChanged, rccp_, this, v, n);
}

void RMRcp::getAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n) {
  const auto& rows = rccp_->getAttributeTables().persRes;
  std::vector<int> asked;  // valid ids in request order (repeats kept)
  // Each attribute is read once but answered as often as it was asked for. The ids 3, 1, 3 make
  // two columns, and col_of leads both requests for 3 to the first, so three values go out.
  std::map<int, size_t> col_of;
  std::vector<RMColumn> cols;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!valid(id, rows)) {
      Err err(rccp_->familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addError(id, err.e);
      continue;
    }
    asked.push_back(id);
    if (!col_of.count(id)) {
      col_of[id] = cols.size();
      cols.push_back({rows[size_t(id)].name.c_str(), rows[size_t(id)].type, {}});
    }
  }
  if (!cols.empty()) {
    try {
      RMBaseTable* t = rccp_->getResourceTable();
      if (t == nullptr)
        throw RMOperError("RMRcp::getAttributeValues", __LINE__, __FILE__, "getResourceTable",
                          ENOENT);
      t->getValuesByKey(&handle_, cols.data(), unsigned(cols.size()));
      for (int id : asked) {
        const RMColumn& c = cols[col_of[id]];
        rm_attribute_value v{id, c.type, c.value};
        response->addValues(&v, 1);
      }
      // Comes after the loop because repeated ids send the same value, with the same pointer, more
      // than once.
      free_cols(cols);
    } catch (const std::exception& e) {
      Err err(RMMapExceptionToError(e));
      for (int id : asked) response->addError(id, err.e);
    }
  }
  response->done();
}

void RMRcp::validateSetResourceParms(rm_attribute_value*, cu_error_t** errors, unsigned n) {
  for (unsigned i = 0; errors && i < n; ++i) errors[i] = nullptr;
}

// Works as setClassAttributeValues does, but writes the row found by this resource's handle.
// Attributes refused by a check get an error each, and the remaining ones are written together.
void RMRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                               unsigned n) {
  const auto& rows = rccp_->getAttributeTables().persRes;
  std::set<int> met;
  std::vector<rm_attribute_value> pass;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    uint32_t code = 0;
    if (!valid(id, rows))
      code = RM_ERR_BAD_ATTR;
    else if (met.count(id))
      code = RM_ERR_TWICE;
    else if (rows[size_t(id)].properties & RM_PROP_READ_ONLY)
      code = RM_ERR_READ_ONLY;
    else if (values[i].rm_data_type != rows[size_t(id)].type)
      code = RM_ERR_BAD_TYPE;
    if (code) {
      // A name is available for every code but RM_ERR_BAD_ATTR, since the other checks are reached
      // only with a valid id.
      Err err(rccp_->familyError(
          code, code != RM_ERR_BAD_ATTR ? rows[size_t(id)].name.c_str() : nullptr));
      response->addResult(id, err.e);
      continue;
    }
    met.insert(id);
    pass.push_back(values[i]);
  }
  std::vector<cu_error_t*> extra(pass.size(), nullptr);
  validateSetResourceParms(pass.data(), extra.data(), unsigned(pass.size()));
  std::vector<RMColumn> cols;
  std::vector<rm_attribute_value> written, notify;
  // The validation worked on the list without the refused values, so pass[i] and extra[i] belong
  // together. Its packages are released here once the response has been given them.
  for (size_t i = 0; i < pass.size(); ++i) {
    if (extra[i]) {
      response->addResult(pass[i].rm_attribute_id, extra[i]);
      cu_rel_error_1(extra[i]);
      continue;
    }
    int id = pass[i].rm_attribute_id;
    cols.push_back({rows[size_t(id)].name.c_str(), pass[i].rm_data_type, pass[i].rm_value});
    written.push_back(pass[i]);
    if (testNotificationFlag(id)) notify.push_back(pass[i]);
  }
  if (!cols.empty()) {
    try {
      RMBaseTable* t = rccp_->getResourceTable();
      if (t == nullptr)
        throw RMOperError("RMRcp::setAttributeValues", __LINE__, __FILE__, "getResourceTable",
                          ENOENT);
      t->setValuesByKey(&handle_, cols.data(), unsigned(cols.size()));
    } catch (const std::exception& e) {
      Err err(RMMapExceptionToError(e));
      for (auto& w : written) response->addResult(w.rm_attribute_id, err.e);
      response->done();
      return;
    }
  }
  response->done();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  // For a resource the change signal is dynamic attribute 0, whereas the class uses 2 for its own
  // attributes.
  int changed = 0;
  if (!written.empty() && testMonitoringFlag(changed))
    reportDynAttributeValues(&changed, 1, nullptr);
}

void RMRcp::invokeAction(RMActionResponse* response, int, qk_structured_data_t*) {
  Err err(rccp_->familyError(RM_ERR_NOT_SUPPORTED, nullptr));
  response->addError(err.e);
  response->done();
}

void RMRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* response, int* ids,
                                                unsigned n) {
  const auto& rows = rccp_->getAttributeTables().persRes;
  std::vector<int> fresh;
  for (unsigned i = 0; i < n; ++i) {
    if (!valid(ids[i], rows)) {
      Err err(rccp_->familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addError(ids[i], err.e);
    } else if (!testNotificationFlag(ids[i])) {
      setNotificationFlag(ids[i]);
      fresh.push_back(ids[i]);
    }
  }
  if (!fresh.empty()) {
    // As for the class, the flags are set first and a failed read must not keep done() from being
    // called.
    try {
      reportPersAttributeValues(fresh.data(), unsigned(fresh.size()), response);
    } catch (const std::exception&) {
    }
  }
  response->done();
}

void RMRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* response, int* ids,
                                                 unsigned n) {
  const auto& rows = rccp_->getAttributeTables().persRes;
  for (unsigned i = 0; i < n; ++i) {
    if (!valid(ids[i], rows)) {
      Err err(rccp_->familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addResult(ids[i], err.e);
      continue;
    }
    clearNotificationFlag(ids[i]);
    response->addResult(ids[i], nullptr);
  }
  response->done();
}

// Sends the flagged attributes in the order of `ids`, each valid one once. The handle is taken
// from the control point itself, so a request for nothing else needs no table.
void RMRcp::reportPersAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response) {
  const auto& rows = rccp_->getAttributeTables().persRes;
  std::set<int> met;
  std::vector<int> keep;
  std::vector<RMColumn> cols;
  int handle_id = -1;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!valid(id, rows) || met.count(id) || !testNotificationFlag(id)) continue;
    met.insert(id);
    if (rows[size_t(id)].name == "ResourceHandle") {
      handle_id = id;  // the control point's own, not read
      continue;
    }
    keep.push_back(id);
    cols.push_back({rows[size_t(id)].name.c_str(), rows[size_t(id)].type, {}});
  }
  if (cols.empty() && handle_id < 0) return;
  if (!cols.empty()) {
    RMBaseTable* t = rccp_->getResourceTable();
    if (t == nullptr) return;
    t->getValuesByKey(&handle_, cols.data(), unsigned(cols.size()));
  }
  std::vector<rm_attribute_value> v;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    // With both flags set and 0 being the handle, the ids 5, 0, 5 read one column and send 5, then
    // 0. The marks -2 and -1 make later repeats find nothing.
    if (id == handle_id) {
      qk_value_t hv;
      // Points into this object and not to memory from a read, so it goes into `v` only. In `cols`
      // it would be freed by free_cols below.
      hv.ptr_rsrc_handle = &handle_;
      v.push_back({id, QK_RSRC_HANDLE_PTR, hv});
      handle_id = -2;
      continue;
    }
    for (size_t k = 0; k < keep.size(); ++k)
      if (keep[k] == id) {
        v.push_back({id, cols[k].type, cols[k].value});
        keep[k] = -1;
      }
  }
  if (response)
    response->addValues(v.data(), unsigned(v.size()));
  else
    notifyPersistentResourceAttrsModified(v.data(), unsigned(v.size()));
  free_cols(cols);
}

void RMRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                         rm_monitoring_data* data, unsigned n) {
  const auto& rows = rccp_->getAttributeTables().dynRes;
  std::vector<int> started;
  std::vector<rm_monitoring_data> sample;
  for (unsigned i = 0; i < n; ++i) {
    int id = data[i].rm_attribute_id;
    if (!valid(id, rows)) {
      Err err(rccp_->familyError(RM_ERR_BAD_ATTR, nullptr));
      response->addError(id, err.e);
      continue;
    }
    // Each attribute exists only in some varieties of a resource, unless its mask is 0. A valid id
    // of the wrong variety gets its own error code.
    if (!in_variety(rows[size_t(id)], variety_)) {
      Err err(rccp_->familyError(RM_ERR_VARIETY, nullptr));
      response->addError(id, err.e);
      continue;
    }
    // The flag comes before the hook and the report: the hook may store a first value with
    // setDynamicValue, and the report leaves out unflagged attributes.
    setMonitoringFlag(id);
    startMonitoring(id, data[i].rm_reporting_interval);
    started.push_back(id);
    if (sampled(rows[size_t(id)].variableType)) sample.push_back(data[i]);
  }
  if (!started.empty())
    reportDynAttributeValues(started.data(), unsigned(started.size()), response);
  response->done();
  // Sampling starts only after the first values have gone out with the response. The response is
  // finished by then, so a failure can only be traced; the class's version registers first and can
  // still answer with an error.
  for (const auto& s : sample) {
    try {
      rccp_->monitorForSampling()->addResourceAttribute(this, s.rm_reporting_interval,
                                                        s.rm_attribute_id, 0);
    } catch (const std::exception& e) {
      Err err(RMMapExceptionToError(e));
      tr_record_error_1("_RMF", -1, "startMonitoringResourceAttrs", __LINE__, __FILE__, err.e);
    }
  }
}

void RMRcp::startMonitoring(int, unsigned) {}
void RMRcp::stopMonitoring(int) {}
bool RMRcp::firstCounterRate(int, qk_data_type_t, qk_value_t*) { return false; }

void RMRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, int* ids, unsigned n) {
  const auto& rows = rccp_->getAttributeTables().dynRes;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    uint32_t code = 0;
    // The variety is looked up in the attribute's row, so the id has to be checked first.
    if (!valid(id, rows))
      code = RM_ERR_BAD_ATTR;
    else if (!in_variety(rows[size_t(id)], variety_))
      code = RM_ERR_VARIETY;
    if (code) {
      Err err(rccp_->familyError(code, nullptr));
      tr_record_error_1("_RMF", -1, "stopMonitoringResourceAttrs", __LINE__, __FILE__, err.e);
      response->addResult(id, err.e);
      continue;
    }
    // An attribute that is not monitored is answered with success. When the monitor refuses, the
    // flag stays set and the hook is not called.
    if (testMonitoringFlag(id)) {
      try {
        if (sampled(rows[size_t(id)].variableType))
          rccp_->monitorForSampling()->removeResourceAttribute(this, id);
      } catch (const std::exception& e) {
        Err err(RMMapExceptionToError(e));
        response->addResult(id, err.e);
        continue;
      }
      clearMonitoringFlag(id);
      stopMonitoring(id);
    }
    response->addResult(id, nullptr);
  }
  response->done();
}

void RMRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* response) {
  const auto& rows = rccp_->getAttributeTables().dynRes;
  std::set<int> met;
  std::vector<rm_attribute_value> v;
  // Held until the values have been handed on, because `v` points into dynValues_ and
  // setDynamicValue could otherwise free them meanwhile. What is called below must therefore not
  // use the flag methods or setDynamicValue of this object.
  std::lock_guard<std::mutex> g(bitsMu_);
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!valid(id, rows) || met.count(id) || !testMonitoringFlagLocked(id)) continue;
    met.insert(id);
    auto it = dynValues_.find(id);
    // An attribute without a stored value is still reported, with a zero value of its declared
    // type, so a client that starts monitoring gets an entry for it.
    if (it != dynValues_.end())
      v.push_back({id, it->second.type, it->second.value});
    else
      v.push_back({id, rows[size_t(id)].type, qk_value_t{}});
  }
  if (v.empty()) return;
  if (response)
    response->addValues(v.data(), unsigned(v.size()));
  else
    notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
}

// Like offline and reset, answers at once with RM_ERR_NOT_SUPPORTED and ignores the arguments, so
// no operation is started by default.
void RMRcp::online(RMSimpleResponse* response, qk_structured_data_t*, const uint64_t*, unsigned) {
  Err err(rccp_->familyError(RM_ERR_NOT_SUPPORTED, nullptr));
  response->respond(err.e);
}
void RMRcp::offline(RMSimpleResponse* response, qk_structured_data_t*, unsigned) {
  Err err(rccp_->familyError(RM_ERR_NOT_SUPPORTED, nullptr));
  response->respond(err.e);
}
void RMRcp::reset(RMSimpleResponse* response, qk_structured_data_t*) {
  Err err(rccp_->familyError(RM_ERR_NOT_SUPPORTED, nullptr));
  response->respond(err.e);
}
// As for the class, the error id is the result and the out pointer is left unset.
int RMRcp::getResourceACL(void**) { return int(RM_ERR_NOT_SUPPORTED); }
int RMRcp::setResourceACL(const void*) { return int(RM_ERR_NOT_SUPPORTED); }
uint64_t RMRcp::getTargetNodeId(RMResourceOps) { return 0; }
// The steps for a change of this resource do nothing by default.
void RMRcp::chgResourceApplied() {}
void RMRcp::chgResourceCommitted() {}
void RMRcp::chgResourceAborted() {}

}  // namespace talm_rmf
