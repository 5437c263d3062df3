#include "rm/host/program/program_rcp.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "rm/host/program/program_family.h"
#include "rm/host/program/program_trace.h"

using talm_rmf::rm_attribute_value;
using talm_rmf::RMColumn;

namespace {

// A converted copy of a text; throws the framework's exception naming the failed call.
std::string convert(hr_host::HostServices* s, const char* in, const char* function) {
  char* out = nullptr;
  int r = s->convUtf8ToSys(in, &out);
  if (r != 0 || !out) throw talm_rmf::RMOperError(function, __LINE__, __FILE__, "convUtf8ToSys", r);
  std::string text(out);
  free(out);
  return text;
}

// Frees the pointer values of columns read from the registry.
void freeColumns(RMColumn* cols, unsigned n) {
  for (unsigned i = 0; i < n; i++) cu_free_value_1(cols[i].type, &cols[i].value);
}

}  // namespace

// ---- ProgramRcp -------------------------------------------------------------------------------

ProgramRcp::ProgramRcp(const qk_resource_handle_t* handle, ProgramRccp* rccp,
                       const char* programName, const char* filter, unsigned origin)
    : talm_rmf::RMRcp(handle, rccp, 1), origin_(origin) {
  hr_trace::info(67);
  hr_host::HostServices* s = rccp->services();
  std::string nameSys = convert(s, programName ? programName : "", "ProgramRcp::ProgramRcp");
  programName_ = programName ? programName : "";
  std::string filterSys;
  if (filter) {
    filterSys = convert(s, filter, "ProgramRcp::ProgramRcp");
    filter_ = filter;
    hasFilter_ = true;
  }
  setWatch(nameSys.c_str(), hasFilter_ ? filterSys.c_str() : nullptr);
  hr_trace::info(68);
}

ProgramRcp::~ProgramRcp() {
  hr_trace::info(65);
  // A program never stays in the watch after it is gone.
  if (watched()) endMonitoringProgram();
  hr_trace::info(66);
}

ProgramRccp* ProgramRcp::programRccp() const { return static_cast<ProgramRccp*>(getRccp()); }

void ProgramRcp::endMonitoringProgram() {
  ProgramRccp* c = programRccp();
  talm_rmf::lockRccp l(c);
  dynMonitored_ &= uint8_t(~2u);
  if (watched()) c->watch().endMonitoring(this);
}

void ProgramRcp::getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                                    unsigned n) {
  for (unsigned i = 0; i < n; i++) hr_trace::info(71, ids[i]);
  talm_rmf::RMRcp::getAttributeValues(response, ids, n);
}

void ProgramRcp::setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                                    rm_attribute_value* values, unsigned n) {
  // Every attribute of a program is read-only once it is defined.
  hr_msg::refuseSets(response, values, n, hr_program::persResAttrs, hr_program::kPersResCount, 72);
}

void ProgramRcp::startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* response,
                                              talm_rmf::rm_monitoring_data* data, unsigned n) {
  std::vector<int> collected;
  for (unsigned i = 0; i < n; i++) {
    int id = data[i].rm_attribute_id;
    if (id < 0 || id >= hr_program::kDynResCount) {
      cu_error_t* e = hr_msg::pkg(talm_rmf::RM_ERR_BAD_ATTR, hr_msg::kBadAttrId);
      response->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    if (id == hr_program::kDynProcesses) {
      ProgramRccp* c = programRccp();
      talm_rmf::lockRccp l(c);
      if (!(dynMonitored_ & 2)) {
        try {
          c->watch().beginMonitoring(this);
        } catch (const std::exception& ex) {
          cu_error_t* e = talm_rmf::RMMapExceptionToError(ex);
          hr_trace::errorPackage(-1, "ProgramRcp::startMonitoringResourceAttrs", __LINE__, __FILE__,
                                 e);
          response->addError(id, e);
          cu_rel_error_1(e);
          continue;
        }
      }
      dynMonitored_ |= 2;
      setMonitoringFlag(id);
      int one = hr_program::kDynProcesses;
      reportDynAttributeValues(&one, 1, response);
    } else {
      dynMonitored_ |= 1;
      setMonitoringFlag(id);
      collected.push_back(id);
    }
  }
  if (!collected.empty())
    reportDynAttributeValues(collected.data(), unsigned(collected.size()), response);
  response->done();
}

void ProgramRcp::stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                             unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    int id = ids[i];
    if (id < 0 || id >= hr_program::kDynResCount) {
      cu_error_t* e = hr_msg::pkg(talm_rmf::RM_ERR_BAD_ATTR, hr_msg::kBadAttrId);
      hr_trace::errorPackage(-1, "ProgramRcp::stopMonitoringResourceAttrs", __LINE__, __FILE__, e);
      response->addResult(id, e);
      cu_rel_error_1(e);
      continue;
    }
    if (dynMonitored_ & (1u << id)) {
      clearMonitoringFlag(id);
      if (id == hr_program::kDynProcesses)
        endMonitoringProgram();
      else
        dynMonitored_ &= uint8_t(~1u);
    }
    response->addResult(id, nullptr);
  }
  response->done();
}

