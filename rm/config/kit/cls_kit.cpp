// The shared handlers of the domain's resource classes.
#include "rm/config/kit/cls_kit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_quorum.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"

namespace configrm {
namespace cls {

using namespace talm_rmf;

// Either count can come back negative, and both are tested before the casts, because -1 turned
// unsigned would pass as a huge node count. Only a result of exactly 1 from haveQuorumCounts is
// taken as quorum; other results give false.
bool haveQuorum(int flag) {
  Engine& e = engine();
  int members = e.groupMemberCount();
  int defined = e.definedNodeCount();
  if (members < 0 || defined < 0) return false;
  return haveQuorumCounts(unsigned(defined), unsigned(members), flag) == 1;
}

// Goes from group leader to node number to node id. A negative leader number ends it early with 0,
// and an id equal to the local one is also turned into 0, so callers need only one test: nonzero
// means another node.
uint64_t leaderNodeId() {
  Engine& e = engine();
  int number = e.groupLeaderNumber();
  if (number < 0) return 0;
  uint64_t id = e.nodeIdOfNumber(unsigned(number) & 0xffff);
  return id == e.localNodeId() ? 0 : id;
}

// The codes are values of RMClassOps, which ClassRccp::getTargetNodeId hands in as int. A code not
// listed stays on this node: 4 goes to the leader, 6 does not.
bool isLeaderClassOp(int op) {
  return op == 4 || op == 5 || op == 8 || op == 9 || op == 14 || op == 16;
}
// These codes belong to RMResourceOps and are numbered apart from the class operations: 1 goes to
// the leader here but not in isLeaderClassOp.
bool isLeaderResourceOp(int op) { return op == 1 || op == 2 || op == 9; }

// The function name and line are those of the caller, while __FILE__ expands here and so names
// this file. The caller owns the error returned and has to release it, as with the other error
// makers below.
cu_error_t* noDomainError(const char* fn, int line) {
  return pkg_error(CFD_E_NOT_ONLINE, CFDMSG_2632_012, fn, line, __FILE__, nullptr);
}
cu_error_t* noQuorumError(const char* fn, int line) {
  return pkg_error(CFD_E_NO_MAJORITY, CFDMSG_2632_072, fn, line, __FILE__, nullptr);
}
cu_error_t* twiceError(const char* fn, int line, const char* name) {
  return pkg_error(RM_ERR_TWICE, CFDMSG_2632_002, fn, line, __FILE__, nullptr, name);
}
// Has to run inside a catch block, since it converts the exception being handled at that moment.
// CFDMapError gets the address of the pointer, so the error returned is the one it leaves there.
// The caller releases it.
cu_error_t* currentError() {
  cu_error_t* e = RMMapCurrentExceptionToError();
  CFDMapError(-1, &e);
  return e;
}

// Reads values[0] without looking at a count, so the request must hold at least one value. Like
// currentError it belongs in a catch block; it does not call done().
void answerCurrentError(RMAttributeIdResponse* rsp, const rm_attribute_value* values) {
  cu_error_t* e = currentError();
  rsp->addResult(values[0].rm_attribute_id, e);
  cu_rel_error_1(e);
}

// Nothing thrown by the commit leaves this function through the commit step: the remaining handles
// still need an answer and the update still has to go back. Example with answered = {true, false,
// false} and a failed commit: handle 0 keeps the answer it already had, handles 1 and 2 both get
// the commit's error.
void commitUndefine(const char* fn, RMVerUpd* upd, PeerDomainRcp* domain, bool queued,
                    RMUndefineResourcesResponse* rsp, const qk_resource_handle_t* handles,
                    const std::vector<bool>& answered) {
  // Stays null when nothing was queued or the commit succeeded, and a null error is the success
  // answer for the handles below.
  cu_error_t* sent = nullptr;
  if (queued) {
    try {
      engine().commitConfigChange(fn, upd);
    } catch (...) {
      sent = currentError();
    }
  }
  // Cleared after a failed commit too, so that the deletions do not stay queued in an update that
  // is about to be given back.
  if (upd) upd->clearUpdates();
  // The size of `answered` sets the number of handles, so it must have one entry for each element
  // of `handles`.
  for (size_t i = 0; i < answered.size(); ++i)
    if (!answered[i]) rsp->addResult(&handles[i], sent);
  // The handles share this one error, so it is released once, after the last of them is answered.
  if (sent) cu_rel_error_1(sent);
  rsp->done();
  if (domain) engine().releaseVerUpd(domain);
}

namespace {
// Both overloads take over the error and release it once it is added. This one is for refusals
// only and expects a real error; values that are found go through addValues instead.
void answer(RMAttributeValueResponse* rsp, int id, cu_error_t* e) {
  rsp->addError(id, e);
  cu_rel_error_1(e);
}
// Here null is a valid argument and means that the attribute succeeded.
void answer(RMAttributeIdResponse* rsp, int id, cu_error_t* e) {
  rsp->addResult(id, e);
  if (e) cu_rel_error_1(e);
}
}  // namespace

void freeValues(std::vector<rm_attribute_value>& v) {
  for (rm_attribute_value& x : v) cu_free_value_1(x.rm_data_type, &x.rm_value);
  v.clear();
}

// The ids index persClass unchecked, so callers pass only ids they have already tested against
// nPersClass. Columns, ids and results run in parallel: result i belongs to ids[i].
std::vector<rm_attribute_value> readClassRow(RMBaseTable* table, const ClassTables& t,
                                             const std::vector<int>& ids) {
  std::vector<rm_attribute_value> out;
  // Returns before the table is touched, so an empty id list costs no selection.
  if (ids.empty()) return out;
  std::vector<RMColumn> cols;
  for (int id : ids) cols.push_back({t.persClass[id].name, t.persClass[id].dataType, {}});
  // Row 0 is addressed within a selection, so one is opened first. It is freed on both ways out,
  // and a failed read is passed on only after that.
  table->select();
  try {
    table->getRowValues(0, cols.data(), unsigned(cols.size()));
  } catch (...) {
    table->freeSelection();
    throw;
  }
  table->freeSelection();
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], cols[i].type, cols[i].value});
  return out;
}

