/*
 * Converts a status, message number and typed arguments into one cu error package, then hands the
 * status back so callers can report and return in a single statement.
 */
#include "security/has/has_error.h"

#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "security/has/qkhas_msgtbl.h"

namespace sec_err {

qk_int32_t set(qk_int32_t code, int msg, std::initializer_list<Arg> args) {
  cu_error_arg_t a[8] = {};
  unsigned n = 0;
  for (const Arg& x : args) {
    // The array holds eight entries, so a ninth argument and later ones are dropped; n counts the
    // filled slots.
    if (n == 8) break;
    if (x.text) {
      a[n].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      a[n].cu_arg_value.cu_arg_char_str = const_cast<char*>(x.s);
    } else {
      a[n].cu_arg_type = CU_ERROR_ARG_INT;
      a[n].cu_arg_value.cu_arg_int = int(x.i);
    }
    ++n;
  }
  cu_aset_error_1(code, nullptr, SEC_HAS_CATALOG, SEC_HAS_SET, msg,
                  cu_msgtbl_default_1(&cu_msgset_qkhas_msg, msg), a, n);
  return code;
}

}  // namespace sec_err
