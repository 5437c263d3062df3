// ZOV.CommunicationGroup: the attribute tables, the class control point with define and
// undefine, and the resource control point of one group with its attribute changes.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_command.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/kit/cls_kit.h"

namespace configrm {

using namespace talm_rmf;

// Set as the last act of the constructor, so a construction that throws never leaves it pointing
// at a dead object; the destructor clears it only while it still names the object being destroyed.
CommunicationGroupRccp* pCommunicationGroupRccp = nullptr;

namespace cg {
namespace {
const uint32_t one = 1;
// The masks use one bit per attribute id, lowest bit first: 0x06 has bits 1 and 2 set, which are
// kResourceHandle and kVariety. A change to the order of the ids in the header has to be carried
// into all three masks.
const uint8_t invalidForDefine[2] = {0x06, 0x00};   // ResourceHandle, Variety
const uint8_t requiredForDefine[2] = {0x01, 0x00};  // Name
const uint8_t requiredForRcp[2] = {0x07, 0x00};     // Name, ResourceHandle, Variety
}  // namespace
const RMPersAttrDefs persClassAttrs[1] = {{"Variety", QK_UINT32, nullptr, &one, 0, 0x20, 2, 0}};
// Row order must equal the order of the cg ids, because checkValue, defineResource and
// setAttributeValues index this table with the attribute id. The dataType column is also what a
// request's value type is compared with before the value is read.
const RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27, 2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 2, 0},
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x32, 2, 0},
    {"Sensitivity", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"Period", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"UseBroadcast", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"UseSourceRouting", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"NIMPathName", QK_CHAR_PTR, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"NIMParameters", QK_CHAR_PTR, nullptr, nullptr, 0, 0x0b, 2, 0},
    {"Priority", QK_UINT32, nullptr, nullptr, 0, 0x0b, 2, 0},
};
const RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1, 2, 0},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1, 2, 0},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 1, 2, 0},
};
// Its single row sits at index kConfigChanged, which is 0.
const RMDynAttrDefs dynResAttrs[1] = {{"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 1, 2, 0}};
const RMClassDef communicationGroupClassDef = {"ZOV.CommunicationGroup",
                                               53,
                                               invalidForDefine,
                                               requiredForDefine,
                                               requiredForRcp,
                                               persClassAttrs,
                                               1,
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

// Matching is case sensitive and needs no digit at all: "CG" and "CG12" are reserved, "CG1a" and
// "cg1" are not. A null name is not reserved.
bool isReservedName(const char* name) {
  if (!name || std::strncmp(name, "CG", 2) != 0) return false;
  for (const char* p = name + 2; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}
}  // namespace cg

namespace {
const cls::ClassTables kTables = {"ZOV.CommunicationGroup",
                                  cg::persClassAttrs,
                                  1,
                                  cg::persResAttrs,
                                  cg::kPersResCount,
                                  cg::dynClassAttrs,
                                  3,
                                  cg::dynResAttrs,
                                  1};

// Tolerates both a missing trace object and a null name, which is printed as empty text.
void trace(const char* what, const char* name) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("%s %s\n", what, name ? name : "");
}

// The seven values of a group as a define or change builds them.
struct Values {
  // These defaults matter to a define, which may name as few attributes as it likes beyond the
  // name; a change overwrites all of them from the stored row first.
  uint32_t sensitivity = 4, period = 1, useBroadcast = 1, useSourceRouting = 1, priority = 1;
  // Both texts are borrowed, from the request or from the row read by a change, so their owner has
  // to stay alive until record() has run.
  const char* nimPathName = nullptr;
  const char* nimParameters = nullptr;
  // Picks the union member by id and checks nothing, so the caller must already have compared the
  // data type. Ids without a case here are ignored.
  void take(int id, const qk_value_t& v) {
    switch (id) {
      case cg::kSensitivity:
        sensitivity = v.val_uint32;
        break;
      case cg::kPeriod:
        period = v.val_uint32;
        break;
      case cg::kUseBroadcast:
        useBroadcast = v.val_uint32;
        break;
      case cg::kUseSourceRouting:
        useSourceRouting = v.val_uint32;
        break;
      case cg::kNIMPathName:
        nimPathName = v.ptr_char;
        break;
      case cg::kNIMParameters:
        nimParameters = v.ptr_char;
        break;
      case cg::kPriority:
        priority = v.val_uint32;
        break;
    }
  }
  // The name, change state and handle come from the caller because they are what differs between a
  // define (state 1, null handle) and a change (state 4, the group's own handle).
  CGInfo* record(const char* name, unsigned state, const qk_resource_handle_t* h) const {
    return CommunicationGroupRccp::allocCGInfo(name, state, h, sensitivity, period, useBroadcast,
                                               useSourceRouting, nimPathName, nimParameters,
                                               priority);
  }
};

// Null and empty texts count as blank, as does any run of spaces and tabs; other white space does
// not.
bool blank(const char* s) {
  for (; s && *s; ++s)
    if (*s != ' ' && *s != '\t') return false;
  return true;
}

// A selection text "<column>==\"<value>\"".
std::string equalsText(const char* column, const char* value) {
  // Building with a null char pointer is undefined for std::string, hence the substitution by an
  // empty text. With "CommGroup" and "CG2" the result is CommGroup=="CG2".
  return std::string(column) + "==\"" + (value ? value : "") + "\"";
}
}  // namespace

// The id indexes the attribute table before the switch, so it must be in range even for ids that
// have no check. A returned error belongs to the caller, who releases it after answering.
cu_error_t* CommunicationGroupRccp::checkValue(int id, const qk_value_t& v, bool change) {
  const char* fn = "CommunicationGroupRccp::checkValue";
  const char* name = cg::persResAttrs[id].name;
  switch (id) {
    case cg::kSensitivity:
    case cg::kPeriod: {
      // Topology services judge their own tunables; only the exit status counts.
      char arg[48];
      // The value is printed as signed, so 4 for the sensitivity gives "NETWORK_SENS:4" and
      // 4294967295 gives "NETWORK_SENS:-1". The longest text is 24 characters, well within the
      // buffer.
      std::snprintf(arg, sizeof arg, "%s:%d",
                    id == cg::kSensitivity ? "NETWORK_SENS" : "NETWORK_FREQ",
                    int32_t(v.val_uint32));
      // This starts a program for each value checked, and both callers do so while holding the
      // configuration lock.
      if (exec_command({qk::path("/usr/sbin/talm/bin/qkwyts"), "-V", arg}) != 0)
        return pkg_error(RM_ERR_BAD_VALUE, CFDMSG_2632_030, fn, __LINE__, __FILE__, nullptr, name);
      return nullptr;
    }
    case cg::kUseBroadcast:
    case cg::kUseSourceRouting:
      // The value is unsigned, so this one comparison leaves just 0 and 1.
      if (v.val_uint32 > 1)
        return pkg_error(RM_ERR_BAD_VALUE, CFDMSG_2632_030, fn, __LINE__, __FILE__, nullptr, name);
      return nullptr;
    case cg::kNIMPathName: {
      const char* path = v.ptr_char ? v.ptr_char : "";
      // A change can thus set the path to blank, while a define with an empty path goes on to the
      // test below and gets 2632-037.
      if (change && blank(path)) return nullptr;
      struct stat st {};
      // Only the stat uses the path as mapped by qk::path; the error text, and later the record,
      // carry the path as the request gave it.
      if (*path == '\0' || ::stat(qk::path(path).c_str(), &st) != 0)
        return pkg_error(RM_ERR_BAD_VALUE, CFDMSG_2632_037, fn, __LINE__, __FILE__, nullptr, path);
      // Only the owner's execute bit decides: mode 0755 passes, mode 0644 is refused with
      // 2632-038.
      if (!(st.st_mode & S_IXUSR))
        return pkg_error(RM_ERR_BAD_VALUE, CFDMSG_2632_038, fn, __LINE__, __FILE__, nullptr, path);
      return nullptr;
    }
  }
  return nullptr;
}

// Only queues: nothing reaches the domain until the caller commits `upd`. If a record throws, what
// earlier records queued is still in `upd`, so the caller has to deal with the update as a whole.
void CommunicationGroupRccp::updateCGInfo(CGInfo* list, RMVerUpd* upd, RMRmcp* rmcp,
                                          uint16_t classId) {
  for (CGInfo* g = list; g; g = g->next) {
    // The mask drops kCGMarked, which a partition check may have left in the record: 0x80000001 &
    // 7 is 1, still an add.
    unsigned op = g->changeState & 7;
    if (op == 2) {
      // A delete is identified by the handle alone, so the record's other fields are not read.
      upd->delResource(cg::kObjectIndex, &g->ResourceHandle, nullptr);
      continue;
    }
    if (op != 1 && op != 4) continue;
    if (op == 1) {
      // The handle is written into the record itself, which is how defineResource can answer with
      // it once the commit is through.
      int rc = rmcp->makeResourceHandles(classId, 0, 1, 0, &g->ResourceHandle);
      if (rc != 0)
        throw RMOperError("CommunicationGroupRccp::updateCGInfo", __LINE__, __FILE__,
                          "makeResourceHandles", rc);
    }
    // ResourceHandle is kept as the last column on purpose: an add passes all 9, a change passes 8
    // and so leaves the handle column out. A new column must go before it, with both counts
    // raised.
    RMColumn c[9] = {{"Name", QK_CHAR_PTR, {}},
                     {"Sensitivity", QK_UINT32, {}},
                     {"Period", QK_UINT32, {}},
                     {"UseBroadcast", QK_UINT32, {}},
                     {"UseSourceRouting", QK_UINT32, {}},
                     {"NIMPathName", QK_CHAR_PTR, {}},
                     {"NIMParameters", QK_CHAR_PTR, {}},
                     {"Priority", QK_UINT32, {}},
                     {"ResourceHandle", QK_RSRC_HANDLE_PTR, {}}};
    // The text and handle columns point into the record, so the record must outlive the queueing
    // calls below.
    c[0].value.ptr_char = g->Name;
    c[1].value.val_uint32 = g->Sensitivity;
    c[2].value.val_uint32 = g->Period;
    c[3].value.val_uint32 = g->UseBroadcast;
    c[4].value.val_uint32 = g->UseSourceRouting;
    c[5].value.ptr_char = g->NIMPathName;
    c[6].value.ptr_char = g->NIMParameters;
    c[7].value.val_uint32 = g->Priority;
    c[8].value.ptr_rsrc_handle = &g->ResourceHandle;
    if (op == 1)
      upd->addResource(cg::kObjectIndex, &g->ResourceHandle, c, 9, nullptr);
    else
      upd->chgResource(cg::kObjectIndex, &g->ResourceHandle, c, 8, nullptr);
  }
}

// ---- class control point ------------------------------------------------------------------------
CommunicationGroupRccp::CommunicationGroupRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : cls::ClassRccp(className, type, rmcp, kTables, true) {
  setAttributeTables(cg::persClassAttrs, 1, cg::persResAttrs, cg::kPersResCount, cg::dynClassAttrs,
                     3, cg::dynResAttrs, 1);
  setErrorMaker(&configrm::familyError, nullptr);
  // Without a current domain both table pointers stay null and no resource is made;
  // syncCommittedRows relies on that null to do nothing.
  if (pCurrentDomain) {
    RMTree* tree = rmcp->getTree();
    bool mounted = false;
    try {
      // `mounted` follows the tree's state so that the handler unmounts only when the exception
      // came between mount and unmount.
      tree->mountTree();
      mounted = true;
      classTable_ = RMCreateClassTable(tree, "/ZOV/CommunicationGroup/Class", cg::persClassAttrs, 1,
                                       "Variety");
      resourceTable_ =
          RMCreateResourceTable(tree, "/ZOV/CommunicationGroup/Resources", cg::persResAttrs,
                                cg::kPersResCount, "ResourceHandle", nullptr, 1);
      setResourceTable(resourceTable_);
      tree->unmountTree();
      mounted = false;
      // The new object is not stored here; it is tied to this control point by the `this` passed
      // to its constructor. This runs after the unmount, so a throw from here takes the handler's
      // path without unmounting.
      cls::forEachResourceRow(resourceTable_, [this](const qk_resource_handle_t* h,
                                                     const char* name, uint32_t variety) {
        new CommunicationGroupRcp(h, this, name, variety);
      });
    } catch (...) {
      if (mounted) tree->unmountTree();
      // When a constructor throws, its own destructor does not run, so the tables have to be
      // closed here. The base class is detached from the resource table first, so that it does not
      // keep a pointer to a closed table.
      setResourceTable(nullptr);
      tree->closeTable(classTable_);
      tree->closeTable(resourceTable_);
      classTable_ = nullptr;
      resourceTable_ = nullptr;
      throw;
    }
  }
  pCommunicationGroupRccp = this;
}

CommunicationGroupRccp::~CommunicationGroupRccp() {
  // The comparison keeps a later instance registered when an older one is destroyed after it.
  if (pCommunicationGroupRccp == this) pCommunicationGroupRccp = nullptr;
  setResourceTable(nullptr);
  // The manager may have no tree by now; then there is nothing to close the tables through and the
  // pointers are just cleared.
  if (RMTree* tree = getRmcp()->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  classTable_ = nullptr;
  resourceTable_ = nullptr;
}

// Works in two steps over one reading of the table: resources are made for rows that lack one,
// then those whose handle was not met are deleted. Running it again with unchanged rows changes
// nothing.
void CommunicationGroupRccp::syncCommittedRows() {
  if (!resourceTable_) return;
  std::vector<qk_resource_handle_t> rows;
  cls::forEachResourceRow(resourceTable_,
                          [&](const qk_resource_handle_t* h, const char* name, uint32_t variety) {
                            // Recorded for rows with and without a resource alike; leaving out the
                            // known ones would make the deletion below remove them.
                            rows.push_back(*h);
                            if (!findRcpByHandle(h))
                              new CommunicationGroupRcp(h, this, name, variety);
                          });
  cls::deleteRcpsNotIn(this, rows);
}

RMRcp* CommunicationGroupRccp::createRCP(const qk_resource_handle_t* handle, rm_attribute_value* v,
                                         unsigned n) {
  // The values are searched by attribute id, so their order in the array does not matter.
  const rm_attribute_value* name = cls::findValue(v, n, cg::kName);
  const rm_attribute_value* variety = cls::findValue(v, n, cg::kVariety);
  return new CommunicationGroupRcp(handle, this, name ? name->rm_value.ptr_char : nullptr,
                                   variety ? variety->rm_value.val_uint32 : 1);
}

void CommunicationGroupRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  cls::enumerate(this, rsp);
}
void CommunicationGroupRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp,
                                                      char* selection) {
  cls::enumerateSelect(resourceTable_, rsp, selection);
}
void CommunicationGroupRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp,
                                                     qk_resource_handle_t* handles, unsigned n) {
  cls::validateHandles(this, rsp, handles, n, true);
}

