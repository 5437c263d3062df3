// Reading one domain table file into a table in memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "qord/domain/dcfg.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Loads one table file into a self-contained copy in memory. dcfg_cache_table drives the work: it
// locks and maps the file, checks size, checksum and type, has check_refs prove the references and
// size the copy, then lets relocate build it. relocate checks nothing itself, so it may run only
// after check_refs has accepted the same sections. The result is an anchor with one block whose
// entries point into that block, so it outlives the mapping. The caller owns it and gives it back
// through dcfg_free_anchor; each failure leaves the caller's pointer null.
static const char qord_src_version[] = "1.0";

namespace {

struct Sect {
  const uint8_t* p;
  uint32_t len;
};

// Rounds up to a multiple of 8: 13 becomes 16, while 0 and 8 stay as they are.
size_t round8(size_t v) { return (v + 7) & ~size_t(7); }

// The layout of one table's allocation: entries, name pointers, addresses, then the strings.
struct Plan {
  // Byte sizes of the four parts, in the order they lie in the block. The first three are rounded
  // to 8 so that the part after each starts aligned; the strings come last because they need no
  // alignment.
  size_t ents = 0, ptrs = 0, addrs = 0, strs = 0;
  size_t total() const { return ents + ptrs + addrs + strs; }
};

// A string is good when it starts inside the section and its terminator lies there too. In a
// 3-byte section holding "ab", offsets 0 to 2 pass and 3 fails; an empty section refuses every
// offset.
bool str_ok(const Sect& s, uint32_t off) {
  return off < s.len && std::memchr(s.p + off, 0, s.len - off);
}

// `off` is a byte offset to `count` 4-byte words, each in turn an offset into the strings. The
// product is taken in 64 bits so that a large count can't wrap to a small one.
bool list_ok(const Sect& nptrs, const Sect& strs, uint32_t off, uint32_t count) {
  if (!qk::in_bounds(off, uint64_t(count) * 4, nptrs.len)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!str_ok(strs, qk::get_h32(nptrs.p + off + 4 * i))) return false;
  return true;
}

// Addresses are plain 4-byte words that refer to nothing further, so the range is the whole check.
bool addrs_ok(const Sect& a, uint32_t off, uint32_t count) {
  return qk::in_bounds(off, uint64_t(count) * 4, a.len);
}

// Checks every reference of every entry against its section; counts what the allocation needs.
bool check_refs(uint32_t type, const Sect& e, uint32_t count, const Sect& nptrs, const Sect& addrs,
                const Sect& strs, Plan* plan) {
  size_t esize = dtab::entry_size(type);
  // The count comes from the file, so it must fit the entries section before the loop reads any
  // entry.
  if (uint64_t(count) * esize > e.len) return false;
  size_t names = 0, naddrs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = e.p + i * esize;
    switch (type) {
      case dtab::kTypeManagedNode: {
        uint32_t nc = qk::get_h16(p + dtab::kMnNameCount), ac = qk::get_h16(p + dtab::kMnAddrCount);
        if (!str_ok(strs, qk::get_h32(p + dtab::kMnKeyToken)) ||
            !list_ok(nptrs, strs, qk::get_h32(p + dtab::kMnNames), nc) ||
            !addrs_ok(addrs, qk::get_h32(p + dtab::kMnAddrs), ac))
          return false;
        // Counted per reference, not per distinct list: relocate gives each entry a run of its
        // own, even where two entries name the same list in the file.
        names += nc;
        naddrs += ac;
        break;
      }
      case dtab::kTypeNodeGroup: {
        uint32_t nc = qk::get_h16(p + dtab::kNgNameCount);
        if (!str_ok(strs, qk::get_h32(p + dtab::kNgName)) ||
            !list_ok(nptrs, strs, qk::get_h32(p + dtab::kNgNames), nc))
          return false;
        names += nc;
        break;
      }
      case dtab::kTypeMgmtCtrlPt: {
        uint32_t ac = qk::get_h16(p + dtab::kMcAddrCount);
        if (!str_ok(strs, qk::get_h32(p + dtab::kMcKeyToken)) ||
            !str_ok(strs, qk::get_h32(p + dtab::kMcName)) ||
            !addrs_ok(addrs, qk::get_h32(p + dtab::kMcAddrs), ac))
          return false;
        naddrs += ac;
        break;
      }
      case dtab::kTypeSharedRsrc: {
        uint32_t nc = qk::get_h16(p + dtab::kSrNameCount);
        if (!list_ok(nptrs, strs, qk::get_h32(p + dtab::kSrNames), nc)) return false;
        names += nc;
        break;
      }
    }
  }
  // Groups have their own struct. The choice here has to match the array that dcfg_cache_table
  // sets and relocate fills.
  plan->ents = round8(
      count * (type == dtab::kTypeNodeGroup ? sizeof(dcfg_group_entry) : sizeof(dcfg_entry)));
  plan->ptrs = round8(names * sizeof(const char*));
  plan->addrs = round8(naddrs * 4);
  // The string section is copied whole, so string offsets from the file stay valid in the copy.
  plan->strs = strs.len;
  return true;
}

