// ZOV.TieBreaker: the tables, the type list, define and undefine, the predefined tie-breakers,
// and the resource control point of one tie-breaker.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"

namespace configrm {

using namespace talm_rmf;

// Keeps the tie-breakers of the domain as rows of a resource table and drives the device module
// behind each one. TieBreakerRccp opens the tables, loads the type list that maps a type name to
// its tb_module, and checks define and undefine requests before queueing them in a version update.
// Each TieBreakerRcp stands for one row: activate copies the row and starts the module, reserve
// and release work the device, and deactivate ends it. Configuration requests run between
// lockConfig and unlockConfig, device operations under the object's own lock. NodeInfo is stored
// with node ids but exchanged with clients by node name, so it is converted both ways.
TieBreakerRccp* pTieBreakerRccp = nullptr;

namespace tb {
namespace {
// Both Variety rows point at this constant, so it has to live as long as the tables do.
const uint32_t one = 1;
// The element order is fixed: the constructor reads the type name from element 0 and the path from
// element 1, and createPredefined writes them the same way.
const RMSdElement typeElems[2] = {{QK_CHAR_PTR, "TypeName"}, {QK_CHAR_PTR, "Path"}};
const RMSdDef typeSd = {2, typeElems};
// This is the stored form, with a 64-bit node id. Clients send and receive the node's name in
// element 0 instead.
const RMSdElement nodeElems[2] = {{QK_UINT64, "NodeName"}, {QK_CHAR_PTR, "Info"}};
const RMSdDef nodeSd = {2, nodeElems};
const uint8_t invalidForDefine[2] = {0x06, 0x00};
const uint8_t requiredForDefine[2] = {0x09, 0x00};
const uint8_t requiredForRcp[2] = {0x07, 0x00};
}  // namespace
const RMPersAttrDefs persClassAttrs[kPersClassCount] = {
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x20, 2, 0},
    {"DefinableTypes", QK_SD_PTR_ARRAY, &typeSd, nullptr, 0, 0x20, 2, 0},
};
// An attribute id is used directly as an index into this table, so a row's place has to agree with
// its tb::k constant. The four period rows must also stay next to each other, because isPeriod
// tests them as one range.
const RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 2, 0},
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x32, 2, 0},
    {"Type", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 2, 0},
    {"DeviceInfo", QK_CHAR_PTR, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"ReprobeData", QK_CHAR_PTR, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"ReleaseRetryPeriod", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"HeartbeatPeriod", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"PreReserveWaitTime", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"PostReserveWaitTime", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"NodeInfo", QK_SD_PTR_ARRAY, &nodeSd, nullptr, 0, 0x0b, 2, 0},
};
// startMonitoringClassAttrs and the class descriptions use a literal 3 for the length of this
// table; a row added here needs those changed too.
const RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1, 2, 0},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1, 2, 0},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 1, 2, 0},
};
const RMDynAttrDefs dynResAttrs[1] = {{"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 1, 2, 0}};
const RMClassDef tieBreakerClassDef = {"ZOV.TieBreaker",
                                       20,
                                       invalidForDefine,
                                       requiredForDefine,
                                       requiredForRcp,
                                       persClassAttrs,
                                       kPersClassCount,
                                       persResAttrs,
                                       kPersResCount,
                                       dynClassAttrs,
                                       3,
                                       dynResAttrs,
                                       1,
                                       nullptr,
                                       0,
                                       nullptr,
                                       0};
}  // namespace tb

namespace {
// The same arrays and lengths are also passed to setAttributeTables and listed in
// tieBreakerClassDef, so the three places have to change together.
const cls::ClassTables kTables = {"ZOV.TieBreaker",
                                  tb::persClassAttrs,
                                  tb::kPersClassCount,
                                  tb::persResAttrs,
                                  tb::kPersResCount,
                                  tb::dynClassAttrs,
                                  3,
                                  tb::dynResAttrs,
                                  1};

// A null name is printed as an empty text, since passing null for %s is undefined. Nothing is
// written unless trace level 1 is on.
void trace(const char* what, const char* name) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("%s %s\n", what, name ? name : "");
}

// Holds for ReleaseRetryPeriod, HeartbeatPeriod, PreReserveWaitTime and PostReserveWaitTime,
// provided their constants stay consecutive. These are the values limited by kMaxPeriod.
bool isPeriod(int id) { return id >= tb::kReleaseRetryPeriod && id <= tb::kPostReserveWaitTime; }

// The library releases arrays through a value, so the pointer is wrapped in one first. The type
// has to be the array's real element type, as it decides what is freed inside.
void freeArray(qk_data_type_t type, qk_array_t* a) {
  qk_value_t v{};
  v.ptr_array = a;
  cu_free_value_1(type, &v);
}
}  // namespace