// Looks the row up by its handle, so unlike readClassRow it opens no selection that would need
// freeing. The ids must already be checked against nPersRes.
std::vector<rm_attribute_value> readResourceRow(RMBaseTable* table, const ClassTables& t,
                                                const qk_resource_handle_t* handle,
                                                const std::vector<int>& ids) {
  std::vector<rm_attribute_value> out;
  if (ids.empty()) return out;
  std::vector<RMColumn> cols;
  for (int id : ids) cols.push_back({t.persRes[id].name, t.persRes[id].dataType, {}});
  table->getValuesByKey(handle, cols.data(), unsigned(cols.size()));
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], cols[i].type, cols[i].value});
  return out;
}

const rm_attribute_value* findValue(const rm_attribute_value* v, unsigned n, int id) {
  for (unsigned i = 0; i < n; ++i)
    if (v[i].rm_attribute_id == id) return &v[i];
  return nullptr;
}

// Element types other than the two 64-bit ones are read as unsigned 32 bits, without sign
// extension: a 32-bit -1 comes back as 4294967295, a 64-bit -1 as all 64 bits set.
uint64_t firstElement(const qk_array_t* a) {
  if (!a || a->count == 0) return 0;
  if (a->element_type == QK_UINT64 || a->element_type == QK_INT64) return a->elements[0].val_uint64;
  return a->elements[0].val_uint32;
}

// ---- class handlers ---------------------------------------------------------------------------
namespace {
// Stores a copy of the handle, so the list does not point into the resource objects.
int collect(RMRcp* rcp, void* arg) {
  static_cast<std::vector<qk_resource_handle_t>*>(arg)->push_back(*rcp->getResourceHandle());
  return 1;  // go on
}
}  // namespace

void enumerate(RMRccp* rccp, RMEnumResourcesResponse* rsp) {
  std::vector<qk_resource_handle_t> hs;
  rccp->enumerateRcps(&collect, &hs);
  if (!hs.empty()) rsp->addHandles(hs.data(), unsigned(hs.size()));
  rsp->done();
}

