// The class control point of ZOV.PeerNode: its tables and cached class values, its resources,
// look-ups, and the class requests.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cu/cu_node.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/cfd_nodeinfo.h"
#include "rm/config/engine/cfd_version.h"
#include "rm/config/engine/configrm.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

PeerNodeRccp* pPeerNodeRccp = nullptr;

namespace {
const cls::ClassTables kTables = {"ZOV.PeerNode",
                                  pn::persClassAttrs,
                                  pn::kPersClassCount,
                                  pn::persResAttrs,
                                  pn::kPersResCount,
                                  pn::dynClassAttrs,
                                  3,
                                  pn::dynResAttrs,
                                  3};

char* dupText(const char* s, const char* fn) {
  char* c = strdup(s ? s : "");
  if (!c) throw RMOperError(fn, __LINE__, __FILE__, "strdup", errno);
  return c;
}

// The configuration write lock for one request.
struct WriteLock {
  RMRmcp* m;
  explicit WriteLock(RMRmcp* rmcp) : m(rmcp) { cls::engine().lockConfig(m); }
  ~WriteLock() { cls::engine().unlockConfig(m); }
};
}  // namespace

RMBaseTable* PeerNodeRccp::makeClassTable(RMTree* tree) {
  return RMCreateClassTable(tree, "/ZOV/PeerNode/Class", pn::persClassAttrs, pn::kPersClassCount,
                            "Variety");
}
RMCachedTable* PeerNodeRccp::makeResourceTable(RMTree* tree) {
  return RMCreateResourceTable(tree, "/ZOV/PeerNode/Resources", pn::persResAttrs, pn::kPersResCount,
                               "ResourceHandle", nullptr, 0);
}

PeerNodeRccp::PeerNodeRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  setAttributeTables(pn::persClassAttrs, pn::kPersClassCount, pn::persResAttrs, pn::kPersResCount,
                     pn::dynClassAttrs, 3, pn::dynResAttrs, 3);
  setErrorMaker(&configrm::familyError, nullptr);
  pPeerNodeRccp = this;
  if (!pCurrentDomain) return;
  RMTree* tree = rmcp->getTree();
  bool mounted = false;
  try {
    tree->mountTree();
    mounted = true;
    classTable_ = makeClassTable(tree);
    resourceTable_ = makeResourceTable(tree);
    setResourceTable(resourceTable_);
    tree->unmountTree();
    mounted = false;
    readClassValues();
    readRows();
    // The nodes' operational states follow the group from the start.
    enumerateRcps(
        [](RMRcp* r, void*) {
          static_cast<PeerNodeRcp*>(r)->updateOpState();
          return 1;
        },
        nullptr);
  } catch (...) {
    if (mounted) tree->unmountTree();
    setResourceTable(nullptr);
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
    classTable_ = nullptr;
    resourceTable_ = nullptr;
    std::free(committedVersion_);
    std::free(opQuorumTieBreaker_);
    committedVersion_ = opQuorumTieBreaker_ = nullptr;
    pPeerNodeRccp = nullptr;
    throw;
  }
}

void PeerNodeRccp::readClassValues() {
  std::vector<rm_attribute_value> v = cls::readClassRow(
      classTable_, kTables,
      {pn::kMaxNodeNumAllocated, pn::kLastNodeNumAssigned, pn::kCommittedTALMVersion,
       pn::kActiveVersionChanging, pn::kClassCritRsrcProtMethod, pn::kOpQuorumOverride,
       pn::kOpQuorumTieBreaker});
  maxNodeNumAllocated_ = v[0].rm_value.val_uint32;
  lastNodeNumAssigned_ = v[1].rm_value.val_uint32;
  const char* committed = v[2].rm_value.ptr_char;
  activeVersionChanging_ = uint8_t(v[3].rm_value.val_uint32);
  critRsrcProtMethod_ = uint8_t(v[4].rm_value.val_uint32);
  opQuorumOverride_ = uint8_t(v[5].rm_value.val_uint32);
  opQuorumTieBreaker_ = v[6].rm_value.ptr_char;
  v[6].rm_value.ptr_char = nullptr;
  try {
    if (committed && *committed)
      committedVersion_ = dupText(committed, "PeerNodeRccp::PeerNodeRccp");
    else
      committedVersion_ = dupText(cls::engine().activeVersion(), "PeerNodeRccp::PeerNodeRccp");
  } catch (...) {
    cls::freeValues(v);
    throw;
  }
  cls::freeValues(v);
  committedVersionNum_ = unsigned(cvtVersionToNumeric(committedVersion_));
}

