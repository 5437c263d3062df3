// Class attributes of ZOV.PeerDomain, their notification and monitoring, and the class actions.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/cfd_propagate.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/peerdomain_statechange.h"
#include "rm/config/engine/remote/cfd_leader.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {
const char* classAttrName(int id) {
  return id == pd::kClassVariety ? "Variety" : id == pd::kOnlineDomain ? "OnlineDomain" : "";
}
// The persistent attribute ids. An id must pass this test before it is used as an index into
// persClassAttrs or `seen`, or as a bit number in notifiedPersClassAttrs_.
bool isPersClassId(int id) { return id == pd::kClassVariety || id == pd::kOnlineDomain; }
// The dynamic attribute ids, 0 to 2, which are also the bit numbers in monitoredDynClassAttrs_: id
// 2 is the bit of value 4.
bool isDynClassId(int id) { return id >= 0 && id <= 2; }

// Row 0 of the class table: the values of `ids` (new copies, the caller frees them).
std::vector<rm_attribute_value> readClassRow(RMBaseTable* table, const std::vector<int>& ids) {
  // Values come back in the order of `ids`. Each id must already have passed isPersClassId, as it
  // indexes the attribute table directly. No ids means no table access and an empty result.
  std::vector<rm_attribute_value> out;
  if (ids.empty()) return out;
  std::vector<RMColumn> cols;
  for (int id : ids)
    cols.push_back({pd::persClassAttrs[id].name, pd::persClassAttrs[id].dataType, {}});
  table->select();
  try {
    table->getRowValues(0, cols.data(), unsigned(cols.size()));
  } catch (...) {
    // The selection has to be released on the failing path too, before the error goes on to the
    // caller.
    table->freeSelection();
    throw;
  }
  table->freeSelection();
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], cols[i].type, cols[i].value});
  return out;
}

// Frees the copies readClassRow made. Don't use it on values that belong to a caller, such as
// those given to setClassAttributeValues.
void freeValues(std::vector<rm_attribute_value>& v) {
  for (rm_attribute_value& x : v) cu_free_value_1(x.rm_data_type, &x.rm_value);
  v.clear();
}
}  // namespace

// Answers each requested id once, with a value or an error; a bad or repeated id does not stop the
// others. OnlineDomain is answered from memory within the loop, while Variety is read from the
// table after it, so values may come in another order than asked.
void PeerDomainRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, int* ids, unsigned n) {
  const char* fn = "PeerDomainRccp::getClassAttributeValues";
  // Indexed by attribute id, so it relies on both persistent ids being below 2.
  bool seen[2] = {false, false};
  bool wantVariety = false;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!isPersClassId(id)) {
      cu_error_t* e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    if (seen[id]) {
      cu_error_t* e = pkg_error(RM_ERR_TWICE, CFDMSG_2632_002, fn, __LINE__, __FILE__, nullptr,
                                classAttrName(id));
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    seen[id] = true;
    if (id == pd::kOnlineDomain) {
      rm_attribute_value v{id, QK_CHAR_PTR, {}};
      // With no current domain the value is an empty string, not an error. The cast only fits the
      // value's type; the name still belongs to the domain and is not freed here.
      v.rm_value.ptr_char = const_cast<char*>(pCurrentDomain ? pCurrentDomain->getName() : "");
      rsp->addValues(&v, 1);
    } else {
      wantVariety = true;
    }
  }
  if (wantVariety) {
    try {
      std::vector<rm_attribute_value> v = readClassRow(classTable_, {pd::kClassVariety});
      for (rm_attribute_value& x : v) rsp->addValues(&x, 1);
      freeValues(v);
    } catch (...) {
      // A failed table read becomes the error of Variety alone; an OnlineDomain value already
      // added stands.
      cu_error_t* e = RMMapCurrentExceptionToError();
      CFDMapError(-1, &e);
      rsp->addError(pd::kClassVariety, e);
      cu_rel_error_1(e);
    }
  }
  rsp->done();
}