void ProgramRcp::reportDynAttributeValues(int* ids, unsigned n,
                                          talm_rmf::RMAttributeValueResponse* response) {
  talm_rmf::lockRccp l(programRccp());
  rm_attribute_value values[2];
  unsigned count = 0;
  uint32_t met = 0;
  qk_structured_data_t* processes = nullptr;
  for (unsigned i = 0; i < n; i++) {
    int id = ids[i];
    if (id < 0 || id >= hr_program::kDynResCount || (met & (1u << id))) continue;
    met |= 1u << id;
    if (!(dynMonitored_ & (1u << id))) continue;
    rm_attribute_value& v = values[count];
    v.rm_attribute_id = id;
    v.rm_data_type = hr_program::dynResAttrs[id].dataType;
    if (id == hr_program::kDynConfigChanged) {
      v.rm_value.val_uint32 = configChanged_;
      configChanged_ = 0;
    } else {
      processes = processesValue();
      if (!processes) continue;  // out of memory: the changes stay pending
      v.rm_value.ptr_sd = processes;
    }
    count++;
  }
  if (count) {
    if (response)
      response->addValues(values, count);
    else
      notifyDynamicResourceAttrsModified(values, count);
  }
  if (processes) {
    reported();
    free(processes);  // its lists are this program's own
  }
}

void ProgramRcp::reportProcesses() {
  int id = hr_program::kDynProcesses;
  reportDynAttributeValues(&id, 1, nullptr);
  // Not monitored: nothing went out, and nothing stays pending either.
  if (!(dynMonitored_ & 2)) reported();
}

int ProgramRcp::incRefCnt() {
  talm_rmf::lockRcp l(this);
  return ++refCount_;
}

int ProgramRcp::decRefCnt() {
  talm_rmf::lockRcp l(this);
  if (refCount_ > 0) refCount_--;
  return refCount_;
}

int ProgramRcp::refCount() {
  talm_rmf::lockRcp l(this);
  return refCount_;
}

// ---- ProgramRccp ------------------------------------------------------------------------------

