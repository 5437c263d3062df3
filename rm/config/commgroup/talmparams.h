// ZOV.TALMParameters: the five tuning values of topology and group services of the current
// domain, kept as class attributes (the class has no resources), and the domain's tuning file.
#pragma once

#include <string>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_table.h"
#include "rm/config/kit/cls_kit.h"

namespace configrm {

struct TALMParamsInfo {
  int32_t TSLogSize;
  int32_t TSFixedPriority;
  uint32_t TSPinnedRegions;  // bits 1 TEXT, 2 DATA, 4 STACK
  int32_t GSLogSize;
  int32_t GSMaxDirSize;
};

namespace tp {
enum : int {
  kVariety = 0,
  kTSLogSize,
  kTSFixedPriority,
  kTSPinnedRegions,
  kGSLogSize,
  kGSMaxDirSize,
  kPersClassCount
};
extern const talm_rmf::RMPersAttrDefs persClassAttrs[kPersClassCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[1];
extern const talm_rmf::RMClassDef talmParametersClassDef;
}  // namespace tp

// The five lines of the tuning file for `info`.
std::string formatTALMParamsFile(const TALMParamsInfo& info);
// Writes "/var/qk/<domain id>/cfg/talmparams.new" (the id from the handle); its installed path,
// or "" when it could not be written (the change then goes on without a new file).
std::string writeTALMParamsFile(const TALMParamsInfo& info, const qk_resource_handle_t* domain);

class TALMParametersRccp : public cls::ClassRccp {
 public:
  // With a current domain: the class table, created or opened in the manager's tree. Throws.
  TALMParametersRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~TALMParametersRccp() override;

  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  void refreshConfig(talm_rmf::RMSimpleResponse* rsp) override { rsp->respond(nullptr); }
  // Answers at once, with no error.
  virtual void coordinatorElected(talm_rmf::RMSimpleResponse* rsp) { rsp->respond(nullptr); }
  // Under the configuration write lock, all or nothing: 2632-012 / 2632-072 for the first id;
  // per value 0x10006, 2632-002, 0x10005, 0x10014, 0x18026 after an earlier failure, 2632-030 for
  // TSPinnedRegions above 7. Values that pass go to the domain with the rebuilt topology and the
  // new tuning file.
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;

  // The five values from row 0 of the class table of `tree`. Throws as the table does.
  static void getTALMParamsInfo(TALMParamsInfo* info, talm_rmf::RMTree* tree);
};

extern TALMParametersRccp* pTALMParametersRccp;

}  // namespace configrm
