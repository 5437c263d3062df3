// Resource-manager control: locks, start, announcements, connect and retry, reading and
// writing, reaping, clean-up.
#include "qord/rm/rmc.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/dae/dae.h"
#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/rm/rmc_handlers.h"
#include "qord/rm/rmc_shm.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

// Descriptors above this are refused (the loop's tables hold 256 rows).
constexpr int kMaxRmFd = 254;
// Trace kind of manager streams in the message trace.
constexpr uint32_t kTraceKindRm = 10;

void log_call(const char* call, int err) {
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_202, call, err, std::strerror(err));
}

bool set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool fill_addr(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The uid of the process at the other end of a Unix socket, or -1.
long peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return long(cred.uid);
}

// The lock and socket directories must be root's and not writable by others: whoever could
// write there could pose as a manager or fake its lock.
void secure_dir(const char* installed) {
  std::string d = qk::path(installed);
  struct stat st {};
  if (lstat(d.c_str(), &st) != 0) {
    if (qk::make_dirs(d, 0755) != 0 || lstat(d.c_str(), &st) != 0) {
      int e = errno;
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "mkdir", installed, e, std::strerror(e));
      qord_exit(1);
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "stat", installed, ENOTDIR,
            std::strerror(ENOTDIR));
    qord_exit(1);
  }
  if (st.st_uid != 0 || st.st_gid != 0) {
    if (lchown(d.c_str(), 0, 0) != 0) {
      int e = errno;
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "chown", installed, e, std::strerror(e));
      qord_exit(1);
    }
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (chmod(d.c_str(), st.st_mode & 0755) != 0) {
      int e = errno;
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "chmod", installed, e, std::strerror(e));
      qord_exit(1);
    }
  }
}

}  // namespace

rmc_ext* rmc_of(rsrc_mgr_ctrl* rm) {
  if (!rm->ctl_ext) {
    auto* x = new rmc_ext{};
    x->rm = rm;
    rm->ctl_ext = x;
  }
  return static_cast<rmc_ext*>(rm->ctl_ext);
}

rsrc_mgr_ctrl* rmc_rm(uint16_t rm_id) {
  if (!rsrc_mgr_ctrl_ptrs || rm_id > CDB_max_rm_id) return nullptr;
  return rsrc_mgr_ctrl_ptrs[rm_id];
}

// ---- announcements ------------------------------------------------------------------------------

namespace {

struct announce_blk {
  int fd;
  uint8_t buf[rmp::kRmIdFirstOffset + rmp::kRmIdLen];
  uint32_t have;
};

void drop_announcement(announce_blk* a) {
  free_read_select(a->fd);
  close(a->fd);
  delete a;
}

void get_rmID(uintptr_t arg) {
  auto* a = reinterpret_cast<announce_blk*>(arg);
  constexpr uint32_t want = sizeof a->buf;
  // The 8-byte first read gives the length; an announcement is exactly one stream of 52 bytes.
  for (;;) {
    uint32_t need;
    if (a->have < 8) {
      need = 8 - a->have;
    } else {
      uint32_t total = qk::get_h32(a->buf);
      if (total != want) {
        log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_211);
        drop_announcement(a);
        return;
      }
      need = want - a->have;
    }
    if (need == 0) break;
    ssize_t n = read(a->fd, a->buf + a->have, need);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_211);
      drop_announcement(a);
      return;
    }
    a->have += uint32_t(n);
  }
  const uint8_t* s = a->buf;
  if (trace_levels[TRC_MSGS]) {
    struct iovec iov = {a->buf, want};
    dump_msg_iov(kTraceKindRm, 0, 0, &iov, 1);
  }
  auto bad = [&](int v) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_212, v);
    drop_announcement(a);
  };
  if (s[rmp::kStrmVersion] != rmp::kStrmVersion1) return bad(s[rmp::kStrmVersion]);
  uint32_t off = qk::get_h32(s + rmp::kStrmOffsets);
  if (off != rmp::kRmIdFirstOffset) return bad(int(off));
  uint32_t word = qk::get_h32(s + off);
  if ((word >> rmp::kKindShift) != rmp::kKindNotify) return bad(int(word >> rmp::kKindShift));
  if ((word & rmp::kLenMask) != rmp::kRmIdLen) return bad(int(word & rmp::kLenMask));
  uint16_t code = qk::get_h16(s + off + rmp::kNtfCode);
  if (code != rmp::kNtfRmId) return bad(code);
  uint16_t id = qk::get_h16(s + off + rmp::kRmIdBody);
  rsrc_mgr_ctrl* rm = rmc_rm(id);
  if (!rm) return bad(id);
  drop_announcement(a);
  if (rm->rm_classkey == 0) {
    QTRC(TRC_RMCTRL, "rmc: announcement of %s ignored (no definition)\n", rm->rm_name);
    return;
  }
  QTRC(TRC_RMCTRL, "rmc: announcement of %s\n", rm->rm_name);
  if (rm->socket < 0 ||
      ((rm->state_flags & RMC_CONNECTING) && !(rm->state_flags & RMC_CONNECTED))) {
    // Also a manager whose connect sequence is waiting for a retry: it has just said that
    // its socket is there.
    connect_to_rm(rm);
  } else {
    rmc_of(rm)->announcements++;
  }
}