void PeerNodeRccp::readRows() {
  unsigned rows = resourceTable_->select();
  try {
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{}, list{}, ids{}, name{}, variety{}, ver{}, crit{};
      resourceTable_->getRowValuesV(r, 7, "ResourceHandle", &h, "NodeList", &list, "NodeIDs", &ids,
                                    "Name", &name, "Variety", &variety, "TALMVersion", &ver,
                                    "CritRsrcProtMethod", &crit);
      try {
        if (h.ptr_rsrc_handle) {
          uint64_t id = cls::firstElement(ids.ptr_array);
          new PeerNodeRcp(h.ptr_rsrc_handle, this, int(cls::firstElement(list.ptr_array)), id,
                          name.ptr_char, crit.val_uint32,
                          variety.val_uint32 ? variety.val_uint32 : 1);
          ++nodeCount_;
          if (id == getRmcp()->getNodeId()) {
            const char* installed = cu_get_version_1();
            const char* stored = ver.ptr_char ? ver.ptr_char : "";
            if (installed && std::strcmp(installed, stored) != 0) {
              if (unsigned(cvtVersionToNumeric(stored)) <= 0x020300FFu &&
                  unsigned(cvtVersionToNumeric(installed)) > 0x020300FFu)
                cls::engine().writeNodeIdentityFile();
              versionUpdDue_ = true;
            }
          }
        }
      } catch (...) {
        cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
        cu_free_value_1(QK_UINT32_ARRAY, &list);
        cu_free_value_1(QK_UINT64_ARRAY, &ids);
        cu_free_value_1(QK_CHAR_PTR, &name);
        cu_free_value_1(QK_CHAR_PTR, &ver);
        throw;
      }
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
      cu_free_value_1(QK_UINT32_ARRAY, &list);
      cu_free_value_1(QK_UINT64_ARRAY, &ids);
      cu_free_value_1(QK_CHAR_PTR, &name);
      cu_free_value_1(QK_CHAR_PTR, &ver);
    }
  } catch (...) {
    resourceTable_->freeSelection();
    throw;
  }
  resourceTable_->freeSelection();
}

PeerNodeRccp::~PeerNodeRccp() {
  if (pPeerNodeRccp == this) pPeerNodeRccp = nullptr;
  try {
    setResourceTable(nullptr);
    if (RMTree* tree = getRmcp()->getTree()) {
      tree->closeTable(classTable_);
      tree->closeTable(resourceTable_);
    }
  } catch (...) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("catch in PeerNodeRccp Desctructor\n");
  }
  classTable_ = nullptr;
  resourceTable_ = nullptr;
  freeNodeChgList();
  std::free(committedVersion_);
  std::free(opQuorumTieBreaker_);
  std::free(localVersion_);
}

RMRcp* PeerNodeRccp::createRCP(const qk_resource_handle_t* handle, rm_attribute_value* v,
                               unsigned n) {
  const rm_attribute_value* name = cls::findValue(v, n, pn::kName);
  const rm_attribute_value* variety = cls::findValue(v, n, pn::kVariety);
  const rm_attribute_value* list = cls::findValue(v, n, pn::kNodeList);
  const rm_attribute_value* ids = cls::findValue(v, n, pn::kNodeIDs);
  const rm_attribute_value* crit = cls::findValue(v, n, pn::kCritRsrcProtMethod);
  return new PeerNodeRcp(handle, this, list ? int(cls::firstElement(list->rm_value.ptr_array)) : 0,
                         ids ? cls::firstElement(ids->rm_value.ptr_array) : 0,
                         name && name->rm_value.ptr_char ? name->rm_value.ptr_char : "",
                         crit ? crit->rm_value.val_uint32 : 0,
                         variety ? variety->rm_value.val_uint32 : 1);
}

// ---- look-ups -----------------------------------------------------------------------------------
namespace {
struct Match {
  std::function<bool(PeerNodeRcp*)> test;
  PeerNodeRcp* found = nullptr;
};
int visit(RMRcp* rcp, void* arg) {
  auto* m = static_cast<Match*>(arg);
  auto* node = static_cast<PeerNodeRcp*>(rcp);
  if (m->test(node)) {
    m->found = node;
    return 0;  // the first match ends the walk
  }
  return 1;
}
}  // namespace

