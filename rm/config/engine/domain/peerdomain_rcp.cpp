// The resource control point of one peer domain.
#include "rm/config/engine/domain/peerdomain_rcp.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/cfd_propagate.h"
#include "rm/config/engine/domain/cfd_startnode.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_statechange.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/remote/cfd_parallel.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

// Represents one peer domain as a resource: it serves the domain's attributes, turns node ids into
// names and numbers, and moves the domain online and offline. Persistent attributes are read from
// and written to the resource's table row, while the reported dynamic values come from members;
// two bit masks decide which changes clients are told about. A state change must first be claimed
// from the class, and a claim whose thread does not start has to be given back. An online request
// goes either straight to this node's switch or through a propagation and a parallel start of the
// other nodes. An offline request is answered before this node's own stop begins.
PeerDomainRcp::PeerDomainRcp(const qk_resource_handle_t* handle, const char* name, RMRccp* rccp,
                             unsigned tsPort, unsigned gsPort, unsigned qorPort,
                             const char* activeVersion, unsigned mixedVersions, unsigned variety)
    : RMRcp(handle, rccp, variety),
      name_(name ? name : ""),
      tsPort_(tsPort),
      gsPort_(gsPort),
      qorPort_(qorPort),
      activeVersion_(activeVersion ? activeVersion : ""),
      activeVersionNum_(activeVersion ? cvtVersionToNumeric(activeVersion) : 0),
      mixedVersions_(uint8_t(mixedVersions)) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0xe4);
  // The base class gets a starting value for the three dynamic attributes here. setOpState returns
  // early when the state is unchanged, so it could not be relied on to deliver the first one.
  qk_value_t v{};
  v.val_uint32 = opState_;
  setDynamicValue(pd::kOpState, QK_UINT32, v);
  v.val_uint32 = configChanged_;
  setDynamicValue(pd::kConfigChanged, QK_UINT32, v);
  v.val_uint32 = opQuorumState_;
  setDynamicValue(pd::kOpQuorumState, QK_UINT32, v);
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0xe5);
}

PeerDomainRcp::~PeerDomainRcp() {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0xe7);
  // A running propagation uses this resource until it has ended.
  delete propagation_;
  propagation_ = nullptr;
  if (pCurrentDomain == this) {
    // The manager's classes go on in the stand-alone tree, not in that of a domain that is gone.
    if (RMRmcp* m = daemonRmcp()) {
      // An exception must not leave a destructor, so a failed switch of trees is dropped and the
      // rest of the cleanup still runs.
      try {
        domainUp().useDomainTree(m, "IW");
      } catch (...) {
      }
    }
    // Cleared even when the switch above failed, since reportDynAttributeValues and others compare
    // against this pointer.
    pCurrentDomain = nullptr;
  }
  unschedPrepNewTALMVerGbl();
  unschedReEvalOpQuorumState();
  // The scheduled broadcast is taken out of the scheduler before this object's memory goes away.
  if (RMSchedule* sched = daemonSchedule(); opQuorumBcastOp_ && sched)
    sched->removeOperation(opQuorumBcastOp_);
  // The loop that follows gives back the version uses still counted in verUpdUses_, so it relies
  // on relVerUpd lowering that count.
  invalidateNodeNameMap();
  while (verUpdUses_) relVerUpd();
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0xe8);
}

// Builds the map at the first call and keeps it until invalidateNodeNameMap frees it. It takes no
// lock itself: getNodeName and getNodeNumber call it with the resource locked.
const NodeIdMap* PeerDomainRcp::nodeNameMap() {
  if (!nodeIdMap_) {
    // The tree is borrowed from a version update that has to be released on the failing path as
    // well as the normal one, or the use count would stay raised.
    RMVerUpd* u = getVerUpd();
    try {
      PeerNodeRccp::getNodeIdMap(u->getTree(), 0, &nodeIdMap_, 1);
    } catch (...) {
      relVerUpd();
      throw;
    }
    relVerUpd();
  }
  return nodeIdMap_;
}

