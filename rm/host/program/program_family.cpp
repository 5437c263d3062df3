#include "rm/host/program/program_family.h"

#include "platform/rmf/core/rm_error.h"
#include "rm/host/program/program_trace.h"

namespace hr_msg {

void refuseSets(talm_rmf::RMAttributeIdResponse* response,
                const talm_rmf::rm_attribute_value* values, unsigned n,
                const talm_rmf::RMPersAttrDefs* rows, unsigned rowCount, int tracePoint) {
  uint64_t met = 0;
  for (unsigned i = 0; i < n; i++) {
    int id = values[i].rm_attribute_id;
    hr_trace::info(uint32_t(tracePoint), id);
    cu_error_t* e;
    if (id < 0 || unsigned(id) >= rowCount || id >= 64)
      e = pkg(talm_rmf::RM_ERR_BAD_ATTR, kBadAttrId);
    else if (met & (1ull << id))
      e = pkg(talm_rmf::RM_ERR_TWICE, kTwice, rows[id].name);
    else
      e = pkg(talm_rmf::RM_ERR_READ_ONLY, kReadOnly, rows[id].name);
    if (id >= 0 && unsigned(id) < rowCount && id < 64) met |= 1ull << id;
    response->addResult(id, e);
    cu_rel_error_1(e);
  }
  response->done();
}

cu_error_t* hostFamilyError(uint32_t id, const char* attrName, void*) {
  int msg;
  switch (id) {
    case talm_rmf::RM_ERR_BAD_ATTR:
    case talm_rmf::RM_ERR_VARIETY:
      msg = kBadAttrId;
      break;
    case talm_rmf::RM_ERR_TWICE:
      msg = kTwice;
      break;
    case talm_rmf::RM_ERR_READ_ONLY:
      msg = kReadOnly;
      break;
    case talm_rmf::RM_ERR_BAD_TYPE:
      msg = kWrongType;
      break;
    case talm_rmf::RM_ERR_BAD_HANDLE:
      msg = kNoSuchHandle;
      break;
    default: {
      cu_error_t* e = nullptr;
      talm_rmf::RMPkgCommonError(id, nullptr, "hostFamilyError", __LINE__, __FILE__, &e);
      return e;
    }
  }
  return pkg(id, msg, attrName);
}

namespace {
// Failed calls of the host classes' own code leave as the framework's exception.
[[noreturn]] void throwOperError(const char* function, const char* failingCall, int errorNumber) {
  throw talm_rmf::RMOperError(function, 0, nullptr, failingCall, errorNumber);
}
const bool kOperErrorSet = (hr_trace::setOperErrorThrower(throwOperError), true);
}  // namespace

}  // namespace hr_msg