// ---- class control point ------------------------------------------------------------------------
TieBreakerRccp::TieBreakerRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : cls::ClassRccp(className, type, rmcp, kTables, true) {
  setAttributeTables(tb::persClassAttrs, tb::kPersClassCount, tb::persResAttrs, tb::kPersResCount,
                     tb::dynClassAttrs, 3, tb::dynResAttrs, 1);
  setErrorMaker(&configrm::familyError, nullptr);
  // Without a domain the object exists but opens no tables and creates no control points;
  // syncCommittedRows then finds no resource table and does nothing.
  if (!pCurrentDomain) return;
  RMTree* tree = rmcp->getTree();
  // Tells the catch block whether an unmount is still owed, as the later steps run with the tree
  // already unmounted.
  bool mounted = false;
  try {
    tree->mountTree();
    mounted = true;
    classTable_ = RMCreateClassTable(tree, "/ZOV/TieBreaker/Class", tb::persClassAttrs,
                                     tb::kPersClassCount, "Variety");
    resourceTable_ = RMCreateResourceTable(tree, "/ZOV/TieBreaker/Resources", tb::persResAttrs,
                                           tb::kPersResCount, "ResourceHandle", nullptr, 1);
    setResourceTable(resourceTable_);
    tree->unmountTree();
    mounted = false;
    // The type list: every element of two values with a type name, in the list's order.
    qk_value_t types{};
    // An empty class table is accepted: types stays zero and the type list stays empty, so
    // getFuncTable knows no type.
    unsigned classRows = classTable_->select();
    if (classRows > 0) {
      try {
        classTable_->getRowValuesV(0, 1, "DefinableTypes", &types);
      } catch (...) {
        // The selection is given back on the failing path as well as on the normal one below.
        classTable_->freeSelection();
        throw;
      }
    }
    classTable_->freeSelection();
    if (qk_array_t* a = types.ptr_array) {
      // First of two passes: it counts the usable elements and the bytes of their texts with
      // terminators. For Operator and Fail without paths that gives count 2 and 9 + 5 = 14 bytes.
      size_t bytes = 0;
      unsigned count = 0;
      for (uint32_t i = 0; i < a->count; ++i) {
        const qk_structured_data_t* sd = a->elements[i].ptr_sd;
        if (!sd || sd->count != 2 || !sd->elements[0].value.ptr_char) continue;
        ++count;
        bytes += std::strlen(sd->elements[0].value.ptr_char) + 1;
        if (sd->elements[1].value.ptr_char)
          bytes += std::strlen(sd->elements[1].value.ptr_char) + 1;
      }
      if (count) {
        // One block holds the Type array followed by all the texts, so a single free releases the
        // whole list. Nothing in it may be freed separately.
        types_ = static_cast<Type*>(std::malloc(sizeof(Type) * count + bytes));
        if (!types_) {
          freeArray(QK_SD_PTR_ARRAY, a);
          throw RMOperError("TieBreakerRccp::TieBreakerRccp", __LINE__, __FILE__, "malloc", errno);
        }
        // The texts start right behind the last Type; characters need no alignment, so no padding
        // is added.
        char* texts = reinterpret_cast<char*>(types_ + count);
        for (uint32_t i = 0; i < a->count; ++i) {
          const qk_structured_data_t* sd = a->elements[i].ptr_sd;
          // This test has to stay the same as the one in the counting pass. An element taken here
          // but not counted there would be written past the end of the block.
          if (!sd || sd->count != 2 || !sd->elements[0].value.ptr_char) continue;
          Type& t = types_[typeCount_++];
          t.typeName = std::strcpy(texts, sd->elements[0].value.ptr_char);
          texts += std::strlen(texts) + 1;
          // A type without a path keeps null here, which is different from an empty path.
          t.path = nullptr;
          if (const char* p = sd->elements[1].value.ptr_char) {
            t.path = std::strcpy(texts, p);
            texts += std::strlen(texts) + 1;
          }
          // A stored type whose name matches no predefined type keeps a null module. It stays in
          // the list, but getFuncTable answers for it as for an unknown name, so it cannot be
          // chosen for a tie-breaker.
          t.module = nullptr;
          for (unsigned k = 0; k < numPredefinedTypes; ++k)
            if (std::strcmp(predefinedTypes[k].typeName, t.typeName) == 0)
              t.module = predefinedTypes[k].module;
        }
      }
      // The names and paths were copied into the block above, so the array read from the table is
      // no longer needed.
      freeArray(QK_SD_PTR_ARRAY, a);
    }
    cls::forEachResourceRow(
        resourceTable_, [this](const qk_resource_handle_t* h, const char* name, uint32_t variety) {
          new TieBreakerRcp(h, this, name, variety);
        });
  } catch (...) {
    // The destructor of this class does not run when its constructor throws, so everything
    // acquired so far is undone here. The resource table is detached before it is closed, so that
    // the base class is not left pointing at a closed table.
    if (mounted) tree->unmountTree();
    setResourceTable(nullptr);
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
    classTable_ = nullptr;
    resourceTable_ = nullptr;
    std::free(types_);
    types_ = nullptr;
    typeCount_ = 0;
    throw;
  }
}

