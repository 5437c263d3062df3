/*
 * Carries the audit log's subsystems as framework resources: the class object owns the log and two
 * registry tables, and an object that is both framework resource and log subsystem stands for one
 * subsystem. Start-up turns stored rows into index entries. Defining a subsystem takes a number,
 * builds the object, enters it in the index and writes the row, and gives number and object back
 * if a step fails. Actions on the class and on one subsystem end in the same getRecords and
 * deleteRecords, with a null subsystem for the class. Errors reach the client on the response,
 * into which the handlers also map the exceptions they catch.
 */
#include "rm/audit/cp/auditlog_cp.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/audit/cp/audit_attrs.h"
#include "rm/audit/log/audit_errors.h"

namespace audit_cp {

using namespace talm_rmf;
using audit::auditError;

namespace {

const char kLogPath[] = "/var/qk/IW/run/vk/ZOV.AuditRM/auditlog";
// Subsystem numbers beyond this in a registry row are taken for damage, not for an index.
constexpr uint32_t kMaxSubsystemNumber = 1u << 20;

// Holds one error reference and releases it at scope end, so every early return and exception path
// gives it back. Copying is deleted because two holders would release the same error twice.
// Assigning to e does not release an earlier error; the code here assigns only while e is still
// null.
struct Err {
  cu_error_t* e = nullptr;
  explicit Err(cu_error_t* x = nullptr) : e(x) {}
  Err(const Err&) = delete;
  Err& operator=(const Err&) = delete;
  ~Err() { cu_rel_error_1(e); }
};

void tp(uint32_t point) {
  if (audit::traceOn(1)) audit::pTrace->recordId(point);
}

// A subsystem name: a letter, then letters, digits and underscores.
bool validName(const char* s) {
  // The casts to unsigned char are needed because the ctype functions are undefined for negative
  // char values. An empty string fails here, its terminator being no letter. "vk_2" passes; "_vk",
  // "2vk" and "a-b" do not.
  if (s == nullptr || !std::isalpha(static_cast<unsigned char>(*s))) return false;
  for (const char* p = s; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

// A catalog is named by its file name: no directory part.
bool validCatalog(const char* s) {
  // Two dots are refused anywhere in the name, not only as a path step, so "a..b" fails as well as
  // "..".
  return s != nullptr && *s != 0 && std::strchr(s, '/') == nullptr &&
         std::strstr(s, "..") == nullptr;
}

// True only for an array of exactly one element equal to this node's id. Null, an empty array and
// a list that names this node beside another one are all refused.
bool nodeIdsAre(const qk_array_t* a, uint64_t node) {
  return a != nullptr && a->count == 1 && a->elements[0].val_uint64 == node;
}

// The caller receives the reference and has to release it; defineResource does so by storing it in
// its Err.
cu_error_t* commonError(uint32_t id) {
  cu_error_t* e = nullptr;
  RMPkgCommonError(id, nullptr, "AuditLogRccp", __LINE__, __FILE__, &e);
  return e;
}

// Builds the value of RecordsRemoved: element 0 is the record count, element 1 the number of int64
// values in the array, element 2 the array itself. Four values in ranges give 4 in element 1. The
// caller owns the result and frees it as QK_SD_PTR, which has to take the nested array with it.
qk_structured_data_t* recordsRemovedValue(uint32_t count, const std::vector<int64_t>& ranges) {
  qk_structured_data_t* sd = cu_new_sd_1(3);
  qk_array_t* a = cu_new_array_1(QK_INT64_ARRAY, uint32_t(ranges.size()));
  // Both allocations are tested together; whichever one succeeded is freed before the throw, and
  // free accepts the null one.
  if (sd == nullptr || a == nullptr) {
    std::free(sd);
    std::free(a);
    throw std::bad_alloc();
  }
  for (size_t i = 0; i < ranges.size(); ++i) a->elements[i].val_int64 = ranges[i];
  sd->elements[0].data_type = QK_UINT32;
  sd->elements[0].value.val_uint32 = count;
  sd->elements[1].data_type = QK_UINT32;
  sd->elements[1].value.val_uint32 = uint32_t(ranges.size());
  sd->elements[2].data_type = QK_INT64_ARRAY;
  sd->elements[2].value.ptr_array = a;
  return sd;
}

}  // namespace

// =============================================================================================
// AuditLogRccp
// =============================================================================================

AuditLogRccp::AuditLogRccp(const char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  // Trace point 12 is recorded only at the end, so a trace with 11 and no 12 shows a construction
  // that threw.
  tp(11);
  setAttributeTables(auditLogTables());
  setErrorMaker(&audit_cp::familyError, nullptr);
  RMTree* tree = rmcp->getTree();
  if (tree == nullptr) throw RMOperError("AuditLogRccp", __LINE__, __FILE__, "getTree", ENOENT);
  // Mounted outside the try block: if this throws, no table is open yet and there is nothing to
  // undo.
  tree->mountTree();
  try {
    classTable_ = RMCreateClassTable(tree, "/ZOV/AuditLog/Class", persClassAttrs, 1, "Variety");
    resTable_ = RMCreateResourceTable(tree, "/ZOV/AuditLog/Resources", auditLogPersResAttrs,
                                      kLogResAttrCount, "ResourceHandle", nullptr, 1);
    // The tree is needed mounted only while the tables are opened or created. The rows below are
    // read through resTable_ after the unmount.
    tree->unmountTree();
    setResourceTable(resTable_);
    log_ = std::make_unique<audit::AuditLog>(qk::path(kLogPath));
    unsigned rows = resTable_->select();
    for (unsigned i = 0; i < rows; ++i) {
      qk_value_t h{}, name{}, cat{}, set{}, desc{}, number{}, ret{}, max{};
      resTable_->getRowValuesV(i, 8, "ResourceHandle", &h, "Name", &name, "MessageCatalog", &cat,
                               "MessageSet", &set, "DescriptionId", &desc, "SubsystemId", &number,
                               "RetentionPeriod", &ret, "MaxSize", &max);
      // A damaged row costs only its own subsystem: it is traced and loading goes on. Number
      // 1048575 is the last one accepted, 1048576 is passed over, and 0 is an ordinary number.
      if (h.ptr_rsrc_handle && number.val_uint32 < kMaxSubsystemNumber) {
        auto* s =
            new AuditLogRcp(h.ptr_rsrc_handle, this, name.ptr_char, number.val_uint32, cat.ptr_char,
                            set.val_uint32, desc.val_uint32, audit::retentionMicros(ret.val_uint32),
                            audit::sizeLimitBytes(max.val_uint32));
        log_->setSSIndexEntry(number.val_uint32, s);
      } else if (audit::traceOn(0)) {
        audit::pTrace->recordPrintf("subsystem row %u without a usable handle or number\n", i);
      }
      // The handle and the two strings are freed here for every row, including one that was passed
      // over; the uint32 columns own no memory.
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
      cu_free_value_1(QK_CHAR_PTR, &name);
      cu_free_value_1(QK_CHAR_PTR, &cat);
    }
    resTable_->freeSelection();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the tables have to be
    // closed here. The failure may have come before or after the unmount above, hence the
    // isMounted test.
    if (resTable_) resTable_->freeSelection();
    if (tree->isMounted()) tree->unmountTree();
    // The base class is made to drop the table before it is closed, so that it is not left with a
    // pointer to a closed one.
    setResourceTable(nullptr);
    tree->closeTable(resTable_);
    tree->closeTable(classTable_);
    resTable_ = nullptr;
    classTable_ = nullptr;
    throw;
  }
  tp(12);
}

AuditLogRccp::~AuditLogRccp() {
  tp(13);
  // The log goes first, while the tables and the class are still there. Left to the member's own
  // destruction, it would end only after the tables had been closed.
  log_.reset();
  RMTree* tree = getRmcp()->getTree();
  setResourceTable(nullptr);
  if (tree) {
    tree->closeTable(resTable_);
    tree->closeTable(classTable_);
  }
  tp(14);
}

audit::Prepared AuditLogRccp::prepareFile() { return log_->prepareFile(); }

// The class lock keeps the set of subsystems still during the enumeration, since defineResource
// and undefineResources take the same lock.
void AuditLogRccp::enumerateResources(RMEnumResourcesResponse* response) {
  lockRccp lock(this);
  RMRccp::enumerateResources(response);
}

void AuditLogRccp::enumerateSelectResources(RMEnumResourcesResponse* response, char* selection) {
  lockRccp lock(this);
  RMRccp::enumerateSelectResources(response, selection);
}

// Works in three stages under the class lock: check the caller's attributes, build number, object
// and index entry, then write the registry row. Nothing is changed before all checks have passed,
// so a refused request needs no undoing.
void AuditLogRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                  rm_attribute_value* values, unsigned n) {
  lockRccp lock(this);
  uint64_t node = getRmcp()->getNodeId();
  const rm_attribute_value* given[kLogResAttrCount] = {};
  Err err;
  // Stops at the first error, so the client learns of one fault per call. The data type is
  // compared before any check that reads the value, because rm_value is a union and ptr_char or
  // ptr_array means something only for the right type.
  for (unsigned i = 0; i < n && err.e == nullptr; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    if (id < 0 || id >= kLogResAttrCount) {
      err.e = auditError(RM_ERR_BAD_ATTR, AUDRM_BAD_ATTR);
      break;
    }
    const RMPersAttrDef& row = auditLogPersResAttrs[id];
    if (given[id])
      err.e = auditError(RM_ERR_BAD_ATTR, AUDRM_TWICE, row.name);
    else if (v.rm_data_type != row.dataType)
      err.e = auditError(RM_ERR_BAD_TYPE, AUDRM_BAD_TYPE, row.name);
    else if (RMTestBit(AuditLogInvAttrList, id))
      err.e = auditError(RM_ERR_BAD_ATTR, AUDRM_NOT_AT_DEFINE, row.name);
    else if (id == kLogName && !validName(v.rm_value.ptr_char))
      err.e = auditError(audit::kErrCatalog, AUDRM_BAD_SSNAME);
    else if (id == kLogName && log_->findSubsystem(v.rm_value.ptr_char))
      err.e = auditError(audit::kErrSubsystemName, AUDRM_SSNAME_DUP, v.rm_value.ptr_char);
    else if (id == kLogMessageCatalog && !validCatalog(v.rm_value.ptr_char))
      err.e = auditError(audit::kErrCatalog, AUDRM_BAD_CATALOG);
    else if (id == kLogNodeIDs && !nodeIdsAre(v.rm_value.ptr_array, node))
      err.e = commonError(RM_ERR_BAD_VALUE);
    given[id] = &v;
  }
  // The code below dereferences the entries for name, message catalog, message set and description
  // id without a test, so these four have to stay in AuditLogReqdAttrList.
  for (int id = 0; id < kLogResAttrCount && err.e == nullptr; ++id)
    if (RMTestBit(AuditLogReqdAttrList, id) && !given[id])
      err.e = auditError(RM_ERR_REQUIRED, AUDRM_REQUIRED, auditLogPersResAttrs[id].name);
  if (err.e) {
    audit::traceError("AuditLogRccp::defineResource", __LINE__, __FILE__, err.e);
    response->respond(nullptr, err.e);
    return;
  }

  // Without the attributes, the new object works with a retention of 0 hours and a size of 1. The
  // registry row below receives only what the caller gave, not these substitutes.
  uint32_t hours = given[kLogRetentionPeriod] ? given[kLogRetentionPeriod]->rm_value.val_uint32 : 0;
  uint32_t mb = given[kLogMaxSize] ? given[kLogMaxSize]->rm_value.val_uint32 : 1;
  qk_resource_handle_t handle{};
  // A flag of its own is needed because 0, the starting value of number, can also be a number that
  // was really allocated.
  bool numbered = false;
  uint32_t number = 0;
  AuditLogRcp* rcp = nullptr;
  qk_value_t nodes{};
  try {
    int rc = makeResourceHandles(0, 1, 1, &handle);
    if (rc != 0)
      throw RMOperError("AuditLogRccp::defineResource", __LINE__, __FILE__, "makeResourceHandles",
                        rc);
    number = log_->allocSSIndexEntry();
    numbered = true;
    rcp = new AuditLogRcp(&handle, this, given[kLogName]->rm_value.ptr_char, number,
                          given[kLogMessageCatalog]->rm_value.ptr_char,
                          given[kLogMessageSet]->rm_value.val_uint32,
                          given[kLogDescriptionId]->rm_value.val_uint32,
                          audit::retentionMicros(hours), audit::sizeLimitBytes(mb));
    log_->setSSIndexEntry(number, rcp);
    std::vector<RMColumn> cols;
    qk_value_t hv{}, nv{};
    // The column points at the local handle, which stays alive until addRow has returned.
    hv.ptr_rsrc_handle = &handle;
    nv.val_uint32 = number;
    cols.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
    cols.push_back({"SubsystemId", QK_UINT32, nv});
    for (unsigned i = 0; i < n; ++i)
      cols.push_back({auditLogPersResAttrs[values[i].rm_attribute_id].name, values[i].rm_data_type,
                      values[i].rm_value});
    // A row always carries NodeIDs: the caller's own list, already checked to be this node alone,
    // or else a one-element array made here and freed on both paths.
    if (!given[kLogNodeIDs]) {
      nodes.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, node);
      cols.push_back({"NodeIDs", QK_UINT64_ARRAY, nodes});
    }
    resTable_->addRow(cols.data(), unsigned(cols.size()));
    cu_free_value_1(QK_UINT64_ARRAY, &nodes);
    response->respond(&handle, nullptr);
  } catch (...) {
    cu_free_value_1(QK_UINT64_ARRAY, &nodes);
    // The index entry is given up before the object is deleted, so the index does not point at a
    // dead subsystem. If construction itself failed, rcp is still null and the delete does
    // nothing.
    if (numbered) log_->freeSSIndexEntry(number);
    delete rcp;
    Err mapped(RMMapCurrentExceptionToError());
    audit::traceError("AuditLogRccp::defineResource", __LINE__, __FILE__, mapped.e);
    response->respond(&handle, mapped.e);
    return;
  }
  // Reached only after a successful answer; the failure paths have returned. The class lock is
  // still held.
  int defined = kClassResourceDefined;
  reportDynAttributeValues(&defined, 1, nullptr);
}

// Each handle is handled and answered by itself, so one bad handle or one subsystem that still has
// templates does not stop the others.
void AuditLogRccp::undefineResources(RMUndefineResourcesResponse* response, qk_structured_data_t*,
                                     qk_resource_handle_t* handles, unsigned n) {
  lockRccp lock(this);
  // With up to three handles the room is 16 and is never filled, so the notice goes out after
  // done. With five handles the room is 5: if all five are removed, it is sent inside the loop; if
  // one fails, the other four follow at the end.
  size_t room = n > 3 ? n : 16;
  std::vector<qk_resource_handle_t> batch;
  bool removed = false;
  for (unsigned i = 0; i < n; ++i) {
    const qk_resource_handle_t* h = &handles[i];
    try {
      auto* s = dynamic_cast<AuditLogRcp*>(findRcpByHandle(h));
      if (s == nullptr) {
        Err e(auditError(RM_ERR_BAD_HANDLE, AUDRM_BAD_HANDLE));
        response->addResult(h, e.e);
        continue;
      }
      // The number goes only when no template is left; a template being defined meanwhile
      // either finds the subsystem still there or not at all.
      if (!log_->freeSSIndexEntryIfUnused(s->number())) {
        Err e(auditError(audit::kErrHasTemplates, AUDRM_HAS_TEMPLATES, s->name().c_str()));
        response->addResult(h, e.e);
        continue;
      }
      try {
        resTable_->deleteRows("ResourceHandle == $RH", h);
      } catch (...) {
        // The number was already free when the row could not be deleted. The entry is put back so
        // that index and registry agree again, and the rethrow lets the outer handler report the
        // error for this handle.
        log_->setSSIndexEntry(s->number(), s);
        throw;
      }
      response->addResult(h, nullptr);
      // Comes after the last use of s. The batch takes its copy from the caller's array, not from
      // the object, so it is still valid afterwards.
      s->deleteRcp();
      removed = true;
      batch.push_back(*h);
      if (batch.size() == room) {
        notifyResourcesUndefined(batch.data(), unsigned(batch.size()));
        batch.clear();
      }
    } catch (...) {
      Err e(RMMapCurrentExceptionToError());
      response->addResult(h, e.e);
    }
  }
  response->done();
  // One report covers the whole call, however many subsystems went, and it is sent after the
  // answer is complete.
  if (removed) {
    int undefined = kClassResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
  }
  if (!batch.empty()) notifyResourcesUndefined(batch.data(), unsigned(batch.size()));
}

void AuditLogRccp::refreshConfig(RMSimpleResponse* response) {
  lockRccp lock(this);
  try {
    // Pruning comes before compress, so that compress works on what the retention periods leave.
    log_->pruneByTime(audit::kAllSubsystems);
    log_->compress();
    response->respond(nullptr);
  } catch (...) {
    Err e(RMMapCurrentExceptionToError());
    response->respond(e.e);
  }
}

// Knows only the actions on records of all subsystems. AddRecord needs a particular subsystem and
// falls to the default branch here. The response is ended once, below the try block, whether the
// action succeeded, was refused or threw.
void AuditLogRccp::invokeClassAction(RMActionResponse* response, int actionId,
                                     qk_structured_data_t* input) {
  try {
    switch (actionId) {
      case kActGetRecords:
        log_->pruneByTime(audit::kAllSubsystems);
        getRecords(response, actionId, input, nullptr);
        break;
      case kActDeleteRecords:
        deleteRecords(response, actionId, input, nullptr);
        break;
      default: {
        Err e(auditError(RM_ERR_NOT_SUPPORTED, AUDRM_BAD_ACTION, actionId, getClassName()));
        response->addError(actionId, e.e);
      }
    }
  } catch (...) {
    Err e(RMMapCurrentExceptionToError());
    response->addError(actionId, e.e);
  }
  response->done();
}

void AuditLogRccp::coordinatorElected(RMSimpleResponse* response) { response->respond(nullptr); }

void AuditLogRccp::getRecords(RMActionResponse* response, int actionId, qk_structured_data_t* input,
                              audit::Subsystem* subsystem) {
  // The language is settled before the log's lock is taken.
  std::string language = clientLanguage(response);
  uint32_t index = log_->getLangIndex(language.c_str());
  // Records are handed to the response one by one as the log produces them, not gathered first. An
  // error found later is therefore added behind results already passed on. The lambdas capture
  // locals by reference, so the sink must not be kept beyond this call.
  audit::RecordSink sink{[&](const qk_structured_data_t* r) { response->addResult(actionId, r); },
                         [&] { response->flush(); }};
  Err e(log_->getRecords(subsystem, input, index, language.c_str(), sink));
  if (e.e) {
    audit::traceError("getRecords", __LINE__, __FILE__, e.e);
    response->addError(actionId, e.e);
  }
}

void AuditLogRccp::deleteRecords(RMActionResponse* response, int actionId,
                                 qk_structured_data_t* input, audit::Subsystem* subsystem) {
  uint32_t deleted = 0;
  Err e(log_->deleteRecords(subsystem, input, &deleted));
  if (e.e) {
    audit::traceError("deleteRecords", __LINE__, __FILE__, e.e);
    response->addError(actionId, e.e);
    return;
  }
  // A success is answered with a single uint32, the number of records deleted, which may be 0. The
  // element owns no memory, so a plain free of the structure is enough.
  qk_structured_data_t* sd = cu_new_sd_1(1);
  if (sd == nullptr) throw std::bad_alloc();
  sd->elements[0].data_type = QK_UINT32;
  sd->elements[0].value.val_uint32 = deleted;
  response->addResult(actionId, sd);
  std::free(sd);
}

// =============================================================================================
// AuditLogRcp
// =============================================================================================

AuditLogRcp::AuditLogRcp(const qk_resource_handle_t* handle, AuditLogRccp* rccp, const char* name,
                         uint32_t number, const char* catalog, uint32_t messageSet,
                         uint32_t descriptionId, int64_t retention, uint32_t sizeLimit)
    : RMRcp(handle, rccp, 1),
      audit::Subsystem(name, number, catalog, messageSet, descriptionId, retention, sizeLimit) {}

AuditLogRcp::~AuditLogRcp() = default;

void AuditLogRcp::getAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n) {
  // asked keeps the caller's order and repeats, while wanted is sorted and free of repeats, so
  // each column is read once. Asking for 4, 2, 4 reads the columns 2 and 4 and answers with
  // positions 1, 0, 1.
  std::vector<int> asked;
  std::set<int> wanted;
  for (unsigned i = 0; i < n; ++i) {
    if (ids[i] < 0 || ids[i] >= kLogResAttrCount) {
      Err e(auditError(RM_ERR_BAD_ATTR, AUDRM_BAD_ATTR));
      response->addError(ids[i], e.e);
      continue;
    }
    asked.push_back(ids[i]);
    wanted.insert(ids[i]);
  }
  if (!wanted.empty()) {
    std::vector<RMColumn> cols;
    std::vector<int> colIds(wanted.begin(), wanted.end());
    for (int id : colIds)
      cols.push_back({auditLogPersResAttrs[id].name, auditLogPersResAttrs[id].dataType, {}});
    try {
      getRccp()->getResourceTable()->getValuesByKey(getResourceHandle(), cols.data(),
                                                    unsigned(cols.size()));
      for (size_t k = 0; k < colIds.size(); ++k) {
        if (colIds[k] != kLogDescriptionText) continue;
        // The description in the client's language, the stored text when the catalog has none.
        std::string language = clientLanguage(response);
        uint32_t index = owner()->log().getLangIndex(language.c_str());
        std::string text = getMessage(index, language.c_str(), descriptionId(),
                                      cols[k].value.ptr_char ? cols[k].value.ptr_char : "");
        // The stored text served as the default for getMessage, so it can be freed only now. The
        // new string takes its place in the column and is released by the loop at the end.
        cu_free_value_1(QK_CHAR_PTR, &cols[k].value);
        cols[k].type = QK_CHAR_PTR;
        cols[k].value.ptr_char = strdup(text.c_str());
      }
      for (int id : asked) {
        size_t k = size_t(std::find(colIds.begin(), colIds.end(), id) - colIds.begin());
        rm_attribute_value v{id, auditLogPersResAttrs[id].dataType, cols[k].value};
        response->addValues(&v, 1);
      }
    } catch (...) {
      Err e(RMMapCurrentExceptionToError());
      for (int id : asked) response->addError(id, e.e);
    }
    for (auto& c : cols) cu_free_value_1(c.type, &c.value);
  }
  response->done();
}