// Checks every value first, then writes all accepted ones in a single call, so they succeed or
// fail together while rejected ones get their own errors. Subscribers are told only after the
// answer is complete and only if the write succeeded.
void PeerDomainRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                             unsigned n) {
  const char* fn = "PeerDomainRccp::setClassAttributeValues";
  // Held until the function returns, so the notifications at the end are sent under the lock as
  // well.
  lockRccp l(this);
  bool seen[2] = {false, false};
  std::vector<rm_attribute_value> accepted;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    // The order counts: the range test must come first, because the later ones index `seen` and
    // persClassAttrs with the id. A value that breaks several rules gets the error of the first
    // one.
    if (!isPersClassId(id))
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    else if (seen[id])
      e = pkg_error(RM_ERR_TWICE, CFDMSG_2632_002, fn, __LINE__, __FILE__, nullptr,
                    classAttrName(id));
    else if (pd::persClassAttrs[id].properties & RM_PROP_READ_ONLY)
      e = commonError(RM_ERR_READ_ONLY, fn, __LINE__, classAttrName(id));
    else if (values[i].rm_data_type != pd::persClassAttrs[id].dataType)
      e = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, classAttrName(id));
    // A rejected id is marked too, so a second value for the same attribute is reported as a
    // repetition whatever was wrong with the first.
    if (isPersClassId(id)) seen[id] = true;
    if (e) {
      rsp->addResult(id, e);
      cu_rel_error_1(e);
    } else {
      // Copies the structure only. Any memory a value points to stays the caller's, so nothing
      // here is freed.
      accepted.push_back(values[i]);
    }
  }
  bool written = false;
  if (!accepted.empty()) {
    std::vector<RMColumn> cols;
    for (const rm_attribute_value& v : accepted)
      cols.push_back({pd::persClassAttrs[v.rm_attribute_id].name, v.rm_data_type, v.rm_value});
    try {
      classTable_->select();
      try {
        classTable_->setRowValues(0, cols.data(), unsigned(cols.size()));
      } catch (...) {
        classTable_->freeSelection();
        throw;
      }
      classTable_->freeSelection();
      written = true;
      // A null error reports success for that attribute.
      for (const rm_attribute_value& v : accepted) rsp->addResult(v.rm_attribute_id, nullptr);
    } catch (...) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      // One write, one outcome: each accepted attribute gets the same error, which is released
      // after the last has been given it.
      for (const rm_attribute_value& v : accepted) rsp->addResult(v.rm_attribute_id, e);
      cu_rel_error_1(e);
    }
  }
  rsp->done();
  if (!written) return;
  std::vector<rm_attribute_value> notify;
  // Only attributes with their notification bit set are passed on. For example, with just
  // Variety's bit set, a change of another attribute is written but not announced.
  for (const rm_attribute_value& v : accepted)
    if (notifiedPersClassAttrs_ & (1u << v.rm_attribute_id)) notify.push_back(v);
  if (!notify.empty()) notifyPersistentClassAttrsModified(notify.data(), unsigned(notify.size()));
  // Tells monitors that the class configuration changed, whichever attribute was written.
  if (monitoredDynClassAttrs_ & (1u << pd::kClassConfigChanged)) {
    int id = pd::kClassConfigChanged;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

// Turns notification on and answers with the current values of the attributes newly turned on. An
// id that was on already, or is repeated in the request, gets neither a value nor an error.
void PeerDomainRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, int* ids,
                                                      unsigned n) {
  std::vector<int> collected;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!isPersClassId(id)) {
      cu_error_t* e = commonError(RM_ERR_BAD_ATTR_CLASS,
                                  "PeerDomainRccp::enablePersClassAttrsNotification", __LINE__);
      rsp->addError(id, e);
      cu_rel_error_1(e);
    } else if (!(notifiedPersClassAttrs_ & (1u << id))) {
      // The bit must be set before reportPersAttributeValues runs, as that method skips ids
      // without it.
      notifiedPersClassAttrs_ |= uint8_t(1u << id);
      collected.push_back(id);
    }
  }
  if (!collected.empty())
    reportPersAttributeValues(collected.data(), unsigned(collected.size()), rsp);
  rsp->done();
}

void PeerDomainRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, int* ids,
                                                       unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    // Clearing a bit that is not set is no error. For id 1 the mask is 0xFD, which leaves the
    // other bits alone.
    if (isPersClassId(id))
      notifiedPersClassAttrs_ &= uint8_t(~(1u << id));
    else
      e = commonError(RM_ERR_BAD_ATTR_CLASS, "PeerDomainRccp::disablePersClassAttrsNotification",
                      __LINE__);
    rsp->addResult(id, e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

// Reads the wanted attributes in one go and sends them to `rsp` if there is one, else to the
// class's subscribers. Ids that are unknown, not subscribed or repeated are dropped silently, so
// callers must report bad ids themselves.
void PeerDomainRccp::reportPersAttributeValues(int* ids, unsigned n,
                                               RMAttributeValueResponse* rsp) {
  std::vector<int> want;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!isPersClassId(id) || !(notifiedPersClassAttrs_ & (1u << id))) continue;
    bool dup = false;
    for (int w : want) dup = dup || w == id;
    if (!dup) want.push_back(id);
  }
  if (want.empty()) return;
  std::vector<rm_attribute_value> v;
  try {
    v = readClassRow(classTable_, want);
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    if (pTrace && pTrace->isOn(0))
      pTrace->recordError(uint32_t(-1), "PeerDomainRccp::reportPersAttributeValues", __LINE__,
                          __FILE__, e);
    // With a response, every wanted id gets the error. Without one nobody is waiting for an
    // answer, and the error is only traced.
    if (rsp)
      for (int id : want) rsp->addError(id, e);
    cu_rel_error_1(e);
    return;
  }
  if (rsp)
    rsp->addValues(v.data(), unsigned(v.size()));
  else
    notifyPersistentClassAttrsModified(v.data(), unsigned(v.size()));
  // The values are copies owned here, and are freed once they have been passed on.
  freeValues(v);
}

// Unlike the persistent notification, this reports an attribute even if it was monitored before,
// so each request gets the present value. The bits are set in the loop because
// reportDynAttributeValues leaves out ids without one.
void PeerDomainRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp,
                                               rm_monitoring_data* items, unsigned n) {
  std::vector<int> collected;
  for (unsigned i = 0; i < n; ++i) {
    int id = items[i].rm_attribute_id;
    if (!isDynClassId(id)) {
      cu_error_t* e =
          commonError(RM_ERR_BAD_ATTR_CLASS, "PeerDomainRccp::startMonitoringClassAttrs", __LINE__);
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    monitoredDynClassAttrs_ |= uint8_t(1u << id);
    collected.push_back(id);
  }
  if (!collected.empty())
    reportDynAttributeValues(collected.data(), unsigned(collected.size()), rsp);
  rsp->done();
}

void PeerDomainRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, int* ids, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    cu_error_t* e = nullptr;
    // Stopping an attribute that is not monitored succeeds.
    if (isDynClassId(id))
      monitoredDynClassAttrs_ &= uint8_t(~(1u << id));
    else
      e = commonError(RM_ERR_BAD_ATTR_CLASS, "PeerDomainRccp::stopMonitoringClassAttrs", __LINE__);
    rsp->addResult(id, e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

// Reports to `rsp` if given, else to the monitors. Callers may pass ids without checking whether
// they are monitored: those that are not, and repeated ones, are left out, and with none left
// nothing is sent.
void PeerDomainRccp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> v;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (!isDynClassId(id) || !(monitoredDynClassAttrs_ & (1u << id))) continue;
    bool dup = false;
    for (const rm_attribute_value& x : v) dup = dup || x.rm_attribute_id == id;
    if (dup) continue;
    rm_attribute_value x{id, pd::dynClassAttrs[id].dataType, {}};
    // The value is 1 in every report, so a receiver learns that something happened, not how often
    // or what.
    x.rm_value.val_uint32 = 1;
    v.push_back(x);
  }
  if (v.empty()) return;
  if (rsp)
    rsp->addValues(v.data(), unsigned(v.size()));
  else
    notifyDynamicClassAttrsModified(v.data(), unsigned(v.size()));
}

