/*
 * Turns the process into a daemon and answers the requests of the process controller. daemonize
 * opens the request channel, detaches, prepares the run directory, has d_read_keb_soc called for
 * input on the socket, and takes the lock; after that the controller's requests reach the handlers
 * in keb_handlers. The stop handlers only set bits in qord_flags, while the others do their work
 * here or through hooks in qord_hook, each tested for null first. Replies are text sent through
 * the dae print functions. The start time and data start recorded by daemonize are what the long
 * status measures from.
 */
#include "qord/spine/qord_keb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/dae/dae.h"
#include "common/qk/heap.h"
#include "common/qk/path.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sockprune.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.17";

int keb_sock = -1;
struct timeval Daemon_start_time;
struct tm Dst;
uint64_t daemon_incarnation;
uintptr_t daemon_data_start;
const char* const qord_lock_file = "/var/qk/IW/lck/vk/qord";

// Indexed by code minus QORD_REQ_FIRST, so the rows must keep the order of the enum: 0x102 - 0x100
// = 2 gives "qortimes". The flag makes d_other_req refuse the request when the argument is missing
// or empty.
const qord_request_info request_info[QORD_REQ_LAST - QORD_REQ_FIRST + 1] = {
    {"qortrace", true},         {"qorrefresh", true},      {"qortimes", true},
    {"qorstartport", false},    {"qorstopport", false},    {"dcfg_request", false},
    {"qordomainstatus", false}, {"qorsetmsgpolicy", true},
};

namespace {

// Stays open as long as the daemon runs: closing a descriptor of the lock file would drop the
// process's fcntl lock.
int lock_fd = -1;

// The handlers given to the daemon support library: no termination handler (SIGTERM is the
// loop's catcher), no trace-on or trace-off (those are answered as not supported; trace levels
// come through "qortrace").
int d_other_req_c(short code, short p1, short p2, char* arg, int len) {
  return d_other_req(code, p1, p2, arg, len);
}

const dae_KEB_handlers_t keb_handlers = {
    d_stop_normal, d_stop_forced, nullptr,       nullptr,
    nullptr,       d_refresh,     d_long_status, d_other_req_c,
};

// Holding this lock is what keeps a second daemon from running. F_SETLK does not wait, so a failed
// try is repeated after 250 ms: 15 tries with 14 pauses, about 3.5 seconds, then the process exits
// with 1.
void take_lock() {
  std::string p = qk::path(qord_lock_file);
  lock_fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    log_error(QORD_2610_110_ER, QORD_POS, errno, qord_lock_file);
    qord_exit(0);
  }
  // The mode given to open counts only when the file is created; this sets it on a file that was
  // there before.
  fchmod(lock_fd, 0600);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 from offset 0 covers the whole file, however long it grows.
  fl.l_len = 0;
  for (int attempt = 1;; ++attempt) {
    if (fcntl(lock_fd, F_SETLK, &fl) == 0) return;
    // Saved at once, since the trace call may change errno before it is logged.
    int err = errno;
    QTRC(TRC_INIT, "init: retry daemon lock set (%d)\n", attempt);
    if (attempt == 15) {
      log_syscall_err(QORD_POS, "fcntl", err);
      qord_exit(1);
    }
    usleep(250000);
  }
}

}  // namespace

