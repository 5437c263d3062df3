// Host names, code-set conversion, the process table and critical-resource protection.

#include "platform/cu/cu_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_internal.h"

// ---- host names -------------------------------------------------------------------------------

namespace {

struct HostSlot {
  struct hostent ent;
  std::vector<char> buf = std::vector<char>(2048);
};
thread_local HostSlot host_slot;

// Runs one reentrant look-up, growing the thread's buffer while it is too small.
template <typename Call>
int lookup(Call call, struct hostent** host) {
  for (;;) {
    struct hostent* result = nullptr;
    int herr = 0;
    int rc = call(&host_slot.ent, host_slot.buf.data(), host_slot.buf.size(), &result, &herr);
    if (rc == ERANGE && host_slot.buf.size() < (1u << 20)) {
      host_slot.buf.resize(host_slot.buf.size() * 2);
      continue;
    }
    if (result) {
      *host = result;
      return 0;
    }
    return herr ? herr : HOST_NOT_FOUND;
  }
}

}  // namespace

extern "C" {

int cu_gethostbyname_1(const char* name, struct hostent** host) {
  if (!host) return -1;
  *host = nullptr;
  if (!name || !*name) return -1;
  int rc = lookup([name](hostent* e, char* b, size_t n, hostent** r,
                         int* h) { return gethostbyname2_r(name, AF_INET, e, b, n, r, h); },
                  host);
  if (rc == HOST_NOT_FOUND || rc == NO_DATA) {
    int rc6 = lookup([name](hostent* e, char* b, size_t n, hostent** r,
                            int* h) { return gethostbyname2_r(name, AF_INET6, e, b, n, r, h); },
                     host);
    if (rc6 == 0) return 0;
  }
  return rc;
}

int cu_gethostbyaddr_1(const void* address, socklen_t length, int family, struct hostent** host) {
  if (!host) return -1;
  *host = nullptr;
  if (!address || !((family == AF_INET && length == 4) || (family == AF_INET6 && length == 16)))
    return -1;
  return lookup([=](hostent* e, char* b, size_t n, hostent** r,
                    int* h) { return gethostbyaddr_r(address, length, family, e, b, n, r, h); },
                host);
}

}  // extern "C"

// ---- code-set conversion ----------------------------------------------------------------------

struct cu_iconv {
  iconv_t cd;
  std::mutex mu;  // one conversion at a time: iconv keeps state in the descriptor
};

extern "C" {

int cu_iconv_open_1(const char* codeset, uint32_t flags, cu_iconv_t** handle) {
  if (handle) *handle = nullptr;
  if (!codeset || !*codeset || !handle) {
    return cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_iconv_open_1",
                                    handle ? "codeset" : "handle");
  }
  bool from_utf8 = flags & CU_ICONV_FROM_UTF8;
  iconv_t cd = iconv_open(from_utf8 ? codeset : "UTF-8", from_utf8 ? "UTF-8" : codeset);
  if (cd == iconv_t(-1)) {
    if (errno == ENOMEM)
      return cu_detail::set_own_error(CU_ENOMEM, CU_MSG_NOMEM, "cu_iconv_open_1");
    return cu_detail::set_own_error(CU_ENOTSUP, CU_MSG_CODESET, "cu_iconv_open_1", codeset);
  }
  cu_iconv_t* h = new (std::nothrow) cu_iconv_t;
  if (!h) {
    iconv_close(cd);
    return cu_detail::set_own_error(CU_ENOMEM, CU_MSG_NOMEM, "cu_iconv_open_1");
  }
  h->cd = cd;
  *handle = h;
  return CU_OK;
}

int cu_iconv_str_1(cu_iconv_t* handle, uint32_t, const char* in, size_t* in_length, char** out,
                   size_t* out_length) {
  if (out) *out = nullptr;
  if (!handle)
    return cu_detail::set_own_error(CU_EBADHANDLE, CU_MSG_BADARG, "cu_iconv_str_1", "handle");
  if (!in || !out)
    return cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_iconv_str_1", in ? "out" : "in");
  size_t n = in_length && *in_length ? *in_length : strlen(in);
  std::vector<char> buf(n * 4 + 16);
  size_t used = 0;
  char* src = const_cast<char*>(in);
  size_t left = n;
  {
    std::lock_guard<std::mutex> lock(handle->mu);
    iconv(handle->cd, nullptr, nullptr, nullptr, nullptr);
    bool flushing = false;
    for (;;) {
      char* dst = buf.data() + used;
      size_t room = buf.size() - used - 1;  // keep one byte for the terminating NUL
      size_t rc = flushing ? iconv(handle->cd, nullptr, nullptr, &dst, &room)
                           : iconv(handle->cd, &src, &left, &dst, &room);
      used = size_t(dst - buf.data());
      if (rc != size_t(-1)) {
        if (flushing) break;
        flushing = true;  // the shift state may still owe bytes
        continue;
      }
      if (errno == E2BIG) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (in_length) *in_length = n - left;
      return cu_detail::set_own_error(CU_ECONV, CU_MSG_CONVERT, "cu_iconv_str_1");
    }
  }
  // The output ends with one NUL of ours unless the input's own NUL was converted last.
  if (used == 0 || buf[used - 1] != '\0') buf[used++] = '\0';
  char* r = static_cast<char*>(malloc(used));
  if (!r) return cu_detail::set_own_error(CU_ENOMEM, CU_MSG_NOMEM, "cu_iconv_str_1");
  memcpy(r, buf.data(), used);
  *out = r;
  if (in_length) *in_length = n;
  if (out_length) *out_length = used;
  return CU_OK;
}

