// The class control point of ZOV.PeerNode: its tables and cached class values, its resources,
// look-ups, and the class requests.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_node.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/files/cfd_nodeinfo.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

// Set early in the constructor and cleared by the destructor or by a failed construction, so users
// must expect null. Without a domain it points to an object whose tables are null, which is why
// nodeTable also tests getResourceTable().
PeerNodeRccp* pPeerNodeRccp = nullptr;

namespace {
// The two 3s are the lengths of dynClassAttrs and dynResAttrs. The constructor repeats them in
// setAttributeTables, so both places must change together.
const cls::ClassTables kTables = {"ZOV.PeerNode",
                                  pn::persClassAttrs,
                                  pn::kPersClassCount,
                                  pn::persResAttrs,
                                  pn::kPersResCount,
                                  pn::dynClassAttrs,
                                  3,
                                  pn::dynResAttrs,
                                  3};

// Null is copied as an empty string and a failed copy throws, so the result is never null. The
// owner releases it with std::free.
char* dupText(const char* s, const char* fn) {
  char* c = strdup(s ? s : "");
  if (!c) throw RMOperError(fn, __LINE__, __FILE__, "strdup", errno);
  return c;
}

// The configuration write lock for one request.
struct WriteLock {
  RMRmcp* m;
  // The destructor unlocks on each way out, early returns and exceptions included. The request
  // handlers declare the lock first, so it is still held while they send their answer.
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

// Without a current domain only the attribute tables and the error maker are set up, and no table
// is opened. With one, the order matters: the tables come first, then the class values, which put
// the committed version in force, then the rows, which create the node objects, and last the steps
// that need those objects.
PeerNodeRccp::PeerNodeRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : cls::ClassRccp(className, type, rmcp, kTables, true) {
  setAttributeTables(pn::persClassAttrs, pn::kPersClassCount, pn::persResAttrs, pn::kPersResCount,
                     pn::dynClassAttrs, 3, pn::dynResAttrs, 3);
  setErrorMaker(&configrm::familyError, nullptr);
  pPeerNodeRccp = this;
  if (!pCurrentDomain) return;
  RMTree* tree = rmcp->getTree();
  // Tells the catch block whether the tree is still mounted; it is cleared right after the unmount
  // so that the tree is not unmounted twice.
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
    // A node whose installed version differs from its record brings the record up to date.
    if (versionUpdDue_) schedVersionUpd(5, 0);
    // The nodes' operational states follow the group from the start.
    enumerateRcps(
        [](RMRcp* r, void*) {
          static_cast<PeerNodeRcp*>(r)->updateOpState();
          return 1;
        },
        nullptr);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so what was acquired
    // here has to be released here. The resource table is withdrawn from the base class before it
    // is closed, so that no pointer to a closed table stays behind.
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

// Fills the cached members from the single class row. Values are picked by position: v[i] belongs
// to the i-th id in the list, so reordering the ids means renumbering the lines below.
void PeerNodeRccp::readClassValues() {
  std::vector<rm_attribute_value> v = cls::readClassRow(
      classTable_, kTables,
      {pn::kMaxNodeNumAllocated, pn::kLastNodeNumAssigned, pn::kCommittedTALMVersion,
       pn::kActiveVersionChanging, pn::kClassCritRsrcProtMethod, pn::kOpQuorumOverride,
       pn::kOpQuorumTieBreaker});
  maxNodeNumAllocated_ = v[0].rm_value.val_uint32;
  lastNodeNumAssigned_ = v[1].rm_value.val_uint32;
  // Still points into v, so v may be freed only after dupText has made its copy.
  const char* committed = v[2].rm_value.ptr_char;
  activeVersionChanging_ = uint8_t(v[3].rm_value.val_uint32);
  critRsrcProtMethod_ = uint8_t(v[4].rm_value.val_uint32);
  opQuorumOverride_ = uint8_t(v[5].rm_value.val_uint32);
  // Ownership of the string moves to the member; clearing the pointer in v keeps freeValues from
  // releasing it. The destructor frees it later.
  opQuorumTieBreaker_ = v[6].rm_value.ptr_char;
  v[6].rm_value.ptr_char = nullptr;
  try {
    // An empty record falls back to the domain's active version, so committedVersion_ is a real
    // string from here on and the conversion below can rely on it.
    if (committed && *committed)
      committedVersion_ = dupText(committed, "PeerNodeRccp::PeerNodeRccp");
    else
      committedVersion_ = dupText(cls::engine().activeVersion(), "PeerNodeRccp::PeerNodeRccp");
  } catch (...) {
    cls::freeValues(v);
    throw;
  }
  cls::freeValues(v);
  // The number is derived from the string and has to be renewed with it;
  // setCommittedVersionInForce then makes it count outside this object.
  committedVersionNum_ = unsigned(cvtVersionToNumeric(committedVersion_));
  setCommittedVersionInForce(committedVersionNum_);
}

// Creates one PeerNodeRcp per table row that has a handle, and counts them in nodeCount_. Each
// row's values are released at the end of its pass, whether a node was built from them or an
// exception leaves the loop.
void PeerNodeRccp::readRows() {
  unsigned rows = resourceTable_->select();
  try {
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{}, list{}, ids{}, name{}, variety{}, ver{}, crit{}, names{}, key{};
      resourceTable_->getRowValuesV(r, 9, "ResourceHandle", &h, "NodeList", &list, "NodeIDs", &ids,
                                    "Name", &name, "Variety", &variety, "TALMVersion", &ver,
                                    "CritRsrcProtMethod", &crit, "NodeNames", &names, "PublicKey",
                                    &key);
      // Frees the two identity values on both the normal and the failing path. Variety and
      // CritRsrcProtMethod are plain numbers and need no release.
      auto identity = [&] {
        cu_free_value_1(QK_CHAR_PTR_ARRAY, &names);
        cu_free_value_1(QK_BINARY_PTR, &key);
      };
      try {
        if (h.ptr_rsrc_handle) {
          uint64_t id = cls::firstElement(ids.ptr_array);
          // A stored variety of 0 is taken as 1, the same value createRCP uses when the attribute
          // is absent.
          auto* node = new PeerNodeRcp(
              h.ptr_rsrc_handle, this, int(cls::firstElement(list.ptr_array)), id, name.ptr_char,
              crit.val_uint32, variety.val_uint32 ? variety.val_uint32 : 1);
          bool renamed = false, rekeyed = false;
          node->followIdentity(names.ptr_array, key.ptr_binary, &renamed, &rekeyed);
          ++nodeCount_;
          // Only this node's own row is compared with the installed version; other nodes' records
          // are left to themselves.
          if (id == getRmcp()->getNodeId()) {
            const char* installed = cu_get_version_1();
            // A missing version reads as an empty string, so it differs from any non-empty
            // installed version and an update becomes due.
            const char* stored = ver.ptr_char ? ver.ptr_char : "";
            if (installed && std::strcmp(installed, stored) != 0) {
              // The identity file is rewritten only when the update crosses this bound, with the
              // stored version at or below it and the installed one above it. A change that stays
              // on one side only marks the record for updating.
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
        identity();
        throw;
      }
      identity();
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
      cu_free_value_1(QK_UINT32_ARRAY, &list);
      cu_free_value_1(QK_UINT64_ARRAY, &ids);
      cu_free_value_1(QK_CHAR_PTR, &name);
      cu_free_value_1(QK_CHAR_PTR, &ver);
    }
  } catch (...) {
    // The selection is given back before the exception goes on, because the constructor's catch
    // block closes this table next.
    resourceTable_->freeSelection();
    throw;
  }
  resourceTable_->freeSelection();
}

// Compares the class row with the cached members and hands only the differing values to
// chgClassCommitted, in one call. Without a domain there is no class table and nothing to do.
void PeerNodeRccp::syncClassValues() {
  if (!classTable_) return;
  std::vector<rm_attribute_value> v = cls::readClassRow(
      classTable_, kTables,
      {pn::kMaxNodeNumAllocated, pn::kLastNodeNumAssigned, pn::kCommittedTALMVersion,
       pn::kActiveVersionChanging, pn::kOpQuorumOverride, pn::kClassCritRsrcProtMethod,
       pn::kOpQuorumTieBreaker});
  // Null and the empty string count as equal, so a tie breaker that is null on one side and empty
  // on the other is no change.
  auto same = [](const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; };
  // The copies collected here still point at strings owned by v, so v must not be freed before
  // chgClassCommitted has returned.
  std::vector<rm_attribute_value> changed;
  for (const rm_attribute_value& x : v) {
    uint32_t u = x.rm_value.val_uint32;
    bool differs = false;
    switch (x.rm_attribute_id) {
      case pn::kMaxNodeNumAllocated:
        differs = u != maxNodeNumAllocated_;
        break;
      case pn::kLastNodeNumAssigned:
        differs = u != lastNodeNumAssigned_;
        break;
      case pn::kCommittedTALMVersion:
        // An empty committed version stands for the domain's active one (as at construction).
        differs = x.rm_value.ptr_char && *x.rm_value.ptr_char &&
                  !same(x.rm_value.ptr_char, committedVersion_);
        break;
      case pn::kActiveVersionChanging:
        // Only zero against non-zero matters: 2 in the row and 1 in the cache are no difference.
        differs = (u != 0) != (activeVersionChanging_ != 0);
        break;
      case pn::kOpQuorumOverride:
        differs = u != opQuorumOverride_;
        break;
      case pn::kClassCritRsrcProtMethod:
        differs = u != critRsrcProtMethod_;
        break;
      case pn::kOpQuorumTieBreaker:
        differs = !same(x.rm_value.ptr_char, opQuorumTieBreaker_);
        break;
    }
    if (differs) changed.push_back(x);
  }
  try {
    if (!changed.empty()) chgClassCommitted(changed.data(), unsigned(changed.size()), nullptr);
  } catch (...) {
    cls::freeValues(v);
    throw;
  }
  cls::freeValues(v);
}

PeerNodeRccp::~PeerNodeRccp() {
  // The scheduled update is withdrawn first, before the tables and strings of this object go away.
  unschedVersionUpd();
  // A later instance may have taken over the global pointer; in that case neither it nor the
  // version in force is touched.
  if (pPeerNodeRccp == this) {
    pPeerNodeRccp = nullptr;
    setCommittedVersionInForce(0);
  }
  // An exception leaving a destructor would end the process, so a failed close is only traced and
  // the remaining members are still released.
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

// Builds a node object from whatever values were handed in. Absent ones get defaults: number 0, id
// 0, an empty name, protection method 0 and variety 1.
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
PeerNodeRcp* PeerNodeRccp::findRcpByNodeNumber(int nodeNumber) {
  return cls::findRcp<PeerNodeRcp>(
      this, [nodeNumber](PeerNodeRcp* r) { return int(r->getNodeNumber()) == nodeNumber; });
}
PeerNodeRcp* PeerNodeRccp::findRcpByNodeId(uint64_t nodeId) {
  return cls::findRcp<PeerNodeRcp>(this,
                                   [nodeId](PeerNodeRcp* r) { return r->getNodeId() == nodeId; });
}
PeerNodeRcp* PeerNodeRccp::findRcpByName(const char* name) {
  return cls::findRcpByName<PeerNodeRcp>(this, name);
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
// Nothing is reread: the request is answered at once, without an error.
void PeerNodeRccp::refreshConfig(RMSimpleResponse* rsp) { rsp->respond(nullptr); }

namespace {
// The request's own checks, in the order they are answered; null when it may go ahead.
cu_error_t* checkDefine(qk_structured_data_t* options, rm_attribute_value* values, unsigned n,
                        std::vector<std::string>* hosts, std::vector<unsigned>* numbers,
                        unsigned* force) {
  // On success hosts[0] and numbers[0] describe the resource itself and the further nodes from the
  // options follow at matching indexes; a number of 0 means one is still to be assigned. A
  // returned error belongs to the caller, who releases it after responding.
  const char* fn = "PeerNodeRccp::defineResource";
  uint32_t seen = 0;
  const char* first = nullptr;
  unsigned firstNumber = 0;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    // Has to come before id is used as an index into persResAttrs and as a shift count for the bit
    // set `seen`.
    if (id < 0 || id >= pn::kPersResCount) return commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    const char* name = pn::persResAttrs[id].name;
    if (seen & (1u << id)) return cls::twiceError(fn, __LINE__, name);
    seen |= 1u << id;
    // The type check lets the code below read the matching member of rm_value without testing the
    // type again.
    if (values[i].rm_data_type != pn::persResAttrs[id].dataType)
      return commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__);
    // Two bytes form one bit mask: the first covers ids 0 to 7, the second ids 8 to 15. Id 9, for
    // example, is bit 1 of the second byte and bit 9 of the mask.
    unsigned bits = unsigned(pn::PeerNodeInvAttrList[0]) | unsigned(pn::PeerNodeInvAttrList[1])
                                                               << 8;
    if (bits & (1u << id))
      return pkg_error(RM_ERR_BAD_ATTR_CLASS, CFDMSG_2632_001, fn, __LINE__, __FILE__, nullptr,
                       name);
    if (id == pn::kName) first = values[i].rm_value.ptr_char;
    if (id == pn::kNodeList) {
      // A node number, if given, must be exactly one element from 1 to 2047. Leaving the attribute
      // out keeps firstNumber at 0.
      const qk_array_t* a = values[i].rm_value.ptr_array;
      if (!a || a->count != 1 || a->elements[0].val_uint32 < 1 || a->elements[0].val_uint32 > 2047)
        return pkg_error(CFD_E_NODE_NUMBER, CFDMSG_2632_073, fn, __LINE__, __FILE__, nullptr);
      firstNumber = a->elements[0].val_uint32;
    }
  }
  if (!(seen & (1u << pn::kName)) || !first || !*first)
    return pkg_error(RM_ERR_REQUIRED, CFDMSG_2632_005, fn, __LINE__, __FILE__, nullptr, "Name");
  hosts->assign(1, first);
  numbers->assign(1, firstNumber);
  *force = 0;
  // The options are positional: further host names, their node numbers, the force flag. Trailing
  // ones may be left out, so each is read only if count reaches it.
  if (options && options->count >= 1) {
    const qk_sd_element_t& names = options->elements[0];
    if (names.data_type != QK_CHAR_PTR_ARRAY)
      return pkg_error(CFD_E_NAME_NOT_VALID, CFDMSG_2632_041, fn, __LINE__, __FILE__, nullptr);
    unsigned further = names.value.ptr_array ? names.value.ptr_array->count : 0;
    if (options->count >= 3) {
      const qk_sd_element_t& f = options->elements[2];
      if (f.data_type != QK_UINT32 || f.value.val_uint32 > 1)
        return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_064, fn, __LINE__, __FILE__, nullptr);
      *force = f.value.val_uint32;
    }
    const qk_array_t* list = nullptr;
    if (options->count >= 2) {
      const qk_sd_element_t& l = options->elements[1];
      if (l.data_type != QK_UINT32_ARRAY)
        return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_065, fn, __LINE__, __FILE__, nullptr);
      list = l.value.ptr_array;
      // The number list is either empty or as long as the name list: three further names take no
      // numbers or three. The loop at the end relies on this when it indexes the list by k.
      if (list && list->count != 0 && list->count != further)
        return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_065, fn, __LINE__, __FILE__, nullptr);
      for (uint32_t a = 0; list && a < list->count; ++a) {
        uint32_t v = list->elements[a].val_uint32;
        // Refuses a number above 2047, one equal to the resource's own, and repeats: in 7, 9, 7
        // the first 7 meets the last one.
        bool bad = v > 2047 || (firstNumber && v == firstNumber);
        for (uint32_t b = a + 1; !bad && b < list->count; ++b)
          bad = list->elements[b].val_uint32 == v;
        if (bad)
          return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_066, fn, __LINE__, __FILE__, nullptr);
      }
    }
    for (unsigned k = 0; k < further; ++k) {
      const char* h = names.value.ptr_array->elements[k].ptr_char;
      hosts->push_back(h ? h : "");
      numbers->push_back(list && list->count ? list->elements[k].val_uint32 : 0);
    }
  }
  return nullptr;
}
}  // namespace

// The checks run from domain to request to quorum, so a malformed request is reported as such even
// while quorum is missing. Every path ends in the single respond call, with a zero handle if the
// request was refused before the engine was called.
void PeerNodeRccp::defineResource(RMDefineResourceResponse* rsp, qk_structured_data_t* options,
                                  rm_attribute_value* values, unsigned n) {
  const char* fn = "PeerNodeRccp::defineResource";
  WriteLock l(getRmcp());
  qk_resource_handle_t handle{};
  cu_error_t* e = nullptr;
  std::vector<std::string> hosts;
  std::vector<unsigned> numbers;
  unsigned force = 0;
  if (!pCurrentDomain)
    e = cls::noDomainError(fn, __LINE__);
  else if (!(e = checkDefine(options, values, n, &hosts, &numbers, &force)) && !cls::haveQuorum(0))
    e = cls::noQuorumError(fn, __LINE__);
  if (!e) {
    try {
      std::vector<cls::Engine::NewNode> nodes;
      for (size_t i = 0; i < hosts.size(); ++i) nodes.push_back({hosts[i], numbers[i]});
      cls::engine().addNodes(nodes, force, rsp->getClientLocale(5), &handle, &e);
    } catch (...) {
      // addNodes may have written the handle before it threw, so the handle is cleared again to
      // keep it from accompanying an error.
      e = cls::currentError();
      handle = qk_resource_handle_t{};
    }
  }
  rsp->respond(&handle, e);
  cu_rel_error_1(e);
}

// Fills the zeros in `numbers` with free node numbers and checks the others. `taken` is a copy, so
// the caller's marks stay as they are. On false, `numbers` and *max may already be partly changed
// and must not be used.
bool PeerNodeRccp::assignNodeNumbers(std::vector<bool> taken, unsigned* max, unsigned* last,
                                     std::vector<unsigned>& numbers) {
  taken.resize(2048, false);
  // The search normally continues after the last number assigned. When that is also the highest
  // and ends a block of 512, it starts over at 1 to fill gaps first: 511 and 511 give 1, whereas
  // 512 and 512 give 513, and a maximum of 511 with last 20 gives 21.
  unsigned pos = ((*max & 511u) == 511u && *max == *last) ? 1 : *last + 1;
  // Requested numbers are marked before any is chosen, so a choice cannot take one requested later
  // in the list. With last at 3 and numbers 0, 4, the first pass marks 4 and the second picks 5
  // for the zero.
  for (unsigned& v : numbers) {
    if (v == 0) continue;
    if (v > 2047 || taken[v]) return false;
    taken[v] = true;
  }
  for (unsigned& v : numbers) {
    if (v != 0) continue;
    while (pos <= 2047 && taken[pos]) ++pos;
    // A chosen number is at most 2046; 2047 is accepted only when requested explicitly.
    if (pos > 2046) return false;
    taken[pos] = true;
    v = pos;
    if (pos > *max) *max = pos;
  }
  *last = pos;
  return true;
}

// Marks the numbers of the existing nodes, lets assignNodeNumbers fill in the new ones, and puts
// the resulting counters into the caller's update. The cached members are only read here; the new
// values exist just in `upd` until that is committed.
void PeerNodeRccp::assignNewNodeNumbers(RMVerUpd* upd, std::vector<unsigned>& numbers) {
  const char* fn = "PeerNodeRccp::assignNewNodeNumbers";
  std::vector<bool> taken(2048, false);
  enumerateRcps(
      [](RMRcp* r, void* arg) {
        unsigned k = static_cast<PeerNodeRcp*>(r)->getNodeNumber();
        // Guards the index below: the vector has 2048 slots, so 1 to 2047 are valid.
        if (k < 1 || k > 2047) return 0;
        (*static_cast<std::vector<bool>*>(arg))[k] = true;
        return 1;
      },
      &taken);
  unsigned max = maxNodeNumAllocated_, last = lastNodeNumAssigned_;
  if (!assignNodeNumbers(taken, &max, &last, numbers))
    CFDException(fn, __LINE__, __FILE__, CFD_E_NODE_NUMBER, CFDMSG_2632_073);
  RMColumn c[2] = {{"MaxNodeNumAllocated", QK_UINT32, {}}, {"LastNodeNumAssigned", QK_UINT32, {}}};
  c[0].value.val_uint32 = max;
  c[1].value.val_uint32 = last;
  upd->chgClass(3, c, 2, nullptr);
}

// A fault in the request as a whole answers every handle with the same error. Otherwise each
// handle is judged by itself, and refused ones do not hold up the rest.
void PeerNodeRccp::undefineResources(RMUndefineResourcesResponse* rsp,
                                     qk_structured_data_t* options, qk_resource_handle_t* handles,
                                     unsigned n) {
  const char* fn = "PeerNodeRccp::undefineResources";
  WriteLock l(getRmcp());
  cu_error_t* all = nullptr;
  unsigned force = 0;
  if (!pCurrentDomain)
    all = cls::noDomainError(fn, __LINE__);
  else if (options && (options->count != 1 || options->elements[0].data_type != QK_UINT32 ||
                       options->elements[0].value.val_uint32 > 1))
    all = pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_064, fn, __LINE__, __FILE__, nullptr);
  else if (options)
    force = options->elements[0].value.val_uint32;
  if (all) {
    // One error object serves all the answers, so it is released once, after the loop.
    for (unsigned i = 0; i < n; ++i) rsp->addResult(&handles[i], all);
    cu_rel_error_1(all);
    rsp->done();
    return;
  }
  std::vector<qk_resource_handle_t> accepted;
  for (unsigned i = 0; i < n; ++i) {
    // Only a known node that is offline may go. With three handles of which one is online, that
    // one is answered with CFD_E_NOT_OFFLINE and the other two are passed on.
    auto* node = static_cast<PeerNodeRcp*>(findRcpByHandle(&handles[i]));
    cu_error_t* e = nullptr;
    if (!node)
      e = commonError(RM_ERR_BAD_HANDLE, fn, __LINE__);
    else if (node->getOpState() != pn::kOffline)
      e = pkg_error(CFD_E_NOT_OFFLINE, CFDMSG_2632_026, fn, __LINE__, __FILE__, nullptr,
                    node->getName());
    if (e) {
      rsp->addResult(&handles[i], e);
      cu_rel_error_1(e);
    } else {
      accepted.push_back(handles[i]);
    }
  }
  if (!accepted.empty()) {
    cu_error_t* e = nullptr;
    try {
      cls::engine().removeNodes(accepted, force);
    } catch (...) {
      e = cls::currentError();
    }
    // The accepted nodes are removed in one call, so they share one outcome: a null error for all,
    // or the same error for all.
    for (qk_resource_handle_t& h : accepted) rsp->addResult(&h, e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

void PeerNodeRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                           unsigned n) {
  const char* fn = "PeerNodeRccp::setClassAttrValues";
  WriteLock l(getRmcp());
  // An empty request ends here, because the error path below reads values[0].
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
    // An error that concerns the whole request is reported once, under the first attribute's id.
    rsp->addResult(values[0].rm_attribute_id, e);
    cu_rel_error_1(e);
    rsp->done();
    return;
  }
  // The class's own rules for one value, which checkSetValues is given to apply; null means no
  // objection. The returned error carries the reason for the refusal.
  auto own = [&](const rm_attribute_value& v) -> cu_error_t* {
    int id = v.rm_attribute_id;
    // Attributes with ids below kOpQuorumOverride have no rule here. The rest depend on the active
    // version first, and only then on their value.
    if (id < pn::kOpQuorumOverride) return nullptr;
    if (cls::engine().activeVersionNum() < kVersionTieBreakers) {
      const char* active = cls::engine().activeVersion();
      return pkg_error(CFD_E_VERSION, CFDMSG_2632_103, fn, __LINE__, __FILE__, nullptr, "2.3.0.10",
                       active ? active : "");
    }
    if (id == pn::kOpQuorumOverride && v.rm_value.val_uint32 > 1)
      return pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_089, fn, __LINE__, __FILE__, nullptr);
    if (id == pn::kClassCritRsrcProtMethod &&
        (v.rm_value.val_uint32 < 1 || v.rm_value.val_uint32 > 6))
      return pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_090, fn, __LINE__, __FILE__, nullptr);
    if (id == pn::kOpQuorumTieBreaker) {
      // A null name is looked up as an empty one, so the engine decides whether that counts as an
      // existing tie breaker.
      const char* name = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
      bool exists = cls::engine().tieBreakerExists(name);
      if (!exists)
        return pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_088, fn, __LINE__, __FILE__, nullptr, name);
    }
    return nullptr;
  };
  // The values are committed together in a single update, and only if checkSetValues lets the
  // request pass.
  if (cls::checkSetValues(kTables, nullptr, rsp, values, n, own)) {
    try {
      commitValues(fn, nullptr, values, n);
    } catch (...) {
      cls::answerCurrentError(rsp, values);
    }
  }
  rsp->done();
}