ProgramRccp::ProgramRccp(const char* className, talm_rmf::rm_object_type type,
                         talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services)
    : talm_rmf::RMRccp(className, type, rmcp), services_(services) {
  hr_trace::info(63);
  setAttributeTables(hr_program::persClassAttrs, 1, hr_program::persResAttrs,
                     hr_program::kPersResCount, hr_program::dynClassAttrs,
                     hr_program::kDynClassCount, hr_program::dynResAttrs, hr_program::kDynResCount);
  setErrorMaker(hr_msg::hostFamilyError, nullptr);
  talm_rmf::RMTree* tree = rmcp->getTree();
  if (!tree)
    throw talm_rmf::RMOperError("ProgramRccp::ProgramRccp", __LINE__, __FILE__, "getTree", 0);
  if (!services_ || !services_->hostScheduler())
    throw talm_rmf::RMOperError("ProgramRccp::ProgramRccp", __LINE__, __FILE__, "RMSchedule", 0);
  bool mounted = false;
  try {
    tree->mountTree();
    mounted = true;
    classTable_ = talm_rmf::RMCreateClassTable(tree, "/ZOV/Program/Class",
                                               hr_program::persClassAttrs, 1, "Variety");
    char filter[64];
    const char* rowFilter = nullptr;
    if (strcmp(rmcp->getClusterName(), "IW") != 0) {
      snprintf(filter, sizeof filter, "NodeIDs==0x%016llx", (unsigned long long)rmcp->getNodeId());
      rowFilter = filter;
    }
    resourceTable_ =
        talm_rmf::RMCreateResourceTable(tree, "/ZOV/Program/Resources", hr_program::persResAttrs,
                                        hr_program::kPersResCount, "ResourceHandle", rowFilter, 1);
    setResourceTable(resourceTable_);
    tree->unmountTree();
    mounted = false;

    unsigned rows = resourceTable_->select();
    try {
      for (unsigned r = 0; r < rows; r++) {
        RMColumn cols[4] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                            {"ProgramName", QK_CHAR_PTR, {}},
                            {"Filter", QK_CHAR_PTR, {}},
                            {"Origin", QK_UINT32, {}}};
        resourceTable_->getRowValues(r, cols, 4);
        try {
          new ProgramRcp(cols[0].value.ptr_rsrc_handle, this, cols[1].value.ptr_char,
                         cols[2].value.ptr_char, cols[3].value.val_uint32);
        } catch (...) {
          freeColumns(cols, 4);
          throw;
        }
        freeColumns(cols, 4);
      }
    } catch (...) {
      resourceTable_->freeSelection();
      throw;
    }
    resourceTable_->freeSelection();
    patterns_ = std::make_unique<hr_program::ProgramPatterns>();
    watch_ = std::make_unique<ProcWatch>(this);
  } catch (...) {
    if (mounted) tree->unmountTree();
    closing_ = true;
    if (resourceTable_) setResourceTable(nullptr), tree->closeTable(resourceTable_);
    if (classTable_) tree->closeTable(classTable_);
    resourceTable_ = classTable_ = nullptr;
    throw;
  }
  hr_trace::info(64);
}

ProgramRccp::~ProgramRccp() {
  hr_trace::info(65);
  closing_ = true;
  if (talm_rmf::RMSchedule* s = services_ ? services_->hostScheduler() : nullptr) {
    s->removeOperation(checkNewOp_);
    s->removeOperation(detectDeadOp_);
  }
  checkNewOp_ = detectDeadOp_ = nullptr;
  {
    talm_rmf::lockRccp l(this);
    // The programs outlive this part of the object (the framework's base deletes them): end
    // their watches now, while the watch exists.
    enumerateRcps(
        [](talm_rmf::RMRcp* rcp, void*) {
          static_cast<ProgramRcp*>(rcp)->endMonitoringProgram();
          return 1;
        },
        nullptr);
    while (matchSets_) {
      MatchSetRec* next = matchSets_->next;
      free(matchSets_);
      matchSets_ = next;
    }
  }
  watch_.reset();
  patterns_.reset();
  talm_rmf::RMTree* tree = getRmcp()->getTree();
  if (tree) {
    if (resourceTable_) setResourceTable(nullptr), tree->closeTable(resourceTable_);
    if (classTable_) tree->closeTable(classTable_);
  }
  hr_trace::info(66);
}

cu_error_t* ProgramRccp::commonError(uint32_t id, const char* function, ...) {
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, function);
  talm_rmf::RMVPkgCommonError(id, nullptr, function, __LINE__, __FILE__, &e, ap);
  va_end(ap);
  hr_trace::errorPackage(-1, function, __LINE__, __FILE__, e);
  return e;
}

void ProgramRccp::refreshConfig(talm_rmf::RMSimpleResponse* response) {
  response->respond(nullptr);
}

void ProgramRccp::coordinatorElected(talm_rmf::RMSimpleResponse* response) {
  response->respond(nullptr);
}

void ProgramRccp::getClassAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                                          unsigned n) {
  for (unsigned i = 0; i < n; i++) hr_trace::info(71, ids[i]);
  talm_rmf::RMRccp::getClassAttributeValues(response, ids, n);
}

void ProgramRccp::setClassAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                                          rm_attribute_value* values, unsigned n) {
  hr_msg::refuseSets(response, values, n, hr_program::persClassAttrs, 1, 72);
}