void qor_accept_Unix_conn(uintptr_t arg) {
  int lfd = int(arg);
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) log_call("accept", errno);
    return;
  }
  if (fd > kMaxRmFd) {
    daemon_cntrs[DC_QOR_CONN_REJECTS]++;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_203, "R(from)");
    close(fd);
    return;
  }
  // Only root's processes may announce a manager.
  long uid = peer_uid(fd);
  if (uid != 0) {
    daemon_cntrs[DC_QOR_CONN_REJECTS]++;
    QTRC(TRC_RMCTRL, "rmc: announcement connection of uid %ld refused\n", uid);
    close(fd);
    return;
  }
  auto* a = new announce_blk{};
  a->fd = fd;
  add_read_select(fd, reinterpret_cast<uintptr_t>(a), get_rmID);
}

}  // namespace

void qor_make_Unix_server() {
  secure_dir(qord_lock_dir);
  secure_dir(qord_socket_dir);
  make_Unix_server(rmp::kServerSocket, qor_accept_Unix_conn, 0660);
}

// ---- locks --------------------------------------------------------------------------------------

int check_rm_lock(rsrc_mgr_ctrl* rm) {
  std::string p = qk::path(rmp::lock_path(rm->rm_name));
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) log_call("open", errno);
    return 0;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 4;
  int r = fcntl(fd, F_GETLK, &fl);
  int e = errno;
  close(fd);
  if (r != 0) {
    log_call("fcntl", e);
    return -1;
  }
  return fl.l_type == F_UNLCK ? 0 : 1;
}

void qor_check_locks(int rm_id, int refresh) {
  if (!rsrc_mgr_ctrl_ptrs) return;
  int lo = rm_id < 0 ? 0 : rm_id, hi = rm_id < 0 ? int(CDB_max_rm_id) : rm_id;
  for (int i = lo; i <= hi; ++i) {
    rsrc_mgr_ctrl* rm = rmc_rm(uint16_t(i));
    if (!rm || rm->rm_classkey == 0) continue;
    if (refresh) {
      if (!rm->rm_condition_name || !*rm->rm_condition_name || (rm->rm_props & RM_PROP_AUTOSTART))
        continue;
      if (access(qk::path(rm->rm_condition_name).c_str(), F_OK) != 0) continue;
      rm->rm_props |= RM_PROP_AUTOSTART;
    }
    if (check_rm_lock(rm) == 1) {
      connect_to_rm(rm);
    } else {
      if (seg_ctrl* s = shm_seg_of(rm)) shm_del_shm_seg(s, 0);
      if (rm->rm_props & RM_PROP_AUTOSTART) qor_start_rm(rm);
    }
  }
}

// ---- connect ------------------------------------------------------------------------------------

namespace {

void qor_read_resmon_soc(uintptr_t arg);

void retry_connect_to_rm(uintptr_t arg, uintptr_t seq) {
  auto* rm = reinterpret_cast<rsrc_mgr_ctrl*>(arg);
  rmc_ext* x = rmc_of(rm);
  if (seq != x->retry_seq || !(rm->state_flags & RMC_RETRY)) return;
  rm->state_flags &= ~RMC_RETRY;
  if (rm->state_flags & RMC_CONNECTING) connect_to_rm(rm);
}

void schedule_retry(rsrc_mgr_ctrl* rm, double delay) {
  if (rm->state_flags & RMC_RETRY) return;
  rmc_ext* x = rmc_of(rm);
  rm->state_flags |= RMC_RETRY;
  sched_action2(retry_connect_to_rm, reinterpret_cast<uintptr_t>(rm), ++x->retry_seq, delay);
}

void close_rm_socket(rsrc_mgr_ctrl* rm) {
  if (rm->socket >= 0) close(rm->socket);
  rm->socket = -1;
}

}  // namespace

void connect_to_rm(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  uint16_t& f = rm->state_flags;
  if (f & RMC_CONNECTED) return;
  if (f & RMC_CONNECTING) {
    if (check_rm_lock(rm) < 1) {
      close_rm_socket(rm);
      f &= ~RMC_CONNECTING;
      process_disconnect(rm);
      return;
    }
  } else {
    f |= RMC_CONNECTING;
    x->attempts = 0;
  }
  if (f & (RMC_QUEUED | RMC_WRITE_PENDING)) {
    schedule_retry(rm, 0.5);
    return;
  }
  x->attempts++;
  bool refused_fd = false;
  if (rm->socket < 0) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      log_call("socket", errno);
      f &= ~RMC_CONNECTING;
      process_disconnect(rm);
      return;
    }
    if (s > kMaxRmFd) {
      daemon_cntrs[DC_QOR_CONN_REJECTS]++;
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_203, "R(to)");
      close(s);
      refused_fd = true;
    } else {
      // Non-blocking from the start: a manager with a full backlog must not stall the loop.
      set_nonblock(s);
      rm->socket = s;
    }
  }
  int err = EAGAIN;
  if (!refused_fd) {
    sockaddr_un sa;
    std::string path = qk::path(rmp::socket_path(rm->rm_name));
    if (!fill_addr(path, sa)) {
      err = ENAMETOOLONG;
    } else if (connect(rm->socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      err = 0;
    } else {
      err = errno;
    }
    // Only a manager running as root may serve the daemon.
    if (err == 0 && peer_uid(rm->socket) != 0) err = EPERM;
    if (err == 0) {
      f &= ~RMC_CONNECTING;
      f |= RMC_CONNECTED | RMC_ATTEMPTED;
      // The start, if one was under way, has done its work: a manager that goes away from here
      // on is started again by the next request, not waited for until the window ends.
      if (f & RMC_WINDOW) {
        f &= ~RMC_WINDOW;
        ++x->window_seq;
      }
      add_read_select(rm->socket, reinterpret_cast<uintptr_t>(rm), qor_read_resmon_soc);
      QTRC(TRC_RMCTRL, "rmc: connected to %s on %d after %u attempts\n", rm->rm_name, rm->socket,
           x->attempts);
      queue_client_ID_to_rm(rm);
      if (rm->rm_props & RM_PROP_REQCLCFGSTAT)
        qor_queue_error_to_rm(rm, rmp::kErrorKindClusterStatus,
                              rmp::kClusterStatusBase | (qord_flags & rmp::kClusterModeMask));
      if ((f & RMC_DISCONNECTED) || x->recover_on_connect) {
        f &= ~RMC_DISCONNECTED;
        x->recover_on_connect = true;
        inst_change_state(rm, 0);
      }
      return;
    }
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR &&
        err != EINPROGRESS) {
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_213, rm->rm_name, err, std::strerror(err));
      close_rm_socket(rm);
      f &= ~RMC_CONNECTING;
      process_disconnect(rm);
      return;
    }
    if (err == EINPROGRESS || err == EAGAIN) {
      // A half-made connection is not reused: the next attempt starts afresh.
      close_rm_socket(rm);
    }
  }
  schedule_retry(rm, x->attempts < 5 ? 2.0 : 60.0);
}