// The domain test comes before the lookup: with domainTest set and no current domain each handle
// gets the no-domain error, even one whose resource object still exists.
void validateHandles(RMRccp* rccp, RMValidateResourceHandlesResponse* rsp,
                     const qk_resource_handle_t* handles, unsigned n, bool domainTest) {
  const char* fn = "validateResourceHandles";
  for (unsigned i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (domainTest && !pCurrentDomain)
      e = noDomainError(fn, __LINE__);
    else if (!rccp->findRcpByHandle(&handles[i]))
      e = commonError(RM_ERR_BAD_HANDLE, fn, __LINE__);
    rsp->addResult(&handles[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->done();
}

// Works in two passes: the first answers each id that cannot be read, the second reads the rest
// with one table access. With nPersClass 5 and ids 2, 9, 2, the 9 is answered as a bad id, the
// second 2 as given twice, and the first 2 is read.
void getClassAttrs(RMBaseTable* classTable, const ClassTables& t, RMAttributeValueResponse* rsp,
                   const int* ids, unsigned n, bool domainTest) {
  const char* fn = "getClassAttributeValues";
  std::vector<bool> seen(t.nPersClass, false);
  std::vector<int> taken;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || unsigned(id) >= t.nPersClass) {
      answer(rsp, id, commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__));
      continue;
    }
    if (seen[id]) {
      answer(rsp, id, twiceError(fn, __LINE__, t.persClass[id].name));
      continue;
    }
    // Marked before the domain test, so a repeated id is reported as given twice even when its
    // first occurrence was refused for want of a domain.
    seen[id] = true;
    if ((domainTest && !pCurrentDomain) || !classTable) {
      answer(rsp, id, noDomainError(fn, __LINE__));
      continue;
    }
    taken.push_back(id);
  }
  if (!taken.empty()) {
    try {
      std::vector<rm_attribute_value> v = readClassRow(classTable, t, taken);
      for (rm_attribute_value& x : v) rsp->addValues(&x, 1);
      freeValues(v);
    } catch (...) {
      // The ids were read together, so one failure is the answer for all of them; the shared error
      // is released after the loop.
      cu_error_t* e = currentError();
      for (int id : taken) rsp->addError(id, e);
      cu_rel_error_1(e);
    }
  }
  rsp->done();
}

// An id whose bit is already set is neither answered nor read again, which also drops repeats
// within one request. The ids newly enabled are answered with their current values through
// reportClassPers.
void enableClassNotify(RMRccp* rccp, RMBaseTable* classTable, const ClassTables& t, ClassBits& bits,
                       RMAttributeValueResponse* rsp, const int* ids, unsigned n, bool domainTest) {
  const char* fn = "enablePersClassAttrsNotification";
  std::vector<int> taken;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || unsigned(id) >= t.nPersClass) {
      answer(rsp, id, commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__));
    } else if ((domainTest && !pCurrentDomain) || !classTable) {
      answer(rsp, id, noDomainError(fn, __LINE__));
    } else if (!(bits.notify & (1u << id))) {
      // The bit has to be set before the report below, because reportClassPers skips ids that are
      // not enabled. ClassBits has one bit per id in a 32-bit word, which gives room for ids 0 to
      // 31.
      bits.notify |= 1u << id;
      taken.push_back(id);
    }
  }
  if (!taken.empty()) {
    // An exception from the first report ends here so that done() is still reached. The bits set
    // above stay set.
    try {
      reportClassPers(rccp, classTable, t, bits, taken.data(), unsigned(taken.size()), rsp);
    } catch (...) {
    }
  }
  rsp->done();
}

// Clearing a bit that was not set counts as success, so a repeated id is answered twice without
// error. When the id or domain test fails the bits are left as they were.
void disableClassNotify(const ClassTables& t, ClassBits& bits, RMAttributeIdResponse* rsp,
                        const int* ids, unsigned n, bool domainTest) {
  const char* fn = "disablePersClassAttrsNotification";
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || unsigned(id) >= t.nPersClass)
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    else if (domainTest && !pCurrentDomain)
      e = noDomainError(fn, __LINE__);
    else
      bits.notify &= ~(1u << id);
    answer(rsp, id, e);
  }
  rsp->done();
}

// Serves both the first values after enabling and later changes. Ids that are out of range, not
// enabled or repeated are skipped without an answer, so callers may pass a plain list of changed
// ids. A failed read is thrown to the caller.
void reportClassPers(RMRccp* rccp, RMBaseTable* classTable, const ClassTables& t,
                     const ClassBits& bits, const int* ids, unsigned n,
                     RMAttributeValueResponse* rsp) {
  std::vector<int> taken;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || unsigned(id) >= t.nPersClass || !(bits.notify & (1u << id))) continue;
    bool again = false;
    for (int x : taken) again |= x == id;
    if (!again) taken.push_back(id);
  }
  if (taken.empty() || !classTable) return;
  std::vector<rm_attribute_value> v = readClassRow(classTable, t, taken);
  if (rsp)
    rsp->addValues(v.data(), unsigned(v.size()));
  else
    rccp->notifyPersistentClassAttrsModified(v.data(), unsigned(v.size()));
  freeValues(v);
}