void ProgramRccp::reportDynAttributeValues(int* ids, unsigned n,
                                           talm_rmf::RMAttributeValueResponse* response) {
  rm_attribute_value values[hr_program::kDynClassCount];
  unsigned count = 0;
  uint32_t met = 0;
  for (unsigned i = 0; i < n; i++) {
    int id = ids[i];
    if (id < 0 || id >= hr_program::kDynClassCount || (met & (1u << id))) continue;
    met |= 1u << id;
    if (!testMonitoringFlag(id)) continue;
    values[count].rm_attribute_id = id;
    values[count].rm_data_type = hr_program::dynClassAttrs[id].dataType;
    values[count].rm_value.val_uint64 = 0;
    values[count].rm_value.val_uint32 = 1;
    count++;
  }
  if (!count) return;
  if (response)
    response->addValues(values, count);
  else
    notifyDynamicClassAttrsModified(values, count);
}

void ProgramRccp::defineResourceInt(rm_attribute_value* values, unsigned n, unsigned origin,
                                    ProgramRcp** rcp, cu_error_t** error) {
  *rcp = nullptr;
  *error = nullptr;
  talm_rmf::RMRmcp* m = getRmcp();
  hr_program::DefineCheck check = hr_program::checkDefine(values, n, m->getNodeId());
  if (check.errorId) {
    if (check.common) {
      *error = commonError(check.errorId, "ProgramRccp::defineResource");
    } else {
      *error =
          hr_msg::pkg(check.errorId, check.message,
                      check.attrId >= 0 ? hr_program::persResAttrs[check.attrId].name : nullptr);
      hr_trace::errorPackage(-1, "ProgramRccp::defineResourceInt", __LINE__, __FILE__, *error);
    }
    return;
  }
  qk_resource_handle_t handle;
  if (int r = makeResourceHandles(m->getNodeNumber(), 1, 1, &handle))
    throw talm_rmf::RMOperError("ProgramRccp::defineResourceInt", __LINE__, __FILE__,
                                "makeResourceHandles", r);
  std::vector<RMColumn> cols;
  RMColumn c;
  c = {"ResourceHandle", QK_RSRC_HANDLE_PTR, {}};
  c.value.ptr_rsrc_handle = &handle;
  cols.push_back(c);
  c = {"Variety", QK_UINT32, {}};
  c.value.val_uint32 = 1;
  cols.push_back(c);
  c = {"Origin", QK_UINT32, {}};
  c.value.val_uint32 = origin;
  cols.push_back(c);
  for (unsigned i = 0; i < n; i++)
    cols.push_back({hr_program::persResAttrs[values[i].rm_attribute_id].name,
                    values[i].rm_data_type, values[i].rm_value});
  qk_array_t* nodes = nullptr;
  if (!check.nodeIdsGiven) {
    nodes = cu_new_array_1(QK_UINT64_ARRAY, 1);
    if (!nodes) throw std::bad_alloc();
    nodes->elements[0].val_uint64 = m->getNodeId();
    c = {"NodeIDs", QK_UINT64_ARRAY, {}};
    c.value.ptr_array = nodes;
    cols.push_back(c);
  }
  struct NodesFree {
    qk_array_t* a;
    ~NodesFree() { free(a); }
  } nodesFree{nodes};

  ProgramRcp* p = new ProgramRcp(&handle, this, check.programName, check.filter, origin);
  try {
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
  } catch (...) {
    // No program without its row.
    p->deleteRcp();
    throw;
  }
  *rcp = p;
}

void ProgramRccp::defineResource(talm_rmf::RMDefineResourceResponse* response,
                                 qk_structured_data_t*, rm_attribute_value* values, unsigned n) {
  ProgramRcp* rcp = nullptr;
  cu_error_t* error = nullptr;
  defineResourceInt(values, n, hr_program::kOriginDefined, &rcp, &error);
  if (error) {
    hr_trace::errorPackage(-1, "ProgramRccp::defineResource", __LINE__, __FILE__, error);
    response->respond(nullptr, error);
    cu_rel_error_1(error);
    return;
  }
  response->respond(rcp->getResourceHandle(), nullptr);
  int id = hr_program::kResourceDefined;
  reportDynAttributeValues(&id, 1, nullptr);
}