CommunicationGroupRcp* CommunicationGroupRccp::findRcpByName(const char* name) {
  return cls::findRcpByName<CommunicationGroupRcp>(this, name);
}

// `e` is the single error slot: the domain check, the loop and the name check each run only while
// it is null, so the first failure is the one answered. The lock is taken before the domain is
// looked at and held until after the answer, so the uniqueness check on the name and the commit
// fall under one lock.
void CommunicationGroupRccp::defineResource(RMDefineResourceResponse* rsp, qk_structured_data_t*,
                                            rm_attribute_value* values, unsigned n) {
  const char* fn = "CommunicationGroupRccp::defineResource";
  cls::engine().lockConfig(getRmcp());
  cu_error_t* e = nullptr;
  if (!pCurrentDomain)
    e = cls::noDomainError(fn, __LINE__);
  else if (!cls::haveQuorum(0))
    e = cls::noQuorumError(fn, __LINE__);
  Values val;
  const char* name = nullptr;
  // Indexed by attribute id, and touched only after the range check in the loop.
  bool seen[cg::kPersResCount] = {};
  for (unsigned i = 0; !e && i < n; ++i) {
    int id = values[i].rm_attribute_id;
    const qk_value_t& v = values[i].rm_value;
    // Must come first, since the id indexes both the attribute table and `seen` below.
    if (id < 0 || id >= cg::kPersResCount) {
      e = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
      break;
    }
    const char* attr = cg::persResAttrs[id].name;
    // The order of the tests matters: the type is compared before the name or value checks read
    // the union, so ptr_char is used only when the request really sent a text. A name that is both
    // taken and reserved gets 2632-028, the earlier test.
    if (seen[id])
      e = cls::twiceError(fn, __LINE__, attr);
    else if (values[i].rm_data_type != cg::persResAttrs[id].dataType)
      e = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, attr);
    else if (id == cg::kResourceHandle || id == cg::kVariety)
      e = pkg_error(RM_ERR_BAD_ATTR_CLASS, CFDMSG_2632_001, fn, __LINE__, __FILE__, nullptr, attr);
    else if (id == cg::kName && findRcpByName(v.ptr_char))
      e = pkg_error(RM_ERR_EXISTS, CFDMSG_2632_028, fn, __LINE__, __FILE__, nullptr, v.ptr_char);
    else if (id == cg::kName && cg::isReservedName(v.ptr_char))
      e = pkg_error(CFD_E_NAME_NOT_VALID, CFDMSG_2632_101, fn, __LINE__, __FILE__, nullptr);
    else if (id >= cg::kSensitivity && id <= cg::kNIMPathName)
      e = checkValue(id, v, false);
    if (e) break;
    seen[id] = true;
    // take() has no case for the name, so it is kept apart here and handed to record() later.
    if (id == cg::kName)
      name = v.ptr_char;
    else
      val.take(id, v);
  }
  // A name given as a null text is no name.
  if (!e && !name)
    e = pkg_error(RM_ERR_REQUIRED, CFDMSG_2632_005, fn, __LINE__, __FILE__, nullptr, "Name");
  if (e) {
    rsp->respond(nullptr, e);
    cu_rel_error_1(e);
    cls::engine().unlockConfig(getRmcp());
    return;
  }
  trace("define", name);
  CGInfo* record = nullptr;
  try {
    // State 1 makes updateCGInfo queue an add; the null handle is filled in there.
    record = val.record(name, 1, nullptr);
    cls::withVerUpd(pCurrentDomain, [&](RMVerUpd* upd) {
      updateCGInfo(record, upd, getRmcp(), getRmcp()->getResourceClassId("ZOV.CommunicationGroup"));
      // The new group is committed on every member before its handle is answered.
      cls::engine().commitConfigChange(fn, upd);
      // Reached only when queueing and commit did not throw; otherwise the handler below answers
      // with the invalid handle and the error.
      rsp->respond(&record->ResourceHandle, nullptr);
    });
  } catch (...) {
    // Has to be called inside the handler, where the exception is still the current one.
    cu_error_t* err = cls::currentError();
    rsp->respond(cu_ptr_invld_rsrc_hndl_1, err);
    cu_rel_error_1(err);
  }
  freeCGInfo(record);
  cls::engine().unlockConfig(getRmcp());
}

