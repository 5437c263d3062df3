// One node of the domain: its operational state from what the group knows of it, its
// attributes, and its start, stop and reset.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {
// Keeps one node's operational state, name, identity and critical-resource protection method, and
// answers the requests made against that node. State is derived in updateOpState from the engine's
// group state bits and goes through setOpState, which reports a change and moves monitoring once
// the node is online. Attribute changes are checked and committed under the engine's configuration
// lock, while followCommitted brings committed values back into the object. Starting and stopping
// are handed to the engine, with getTargetNodeId choosing where such a request runs.
const cls::ClassTables kTables = {"ZOV.PeerNode",
                                  pn::persClassAttrs,
                                  pn::kPersClassCount,
                                  pn::persResAttrs,
                                  pn::kPersResCount,
                                  pn::dynClassAttrs,
                                  3,
                                  pn::dynResAttrs,
                                  3};
}  // namespace

PeerNodeRcp::PeerNodeRcp(const qk_resource_handle_t* handle, RMRccp* rccp, int nodeNumber,
                         uint64_t nodeId, const char* name, unsigned critRsrcProtMethod,
                         unsigned variety)
    : cls::ResourceRcp(handle, rccp, variety, kTables),
      nodeNumber_(unsigned(nodeNumber)),
      nodeId_(nodeId),
      critRsrcProtMethod_(uint8_t(critRsrcProtMethod)) {
  // name_ is an owned heap copy and is never null, since a null name becomes "". followCommitted
  // relies on this when it passes name_ to strcmp.
  name_ = strdup(name ? name : "");
  if (!name_) throw RMOperError("PeerNodeRcp::PeerNodeRcp", __LINE__, __FILE__, "strdup", errno);
}

PeerNodeRcp::~PeerNodeRcp() { std::free(name_); }

// Stores the latest node names and public key, and tells the caller which of them differ from the
// last call. The first call has nothing to compare with, so it reports no change for either. Names
// compare in order: going from {a, b} to {b, a} counts as a change.
void PeerNodeRcp::followIdentity(const qk_array_t* names, const qk_binary_t* key,
                                 bool* namesChanged, bool* keyChanged) {
  std::vector<std::string> n;
  for (uint32_t k = 0; names && k < names->count; ++k)
    n.emplace_back(names->elements[k].ptr_char ? names->elements[k].ptr_char : "");
  std::vector<uint8_t> b;
  // A null or zero-length key is stored as an empty vector, so losing a key that was known before
  // counts as a change.
  if (key && key->length) b.assign(key->data, key->data + key->length);
  *namesChanged = identityKnown_ && n != nodeNames_;
  *keyChanged = identityKnown_ && b != publicKey_;
  nodeNames_ = std::move(n);
  publicKey_ = std::move(b);
  identityKnown_ = true;
}

bool PeerNodeRcp::isLocalNode() const { return nodeId_ == getRmcp()->getNodeId(); }

// Maps the group state bits to an operational state. A node whose host is up but which is not a
// member is judged by its previous state: from offline it is coming up (pending online), from
// online it is going down (pending offline). The outcome therefore depends on the order of the
// calls.
void PeerNodeRcp::updateOpState() {
  int state = cls::engine().groupNodeState(nodeNumber_);
  unsigned next;
  // The sign is tested first because a negative state is no bit mask; -1 would have every bit set.
  if (state < 0 || !(state & cls::Engine::kNodeStateHostMember)) {
    next = pn::kOffline;
  } else if (pCurrentDomain && cls::engine().activeVersionNum() < kVersionTieBreakers) {
    // Below kVersionTieBreakers, host membership alone counts as online; the member and qord bits
    // are not consulted.
    next = pn::kOnline;
  } else if (state & cls::Engine::kNodeStateMember) {
    next = (state & cls::Engine::kNodeStateQordAway) ? pn::kPendingOnline : pn::kOnline;
  } else if (opState_ == pn::kOffline || opState_ == pn::kPendingOnline) {
    next = pn::kPendingOnline;
  } else if (opState_ == pn::kOnline || opState_ == pn::kPendingOffline) {
    next = pn::kPendingOffline;
  } else {
    next = pn::kUnknown;
  }
  setOpState(next);
}

void PeerNodeRcp::setOpState(unsigned state) {
  if (state == opState_) return;
  // The new state must be stored before the report, because reportDynAttributeValues reads
  // opState_ back for the value it sends.
  opState_ = state;
  int id = pn::kOpState;
  reportDynAttributeValues(&id, 1, nullptr);
  if (state == pn::kOnline) moveMonitoring();
}

void PeerNodeRcp::moveMonitoring() {
  if (isLocalNode()) return;
  if (isBoundTo() && (testMonitoringFlag(pn::kOpState) || testMonitoringFlag(pn::kConfigChanged)))
    getRccp()->notifyResourceMoved(getResourceHandle(), nodeId_);
}