// Freeing the type list does not invalidate module pointers already handed out, because those come
// from predefinedTypes and not from the block. The tables are closed only if the manager still has
// a tree.
TieBreakerRccp::~TieBreakerRccp() {
  std::free(types_);
  setResourceTable(nullptr);
  if (RMTree* tree = getRmcp()->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
}

// Null means a null name, a name not in the list, or a listed type without a module. Callers treat
// the three alike, as none of them can be driven.
const tb_module* TieBreakerRccp::getFuncTable(const char* typeName) const {
  for (unsigned i = 0; typeName && i < typeCount_; ++i)
    if (std::strcmp(types_[i].typeName, typeName) == 0) return types_[i].module;
  return nullptr;
}

TieBreakerRcp* TieBreakerRccp::findRcpByName(const char* name) {
  return cls::findRcpByName<TieBreakerRcp>(this, name);
}

// Either value may be absent from the request: without Name the object gets a null name, and
// without Variety it gets variety 1.
RMRcp* TieBreakerRccp::createRCP(const qk_resource_handle_t* handle, rm_attribute_value* v,
                                 unsigned n) {
  const rm_attribute_value* name = cls::findValue(v, n, tb::kName);
  const rm_attribute_value* variety = cls::findValue(v, n, tb::kVariety);
  return new TieBreakerRcp(handle, this, name ? name->rm_value.ptr_char : nullptr,
                           variety ? variety->rm_value.val_uint32 : 1);
}

// Brings the control points in line with the committed table. Objects whose row still exists are
// kept, not rebuilt, so their reservation, timer and module instance survive; only the name is
// updated.
void TieBreakerRccp::syncCommittedRows() {
  if (!resourceTable_) return;
  std::vector<qk_resource_handle_t> rows;
  cls::forEachResourceRow(resourceTable_,
                          [&](const qk_resource_handle_t* h, const char* name, uint32_t variety) {
                            // Known and new rows are both recorded, since any control point whose
                            // handle is missing from this list is deleted after the walk.
                            rows.push_back(*h);
                            if (auto* known = static_cast<TieBreakerRcp*>(findRcpByHandle(h)))
                              known->followCommitted(name);
                            else
                              new TieBreakerRcp(h, this, name, variety);
                          });
  cls::deleteRcpsNotIn(this, rows);
}

// Adds the starting rows and class values to the caller's update and does not commit it. A version
// below kVersionTieBreakers gets nothing.
void TieBreakerRccp::createPredefined(RMVerUpd* upd, unsigned version) {
  if (version < kVersionTieBreakers) return;
  RMRmcp* m = upd->getRmcp();
  if (!m)
    throw RMOperError("TieBreakerRccp::createPredefined", __LINE__, __FILE__, "getRmcp", EINVAL);
  uint16_t classId = m->getResourceClassId("ZOV.TieBreaker");
  // Each name serves as both Name and Type, so the tie-breaker called Operator is of type
  // Operator. undefineResources refuses to delete these two names.
  for (const char* name : {"Operator", "Fail"}) {
    qk_resource_handle_t h;
    int rc = m->makeResourceHandles(classId, m->getNodeNumber(), 1, 0, &h);
    if (rc != 0)
      throw RMOperError("TieBreakerRccp::createPredefined", __LINE__, __FILE__,
                        "makeResourceHandles", rc);
    // The two period columns are left at the zero of their initializer, so these rows have no
    // heartbeat and no release retry. PreReserveWaitTime, PostReserveWaitTime and NodeInfo are not
    // supplied.
    RMColumn c[8] = {{"Name", QK_CHAR_PTR, {}},
                     {"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                     {"Variety", QK_UINT32, {}},
                     {"Type", QK_CHAR_PTR, {}},
                     {"DeviceInfo", QK_CHAR_PTR, {}},
                     {"ReprobeData", QK_CHAR_PTR, {}},
                     {"ReleaseRetryPeriod", QK_UINT32, {}},
                     {"HeartbeatPeriod", QK_UINT32, {}}};
    c[0].value.ptr_char = const_cast<char*>(name);
    c[1].value.ptr_rsrc_handle = &h;
    c[2].value.val_uint32 = 1;
    c[3].value.ptr_char = const_cast<char*>(name);
    c[4].value.ptr_char = const_cast<char*>("");
    c[5].value.ptr_char = const_cast<char*>("");
    upd->addResource(tb::kObjectIndex, &h, c, 8, nullptr);
  }
  // The type list is built from predefinedTypes in the same order; the constructor later reads it
  // back from the class table and matches it to the modules by name.
  qk_value_t elems[numPredefinedTypes];
  std::vector<qk_structured_data_t*> sds;
  for (unsigned k = 0; k < numPredefinedTypes; ++k) {
    qk_structured_data_t* sd = cu_new_sd_1(2);
    if (!sd) {
      for (auto* s : sds) std::free(s);
      throw RMOperError("TieBreakerRccp::createPredefined", __LINE__, __FILE__, "malloc", errno);
    }
    sd->count = 2;
    sd->elements[0].data_type = QK_CHAR_PTR;
    // The text is only borrowed from the static table, which is why the clean-up frees the
    // structure alone and not its strings.
    sd->elements[0].value.ptr_char = const_cast<char*>(predefinedTypes[k].typeName);
    sd->elements[1].data_type = QK_CHAR_PTR;
    sd->elements[1].value.ptr_char = nullptr;
    sds.push_back(sd);
    elems[k].ptr_sd = sd;
  }
  qk_array_t* list = nullptr;
  try {
    list = RMMakeArrayImm(QK_SD_PTR_ARRAY, numPredefinedTypes, elems);
  } catch (...) {
    for (auto* s : sds) std::free(s);
    throw;
  }
  for (auto* s : sds) std::free(s);  // the array holds copies
  RMColumn types{"DefinableTypes", QK_SD_PTR_ARRAY, {}};
  types.value.ptr_array = list;
  try {
    upd->chgClass(tb::kObjectIndex, &types, 1, nullptr);
    // Operator becomes the active tie-breaker in the same update that adds its row, so the setting
    // does not name a resource that is absent.
    RMColumn active{"OpQuorumTieBreaker", QK_CHAR_PTR, {}};
    active.value.ptr_char = const_cast<char*>("Operator");
    upd->chgClass(3, &active, 1, nullptr);
  } catch (...) {
    freeArray(QK_SD_PTR_ARRAY, list);
    throw;
  }
  // The array has to live until both class changes are queued; the catch above covers the failing
  // path.
  freeArray(QK_SD_PTR_ARRAY, list);
}

// Turns a client's NodeInfo, keyed by node name, into the stored form keyed by node id. The caller
// owns the result and frees it with freeArray. Null input gives an empty array, and one unknown
// node fails the whole conversion with an exception.
qk_array_t* TieBreakerRccp::cvtNodeInfoToInt(const qk_array_t* in) {
  const char* fn = "TieBreakerRccp::cvtNodeInfoToInt";
  std::vector<qk_structured_data_t*> sds;
  auto drop = [&] {
    for (auto* s : sds) std::free(s);
  };
  std::vector<qk_value_t> elems;
  for (uint32_t i = 0; in && i < in->count; ++i) {
    const qk_structured_data_t* e = in->elements[i].ptr_sd;
    // A null element, or one without members, leaves node null and so ends in the same error as an
    // unknown name, with an empty text in the message.
    const char* node = e && e->count >= 1 ? e->elements[0].value.ptr_char : nullptr;
    // Missing information, or a value that is not a string, is stored as an empty text and not
    // treated as an error.
    const char* info = e && e->count >= 2 && e->elements[1].data_type == QK_CHAR_PTR &&
                               e->elements[1].value.ptr_char
                           ? e->elements[1].value.ptr_char
                           : "";
    PeerNodeRcp* pn = pPeerNodeRccp && node ? pPeerNodeRccp->findRcpByName(node) : nullptr;
    if (!pn) {
      // The structures built so far are freed first, because the error below leaves the function.
      drop();
      CFDException(fn, __LINE__, __FILE__, CFD_E_TIE_BREAKER, CFDMSG_2632_098, node ? node : "");
    }
    qk_structured_data_t* sd = cu_new_sd_1(2);
    if (!sd) {
      drop();
      throw RMOperError(fn, __LINE__, __FILE__, "malloc", errno);
    }
    sds.push_back(sd);
    sd->count = 2;
    sd->elements[0].data_type = QK_UINT64;
    sd->elements[0].value.val_uint64 = pn->getNodeId();
    sd->elements[1].data_type = QK_CHAR_PTR;
    // The text still belongs to the input array, so the input must stay intact until
    // RMMakeArrayImm has made its copies, and drop frees only the structures.
    sd->elements[1].value.ptr_char = const_cast<char*>(info);
    qk_value_t v{};
    v.ptr_sd = sd;
    elems.push_back(v);
  }
  qk_array_t* out = nullptr;
  try {
    out = RMMakeArrayImm(QK_SD_PTR_ARRAY, uint32_t(elems.size()), elems.data());
  } catch (...) {
    drop();
    throw;
  }
  drop();
  return out;
}

void TieBreakerRccp::enumerateResources(RMEnumResourcesResponse* rsp) { cls::enumerate(this, rsp); }
void TieBreakerRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, char* selection) {
  cls::enumerateSelect(resourceTable_, rsp, selection);
}
void TieBreakerRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp,
                                             qk_resource_handle_t* handles, unsigned n) {
  cls::validateHandles(this, rsp, handles, n, true);
}