// The order matters. fcntl locks are not inherited across fork, so the lock is taken after
// dae_init has detached the process, and chdir comes before anything that uses names relative to
// the run directory.
void daemonize() {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  uintptr_t brk = reinterpret_cast<uintptr_t>(sbrk(0));
  // Rounds the break up to a page boundary, which needs a page size that is a power of two: with
  // 4096, 0x12345 becomes 0x13000.
  daemon_data_start = (brk + uintptr_t(page) - 1) & ~uintptr_t(page - 1);

  dae_init_KEB_sock(&keb_sock, &keb_handlers, 1);
  dae_init_lowps(DAE_P_KEB, 0, 1);

  // The catalog and the trace are put away across dae_init and brought back before rc is examined,
  // so both outcomes continue with them in place.
  cat_close_cat();
  trc_suspend();
  int modes = DAE_P_KEB;
  dae_detail_t detail{};
  int rc = dae_init(&modes, &detail);
  umask(022);
  cat_open_cat();
  trc_restore();
  if (rc != DAE_OK) {
    // The position logged is the one the library reports in detail, not this line; rc, 0 and the
    // error text fill the three fields of the "Internal error." row.
    log_error(QORD_2610_101_ER, detail.file, detail.line, detail.version, rc, 0, detail.error);
    qord_exit(1);
  }

  std::string run = qk::path(qord_run_dir);
  if (access(run.c_str(), W_OK | X_OK) != 0) {
    qk::make_parent_dirs(run, 0755);
    // A directory that exists but failed the access test gives EEXIST here and is let through; the
    // chdir below then decides whether it can be used.
    if (mkdir(run.c_str(), 0750) != 0 && errno != EEXIST) {
      log_error(QORD_2610_109_ER, QORD_POS, errno, qord_run_dir);
      qord_exit(0);
    }
  }
  // Relative names used later, such as "qord_log" in vlog_err, resolve in this directory.
  if (chdir(run.c_str()) != 0) {
    log_syscall_err(QORD_POS, "chdir", errno);
    qord_exit(1);
  }
  rename_core_file(run.c_str());
  add_read_select(keb_sock, uintptr_t(keb_sock), d_read_keb_soc);
  take_lock();

  gettimeofday(&Daemon_start_time, nullptr);
  time_t t = Daemon_start_time.tv_sec;
  localtime_r(&t, &Dst);
  QTRC(TRC_RDI, "rdi: Daemonized!! %02d/%02d/%02d,KEB_sock=%d\n", Dst.tm_mon + 1, Dst.tm_mday,
       Dst.tm_year % 100, keb_sock);
  // Seconds in the upper bits, microseconds divided by 65536 in the low 16, where they reach at
  // most 15. For 1 s and 500000 us the value is 65536 + 7 = 65543.
  daemon_incarnation = (uint64_t(int64_t(Daemon_start_time.tv_sec)) << 16) |
                       uint64_t(Daemon_start_time.tv_usec >> 16);
}

// The descriptor is not needed: the library was given keb_sock in daemonize.
void d_read_keb_soc(uintptr_t) { dae_KEB_req(); }

// ---- core files --------------------------------------------------------------------------

void rename_core_file(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "opendir", dir, errno, std::strerror(errno));
    return;
  }
  // One pass that holds the newest file so far and unlinks the loser of each comparison. With
  // times 10, 20 and 15, the second file displaces the first, the third is unlinked, and the
  // second becomes core.last. An earlier core.last takes part like the others.
  std::string kept;
  struct timespec kept_time {};
  bool stat_failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0)
        log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "readdir", dir, errno,
                std::strerror(errno));
      break;
    }
    if (std::strncmp(e->d_name, "core", 4) != 0) continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_202, "stat", errno, std::strerror(errno));
      // Ends the scan and also suppresses the rename, so the file held so far keeps its own name.
      stat_failed = true;
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;  // only core files, never a directory or a link
    // Equal times down to the nanosecond do not count as newer, so the file read first stays.
    bool newer = kept.empty() || st.st_mtim.tv_sec > kept_time.tv_sec ||
                 (st.st_mtim.tv_sec == kept_time.tv_sec && st.st_mtim.tv_nsec > kept_time.tv_nsec);
    if (newer) {
      if (!kept.empty()) unlink(kept.c_str());
      kept = path;
      kept_time = st.st_mtim;
    } else {
      unlink(path.c_str());
    }
  }
  closedir(d);
  if (stat_failed || kept.empty()) return;
  std::string last = std::string(dir) + "/core.last";
  if (kept != last) rename(kept.c_str(), last.c_str());
}

// ---- stop, refresh -----------------------------------------------------------------------

void d_stop_normal() { qord_flags |= QF_STOP_NORMAL; }
// Like d_stop_normal, only records the wish and returns; it does not clear a normal stop that was
// set earlier.
void d_stop_forced() { qord_flags |= QF_STOP_FORCED; }