// ---- start --------------------------------------------------------------------------------------

namespace {

void close_start_pipe(rsrc_mgr_ctrl* rm) {
  if (rm->start_pipe < 0) return;
  free_read_select(rm->start_pipe);
  close(rm->start_pipe);
  rm->start_pipe = -1;
}

void close_start_window(uintptr_t arg, uintptr_t seq) {
  auto* rm = reinterpret_cast<rsrc_mgr_ctrl*>(arg);
  rmc_ext* x = rmc_of(rm);
  if (seq != x->window_seq || !(rm->state_flags & RMC_WINDOW)) return;
  rm->state_flags &= ~RMC_WINDOW;
  close_start_pipe(rm);
  rm->state_flags |= RMC_ATTEMPTED;
  QTRC(TRC_RMCTRL, "rmc: start window of %s closed\n", rm->rm_name);
  // A manager that holds its lock but never let itself be connected within its window is as
  // unavailable as one that did not start: what waits for it is answered now.
  if (!(rm->state_flags & RMC_CONNECTED) && !(rm->state_flags & RMC_DISCONNECTED))
    process_disconnect(rm);
}

void get_startcmd_output(uintptr_t arg) {
  auto* rm = reinterpret_cast<rsrc_mgr_ctrl*>(arg);
  char buf[4096];
  for (;;) {
    ssize_t n = read(rm->start_pipe, buf, sizeof buf - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close_start_pipe(rm);
      return;
    }
    buf[n] = 0;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_210, rm->rm_name, buf);
    if (n < ssize_t(sizeof buf - 1)) return;
  }
}

// The start command's directories for MkDirs. 0 or -1 after logging.
int make_rm_dirs(rsrc_mgr_ctrl* rm) {
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (sz <= 0) {
    log_syscall_err(QORD_POS, "sysconf", errno ? errno : EINVAL);
    return -1;
  }
  std::vector<char> buf(size_t(sz) < 16384 ? 16384 : size_t(sz));
  struct passwd pw {};
  struct passwd* res = nullptr;
  int e = getpwnam_r(rm->rm_user_name, &pw, buf.data(), buf.size(), &res);
  if (e != 0 || res == nullptr) {
    if (e == 0) e = ENOENT;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_205, rm->rm_user_name, rm->rm_name, e,
            std::strerror(e));
    return -1;
  }
  std::vector<std::string> clusters = {"IW"};
  if (std::strcmp(cluster_name, "IW") != 0 && (rm->state_flags & RMC_CLUSTER_DIRS) &&
      rmp::safe_name(cluster_id))
    clusters.push_back(cluster_id);
  for (auto& c : clusters) {
    for (const char* kind : {"run", "log"}) {
      std::string installed = "/var/qk/" + c + "/" + kind + "/vk/" + rm->rm_name;
      std::string d = qk::path(installed);
      if (access(d.c_str(), W_OK | X_OK) != 0) {
        if (qk::make_dirs(d, 0755) != 0) {
          int er = errno;
          log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "mkdir", installed.c_str(), er,
                  std::strerror(er));
          return -1;
        }
      }
      // Never follow a link planted in place of the directory.
      if (lchown(d.c_str(), pw.pw_uid, pw.pw_gid) != 0) {
        int er = errno;
        log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "chown", installed.c_str(), er,
                std::strerror(er));
        return -1;
      }
    }
  }
  return 0;
}