uint64_t PeerDomainRccp::getTargetNodeId(RMClassOps) {
  // Every class operation runs on the node that received it, class attribute queries (kind 6)
  // included: the class attribute OnlineDomain names this node's own current domain.
  return 0;
}

// Passes CompleteMigration on to the group leader. True means the request was handled and the
// answer ended here, also when asking the leader failed; false means the caller must run the
// action on this node and end the answer itself.
bool PeerDomainRccp::takeToLeader(int actionId, qk_structured_data_t* input,
                                  RMActionResponse* rsp) {
  // Input without a usable options word counts as options 0 here and is not refused.
  uint32_t options = input && input->count >= 1 &&
                             input->elements[0].data_type == QK_UINT32
                         ? input->elements[0].value.val_uint32
                         : 0;
  // A request that carries this bit has been passed on once already. It is run where it arrived,
  // even if the leader has changed since, so it cannot travel from node to node without end.
  if (options & kTakenToLeader) return false;
  RMRmcp* m = daemonRmcp();
  int leader = m ? domainUp().leaderNodeNumber(m) : -1;
  // The leader test stands first: without a control point it is -1, and the port is not asked for
  // the local number with a null pointer. An unknown leader, or this node leading, keeps the
  // action here.
  if (leader < 0 || leader == domainUp().localNodeNumber(m) || !pPeerNodeRccp) return false;
  PeerNodeRcp* node = pPeerNodeRccp->findRcpByNodeNumber(leader);
  if (!node) return false;
  const char* action = "CompleteMigration";
  if (pTrace && pTrace->isOn(1))
    pTrace->recordPrintf("%s taken to the group leader %s\n", action, node->getName());
  cu_error_t* e = nullptr;
  qk_structured_data_t* in = cu_new_sd_1(1);
  NetIfInfo* interfaces = nullptr;
  try {
    if (!in)
      throw RMOperError("PeerDomainRccp::takeToLeader", __LINE__, __FILE__, "malloc", ENOMEM);
    in->elements[0].data_type = QK_UINT32;
    // Only the options word is sent on, with the bit added to the caller's own.
    in->elements[0].value.val_uint32 = options | kTakenToLeader;
    QORTargetVector targets(1);
    auto* op =
        new LeaderActionOp(const_cast<char*>(node->getName()), node->getNodeId(), action, in);
    targets.addTarget(op);
    NetworkInterfaceRccp::getNodeNetIfInfo(&interfaces, daemonRmcp()->getTree(), node->getNodeId());
    op->addInterfaceAddrs(interfaces);
    targets.doParallelOperation(nullptr);
    // Two kinds of failure: the leader could not be asked, or it answered with an error. Both
    // errors are copied, because `targets` ends with this block while `e` is used after it.
    if (targets.getErrorCount() > 0) {
      const cu_error_t* got = targets.getError(0);
      if (got) cu_dup_error_1(got, &e);
    } else if (auto* done = static_cast<LeaderActionOp*>(targets.getTargetByIndex(0));
               done && done->answerError()) {
      cu_dup_error_1(done->answerError(), &e);
    }
  } catch (...) {
    e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
  }
  NetworkInterfaceRccp::freeNetIfInfo(interfaces);
  std::free(in);
  if (e) {
    rsp->addError(actionId, e);
    cu_rel_error_1(e);
  }
  // The answer is ended here on success and on failure alike, so the caller must return without
  // calling done() again.
  rsp->done();
  return true;
}