void ProgramRccp::undefineResourcesInt(ProgramRcp* rcp, cu_error_t** error) {
  *error = nullptr;
  rcp->endMonitoringProgram();
  try {
    resourceTable_->deleteRows("ResourceHandle == $RH", rcp->getResourceHandle());
  } catch (const std::exception& e) {
    *error = talm_rmf::RMMapExceptionToError(e);
    return;
  }
  {
    talm_rmf::lockRccp l(this);
    // A record that still names the program goes with it.
    for (MatchSetRec** at = &matchSets_; *at;) {
      if ((*at)->rcp == rcp) {
        MatchSetRec* gone = *at;
        *at = gone->next;
        free(gone);
      } else {
        at = &(*at)->next;
      }
    }
  }
  rcp->deleteRcp();
}

void ProgramRccp::undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                                    qk_structured_data_t*, qk_resource_handle_t* handles,
                                    unsigned n) {
  std::vector<qk_resource_handle_t> gone;
  for (unsigned i = 0; i < n; i++) {
    cu_error_t* error = nullptr;
    auto* rcp = static_cast<ProgramRcp*>(findRcpByHandle(&handles[i]));
    if (!rcp) {
      error = hr_msg::pkg(talm_rmf::RM_ERR_BAD_HANDLE, hr_msg::kNoSuchHandle);
    } else if (rcp->origin() == hr_program::kOriginImplicit) {
      error = commonError(talm_rmf::RM_ERR_NOT_ALLOWED, "ProgramRccp::undefineResources");
    } else {
      undefineResourcesInt(rcp, &error);
      if (!error) gone.push_back(handles[i]);
    }
    response->addResult(&handles[i], error);
    if (error) cu_rel_error_1(error);
  }
  response->done();
  if (!gone.empty()) {
    int id = hr_program::kResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
    notifyResourcesUndefined(gone.data(), unsigned(gone.size()));
  }
}

namespace {

struct ImpDefSearch {
  const std::string* name;
  const std::string* filter;
  ProgramRcp* found;
};

int findImpDefCB(talm_rmf::RMRcp* rcp, void* arg) {
  auto* s = static_cast<ImpDefSearch*>(arg);
  auto* p = static_cast<ProgramRcp*>(rcp);
  if (p->origin() != hr_program::kOriginImplicit || !p->filter()) return 1;
  if (*s->name != p->programName() || *s->filter != p->filter()) return 1;
  s->found = p;
  return 0;
}

}  // namespace

