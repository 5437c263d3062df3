// Result codes of every QERB routine: 0 success, negative failures. The commands turn them
// into messages and exit codes; the debug trace names them ("Returning QERB_FAILURE(-1)").
#pragma once

namespace qerb {

constexpr int QERB_SUCCESS = 0;
constexpr int QERB_FAILURE = -1;  // unexpected failure, or not found in search routines
constexpr int QERB_INV_PARAM1 = -2;
constexpr int QERB_INV_PARAM2 = -3;  // also: an identifier that is empty or not 42 long
constexpr int QERB_INV_PARAM3 = -4;
constexpr int QERB_INV_PARAM4 = -5;
constexpr int QERB_INV_PARAM5 = -6;
constexpr int QERB_INV_PARAM6 = -7;
constexpr int QERB_INV_PARAM7 = -8;
constexpr int QERB_INV_PARAM8 = -9;
constexpr int QERB_INV_PARAM9 = -10;
constexpr int QERB_INV_PARAMCOMBO = -11;
constexpr int QERB_DIR_ACCESS = -13;
constexpr int QERB_DIR_MISSING = -14;
constexpr int QERB_STALE_FILE = -15;
constexpr int QERB_READ_ONLY = -16;
constexpr int QERB_NOT_DIR = -17;
constexpr int QERB_NO_SPACE = -18;
constexpr int QERB_NO_MEMORY = -19;
constexpr int QERB_FILE_LIMIT = -20;
constexpr int QERB_LINK_LOOP = -21;
constexpr int QERB_NAME_TOO_LONG = -22;
constexpr int QERB_IS_DIR = -23;
constexpr int QERB_FILE_MISSING = -24;
constexpr int QERB_FILE_ACCESS = -25;
constexpr int QERB_FILE_CORRUPT = -26;
constexpr int QERB_FILE_EXIST = -27;
constexpr int QERB_LOCK = -28;
constexpr int QERB_UNLOCK = -29;
constexpr int QERB_IO_ERROR = -30;
constexpr int QERB_INV_ENV = -31;
constexpr int QERB_INV_STACKNAME = -32;
constexpr int QERB_INV_RECLEN = -33;
constexpr int QERB_INV_RECVERSN = -34;
constexpr int QERB_REC_CORRUPT = -35;
constexpr int QERB_INV_FID = -36;
constexpr int QERB_REMOTE_FID = -37;
constexpr int QERB_UNSUPPORTED = -99;

// The code's name ("QERB_FILE_CORRUPT"), or "QERB_UNKNOWN" for a value not in the table.
const char* rc_name(int rc);

// True for the argument codes QERB_INV_PARAM2 .. QERB_INV_PARAMCOMBO (the range several
// callers fold into QERB_FAILURE).
inline bool is_param_error(int rc) { return rc <= QERB_INV_PARAM2 && rc >= QERB_INV_PARAMCOMBO; }

}  // namespace qerb
