/*
 * Holds the single definitions behind the header's two extern declarations.
 */
#include "rm/dms/common/kvor_trace.h"

namespace KVOR_COMMON {

bool TRACE_ENABLED = false;
const char* TRACE_COMP_ID = "_KVC";

}  // namespace KVOR_COMMON