void ProgramRccp::startMonitoringMatchSet(talm_rmf::RMEnumResourcesResponse* response,
                                          char* selection, unsigned long long matchSetId,
                                          talm_rmf::rm_match_set_monitor_opts options) {
  talm_rmf::lockRccp l(this);
  std::string name, filter;
  hr_program::MatchFailure failure;
  hr_program::MatchSetKind kind = patterns_->classify(selection, &name, &filter, &failure);
  if (kind == hr_program::kMatchFailed) {
    cu_error_t* e = commonError(talm_rmf::RM_ERR_FAILED, "ProgramRccp::startMonitoringMatchSet",
                                failure.call, failure.result);
    response->setError(e);
    cu_rel_error_1(e);
    return;
  }
  if (kind == hr_program::kMatchNone) {
    talm_rmf::RMRccp::startMonitoringMatchSet(response, selection, matchSetId, options);
    return;
  }
  auto* rec = static_cast<MatchSetRec*>(malloc(sizeof(MatchSetRec)));
  if (!rec) {
    cu_error_t* e =
        commonError(talm_rmf::RM_ERR_FAILED, "ProgramRccp::startMonitoringMatchSet", "malloc", 0);
    response->setError(e);
    cu_rel_error_1(e);
    return;
  }
  ImpDefSearch search{&name, &filter, nullptr};
  enumerateRcps(findImpDefCB, &search);
  ProgramRcp* rcp = search.found;
  if (!rcp) {
    std::string implicitName = hr_program::implicitProgramName(name, filter);
    rm_attribute_value v[3];
    v[0] = {hr_program::kName, QK_CHAR_PTR, {}};
    v[0].rm_value.ptr_char = implicitName.data();
    v[1] = {hr_program::kProgramName, QK_CHAR_PTR, {}};
    v[1].rm_value.ptr_char = name.data();
    v[2] = {hr_program::kFilter, QK_CHAR_PTR, {}};
    v[2].rm_value.ptr_char = filter.data();
    cu_error_t* e = nullptr;
    try {
      defineResourceInt(v, 3, hr_program::kOriginImplicit, &rcp, &e);
    } catch (const std::exception& ex) {
      e = talm_rmf::RMMapExceptionToError(ex);
    }
    if (e) {
      free(rec);
      response->setError(e);
      cu_rel_error_1(e);
      return;
    }
    int id = hr_program::kResourceDefined;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  rec->matchSetId = matchSetId;
  rec->rcp = rcp;
  rec->next = matchSets_;
  matchSets_ = rec;
  rcp->incRefCnt();
  response->addHandle(rcp->getResourceHandle());
  response->done();
}

void ProgramRccp::stopMonitoringMatchSet(talm_rmf::RMSimpleResponse* response,
                                         unsigned long long matchSetId) {
  talm_rmf::lockRccp l(this);
  MatchSetRec** at = &matchSets_;
  while (*at && (*at)->matchSetId != matchSetId) at = &(*at)->next;
  if (!*at) {
    talm_rmf::RMRccp::stopMonitoringMatchSet(response, matchSetId);
    return;
  }
  MatchSetRec* rec = *at;
  *at = rec->next;
  ProgramRcp* rcp = rec->rcp;
  free(rec);
  if (rcp->decRefCnt() == 0 && connectionState_ == 2) {
    qk_resource_handle_t handle = *rcp->getResourceHandle();
    cu_error_t* e = nullptr;
    undefineResourcesInt(rcp, &e);
    response->respond(e);
    if (e) {
      cu_rel_error_1(e);
      return;
    }
    notifyResourcesUndefined(&handle, 1);
    int id = hr_program::kResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
    return;
  }
  response->respond(nullptr);
}

void ProgramRccp::connectionChanged(talm_rmf::rm_conn_changed state) {
  connectionState_ = int(state);
  if (state == 2) removeUnused();
}

void ProgramRccp::removeUnused() {
  talm_rmf::lockRccp l(this);
  std::vector<ProgramRcp*> unused;
  enumerateRcps(
      [](talm_rmf::RMRcp* rcp, void* arg) {
        auto* p = static_cast<ProgramRcp*>(rcp);
        if (p->origin() == hr_program::kOriginImplicit && p->refCount() == 0)
          static_cast<std::vector<ProgramRcp*>*>(arg)->push_back(p);
        return 1;
      },
      &unused);
  // Undefined after the walk: the walk holds each program while it visits it.
  for (ProgramRcp* p : unused) {
    cu_error_t* e = nullptr;
    undefineResourcesInt(p, &e);
    if (e) {
      hr_trace::errorPackage(-1, "removeUnsedCB", __LINE__, __FILE__, e);
      cu_rel_error_1(e);
    }
  }
}

unsigned ProgramRccp::matchSetCount() {
  talm_rmf::lockRccp l(this);
  unsigned n = 0;
  for (MatchSetRec* r = matchSets_; r; r = r->next) n++;
  return n;
}

void ProgramRccp::arm(void** op, int* kind, const char* name) {
  talm_rmf::RMSchedule* s = services_->hostScheduler();
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timespec due = {now.tv_sec + 10, now.tv_usec * 1000};
  // One pending operation of each kind: a new arming replaces the old one.
  if (*op) s->removeOperation(*op);
  *op = s->addOperation(name, static_cast<talm_rmf::RMCallback*>(this), kind, &due);
}

void ProgramRccp::armTimers() {
  talm_rmf::lockRccp l(this);
  if (closing_) return;
  arm(&checkNewOp_, &checkNewKind_, "ProgramCheckNewProc");
  arm(&detectDeadOp_, &detectDeadKind_, "ProgramDetectDeadProc");
}

void ProgramRccp::callback(void* arg) {
  talm_rmf::lockRccp l(this);
  int kind = arg ? *static_cast<int*>(arg) : 0;
  if (kind == 1) {
    hr_trace::info(120);
    if (watch_->checkNewProcs(1) > 0) watch_->sendChanges();
    if (watch_->monitoredPrograms() != 0 && !closing_)
      arm(&checkNewOp_, &checkNewKind_, "ProgramCheckNewProc");
    hr_trace::info(121);
  } else if (kind == 2) {
    hr_trace::info(122);
    watch_->detectDeadProcs();
    if (watch_->monitoredPrograms() != 0 && !closing_)
      arm(&detectDeadOp_, &detectDeadKind_, "ProgramDetectDeadProc");
    hr_trace::info(123);
  }
}