// A decimal number into buf (no allocation: runs in the child after fork).
size_t put_num(char* p, long v) {
  char t[24];
  size_t n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    t[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  size_t k = 0;
  if (neg) p[k++] = '-';
  while (n) p[k++] = t[--n];
  return k;
}

// Formats a catalog text with positional %N$s / %N$d conversions into buf, without
// allocating (the child of a threaded process must not take the allocator's lock).
size_t child_format(char* buf, size_t size, const char* fmt, const char* const* strs,
                    const long* nums, int nargs) {
  size_t k = 0;
  for (const char* p = fmt; *p && k + 32 < size; ++p) {
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && p[2] == '$' && (p[3] == 's' || p[3] == 'd')) {
      int i = p[1] - '1';
      if (i < nargs) {
        if (p[3] == 'd') {
          k += put_num(buf + k, nums[i]);
        } else if (strs[i]) {
          for (const char* s = strs[i]; *s && k + 32 < size; ++s) buf[k++] = *s;
        }
      }
      p += 3;
      continue;
    }
    buf[k++] = *p;
  }
  return k;
}

double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Whether a manager that went away may be started again now; counts the start and logs it,
// or logs (once per window) that the limit stops it.
bool may_restart(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  double now = monotonic_now();
  if (x->restart_since == 0 || now - x->restart_since > kRmRestartWindow) {
    x->restart_since = now;
    x->restarts = 0;
    x->limit_logged = false;
  }
  std::string name = rm->rm_name;
  if (name.size() > 79) name.resize(79);
  if (x->restarts >= kRmRestartLimit) {
    if (!x->limit_logged) {
      x->limit_logged = true;
      log_error(QORD_RM_LIMIT_ER, QORD_POS, int(x->restarts), int(kRmRestartWindow), name.c_str());
    }
    QTRC(TRC_RMCTRL, "rmc: %s not started again: %u restarts within %d s\n", rm->rm_name,
         x->restarts, int(kRmRestartWindow));
    return false;
  }
  x->restarts++;
  log_error(QORD_INFO_3_ST, QORD_POS, int(x->restarts), name.c_str());
  QTRC(TRC_RMCTRL, "rmc: %s is started again (%u)\n", rm->rm_name, x->restarts);
  return true;
}

}  // namespace

int qor_start_rm(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  uint16_t& f = rm->state_flags;
  if (rm->rm_classkey == 0) return -1;
  if ((f & RMC_CONNECTED) || rm->start_pipe >= 0 || rm->child_pid != 0 || (f & RMC_WINDOW))
    return 0;
  if (f & RMC_ATTEMPTED) {
    // The manager ran, or its start was tried, and it is not connected now. One that holds
    // its lock is running (restarted by the process controller, say): connect to it.
    if (check_rm_lock(rm) == 1) {
      connect_to_rm(rm);
      return (f & (RMC_CONNECTED | RMC_CONNECTING)) ? 0 : -1;
    }
    if (!may_restart(rm)) return -1;
    f &= ~RMC_ATTEMPTED;
  } else if (check_rm_lock(rm) == 1) {
    // A manager that outlived an earlier qord (or was started by the process controller)
    // holds its lock: it is connected to, never started a second time.
    f |= RMC_ATTEMPTED;
    connect_to_rm(rm);
    return (f & (RMC_CONNECTED | RMC_CONNECTING)) ? 0 : -1;
  }
  f |= RMC_WINDOW;
  sched_action2(close_start_window, reinterpret_cast<uintptr_t>(rm), ++x->window_seq,
                double(rm->rm_start_time));
  f &= ~RMC_DISCONNECTED;
  if ((rm->rm_props & RM_PROP_MKDIRS) && make_rm_dirs(rm) != 0) return -1;

  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) {
    log_syscall_err(QORD_POS, "pipe", errno);
    qord_exit(1);
  }
  if (pfd[0] >= QORD_MAX_FDS) {
    // The loop cannot watch it: the start is refused and the window decides.
    close(pfd[0]);
    close(pfd[1]);
    return -1;
  }
  if (!set_nonblock(pfd[0])) {
    log_syscall_err(QORD_POS, "fcntl", errno);
    qord_exit(1);
  }

  // Everything the child needs is made before the fork.
  std::string cmd = rm->rm_start_cmd ? rm->rm_start_cmd : "";
  std::vector<std::string> words;
  size_t storage = 0;
  for (size_t i = 0; i < cmd.size();) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    size_t j = i;
    while (j < cmd.size() && cmd[j] != ' ' && cmd[j] != '\t') ++j;
    if (j > i) {
      if (words.size() >= 51 || storage + (j - i) + 1 > 4096) break;
      words.push_back(cmd.substr(i, j - i));
      storage += j - i + 1;
    }
    i = j;
  }
  std::string prog = words.empty() ? std::string() : words[0];
  if (prog.size() > 255) prog.resize(255);
  std::string exec_path = !prog.empty() && prog[0] == '/' ? qk::path(prog) : prog;
  std::vector<std::string> args = words;
  if (!args.empty()) {
    size_t slash = args[0].rfind('/');
    if (slash != std::string::npos) args[0] = args[0].substr(slash + 1);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char errfile[96];
  std::snprintf(errfile, sizeof errfile, "/var/qk/IW/log/vk/default.RMgr.%d", rm->rm_ID);
  std::string errpath = qk::path(errfile);
  const char* fmt209 = cat_msg(QMSG_2610_209);
  std::string shown = prog;

  pid_t pid = fork();
  if (pid < 0) {
    log_syscall_err(QORD_POS, "fork", errno);
    qord_exit(1);
  }
  if (pid == 0) {
    close(pfd[0]);
    for (int fd = 0; fd <= 2; ++fd)
      if (fd != pfd[1]) close(fd);
    dup2(pfd[1], 1);
    dup2(pfd[1], 2);
    kleenup(3, nullptr, nullptr);
    int err = ENOENT;
    if (!exec_path.empty()) {
      if (exec_path[0] == '/')
        execv(exec_path.c_str(), argv.data());
      else
        execvp(exec_path.c_str(), argv.data());
      err = errno;
    }
    int fd = open(errpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 2);
    char buf[1024];
    const char* strs[5] = {"execv", nullptr, strerror(err), shown.c_str(), ""};
    long nums[5] = {0, err, 0, 0, 0};
    size_t n = child_format(buf, sizeof buf, fmt209, strs, nums, 5);
    [[maybe_unused]] ssize_t w = write(2, buf, n);
    _exit(127);
  }
  close(pfd[1]);
  rm->start_pipe = pfd[0];
  rm->child_pid = pid;
  add_read_select(pfd[0], reinterpret_cast<uintptr_t>(rm), get_startcmd_output);
  QTRC(TRC_RMCTRL, "rmc: started %s as %d: %s\n", rm->rm_name, int(pid), cmd.c_str());
  return 0;
}