// While the domain is online the live node resources answer, and an id they do not know gives null
// without a second look in the map. In other states the cached map answers.
const char* PeerDomainRcp::getNodeName(uint64_t nodeId) {
  lockRcp l(this);
  if (opState_ == kOpOnline && pPeerNodeRccp) {
    PeerNodeRcp* n = pPeerNodeRccp->findRcpByNodeId(nodeId);
    return n ? n->getName() : nullptr;
  }
  const NodeIdMap* m = nodeNameMap();
  return m ? PeerNodeRccp::lookupNodeName(m, nodeId) : nullptr;
}

// Chooses its source as getNodeName does; -1 stands for a node that is not found or for a map that
// is not there.
int PeerDomainRcp::getNodeNumber(uint64_t nodeId) {
  lockRcp l(this);
  if (opState_ == kOpOnline && pPeerNodeRccp) {
    PeerNodeRcp* n = pPeerNodeRccp->findRcpByNodeId(nodeId);
    return n ? int(n->getNodeNumber()) : -1;
  }
  const NodeIdMap* m = nodeNameMap();
  return m ? PeerNodeRccp::lookupNodeNumber(m, nodeId) : -1;
}

// Setting the pointer to null makes the next lookup build a new map and keeps a second call from
// freeing the old one again.
void PeerDomainRcp::invalidateNodeNameMap() {
  lockRcp l(this);
  if (nodeIdMap_) PeerNodeRccp::freeNodeIdMap(nodeIdMap_);
  nodeIdMap_ = nullptr;
}

// Creates the propagation at first use and returns the same one from then on. This object owns it
// and the destructor deletes it, so callers must not.
Propagation* PeerDomainRcp::getPropagation() {
  lockRcp l(this);
  if (!propagation_) propagation_ = new Propagation(this, getRccp()->getRmcp()->getNodeId());
  return propagation_;
}

void PeerDomainRcp::setOpState(unsigned state) {
  if (state == opState_) return;
  // The member has to change before the report below, because reportDynAttributeValues takes the
  // value from opState_ and not from v.
  opState_ = state;
  qk_value_t v{};
  v.val_uint32 = state;
  setDynamicValue(pd::kOpState, QK_UINT32, v);
  int id = pd::kOpState;
  // With no response given, the value goes out as a notification, and only if OpState is being
  // monitored.
  reportDynAttributeValues(&id, 1, nullptr);
}

std::string PeerDomainRcp::domainId() const { return domainIdOf(getResourceHandle()); }

}  // namespace configrm

namespace configrm {

namespace {
const char* kFile = __FILE__;
bool isPointer(qk_data_type_t t) { return cu_dtc_is_pointer_1(t); }
cu_error_t* common(uint32_t id, const char* fn, int line, const char* name = nullptr) {
  return commonError(id, fn, line, name);
}
// Reads the persistent attributes `ids` (in range) of the resource's row in one call.
std::vector<rm_attribute_value> readRow(RMRcp* rcp, const std::vector<int>& ids) {
  std::vector<RMColumn> cols;
  for (int id : ids) cols.push_back({pd::persResAttrs[id].name, pd::persResAttrs[id].dataType, {}});
  rcp->getRccp()->getResourceTable()->getValuesByKey(rcp->getResourceHandle(), cols.data(),
                                                     unsigned(cols.size()));
  // The result keeps the order of ids, so entry i belongs to ids[i]. Pointer values are passed on
  // without a deep copy, which is why the callers hand the vector to freeRead when they are done.
  std::vector<rm_attribute_value> out;
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], cols[i].type, cols[i].value});
  return out;
}
// Frees only what pointer types refer to; plain numbers live in the entry itself. Clearing the
// vector means a second call finds nothing to free.
void freeRead(std::vector<rm_attribute_value>& v) {
  for (rm_attribute_value& x : v)
    if (isPointer(x.rm_data_type)) cu_free_value_1(x.rm_data_type, &x.rm_value);
  v.clear();
}
}  // namespace

// Bit v of the mask says whether variety v has the attribute. With mask 5 (binary 101), variety 2
// gives 5 >> 2 = 1 and passes, while variety 1 gives 2, whose lowest bit is 0, and fails. The id
// must be in range already, since it indexes the table.
bool PeerDomainRcp::inVariety(int id, bool dynamic) {
  uint32_t mask = dynamic ? pd::dynResAttrs[id].varieties : pd::persResAttrs[id].varieties;
  unsigned v = getResourceVariety();
  // Shifting a 32-bit value by 32 or more is undefined, so larger varieties are turned away before
  // the shift.
  return v < 32 && (mask >> v) & 1;
}

