// Error packages of the registry library.
#include <cstdarg>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/sr/qk_sr_msgtbl.h"
#include "platform/sr/sr_internal.h"

namespace sr {

void set_error(int code, int msg, ...) {
  va_list ap;
  va_start(ap, msg);
  cu_tbl_vset_error_1(code, nullptr, &cu_msgset_sr_set, msg, ap);
  va_end(ap);
}

void ok() { cu_clear_error_1(); }

}  // namespace sr