// Builds the natural entries: every reference becomes a pointer into the copied strings.
void relocate(dcfg_anchor* a, const Sect& e, const Sect& nptrs, const Sect& addrs, const Sect& strs,
              const Plan& plan) {
  // These starts follow the order of the Plan; a part added or moved there has to be moved here as
  // well.
  auto* base = static_cast<uint8_t*>(a->block);
  auto** ptrs = reinterpret_cast<const char**>(base + plan.ents);
  auto* ad = reinterpret_cast<uint32_t*>(base + plan.ents + plan.ptrs);
  char* sp = reinterpret_cast<char*>(base + plan.ents + plan.ptrs + plan.addrs);
  std::memcpy(sp, strs.p, strs.len);
  auto str = [&](uint32_t off) -> const char* { return sp + off; };
  // Takes the next `n` slots of the pointer part and returns their start. The cursor is shared by
  // all entries, and its total advance equals the names check_refs counted. With `n` 0 the result
  // may be the end of the part, so it may be read only together with its count.
  auto list = [&](uint32_t off, uint32_t n) {
    const char** at = ptrs;
    for (uint32_t i = 0; i < n; ++i) *ptrs++ = str(qk::get_h32(nptrs.p + off + 4 * i));
    return at;
  };
  auto alist = [&](uint32_t off, uint32_t n) {
    uint32_t* at = ad;
    // memcpy, because nothing checks that the offset in the file is a multiple of 4.
    std::memcpy(ad, addrs.p + off, size_t(n) * 4);
    ad += n;
    return static_cast<const uint32_t*>(at);
  };
  size_t esize = dtab::entry_size(a->type);
  for (uint32_t i = 0; i < a->count; ++i) {
    const uint8_t* p = e.p + i * esize;
    if (a->type == dtab::kTypeNodeGroup) {
      dcfg_group_entry& g = a->groups[i];
      g.name = str(qk::get_h32(p + dtab::kNgName));
      g.count = qk::get_h16(p + dtab::kNgNameCount);
      g.members = list(qk::get_h32(p + dtab::kNgNames), g.count);
      g.seq = qk::get_h32(p + dtab::kNgEntSeq);
      // A group has no node identity, so the node part below doesn't apply.
      continue;
    }
    dcfg_entry& n = a->nodes[i];
    n.nid.domain_key = a->type;
    switch (a->type) {
      case dtab::kTypeManagedNode:
        n.nid.node_id = qk::get_h64(p + dtab::kMnNodeId);
        n.nid.node_number = qk::get_h16(p + dtab::kMnNumber);
        n.key_token = str(qk::get_h32(p + dtab::kMnKeyToken));
        n.name_count = qk::get_h16(p + dtab::kMnNameCount);
        n.names = list(qk::get_h32(p + dtab::kMnNames), n.name_count);
        n.addr_count = qk::get_h16(p + dtab::kMnAddrCount);
        n.addrs = alist(qk::get_h32(p + dtab::kMnAddrs), n.addr_count);
        n.seq = qk::get_h32(p + dtab::kMnEntSeq);
        n.nid.name_kind = 1;
        n.nid.name_refs = n.names;
        break;
      case dtab::kTypeMgmtCtrlPt:
        n.nid.node_id = qk::get_h64(p + dtab::kMcNodeId);
        n.nid.node_number = qk::get_h16(p + dtab::kMcNumber);
        n.key_token = str(qk::get_h32(p + dtab::kMcKeyToken));
        n.name = str(qk::get_h32(p + dtab::kMcName));
        n.addr_count = qk::get_h16(p + dtab::kMcAddrCount);
        n.addrs = alist(qk::get_h32(p + dtab::kMcAddrs), n.addr_count);
        n.seq = qk::get_h32(p + dtab::kMcEntSeq);
        n.nid.name_kind = 3;
        // This kind carries its one name directly; the other two refer to a list of names.
        n.nid.name = n.name;
        break;
      case dtab::kTypeSharedRsrc:
        n.nid.node_id = qk::get_h64(p + dtab::kSrNodeId);
        n.nid.node_number = qk::get_h16(p + dtab::kSrNumber);
        n.name_count = qk::get_h16(p + dtab::kSrNameCount);
        n.names = list(qk::get_h32(p + dtab::kSrNames), n.name_count);
        n.seq = qk::get_h32(p + dtab::kSrEntSeq);
        n.nid.name_kind = 4;
        n.nid.name_refs = n.names;
        break;
    }
    // A node without names still reads as a name (the unknown one) through its references.
    if (n.nid.name_kind != 3 && n.name_count == 0) n.nid.name_kind = 0;
  }
}

// `data` tells the log which check failed: 1 the size, 3 the checksum, 4 the type, 5 a reference
// or section.
int invalid(const std::string& path, int data) {
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_218, data, 0, path.c_str());
  return DCFG_INVALID;
}