int cu_iconv_close_1(cu_iconv_t* handle) {
  if (!handle) return CU_OK;
  iconv_close(handle->cd);
  delete handle;
  return CU_OK;
}

}  // extern "C"

// ---- process table ----------------------------------------------------------------------------

namespace {

// Kernel per-process flags.
constexpr unsigned long kPfExiting = 0x4, kPfForkNoExec = 0x40, kPfKthread = 0x00200000;

bool read_all(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return true;
}

// Reads /proc/<pid>/stat and status. 1 found, 0 gone (or never there), -1 error.
int read_proc(pid_t pid, cu_proc_info_t& e) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat, status;
  if (!read_all(dir + "/stat", stat)) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  if (!read_all(dir + "/status", status)) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  memset(&e, 0, sizeof e);
  e.pid = pid;
  // The command name is between the first "(" and the last ")": it may hold either.
  size_t open_p = stat.find('('), close_p = stat.rfind(')');
  if (open_p == std::string::npos || close_p == std::string::npos || close_p < open_p) {
    errno = EIO;
    return -1;
  }
  std::string comm = stat.substr(open_p + 1, close_p - open_p - 1);
  snprintf(e.comm, sizeof e.comm, "%s", comm.c_str());
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0, nice = 0, threads = 0;
  int tty = 0, tpgid = 0;
  unsigned long flags = 0, minflt, cminflt, majflt, cmajflt, utime = 0, stime = 0, vsize = 0;
  long cutime, cstime, prio, itreal, rss = 0;
  unsigned long long start = 0;
  int got = sscanf(stat.c_str() + close_p + 1,
                   " %c %ld %ld %ld %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld "
                   "%llu %lu %ld",
                   &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt,
                   &cmajflt, &utime, &stime, &cutime, &cstime, &prio, &nice, &threads, &itreal,
                   &start, &vsize, &rss);
  if (got < 22) {
    errno = EIO;
    return -1;
  }
  e.state = (state == 'X' || state == 'x') ? ' ' : state;
  e.ppid = pid_t(ppid);
  e.pgid = pid_t(pgrp);
  e.sid = pid_t(session);
  e.flags = ((flags & kPfKthread) ? CU_PROC_SYSTEM : 0) |
            ((flags & kPfExiting) ? CU_PROC_EXITING : 0) |
            ((flags & kPfForkNoExec) ? CU_PROC_NOEXEC : 0);
  e.utime = utime;
  e.stime = stime;
  e.nice = int32_t(nice);
  e.nthreads = int32_t(threads);
  e.start_time = start;
  e.vsize = vsize;
  e.rss = uint64_t(rss < 0 ? 0 : rss);
  auto ids = [&status](const char* key, unsigned& real, unsigned& eff) {
    size_t at = status.find(key);
    if (at == std::string::npos) return false;
    return sscanf(status.c_str() + at + strlen(key), " %u %u", &real, &eff) == 2;
  };
  unsigned ru = 0, eu = 0, rg = 0, eg = 0;
  if (!ids("\nUid:", ru, eu) || !ids("\nGid:", rg, eg)) {
    errno = EIO;
    return -1;
  }
  e.ruid = ru;
  e.euid = eu;
  e.rgid = rg;
  e.egid = eg;
  return 1;
}

}  // namespace