void qor_bury_them() {
  for (;;) {
    int st = 0;
    pid_t pid = wait3(&st, WNOHANG, nullptr);
    if (pid == 0) return;
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return;
      log_syscall_err(QORD_POS, "wait3", errno);
      qord_exit(1);
    }
    rsrc_mgr_ctrl* rm = nullptr;
    for (int i = 0; rsrc_mgr_ctrl_ptrs && i <= int(CDB_max_rm_id); ++i)
      if (rsrc_mgr_ctrl_ptrs[i] && rsrc_mgr_ctrl_ptrs[i]->child_pid == pid)
        rm = rsrc_mgr_ctrl_ptrs[i];
    if (!rm) {
      QTRC(TRC_RMCTRL, "rmc: child %d ended with 0x%x\n", int(pid), st);
      continue;
    }
    rm->child_pid = 0;
    QTRC(TRC_RMCTRL, "rmc: start command of %s ended with 0x%x\n", rm->rm_name, st);
    if (st == 0) continue;
    std::string name = rm->rm_name;
    if (name.size() > 79) name.resize(79);
    log_error(QORD_2610_111_ER, QORD_POS, WIFEXITED(st) ? WEXITSTATUS(st) : -1,
              WIFSIGNALED(st) ? WTERMSIG(st) : 0, name.c_str());
    // The start failed and nothing else can bring the manager: the window need not run out
    // before what waits for it is answered.
    if ((rm->state_flags & RMC_WINDOW) && !(rm->state_flags & (RMC_CONNECTED | RMC_CONNECTING)))
      close_start_window(reinterpret_cast<uintptr_t>(rm), rmc_of(rm)->window_seq);
  }
}

// ---- output -------------------------------------------------------------------------------------

void rmc_queue_for_send(rsrc_mgr_ctrl* rm) {
  if (rm->state_flags & (RMC_QUEUED | RMC_WRITE_PENDING)) return;
  rmc_ext* x = rmc_of(rm);
  x->cmd_link.next = nullptr;
  rm->state_flags |= RMC_QUEUED;
  qord_enqueue(&command_queue, &x->cmd_link);
}

static void append_out(rsrc_mgr_ctrl* rm, qord_xcb* b) {
  rmc_ext* x = rmc_of(rm);
  b->next = nullptr;
  if (x->out.tail)
    x->out.tail->next = b;
  else
    x->out.head = b;
  x->out.tail = b;
  if (!(rm->state_flags & RMC_QUEUED)) {
    x->cmd_link.next = nullptr;
    rm->state_flags |= RMC_QUEUED;
    qord_enqueue(&command_queue, &x->cmd_link);
  }
}

qord_xcb* qor_get_pkt_buf(rsrc_mgr_ctrl* rm, uint32_t size) {
  qord_xcb* b = alloc_xcb(nullptr, 1, int(size), 0);
  b->kind = XCB_RMCMD;
  b->owner = rm;
  b->total_len = size;
  b->slots_used = 1;
  b->slots[0].len = size;
  append_out(rm, b);
  return b;
}

void qor_queue_msg(rsrc_mgr_ctrl* rm, const std::vector<uint8_t>& msg) {
  qord_xcb* b = qor_get_pkt_buf(rm, uint32_t(msg.size() < 2 ? 2 : msg.size()));
  std::memcpy(b->slots[0].buf, msg.data(), msg.size());
  b->slots[0].len = b->total_len = uint32_t(msg.size());
}

void qor_queue_cmd_buf(rsrc_mgr_ctrl* rm, qord_xcb* buf) {
  buf->flags |= XCB_F_KEEP;
  buf->flags &= uint8_t(~XCB_F_TRACED);
  buf->sent = 0;
  uint32_t total = 0;
  for (unsigned i = buf->first_slot; i < buf->slots_used; ++i) total += buf->slots[i].len;
  buf->total_len = total;
  append_out(rm, buf);
}

void queue_client_ID_to_rm(rsrc_mgr_ctrl* rm) {
  QORD_ASSERT(rmc_of(rm)->out.head == nullptr, rm->rm_ID, 0, "client id: output queue not empty");
  qor_queue_msg(rm, rmp::ntf_client_id());
}