// Handles are first judged one by one, each refusal being answered at once; the deletions that
// pass gather in one update, which commitUndefine settles at the end. An interface check sees the
// tree as it is before any of these deletions.
void CommunicationGroupRccp::undefineResources(RMUndefineResourcesResponse* rsp,
                                               qk_structured_data_t*, qk_resource_handle_t* handles,
                                               unsigned n) {
  const char* fn = "CommunicationGroupRccp::undefineResources";
  cls::engine().lockConfig(getRmcp());
  // Taken when the first handle passes, so a request whose handles are all refused takes no
  // update.
  RMVerUpd* upd = nullptr;
  // Remembered with the update so that the commit is given the domain the update came from,
  // whatever pCurrentDomain says by then.
  PeerDomainRcp* domain = nullptr;  // the domain whose update was taken
  // Of three handles whose second is in use, this ends as false, true, false: the commit then has
  // the first and third left to answer.
  std::vector<bool> answered(n, false);
  // Differs from a non-null `upd`: when the first delResource throws, an update has been taken but
  // holds no deletion.
  bool queued = false;
  for (unsigned i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    // The try block sits inside the loop so that one handle's failure becomes its own answer and
    // the remaining handles are still tried.
    try {
      CommunicationGroupRcp* g = nullptr;
      if (!pCurrentDomain)
        e = cls::noDomainError(fn, __LINE__);
      else if (!cls::haveQuorum(0))
        e = cls::noQuorumError(fn, __LINE__);
      else if (!(g = static_cast<CommunicationGroupRcp*>(findRcpByHandle(&handles[i]))))
        e = commonError(RM_ERR_BAD_HANDLE, fn, __LINE__);
      if (!e) {
        std::string sel = equalsText("CommGroup", g->getName());
        NetIfInfo* used = nullptr;
        // Membership is recorded on the interface rows, in CommGroup, so the group's use is found
        // by reading those; a null list means that no interface names it.
        NetworkInterfaceRccp::getNetIfInfo(&used, getRmcp()->getTree(), sel.c_str());
        if (used) {
          // Freed before the refusal is raised, as nothing after that point would release the
          // list.
          NetworkInterfaceRccp::freeNetIfInfo(used);
          CFDException(fn, __LINE__, __FILE__, CFD_E_GROUP_IN_USE, CFDMSG_2632_029, g->getName());
        }
        if (!upd) {
          upd = cls::engine().takeVerUpd(pCurrentDomain);
          domain = pCurrentDomain;
        }
        upd->delResource(cg::kObjectIndex, &handles[i], nullptr);
        queued = true;
        trace("undefine", g->getName());
      }
    } catch (...) {
      e = cls::currentError();
    }
    if (e) {
      rsp->addResult(&handles[i], e);
      cu_rel_error_1(e);
      answered[i] = true;
    }
  }
  // Called even when nothing was queued, with `upd` and `domain` possibly null.
  cls::commitUndefine(fn, upd, domain, queued, rsp, handles, answered);
  cls::engine().unlockConfig(getRmcp());
}

