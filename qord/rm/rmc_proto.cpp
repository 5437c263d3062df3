// Parsing of a manager's streams and the two code tables through which every notification and
// response reaches its handler.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/engine/engine.h"
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_handlers.h"
#include "qord/rm/rmc_shm.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.0";

namespace {

typedef int (*rmc_handler_t)(rsrc_mgr_ctrl* rm, const rmp::Msg& m);
struct code_row {
  uint16_t code;
  rmc_handler_t handler;
};

// Notifications, by the low 12 bits of the code.
const code_row not_proc_funcs[] = {
    {0xffff, nullptr},
    {0x2001, nullptr},  // the announcement is read only on the server socket
    {0x2002, qornot_shmseg_id},
    {0x2003, qornot_rsrcs_undef},
    {0x2004, qornot_pattr_mod},
    {0x2005, qornot_dattr_mod},
    {0x2006, nullptr},
    {0x2007, nullptr},
    {0x2008, qornot_match_set_change},
    {0x2009, qornot_shmseg_exhausted},
    {0x200a, qornot_rsrc_moved},
};
static_assert(sizeof not_proc_funcs / sizeof not_proc_funcs[0] == 11);

// Responses, by the low 12 bits of the code.
const code_row rsp_proc_funcs[] = {
    {0x4000, nullptr},
    {0x4001, qorrsp_validate_hndls},
    {0x4002, qorrsp_bind_rccp},
    {0x4003, nullptr},
    {0x4004, nullptr},
    {0x4005, nullptr},
    {0x4006, qorrsp_enum_rsrc},
    {0x4007, qorrsp_enum_rsrc},
    {0x4008, nullptr},
    {0x4009, nullptr},
    {0x400a, nullptr},
    {0x400b, qorrsp_bind_rcp},
    {0x400c, qorrsp_unbind_rcp},
    {0x400d, qorrsp_define_rsrc},
    {0x400e, qorrsp_undefine_rsrc},
    {0x400f, qorrsp_refresh_cfg},
    {0x4010, nullptr},
    {0x4011, qorrsp_invoke_action},
    {0x4012, nullptr},
    {0x4013, qorrsp_get_attr},
    {0x4014, qorrsp_set_attr},
    {0x4015, qorrsp_online},
    {0x4016, qorrsp_offline},
    {0x4017, qorrsp_reset},
    {0x4018, nullptr},
    {0x4019, nullptr},
    {0x401a, nullptr},
    {0x401b, nullptr},
    {0x401c, nullptr},
    {0x401d, nullptr},
    {0x401e, qorrsp_enable_pattr_not},
    {0x401f, qorrsp_disable_pattr_not},
    {0x4020, qorrsp_start_monitor},
    {0x4021, qorrsp_stop_monitor},
    {0x4022, nullptr},
    {0x4023, qorrsp_start_monitor_match},
    {0x4024, qorrsp_stop_monitor_match},
};
static_assert(sizeof rsp_proc_funcs / sizeof rsp_proc_funcs[0] == 37);

int dispatch(const code_row* table, size_t rows, uint16_t kind_bit, int refusal, rsrc_mgr_ctrl* rm,
             const uint8_t* msg, uint32_t len) {
  rmp::Msg m(msg, len);
  uint16_t code = m.code();
  if (!(code & kind_bit)) return refusal;
  size_t i = code & rmp::kCodeRowMask;
  // A code outside the table, or a row of another code or without a handler, is refused like
  // a code without its kind bit.
  if (i >= rows || table[i].code != code || table[i].handler == nullptr) return refusal;
  return table[i].handler(rm, m);
}

// The whole stream as read, for the record of a malformed one. Returns the installed path or
// "" when the file could not be made.
std::string dump_stream(const uint8_t* s, uint32_t len) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char name[96];
  std::snprintf(name, sizeof name, "/var/qk/IW/log/vk/rmpe.%ld.%06ld", long(tv.tv_sec),
                long(tv.tv_usec));
  std::string path = qk::path(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
  if (fd < 0) return "";
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, s + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  return name;
}

}  // namespace

int qor_process_notify(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len) {
  return dispatch(not_proc_funcs, sizeof not_proc_funcs / sizeof not_proc_funcs[0],
                  rmp::kCodeManagerNtf, RC_BAD_NOTIFY, rm, msg, len);
}

int qor_process_response(rsrc_mgr_ctrl* rm, const uint8_t* msg, uint32_t len) {
  return dispatch(rsp_proc_funcs, sizeof rsp_proc_funcs / sizeof rsp_proc_funcs[0],
                  rmp::kCodeCommand, RC_BAD_RESPONSE, rm, msg, len);
}

int parse_rsp_msg(rsrc_mgr_ctrl* rm, const uint8_t* s, uint32_t len) {
  rmp::StreamHead h{};
  h.total = len;
  h.count = len >= rmp::kStrmHdrSize ? qk::get_h32(s + rmp::kStrmCount) : 0;
  int rc = len >= rmp::kStrmHdrSize && qk::get_h32(s) == len ? 0 : rmp::kStreamOffset;
  uint32_t index = 0;
  for (; rc == 0 && index < h.count; ++index) {
    rmp::Msg m;
    rc = rmp::stream_message(s, h, index, rmp::kFromManager, m);
    if (rc != 0) break;
    if (m.kind() == rmp::kKindNotify)
      rc = qor_process_notify(rm, m.data(), m.size());
    else
      rc = qor_process_response(rm, m.data(), m.size());
    if (rc != 0) break;
  }
  if (rc > 0) {
    std::string dump = dump_stream(s, len);
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_214, rm->rm_name, int(index), rc,
            dump.empty() ? "(none)" : dump.c_str());
  } else if (rc < 0) {
    QTRC(TRC_RMCTRL, "rmc: stream of %s asks %d\n", rm->rm_name, rc);
  }
  // The messages may have produced client responses.
  engine_complete_responses();
  return rc;
}