// Checks the whole request before writing and stops at the first error. Preconditions come first,
// then each value, then the rules that need several values together; only then are a handle made
// and the row committed. Errors found by checks travel in e, failures of called functions as
// exceptions.
void TieBreakerRccp::defineResource(RMDefineResourceResponse* rsp, qk_structured_data_t*,
                                    rm_attribute_value* values, unsigned n) {
  const char* fn = "TieBreakerRccp::defineResource";
  // This lock is not tied to a scope, so each path has to reach the unlock at the end. For that
  // reason the work sits inside the try and there is no early return.
  cls::engine().lockConfig(getRmcp());
  cu_error_t* e = nullptr;
  qk_array_t* converted = nullptr;
  std::vector<rm_attribute_value> v;
  const char* typeName = nullptr;
  uint32_t heartbeat = 0;
  try {
    if (!pCurrentDomain)
      e = cls::noDomainError(fn, __LINE__);
    else if (cls::engine().activeVersionNum() < 0x0203000au)
      e = pkg_error(CFD_E_VERSION, CFDMSG_2632_103, fn, __LINE__, __FILE__, nullptr, "2.3.0.10",
                    cls::engine().activeVersion() ? cls::engine().activeVersion() : "");
    else if (!cls::haveQuorum(0))
      e = cls::noQuorumError(fn, __LINE__);
    bool seen[tb::kPersResCount] = {};
    for (unsigned i = 0; !e && i < n; ++i) {
      int id = values[i].rm_attribute_id;
      // A copy is changed, not the request: NodeInfo is replaced in x, and the caller's array
      // stays as it was.
      rm_attribute_value x = values[i];
      // The range has to be tested before id is used as an index into persResAttrs and seen.
      if (id < 0 || id >= tb::kPersResCount) {
        e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
        break;
      }
      const char* attr = tb::persResAttrs[id].name;
      // The order matters: the data type is compared before any value is read, so a period sent as
      // a string is refused for its type and not misread as a number. A period equal to kMaxPeriod
      // is accepted; one more is refused.
      if (seen[id])
        e = cls::twiceError(fn, __LINE__, attr);
      else if (x.rm_data_type != tb::persResAttrs[id].dataType)
        e = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, attr);
      else if (id == tb::kResourceHandle || id == tb::kVariety)
        e = pkg_error(RM_ERR_BAD_ATTR_CLASS, CFDMSG_2632_001, fn, __LINE__, __FILE__, nullptr,
                      attr);
      else if (id == tb::kName && findRcpByName(x.rm_value.ptr_char))
        e = pkg_error(RM_ERR_EXISTS, CFDMSG_2632_097, fn, __LINE__, __FILE__, nullptr,
                      x.rm_value.ptr_char);
      else if (id == tb::kType && !getFuncTable(x.rm_value.ptr_char))
        e = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_093, fn, __LINE__, __FILE__, nullptr,
                      x.rm_value.ptr_char ? x.rm_value.ptr_char : "");
      else if (isPeriod(id) && x.rm_value.val_uint32 > tb::kMaxPeriod)
        e = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_095, fn, __LINE__, __FILE__, nullptr, attr,
                      int(tb::kMaxPeriod));
      if (e) break;
      // One pointer is enough for the converted array, because a second NodeInfo has already been
      // refused as a duplicate. A null array is passed on unchanged.
      if (id == tb::kNodeInfo && x.rm_value.ptr_array) {
        converted = cvtNodeInfoToInt(x.rm_value.ptr_array);
        x.rm_value.ptr_array = converted;
      }
      if (id == tb::kType) typeName = x.rm_value.ptr_char;
      if (id == tb::kHeartbeatPeriod) heartbeat = x.rm_value.val_uint32;
      seen[id] = true;
      v.push_back(x);
    }
    if (!e) {
      // Name and Type must be present and also non-null; a null Name would otherwise pass as
      // given.
      for (int id : {int(tb::kName), int(tb::kType)})
        if (!seen[id] || !cls::findValue(v.data(), unsigned(v.size()), id)->rm_value.ptr_char) {
          e = pkg_error(RM_ERR_REQUIRED, CFDMSG_2632_005, fn, __LINE__, __FILE__, nullptr,
                        tb::persResAttrs[id].name);
          break;
        }
    }
    // This waits until the loop is over because HeartbeatPeriod may come before Type in the
    // request. The checks above guarantee a known type here, so the module pointer is not null.
    if (!e && heartbeat != 0 && !getFuncTable(typeName)->tb_reserve_hb)
      e = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_094, fn, __LINE__, __FILE__, nullptr);
    if (!e) {
      qk_resource_handle_t h;
      int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 0, &h);
      if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "makeResourceHandles", rc);
      cls::withVerUpd(pCurrentDomain, [&](RMVerUpd* upd) {
        std::vector<RMColumn> cols;
        for (const auto& x : v)
          cols.push_back({tb::persResAttrs[x.rm_attribute_id].name, x.rm_data_type, x.rm_value});
        // The client may not supply ResourceHandle, so the column is added here from the handle
        // just made.
        RMColumn hc{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}};
        hc.value.ptr_rsrc_handle = &h;
        cols.push_back(hc);
        upd->addResource(tb::kObjectIndex, &h, cols.data(), unsigned(cols.size()), nullptr);
        cls::engine().commitConfigChange(fn, upd);
      });
      // The new handle is reported only after the commit has gone through, so a failed commit is
      // answered by the catch block instead.
      rsp->respond(&h, nullptr);
    }
  } catch (...) {
    // Clearing e keeps the block after the catch from answering the same request a second time.
    if (e) cu_rel_error_1(e);
    e = nullptr;
    cu_error_t* err = cls::currentError();
    rsp->respond(cu_ptr_invld_rsrc_hndl_1, err);
    cu_rel_error_1(err);
  }
  if (e) {
    rsp->respond(nullptr, e);
    cu_rel_error_1(e);
  }
  // The queued column points at this array, so it is freed only after the commit, whether that
  // succeeded or not.
  if (converted) freeArray(QK_SD_PTR_ARRAY, converted);
  cls::engine().unlockConfig(getRmcp());
}