// Writes resource attributes when a handle is given and class attributes when it is null. The ids
// index the definition tables unchecked, so callers must have validated them.
void PeerNodeRccp::commitValues(const char* fn, const qk_resource_handle_t* handle,
                                const rm_attribute_value* values, unsigned n) {
  std::vector<RMColumn> cols;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    const RMPersAttrDefs& d = handle ? pn::persResAttrs[id] : pn::persClassAttrs[id];
    // Only the value structure is copied; strings and arrays remain the caller's and must live
    // until the commit is over.
    cols.push_back({d.name, values[i].rm_data_type, values[i].rm_value});
  }
  cls::withVerUpd(pCurrentDomain, [&](RMVerUpd* upd) {
    if (handle)
      upd->chgResource(3, handle, cols.data(), unsigned(cols.size()), nullptr);
    else
      upd->chgClass(3, cols.data(), unsigned(cols.size()), nullptr);
    // The commit has to follow chgResource or chgClass, since it is handed the update they have
    // just filled.
    cls::engine().commitConfigChange(fn, upd);
  });
}

uint64_t PeerNodeRccp::getTargetNodeId(RMClassOps op) {
  // Nodes are added and removed where the request arrives: qord does not forward a define or
  // undefine to another node, and the group keeps two nodes' changes apart (an update that no
  // longer follows the committed version is refused on every member).
  if (op == RM_CLASS_OP_DEFINE || op == RM_CLASS_OP_UNDEFINE) return 0;
  // Operations that isLeaderClassOp picks out go to the leader's node id; the others get 0, just
  // like define and undefine.
  return cls::isLeaderClassOp(op) ? cls::leaderNodeId() : 0;
}

}  // namespace configrm

namespace configrm {
// The constructor also publishes the new object in pPeerNodeRccp. If it throws, that pointer is
// null again and no object is returned.
talm_rmf::RMRccp* initPeerNode(char* className, talm_rmf::rm_object_type type, ConfigRMRmcp* rmcp) {
  return new PeerNodeRccp(className, type, rmcp);
}
}  // namespace configrm