// A failed ACL reload is reported to the requester but does not end the refresh: the lock check
// and the socket file pruning still run.
void d_refresh() {
  if (qord_hook.acl_reload != nullptr && qord_hook.acl_reload() != 0) {
    dae_error_printf("ACL refresh did not succeed. Previous ACLs remain in effect.\n");
    dae_error_printf("Refer to %s for specific error information.\n", qord_default_log);
  }
  if (qord_hook.rmc_check_locks) qord_hook.rmc_check_locks(1);
  cci_prune_client_sock_files(0);
}

// ---- long status -------------------------------------------------------------------------

namespace {

// A catalog text formatted with the arguments.
std::string msg(int no, ...) {
  // The catalog text is the format, so the arguments must match its conversions in type and order.
  // Results over 1023 bytes are cut.
  char buf[1024];
  va_list ap;
  va_start(ap, no);
  std::vsnprintf(buf, sizeof buf, cat_msg(no), ap);
  va_end(ap);
  return buf;
}

// The finished text goes through "%s", so a percent sign in it is not read as a conversion.
void line(const std::string& s) { dae_inform_printf("%s\n", s.c_str()); }
void heading(const std::string& s) { dae_inform_printf("\n%s\n", s.c_str()); }

// Takes ticks and prints seconds and shares of the elapsed time. At 100 ticks per second, 250
// user, 50 system and 1000 elapsed give 2.5 s (25%), 0.5 s (5%) and 3.0 s (30%).
void util_lines(uint32_t user, uint32_t sys, uint32_t elapsed) {
  double tps = double(qord_util.ticks_per_sec);
  double u = user / tps, s = sys / tps, e = elapsed / tps;
  // With no time elapsed the share is 0 instead of a division by zero.
  auto pct = [e](double v) { return e > 0 ? v * 100.0 / e : 0.0; };
  line(msg(QMSG_UTIL_USER, u, pct(u)));
  line(msg(QMSG_UTIL_SYSTEM, s, pct(s)));
  line(msg(QMSG_UTIL_BOTH, u + s, pct(u + s)));
}

}  // namespace

// Prints daemon_cntrs as it stands; "qortimes e" calls get_utilization_stats just before.
void print_utilization_block() {
  heading(msg(QMSG_UTIL_INTERVAL));
  util_lines(daemon_cntrs[DC_INTERVAL_USR], daemon_cntrs[DC_INTERVAL_SYS],
             daemon_cntrs[DC_INTERVAL_TIME]);
  heading(msg(QMSG_UTIL_TOTAL));
  util_lines(daemon_cntrs[DC_TOTAL_USR], daemon_cntrs[DC_TOTAL_SYS], daemon_cntrs[DC_TOTAL_TIME]);
}