PeerNodeRcp* PeerNodeRccp::findRcpByNodeNumber(int nodeNumber) {
  Match m{[&](PeerNodeRcp* r) { return int(r->getNodeNumber()) == nodeNumber; }};
  enumerateRcps(&visit, &m);
  return m.found;
}
PeerNodeRcp* PeerNodeRccp::findRcpByNodeId(uint64_t nodeId) {
  Match m{[&](PeerNodeRcp* r) { return r->getNodeId() == nodeId; }};
  enumerateRcps(&visit, &m);
  return m.found;
}
PeerNodeRcp* PeerNodeRccp::findRcpByName(const char* name) {
  Match m{[&](PeerNodeRcp* r) { return name && std::strcmp(r->getName(), name) == 0; }};
  enumerateRcps(&visit, &m);
  return m.found;
}

// ---- class requests -----------------------------------------------------------------------------
void PeerNodeRccp::enumerateResources(RMEnumResourcesResponse* rsp) { cls::enumerate(this, rsp); }
void PeerNodeRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, char* selection) {
  cls::enumerateSelect(resourceTable_, rsp, selection);
}
void PeerNodeRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp,
                                           qk_resource_handle_t* handles, unsigned n) {
  cls::validateHandles(this, rsp, handles, n, true);
}
void PeerNodeRccp::refreshConfig(RMSimpleResponse* rsp) { rsp->respond(nullptr); }

void PeerNodeRccp::defineResource(RMDefineResourceResponse* rsp, qk_structured_data_t*,
                                  rm_attribute_value*, unsigned) {
  const char* fn = "PeerNodeRccp::defineResource";
  WriteLock l(getRmcp());
  cu_error_t* e;
  if (!pCurrentDomain)
    e = cls::noDomainError(fn, __LINE__);
  else if (!cls::haveQuorum(0))
    e = cls::noQuorumError(fn, __LINE__);
  else
    e = commonError(0x1000e, fn, __LINE__);
  rsp->respond(nullptr, e);
  cu_rel_error_1(e);
}

