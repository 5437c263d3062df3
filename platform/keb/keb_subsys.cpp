// The subsystem side of the process controller: the master test, the request channel, reading,
// serving and answering one request, and the plain start. The reply output: keb_subsys_output.cpp.
#include "platform/keb/keb_subsys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/qk/codec.h"

namespace keb {

namespace {

enum : int { FORM_NONE = 0, FORM_SOCKET = 1, FORM_QUEUE = 2 };

// The request buffer: a kebreq alone, or one with the text of the subsystem's own requests.
// The first 4 bytes are the message-type word of the queue form's messages.
constexpr size_t kPlainBuffer = 160, kTextBuffer = 2000, kTypeWord = 4;

// Saves errno when built and puts it back when the scope ends. A return value such as
// sys_fault("fcntl", errno) is built before that, so the fault still carries the failing call's
// code.
struct Keep {
  int e = errno;
  ~Keep() { errno = e; }
};

SubsysFault sys_fault(const char* call, int err) {
  return SubsysFault{SubsysFault::kSystem, call, err};
}

bool privileged() { return ::geteuid() == 0 || ::getegid() == 0; }

}  // namespace

// ---- the master -----------------------------------------------------------------------------

bool is_master_process(const ProcessEntry& e) {
  return e.comm == "kebmstr" && e.uid == 0 && e.ppid == 1 && e.pgrp == e.pid && e.sid == e.pid &&
         e.tty == 0;
}

bool subsys_started_by_master() {
  Keep k;
  keb_procsinfo pi;
  if (keb_getprocs(::getppid(), pi) != 1) return false;
  return is_master_process({.comm = pi.pi_comm,
                            .uid = long(pi.pi_uid),
                            .ppid = long(pi.pi_ppid),
                            .pid = long(pi.pi_pid),
                            .pgrp = long(pi.pi_pgrp),
                            .sid = long(pi.pi_sid),
                            .tty = long(pi.pi_ttyp)});
}

// ---- the request channel --------------------------------------------------------------------

std::string SubsysFault::text() const {
  switch (kind) {
    case kNone:
      return "";
    case kPermission:
      return "neither the user nor the group is 0";
    case kFdRange:
      return "the channel cannot take descriptor 0, 1 or 2";
    case kFdTaken:
      return "the channel's descriptor is in use";
    case kSystem:
      break;
  }
  return std::string(call ? call : "?") + " failed: " + std::strerror(err);
}

// The set-up calls run this before they touch a descriptor or queue, so a failed allocation leaves
// those as they were. The new block replaces the old one, which ends any q.arg that pointed into
// it.
SubsysFault SubsysChannel::make_buffer(bool with_text) {
  len_ = with_text ? kTextBuffer : kPlainBuffer;
  buf_.reset(new (std::nothrow) unsigned char[len_ + 1]());
  if (!buf_) return sys_fault("malloc", ENOMEM);
  return {};
}

// form_ and id_ are set last, so after a failed first set-up id() is still -1 and serve_one
// returns at once.
SubsysFault SubsysChannel::take_socket(int want_fd, bool blocking, bool with_text) {
  Keep k;
  if (!privileged()) return {SubsysFault::kPermission};
  if (SubsysFault f = make_buffer(with_text)) return f;
  unsigned char addr[110];
  socklen_t len = sizeof addr;
  // The address itself is not used; the call is the test that descriptor 0 is a socket, and it
  // fails with ENOTSOCK for a file or a terminal.
  if (::getsockname(0, reinterpret_cast<sockaddr*>(addr), &len) != 0)
    return sys_fault("getsockname", errno);
  int target = want_fd < 0 ? 3 : want_fd;
  if (want_fd >= 0 && want_fd <= 2) return {SubsysFault::kFdRange};
  // F_DUPFD gives the lowest free descriptor not below target and never replaces an open one. If 5
  // is wanted but in use, the result is 6 or higher; that copy is closed and kFdTaken returned,
  // with descriptor 0 still untouched.
  int fd = ::fcntl(0, F_DUPFD, target);
  if (fd < 0) return sys_fault("fcntl", errno);
  if (want_fd >= 0 && fd != want_fd) {
    ::close(fd);
    return {SubsysFault::kFdTaken};
  }
  if (::close(0) != 0) return sys_fault("close", errno);
  // Descriptor 0 reads nothing from here on, so that no file or socket opened later takes it.
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return sys_fault("open", errno);
  if (null != 0) ::close(null);
  if (!blocking) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return sys_fault("fcntl", errno);
  }
  // The copy made by F_DUPFD starts without close-on-exec, so the flag has to be set here or
  // programs the subsystem runs would inherit the channel.
  int fdf = ::fcntl(fd, F_GETFD);
  if (fdf < 0 || ::fcntl(fd, F_SETFD, fdf | FD_CLOEXEC) != 0) return sys_fault("fcntl", errno);
  form_ = FORM_SOCKET;
  id_ = fd;
  return {};
}