void CommunicationGroupRccp::setClassAttributeValues(RMAttributeIdResponse* rsp,
                                                     rm_attribute_value* values, unsigned n) {
  cls::engine().lockConfig(getRmcp());
  cls::setReadOnlyClassAttrs(kTables, rsp, values, n);
  cls::engine().unlockConfig(getRmcp());
}

// ---- resource control point ---------------------------------------------------------------------
CommunicationGroupRcp::CommunicationGroupRcp(const qk_resource_handle_t* handle, RMRccp* rccp,
                                             const char* name, unsigned variety)
    : cls::ResourceRcp(handle, rccp, variety, kTables) {
  // A null name is kept as null; only a failed copy throws.
  if (name && !(name_ = strdup(name)))
    throw RMOperError("CommunicationGroupRcp::CommunicationGroupRcp", __LINE__, __FILE__, "strdup",
                      errno);
}

// Freeing a null name is harmless.
CommunicationGroupRcp::~CommunicationGroupRcp() { std::free(name_); }

void CommunicationGroupRcp::getAttributeValues(RMAttributeValueResponse* rsp, int* ids,
                                               unsigned n) {
  cls::getResourceAttrs(this, getRccp()->getResourceTable(), kTables, rsp, ids, n);
}
void CommunicationGroupRcp::reportDynAttributeValues(int* ids, unsigned n,
                                                     RMAttributeValueResponse* rsp) {
  // The requested id is ignored because the class has one dynamic resource attribute, so a single
  // counter serves.
  cls::reportResourceDyn(this, kTables, ids, n, rsp, [this](int) { return configChanged_; });
}

