/*
 * Maps each QERB result code to its name for messages and traces.
 */
#include "platform/qerb/rc.h"

namespace qerb {

// The names are string literals, so the pointer stays valid for the whole run and the caller must
// not free it. Two codes given the same value would stop the switch from compiling, but a new code
// without a case here compiles and comes out as "QERB_UNKNOWN".
const char* rc_name(int rc) {
  switch (rc) {
    case QERB_SUCCESS:
      return "QERB_SUCCESS";
    case QERB_FAILURE:
      return "QERB_FAILURE";
    case QERB_INV_PARAM1:
      return "QERB_INV_PARAM1";
    // The digit in a parameter code's name is one less than the size of its value: -3 is
    // QERB_INV_PARAM2 and -10 is QERB_INV_PARAM9.
    case QERB_INV_PARAM2:
      return "QERB_INV_PARAM2";
    case QERB_INV_PARAM3:
      return "QERB_INV_PARAM3";
    case QERB_INV_PARAM4:
      return "QERB_INV_PARAM4";
    case QERB_INV_PARAM5:
      return "QERB_INV_PARAM5";
    case QERB_INV_PARAM6:
      return "QERB_INV_PARAM6";
    case QERB_INV_PARAM7:
      return "QERB_INV_PARAM7";
    case QERB_INV_PARAM8:
      return "QERB_INV_PARAM8";
    case QERB_INV_PARAM9:
      return "QERB_INV_PARAM9";
    case QERB_INV_PARAMCOMBO:
      return "QERB_INV_PARAMCOMBO";
    case QERB_DIR_ACCESS:
      return "QERB_DIR_ACCESS";
    case QERB_DIR_MISSING:
      return "QERB_DIR_MISSING";
    case QERB_STALE_FILE:
      return "QERB_STALE_FILE";
    case QERB_READ_ONLY:
      return "QERB_READ_ONLY";
    case QERB_NOT_DIR:
      return "QERB_NOT_DIR";
    case QERB_NO_SPACE:
      return "QERB_NO_SPACE";
    case QERB_NO_MEMORY:
      return "QERB_NO_MEMORY";
    case QERB_FILE_LIMIT:
      return "QERB_FILE_LIMIT";
    case QERB_LINK_LOOP:
      return "QERB_LINK_LOOP";
    case QERB_NAME_TOO_LONG:
      return "QERB_NAME_TOO_LONG";
    case QERB_IS_DIR:
      return "QERB_IS_DIR";
    case QERB_FILE_MISSING:
      return "QERB_FILE_MISSING";
    case QERB_FILE_ACCESS:
      return "QERB_FILE_ACCESS";
    case QERB_FILE_CORRUPT:
      return "QERB_FILE_CORRUPT";
    case QERB_FILE_EXIST:
      return "QERB_FILE_EXIST";
    case QERB_LOCK:
      return "QERB_LOCK";
    case QERB_UNLOCK:
      return "QERB_UNLOCK";
    case QERB_IO_ERROR:
      return "QERB_IO_ERROR";
    case QERB_INV_ENV:
      return "QERB_INV_ENV";
    case QERB_INV_STACKNAME:
      return "QERB_INV_STACKNAME";
    case QERB_INV_RECLEN:
      return "QERB_INV_RECLEN";
    case QERB_INV_RECVERSN:
      return "QERB_INV_RECVERSN";
    case QERB_REC_CORRUPT:
      return "QERB_REC_CORRUPT";
    case QERB_INV_FID:
      return "QERB_INV_FID";
    case QERB_REMOTE_FID:
      return "QERB_REMOTE_FID";
    case QERB_UNSUPPORTED:
      return "QERB_UNSUPPORTED";
    // Catches positive values and the gaps in the numbering, such as -12 and -38 to -98, so the
    // result is never null.
    default:
      return "QERB_UNKNOWN";
  }
}

}  // namespace qerb