extern "C" {

int cu_get_procs_1(cu_proc_info_t** table) {
  if (!table) {
    errno = EINVAL;
    return -1;
  }
  *table = nullptr;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  std::vector<cu_proc_info_t> all;
  while (dirent* de = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(de->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    cu_proc_info_t e;
    if (read_proc(pid_t(pid), e) == 1) all.push_back(e);  // one that ended meanwhile is skipped
  }
  closedir(d);
  if (all.empty()) return 0;
  auto* t = static_cast<cu_proc_info_t*>(malloc(all.size() * sizeof(cu_proc_info_t)));
  if (!t) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(t, all.data(), all.size() * sizeof(cu_proc_info_t));
  *table = t;
  return int(all.size());
}

int cu_get_proc_info_1(cu_proc_info_t* entry, pid_t pid) {
  if (!entry || pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  return read_proc(pid, *entry);
}

int cu_get_proc_args_1(pid_t pid, char* buffer, size_t size) {
  if (!buffer || size < 2 || pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  std::string args;
  if (!read_all("/proc/" + std::to_string(pid) + "/cmdline", args)) {
    if (errno == ENOENT) errno = ESRCH;
    return -1;
  }
  // A process may have rewritten its argument area without a final NUL.
  if (!args.empty() && args.back() != '\0') args += '\0';
  if (args.empty()) args += '\0';
  args += '\0';
  if (args.size() > size) {
    errno = EFAULT;
    return -1;
  }
  memcpy(buffer, args.data(), args.size());
  return 0;
}

}  // extern "C"

namespace {
// The node's setting, the line "act VALUE" of its settings file; an unknown value, a malformed
// line or no file keeps the safe default.
int crit_rsrc_mode() {
  std::string text;
  int mode = CU_CRIT_RSRC_RECORD;
  if (read_all(qk::path(CU_CRIT_RSRC_SETTINGS), text)) {
    size_t at = 0;
    for (size_t end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      char key[32], value[64];
      if (line.empty() || line[0] == '#' || sscanf(line.c_str(), "%31s %63s", key, value) != 2 ||
          strcmp(key, "act") != 0)
        continue;
      mode = strcmp(value, "always") == 0             ? CU_CRIT_RSRC_ALWAYS
             : strcmp(value, "in-pid-namespace") == 0 ? CU_CRIT_RSRC_IN_PID_NAMESPACE
                                                      : CU_CRIT_RSRC_RECORD;
    }
  }
  return mode;
}

// The kernel's initial pid namespace has a fixed inode number; a process there would stop the
// whole machine. One whose namespace cannot be read is taken to be there.
bool in_initial_pid_namespace() {
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) != 0) return true;
  return st.st_ino == CU_INITIAL_PID_NS_INO;
}

bool mode_acts(int mode) {
  if (mode == CU_CRIT_RSRC_ALWAYS) return true;
  return mode == CU_CRIT_RSRC_IN_PID_NAMESPACE && !in_initial_pid_namespace();
}
}  // namespace

extern "C" {

int cu_crit_rsrc_acting_1(void) { return mode_acts(crit_rsrc_mode()) ? 1 : 0; }

int cu_protect_crit_rsrc_1(int method) {
  const char* action;
  // What reboot(2) is asked; 0 for methods that stop nothing here.
  int cmd = 0;
  switch (method) {
    case 0:
    case 5:
      action = "no action";
      break;
    case 1:
    case 3:
      action = "reboot the operating system";
      cmd = RB_AUTOBOOT;
      break;
    case 2:
    case 4:
      action = "halt the operating system";
      cmd = RB_HALT_SYSTEM;
      break;
    case 6:
      action = "recycle the cluster software";
      break;
    default:
      action = "unknown method, no action";
      break;
  }
  // The recycle (6) is the caller's to carry out; it acts under the same setting.
  bool stops = cmd != 0 || method == 6;
  int mode = crit_rsrc_mode();
  bool act = stops && mode_acts(mode);
  const char* done = act ? "carried out" : stops ? "not done by this node" : "nothing to stop";
  char line[256];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(line, sizeof line, "%s pid %d: critical resource protection, method %d: %s (%s)\n",
           when, int(getpid()), method, action, done);
  std::string path = qk::path(CU_CRIT_RSRC_LOG);
  if (qk::make_parent_dirs(path, 0755) == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t w = write(fd, line, strlen(line));
      (void)w;
      // The record has to outlive the stop that follows.
      if (act) fsync(fd);
      close(fd);
    }
  }
  syslog(LOG_CRIT, "critical resource protection, method %d: %s (%s)", method, action, done);
  if (method < 0 || method > 6) {
    return cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_protect_crit_rsrc_1", "method");
  }
  if (!act || cmd == 0) return CU_OK;
  // Methods 3 and 4 let the file systems be written out first; 1 and 2 stop at once, as a
  // node that must give up its critical resources cannot wait for a slow disk.
  if (method == 3 || method == 4) sync();
  // A setting that acts only inside a pid namespace of its own is checked again at the last
  // moment: in the machine's initial namespace this call would stop the machine itself.
  if (mode != CU_CRIT_RSRC_ALWAYS && in_initial_pid_namespace()) {
    syslog(LOG_CRIT,
           "critical resource protection, method %d: not done in the initial pid namespace",
           method);
    return cu_detail::set_own_error(CU_ESYS, CU_MSG_SYSCALL, "cu_protect_crit_rsrc_1", "reboot",
                                    EPERM, strerror(EPERM));
  }
  reboot(cmd);
  // Only a refusal returns (no CAP_SYS_BOOT, say).
  int e = errno;
  return cu_detail::set_own_error(CU_ESYS, CU_MSG_SYSCALL, "cu_protect_crit_rsrc_1", "reboot", e,
                                  strerror(e));
}

}  // extern "C"