// Judges each attribute separately: a refused one gets its own error and the accepted ones are
// still written together. The accepted ones succeed or fail as a group, since one exception is
// reported for all of them.
void AuditLogRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                     unsigned n) {
  bool met[kLogResAttrCount] = {};
  std::vector<RMColumn> write;
  std::vector<int> written;
  std::vector<rm_attribute_value> notify;
  const rm_attribute_value* retention = nullptr;
  const rm_attribute_value* maxSize = nullptr;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    Err e;
    if (id < 0 || id >= kLogResAttrCount)
      e.e = auditError(RM_ERR_BAD_ATTR, AUDRM_BAD_ATTR);
    else if (met[id])
      e.e = auditError(RM_ERR_TWICE, AUDRM_TWICE, auditLogPersResAttrs[id].name);
    else if (auditLogPersResAttrs[id].properties & RM_PROP_READ_ONLY)
      e.e = auditError(RM_ERR_READ_ONLY, AUDRM_READ_ONLY, auditLogPersResAttrs[id].name);
    else if (v.rm_data_type != auditLogPersResAttrs[id].dataType)
      e.e = auditError(RM_ERR_BAD_TYPE, AUDRM_BAD_TYPE, auditLogPersResAttrs[id].name);
    if (e.e) {
      response->addResult(id, e.e);
      continue;
    }
    // Marked only on acceptance, so a value refused for its type does not block a later correct
    // value for the same attribute in the same call.
    met[id] = true;
    write.push_back({auditLogPersResAttrs[id].name, v.rm_data_type, v.rm_value});
    written.push_back(id);
    if (testNotificationFlag(id)) notify.push_back(v);
    if (id == kLogRetentionPeriod) retention = &v;
    if (id == kLogMaxSize) maxSize = &v;
  }
  if (!write.empty()) {
    try {
      // The registry is written before the running log is told, so a failed write leaves the
      // limits in force unchanged.
      getRccp()->getResourceTable()->setValuesByKey(getResourceHandle(), write.data(),
                                                    unsigned(write.size()));
      audit::AuditLog& log = owner()->log();
      if (retention) log.setRetention(this, audit::retentionMicros(retention->rm_value.val_uint32));
      if (maxSize) log.setSizeLimit(this, audit::sizeLimitBytes(maxSize->rm_value.val_uint32));
    } catch (...) {
      Err e(RMMapCurrentExceptionToError());
      for (int id : written) response->addResult(id, e.e);
      response->done();
      return;
    }
  }
  response->done();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  // The configuration change is reported once per call if anything was written, regardless of
  // which attributes have a notification flag of their own.
  if (!write.empty() && testMonitoringFlag(kDynConfigChanged)) {
    int id = kDynConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

void AuditLogRcp::invokeAction(RMActionResponse* response, int actionId,
                               qk_structured_data_t* input) {
  try {
    audit::AuditLog& log = owner()->log();
    switch (actionId) {
      case kActGetRecords:
        // Expired records are removed before reading so that they are not returned, and only those
        // of this subsystem. With a retention of 0 the pruning is skipped.
        if (retention() != 0) log.pruneByTime(number());
        owner()->getRecords(response, actionId, input, this);
        break;
      case kActDeleteRecords:
        owner()->deleteRecords(response, actionId, input, this);
        break;
      // A successful add puts nothing on the response; the client sees only its end.
      case kActAddRecord: {
        Err e(log.addRecord(this, input));
        if (e.e) {
          audit::traceError("addRecord", __LINE__, __FILE__, e.e);
          response->addError(actionId, e.e);
        }
        break;
      }
      default: {
        Err e(auditError(RM_ERR_NOT_SUPPORTED, AUDRM_BAD_ACTION, actionId, "ZOV.AuditLog"));
        response->addError(actionId, e.e);
      }
    }
  } catch (...) {
    Err e(RMMapCurrentExceptionToError());
    response->addError(actionId, e.e);
  }
  response->done();
}

// Sends the values to the given response, or as a notification when response is null. Ids out of
// range, repeated or not monitored are dropped without an error, so the result may be empty and
// then nothing is sent.
void AuditLogRcp::report(int* ids, unsigned n, RMAttributeValueResponse* response, uint32_t count) {
  std::set<int> seen;
  std::vector<rm_attribute_value> vals;
  std::vector<qk_value_t> owned;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id > kDynRecordsRemoved || !seen.insert(id).second || !testMonitoringFlag(id))
      continue;
    rm_attribute_value v{id, auditLogDynResAttrs[id].dataType, {}};
    if (id == kDynRecordsAdded) v.rm_value.val_uint32 = count;
    if (id == kDynRecordsRemoved) {
      // No ranges are known on this path, so the value holds the current count, a 0 and an empty
      // array. vals keeps only the pointer; owned remembers it for freeing after the send.
      v.rm_value.ptr_sd = recordsRemovedValue(count, {});
      owned.push_back(v.rm_value);
    }
    vals.push_back(v);
  }
  if (!vals.empty()) {
    if (response)
      response->addValues(vals.data(), unsigned(vals.size()));
    else
      notifyDynamicResourceAttrsModified(vals.data(), unsigned(vals.size()));
  }
  for (auto& v : owned) cu_free_value_1(QK_SD_PTR, &v);
}