void d_long_status() {
  QTRC(TRC_RDI, "KEB requested long status\n");
  dae_status_short();
  dae_status_puts("\n");
  dae_margin_puts(0, "\n");
  dae_status_flush();

  line(msg(QMSG_TRACE_FLAGS));
  std::string row;
  // Four cells to a row, and the last row may be shorter: 6 categories print as 4 and 2. The level
  // is looked up through level_index, so the display order need not be that of trace_levels.
  for (int i = 0; i < num_trace_levels; ++i) {
    char cell[64];
    std::snprintf(cell, sizeof cell, "%12s = %-3d", trace_categories[i].name,
                  int(trace_levels[trace_categories[i].level_index]));
    row += cell;
    if (i % 4 == 3 || i == num_trace_levels - 1) {
      line(row);
      row.clear();
    }
  }
  const char* ver = qord_hook.cdb_version_text ? qord_hook.cdb_version_text() : "";
  dae_inform_printf("\n%s\n\t%s\n", msg(QMSG_CDB_VERSION).c_str(), ver ? ver : "");

  char when[256];
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so it is
  // emptied.
  if (strftime(when, sizeof when, msg(QMSG_STARTED_ON).c_str(), &Dst) == 0) when[0] = 0;
  heading(when);
  struct timeval now;
  gettimeofday(&now, nullptr);
  long up = long(now.tv_sec - Daemon_start_time.tv_sec);
  // The wall clock may have been set back since the start.
  if (up < 0) up = 0;
  // For example, 93784 seconds print as 1 day, 2 hours, 3 minutes and 4 seconds.
  line(msg(QMSG_RUNNING_FOR, int(up / 86400), int(up % 86400 / 3600), int(up % 3600 / 60),
           int(up % 60)));

  if (qord_hook.status_domain) qord_hook.status_domain();
  line(msg((qord_flags & QF_COMM_ENABLED) ? QMSG_COMM_ENABLED : QMSG_COMM_DISABLED));
  if ((qord_flags & QF_MODE_SR) && qord_hook.status_peer_group) qord_hook.status_peer_group();

  heading(msg(QMSG_LOCAL_CLIENTS));
  line(msg(QMSG_CONN_HEADER));
  // The argument picks the table: 0 for local clients, 1 for remote clients, 2 for peers.
  if (qord_hook.status_connections) qord_hook.status_connections(0);
  int remote = qord_hook.remote_client_count ? qord_hook.remote_client_count() : 0;
  // Clients still connected are listed even when the flag is off; with the flag on and no clients,
  // only the headings appear.
  if ((qord_flags & QF_REMOTE_CLIENTS) || remote > 0) {
    heading(msg(QMSG_REMOTE_CLIENTS));
    line(msg(QMSG_CONN_HEADER));
    if (remote > 0 && qord_hook.status_connections) qord_hook.status_connections(1);
  }
  if (qord_flags & QF_MODE_SR) {
    heading(msg(QMSG_PEER_CONNS));
    line(msg(QMSG_PEER_HEADER));
    if (qord_hook.status_connections) qord_hook.status_connections(2);
  }
  heading(msg(QMSG_RM_INFO));
  line(msg(QMSG_RM_HEADER));
  if (qord_hook.status_rms) qord_hook.status_rms();

  heading(msg(QMSG_HIGHEST_FD, highest_fd));
  heading(msg(QMSG_COUNTERS));
  // Two counters to a line, the bound keeping i + 1 inside the arrays; an odd last counter is
  // printed alone below.
  for (int i = 0; i + 1 < DC_COUNT; i += 2)
    dae_inform_printf("    %-16s = %10u  %-16s = %10u\n", dcounts_names[i], daemon_cntrs[i],
                      dcounts_names[i + 1], daemon_cntrs[i + 1]);
  if (DC_COUNT % 2)
    dae_inform_printf("    %-16s = %10u\n", dcounts_names[DC_COUNT - 1],
                      daemon_cntrs[DC_COUNT - 1]);
  print_utilization_block();
  uintptr_t brk = reinterpret_cast<uintptr_t>(sbrk(0));
  // Rounded up to whole kilobytes, so 1 byte counts as 1. The break can lie below the page-rounded
  // start, which gives 0.
  uintptr_t kb = brk > daemon_data_start ? (brk - daemon_data_start + 1023) / 1024 : 0;
  heading(msg(QMSG_DATA_SEG, int(kb)));
  // What is live now: the data segment and the resident size keep what the allocator holds for
  // later use after the daemon gave it back.
  line(msg(QMSG_HEAP_IN_USE, int((qk::heap_in_use() + 1023) / 1024)));
}

// ---- the daemon's own requests -------------------------------------------------------------

namespace {

// mode_bit is the bit in qord_flags that makes the row apply, domain is the number passed to the
// hook, and heading is a catalog message number.
struct domain_status_row {
  uint32_t mode_bit;
  int domain;
  int heading;
};
const domain_status_row domain_rows[3] = {
    {QF_MODE_SR, 0, QMSG_PEER_DOMAIN_STATUS},
    {QF_MODE_DD, 1, QMSG_MGMT_DOMAIN_NODES},
    {QF_MODE_MN, 2, QMSG_MGMT_DOMAIN_MCPS},
};

void domain_status() {
  // The bits are tested one by one, so several tables can be printed for one request.
  for (const domain_status_row& r : domain_rows) {
    if (!(qord_flags & r.mode_bit)) continue;
    heading(msg(r.heading));
    int own = r.domain == 0 ? int(node_number_SR) : 0;
    if (qord_hook.status_domain_table) qord_hook.status_domain_table(r.domain, own);
  }
}

}  // namespace

