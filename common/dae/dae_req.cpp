// Reading one process-controller request from the channel and answering it.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/dae/dae_internal.h"
#include "common/qk/codec.h"

#define DAE_VERSION "1.2"

namespace {

using namespace keb;

struct Req {
  int16_t objtype, action, parm1, parm2;
  char objname[30];
};

void final_reply(ReplyHandle* h, const Req& q, int16_t code, int16_t objtype, const char* msg) {
  uint8_t rec[KR_SIZE] = {};
  SvrReply sv;
  sv.rtncode = code;
  sv.objtype = objtype;
  sv.objname = q.objname;
  sv.rtnmsg = msg ? msg : "";
  put_svrreply(rec + HDR_SIZE, sv);
  int len = int(KR_MIN_SIZE +
                (sv.rtnmsg.size() < SV_RTNMSG_LEN - 1 ? sv.rtnmsg.size() : SV_RTNMSG_LEN - 1));
  kebsrpy(h, rec, len, CONT_END);
}

// Runs one handler with the output open; replies 0, or -1 with the collected error text.
template <class F>
void run(ReplyHandle* h, const Req& q, bool with_status, F f) {
  dae_output_open__INTERNAL__(h, with_status);
  f();
  const char* err = nullptr;
  dae_output_close__INTERNAL__(&err);
  final_reply(h, q, err ? -1 : 0, OBJ_SUBSYS, err);
}

}  // namespace

void dae_KEB_req(void) {
  int saved = errno;
  dae_detail_init__INTERNAL__(nullptr, "dae_KEB_req");
  auto& p = dae_prof__INTERNAL__;
  if (!dae_process_is_the_daemon() || !KEB_reqbuf || KEB_d < 0) {
    errno = saved;
    return;
  }
  unsigned char* pkt = KEB_reqbuf + 4;
  ssize_t n = -1;
  std::memset(KEB_reqbuf, 0, KEB_reqbuf_len + 1);
  if (p.form == DAE_KEB_SOCK) {
    unsigned char from[110];
    socklen_t fl = sizeof from;
    n = ::recvfrom(KEB_d, pkt, KEB_reqbuf_len - 4, 0, reinterpret_cast<sockaddr*>(from), &fl);
  } else if (p.form == DAE_KEB_MSQ) {
    // A queue message begins with the kernel's message-type word (a long here); the packet
    // text follows it.
    std::vector<unsigned char> m(sizeof(long) + KEB_reqbuf_len);
    n = ::msgrcv(KEB_d, m.data(), KEB_reqbuf_len - 4, p.msq_type, IPC_NOWAIT | MSG_NOERROR);
    if (n > 0) std::memcpy(pkt, m.data() + sizeof(long), size_t(n));
  }
  if (n < ssize_t(KQ_SIZE)) {
    errno = saved;
    return;
  }
  ReplyHandle* h = kebrrqs(pkt);
  Req q;
  q.objtype = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_OBJECT));
  q.action = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_ACTION));
  q.parm1 = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_PARM1));
  q.parm2 = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_PARM2));
  std::memcpy(q.objname, pkt + HDR_SIZE + SQ_OBJNAME, 29);
  q.objname[29] = '\0';
  char* arg = nullptr;
  int arglen = 0;
  if (n > ssize_t(KQ_SIZE)) {
    arg = reinterpret_cast<char*>(pkt + KQ_SIZE);
    arglen = int(n - ssize_t(KQ_SIZE));
    arg[arglen] = '\0';  // the buffer has one byte beyond its usable length
  }
  const dae_KEB_handlers_t& hd = p.h;
  switch (q.action) {
    case R_START:
      final_reply(h, q, -9129, q.objtype, nullptr);
      break;
    case R_STOP: {
      if (q.objtype != OBJ_SUBSYS) {
        final_reply(h, q, -9129, q.objtype, nullptr);
        break;
      }
      if (q.parm1 != STOP_NORMAL && q.parm1 != STOP_FORCED) {
        final_reply(h, q, -9087, q.objtype, nullptr);
        break;
      }
      final_reply(h, q, 0, OBJ_SUBSYS, nullptr);
      dae_handler_t stop = q.parm1 == STOP_NORMAL ? hd.normal_stop : hd.forced_stop;
      if (stop)
        stop();
      else
        std::exit(0);
      break;
    }
    case R_STATUS:
      if (q.objtype == OBJ_SUBSYS && q.parm1 == 1 && hd.long_status)
        run(h, q, true, [&] { hd.long_status(); });
      else
        final_reply(h, q, -9129, q.objtype, nullptr);
      break;
    case R_TRACE:
      if (q.objtype != OBJ_SUBSYS) {
        final_reply(h, q, -9129, q.objtype, nullptr);
      } else if (q.parm2 == 1) {
        if (hd.trace_on)
          run(h, q, false, [&] { hd.trace_on(q.parm1 == 1 ? 1 : 0); });
        else
          final_reply(h, q, -9129, q.objtype, nullptr);
      } else if (q.parm2 == 0) {
        if (hd.trace_off)
          run(h, q, false, [&] { hd.trace_off(); });
        else
          final_reply(h, q, -9129, q.objtype, nullptr);
      } else {
        final_reply(h, q, -9087, q.objtype, nullptr);
      }
      break;
    case R_REFRESH:
      if (q.objtype == OBJ_SUBSYS && hd.refresh)
        run(h, q, false, [&] { hd.refresh(); });
      else
        final_reply(h, q, -9129, q.objtype, nullptr);
      break;
    default:
      if (q.action >= R_OWN) {
        if (q.objtype != OBJ_SUBSYS || !hd.other) {
          final_reply(h, q, -9129, q.objtype, nullptr);
          break;
        }
        dae_output_open__INTERNAL__(h, false);
        int rc = hd.other(q.action, q.parm1, q.parm2, arg, arglen);
        const char* err = nullptr;
        dae_output_close__INTERNAL__(&err);
        if (rc != 0)
          final_reply(h, q, -9129, OBJ_SUBSYS, nullptr);
        else
          final_reply(h, q, err ? -1 : 0, OBJ_SUBSYS, err);
      } else {
        final_reply(h, q, -9087, q.objtype, nullptr);
      }
      break;
  }
  errno = saved;
}