// Takes no domain test, since the values reported come from no table. A repeated id is accepted
// here and appears twice in `taken`; reportClassDyn reduces it to one value.
void startClassMonitor(RMRccp* rccp, const ClassTables& t, ClassBits& bits,
                       RMAttributeValueResponse* rsp, const rm_monitoring_data* items, unsigned n) {
  const char* fn = "startMonitoringClassAttrs";
  std::vector<int> taken;
  for (unsigned i = 0; i < n; ++i) {
    int id = items[i].rm_attribute_id;
    if (id < 0 || unsigned(id) >= t.nDynClass) {
      answer(rsp, id, commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__));
      continue;
    }
    // Set before reporting, because reportClassDyn passes over ids without a monitor bit.
    bits.monitor |= 1u << id;
    taken.push_back(id);
  }
  if (!taken.empty()) reportClassDyn(rccp, t, bits, taken.data(), unsigned(taken.size()), rsp);
  rsp->done();
}

void stopClassMonitor(const ClassTables& t, ClassBits& bits, RMAttributeIdResponse* rsp,
                      const int* ids, unsigned n) {
  const char* fn = "stopMonitoringClassAttrs";
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || unsigned(id) >= t.nDynClass)
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    else
      bits.monitor &= ~(1u << id);
    answer(rsp, id, e);
  }
  rsp->done();
}

// `done` collects the ids already handled, one bit each. Example with monitor = 0x8 and ids 0, 3,
// 3: 0 is skipped as not monitored, the first 3 sets done to 0x8 and adds a value, the second 3
// finds its bit set and is skipped.
void reportClassDyn(RMRccp* rccp, const ClassTables& t, const ClassBits& bits, const int* ids,
                    unsigned n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> v;
  uint32_t done = 0;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || unsigned(id) >= t.nDynClass || !(bits.monitor & (1u << id))) continue;
    if (done & (1u << id)) continue;
    done |= 1u << id;
    rm_attribute_value x{id, t.dynClass[id].dataType, {}};
    x.rm_value.val_uint32 = 1;
    v.push_back(x);
  }
  if (v.empty()) return;
  if (rsp)
    rsp->addValues(v.data(), unsigned(v.size()));
  else
    rccp->notifyDynamicClassAttrsModified(v.data(), unsigned(v.size()));
}

// Each branch ends in an error, so nothing is ever written; the order of the tests only decides
// which error a value gets. A read-only attribute is reported as such before its type, the domain
// or the quorum is looked at.
void setReadOnlyClassAttrs(const ClassTables& t, RMAttributeIdResponse* rsp,
                           const rm_attribute_value* values, unsigned n) {
  const char* fn = "setClassAttributeValues";
  std::vector<bool> seen(t.nPersClass, false);
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    cu_error_t* e;
    if (id < 0 || unsigned(id) >= t.nPersClass) {
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    } else if (seen[id]) {
      e = twiceError(fn, __LINE__, t.persClass[id].name);
    } else {
      seen[id] = true;
      if (t.persClass[id].properties & kReadOnly)
        e = commonError(RM_ERR_READ_ONLY, fn, __LINE__, t.persClass[id].name);
      else if (values[i].rm_data_type != t.persClass[id].dataType)
        e = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, t.persClass[id].name);
      else if (!pCurrentDomain)
        e = noDomainError(fn, __LINE__);
      else if (!haveQuorum(0))
        e = noQuorumError(fn, __LINE__);
      else
        e = commonError(RM_ERR_READ_ONLY, fn, __LINE__, t.persClass[id].name);
    }
    answer(rsp, id, e);
  }
  rsp->done();
}

// ---- resource handlers ------------------------------------------------------------------------
namespace {
// Bit n of the mask stands for variety n: a mask of 0x6 accepts varieties 1 and 2. The test
// against 32 keeps the shift within the word. The id must be range-checked by the caller first, as
// it indexes the table directly.
bool inVariety(const ClassTables& t, int id, unsigned variety, bool dynamic) {
  uint32_t v = dynamic ? t.dynRes[id].varieties : t.persRes[id].varieties;
  return variety < 32 && (v & (1u << variety));
}
}  // namespace