void qor_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl* rm) {
  seg_ctrl* s = shm_seg_of(rm);
  QORD_ASSERT(s != nullptr, rm->rm_ID, 0, "segment id without a segment");
  qor_queue_msg(rm, rmp::ntf_segment_id(s->shmid));
}

void qor_queue_error_to_rm(rsrc_mgr_ctrl* rm, uint32_t kind, uint32_t value) {
  qor_queue_msg(rm, rmp::ntf_error(kind, value));
}

void qor_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl* rm, uint16_t class_id) {
  qor_queue_msg(rm, rmp::ntf_recovery_done(class_id));
}

void rmc_add_class_bind(rsrc_mgr_ctrl* rm, uint16_t class_id) {
  rmc_ext* x = rmc_of(rm);
  if (x->binds.capacity() == x->binds.size()) x->binds.reserve(x->binds.size() + 32);
  x->binds.push_back(class_id);
}

void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  if (x->binds.empty()) return;
  std::vector<uint8_t> rec = rmp::cmd_bind_class(x->binds);
  rmp::Target t;
  t.kind = rmp::kTgtManager;
  std::vector<std::vector<uint8_t>> recs = {rec};
  qor_queue_msg(rm, rmp::build_command(
                        0, std::span<const uint8_t>(daemon_locale_info, daemon_locale_info_len),
                        std::span<const rmp::Target>(&t, 1), recs));
  QTRC(TRC_RMCTRL, "rmc: bind of %zu classes sent to %s\n", x->binds.size(), rm->rm_name);
  x->binds.clear();
  x->binds.shrink_to_fit();
}

void qor_send_clcfg_status() {
  for (int i = 0; rsrc_mgr_ctrl_ptrs && i <= int(CDB_max_rm_id); ++i) {
    rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[i];
    if (!rm || !(rm->rm_props & RM_PROP_REQCLCFGSTAT) || !(rm->state_flags & RMC_CONNECTED))
      continue;
    qor_queue_error_to_rm(rm, rmp::kErrorKindClusterStatus,
                          rmp::kClusterStatusBase | (qord_flags & rmp::kClusterModeMask));
  }
}

void rmc_drop_class_binds(rsrc_mgr_ctrl* rm) { rmc_of(rm)->binds.clear(); }

void rmc_hold_until_drained(rsrc_mgr_ctrl* rm, qord_qlink* element) {
  qord_enqueue(&rmc_of(rm)->stalled, element);
}

qord_qlink* rmc_take_held(rsrc_mgr_ctrl* rm) { return qord_dequeue_all(&rmc_of(rm)->stalled); }

bool rmc_note_no_def(rsrc_mgr_ctrl* rm, std::string cause, int rc, int err) {
  rmc_ext* x = rmc_of(rm);
  x->no_def_cause = std::move(cause);
  if (x->no_def_rc == rc && x->no_def_err == err) return false;
  x->no_def_rc = rc;
  x->no_def_err = err;
  return true;
}

void rmc_clear_no_def(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  x->no_def_cause.clear();
  x->no_def_rc = x->no_def_err = 0;
}

std::string rmc_no_def_cause(const rsrc_mgr_ctrl* rm) {
  if (!rm || !rm->ctl_ext) return {};
  return rmc_of(const_cast<rsrc_mgr_ctrl*>(rm))->no_def_cause;
}

bool rmc_recovering(rsrc_mgr_ctrl* rm) { return rm->ctl_ext && rmc_of(rm)->recover_on_connect; }

bool rmc_has_segment(rsrc_mgr_ctrl* rm) { return rm->ctl_ext && shm_seg_of(rm) != nullptr; }

namespace {

// The stream header for the messages after the partly written block, in front of them.
void make_msg_stream_hdr(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  qord_xcb* first = x->partial ? x->partial->next : x->out.head;
  if (!first) return;
  std::vector<uint32_t> lens;
  for (qord_xcb* b = first; b; b = b->next) {
    if (b->kind == XCB_MCMDLST) {
      for (unsigned i = b->first_slot; i < b->slots_used; ++i)
        if (b->slots[i].len) lens.push_back(b->slots[i].len);
    } else {
      lens.push_back(b->total_len);
    }
  }
  uint32_t total = 0;
  std::vector<uint8_t> hdr = rmp::stream_header(lens, &total);
  QORD_ASSERT(total != 0, uint32_t(lens.size()), rm->rm_ID, "manager stream too long");
  qord_xcb* h = alloc_xcb(nullptr, 1, int(hdr.size()), 0);
  h->kind = XCB_RMCMD;
  h->owner = rm;
  h->total_len = uint32_t(hdr.size());
  h->slots_used = 1;
  h->slots[0].len = uint32_t(hdr.size());
  std::memcpy(h->slots[0].buf, hdr.data(), hdr.size());
  h->next = first;
  if (x->partial)
    x->partial->next = h;
  else
    x->out.head = h;
}

void qor_send_stalled_cmd(uintptr_t arg) { qor_send_cmd(reinterpret_cast<rsrc_mgr_ctrl*>(arg), 1); }

}  // namespace