// Each case either runs its handler, ends the answer and returns, or sets `e` and breaks to the
// common error exit. The answer must be ended once on every path, so a new handler must not call
// done() itself unless its case leaves that out.
void PeerDomainRccp::invokeClassAction(RMActionResponse* rsp, int actionId,
                                       qk_structured_data_t* input) {
  const char* fn = "PeerDomainRccp::invokeClassAction";
  cu_error_t* e = nullptr;
  switch (actionId) {
    case pd::CompleteMigration: {
      // These three checks use this node's own state and come before the leader is asked, so a
      // node that is offline, without quorum or in a version change refuses at once.
      if (pCurrentDomain == nullptr) {
        e = pkg_error(CFD_E_NOT_ONLINE, CFDMSG_2632_012, fn, __LINE__, __FILE__, nullptr);
        break;
      }
      if (!cls::haveQuorum(0)) {
        e = pkg_error(CFD_E_NO_MAJORITY, CFDMSG_2632_072, fn, __LINE__, __FILE__, nullptr);
        break;
      }
      if (pPeerNodeRccp && pPeerNodeRccp->getActiveVersionChanging()) {
        e = pkg_error(CFD_E_MIGRATION, CFDMSG_2632_082, fn, __LINE__, __FILE__, nullptr);
        break;
      }
      // The group leader carries the migration out. qord moves a request to another node only
      // for a class served across the domain, and this class is one of each node: a node that
      // does not lead asks the leader's manager itself and hands its answer back.
      if (takeToLeader(actionId, input, rsp)) return;
      completeMigrationAction(actionId, input, rsp);
      rsp->done();
      return;
    }
    case pd::ResolveOpQuorumTie:
      resolveOpQuorumTieAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::InformCritRsrc:
      informCritRsrcAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::GetDomainState:
      getDomainStateAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::Harvest:
      harvestAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::InitConfig:
      initConfigAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::PropagateConfig: {
      // Checked here rather than in the handler, because the name is needed to find the domain
      // whose propagation object takes the message.
      if (!input || input->count < 2 || input->elements[0].data_type != QK_UINT32 ||
          input->elements[1].data_type != QK_CHAR_PTR || !input->elements[1].value.ptr_char) {
        e = pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_022, fn, __LINE__, __FILE__, nullptr);
        break;
      }
      PeerDomainRcp* d = findRcpByName(input->elements[1].value.ptr_char);
      if (!d) {
        e = pkg_error(CFD_E_NOT_ONLINE, CFDMSG_2632_023, fn, __LINE__, __FILE__, nullptr);
        break;
      }
      // processMessage ends the answer.
      d->getPropagation()->processMessage(actionId, input, rsp);
      return;
    }
    case pd::GetConfigDeltas:
      getConfigDeltasAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::RemoveConfig:
      removeConfigAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::TestNetConnectivity:
      netConnectivityAction(actionId, input, rsp);
      rsp->done();
      return;
    case pd::StartNode: {
      PeerDomainRcp* domain = nullptr;
      std::vector<std::string> from;
      uint64_t version = 0;
      StateChangeThread* thread = startNodeAction(actionId, input, rsp, &domain, &from, &version);
      rsp->done();
      // The sender has its answer before this node catches up with it and starts its services.
      if (thread && domain && !from.empty() && !catchUpWithSender(domain, from, version)) {
        clearStateChange();
        thread = nullptr;
      }
      if (thread && domain) {
        try {
          // The answer has already ended, so a failed start can no longer be reported to the
          // sender and is only traced.
          domain->onlineNode(thread);
        } catch (const std::exception& ex) {
          if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("StartNode: %s\n", ex.what());
        }
      }
      return;
    }
    default:
      break;
  }
  // The other handlers (configuration deltas sent out, migration)
  // come with the remote and group machinery; until then a request that passed its checks is
  // answered as not supported.
  if (!e) e = commonError(RM_ERR_NOT_SUPPORTED, fn, __LINE__);
  rsp->addError(actionId, e);
  cu_rel_error_1(e);
  rsp->done();
}

}  // namespace configrm