// Judges each handle by itself: a refused one gets its own error and the loop goes on. All
// accepted deletions share one version update, which commitUndefine handles at the end. Of three
// handles with the second unknown, two are queued and one is answered at once.
void TieBreakerRccp::undefineResources(RMUndefineResourcesResponse* rsp, qk_structured_data_t*,
                                       qk_resource_handle_t* handles, unsigned n) {
  const char* fn = "TieBreakerRccp::undefineResources";
  cls::engine().lockConfig(getRmcp());
  RMVerUpd* upd = nullptr;
  PeerDomainRcp* domain = nullptr;
  // Runs parallel to handles and marks those already answered, so commitUndefine can tell them
  // from the ones still waiting for a result.
  std::vector<bool> failed(n, false);
  bool queued = false;
  for (unsigned i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    try {
      TieBreakerRcp* t = nullptr;
      const char* active = pPeerNodeRccp ? pPeerNodeRccp->getOpQuorumTieBreaker() : nullptr;
      if (!pCurrentDomain)
        e = cls::noDomainError(fn, __LINE__);
      else if (!cls::haveQuorum(0))
        e = cls::noQuorumError(fn, __LINE__);
      else if (!(t = static_cast<TieBreakerRcp*>(findRcpByHandle(&handles[i]))))
        e = commonError(RM_ERR_BAD_HANDLE, fn, __LINE__);
      else if (t->getName() && (std::strcmp(t->getName(), "Operator") == 0 ||
                                std::strcmp(t->getName(), "Fail") == 0))
        e = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_091, fn, __LINE__, __FILE__, nullptr,
                      t->getName());
      else if (t->getName() && active && std::strcmp(t->getName(), active) == 0)
        e = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_092, fn, __LINE__, __FILE__, nullptr);
      if (!e) {
        // The update is taken at the first deletable handle, so a request refused entirely takes
        // none. The domain is remembered with it, so that both are passed on as a pair.
        if (!upd) {
          upd = cls::engine().takeVerUpd(pCurrentDomain);
          domain = pCurrentDomain;
        }
        upd->delResource(tb::kObjectIndex, &handles[i], nullptr);
        queued = true;
      }
    } catch (...) {
      // An exception becomes the error of this one handle and does not end the loop, which also
      // keeps the unlock below reachable.
      e = cls::currentError();
    }
    if (e) {
      rsp->addResult(&handles[i], e);
      cu_rel_error_1(e);
      failed[i] = true;
    }
  }
  cls::commitUndefine(fn, upd, domain, queued, rsp, handles, failed);
  cls::engine().unlockConfig(getRmcp());
}

// No class attribute can be set by a client, so each id gets an error: out of range, given twice,
// or read-only. If the domain or quorum is missing, a single error is reported under the first id.
// An empty request is just completed.
void TieBreakerRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                             unsigned n) {
  const char* fn = "TieBreakerRccp::setClassAttributeValues";
  cls::engine().lockConfig(getRmcp());
  cu_error_t* e = nullptr;
  if (n > 0 && !pCurrentDomain)
    e = cls::noDomainError(fn, __LINE__);
  else if (n > 0 && !cls::haveQuorum(0))
    e = cls::noQuorumError(fn, __LINE__);
  if (e) {
    rsp->addResult(values[0].rm_attribute_id, e);
    cu_rel_error_1(e);
  } else {
    bool seen[tb::kPersClassCount] = {};
    for (unsigned i = 0; i < n; ++i) {
      int id = values[i].rm_attribute_id;
      cu_error_t* err;
      if (id < 0 || id >= tb::kPersClassCount) {
        err = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
      } else if (seen[id]) {
        err = cls::twiceError(fn, __LINE__, tb::persClassAttrs[id].name);
      } else {
        seen[id] = true;
        err = commonError(RM_ERR_READ_ONLY, fn, __LINE__, tb::persClassAttrs[id].name);
      }
      rsp->addResult(id, err);
      cu_rel_error_1(err);
    }
  }
  rsp->done();
  cls::engine().unlockConfig(getRmcp());
}

void TieBreakerRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp,
                                               rm_monitoring_data* items, unsigned n) {
  if (!pCurrentDomain) {
    // Without a domain no monitoring starts: each id its error, no bit changes.
    for (unsigned i = 0; i < n; ++i) {
      int id = items[i].rm_attribute_id;
      // Ids outside the dynamic class table are told apart from valid ones, so a wrong id is
      // reported as such even when there is no domain.
      cu_error_t* e =
          id < 0 || id >= 3
              ? commonError(RM_ERR_BAD_ATTR_CLASS, "TieBreakerRccp::startMonitoringClassAttrs",
                            __LINE__)
              : cls::noDomainError("TieBreakerRccp::startMonitoringClassAttrs", __LINE__);
      rsp->addError(id, e);
      cu_rel_error_1(e);
    }
    rsp->done();
    return;
  }
  cls::ClassRccp::startMonitoringClassAttrs(rsp, items, n);
}

// ---- resource control point ---------------------------------------------------------------------
TieBreakerRcp::TieBreakerRcp(const qk_resource_handle_t* handle, RMRccp* rccp, const char* name,
                             unsigned variety)
    : cls::ResourceRcp(handle, rccp, variety, kTables) {
  // The object keeps its own copy of the name, as the row it came from may be gone later.
  if (name && !(name_ = strdup(name)))
    throw RMOperError("TieBreakerRcp::TieBreakerRcp", __LINE__, __FILE__, "strdup", errno);
}
// Takes over a name changed by a commit. A null or unchanged name leaves the object alone and
// avoids both the copy and the lock.
void TieBreakerRcp::followCommitted(const char* name) {
  if (!name || (name_ && std::strcmp(name, name_) == 0)) return;
  // The copy is made before the old name is touched, so running out of memory leaves the object
  // with a valid name.
  char* copy = strdup(name);
  if (!copy)
    throw RMOperError("TieBreakerRcp::followCommitted", __LINE__, __FILE__, "strdup", errno);
  lockRcp l(this);
  std::free(name_);
  name_ = copy;
}

// A module error is caught and traced here, because an exception leaving a destructor would end
// the program.
TieBreakerRcp::~TieBreakerRcp() {
  try {
    if (reserved_) release();
    if (active_) deactivate();
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("~TieBreakerRcp: %s\n", e.what());
  }
  // A failed release may just have scheduled a retry that holds this object's address. It has to
  // be removed before the memory goes, or the timer would call into a destroyed object.
  cancelScheduled();
  clearCopies();
  std::free(name_);
}