// Returns 1 only for a group member whose qord is not away. Unlike updateOpState it ignores the
// active version and the previous state.
int PeerNodeRcp::isAvailable() {
  int state = cls::engine().groupNodeState(nodeNumber_);
  if (state < 0) return 0;
  bool member = state & cls::Engine::kNodeStateMember;
  return member && !(state & cls::Engine::kNodeStateQordAway) ? 1 : 0;
}

int PeerNodeRcp::getCritRsrcState() {
  // This node's own owners are the domain's; other nodes report theirs in their group state.
  if (isLocalNode()) return cls::engine().localCritRsrcActive();
  int state = cls::engine().groupNodeState(nodeNumber_);
  return state >= 0 && (state & cls::Engine::kNodeStateCritRsrc) ? 1 : 0;
}

// The argument is not used: this only announces a change, and the reported value is fetched afresh
// through getCritRsrcState.
void PeerNodeRcp::setCritRsrcState(unsigned) {
  int id = pn::kCritRsrcActive;
  reportDynAttributeValues(&id, 1, nullptr);
}

void PeerNodeRcp::getAttributeValues(RMAttributeValueResponse* rsp, int* ids, unsigned n) {
  cls::getResourceAttrs(this, rccp()->getResourceTable(), kTables, rsp, ids, n);
}
void PeerNodeRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* rsp) {
  cls::reportResourceDyn(this, kTables, ids, n, rsp, [this](int id) -> uint32_t {
    if (id == pn::kOpState) return opState_;
    if (id == pn::kConfigChanged) return configChanged_;
    return uint32_t(getCritRsrcState());
  });
}

// A node renamed is known by its new name first (the name the trusted host list holds its key
// under, and the one qord gives it), and still by its names so far: the new name goes in front
// of the node's names, which carries it into every member's qord node table and trusted host
// list. Null when it is the first of them already.
qk_array_t* PeerNodeRcp::namesWith(const char* name) {
  NodeList* list = getNodeList(kNLNodeNames, getRmcp()->getTree());
  std::vector<std::string> names;
  for (unsigned i = 0; i < list->count; ++i) {
    const qk_array_t* a = list->entries[i].nodeNames;
    for (uint32_t k = 0; a && k < a->count; ++k)
      if (const char* s = a->elements[k].ptr_char; s && *s) names.emplace_back(s);
  }
  PeerNodeRccp::freeNodeList(list);
  // This test has to precede the erase, which would remove the very entry it looks at. With names
  // {a, b}, renaming to a returns null, while renaming to b gives {b, a}.
  if (!names.empty() && names[0] == name) return nullptr;
  // Every older occurrence goes, so the new name appears once, at the front.
  std::erase(names, std::string(name));
  names.insert(names.begin(), name);
  std::vector<qk_value_t> values(names.size());
  for (size_t i = 0; i < names.size(); ++i) values[i].ptr_char = names[i].data();
  return RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(values.size()), values.data());
}

void PeerNodeRcp::setAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                     unsigned n) {
  const char* fn = "PeerNodeRcp::setAttributeValues";
  // Held across the quorum check, the validation and the commit, so that the names read by
  // namesWith still hold when they are committed. Every path below must reach the unlock at the
  // end.
  cls::engine().lockConfig(getRmcp());
  if (n > 0) {
    cu_error_t* e = nullptr;
    if (!pCurrentDomain)
      e = cls::noDomainError(fn, __LINE__);
    else if (!cls::haveQuorum(0))
      e = cls::noQuorumError(fn, __LINE__);
    if (e) {
      rsp->addResult(values[0].rm_attribute_id, e);
      cu_rel_error_1(e);
    } else {
      // Extra check for the protection method alone; null lets a value pass. The method needs an
      // active version of at least kVersionTieBreakers and a value from 0 to 6.
      auto own = [&](const rm_attribute_value& v) -> cu_error_t* {
        if (v.rm_attribute_id != pn::kCritRsrcProtMethod) return nullptr;
        if (cls::engine().activeVersionNum() < kVersionTieBreakers) {
          const char* active = cls::engine().activeVersion();
          return pkg_error(CFD_E_VERSION, CFDMSG_2632_103, fn, __LINE__, __FILE__, nullptr,
                           "2.3.0.10", active ? active : "");
        }
        if (v.rm_value.val_uint32 > 6)
          return pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_090, fn, __LINE__, __FILE__, nullptr);
        return nullptr;
      };
      if (cls::checkSetValues(kTables, this, rsp, values, n, own)) {
        qk_value_t names{};
        try {
          // Works on a copy so that the node names can be appended without touching the caller's
          // array; name and names then go into one commit.
          std::vector<rm_attribute_value> all(values, values + n);
          const rm_attribute_value* renamed = cls::findValue(values, n, pn::kName);
          if (renamed && renamed->rm_value.ptr_char && *renamed->rm_value.ptr_char)
            names.ptr_array = namesWith(renamed->rm_value.ptr_char);
          if (names.ptr_array) all.push_back({pn::kNodeNames, QK_CHAR_PTR_ARRAY, names});
          PeerNodeRccp::commitValues(fn, getResourceHandle(), all.data(), unsigned(all.size()));
          if (names.ptr_array) cu_free_value_1(QK_CHAR_PTR_ARRAY, &names);
        } catch (...) {
          // names stays null when namesWith itself threw or found nothing to change, so the array
          // is freed only if it was made.
          if (names.ptr_array) cu_free_value_1(QK_CHAR_PTR_ARRAY, &names);
          cls::answerCurrentError(rsp, values);
        }
      }
    }
  }
  rsp->done();
  cls::engine().unlockConfig(getRmcp());
}

