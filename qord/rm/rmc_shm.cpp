/*
 * Each manager has at most one recorded System V segment, linked both in the circular
 * seg_ctrl_list and from the manager's rmc_ext, and a key file on disk holds its id and size.
 * shm_get_shm_seg creates the segment, its key file and its header page, and shm_del_shm_seg takes
 * down segment, key file and record together. shm_reclaim_shm_segs rebuilds the records from the
 * key files, which is how a segment passes from one run to the next. shm_chk_shm_segs walks the
 * list, marks damaged headers and drops segments it cannot attach. The size for the next segment
 * lives in seg_size, apart from the record, so it outlasts any one segment.
 */
#include "qord/rm/rmc_shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/protocol/rmp_manager.h"
#include "qord/rm/rmc.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

// Null when there are no segments, otherwise the oldest record; its prev is the newest.
seg_ctrl* seg_ctrl_list;

namespace {

void log_call(const char* call, int err) {
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_202, call, err, std::strerror(err));
}

size_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? size_t(p) : 4096;
}

std::string key_path(const rsrc_mgr_ctrl* rm) { return qk::path(rmp::key_file_path(rm->rm_name)); }

void link_seg(seg_ctrl* s) {
  if (!seg_ctrl_list) {
    s->next = s->prev = s;
    seg_ctrl_list = s;
    return;
  }
  // New records go in at the tail: the head's prev is the old tail, so it must be read here before
  // the last assignment replaces it.
  s->prev = seg_ctrl_list->prev;
  s->next = seg_ctrl_list;
  seg_ctrl_list->prev->next = s;
  seg_ctrl_list->prev = s;
}

void unlink_seg(seg_ctrl* s) {
  // A record that points to itself is the only one, so the list becomes empty.
  if (s->next == s) {
    seg_ctrl_list = nullptr;
  } else {
    s->prev->next = s->next;
    s->next->prev = s->prev;
    if (seg_ctrl_list == s) seg_ctrl_list = s->next;
  }
  s->next = s->prev = nullptr;
}

seg_ctrl* new_seg(rsrc_mgr_ctrl* rm, int shmid) {
  auto* s = static_cast<seg_ctrl*>(qord_malloc_clear(sizeof(seg_ctrl)));
  s->tag = kSegTag;
  s->shmid = shmid;
  s->rm = rm;
  link_seg(s);
  rmc_of(rm)->seg = s;
  return s;
}

int write_key_file(const rsrc_mgr_ctrl* rm, int id, uint32_t size) {
  char text[32];
  // Two ints take at most 11 characters each, so the text with its space and newline fits in 32
  // bytes.
  std::snprintf(text, sizeof text, "%d %d\n", id, int(size));
  return mk_key_file(key_path(rm).c_str(), text);
}

void unlink_key_file(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) log_call("unlink", errno);
}

// The 79-character cut of a path the error-log templates carry.
std::string cut79(const std::string& s) { return s.size() > 79 ? s.substr(0, 79) : s; }

}  // namespace

uint32_t shm_alloc_unit() {
  // With no count set and 4096-byte pages this gives 32 * 4096 = 131072 bytes. The product is
  // taken in 64 bits so that a large count meets the 1 GiB cap instead of wrapping.
  uint32_t pages = shm_alloc_size ? shm_alloc_size : 32;
  uint64_t unit = uint64_t(pages) * page_size();
  return unit > 0x40000000 ? 0x40000000 : uint32_t(unit);
}

seg_ctrl* shm_seg_of(rsrc_mgr_ctrl* rm) { return rmc_of(rm)->seg; }

int mk_key_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // errno is saved before logging, which may change it, and put back for the caller.
    int e = errno;
    log_error(QORD_2610_112_ER, QORD_POS, e, cut79(qk::unroot(path)).c_str());
    errno = e;
    return -1;
  }
  // An existing file keeps its mode through O_CREAT: make it the key file's.
  fchmod(fd, 0600);
  size_t len = std::strlen(text);
  ssize_t n = write(fd, text, len);
  // A short write counts as EIO, and the file is removed so that no partial id or size is left to
  // be parsed at the next start.
  if (n != ssize_t(len)) {
    int e = n < 0 ? errno : EIO;
    log_call("write", e);
    close(fd);
    unlink(path);
    errno = e;
    return -1;
  }
  close(fd);
  return 0;
}