void AuditLogRcp::reportDynAttributeValues(int* ids, unsigned n,
                                           RMAttributeValueResponse* response) {
  // The count is copied under the log's guard and the guard is released before report sends
  // anything.
  uint32_t count;
  {
    audit::AuditLog::Guard g(owner()->log(), false);
    count = recordCount;
  }
  report(ids, n, response, count);
}

bool AuditLogRcp::recordsAddedMonitored() const { return testMonitoringFlag(kDynRecordsAdded); }
bool AuditLogRcp::recordsRemovedMonitored() const { return testMonitoringFlag(kDynRecordsRemoved); }

// Reads recordCount directly because the log already holds its lock when it calls this; going
// through reportDynAttributeValues would ask for that lock a second time.
void AuditLogRcp::recordsAdded() {
  int id = kDynRecordsAdded;
  report(&id, 1, nullptr, recordCount);
}

// Unlike report, this does not test the monitoring flag; recordsRemovedMonitored is there for the
// log to ask first.
void AuditLogRcp::recordsRemoved(const std::vector<int64_t>& ranges) {
  qk_value_t sd{};
  sd.ptr_sd = recordsRemovedValue(recordCount, ranges);
  rm_attribute_value v{kDynRecordsRemoved, QK_SD_PTR, sd};
  notifyDynamicResourceAttrsModified(&v, 1);
  cu_free_value_1(QK_SD_PTR, &sd);
}

}  // namespace audit_cp