// The scheduler takes a plain function and a pointer, so these stubs lead back to the object. The
// pointer must be exactly the TieBreakerRcp that schedule passed in.
void stubTBHeartbeat(void* rcp) { static_cast<TieBreakerRcp*>(rcp)->reserve_hb(); }
void stubTBReleaseRetry(void* rcp) { static_cast<TieBreakerRcp*>(rcp)->release(); }

// The object remembers one scheduled operation at a time, either a heartbeat or a release retry.
// The pointer is cleared even when there is no scheduler to ask.
void TieBreakerRcp::cancelScheduled() {
  if (!scheduledOp_) return;
  if (RMSchedule* s = cls::engine().schedule(getRmcp())) s->removeOperation(scheduledOp_);
  scheduledOp_ = nullptr;
}

// Arranges one call of stub after the given number of seconds; repeating is up to the operation
// itself, as reserve_hb does. It overwrites scheduledOp_, so a pending operation must be cancelled
// first or it could no longer be removed.
void TieBreakerRcp::schedule(const char* what, void (*stub)(void*), unsigned seconds) {
  RMSchedule* s = cls::engine().schedule(getRmcp());
  // Without a scheduler nothing is queued and the caller is not told.
  if (!s) return;
  struct timespec due;
  getCurrentTime(&due);
  due.tv_sec += seconds;
  scheduledOp_ = s->addOperation(what, stub, this, &due);
}

// Frees the attribute copies that activate took from the table. Pointers and periods are reset, so
// it can run repeatedly, as it does on activation, deactivation and destruction.
void TieBreakerRcp::clearCopies() {
  std::free(type_);
  std::free(deviceInfo_);
  std::free(reprobeData_);
  type_ = deviceInfo_ = reprobeData_ = nullptr;
  if (nodeInfo_) freeArray(QK_SD_PTR_ARRAY, nodeInfo_);
  nodeInfo_ = nullptr;
  releaseRetryPeriod_ = heartbeatPeriod_ = preReserveWaitTime_ = postReserveWaitTime_ = 0;
}

// Takes a fresh copy of the row, finds this node's entry in NodeInfo and starts the module with
// it. Later changes to the row have no effect on these copies until the next activation.
void TieBreakerRcp::activate() {
  lockRcp l(this);
  trace("activate", name_);
  clearCopies();
  qk_value_t key{};
  key.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(getResourceHandle());
  qk_value_t type{}, dev{}, rep{}, rr{}, hb{}, pre{}, post{}, ni{};
  getRccp()->getResourceTable()->getValuesByKeyV(
      key, QK_RSRC_HANDLE_PTR, 8, "Type", &type, "DeviceInfo", &dev, "ReprobeData", &rep,
      "ReleaseRetryPeriod", &rr, "HeartbeatPeriod", &hb, "PreReserveWaitTime", &pre,
      "PostReserveWaitTime", &post, "NodeInfo", &ni);
  // The object takes over the strings and the array as they come from the table; clearCopies frees
  // them.
  type_ = type.ptr_char;
  deviceInfo_ = dev.ptr_char;
  reprobeData_ = rep.ptr_char;
  releaseRetryPeriod_ = rr.val_uint32;
  heartbeatPeriod_ = hb.val_uint32;
  preReserveWaitTime_ = pre.val_uint32;
  postReserveWaitTime_ = post.val_uint32;
  nodeInfo_ = ni.ptr_array;
  // Stays null if NodeInfo has no entry for this node. With entries 1 = a and 2 = b, node 2 passes
  // b to tb_init.
  const char* info = nullptr;
  uint64_t self = getRmcp()->getNodeId();
  for (uint32_t i = 0; nodeInfo_ && i < nodeInfo_->count; ++i) {
    const qk_structured_data_t* e = nodeInfo_->elements[i].ptr_sd;
    if (e && e->count >= 2 && e->elements[0].value.val_uint64 == self) {
      info = e->elements[1].value.ptr_char;
      break;
    }
  }
  // A type without a module does not fail activation. The object becomes active, but reserve then
  // answers kTbDenied.
  module_ = static_cast<TieBreakerRccp*>(getRccp())->getFuncTable(type_);
  if (module_ && module_->tb_init) {
    int rc = module_->tb_init(&instance_, deviceInfo_, reprobeData_, info);
    if (rc != 0)
      RMMapErrorToException("TieBreakerRcp::activate", "tb_init", rc, __LINE__, __FILE__);
  }
  // Set only after tb_init has succeeded; if it fails, the exception skips this line, and reserve
  // relies on that to send no command to the device.
  active_ = true;
}

// Gives up a held reservation, then ends the module instance. release takes the same lock again on
// this thread, so lockRcp has to be re-entrant.
void TieBreakerRcp::deactivate() {
  lockRcp l(this);
  trace("deactivate", name_);
  if (reserved_) release();
  if (!active_) return;
  // Also removes a retry that the release above may have scheduled, since the instance it would
  // use is about to end.
  cancelScheduled();
  if (module_ && module_->tb_term) {
    int rc = module_->tb_term(instance_);
    if (rc != 0)
      RMMapErrorToException("TieBreakerRcp::deactivate", "tb_term", rc, __LINE__, __FILE__);
  }
  // The copies go only after tb_term, because tb_init was given pointers into them and the module
  // may have kept those.
  clearCopies();
  instance_ = nullptr;
  active_ = false;
}

