// Request answers that the host manager's classes share on the framework: the family's error
// packages with the host manager's messages, and the refusal of set requests on classes whose
// attributes are all read-only.
#pragma once

#include "platform/rmf/core/rm_response.h"
#include "rm/host/program/program_attrs.h"

namespace hr_msg {

// Answers a set request on a class whose attributes (rows) are all read-only: each value gets
// 0x18000 (id not valid), 0x18004 (given twice) or 0x10005 (read-only), trace point
// `tracePoint` with its id; then done. Nothing is written.
void refuseSets(talm_rmf::RMAttributeIdResponse* response,
                const talm_rmf::rm_attribute_value* values, unsigned n,
                const talm_rmf::RMPersAttrDefs* rows, unsigned rowCount, int tracePoint);

// The family's error packages with the host manager's messages (an RMErrorMaker).
cu_error_t* hostFamilyError(uint32_t id, const char* attrName, void* ctx);

}  // namespace hr_msg
