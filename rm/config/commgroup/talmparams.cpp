// ZOV.TALMParameters: tables, requests, and the tuning file.
#include "rm/config/commgroup/talmparams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_classes.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/kit/cls_kit.h"

namespace configrm {

using namespace talm_rmf;

// Keeps the tuning values in one row of a class table and turns a request to change them into one
// domain update. A request is merged into the values read from that row and checked value by
// value. If nothing failed, the full set is written back together with a freshly written tuning
// file and the topology change made from the same values. The configuration lock is held from the
// start of a request until it is done. This pointer is shared state: the constructor sets it and
// the destructor clears it.
TALMParametersRccp* pTALMParametersRccp = nullptr;

namespace tp {
namespace {
// The attribute rows below hold pointers to these, so they need static storage.
const uint32_t one = 1, zero = 0;
const int32_t minusOne = -1;
}  // namespace
// The order must match the enum in the header, because a request's attribute id is used directly
// as an index here. Id 3, for instance, is TSPinnedRegions, and the checks take its name and type
// from persClassAttrs[3].
const RMPersAttrDefs persClassAttrs[kPersClassCount] = {
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x20, 2, 0},
    {"TSLogSize", QK_INT32, nullptr, &minusOne, 0, 0x01, 2, 0},
    {"TSFixedPriority", QK_INT32, nullptr, &minusOne, 0, 0x01, 2, 0},
    {"TSPinnedRegions", QK_UINT32, nullptr, &zero, 0, 0x01, 2, 0},
    {"GSLogSize", QK_INT32, nullptr, &minusOne, 0, 0x01, 2, 0},
    {"GSMaxDirSize", QK_INT32, nullptr, &minusOne, 0, 0x01, 2, 0},
};
const RMDynAttrDefs dynClassAttrs[1] = {
    {"ConfigChanged", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 2, 0}};
const RMClassDef talmParametersClassDef = {"ZOV.TALMParameters",
                                           4,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           persClassAttrs,
                                           kPersClassCount,
                                           nullptr,
                                           0,
                                           dynClassAttrs,
                                           1,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0,
                                           nullptr,
                                           0};
}  // namespace tp

namespace {
const cls::ClassTables kTables = {"ZOV.TALMParameters",
                                  tp::persClassAttrs,
                                  tp::kPersClassCount,
                                  nullptr,
                                  0,
                                  tp::dynClassAttrs,
                                  1,
                                  nullptr,
                                  0};
}  // namespace

// Five numbers of at most 11 characters plus their labels come to about 140 characters, so the
// buffer holds any values without truncation.
std::string formatTALMParamsFile(const TALMParamsInfo& i) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "TSLogSize  = %d\nTSFixedPriority   = %d\nTSPinnedRegions   = %u\nGSLogSize = "
                "%d\nGSMaxDirSize  = %d\n",
                i.TSLogSize, i.TSFixedPriority, i.TSPinnedRegions, i.GSLogSize, i.GSMaxDirSize);
  return buf;
}

std::string writeTALMParamsFile(const TALMParamsInfo& info, const qk_resource_handle_t* domain) {
  char installed[128];
  std::snprintf(installed, sizeof installed, "/var/qk/%s/cfg/talmparams.new",
                domainIdOf(domain).c_str());
  // The node's root is added only for the file call. The returned path is without it, so a caller
  // has to pass it through qk::path again. Mode w+ drops whatever an earlier request left in the
  // file.
  FILE* f = std::fopen(qk::path(installed).c_str(), "w+");
  if (!f) return "";
  std::string text = formatTALMParamsFile(info);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered text may be written out only at the close, so a failing close counts as a failed
  // write even if fwrite took the full text.
  if (std::fclose(f) != 0) ok = false;
  return ok ? installed : "";
}