void PeerNodeRccp::undefineResources(RMUndefineResourcesResponse* rsp, qk_structured_data_t*,
                                     qk_resource_handle_t* handles, unsigned n) {
  const char* fn = "PeerNodeRccp::undefineResources";
  WriteLock l(getRmcp());
  for (unsigned i = 0; i < n; ++i) {
    cu_error_t* e;
    if (!pCurrentDomain)
      e = cls::noDomainError(fn, __LINE__);
    else if (!findRcpByHandle(&handles[i]))
      e = commonError(0x10008, fn, __LINE__);
    else if (!cls::haveQuorum(0))
      e = cls::noQuorumError(fn, __LINE__);
    else
      e = commonError(0x1000e, fn, __LINE__);
    rsp->addResult(&handles[i], e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

void PeerNodeRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, int* ids, unsigned n) {
  cls::getClassAttrs(classTable_, kTables, rsp, ids, n, true);
}

void PeerNodeRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                           unsigned n) {
  const char* fn = "PeerNodeRccp::setClassAttrValues";
  WriteLock l(getRmcp());
  if (n == 0) {
    rsp->done();
    return;
  }
  cu_error_t* e = nullptr;
  if (!pCurrentDomain)
    e = cls::noDomainError(fn, __LINE__);
  else if (!cls::haveQuorum(0))
    e = cls::noQuorumError(fn, __LINE__);
  if (e) {
    rsp->addResult(values[0].rm_attribute_id, e);
    cu_rel_error_1(e);
    rsp->done();
    return;
  }
  auto own = [&](const rm_attribute_value& v) -> cu_error_t* {
    int id = v.rm_attribute_id;
    if (id < pn::kOpQuorumOverride) return nullptr;
    if (cls::engine().activeVersionNum() <= 0x02030009u) {
      const char* active = cls::engine().activeVersion();
      return pkg_error(0x20, 103, fn, __LINE__, __FILE__, nullptr, "2.3.0.10",
                       active ? active : "");
    }
    if (id == pn::kOpQuorumOverride && v.rm_value.val_uint32 > 1)
      return pkg_error(0x27, 89, fn, __LINE__, __FILE__, nullptr);
    if (id == pn::kClassCritRsrcProtMethod &&
        (v.rm_value.val_uint32 < 1 || v.rm_value.val_uint32 > 6))
      return pkg_error(0x27, 90, fn, __LINE__, __FILE__, nullptr);
    if (id == pn::kOpQuorumTieBreaker) {
      const char* name = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
      bool exists = cls::engine().tieBreakerExists(name);
      if (!exists) return pkg_error(0x27, 88, fn, __LINE__, __FILE__, nullptr, name);
    }
    return nullptr;
  };
  if (cls::checkSetValues(kTables, nullptr, rsp, values, n, own)) {
    try {
      // The class row changes on every member; this node's own values follow once committed.
      PeerDomainRcp* domain = pCurrentDomain;
      RMVerUpd* upd = cls::engine().takeVerUpd(domain);
      try {
        std::vector<RMColumn> cols;
        for (unsigned i = 0; i < n; ++i)
          cols.push_back({pn::persClassAttrs[values[i].rm_attribute_id].name,
                          values[i].rm_data_type, values[i].rm_value});
        upd->chgClass(3, cols.data(), n, nullptr);
        cls::engine().commitConfigChange(fn, upd);
      } catch (...) {
        upd->clearUpdates();
        cls::engine().releaseVerUpd(domain);
        throw;
      }
      upd->clearUpdates();
      cls::engine().releaseVerUpd(domain);
      chgClassCommitted(values, n, nullptr);
    } catch (...) {
      cu_error_t* err = cls::currentError();
      rsp->addResult(values[0].rm_attribute_id, err);
      cu_rel_error_1(err);
    }
  }
  rsp->done();
}

void PeerNodeRccp::invokeClassAction(RMActionResponse* rsp, int, qk_structured_data_t*) {
  cu_error_t* e = commonError(0x1000e, "PeerNodeRccp::invokeClassAction", __LINE__);
  rsp->addError(e);
  cu_rel_error_1(e);
  rsp->done();
}

namespace {
cls::ClassBits bitsOf(uint32_t notify, uint32_t monitor) {
  cls::ClassBits b;
  b.notify = notify;
  b.monitor = monitor;
  return b;
}
}  // namespace

void PeerNodeRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, int* ids,
                                                    unsigned n) {
  cls::ClassBits b = bitsOf(persNotifyBits_, dynMonitorBits_);
  cls::enableClassNotify(this, classTable_, kTables, b, rsp, ids, n, true);
  persNotifyBits_ = b.notify;
}
void PeerNodeRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* rsp, int* ids,
                                                     unsigned n) {
  cls::ClassBits b = bitsOf(persNotifyBits_, dynMonitorBits_);
  cls::disableClassNotify(kTables, b, rsp, ids, n, true);
  persNotifyBits_ = b.notify;
}
void PeerNodeRccp::reportPersAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* rsp) {
  cls::reportClassPers(this, classTable_, kTables, bitsOf(persNotifyBits_, dynMonitorBits_), ids, n,
                       rsp);
}
void PeerNodeRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp,
                                             rm_monitoring_data* items, unsigned n) {
  cls::ClassBits b = bitsOf(persNotifyBits_, dynMonitorBits_);
  cls::startClassMonitor(this, kTables, b, rsp, items, n);
  dynMonitorBits_ = b.monitor;
}
void PeerNodeRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* rsp, int* ids, unsigned n) {
  cls::ClassBits b = bitsOf(persNotifyBits_, dynMonitorBits_);
  cls::stopClassMonitor(kTables, b, rsp, ids, n);
  dynMonitorBits_ = b.monitor;
}
void PeerNodeRccp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* rsp) {
  cls::reportClassDyn(this, kTables, bitsOf(persNotifyBits_, dynMonitorBits_), ids, n, rsp);
}

uint64_t PeerNodeRccp::getTargetNodeId(RMClassOps op) {
  return cls::isLeaderClassOp(op) ? cls::leaderNodeId() : 0;
}

void PeerNodeRccp::setLocalVersion(const char* version) {
  char* copy = dupText(version, "PeerNodeRccp::setLocalVersion");
  std::free(localVersion_);
  localVersion_ = copy;
}

}  // namespace configrm

namespace configrm {
talm_rmf::RMRccp* initPeerNode(char* className, talm_rmf::rm_object_type type, ConfigRMRmcp* rmcp) {
  return new PeerNodeRccp(className, type, rmcp);
}
}  // namespace configrm