void PeerNodeRcp::online(RMSimpleResponse* rsp, qk_structured_data_t*, const uint64_t*, unsigned) {
  const char* fn = "PeerNodeRcp::online";
  cu_error_t* e = nullptr;
  if (opState_ == pn::kOnline) {
    e = pkg_error(CFD_E_ONLINE, CFDMSG_2632_020, fn, __LINE__, __FILE__, nullptr,
                  pCurrentDomain ? cls::engine().domainName() : "");
  } else {
    try {
      // Thrown rather than returned so that the catch below turns it into the error answered, as
      // it does for a failing startNode.
      if (!pCurrentDomain) throw RMOperError(fn, __LINE__, __FILE__, "pCurrentDomain", ENOENT);
      e = cls::engine().startNode(nodeId_, rsp->getClientLocale(5));
    } catch (...) {
      e = cls::currentError();
    }
  }
  rsp->respond(e);
  if (e) cu_rel_error_1(e);
}

void PeerNodeRcp::followCommitted(const char* name, unsigned critRsrcProtMethod) {
  if (name && std::strcmp(name, name_) != 0) {
    // Copied before the old name is freed, so a failed strdup leaves name_ as it was.
    char* copy = strdup(name);
    if (!copy)
      throw RMOperError("PeerNodeRcp::followCommitted", __LINE__, __FILE__, "strdup", errno);
    std::free(name_);
    name_ = copy;
  }
  // Compared after narrowing to the field's 8 bits; otherwise a value above 255 would look changed
  // on each call.
  if (uint8_t(critRsrcProtMethod) != critRsrcProtMethod_) {
    critRsrcProtMethod_ = uint8_t(critRsrcProtMethod);
    if (pCurrentDomain) cls::engine().updateOpQuorumState();
  }
}

std::string PeerNodeRcp::stopMessage() const {
  char buf[4200];
  int len = std::snprintf(buf, sizeof buf, "%u-%s", nodeNumber_, name_);
  // snprintf returns the length it wanted, not what it wrote. For a text of 5000 characters this
  // keeps the 4199 that fit before the terminator; a negative result gives an empty string.
  return std::string(buf, len < 0 ? 0 : size_t(len) < sizeof buf ? size_t(len) : sizeof buf - 1);
}

void PeerNodeRcp::offline(RMSimpleResponse* rsp, qk_structured_data_t* options, unsigned) {
  if (opState_ == pn::kOffline) {
    rsp->respond(nullptr);
    return;
  }
  // Forced only by exactly one 32-bit unsigned option equal to 1; any other count, type or value
  // means a normal stop.
  bool force = options && options->count == 1 && options->elements[0].data_type == QK_UINT32 &&
               options->elements[0].value.val_uint32 == 1;
  cu_error_t* e = nullptr;
  // Stays -1 when stopNode throws, so a failed stop never goes on to offlineSelf.
  int own = -1;
  try {
    own = cls::engine().stopNode(stopMessage(), force);
  } catch (...) {
    e = cls::currentError();
  }
  rsp->respond(e);
  cu_rel_error_1(e);
  // This node's own stop: it leaves once its answer is out (leaving stops qord, which carries
  // the answer).
  if (own >= 0) {
    // The request is already answered, so an error here can no longer be returned; it is released
    // and dropped.
    try {
      cls::engine().offlineSelf(own);
    } catch (...) {
      cu_error_t* x = cls::currentError();
      cu_rel_error_1(x);
    }
  }
}

// Stops nothing: it answers success and steps the recorded state through pending offline to
// offline, reporting each change. The next updateOpState derives the state from the group again.
void PeerNodeRcp::reset(RMSimpleResponse* rsp, qk_structured_data_t*) {
  rsp->respond(nullptr);
  setOpState(pn::kPendingOffline);
  setOpState(pn::kOffline);
}

uint64_t PeerNodeRcp::getTargetNodeId(RMResourceOps op) {
  // Leader operations are routed first, whatever the state of this node.
  if (cls::isLeaderResourceOp(op)) return cls::leaderNodeId();
  if (op == RM_RSRC_OP_ONLINE || op == RM_RSRC_OP_OFFLINE) {
    if (pCurrentDomain && cls::engine().activeVersionNum() >= 0x0203000au && !isLocalNode() &&
        isAvailable())
      return nodeId_;
  }
  return 0;
}

}  // namespace configrm