// Unlike getClassAttrs this does not refuse repeats; it reads them again until `taken` holds
// nPersRes ids, and drops further ones without an answer. With nPersRes 3 and id 1 given four
// times, three are read. A list without repeats cannot reach that limit.
void getResourceAttrs(RMRcp* rcp, RMBaseTable* table, const ClassTables& t,
                      RMAttributeValueResponse* rsp, const int* ids, unsigned n,
                      const ValueFixup& fixup) {
  const char* fn = "getAttributeValues";
  std::vector<int> taken;
  unsigned variety = rcp->getResourceVariety();
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || unsigned(id) >= t.nPersRes)
      answer(rsp, id, commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__));
    else if (!inVariety(t, id, variety, false))
      answer(rsp, id, commonError(RM_ERR_VARIETY, fn, __LINE__, t.persRes[id].name));
    else if (taken.size() < t.nPersRes)
      taken.push_back(id);
  }
  if (!taken.empty()) {
    try {
      // Thrown rather than answered in place, so that a class without a table takes the same path
      // as a failed read: each id taken gets the error.
      if (!table) throw RMOperError(fn, __LINE__, __FILE__, "getResourceTable", ENOENT);
      std::vector<rm_attribute_value> v =
          readResourceRow(table, t, rcp->getResourceHandle(), taken);
      // The fixup changes the copy that was read, not the table. freeValues runs over the same
      // vector afterwards, so a pointer the fixup puts in must be one that can be freed by the
      // value's type.
      for (rm_attribute_value& x : v) {
        if (fixup) fixup(x);
        rsp->addValues(&x, 1);
      }
      freeValues(v);
    } catch (...) {
      cu_error_t* e = currentError();
      for (int id : taken) rsp->addError(id, e);
      cu_rel_error_1(e);
    }
  }
  rsp->done();
}

// Follows enableClassNotify, with the flags kept in the resource itself. The values go through the
// virtual reportPersAttributeValues, so a derived resource can answer in its own way.
void enableResourceNotify(RMRcp* rcp, const ClassTables& t, RMAttributeValueResponse* rsp,
                          const int* ids, unsigned n) {
  const char* fn = "enablePersResourceAttrsNotification";
  std::vector<int> taken;
  unsigned variety = rcp->getResourceVariety();
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || unsigned(id) >= t.nPersRes) {
      answer(rsp, id, commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__));
    } else if (!inVariety(t, id, variety, false)) {
      answer(rsp, id, commonError(RM_ERR_VARIETY, fn, __LINE__, t.persRes[id].name));
    } else if (!rcp->testNotificationFlag(id)) {
      // The flag comes before the report, because reportResourcePers leaves out ids whose flag is
      // not set.
      rcp->setNotificationFlag(id);
      taken.push_back(id);
    }
  }
  if (!taken.empty()) {
    // As for classes, a failure of the first report is held back so that the response is
    // completed; the flags remain set.
    try {
      rcp->reportPersAttributeValues(taken.data(), unsigned(taken.size()), rsp);
    } catch (...) {
    }
  }
  rsp->done();
}

void disableResourceNotify(RMRcp* rcp, const ClassTables& t, RMAttributeIdResponse* rsp,
                           const int* ids, unsigned n) {
  const char* fn = "disablePersResourceAttrsNotification";
  unsigned variety = rcp->getResourceVariety();
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || unsigned(id) >= t.nPersRes)
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    else if (!inVariety(t, id, variety, false))
      e = commonError(RM_ERR_VARIETY, fn, __LINE__, t.persRes[id].name);
    else
      rcp->clearNotificationFlag(id);
    answer(rsp, id, e);
  }
  rsp->done();
}

// Ids that are out of range, not enabled or repeated are skipped silently. The handle attribute is
// answered from the resource object instead of its table row, and comes last whatever its place in
// the request.
void reportResourcePers(RMRcp* rcp, RMBaseTable* table, const ClassTables& t, const int* ids,
                        unsigned n, RMAttributeValueResponse* rsp) {
  std::vector<int> taken;
  int handleId = -1;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || unsigned(id) >= t.nPersRes || !rcp->testNotificationFlag(id)) continue;
    // The handle's id is kept out of `taken`, so its repeats need this separate test. The initial
    // -1 matches no id that passed the range check.
    bool again = id == handleId;
    for (int x : taken) again |= x == id;
    if (again) continue;
    if (std::strcmp(t.persRes[id].name, "ResourceHandle") == 0)
      handleId = id;
    else
      taken.push_back(id);
  }
  std::vector<rm_attribute_value> v;
  // Without a table the other attributes are left out, but the handle can still be reported.
  if (!taken.empty() && table) v = readResourceRow(table, t, rcp->getResourceHandle(), taken);
  // A shallow copy: its pointers are those of `v`. Only `v` is freed at the end, so each value
  // read is freed once and the handle added below, which the resource owns, is not freed at all.
  std::vector<rm_attribute_value> all = v;
  if (handleId >= 0) {
    rm_attribute_value h{handleId, QK_RSRC_HANDLE_PTR, {}};
    h.rm_value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(rcp->getResourceHandle());
    all.push_back(h);
  }
  if (!all.empty()) {
    if (rsp)
      rsp->addValues(all.data(), unsigned(all.size()));
    else
      rcp->notifyPersistentResourceAttrsModified(all.data(), unsigned(all.size()));
  }
  freeValues(v);
}