// Loads the stored row, lays the request's values over it and queues the whole row again. The row
// is needed because updateCGInfo sends every changeable column, so an attribute the request leaves
// out must carry its present value.
void CommunicationGroupRcp::setAttributeValues(RMAttributeIdResponse* rsp,
                                               rm_attribute_value* values, unsigned n) {
  const char* fn = "CommunicationGroupRcp::setAttributeValues";
  cls::engine().lockConfig(getRmcp());
  CGInfo* row = nullptr;
  // Every way out after the lock goes through here, so that the response is closed, the row freed
  // and the lock released together. `row` is captured by reference because it is loaded only
  // later.
  auto finish = [&] {
    rsp->done();
    CommunicationGroupRccp::freeCGInfo(row);
    cls::engine().unlockConfig(getRmcp());
  };
  // Must precede the error paths below, which read values[0].
  if (n == 0) return finish();
  auto answer = [&](int id, cu_error_t* e) {
    // The error is released right after it is added, so callers of this helper must not use it
    // again.
    rsp->addResult(id, e);
    cu_rel_error_1(e);
  };
  cu_error_t* e = nullptr;
  if (!pCurrentDomain)
    e = cls::noDomainError(fn, __LINE__);
  else if (!cls::haveQuorum(0))
    e = cls::noQuorumError(fn, __LINE__);
  else
    try {
      CommunicationGroupRccp::getCGInfo(&row, getRmcp()->getTree(),
                                        equalsText("Name", name_).c_str());
      // The resource object can still exist while its row is gone from the tree; that is answered
      // as a bad handle.
      if (!row) e = commonError(RM_ERR_BAD_HANDLE, fn, __LINE__);
    } catch (...) {
      e = cls::currentError();
    }
  if (e) {
    answer(values[0].rm_attribute_id, e);
    return finish();
  }
  Values val;
  val.sensitivity = row->Sensitivity;
  val.period = row->Period;
  val.useBroadcast = row->UseBroadcast;
  val.useSourceRouting = row->UseSourceRouting;
  // These two point into `row`, which is why it is freed only in finish(), after the new record
  // has been built.
  val.nimPathName = row->NIMPathName;
  val.nimParameters = row->NIMParameters;
  val.priority = row->Priority;
  bool met[cg::kPersResCount] = {};
  // Unlike a define, the loop goes on after a failure so that each failing value gets its own
  // answer; one failure is enough to drop the whole change.
  bool failed = false;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    const qk_value_t& v = values[i].rm_value;
    if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("set %d\n", id);
    // Variety and read-only are tested before the type, so a value of the wrong type for a
    // read-only attribute gets the read-only error. The variety test shifts by the group's
    // variety: variety 1 tests bit 0x2 of the attribute's mask.
    cu_error_t* err = nullptr;
    // An unknown id is refused even when its error cannot be made: it must never index met.
    const bool known = id >= 0 && id < cg::kPersResCount;
    if (!known)
      err = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    else if (met[id])
      err = cls::twiceError(fn, __LINE__, cg::persResAttrs[id].name);
    else if (!(cg::persResAttrs[id].varieties & (1u << getResourceVariety())))
      err = commonError(RM_ERR_VARIETY, fn, __LINE__, cg::persResAttrs[id].name);
    else if (cg::persResAttrs[id].properties & cls::kReadOnly)
      err = commonError(RM_ERR_READ_ONLY, fn, __LINE__, cg::persResAttrs[id].name);
    else if (values[i].rm_data_type != cg::persResAttrs[id].dataType)
      err = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, cg::persResAttrs[id].name);
    else if (id >= cg::kSensitivity && id <= cg::kNIMPathName)
      err = CommunicationGroupRccp::checkValue(id, v, true);
    if (err || !known) {
      answer(id, err);
      failed = true;
      continue;
    }
    // Set only for values that passed, so a repeated id whose first value failed is judged again
    // on its own merits, not refused as a duplicate.
    met[id] = true;
    val.take(id, v);
  }
  if (failed) return finish();
  CGInfo* record = nullptr;
  try {
    // State 4 with the group's own handle makes updateCGInfo queue a change, and the name is the
    // one this object holds.
    record = val.record(name_, 4, getResourceHandle());
    cls::withVerUpd(pCurrentDomain, [&](RMVerUpd* upd) {
      CommunicationGroupRccp::updateCGInfo(record, upd, getRmcp(), getRccp()->getClassId());
      // The group's heartbeat values shape the machine list of topology services: the row and
      // the list made from it are committed together.
      cls::engine().commitTopologyChange(fn, upd, record, nullptr);
    });
  } catch (...) {
    // The commit fails or succeeds for the request as a whole, so its error is given once, under
    // the first id.
    answer(values[0].rm_attribute_id, cls::currentError());
  }
  CommunicationGroupRccp::freeCGInfo(record);
  finish();
}

// The caller receives the new object; an exception from opening the tables or making the resources
// passes through to it.
RMRccp* initCommunicationGroup(char* className, rm_object_type type, ConfigRMRmcp* rmcp) {
  return new CommunicationGroupRccp(className, type, rmcp);
}

}  // namespace configrm