int syscall_failed(int fd, const char* call) {
  // Saved first, because close may overwrite errno. For the same reason callers come here straight
  // after the failed call.
  int e = errno;
  if (fd >= 0) close(fd);
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_202, call, e, strerror(e));
  return DCFG_SYSCALL;
}

}  // namespace

// Null is accepted. Names, addresses and strings all live in the one block, so pointers taken from
// an entry die with the anchor.
void dcfg_free_anchor(dcfg_anchor* a) {
  if (!a) return;
  std::free(a->block);
  a->eye = 0;
  std::free(a);
}

int dcfg_cache_table(const std::string& path, uint32_t expected_type, dcfg_anchor** anchor) {
  *anchor = nullptr;
  QTRC(TRC_DCFG, "dcfg: reading %s\n", path.c_str());
  // Opened for writing although it is only read: fcntl grants a write lock only on a descriptor
  // open for writing.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // A missing table is an ordinary result and isn't logged.
    if (errno == ENOENT) return DCFG_NO_FILE;
    return syscall_failed(-1, "open");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return syscall_failed(fd, "fstat");
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // F_SETLK doesn't wait, so a table held by another process is reported at once. The lock covers
  // only the first byte and is advisory, so it works against processes that lock that same byte.
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    // POSIX allows either code for a lock held elsewhere.
    if (errno == EACCES || errno == EAGAIN) {
      close(fd);
      return DCFG_LOCKED;
    }
    return syscall_failed(fd, "fcntl");
  }
  // Taken out before mapping, since mmap refuses a length of 0.
  if (st.st_size == 0) {
    close(fd);
    return DCFG_EMPTY_FILE;
  }
  // A table is far below this; a larger file is not mapped at all.
  if (st.st_size < off_t(dtab::kHdrSize) || st.st_size > (256 << 20)) {
    close(fd);
    return invalid(path, 1);
  }
  size_t n = size_t(st.st_size);
  void* map = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return syscall_failed(fd, "mmap");
  const auto* img = static_cast<const uint8_t*>(map);
  // Every exit after the mapping passes here. Closing the descriptor also gives up the lock.
  auto done = [&](int r) {
    munmap(map, n);
    close(fd);
    return r;
  };
  if (qk::get_h32(img + dtab::kTotalLen) != n || n % 4) {
    done(0);
    return invalid(path, 1);
  }
  if (qk::get_h32(img + dtab::kChecksum) != dtab::checksum(img, n)) {
    done(0);
    return invalid(path, 3);
  }
  uint32_t type = qk::get_h32(img + dtab::kType);
  // The checksum has already matched, so this catches an intact table of another kind.
  if (type != expected_type) {
    done(0);
    return invalid(path, 4);
  }
  auto* a = static_cast<dcfg_anchor*>(qord_malloc_clear(sizeof(dcfg_anchor)));
  a->eye = DCFG_ANCHOR_EYE;
  a->type = type;
  a->seq_no = qk::get_h32(img + dtab::kSeqNo);
  a->row_size = uint32_t(dtab::entry_size(type));
  auto sect = [&](size_t off_at, size_t len_at, Sect* s) {
    uint32_t off = qk::get_h32(img + off_at), len = qk::get_h32(img + len_at);
    if (!qk::in_bounds(off, len, n)) return false;
    *s = Sect{img + off, len};
    return true;
  };
  Sect e{}, np{}, ad{}, sp{};
  bool ok = sect(dtab::kEntOff, dtab::kEntLen, &e);
  // No entry bytes means a valid empty table: count stays 0, there is no block, and the other
  // sections aren't looked at.
  if (ok && e.len != 0) {
    ok = sect(dtab::kNptrOff, dtab::kNptrLen, &np) && sect(dtab::kAddrOff, dtab::kAddrLen, &ad) &&
         sect(dtab::kStrOff, dtab::kStrLen, &sp);
    uint32_t count = qk::get_h32(img + dtab::kCount);
    Plan plan;
    ok = ok && check_refs(type, e, count, np, ad, sp, &plan);
    if (ok) {
      // The sum of the section lengths in the file, which differs from the size of the block.
      a->size = e.len + np.len + ad.len + sp.len;
      a->count = count;
      // At least 8 bytes, for a table whose entry section isn't empty but whose count and strings
      // are.
      a->block = qord_malloc_clear(plan.total() ? plan.total() : 8);
      if (type == dtab::kTypeNodeGroup)
        a->groups = static_cast<dcfg_group_entry*>(a->block);
      else
        a->nodes = static_cast<dcfg_entry*>(a->block);
      relocate(a, e, np, ad, sp, plan);
    }
  }
  // The sections point into the mapping, so they can't be used after this; the anchor no longer
  // needs them.
  done(0);
  if (!ok) {
    dcfg_free_anchor(a);
    // References that leave their sections: the file is as unusable as a bad checksum.
    return invalid(path, 5);
  }
  QTRC(TRC_DCFG, "dcfg: table type %u seq %u with %u entries\n", a->type, a->seq_no, a->count);
  *anchor = a;
  return DCFG_OK;
}