// Tries to win the device and returns kTbGranted or the module's refusal; a result of -1 is raised
// as an exception instead. Both waits sleep with the object's lock held, so other operations on
// this tie-breaker block for that time.
int TieBreakerRcp::reserve() {
  lockRcp l(this);
  trace("reserve", name_);
  // A release retry left from an earlier failure would otherwise fire later and give away the new
  // reservation.
  cancelScheduled();
  // An inactive tie-breaker (its activation failed) sends no device command.
  if (!active_ || !module_ || !module_->tb_reserve) return kTbDenied;
  if (preReserveWaitTime_) {
    if (pTrace && pTrace->isOn(1))
      pTrace->recordPrintf("tb_reserve waits PreReserveWaitTime=%d\n", int(preReserveWaitTime_));
    std::this_thread::sleep_for(std::chrono::seconds(preReserveWaitTime_));
  }
  int rc = module_->tb_reserve(instance_);
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("p_t_reserve() returns %d\n", rc);
  if (rc == kTbGranted) {
    reserved_ = true;
    if (postReserveWaitTime_) {
      if (pTrace && pTrace->isOn(1))
        pTrace->recordPrintf("tb_reserve waits PostReserveWaitTime=%d\n",
                             int(postReserveWaitTime_));
      std::this_thread::sleep_for(std::chrono::seconds(postReserveWaitTime_));
      // The reservation may have been lost during the wait, so it is confirmed once more before it
      // is reported. Any result but 0 turns the grant into a denial. A module without
      // tb_reserve_hb is believed without this check.
      if (module_->tb_reserve_hb && module_->tb_reserve_hb(instance_) != 0) {
        if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("tb_reserve: tb is lost again\n");
        reserved_ = false;
        return kTbDenied;
      }
    }
    // The first heartbeat falls due one full period from now. A period of 0 means the reservation
    // is not checked again.
    if (module_->tb_reserve_hb && heartbeatPeriod_)
      schedule("TieBreakerHeartbeat", &stubTBHeartbeat, heartbeatPeriod_);
    return rc;
  }
  reserved_ = false;
  if (rc == -1)
    RMMapErrorToException("TieBreakerRcp::reserve", "tb_reserve", -1, __LINE__, __FILE__);
  return rc;
}

// Gives the reservation back. A module without tb_release only has the flag cleared.
void TieBreakerRcp::release() {
  lockRcp l(this);
  trace("release", name_);
  cancelScheduled();
  if (module_ && module_->tb_release) {
    int rc = module_->tb_release(instance_);
    if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("p_tb_release returns %d\n", rc);
    if (rc != 0) {
      // On failure reserved_ is left unchanged, so a held device still counts as held. With a
      // ReleaseRetryPeriod of 10 another attempt follows in ten seconds; with 0 none is scheduled.
      if (releaseRetryPeriod_)
        schedule("TieBreakerReleaseRetry", &stubTBReleaseRetry, releaseRetryPeriod_);
      return;
    }
  }
  reserved_ = false;
}

// Runs from the timer and confirms that the reservation still holds. On success it schedules its
// own successor, so the period is counted from the end of this check and not from its due time.
void TieBreakerRcp::reserve_hb() {
  lockRcp l(this);
  scheduledOp_ = nullptr;  // it has fired
  if (!module_ || !module_->tb_reserve_hb) return;
  int rc = module_->tb_reserve_hb(instance_);
  if (rc == 0) {
    if (heartbeatPeriod_) schedule("TieBreakerHeartbeat", &stubTBHeartbeat, heartbeatPeriod_);
    return;
  }
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("tb_reserve_hb: tb is lost, rc=%d\n", rc);
  // The flag is cleared before the quorum is worked out again, as holding the tie-breaker may no
  // longer be counted. No further heartbeat is scheduled.
  reserved_ = false;
  if (pCurrentDomain) cls::engine().updateOpQuorumState();
}

// The reverse of cvtNodeInfoToInt, for answers to clients. The caller owns the result, and null
// input gives an empty array. With ids 1, 2 and 3 stored and node 2 removed, two elements come
// back.
qk_array_t* TieBreakerRcp::cvtNodeInfoToNames(const qk_array_t* stored) {
  // Elements of nodes the domain no longer has are left out.
  std::vector<qk_structured_data_t*> sds;
  std::vector<qk_value_t> elems;
  auto drop = [&] {
    for (auto* s : sds) std::free(s);
  };
  for (uint32_t i = 0; stored && i < stored->count; ++i) {
    const qk_structured_data_t* e = stored->elements[i].ptr_sd;
    if (!e || e->count < 1) continue;
    PeerNodeRcp* pn =
        pPeerNodeRccp ? pPeerNodeRccp->findRcpByNodeId(e->elements[0].value.val_uint64) : nullptr;
    if (!pn) continue;
    qk_structured_data_t* sd = cu_new_sd_1(2);
    if (!sd) {
      drop();
      throw RMOperError("TieBreakerRcp::getAttributeValues", __LINE__, __FILE__, "malloc", errno);
    }
    sds.push_back(sd);
    sd->count = 2;
    sd->elements[0].data_type = QK_CHAR_PTR;
    // Name and information are borrowed, from the node object and the stored array, so both must
    // last until RMMakeArrayImm has copied them.
    sd->elements[0].value.ptr_char = const_cast<char*>(pn->getName());
    sd->elements[1].data_type = QK_CHAR_PTR;
    sd->elements[1].value.ptr_char = e->count >= 2 && e->elements[1].data_type == QK_CHAR_PTR
                                         ? e->elements[1].value.ptr_char
                                         : nullptr;
    qk_value_t v{};
    v.ptr_sd = sd;
    elems.push_back(v);
  }
  qk_array_t* out = nullptr;
  try {
    out = RMMakeArrayImm(QK_SD_PTR_ARRAY, uint32_t(elems.size()), elems.data());
  } catch (...) {
    drop();
    throw;
  }
  drop();
  return out;
}

