// The resource control point of one peer domain.
#include <cerrno>

#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/configrm.h"

namespace configrm {

using namespace talm_rmf;

// Null text is stored as empty, and a missing version gives the number 0, which sorts below the
// threshold in prepNewTALMVerLcl.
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
  // setOpState publishes only on a change, so the starting values have to be published here.
  qk_value_t v{};
  v.val_uint32 = opState_;
  setDynamicValue(pd::kOpState, QK_UINT32, v);
  v.val_uint32 = configChanged_;
  setDynamicValue(pd::kConfigChanged, QK_UINT32, v);
  v.val_uint32 = opQuorumState_;
  setDynamicValue(pd::kOpQuorumState, QK_UINT32, v);
}

PeerDomainRcp::~PeerDomainRcp() {
  // Cleared only when it points at this object, so destroying another domain leaves the current
  // one in place and no dangling pointer remains.
  if (pCurrentDomain == this) pCurrentDomain = nullptr;
}

void PeerDomainRcp::setOpState(unsigned state) {
  if (state == opState_) return;
  opState_ = state;
  qk_value_t v{};
  v.val_uint32 = state;
  // The report below passes just the attribute id, so the new value must be set first.
  setDynamicValue(pd::kOpState, QK_UINT32, v);
  int id = pd::kOpState;
  reportDynAttributeValues(&id, 1, nullptr);
}

std::string PeerDomainRcp::domainId() const { return domainIdOf(getResourceHandle()); }

}  // namespace configrm