// The range check comes first because inVariety indexes the attribute table with the id. A good id
// gives null; otherwise the caller receives an error that it has to release.
cu_error_t* PeerDomainRcp::persIdError(int id, const char* fn) {
  if (id < 0 || id >= pd::kPersResCount) return common(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
  if (!inVariety(id, false)) return common(RM_ERR_VARIETY, fn, __LINE__);
  return nullptr;
}

// Splits a request: each bad id is answered with its error at once, and the good ones are returned
// in request order. Repeats are kept, so a valid id given twice comes back twice.
std::vector<int> PeerDomainRcp::persIdsOf(RMAttributeValueResponse* rsp, const int* ids,
                                          unsigned n, const char* fn) {
  std::vector<int> known;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (cu_error_t* e = persIdError(id, fn)) {
      rsp->addError(id, e);
      cu_rel_error_1(e);
    } else {
      known.push_back(id);
    }
  }
  return known;
}

void PeerDomainRcp::getAttributeValues(RMAttributeValueResponse* rsp, int* ids, unsigned n) {
  const char* fn = "PeerDomainRcp::getAttributeValues";
  if (pTrace && pTrace->isOn(1))
    for (unsigned i = 0; i < n; ++i) pTrace->recordValues32(0xf5, uint32_t(ids[i]));
  std::vector<int> want = persIdsOf(rsp, ids, n, fn);
  if (!want.empty()) {
    try {
      std::vector<rm_attribute_value> v = readRow(this, want);
      // The inner try frees the values read if the response throws; the outer one then turns the
      // same exception into errors for the client.
      try {
        for (rm_attribute_value& x : v) rsp->addValues(&x, 1);
      } catch (...) {
        freeRead(v);
        throw;
      }
      freeRead(v);
    } catch (...) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      // The row is read in one call, so a failure cannot be tied to one attribute and each wanted
      // id gets the same error.
      for (int id : want) rsp->addError(id, e);
      cu_rel_error_1(e);
    }
  }
  rsp->done();
}

// Works in two passes: each value is checked and refused on its own, then the accepted ones are
// written in one table call. One bad value therefore does not stop the others from being written.
void PeerDomainRcp::setAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                       unsigned n) {
  const char* fn = "PeerDomainRcp::setAttributeValues";
  if (pTrace && pTrace->isOn(1))
    for (unsigned i = 0; i < n; ++i)
      pTrace->recordValues32(0xf6, uint32_t(values[i].rm_attribute_id));
  lockRcp l(this);
  bool seen[pd::kPersResCount] = {false};
  std::vector<RMColumn> write;
  std::vector<int> written;
  std::vector<rm_attribute_value> notify;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    // Only an id that passed the variety check is ever seen, so a repeat is found after it.
    cu_error_t* e = persIdError(id, fn);
    if (!e) {
      // If a valid attribute is given twice, the first value is kept for the write and the second
      // gets RM_ERR_TWICE.
      if (seen[id])
        e = pkg_error(RM_ERR_TWICE, CFDMSG_2632_002, fn, __LINE__, kFile, nullptr,
                      pd::persResAttrs[id].name);
      else if (pd::persResAttrs[id].properties & RM_PROP_READ_ONLY)
        e = common(RM_ERR_READ_ONLY, fn, __LINE__, pd::persResAttrs[id].name);
      else if (v.rm_data_type != pd::persResAttrs[id].dataType)
        e = common(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, pd::persResAttrs[id].name);
    }
    if (e) {
      rsp->addResult(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Marked only once the value is accepted. A read-only attribute given twice therefore gets the
    // read-only error both times, not the one for a repeat.
    seen[id] = true;
    write.push_back({pd::persResAttrs[id].name, v.rm_data_type, v.rm_value});
    written.push_back(id);
    if (notifiedPersAttrs_ & (1u << id)) notify.push_back(v);
  }
  if (!write.empty()) {
    try {
      getRccp()->getResourceTable()->setValuesByKey(getResourceHandle(), write.data(),
                                                    unsigned(write.size()));
      for (int id : written) rsp->addResult(id, nullptr);
    } catch (...) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      for (int id : written) rsp->addResult(id, e);
      cu_rel_error_1(e);
      // After a failed write nothing has changed for clients, so emptying both lists holds back
      // the notification and the ConfigChanged pulse below.
      written.clear();
      notify.clear();
    }
  }
  rsp->done();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  if (!written.empty() && (monitoredDynAttrs_ & (1u << pd::kConfigChanged))) {
    // A pulse: clients see ConfigChanged 1 once; the value reads 0 again afterwards.
    configChanged_ = 1;
    // The report reads configChanged_ while it is 1, so it has to run between the two assignments.
    // The pulse is not passed to setDynamicValue.
    int id = pd::kConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
    configChanged_ = 0;
  }
}

void PeerDomainRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, int* ids,
                                                        unsigned n) {
  const char* fn = "PeerDomainRcp::enablePersResourceAttrsNotification";
  std::vector<int> report;
  for (int id : persIdsOf(rsp, ids, n, fn)) {
    // Only attributes whose bit was still clear are reported. For a request {2, 2} with bit 2
    // clear, the first pass adds 2 and sets the bit, and the second adds nothing.
    if (!(notifiedPersAttrs_ & (1u << id))) report.push_back(id);
    // The bit must be set before the report, which skips attributes not in the mask. The cast
    // keeps 16 bits, so this scheme holds for ids 0 to 15.
    notifiedPersAttrs_ |= uint16_t(1u << id);
  }
  if (!report.empty()) {
    try {
      // The current values go into this response instead of out as a notification. If reading them
      // fails, the attributes stay enabled and the response is still finished.
      reportPersAttributeValues(report.data(), unsigned(report.size()), rsp);
    } catch (...) {
    }
  }
  rsp->done();
}

void PeerDomainRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* rsp, int* ids,
                                                         unsigned n) {
  const char* fn = "PeerDomainRcp::disablePersResourceAttrsNotification";
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = persIdError(id, fn);
    // Clears one bit and leaves the rest: mask 6 (binary 110) with id 1 becomes 4. An id that was
    // not enabled is also answered as a success.
    if (!e) notifiedPersAttrs_ &= uint16_t(~(1u << id));
    rsp->addResult(id, e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

// Reports the enabled ones among ids, each once however often it is listed. They go into rsp when
// there is one and out as a notification otherwise.
void PeerDomainRcp::reportPersAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* rsp) {
  std::vector<int> fromTable;
  bool handle = false;
  uint16_t done = 0;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id >= pd::kPersResCount || !(notifiedPersAttrs_ & (1u << id))) continue;
    if (done & (1u << id)) continue;
    done |= uint16_t(1u << id);
    // The handle is taken from the resource itself, not from its table row.
    if (id == pd::kResourceHandle)
      handle = true;
    else
      fromTable.push_back(id);
  }
  std::vector<rm_attribute_value> v;
  if (!fromTable.empty()) v = readRow(this, fromTable);
  std::vector<rm_attribute_value> all;
  if (handle) {
    rm_attribute_value h{pd::kResourceHandle, QK_RSRC_HANDLE_PTR, {}};
    h.rm_value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(getResourceHandle());
    all.push_back(h);
  }
  all.insert(all.end(), v.begin(), v.end());
  if (!all.empty()) {
    if (rsp)
      rsp->addValues(all.data(), unsigned(all.size()));
    else
      notifyPersistentResourceAttrsModified(all.data(), unsigned(all.size()));
  }
  // Frees v and not all: the handle entry in all points at the resource's own handle, which must
  // survive this call.
  freeRead(v);
}

void PeerDomainRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp,
                                                 rm_monitoring_data* items, unsigned n) {
  const char* fn = "PeerDomainRcp::startMonitoringResourceAttrs";
  std::vector<int> report;
  for (unsigned i = 0; i < n; ++i) {
    int id = items[i].rm_attribute_id;
    if (id < 0 || id > 2 || !inVariety(id, true)) {
      cu_error_t* e = common(RM_ERR_VARIETY, fn, __LINE__);
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Every dynamic attribute of a domain is a state: none is sampled by a monitor.
    monitoredDynAttrs_ |= uint8_t(1u << id);
    // Unlike the persistent case, an attribute already monitored is reported again. A repeat
    // within one request is dropped later by reportDynAttributeValues.
    report.push_back(id);
  }
  if (!report.empty()) reportDynAttributeValues(report.data(), unsigned(report.size()), rsp);
  rsp->done();
}

void PeerDomainRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* rsp, int* ids, unsigned n) {
  const char* fn = "PeerDomainRcp::stopMonitoringResourceAttrs";
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || id > 2 || !inVariety(id, true))
      e = common(RM_ERR_VARIETY, fn, __LINE__);
    else
      monitoredDynAttrs_ &= uint8_t(~(1u << id));
    rsp->addResult(id, e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

void PeerDomainRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> v;
  uint8_t done = 0;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    // Skips ids out of range, not monitored or already taken, so callers need not filter. The
    // range test comes first because the id is used as a shift count and a table index.
    if (id < 0 || id > 2 || !(monitoredDynAttrs_ & (1u << id)) || (done & (1u << id))) continue;
    done |= uint8_t(1u << id);
    rm_attribute_value x{id, pd::dynResAttrs[id].dataType, {}};
    // Quorum is reported from the member only for the current domain; another domain reads as
    // NO_QUORUM whatever its member holds.
    x.rm_value.val_uint32 = id == pd::kOpState         ? opState_
                            : id == pd::kConfigChanged ? configChanged_
                            : pCurrentDomain == this   ? opQuorumState_
                                                       : unsigned(NO_QUORUM);
    v.push_back(x);
  }
  if (v.empty()) return;
  if (rsp)
    rsp->addValues(v.data(), unsigned(v.size()));
  else
    notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
}

}  // namespace configrm

// ---- online, offline, reset -------------------------------------------------------------------