TALMParametersRccp::TALMParametersRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : cls::ClassRccp(className, type, rmcp, kTables, true) {
  setAttributeTables(tp::persClassAttrs, tp::kPersClassCount, nullptr, 0, tp::dynClassAttrs, 1,
                     nullptr, 0);
  setErrorMaker(&configrm::familyError, nullptr);
  if (pCurrentDomain) {
    RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
      classTable_ = RMCreateClassTable(tree, "/ZOV/TALMParameters/Class", tp::persClassAttrs,
                                       tp::kPersClassCount, "Variety");
    } catch (...) {
      // The mount has to be undone here as well, since the destructor doesn't run for an object
      // whose constructor throws.
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
  }
  // Set last, so that a constructor that throws leaves no pointer to a half-built object.
  pTALMParametersRccp = this;
}

TALMParametersRccp::~TALMParametersRccp() {
  // Cleared only if it still points here: when a second instance was made before this one goes,
  // the newer registration stays.
  if (pTALMParametersRccp == this) pTALMParametersRccp = nullptr;
  if (RMTree* tree = getRmcp()->getTree()) tree->closeTable(classTable_);
  classTable_ = nullptr;
}

void TALMParametersRccp::getTALMParamsInfo(TALMParamsInfo* info, RMTree* tree) {
  // The open stands outside the try because there is nothing to close if it throws. The values go
  // through locals first, so a failing read leaves *info as it was.
  RMBaseTable* t = tree->openServerTable("/ZOV/TALMParameters/Class", 1);
  try {
    qk_value_t a{}, b{}, c{}, d{}, e{};
    t->select();
    try {
      t->getRowValuesV(0, 5, "TSLogSize", &a, "TSFixedPriority", &b, "TSPinnedRegions", &c,
                       "GSLogSize", &d, "GSMaxDirSize", &e);
    } catch (...) {
      t->freeSelection();
      throw;
    }
    t->freeSelection();
    *info = {a.val_int32, b.val_int32, c.val_uint32, d.val_int32, e.val_int32};
  } catch (...) {
    tree->closeTable(t);
    throw;
  }
  tree->closeTable(t);
}