void startResourceMonitor(RMRcp* rcp, const ClassTables& t, RMAttributeValueResponse* rsp,
                          const rm_monitoring_data* items, unsigned n) {
  const char* fn = "startMonitoringResourceAttrs";
  std::vector<int> taken;
  unsigned variety = rcp->getResourceVariety();
  for (unsigned i = 0; i < n; ++i) {
    int id = items[i].rm_attribute_id;
    if (id < 0 || unsigned(id) >= t.nDynRes) {
      answer(rsp, id, commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__));
    } else if (!inVariety(t, id, variety, true)) {
      answer(rsp, id, commonError(RM_ERR_VARIETY, fn, __LINE__, t.dynRes[id].name));
    } else {
      // Setting the flag comes before the report, since reportResourceDyn tests it. A repeated id
      // stays in `taken`; dropping it is left to the resource's report.
      rcp->setMonitoringFlag(id);
      taken.push_back(id);
    }
  }
  if (!taken.empty()) rcp->reportDynAttributeValues(taken.data(), unsigned(taken.size()), rsp);
  rsp->done();
}

void stopResourceMonitor(RMRcp* rcp, const ClassTables& t, RMAttributeIdResponse* rsp,
                         const int* ids, unsigned n) {
  const char* fn = "stopMonitoringResourceAttrs";
  unsigned variety = rcp->getResourceVariety();
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || unsigned(id) >= t.nDynRes)
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    else if (!inVariety(t, id, variety, true))
      e = commonError(RM_ERR_VARIETY, fn, __LINE__, t.dynRes[id].name);
    else
      rcp->clearMonitoringFlag(id);
    answer(rsp, id, e);
  }
  rsp->done();
}

// valueOf is called only for ids that passed all the tests, at most once for each id in a call.
// The values are plain integers, so nothing is freed afterwards.
void reportResourceDyn(RMRcp* rcp, const ClassTables& t, const int* ids, unsigned n,
                       RMAttributeValueResponse* rsp, const std::function<uint32_t(int)>& valueOf) {
  std::vector<rm_attribute_value> v;
  uint32_t done = 0;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    // Ids from 32 up are skipped because `done` has a bit only for 0 to 31.
    if (id < 0 || unsigned(id) >= t.nDynRes || id >= 32 || !rcp->testMonitoringFlag(id)) continue;
    if (done & (1u << id)) continue;
    done |= 1u << id;
    rm_attribute_value x{id, t.dynRes[id].dataType, {}};
    x.rm_value.val_uint32 = valueOf(id);
    v.push_back(x);
  }
  if (v.empty()) return;
  if (rsp)
    rsp->addValues(v.data(), unsigned(v.size()));
  else
    rcp->notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
}

