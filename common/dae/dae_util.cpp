// Error detail, process entries, the paging-space check and the exclusive-run lock.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/dae/dae_internal.h"

#define DAE_VERSION "1.4"

namespace {

dae_detail_t* g_detail = nullptr;
int g_semid = -1;

void copy_cut(char* dst, size_t n, const char* src) { std::snprintf(dst, n, "%s", src ? src : ""); }

const char* base_name(const char* path) {
  const char* s = path ? std::strrchr(path, '/') : nullptr;
  return s ? s + 1 : (path ? path : "");
}

}  // namespace

void dae_detail_init__INTERNAL__(dae_detail_t* rec, const char* function) {
  g_detail = rec;
  if (!rec) return;
  copy_cut(rec->function, sizeof rec->function, function);
  rec->error[0] = rec->file[0] = rec->version[0] = '\0';
  rec->line = 0;
}

void dae_detail_error__INTERNAL__(const char* text, const char* file, const char* version,
                                  int line) {
  if (!g_detail) return;
  copy_cut(g_detail->error, sizeof g_detail->error, text);
  copy_cut(g_detail->file, sizeof g_detail->file, base_name(file));
  copy_cut(g_detail->version, sizeof g_detail->version, version);
  g_detail->line = line;
}

void dae_detail_errno__INTERNAL__(const char* call, int err, const char* file, const char* version,
                                  int line) {
  if (!g_detail) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s failed: %s", call, std::strerror(err));
  dae_detail_error__INTERNAL__(buf, file, version, line);
}

bool dae_detail_is_set__INTERNAL__(void) { return g_detail && g_detail->line != 0; }

namespace {

// Reads up to 511 bytes of a /proc file (the errno form on failure).
bool read_proc(const char* path, char* buf, size_t cap) {
  int fd;
  do fd = ::open(path, O_RDONLY | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    DAE_ERRNO("open", errno);
    return false;
  }
  size_t got = 0;
  while (got < cap - 1) {
    ssize_t n = ::read(fd, buf + got, cap - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      DAE_ERRNO("read", e);
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  buf[got] = '\0';
  while (::close(fd) != 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

int dae_getprocs(pid_t pid, dae_procentry_t* entry) {
  char path[40];
  char buf[512];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  if (!read_proc(path, buf, sizeof buf)) return -1;
  char* cut = std::strrchr(buf, ')');
  if (!cut) {
    DAE_ERRNO("strrchr", EINVAL);
    return -1;
  }
  *cut = '\0';
  long p = 0;
  char comm[16] = {};
  char* open = std::strchr(buf, '(');
  if (std::sscanf(buf, "%ld (", &p) != 1 || !open) {
    DAE_ERRNO("sscanf", EINVAL);
    return -1;
  }
  // The name is everything between the first "(" and the last ")", blanks and ")" included.
  std::snprintf(comm, sizeof comm, "%s", open + 1);
  char state = 0;
  long ppid = 0, pgrp = 0, sid = 0, tty = 0;
  unsigned long flags = 0;
  int got =
      std::sscanf(cut + 2, "%c %ld %ld %ld %ld %*d %lu", &state, &ppid, &pgrp, &sid, &tty, &flags);
  if (got < 6) {
    DAE_ERRNO("sscanf", EINVAL);
    return -1;
  }
  dae_procentry_t e{};
  e.pid = int32_t(p);
  e.ppid = int32_t(ppid);
  e.pgrp = int32_t(pgrp);
  e.sid = int32_t(sid);
  e.tty = int32_t(tty);
  e.flags = uint32_t(flags);
  e.state = (state == 'R' || state == 'S' || state == 'D') ? 4
            : state == 'T'                                 ? 3
            : state == 'Z'                                 ? 2
                                                           : 0;
  std::snprintf(e.comm, sizeof e.comm, "%s", comm);
  std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  char st[2048];
  if (!read_proc(path, st, sizeof st)) return -1;
  const char* u = std::strstr(st, "\nUid:");
  if (!u) {
    DAE_ERRNO("strstr", EINVAL);
    return -1;
  }
  long uid = 0;
  if (std::sscanf(u, "\nUid:\t%ld", &uid) != 1) {
    DAE_ERRNO("sscanf", EINVAL);
    return -1;
  }
  e.uid = int32_t(uid);
  *entry = e;
  return 1;
}

int dae_set_psalloc__INTERNAL__(uint32_t value) {
  if (value <= 2) return 0;
  if (value <= 4) {
    DAE_ERR("DAE_EM_NOPSALLOC");
    return DAE_E_PSNOTSUP;
  }
  DAE_ERR("DAE_EM_AINVALID");
  return DAE_E_PSINVALID;
}

void dae_release(void) {
  if (g_semid < 0 || dae_pid__INTERNAL__ != ::getpid()) return;
  ::semctl(g_semid, 0, IPC_RMID);
  g_semid = -1;
}

int dae_exclusive__INTERNAL__(const char* path, unsigned char projid) {
  if (!path || projid == 0) {
    DAE_ERR("DAE_EM_EXCLINVALID");
    return DAE_E_EXCLINVALID;
  }
  key_t key = ::ftok(path, projid);
  if (key == key_t(-1)) {
    DAE_ERRNO("ftok", errno);
    return DAE_E_EXCLSYS;
  }
  for (int round = 0; round < 3; ++round) {
    int id = ::semget(key, 1, IPC_CREAT | 0664);
    if (id < 0) {
      DAE_ERRNO("semget", errno);
      return DAE_E_EXCLSYS;
    }
    // A set someone else created could be held by them to keep the daemon from ever
    // starting: only one that belongs to our own user counts.
    struct semid_ds ds {};
    if (::semctl(id, 0, IPC_STAT, &ds) != 0) {
      int e = errno;
      if ((e == EINVAL || e == EIDRM) && round < 2) continue;
      DAE_ERRNO("semctl", e);
      return DAE_E_EXCLSYS;
    }
    if (ds.sem_perm.uid != ::geteuid() || ds.sem_perm.cuid != ::geteuid()) {
      if (::geteuid() == 0 && ::semctl(id, 0, IPC_RMID) == 0 && round < 2) continue;
      DAE_ERRNO("semget", EPERM);
      return DAE_E_EXCLSYS;
    }
    sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
    int rc;
    do rc = ::semop(id, ops, 2);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      g_semid = id;
      std::atexit(dae_release);
      return 0;
    }
    int e = errno;
    if (e == EAGAIN) {
      DAE_ERR("DAE_EM_EXCLBUSY");
      return DAE_E_EXCLBUSY;
    }
    if ((e == EINVAL || e == EIDRM) && round < 2) continue;
    DAE_ERRNO("semop", e);
    return DAE_E_EXCLSYS;
  }
  DAE_ERRNO("semop", EIDRM);
  return DAE_E_EXCLSYS;
}