void TieBreakerRcp::getAttributeValues(RMAttributeValueResponse* rsp, int* ids, unsigned n) {
  cls::getResourceAttrs(this, getRccp()->getResourceTable(), kTables, rsp, ids, n,
                        [](rm_attribute_value& v) {
                          // Other attributes, and a null or empty NodeInfo, go to the client
                          // unchanged.
                          if (v.rm_attribute_id != tb::kNodeInfo || !v.rm_value.ptr_array ||
                              v.rm_value.ptr_array->count == 0)
                            return;
                          qk_array_t* names = cvtNodeInfoToNames(v.rm_value.ptr_array);
                          // The stored array is freed only after the conversion, which reads its
                          // texts. The response then owns the new array in its place.
                          freeArray(QK_SD_PTR_ARRAY, v.rm_value.ptr_array);
                          v.rm_value.ptr_array = names;
                        });
}
void TieBreakerRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* rsp) {
  // The callback supplies 0 as the value for any dynamic attribute id.
  cls::reportResourceDyn(this, kTables, ids, n, rsp, [](int) { return 0u; });
}
// Changes the stored row of a tie-breaker that is not the active one. Each value is checked and
// each error reported under its own id, but one error is enough for nothing to be written: with
// three values and a bad second, the other two are dropped as well.
void TieBreakerRcp::setAttributeValues(RMAttributeIdResponse* rsp, rm_attribute_value* values,
                                       unsigned n) {
  const char* fn = "TieBreakerRcp::setAttributeValues";
  auto* c = static_cast<TieBreakerRccp*>(getRccp());
  cls::engine().lockConfig(getRmcp());
  // The active tie-breaker is recognised by name and may not be changed, as its running instance
  // works with copies of the row.
  const char* active = pPeerNodeRccp ? pPeerNodeRccp->getOpQuorumTieBreaker() : nullptr;
  cu_error_t* e = nullptr;
  if (n == 0) {
  } else if (!pCurrentDomain) {
    e = cls::noDomainError(fn, __LINE__);
  } else if (!cls::haveQuorum(0)) {
    e = cls::noQuorumError(fn, __LINE__);
  } else if (name_ && active && std::strcmp(name_, active) == 0) {
    e = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_096, fn, __LINE__, __FILE__, nullptr);
  }
  if (e) {
    rsp->addResult(values[0].rm_attribute_id, e);
    cu_rel_error_1(e);
    rsp->done();
    cls::engine().unlockConfig(getRmcp());
    return;
  }
  // An empty request succeeds without a domain or quorum, since the checks above are skipped for
  // it.
  if (n == 0) {
    rsp->done();
    cls::engine().unlockConfig(getRmcp());
    return;
  }
  // Declared outside the try so that the arrays are freed on the failing path too.
  std::vector<qk_array_t*> converted;
  try {
    // The stored type decides the heartbeat check, also when this request changes the type.
    const tb_module* stored = nullptr;
    {
      // The type is read from the table because type_ is filled only by activate, and the object
      // changed here is usually not activated.
      std::vector<rm_attribute_value> t =
          cls::readResourceRow(c->getResourceTable(), kTables, getResourceHandle(), {tb::kType});
      // The lookup has to come before freeValues, which releases the type name. The module pointer
      // itself stays valid afterwards.
      stored = c->getFuncTable(t[0].rm_value.ptr_char);
      cls::freeValues(t);
    }
    bool met[tb::kPersResCount] = {};
    bool failed = false;
    for (unsigned i = 0; i < n; ++i) {
      int id = values[i].rm_attribute_id;
      const qk_value_t& v = values[i].rm_value;
      cu_error_t* err = nullptr;
      if (id < 0 || id >= tb::kPersResCount) {
        err = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
      } else {
        const char* attr = tb::persResAttrs[id].name;
        // Each test relies on those before it, so the data type is settled before the value is
        // read. The variety test shifts a single bit: for variety 1 it looks for 1 << 1 = 2 in the
        // attribute's mask.
        if (met[id])
          err = cls::twiceError(fn, __LINE__, attr);
        else if (!(tb::persResAttrs[id].varieties & (1u << getResourceVariety())))
          err = commonError(RM_ERR_VARIETY, fn, __LINE__, attr);
        else if (id == tb::kResourceHandle || id == tb::kVariety)
          err = commonError(RM_ERR_READ_ONLY, fn, __LINE__, attr);
        else if (values[i].rm_data_type != tb::persResAttrs[id].dataType)
          err = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, attr);
        else if (id == tb::kName && c->findRcpByName(v.ptr_char))
          err = pkg_error(RM_ERR_EXISTS, CFDMSG_2632_097, fn, __LINE__, __FILE__, nullptr,
                          v.ptr_char);
        else if (id == tb::kType && !c->getFuncTable(v.ptr_char))
          err = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_093, fn, __LINE__, __FILE__, nullptr,
                          v.ptr_char ? v.ptr_char : "");
        else if (id == tb::kHeartbeatPeriod && v.val_uint32 != 0 &&
                 !(stored && stored->tb_reserve_hb))
          err = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_094, fn, __LINE__, __FILE__, nullptr);
        else if (isPeriod(id) && v.val_uint32 > tb::kMaxPeriod)
          err = pkg_error(CFD_E_TIE_BREAKER, CFDMSG_2632_095, fn, __LINE__, __FILE__, nullptr, attr,
                          int(tb::kMaxPeriod));
        else if (id == tb::kNodeInfo && v.ptr_array) {
          // The exception is caught for this value alone, so an unknown node is reported under
          // NodeInfo and the remaining values are still checked.
          try {
            converted.push_back(TieBreakerRccp::cvtNodeInfoToInt(v.ptr_array));
          } catch (...) {
            err = cls::currentError();
          }
        }
      }
      if (err) {
        rsp->addResult(id, err);
        cu_rel_error_1(err);
        failed = true;
        continue;
      }
      // Only accepted values are marked, so a repeat of a refused one is judged afresh and not
      // reported as a duplicate.
      met[id] = true;
    }
    if (!failed) {
      // The change is queued with the stored NodeInfo form and sent with the topology.
      cls::withVerUpd(pCurrentDomain, [&](RMVerUpd* upd) {
        std::vector<RMColumn> cols;
        size_t k = 0;
        for (unsigned i = 0; i < n; ++i) {
          RMColumn col{tb::persResAttrs[values[i].rm_attribute_id].name, values[i].rm_data_type,
                       values[i].rm_value};
          // The converted arrays are taken in the order in which the check loop stored them. The
          // condition has to match the one there, or k would point at the wrong array or past the
          // end.
          if (values[i].rm_attribute_id == tb::kNodeInfo && values[i].rm_value.ptr_array)
            col.value.ptr_array = converted[k++];
          cols.push_back(col);
        }
        upd->chgResource(tb::kObjectIndex, getResourceHandle(), cols.data(), unsigned(cols.size()),
                         nullptr);
        cls::engine().commitConfigChange(fn, upd);
      });
    }
  } catch (...) {
    cls::answerCurrentError(rsp, values);
  }
  // The queued columns point at these arrays, so they are released only after the commit has
  // finished or failed.
  for (qk_array_t* a : converted) freeArray(QK_SD_PTR_ARRAY, a);
  rsp->done();
  cls::engine().unlockConfig(getRmcp());
}

// The caller receives the new object. Null is not a possible result, because a failure while
// opening the tables leaves the constructor as an exception.
RMRccp* initTieBreaker(char* className, rm_object_type type, ConfigRMRmcp* rmcp) {
  return new TieBreakerRccp(className, type, rmcp);
}

}  // namespace configrm