void qor_send_cmd(rsrc_mgr_ctrl* rm, int as_write_handler) {
  rmc_ext* x = rmc_of(rm);
  uint16_t& f = rm->state_flags;
  if (rm->socket < 0 || !(f & RMC_CONNECTED)) return;
  if (f & RMC_WRITE_PENDING) {
    free_write_select(rm->socket);
    f &= ~RMC_WRITE_PENDING;
  }
  if ((f & RMC_LINKED) && !x->binds.empty()) queue_bind_RCCP_to_rm(rm);
  make_msg_stream_hdr(rm);
  int r = write_stream_soc(rm->socket, &x->out, rm->rm_ID);
  if (r == 0) {
    x->partial = nullptr;
    qord_answer_due();
    if (as_write_handler && !qord_queue_empty(&x->stalled)) cmd_send_stalled_to_RCP(rm);
  } else if (r == 1) {
    x->partial = x->out.tail;
    f |= RMC_WRITE_PENDING;
    add_write_select(rm->socket, reinterpret_cast<uintptr_t>(rm), qor_send_stalled_cmd);
  } else {
    f |= RMC_STREAM_ERROR;
  }
  if ((f & RMC_STREAM_ERROR) && r != 1) {
    qor_connect_clean(rm);
    qord_flags |= QF_NO_SELECT_WAIT;
  }
}

// ---- input --------------------------------------------------------------------------------------

namespace {

void free_input(rmc_ext* x) {
  std::free(x->in);
  x->in = nullptr;
  x->in_size = x->in_have = 0;
}

// The manager's answers come in bursts of several streams (one per pass of its loop); they are
// read with as few reads as the buffer allows rather than a header and a body read each.
constexpr uint32_t kRmReadChunk = 64 * 1024;

// The length of the complete stream at the front of the buffered input: > 0 complete, 0 not
// yet, -1 a length no stream can have.
int64_t buffered_stream(const rmc_ext* x) {
  if (x->in_have < rmp::kStrmHdrSize) return 0;
  uint32_t total = qk::get_h32(x->in);
  // Every length off the connection is bounded before anything is allocated for it.
  if (total < rmp::kStrmHdrSize || total > rmp::kMaxStream) return -1;
  return x->in_have >= total ? int64_t(total) : 0;
}

// Reads what the socket has into the input buffer: 1 read something and the socket may have
// more, 0 the socket is empty for now, -1 broken.
int fill_rm_input(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  uint32_t want = kRmReadChunk;
  if (x->in_have >= rmp::kStrmHdrSize) {
    uint32_t total = qk::get_h32(x->in);
    if (total < rmp::kStrmHdrSize || total > rmp::kMaxStream) return -1;
    if (total > x->in_have && total - x->in_have > want) want = total - x->in_have;
  }
  if (!x->in || x->in_size - x->in_have < want) {
    uint32_t size = x->in_have + want;
    auto* nb = static_cast<uint8_t*>(qord_realloc_no_err_chk(x->in, size));
    if (!nb) return -1;
    x->in = nb;
    x->in_size = size;
  }
  for (;;) {
    uint32_t room = x->in_size - x->in_have;
    ssize_t n = read(rm->socket, x->in + x->in_have, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;
    x->in_have += uint32_t(n);
    // A short read emptied the socket: asking again would only be told so.
    return uint32_t(n) < room ? 0 : 1;
  }
}

void qor_read_resmon_soc(uintptr_t arg) {
  auto* rm = reinterpret_cast<rsrc_mgr_ctrl*>(arg);
  rmc_ext* x = rmc_of(rm);
  for (int reads = 0; reads < 64 && rm->socket >= 0; ++reads) {
    int more = fill_rm_input(rm);
    if (more < 0) {
      QTRC(TRC_RMCTRL, "rmc: connection of %s ended\n", rm->rm_name);
      qor_connect_clean(rm);
      return;
    }
    int64_t total = buffered_stream(x);
    if (total < 0) {
      QTRC(TRC_RMCTRL, "rmc: connection of %s ended\n", rm->rm_name);
      qor_connect_clean(rm);
      return;
    }
    if (total == 0 && more) continue;
    if (total == 0) return;
    // The buffer is the parser's while it runs (a handler may end the connection and with it
    // the input); what follows its complete streams goes back as the next input.
    uint8_t* s = x->in;
    uint32_t have = x->in_have;
    uint32_t cap = x->in_size;
    x->in = nullptr;
    x->in_size = x->in_have = 0;
    uint32_t seq = x->connection_seq;
    uint32_t at = 0;
    bool go_on = true;
    while (go_on && have - at >= rmp::kStrmHdrSize) {
      uint32_t len = qk::get_h32(s + at);
      if (len < rmp::kStrmHdrSize || len > rmp::kMaxStream) break;  // refused on the next fill
      if (have - at < len) break;
      if (trace_levels[TRC_MSGS]) {
        struct iovec iov = {s + at, len};
        dump_msg_iov(kTraceKindRm, 0, rm->rm_ID, &iov, 1);
      }
      if (!(rm->state_flags & RMC_STREAM_ERROR)) {
        int rc = parse_rsp_msg(rm, s + at, len);
        if (rc != 0) {
          uint32_t code = rc > 0                   ? uint32_t(rc)
                          : rc == RC_SHM_FAILED    ? rmp::kStreamShmFailed
                          : rc == RC_SHM_EXHAUSTED ? rmp::kStreamShmExhausted
                                                   : rmp::kStreamOtherRequest;
          if (rm->socket >= 0) {
            qor_queue_error_to_rm(rm, rmp::kErrorKindStream, code);
            rm->state_flags |= RMC_STREAM_ERROR;
          }
        }
      }
      at += len;
      go_on = rm->socket >= 0 && x->connection_seq == seq && !(rm->state_flags & RMC_STREAM_ERROR);
    }
    bool same = rm->socket >= 0 && x->connection_seq == seq;
    // The buffer of a usual answer is kept for the next one (one of a rare large stream goes):
    // taking a new one for every answer costs the allocator more than the parse.
    if (same && (at < have || cap <= kRmReadChunk)) {
      // Keep the start of the next stream (a few bytes, usually none) for the next fill.
      if (at < have) std::memmove(s, s + at, have - at);
      x->in = s;
      x->in_size = cap;
      x->in_have = have - at;
    } else {
      std::free(s);
    }
    if (!go_on) return;
    if (!more) return;
  }
}

}  // namespace

// ---- teardown -----------------------------------------------------------------------------------

namespace {

void restart_watched(uintptr_t arg, uintptr_t seq) {
  auto* rm = reinterpret_cast<rsrc_mgr_ctrl*>(arg);
  rmc_ext* x = rmc_of(rm);
  if (seq != x->watch_seq || (rm->state_flags & RMC_CONNECTED) || !inst_rm_watched(rm)) return;
  QTRC(TRC_RMCTRL, "rmc: %s is watched: started again\n", rm->rm_name);
  qor_start_rm(rm);
}

}  // namespace

void qor_connect_clean(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  uint16_t& f = rm->state_flags;
  f &= ~(RMC_CONNECTED | RMC_LINKED | RMC_STREAM_ERROR);
  if (x->seg) shm_del_shm_seg(x->seg, 1);
  free_input(x);
  x->connection_seq++;
  process_disconnect(rm);
  if (rm->socket >= 0) {
    if (f & RMC_WRITE_PENDING) {
      free_write_select(rm->socket);
      f &= ~RMC_WRITE_PENDING;
    }
    free_read_select(rm->socket);
    close(rm->socket);
    rm->socket = -1;
  }
  // A manager that announced itself again is connected now. One that is simply gone is
  // started again by the next request for one of its classes (qor_start_rm), not at once: a
  // manager stopped on purpose stays down until something needs it. An event registration on
  // what it reports is such a need, standing: a watched manager is started again shortly.
  if (x->announcements > 0) {
    x->announcements--;
    connect_to_rm(rm);
  } else {
    f |= RMC_ATTEMPTED;
    if (inst_rm_watched(rm))
      sched_action2(restart_watched, reinterpret_cast<uintptr_t>(rm), ++x->watch_seq, 1.0);
  }
}

void process_disconnect(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  uint16_t& f = rm->state_flags;
  if (f & RMC_DISCONNECTED) return;
  f |= RMC_DISCONNECTED;
  QTRC(TRC_RMCTRL, "rmc: %s is gone\n", rm->rm_name);
  // Unwritten output goes; a command buffer stays its block's, which learns that it is no
  // longer in a write queue.
  qord_xcb* b = x->out.head;
  x->out.head = x->out.tail = nullptr;
  x->partial = nullptr;
  while (b) {
    qord_xcb* next = b->next;
    b->next = nullptr;
    if (b->flags & XCB_F_KEEP) {
      b->sent = 0;
      b->flags &= uint8_t(~XCB_F_TRACED);
      cmd_buf_unqueued(b->owner);
    } else {
      free_xcb(b);
    }
    b = next;
  }
  inst_change_state(rm, 1);
  x->recover_on_connect = true;
  cmdu_fail_sent_to_rm(rm);
  cmd_send_stalled_to_RCP(rm);
  for (uint32_t i = 0; i < CDB_number_cmmaps; ++i) {
    if (class_mgr_maps[i].rm_id != rm->rm_ID) continue;
    rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[i].class_id);
    if (!c || c->rm != rm) continue;
    cmd_send_pending_to_RCCP(c);
    cmd_send_pending_to_RCP(c);
  }
  x->binds.clear();
  x->binds.shrink_to_fit();
  engine_complete_responses();
}