// Works in three stages under the lock: read the present values, check and merge the request in
// memory, then commit once. Each return has to be preceded by done() and unlockConfig(), as no
// guard object does it. Only failures get a result per id; a request that succeeds adds none here.
void TALMParametersRccp::setClassAttributeValues(RMAttributeIdResponse* rsp,
                                                 rm_attribute_value* values, unsigned n) {
  const char* fn = "TALMParametersRccp::setClassAttributeValues";
  cls::engine().lockConfig(getRmcp());
  // Takes over the error and releases it once the response has been given it, so the caller must
  // not use or release it afterwards.
  auto answer = [&](int id, cu_error_t* e) {
    rsp->addResult(id, e);
    cu_rel_error_1(e);
  };
  // Has to come before the failure paths below, which answer values[0].
  if (n == 0) {
    rsp->done();
    cls::engine().unlockConfig(getRmcp());
    return;
  }
  TALMParamsInfo info{};
  cu_error_t* e = nullptr;
  if (!pCurrentDomain)
    e = cls::noDomainError(fn, __LINE__);
  else if (!cls::haveQuorum(0))
    e = cls::noQuorumError(fn, __LINE__);
  else
    try {
      // Attributes the request doesn't name keep what is read here: with TSLogSize alone in the
      // request, the other four columns are written back unchanged.
      getTALMParamsInfo(&info, getRmcp()->getTree());
    } catch (...) {
      e = cls::currentError();
    }
  if (e) {
    answer(values[0].rm_attribute_id, e);
    rsp->done();
    cls::engine().unlockConfig(getRmcp());
    return;
  }
  bool taken[tp::kPersClassCount] = {};
  std::vector<int> passed;
  bool failed = false;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    cu_error_t* err = nullptr;
    // The range check comes first because the later tests index with id. The test for an earlier
    // failure follows the id, duplicate, read-only and type tests, so those mistakes keep their
    // own error, while a TSPinnedRegions of 9 after a failure is answered as not applied.
    if (id < 0 || id >= tp::kPersClassCount)
      err = commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    else if (taken[id])
      err = cls::twiceError(fn, __LINE__, tp::persClassAttrs[id].name);
    else if (tp::persClassAttrs[id].properties & cls::kReadOnly)
      err = commonError(RM_ERR_READ_ONLY, fn, __LINE__, tp::persClassAttrs[id].name);
    else if (values[i].rm_data_type != tp::persClassAttrs[id].dataType)
      err = commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, tp::persClassAttrs[id].name);
    else if (failed)
      err = commonError(RM_ERR_NOT_APPLIED, fn, __LINE__, tp::persClassAttrs[id].name);
    else if (id == tp::kTSPinnedRegions && values[i].rm_value.val_uint32 > 7)
      err = pkg_error(RM_ERR_BAD_VALUE, CFDMSG_2632_030, fn, __LINE__, __FILE__, nullptr,
                      "TSPinnedRegions");
    if (err) {
      answer(id, err);
      // With TSLogSize 1, TSPinnedRegions 9 and GSLogSize 2, the second value fails and is
      // answered first. TSLogSize, accepted before it, is then answered as not applied, and
      // GSLogSize gets the same error on its own turn.
      if (!failed) {
        for (int p : passed)
          answer(p, commonError(RM_ERR_NOT_APPLIED, fn, __LINE__, tp::persClassAttrs[p].name));
        failed = true;
      }
      continue;
    }
    taken[id] = true;
    passed.push_back(id);
    const qk_value_t& v = values[i].rm_value;
    switch (id) {
      case tp::kTSLogSize:
        info.TSLogSize = v.val_int32;
        break;
      case tp::kTSFixedPriority:
        info.TSFixedPriority = v.val_int32;
        break;
      case tp::kTSPinnedRegions:
        info.TSPinnedRegions = v.val_uint32;
        break;
      case tp::kGSLogSize:
        info.GSLogSize = v.val_int32;
        break;
      case tp::kGSMaxDirSize:
        info.GSMaxDirSize = v.val_int32;
        break;
    }
  }
  if (!failed) {
    try {
      // The class row and the new tuning file go together in one change of the domain.
      PeerDomainRcp* domain = pCurrentDomain;
      // Declared outside the lambda so that both removals below know the file, even when the
      // update throws after it was written.
      std::string path;
      try {
        cls::withVerUpd(domain, [&](RMVerUpd* upd) {
          RMColumn c[5] = {{"TSLogSize", QK_INT32, {}},
                           {"TSFixedPriority", QK_INT32, {}},
                           {"TSPinnedRegions", QK_UINT32, {}},
                           {"GSLogSize", QK_INT32, {}},
                           {"GSMaxDirSize", QK_INT32, {}}};
          c[0].value.val_int32 = info.TSLogSize;
          c[1].value.val_int32 = info.TSFixedPriority;
          c[2].value.val_uint32 = info.TSPinnedRegions;
          c[3].value.val_int32 = info.GSLogSize;
          c[4].value.val_int32 = info.GSMaxDirSize;
          upd->chgClass(2, c, 5, nullptr);
          path = writeTALMParamsFile(info, domain->getResourceHandle());
          // The file is read now, under the node's root.
          if (!path.empty()) upd->replaceFile(7, qk::path(path).c_str(), nullptr);
          // The topology tuning values are part of the machine list's input: the row, the file
          // and the list made from them are committed together.
          cls::engine().commitTopologyChange(fn, upd, nullptr, &info);
        });
      } catch (...) {
        if (!path.empty()) std::remove(qk::path(path).c_str());
        throw;
      }
      if (!path.empty()) std::remove(qk::path(path).c_str());
    } catch (...) {
      // No id has been answered yet, as failed is false, so the error is given once, to the first
      // id.
      answer(values[0].rm_attribute_id, cls::currentError());
    }
  }
  rsp->done();
  cls::engine().unlockConfig(getRmcp());
}

RMRccp* initTALMParameters(char* className, rm_object_type type, ConfigRMRmcp* rmcp) {
  return new TALMParametersRccp(className, type, rmcp);
}

}  // namespace configrm