SubsysFault SubsysChannel::open_queue(key_t key, long mtype, bool with_text) {
  Keep k;
  if (!privileged()) return {SubsysFault::kPermission};
  if (SubsysFault f = make_buffer(with_text)) return f;
  int q = ::msgget(key, 0660);
  if (q < 0) return sys_fault("msgget", errno);
  form_ = FORM_QUEUE;
  id_ = q;
  mtype_ = mtype;
  return {};
}

SubsysFault SubsysChannel::use_socket(int fd, bool with_text) {
  if (SubsysFault f = make_buffer(with_text)) return f;
  form_ = FORM_SOCKET;
  id_ = fd;
  return {};
}

// q.arg points into the channel's buffer, which the next call clears and refills. A handler that
// needs the text later must copy it, and must not call serve_one on the same channel while still
// using it.
void SubsysChannel::serve_one(const SubsysHandlers& h) {
  Keep k;
  if (!buf_ || id_ < 0) return;
  unsigned char* pkt = buf_.get() + kTypeWord;
  ssize_t n = -1;
  std::memset(buf_.get(), 0, len_ + 1);
  if (form_ == FORM_SOCKET) {
    unsigned char from[110];
    socklen_t fl = sizeof from;
    n = ::recvfrom(id_, pkt, len_ - kTypeWord, 0, reinterpret_cast<sockaddr*>(from), &fl);
  } else if (form_ == FORM_QUEUE) {
    // A queue message begins with the kernel's message-type word (a long here); the packet
    // text follows it.
    std::vector<unsigned char> m(sizeof(long) + len_);
    // msgrcv does not count the type word in its result, so n is the packet length in both forms.
    // MSG_NOERROR cuts a longer message, which would otherwise fail with E2BIG and stay in the
    // queue.
    n = ::msgrcv(id_, m.data(), len_ - kTypeWord, mtype_, IPC_NOWAIT | MSG_NOERROR);
    if (n > 0) std::memcpy(pkt, m.data() + sizeof(long), size_t(n));
  }
  // KQ_SIZE is cast to a signed type so that the -1 of a failed or empty read counts as too short;
  // in an unsigned comparison it would be a huge length.
  if (n < ssize_t(KQ_SIZE)) return;
  SubsysRequest q;
  q.reply = kebrrqs(pkt);
  q.objtype = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_OBJECT));
  q.action = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_ACTION));
  q.parm1 = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_PARM1));
  q.parm2 = int16_t(qk::get_h16(pkt + HDR_SIZE + SQ_PARM2));
  std::memcpy(q.objname, pkt + HDR_SIZE + SQ_OBJNAME, SQ_OBJNAME_LEN - 1);
  q.objname[SQ_OBJNAME_LEN - 1] = '\0';
  if (n > ssize_t(KQ_SIZE)) {
    q.arg = reinterpret_cast<char*>(pkt + KQ_SIZE);
    // With text, at most 1996 bytes are read at offset 4, so the closing NUL falls at index 2000
    // at the latest, the last of the 2001 bytes allocated.
    q.arglen = int(n - ssize_t(KQ_SIZE));
    q.arg[q.arglen] = '\0';  // the buffer has one byte beyond its usable length
  }
  subsys_serve(q, h);
}

// ---- serving and answering ------------------------------------------------------------------

int subsys_final_reply(const SubsysRequest& q, int16_t code, int16_t objtype, const char* msg) {
  // CONT_END marks the last reply to the request, so the handler's own output must have gone out
  // before. Only the message bytes present are sent: a 10-byte text gives KR_MIN_SIZE + 10.
  Keep k;
  uint8_t rec[KR_SIZE] = {};
  SvrReply sv;
  sv.rtncode = code;
  sv.objtype = objtype;
  sv.objname = q.objname;
  sv.rtnmsg = msg ? msg : "";
  put_svrreply(rec + HDR_SIZE, sv);
  int len = int(KR_MIN_SIZE +
                (sv.rtnmsg.size() < SV_RTNMSG_LEN - 1 ? sv.rtnmsg.size() : SV_RTNMSG_LEN - 1));
  return kebsrpy(q.reply, rec, len, CONT_END);
}