// ---- status -------------------------------------------------------------------------------------

void rmc_status_rows() {
  for (int i = 0; rsrc_mgr_ctrl_ptrs && i <= int(CDB_max_rm_id); ++i) {
    rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[i];
    if (!rm) continue;
    seg_ctrl* s = rm->ctl_ext ? shm_seg_of(rm) : nullptr;
    // The columns line up under the catalog's header of the manager section.
    dae_inform_printf("%-22s    %4d       %3d        %3d       %6d\n", rm->rm_name, rm->rm_classkey,
                      rm->rm_ID, rm->socket, s ? s->shmid : -1);
  }
}

void rmc_unload() {
  for (int i = 0; rsrc_mgr_ctrl_ptrs && i <= int(CDB_max_rm_id); ++i) {
    rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[i];
    if (!rm || !rm->ctl_ext) continue;
    rmc_ext* x = rmc_of(rm);
    if (rm->socket >= 0) {
      if (rm->state_flags & RMC_CONNECTED) free_read_select(rm->socket);
      close(rm->socket);
      rm->socket = -1;
    }
    for (qord_xcb* b = x->out.head; b;) {
      qord_xcb* next = b->next;
      if (!(b->flags & XCB_F_KEEP)) free_xcb(b);
      b = next;
    }
    std::free(x->in);
    delete x;
    rm->ctl_ext = nullptr;
  }
}