// ---- set requests -----------------------------------------------------------------------------
bool checkSetValues(const ClassTables& t, RMRcp* rcp, RMAttributeIdResponse* rsp,
                    const rm_attribute_value* values, unsigned n, const OwnCheck& own) {
  const char* fn = rcp ? "setAttributeValues" : "setClassAttributeValues";
  const RMPersAttrDefs* rows = rcp ? t.persRes : t.persClass;
  unsigned count = rcp ? t.nPersRes : t.nPersClass;
  // The 1 for a class is never tested: the variety check below runs only when there is a resource.
  unsigned variety = rcp ? rcp->getResourceVariety() : 1;
  std::vector<bool> seen(count, false);
  std::vector<int> passed;  // before the first failure
  bool failed = false;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    cu_error_t* e = nullptr;
    if (id < 0 || unsigned(id) >= count) {
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    } else if (seen[id]) {
      e = twiceError(fn, __LINE__, rows[id].name);
    } else {
      // Marked before the other checks, so a second value for an id counts as given twice even if
      // the first one was refused.
      seen[id] = true;
      if (rcp && !inVariety(t, id, variety, false))
        e = commonError(RM_ERR_VARIETY, fn, __LINE__, rows[id].name);
      else if (rows[id].properties & kReadOnly)
        e = commonError(RM_ERR_READ_ONLY, fn, __LINE__, rows[id].name);
      else if (v.rm_data_type != rows[id].dataType)
        e = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, rows[id].name);
      else if (own)
        e = own(v);
    }
    // Answers are held back until a failure is known. Example with ids 2, 5, 3 where only 5 fails:
    // 2 waits in `passed`; 5 gets its own error, then 2 is answered as not applied, naming 5; 3 is
    // answered at once as not applied, naming itself. `own` also runs for values after the
    // failure, so each of those can still get its own error.
    if (e) {
      answer(rsp, id, e);
      if (!failed) {
        // An id outside the table has no row to take a name from, so the message gets an empty
        // one.
        const char* name = (id >= 0 && unsigned(id) < count) ? rows[id].name : "";
        for (int p : passed) answer(rsp, p, commonError(RM_ERR_NOT_APPLIED, fn, __LINE__, name));
        failed = true;
      }
    } else if (failed) {
      answer(rsp, id, commonError(RM_ERR_NOT_APPLIED, fn, __LINE__, rows[id].name));
    } else {
      passed.push_back(id);
    }
  }
  // done() is not called on either outcome; ending the response is left to the caller.
  return !failed;
}

namespace {
// Selects the rows `selection` picks (all when null) and calls `visit(row)` for each; the
// selection is freed whatever `visit` throws.
void walkSelection(RMBaseTable* table, const char* selection,
                   const std::function<void(unsigned)>& visit) {
  unsigned rows = table->select(selection);
  try {
    for (unsigned r = 0; r < rows; ++r) visit(r);
  } catch (...) {
    table->freeSelection();
    throw;
  }
  table->freeSelection();
}
}  // namespace

void forEachResourceRow(
    RMBaseTable* table,
    const std::function<void(const qk_resource_handle_t*, const char*, uint32_t)>& make) {
  walkSelection(table, nullptr, [&](unsigned r) {
    // Zeroed first, so a column that is not filled in reads as a null pointer or variety 0.
    qk_value_t h{}, name{}, variety{};
    table->getRowValuesV(r, 3, "ResourceHandle", &h, "Name", &name, "Variety", &variety);
    try {
      // The handle and name are freed right after the call, so `make` has to copy what it keeps.
      // Only the handle is tested for null; the name is passed on as read.
      if (h.ptr_rsrc_handle)
        make(h.ptr_rsrc_handle, name.ptr_char, variety.val_uint32 ? variety.val_uint32 : 1);
    } catch (...) {
      // walkSelection frees only the selection, so the row's values must be freed here before the
      // exception goes on. The variety is a plain integer and needs no freeing.
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
      cu_free_value_1(QK_CHAR_PTR, &name);
      throw;
    }
    cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    cu_free_value_1(QK_CHAR_PTR, &name);
  });
}

// The callback takes a plain context pointer, so the rows to keep and the resources to drop travel
// as a pair. With rows A and B and resources A, B and C, only C is deleted; with no rows, all of
// them are.
void deleteRcpsNotIn(RMRccp* rccp, const std::vector<qk_resource_handle_t>& rows) {
  std::pair<const std::vector<qk_resource_handle_t>*, std::vector<RMRcp*>> ctx(&rows, {});
  rccp->enumerateRcps(
      [](RMRcp* r, void* arg) {
        auto* c = static_cast<std::pair<const std::vector<qk_resource_handle_t>*,
                                        std::vector<RMRcp*>>*>(arg);
        bool kept = false;
        // Handles are compared byte for byte over the whole structure.
        for (const qk_resource_handle_t& h : *c->first)
          kept = kept || std::memcmp(&h, r->getResourceHandle(), sizeof h) == 0;
        if (!kept) c->second.push_back(r);
        return 1;
      },
      &ctx);
  // Deleting waits until the walk has ended, so the set of resources does not change while it is
  // being enumerated.
  for (RMRcp* gone : ctx.second) gone->deleteRcp();
}