namespace {

// Runs one handler with the output open; replies 0, or -1 with the collected error text.
template <class F>
void run(const SubsysRequest& q, bool with_status, F f) {
  // Closing sends the pending output, so it has to come before the final reply. err stays valid
  // until the next close, long enough to be sent as the message.
  subsys_output_open(*q.reply, with_status);
  f();
  const char* err = subsys_output_close();
  subsys_final_reply(q, err ? -1 : 0, OBJ_SUBSYS, err);
}

}  // namespace

void subsys_serve(const SubsysRequest& q, const SubsysHandlers& h) {
  Keep k;
  switch (q.action) {
    case R_START:
      subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
      break;
    case R_STOP: {
      if (q.objtype != OBJ_SUBSYS) {
        subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
        break;
      }
      if (q.parm1 != STOP_NORMAL && q.parm1 != STOP_FORCED) {
        subsys_final_reply(q, KEB_E_BAD_PARAMETER, q.objtype, nullptr);
        break;
      }
      // Answered first because std::exit does not come back and the handler may not either. The
      // result is not tested, so the stop goes ahead even when the reply could not be sent.
      subsys_final_reply(q, 0, OBJ_SUBSYS, nullptr);
      void (*stop)() = q.parm1 == STOP_NORMAL ? h.normal_stop : h.forced_stop;
      if (stop)
        stop();
      else
        std::exit(0);
      break;
    }
    case R_STATUS:
      if (q.objtype == OBJ_SUBSYS && q.parm1 == 1 && h.long_status)
        run(q, true, [&] { h.long_status(); });
      else
        subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
      break;
    case R_TRACE:
      // parm2 selects on (1) or off (0), and another value is a bad parameter. parm1 matters only
      // for on: 1 gives trace_on(1), any other value trace_on(0).
      if (q.objtype != OBJ_SUBSYS) {
        subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
      } else if (q.parm2 == 1) {
        if (h.trace_on)
          run(q, false, [&] { h.trace_on(q.parm1 == 1 ? 1 : 0); });
        else
          subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
      } else if (q.parm2 == 0) {
        if (h.trace_off)
          run(q, false, [&] { h.trace_off(); });
        else
          subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
      } else {
        subsys_final_reply(q, KEB_E_BAD_PARAMETER, q.objtype, nullptr);
      }
      break;
    case R_REFRESH:
      if (q.objtype == OBJ_SUBSYS && h.refresh)
        run(q, false, [&] { h.refresh(); });
      else
        subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
      break;
    default:
      if (q.action >= R_OWN) {
        if (q.objtype != OBJ_SUBSYS || !h.other) {
          subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, q.objtype, nullptr);
          break;
        }
        subsys_output_open(*q.reply, false);
        int rc = h.other(q.action, q.parm1, q.parm2, q.arg, q.arglen);
        // Closed before rc is looked at, so the streams are closed on both paths. With a non-zero
        // rc the error text is dropped, but informational lines the handler wrote have been sent
        // by then.
        const char* err = subsys_output_close();
        if (rc != 0)
          subsys_final_reply(q, KEB_E_SUBSYS_NOT_SUPPORTED, OBJ_SUBSYS, nullptr);
        else
          subsys_final_reply(q, err ? -1 : 0, OBJ_SUBSYS, err);
      } else {
        subsys_final_reply(q, KEB_E_BAD_PARAMETER, q.objtype, nullptr);
      }
      break;
  }
}

// ---- a plain start --------------------------------------------------------------------------

int subsys_start(SubsysChannel& channel, void (*term)(int), bool with_text, SubsysFault* fault) {
  // Ignored signals stay ignored across exec, so programs the subsystem starts inherit this unless
  // they set the signals themselves.
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(s, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = term ? term : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  // Fails where the process leads its group already (the master makes each subsystem one).
  ::setsid();
  (void)::chdir("/");
  ::umask(0);
  if (!subsys_started_by_master()) return 0;
  SubsysFault f = channel.take_socket(-1, false, with_text);
  if (!f) return 1;
  if (fault) *fault = f;
  return -1;
}

}  // namespace keb