namespace configrm {

void PeerDomainRcp::online(RMSimpleResponse* rsp, qk_structured_data_t* options, const uint64_t*,
                           unsigned) {
  const char* fn = "PeerDomainRcp::online";
  cu_error_t* e = nullptr;
  uint32_t criteria = 0, timeLimit = 120;
  // The options count only as exactly two unsigned 32-bit elements. With any other shape, such as
  // a single element, both defaults stay: criteria 0 and a time limit of 120.
  if (options && options->count == 2 && options->elements[0].data_type == QK_UINT32 &&
      options->elements[1].data_type == QK_UINT32) {
    criteria = options->elements[0].value.val_uint32;
    timeLimit = options->elements[1].value.val_uint32;
  }
  auto* rccp = static_cast<PeerDomainRccp*>(getRccp());
  PeerDomainRcp* other = rccp->findOnlineRcp();
  if (criteria > 2)
    e = pkg_error(CFD_E_ONLINE_CRITERIA, CFDMSG_2632_049, fn, __LINE__, kFile, nullptr,
                  int(criteria));
  else if (other && other != this)
    e = pkg_error(CFD_E_ONLINE, CFDMSG_2632_020, fn, __LINE__, kFile, nullptr, other->getName());
  // onlineDomain sends the answer itself, so this path returns without responding.
  if (!e && definedNodeCount() > 1) {
    onlineDomain(rsp, criteria, timeLimit);
    return;
  }
  if (!e) {
    // The domain's only node is this one: its committed configuration is the latest, and there
    // is no other node to start. What is left is this node's switch.
    bool taken = false;
    try {
      getVerUpd();
      taken = true;
      // A domain that is already online is a success with nothing to do, unless criteria 2 asks
      // for the switch anyway.
      if (opState_ != kOpOnline || criteria == 2) {
        StateChangeThread* t = rccp->setStateChange();
        if (!t) CFDException(fn, __LINE__, kFile, CFD_E_ONLINE, CFDMSG_2632_021);
        try {
          onlineNode(t);
        } catch (...) {
          // The claim is given back because no thread will end it; otherwise later state changes
          // would be refused.
          rccp->clearStateChange();
          throw;
        }
      }
    } catch (...) {
      e = RMMapCurrentExceptionToError();
      CFDMapError(-1, &e);
    }
    if (taken) relVerUpd();
  }
  rsp->respond(e);
  cu_rel_error_1(e);
}

// Finds the configuration to use, starts the other nodes, then switches this one. Failures are
// gathered in errors rather than ending the work at once, and the client gets them as one
// composite answer.
void PeerDomainRcp::onlineDomain(RMSimpleResponse* rsp, uint32_t criteria, uint32_t timeLimit) {
  const char* fn = "PeerDomainRcp::onlineDomain";
  auto* rccp = static_cast<PeerDomainRccp*>(getRccp());
  RMErrorList errors(8);
  QORTargetVector targets;
  StateChangeThread* thread = nullptr;
  bool taken = false, threadStarted = false;
  NetIfInfo* interfaces = nullptr;
  NodeList* nodes = nullptr;
  // The node names are read again for this request (a node may have been renamed meanwhile).
  invalidateNodeNameMap();
  try {
    RMVerUpd* u = getVerUpd();
    taken = true;
    cu_error_t* kept = nullptr;
    bool startPhase = true;
    if (opState_ != kOpOnline || criteria == 2) {
      // First the newest configuration among the nodes: this node fetches it when it is behind,
      // and the others are then started at that version.
      const unsigned mode = criteria == 0 ? kModeMajority : criteria == 1 ? kModeAll : kModeLocal;
      Propagation* p = getPropagation();
      if (p->running() && criteria == 2)
        CFDException(fn, __LINE__, kFile, CFD_E_ONLINE, CFDMSG_2632_021);
      // True means the running propagation took over this request's mode and time limit. This
      // early return skips the cleanup at the end, so the version use is released here; no claim
      // or list is held yet.
      if (p->updatePropagationParms(mode, timeLimit)) {
        // The propagation under way (of the daemon's start) brings the domain online itself.
        relVerUpd();
        rsp->respond(nullptr);
        return;
      }
      thread = rccp->setStateChange();
      if (!thread) CFDException(fn, __LINE__, kFile, CFD_E_ONLINE, CFDMSG_2632_021);
      cu_error_t* failed = nullptr;
      try {
        p->startPropagation(mode, timeLimit, 0, 0, 1);
        p->waitCompletion();
      } catch (...) {
        // An exception is kept and not passed on, because succeeded() still decides whether there
        // is a configuration to start from.
        failed = RMMapCurrentExceptionToError();
      }
      bool found = p->succeeded();
      // Errors alone do not stop the request. With a configuration found they are recorded under
      // message 047 and the start goes on; without one, message 046 heads the list and the start
      // phase is skipped.
      if (!found || failed || p->getErrorCount() > 0) {
        cu_error_t* head = pkg_error(CFD_E_START_DOMAIN, found ? CFDMSG_2632_047 : CFDMSG_2632_046,
                                     fn, __LINE__, kFile, nullptr);
        errors.addError(nullptr, head);
        cu_rel_error_1(head);
        if (failed) errors.addError(nullptr, failed);
        p->moveErrors(&errors);
      }
      cu_rel_error_1(failed);
      if (found) {
        // The domain starts from this configuration: nodes that hold a newer one give it up.
        try {
          removeConfigFromNewerNodes(this, u, p, &errors);
        } catch (...) {
          cu_error_t* e = RMMapCurrentExceptionToError();
          errors.addError(nullptr, e);
          cu_rel_error_1(e);
        }
      }
      // Comes after moveErrors and removeConfigFromNewerNodes, which both still work with the
      // propagation.
      p->freePropagTable();
      if (!found) {
        startPhase = false;
        rccp->clearStateChange();
        // Null tells the handlers further down that the claim is already returned, so it is not
        // cleared twice.
        thread = nullptr;
      }
    }
    if (startPhase) try {
        // Read only now, since the propagation may have brought this node a newer configuration.
        uint64_t version = getConfigVersion();
        uint64_t self = getRmcp()->getNodeId();
        NetworkInterfaceRccp::getNetIfInfo(&interfaces, u->getTree(), nullptr);
        StartNodeInput in(*this, version, &interfaces, self);

        nodes = PeerNodeRccp::getNodeList(kNLName | kNLNodeNumber | kNLInterfaces | kNLNodeNames,
                                          u->getTree(), nullptr);
        for (unsigned i = 0; nodes && i < nodes->count; ++i) {
          NodeEntry& n = nodes->entries[i];
          if (n.nodeId == self) continue;
          // While this node is online, a node its group already shows online needs no start.
          if (opState_ == kOpOnline && pPeerNodeRccp) {
            PeerNodeRcp* known = pPeerNodeRccp->findRcpByNodeId(n.nodeId);
            if (known && known->getOpState() == pn::kOnline) continue;
          }
          const char* known = getNodeName(n.nodeId);
          // The first name available wins: the one looked up by id, the entry's own name, the
          // first of its node names, and finally an empty string, so name is never null.
          const char* name =
              known    ? known
              : n.name ? n.name
              : n.nodeNames && n.nodeNames->count > 0 && n.nodeNames->elements[0].ptr_char
                  ? n.nodeNames->elements[0].ptr_char
                  : "";
          auto* op = new StartNodeOp(name, n.nodeId, n.nodeNumber, this);
          targets.addTarget(op);
          op->addInterfaceAddrs(n.interfaces);
          // A node without interface addresses is reached by its name instead; with no name
          // either, it gets no address here.
          if (op->getNumIpAddrs() == 0 && *name) op->addIpAddr(name, kAddrPlain);
        }
        if (targets.numTargets() > 0) targets.doParallelOperation(in.get());
        // There is no claim when the domain was online already and criteria was not 2; then only
        // the missing nodes are started. The flag is set after onlineNode returns, so an exception
        // from it still leads to the claim being given back.
        if (thread) {
          onlineNode(thread);
          threadStarted = true;
        }
      } catch (...) {
        kept = RMMapCurrentExceptionToError();
        CFDMapError(-1, &kept);
        if (thread && !threadStarted) rccp->clearStateChange();
        thread = nullptr;
      }
    if (kept || targets.getErrorCount() > 0) {
      cu_error_t* head = pkg_error(CFD_E_ONLINE, CFDMSG_2632_048, fn, __LINE__, kFile, nullptr);
      errors.addError(nullptr, head);
      cu_rel_error_1(head);
      if (kept) errors.addError(nullptr, kept);
      targets.moveErrors(&errors);
    }
    cu_rel_error_1(kept);
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
    errors.addError(nullptr, e);
    cu_rel_error_1(e);
    if (thread && !threadStarted) rccp->clearStateChange();
  }
  PeerNodeRccp::freeNodeList(nodes);
  NetworkInterfaceRccp::freeNetIfInfo(interfaces);
  if (taken) relVerUpd();
  // One error is enough for an error answer, even if this node's switch was started. A client must
  // not take it to mean that nothing came online.
  if (errors.getErrorCount() == 0) {
    rsp->respond(nullptr);
    return;
  }
  cu_error_t* all = errors.getCompositeError(nullptr, CFD_E_CREATE_DOMAIN, nullptr, rsp->getClientLocale());
  rsp->respond(all);
  cu_rel_error_1(all);
}

void PeerDomainRcp::offline(RMSimpleResponse* rsp, qk_structured_data_t* options, unsigned) {
  const char* fn = "PeerDomainRcp::offline";
  cu_error_t* e = nullptr;
  int deferred = -1;
  StateChangeThread* claimed = nullptr;
  RMRmcp* m = daemonRmcp();
  const DomainUpPort& up = domainUp();
  if (opState_ == kOpOnline) {
    // The stop goes to every member of the domain's group: each leaves and goes offline once
    // the members agreed. Without a group connection this node goes offline alone.
    try {
      if (m && up.groupMember(m)) {
        bool force = options && options->count > 0 && options->elements[0].data_type == QK_UINT32 &&
                     options->elements[0].value.val_uint32 != 0;
        // Discards an offline deferred earlier, so that the value taken after the send belongs to
        // this request.
        up.takeDeferredOffline(m);
        up.sendGroupMessage(m, force ? StopDomainRequest_Force : StopDomainRequest, 0, nullptr);
        deferred = up.takeDeferredOffline(m);
      } else {
        // The offline stops qord, which carries the answer: it starts once the answer is sent.
        claimed = claimOffline(0);
      }
    } catch (...) {
      e = RMMapCurrentExceptionToError();
      CFDMapError(-1, &e);
      // An offline deferred before the failure is still picked up and carried out after the
      // answer.
      if (m) deferred = up.takeDeferredOffline(m);
    }
  } else if (opState_ == kOpPendingOnline) {
    // A domain on its way online is stopped by ending its propagation; the propagation then
    // takes the node offline. Without one, the state change belongs to another request.
    if (!getPropagation()->stopPropagation())
      e = pkg_error(CFD_E_ONLINE, CFDMSG_2632_021, fn, __LINE__, kFile, nullptr);
  }
  rsp->respond(e);
  cu_rel_error_1(e);
  try {
    // At most one of these two runs: claimed is set only on the path without a group, deferred
    // only on the other or after a failure. The value of deferred is passed on as the remove
    // argument.
    if (claimed) startOffline(claimed);
    if (deferred >= 0) offlineNode(unsigned(deferred));
  } catch (const std::exception& ex) {
    // The client has its answer by now, so a failure to start can only be traced.
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("offline: %s\n", ex.what());
  }
}

void PeerDomainRcp::reset(RMSimpleResponse* rsp, qk_structured_data_t*) {
  rsp->respond(nullptr);
  // Passing through the pending state lets clients that monitor OpState see both steps, as
  // setOpState reports each real change.
  setOpState(kOpPendingOffline);
  setOpState(kOpOffline);
}

// Claims and starts in one go, for callers with nothing to do in between; offline() uses the two
// halves separately to answer first. It takes ownership of targets.
void PeerDomainRcp::offlineNode(unsigned remove, QORTargetVector* targets) {
  startOffline(claimOffline(remove, targets));
}

StateChangeThread* PeerDomainRcp::claimOffline(unsigned remove, QORTargetVector* targets) {
  // Owning targets from the first line means they are deleted if the claim fails or if remove is
  // 0. Only a removal hands them on to the thread.
  std::unique_ptr<QORTargetVector> owned(targets);
  StateChangeThread* t = claimStateChange("PeerDomainRcp::offlineNode");
  if (remove) {
    t->removeAfterOffline = 1;
    delete t->removalTargets;
    t->removalTargets = owned.release();
  }
  enterPendingOffline();
  return t;
}

void PeerDomainRcp::startOffline(StateChangeThread* t) {
  startStateChange("PeerDomainRcp::offlineNode", t);
}

// An offline with a follow-up: the thread's target is still offline, and the flag, set before the
// start, asks for the online afterwards.
void PeerDomainRcp::recycleNode() {
  StateChangeThread* t = claimStateChange("PeerDomainRcp::recycleNode");
  t->onlineAfterOffline = 1;
  enterPendingOffline();
  startStateChange("PeerDomainRcp::recycleNode", t);
}

StateChangeThread* PeerDomainRcp::claimStateChange(const char* fn) {
  auto* rccp = static_cast<PeerDomainRccp*>(getRccp());
  StateChangeThread* t = rccp->setStateChange();
  // No thread object means that another state change holds the claim, so this one is refused.
  if (!t) CFDException(fn, __LINE__, kFile, CFD_E_ONLINE, CFDMSG_2632_021);
  t->setTarget(kOpOffline, this);
  return t;
}

void PeerDomainRcp::enterPendingOffline() {
  auto* rccp = static_cast<PeerDomainRccp*>(getRccp());
  setOpState(kOpPendingOffline);
  // A manager that ends during the change comes up outside the domain, as after any offline.
  try {
    changeDomainFile(kDefDomainFile, rccp->iwDomainId());
  } catch (...) {
    // The caller never gets to start the thread after this exception, so the claim has to be
    // returned here.
    rccp->clearStateChange();
    throw;
  }
}

void PeerDomainRcp::startStateChange(const char* fn, StateChangeThread* t) {
  // A failed start is told by a return code. It becomes an exception once the claim is returned;
  // after a good start the claim stays with the running change.
  int rc = t->start(nullptr);
  if (rc != 0) {
    static_cast<PeerDomainRccp*>(getRccp())->clearStateChange();
    throw RMOperError(fn, __LINE__, kFile, "start", rc);
  }
}

void startSubsystems(PeerDomainRcp* domain, const std::vector<std::string>& names) {
  // Without a domain the subsystems are started by the overload that takes names only.
  if (!domain) return startSubsystems(names);
  // This lives on the stack, so the pointer passed below is good only until the call returns.
  SubsystemDomain d{domain->getName(), domain->domainId()};
  startSubsystems(names, &d);
}

}  // namespace configrm