void enumerateSelect(RMBaseTable* table, RMEnumResourcesResponse* rsp, const char* selection) {
  if (!table) {
    rsp->done();
    return;
  }
  try {
    std::vector<qk_resource_handle_t> hs;
    // The handles are collected first and added only after the whole walk succeeded, so an error
    // answer does not carry part of a list.
    walkSelection(table, selection, [&](unsigned r) {
      qk_value_t h{};
      table->getRowValuesV(r, 1, "ResourceHandle", &h);
      // Copied out before the value that holds it is freed on the next line.
      if (h.ptr_rsrc_handle) hs.push_back(*h.ptr_rsrc_handle);
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    });
    if (!hs.empty()) rsp->addHandles(hs.data(), unsigned(hs.size()));
    rsp->done();
  } catch (...) {
    cu_error_t* e = currentError();
    rsp->setError(e);
    cu_rel_error_1(e);
  }
}

// The updates are taken out as one buffer, which this function owns and releases with free. The
// tree stays mounted across both the apply and the commit, and is unmounted before the buffer is
// freed, on success and on failure alike.
void commitLocally(RMVerUpd* upd) {
  void* data = nullptr;
  unsigned length = 0;
  upd->getUpdates(&data, &length);
  RMTree* tree = upd->getTree();
  tree->mountTree();
  try {
    upd->applyUpdates(data, length);
    upd->commitUpdates(data, length);
  } catch (...) {
    tree->unmountTree();
    std::free(data);
    throw;
  }
  tree->unmountTree();
  std::free(data);
}

// This and the following members only pass the class's own table, attribute tables and bits to the
// shared handlers, so a change to a handler reaches each class that does not override the member.
void ClassRccp::getClassAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                        unsigned n) {
  getClassAttrs(classTable_, tables_, rsp, ids, n, domainTest_);
}
void ClassRccp::enablePersClassAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                                 unsigned n) {
  enableClassNotify(this, classTable_, tables_, bits_, rsp, ids, n, domainTest_);
}
void ClassRccp::disablePersClassAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                                  unsigned n) {
  disableClassNotify(tables_, bits_, rsp, ids, n, domainTest_);
}
void ClassRccp::reportPersAttributeValues(int* ids, unsigned n,
                                          talm_rmf::RMAttributeValueResponse* rsp) {
  reportClassPers(this, classTable_, tables_, bits_, ids, n, rsp);
}
// domainTest_ is not passed on for monitoring: it governs the persistent attributes only.
void ClassRccp::startMonitoringClassAttrs(talm_rmf::RMAttributeValueResponse* rsp,
                                          rm_monitoring_data* items, unsigned n) {
  startClassMonitor(this, tables_, bits_, rsp, items, n);
}
void ClassRccp::stopMonitoringClassAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                         unsigned n) {
  stopClassMonitor(tables_, bits_, rsp, ids, n);
}
void ClassRccp::reportDynAttributeValues(int* ids, unsigned n,
                                         talm_rmf::RMAttributeValueResponse* rsp) {
  reportClassDyn(this, tables_, bits_, ids, n, rsp);
}
// 0 stands for this node, so an operation also stays here when this node leads the group or no
// leader is known.
uint64_t ClassRccp::getTargetNodeId(talm_rmf::RMClassOps op) {
  return isLeaderClassOp(op) ? leaderNodeId() : 0;
}

void ResourceRcp::enablePersResourceAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp,
                                                      int* ids, unsigned n) {
  enableResourceNotify(this, tables_, rsp, ids, n);
}
void ResourceRcp::disablePersResourceAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp,
                                                       int* ids, unsigned n) {
  disableResourceNotify(this, tables_, rsp, ids, n);
}
void ResourceRcp::reportPersAttributeValues(int* ids, unsigned n,
                                            talm_rmf::RMAttributeValueResponse* rsp) {
  // The table is asked of the class at each report and not kept in the resource, so the resource
  // uses whichever table its class has at that moment.
  reportResourcePers(this, getRccp()->getResourceTable(), tables_, ids, n, rsp);
}
void ResourceRcp::startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* rsp,
                                               rm_monitoring_data* items, unsigned n) {
  startResourceMonitor(this, tables_, rsp, items, n);
}
void ResourceRcp::stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                              unsigned n) {
  stopResourceMonitor(this, tables_, rsp, ids, n);
}
uint64_t ResourceRcp::getTargetNodeId(talm_rmf::RMResourceOps op) {
  return isLeaderResourceOp(op) ? leaderNodeId() : 0;
}

}  // namespace cls
}  // namespace configrm