int check_red_zone(const uint8_t* page, const char* manager) {
  return rmp::check_header_page(page, page_size(), cluster_id, manager) ? 1 : 0;
}

int shm_get_shm_seg(rsrc_mgr_ctrl* rm, int32_t id) {
  rmc_ext* x = rmc_of(rm);
  if (id != -1) {
    if (x->seg && x->seg->shmid == id) return 0;
    if (x->seg) {
      shm_del_shm_seg(x->seg, 0);
      x->seg = nullptr;
    }
    return -1;
  }
  if (x->seg) return 0;
  uint32_t size = x->seg_size ? x->seg_size : shm_alloc_unit();
  size_t pg = page_size();
  // The header fills one whole page, so a smaller segment could not hold it.
  if (size < pg) size = uint32_t(pg);
  // IPC_PRIVATE makes a new segment that no key can look up; its id in the key file is what lets a
  // later run find it.
  int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0660);
  if (shmid < 0) {
    log_call("shmget", errno);
    return -1;
  }
  if (write_key_file(rm, shmid, size) != 0) {
    int e = errno;
    shmctl(shmid, IPC_RMID, nullptr);
    errno = e;
    return -1;
  }
  void* p = shmat(shmid, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    log_call("shmat", errno);
    unlink_key_file(key_path(rm));
    shmctl(shmid, IPC_RMID, nullptr);
    return -1;
  }
  rmp::write_header_page(static_cast<uint8_t*>(p), pg, cluster_id, rm->rm_name);
  // Detaching does not destroy the segment: it stays until IPC_RMID.
  shmdt(p);
  new_seg(rm, shmid);
  x->seg_size = size;
  QTRC(TRC_SHM, "shm: segment %d of %u bytes for %s\n", shmid, size, rm->rm_name);
  return 0;
}

