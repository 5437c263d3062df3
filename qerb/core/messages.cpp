// The message tables of "qerb.cat", one per set, generated from platform/qerb/qerb.msg.
#include <string>

#include "platform/cu/cu_msg.h"
#include "platform/qerb/qerb_msgtbl.h"
#include "qerb/core/msg.h"

namespace qerb {

const cu_msgtbl_t* message_table(int set) {
  switch (set) {
    case 1:
      return &cu_msgset_qerb_lib;
    case kSetInit:
      return &cu_msgset_qbinit_cmd;
    case kSetTestStk:
      return &cu_msgset_qbteststk_cmd;
    case kSetLogErr:
      return &cu_msgset_qblogerr_cmd;
    case kSetDispFid:
      return &cu_msgset_qbdispfid_cmd;
    case kSetStkRpt:
      return &cu_msgset_qbstkrpt_cmd;
    case kSetDecode:
      return &cu_msgset_qbdecode_cmd;
    case kSetPushStk:
      return &cu_msgset_qbpushstk_cmd;
    case kSetReport:
      return &cu_msgset_qbreport_cmd;
    case kSetCheck:
      return &cu_msgset_qbcheck_cmd;
    case kSetClear:
      return &cu_msgset_qbclear_cmd;
    default:
      return nullptr;
  }
}

const char* default_message(int set, int number) {
  const cu_msgtbl_t* t = message_table(set);
  if (t == nullptr || number < 1 || unsigned(number) >= t->count) return nullptr;
  // Numbers the source leaves out hold the reserved text: the set has no such message.
  if (std::string(t->texts[number]) == "Reserved: DO NOT USE!") return nullptr;
  return t->texts[number];
}

std::string bad_message_text(int set) {
  const cu_msgtbl_t* t = message_table(set);
  return t ? t->badid : "Bad message id for message set qerb";
}

}  // namespace qerb