int d_other_req(short code, short p1, short p2, char* arg, int arglen) {
  QTRC(TRC_RDI, "rdi: KEB \"other\" req=%d,p1=%d,p2=%d,p3len=%d,p3=%s\n", code, p1, p2, arglen,
       (arg && arglen > 0) ? arg : "no arg");
  // Must precede the table lookup: code 0x108 would index entry 8 of an 8-entry table.
  if (code < QORD_REQ_FIRST || code > QORD_REQ_LAST) return 1;
  const qord_request_info& ri = request_info[code - QORD_REQ_FIRST];
  bool has_arg = arg != nullptr && arglen > 0 && arg[0] != 0;
  if (ri.needs_arg && !has_arg) {
    dae_error_printf("%s: the -a flag must be specified with this command\n", ri.name);
    return 0;
  }
  // The argument is the requester's text: work on a terminated copy of its given length.
  std::string a = has_arg ? std::string(arg, strnlen(arg, size_t(arglen))) : std::string();
  switch (code) {
    // Applies the comma-separated pieces from left to right. For "p,q,r" with a bad q, p stays in
    // effect, q is reported and r is not tried.
    case QORD_REQ_TRACE: {
      size_t start = 0;
      for (;;) {
        size_t comma = a.find(',', start);
        std::string piece = a.substr(start, comma == std::string::npos ? comma : comma - start);
        if (trc_set_level(piece.c_str()) != 0) {
          dae_error_printf("%s: the \"%s\" trace flag is invalid\n", ri.name, piece.c_str());
          break;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      break;
    }
    case QORD_REQ_REFRESH:
      break;
    case QORD_REQ_TIMES:
      // needs_arg guarantees a first character. "b" samples before measuring starts; "e" samples
      // before printing, so the block covers the time up to this request. Other letters do
      // nothing.
      if (a[0] == 'b') {
        get_utilization_stats();
        qord_flags |= QF_UTIL_MEASURE;
      } else if (a[0] == 'e') {
        qord_flags &= ~QF_UTIL_MEASURE;
        get_utilization_stats();
        print_utilization_block();
      }
      break;
    case QORD_REQ_START_PORT:
      if (!(qord_flags & QF_REMOTE_CLIENTS)) {
        qord_flags |= QF_REMOTE_CLIENTS;
        get_daemon_port_number();
        // The flag is tested again, so the port is opened only if it is still set after the port
        // lookup.
        if ((qord_flags & QF_REMOTE_CLIENTS) && qord_hook.cci_open_tcp) qord_hook.cci_open_tcp(0);
      }
      break;
    case QORD_REQ_STOP_PORT:
      // With a hook present the flag is left to it; it is cleared here only when there is none.
      if (qord_hook.cci_close_tcp)
        qord_hook.cci_close_tcp();
      else
        qord_flags &= ~QF_REMOTE_CLIENTS;
      break;
    case QORD_REQ_DCFG: {
      // A missing hook counts as result -1. A nonzero result reaches the requester as a bare
      // number.
      int r = qord_hook.dcfg_request ? qord_hook.dcfg_request(p1, p2, has_arg ? a.c_str() : nullptr)
                                     : -1;
      if (r != 0) dae_error_printf("%d", r);
      break;
    }
    case QORD_REQ_DOMAIN_STATUS:
      domain_status();
      break;
    case QORD_REQ_SET_MSG_POLICY: {
      // The two bits form one three-way setting: E clears both, R and D each set one and clear the
      // other, so they are not left set together. An invalid letter changes nothing.
      uint32_t old = qord_flags & (QF_MSGAUTH_REQUIRED | QF_MSGAUTH_DISABLED);
      switch (a[0]) {
        case 'E':
          qord_flags &= ~(QF_MSGAUTH_REQUIRED | QF_MSGAUTH_DISABLED);
          break;
        case 'R':
          qord_flags = (qord_flags & ~QF_MSGAUTH_DISABLED) | QF_MSGAUTH_REQUIRED;
          break;
        case 'D':
          qord_flags = (qord_flags & ~QF_MSGAUTH_REQUIRED) | QF_MSGAUTH_DISABLED;
          break;
        default:
          dae_error_printf("%s: the \"%s\" message policy is invalid\n", ri.name, a.c_str());
          break;
      }
      QTRC(TRC_RDI, "Msg authentication policy: prev=0x%08x  new=0x%08x\n", old,
           qord_flags & (QF_MSGAUTH_REQUIRED | QF_MSGAUTH_DISABLED));
      break;
    }
  }
  return 0;
}