void shm_del_shm_seg(seg_ctrl* seg, int keep_size) {
  QORD_ASSERT(seg && seg->tag == kSegTag, 0, 0, "shm_del_shm_seg: bad record");
  rsrc_mgr_ctrl* rm = seg->rm;
  // EINVAL and EIDRM mean the segment is already gone, which is the wanted result. Other errors
  // are logged, and the record is still dropped.
  if (shmctl(seg->shmid, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
    log_call("shmctl(IPC_RMID)", errno);
  std::string kp = key_path(rm);
  // With keep_size the file becomes, for example, "-1 262144": the next start takes the size from
  // it but finds no segment to adopt. If that rewrite fails, the file is removed as well.
  if (!keep_size || write_key_file(rm, -1, rmc_of(rm)->seg_size) != 0) unlink_key_file(kp);
  unlink_seg(seg);
  if (rmc_of(rm)->seg == seg) rmc_of(rm)->seg = nullptr;
  seg->tag = 0;
  std::free(seg);
}

void shm_update_seg_size(rsrc_mgr_ctrl* rm) {
  rmc_ext* x = rmc_of(rm);
  uint32_t unit = shm_alloc_unit();
  // A size of 0 means none was set yet, so the first growth goes from one unit to two, such as
  // 131072 to 262144. A segment that already exists keeps its size.
  uint64_t cur = x->seg_size ? x->seg_size : unit;
  uint64_t next = cur + unit;
  x->seg_size = next > 0x40000000 ? 0x40000000 : uint32_t(next);
}

void shm_chk_shm_segs() {
  if (!seg_ctrl_list) return;
  size_t pg = page_size();
  // Collected first: a segment that cannot be attached leaves the list.
  std::vector<seg_ctrl*> segs;
  seg_ctrl* s = seg_ctrl_list;
  do {
    segs.push_back(s);
    s = s->next;
  } while (s != seg_ctrl_list);
  for (seg_ctrl* g : segs) {
    if (g->flags & SEG_DAMAGED) continue;
    void* p = shmat(g->shmid, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) {
      // Removed behind the daemon's back: the record is dropped, the manager asked to
      // reconnect so that it gets a new one; nothing else depends on the old segment.
      int e = errno;
      log_syscall_err(QORD_POS, "shmat", e);
      // The manager is read out first because shm_del_shm_seg frees g.
      rsrc_mgr_ctrl* rm = g->rm;
      shm_del_shm_seg(g, 0);
      if (rm->state_flags & RMC_CONNECTED) {
        qor_queue_error_to_rm(rm, rmp::kErrorKindStream, rmp::kStreamShmFailed);
        rm->state_flags |= RMC_STREAM_ERROR;
      }
      continue;
    }
    const auto* page = static_cast<const uint8_t*>(p);
    if (!check_red_zone(page, g->rm->rm_name)) {
      // Set before the dump is tried, so later checks skip this segment even when the dump file
      // cannot be created.
      g->flags |= SEG_DAMAGED;
      char name[128];
      std::snprintf(name, sizeof name, "rzdump.RM%s.%ld", g->rm->rm_name, long(time(nullptr)));
      int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        log_error(QORD_2610_113_ER, QORD_POS, errno, name);
      } else {
        [[maybe_unused]] ssize_t n = write(fd, page, pg);
        close(fd);
        log_error(QORD_2610_114_ER, QORD_POS, g->shmid, name);
      }
    }
    shmdt(p);
  }
}

void shm_reclaim_shm_segs() {
  std::string dir = qk::path(rmp::kLockDir);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    int e = errno;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "opendir", rmp::kLockDir, e, std::strerror(e));
    return;
  }
  size_t pg = page_size();
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    struct dirent* de = readdir(d);
    if (!de) {
      if (errno) {
        int e = errno;
        log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "readdir", rmp::kLockDir, e,
                std::strerror(e));
      }
      break;
    }
    std::string n = de->d_name;
    // More than 5 characters ensures a name between prefix and suffix: "RMabcSHM" yields "abc",
    // while a lock file such as "RMabc" is passed over.
    if (n.size() <= 5 || n.compare(0, 2, "RM") != 0 || n.compare(n.size() - 3, 3, "SHM") != 0)
      continue;
    std::string name = n.substr(2, n.size() - 5);
    std::string path = dir + "/" + n;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      log_error(QORD_2610_112_ER, QORD_POS, errno, cut79(qk::unroot(path)).c_str());
      unlink(path.c_str());
      continue;
    }
    char buf[32] = {};
    // Reading at most 31 bytes into the zeroed buffer keeps the text terminated for strtol.
    ssize_t r = read(fd, buf, 31);
    close(fd);
    if (r < 0) {
      log_call("read", errno);
      unlink(path.c_str());
      continue;
    }
    char* end = nullptr;
    long id = std::strtol(buf, &end, 10);
    long size = 0;
    if (end != buf && *end == ' ') size = std::strtol(end + 1, nullptr, 10);
    rsrc_mgr_ctrl* rm = nullptr;
    int rid = cdbi_get_rm_id(name.c_str());
    if (rid >= 0) rm = cdbi_rm(uint16_t(rid));
    // The size is restored even when the segment is not adopted.
    if (rm && size > 0 && size <= 0x40000000) rmc_of(rm)->seg_size = uint32_t(size);
    bool keep = false;
    struct shmid_ds ds {};
    // Adoption needs a segment of this process's own user and group, large enough for the header
    // page that is read next, and with at most one attachment, which leaves room for a manager
    // that still has it.
    if (end != buf && id >= 0 && id <= 0x7FFFFFFF && shmctl(int(id), IPC_STAT, &ds) == 0 &&
        ds.shm_perm.uid == geteuid() && ds.shm_perm.gid == getegid() && ds.shm_segsz >= pg &&
        ds.shm_nattch <= 1) {
      void* p = shmat(int(id), nullptr, SHM_RDONLY);
      if (p == reinterpret_cast<void*>(-1)) {
        if (errno != EINVAL) log_call("shmat", errno);
      } else {
        keep = check_red_zone(static_cast<const uint8_t*>(p), name.c_str()) != 0;
        shmdt(p);
        if (keep && !rm) {
          // Intact but nobody's: the segment goes with its key file.
          shmctl(int(id), IPC_RMID, nullptr);
          keep = false;
        }
      }
    }
    if (!keep) {
      unlink(path.c_str());
      continue;
    }
    // rm cannot be null here, because keep was cleared above for an unknown manager. The key file
    // stays as it is, since it already names this segment.
    new_seg(rm, int(id));
    QTRC(TRC_SHM, "shm: adopted segment %ld of %s\n", id, rm->rm_name);
  }
  closedir(d);
}
