/*
 * Collects table entries from a caller and hands the finished table to the qord daemon. A caller
 * creates a di_table, adds entries of one kind, and refreshes it; the refresh merges the entries
 * with the current table file, writes the result to a new file beside it and sends qord that
 * file's suffix. If qord does not answer, the new file is renamed over the current one. A mutex
 * and a lock file keep two hand-overs from overlapping. The calls for the dd marker and the
 * heartbeat send requests without a table and take neither lock.
 */
#include "platform/di/di.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_node.h"
#include "platform/di/di_image.h"
#include "platform/keb/keb.h"
#include "platform/keb/keb_packets.h"

// What the caller has gathered so far. The kind starts as DI_KIND_NONE and is fixed by the first
// call that names one; the entries keep the order of the calls, which compose() relies on.
struct di_table {
  di_table_op_t op;
  int kind;
  std::vector<dtab::Entry> entries;
};

namespace {

constexpr int kMaxNames = 32;
constexpr int kMaxAddrs = 32;
constexpr int16_t kDcfgAction = 0x105;
constexpr const char* kQordSubsystem = "qkqor";
constexpr const char* kLockFile = "/var/qk/cfg/.qkqor.di.lck";

// The lock file alone is not enough: fcntl locks belong to the process, so a second thread would
// be granted the same lock, and its close would drop the first one's.
std::mutex g_mu;  // hand-overs of this process, one at a time
// With the pid this gives each new file its own name: the first hand-over of process 4711 uses the
// suffix 4711x1.
std::atomic<unsigned> g_counter{0};

// Each operation is a single value; a combination such as 3 is refused.
bool valid_op(int op) { return op == 1 || op == 2 || op == 4 || op == 8; }

// Gives the table its kind, or checks that it already has it.
int take_kind(di_table_t t, int kind) {
  // The kind stays set even if the rest of the entry is refused afterwards.
  if (!t) return DI_E_INVAL;
  if (t->kind == DI_KIND_NONE) t->kind = kind;
  return t->kind == kind ? DI_OK : DI_E_INVAL;
}

// A null list is accepted if the count is 0. On failure the output may be partly filled, so
// callers pass a local entry and drop it.
bool texts(const char* const* v, unsigned n, int max, std::vector<std::string>* out) {
  if (n > unsigned(max) || (n && !v)) return false;
  for (unsigned i = 0; i < n; ++i) {
    if (!v[i]) return false;
    out->push_back(v[i]);
  }
  return true;
}

bool ipv4s(const char* const* v, unsigned n, std::vector<uint32_t>* out) {
  if (n > unsigned(kMaxAddrs) || (n && !v)) return false;
  for (unsigned i = 0; i < n; ++i) {
    in_addr a{};
    if (!v[i] || inet_pton(AF_INET, v[i], &a) != 1) return false;
    // The address stays in network byte order, as inet_pton delivers it.
    out->push_back(a.s_addr);
  }
  return true;
}

uint32_t type_of(int kind) { return uint32_t(kind); }  // the kinds are the table types

int request_code(int kind) {
  switch (kind) {
    case DI_KIND_MN:
      return 0;
    case DI_KIND_NGN:
      return 1;
    case DI_KIND_MCP:
      return 2;
    default:
      return 3;
  }
}

bool base_path(int kind, std::string* out) {
  switch (kind) {
    case DI_KIND_MN:
      *out = qk::path(dtab::kMnPath);
      return true;
    case DI_KIND_NGN:
      *out = qk::path(dtab::kNgPath);
      return true;
    case DI_KIND_MCP:
      *out = qk::path(dtab::kMcPath);
      return true;
    // This path contains the cluster id, so without a cluster there is no such table and the
    // hand-over ends in DI_E_INVAL.
    case DI_KIND_SRCN: {
      cu_cluster_info_t ci;
      if (cu_get_cluster_info_1(&ci) != 0 || ci.cu_cluster_id[0] == 0) return false;
      *out = qk::path(std::string("/var/qk/") + ci.cu_cluster_id + "/cfg/qkqor.srcntbl");
      return true;
    }
  }
  return false;
}

void make_dirs_for(const std::string& file) {
  // Creates the directories from the top down: for /var/qk/cfg/x these are /var, /var/qk and
  // /var/qk/cfg. Results of mkdir are ignored, because existing directories are normal and a real
  // failure shows when the file is opened.
  std::string dir = file.substr(0, file.rfind('/'));
  for (size_t at = 1; at != std::string::npos && at <= dir.size();) {
    at = dir.find('/', at + 1);
    std::string part = dir.substr(0, at);
    ::mkdir(part.c_str(), 0755);
  }
}

// The lock that serialises writers of all processes (held while a hand-over runs).
class WriterLock {
 public:
  WriterLock() {
    std::string p = qk::path(kLockFile);
    make_dirs_for(p);
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Start and length stay 0, which locks the whole file whatever its size.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Waits until the other writer is done; a signal interrupts the wait, so EINTR just tries
    // again.
    while (::fcntl(fd_, F_SETLKW, &fl) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~WriterLock() {
    // Closing the descriptor releases the lock. The file stays, because deleting it would let two
    // writers lock different files of the same name.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool read_file(const std::string& path, std::vector<uint8_t>* out, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  struct stat st {};
  // Files over 64 MiB are refused before memory is reserved for them.
  if (::fstat(fd, &st) != 0 || st.st_size > (64 << 20)) {
    ::close(fd);
    return false;
  }
  out->resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t k = ::read(fd, out->data() + got, out->size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  ::close(fd);
  // A file that ended early counts as a failure with "missing" false, so the caller does not
  // mistake it for an absent table.
  return got == out->size();
}

// Writes the image under a write lock on its first byte; the lock goes with the close.
bool write_locked(const std::string& path, const std::vector<uint8_t>& img) {
  // O_EXCL makes the call fail if the name is already taken, so no existing file is overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  bool ok = ::fcntl(fd, F_SETLK, &fl) == 0;
  size_t done = 0;
  while (ok && done < img.size()) {
    ssize_t k = ::write(fd, img.data() + done, img.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) ok = false;
    if (k > 0) done += size_t(k);
  }
  // The data must be on disk before qord is told of the file or it is renamed into place.
  if (ok && ::fsync(fd) != 0) ok = false;
  // close and unlink may change errno, so the cause of the failure is kept across them.
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    errno = e;
  }
  return ok;
}

// Sends "dcfg_request" to qord. 0 done; a positive result of qord's; -1 qord does not answer
// (not running, or no process controller).
int send_request(int16_t code, int16_t p2, const std::string& text) {
  keb::SubReq q;
  q.action = kDcfgAction;
  q.parm1 = code;
  q.parm2 = p2;
  q.objname = kQordSubsystem;
  std::vector<uint8_t> req = keb::encode_subreq(q);
  // The text travels with its closing NUL; an empty text adds nothing to the request.
  if (!text.empty()) {
    req.insert(req.end(), text.begin(), text.end());
    req.push_back(0);
  }
  uint8_t reply[9000];
  // Holds the buffer size on the way in and is used as the reply's length afterwards.
  int len = sizeof reply;
  // A new request: with any other value no request is sent and the call fails at once, which
  // callers took for a daemon that is down (so no table ever reached it).
  int cont = keb::CONT_NEW;
  int rc = keb::kebsrqt("", kQordSubsystem, 0, int(req.size()), req.data(), &len, reply, 0, &cont);
  // -1 means that a reply came back and has to be decoded; any other non-zero code is treated as
  // no answer.
  if (rc == 0) return 0;
  if (rc != -1) return -1;
  keb::Hdr h;
  keb::SvrReply s;
  if (!keb::decode_kebrep(reply, size_t(len), h, s)) return int(DI_E_REFUSED);
  char* end = nullptr;
  // The result is the number at the start of the message text. Without one, or if it is not
  // positive, the request counts as refused.
  long v = std::strtol(s.rtnmsg.c_str(), &end, 10);
  if (end == s.rtnmsg.c_str() || v <= 0) return int(DI_E_REFUSED);
  return int(v);
}

// qord's results of a table request: 2 pending replacement (or a removed node still in use),
// 5 not the distinguished daemon.
int map_qord_result(int r) {
  if (r == 2) return DI_BUSY;
  if (r == 5) return DI_E_NOT_DD;
  return DI_E_REFUSED;
}

// seq is left out on purpose, since this comparison decides whether an entry keeps its old one.
bool content_equal(const dtab::Entry& a, const dtab::Entry& b) {
  return a.node_id == b.node_id && a.number == b.number && a.key_token == b.key_token &&
         a.name == b.name && a.names == b.names && a.addrs == b.addrs;
}

// The new table from the current one and the caller's entries.
void compose(const di_table& t, const dtab::Table& cur, dtab::Table* out) {
  uint32_t type = type_of(t.kind);
  out->type = type;
  // The table's number goes up with each hand-over and skips 0 when it wraps.
  out->seq = cur.seq + 1 == 0 ? 1 : cur.seq + 1;
  auto find_cur = [&](const dtab::Entry& e) -> const dtab::Entry* {
    for (const dtab::Entry& c : cur.entries)
      if (dtab::same_key(type, c, e)) return &c;
    return nullptr;
  };
  auto stamp = [&](dtab::Entry e) {
    const dtab::Entry* c = find_cur(e);
    // An entry that did not change keeps its number, so the numbers tell which ones did. With the
    // table going from 7 to 8, an entry stamped 3 stays at 3 if it is equal and becomes 8 if it
    // differs.
    e.seq = c && content_equal(*c, e) ? c->seq : out->seq;
    return e;
  };
  if (t.op == DI_TABLE_COMPLETE) {
    // A complete table takes nothing over but matching seq values: current entries the caller did
    // not list are gone, and an empty list gives an empty table.
    for (const dtab::Entry& e : t.entries) out->entries.push_back(stamp(e));
    return;
  }
  // The other operations edit a copy of the current list in call order, so a second entry with the
  // same key acts on the result of the first.
  out->entries = cur.entries;
  for (const dtab::Entry& e : t.entries) {
    size_t i = 0;
    while (i < out->entries.size() && !dtab::same_key(type, out->entries[i], e)) ++i;
    if (t.op == DI_TABLE_REMOVE) {
      // Removing an entry that is not there is no error.
      if (i < out->entries.size()) out->entries.erase(out->entries.begin() + long(i));
      continue;
    }
    if (i == out->entries.size()) {
      if (t.op == DI_TABLE_ADD) out->entries.push_back(stamp(e));
      continue;  // a change of an entry that is not there changes nothing
    }
    dtab::Entry n = out->entries[i];
    if (t.op == DI_TABLE_ADD) {
      n = e;
    } else {
      // A change replaces the names even with an empty list, while token, addresses and number are
      // kept when the caller gives none.
      n.names = e.names;
      if (!e.key_token.empty()) n.key_token = e.key_token;
      if (!e.addrs.empty()) n.addrs = e.addrs;
      if (t.kind == DI_KIND_SRCN && e.number) n.number = e.number;
    }
    out->entries[i] = stamp(n);
  }
}

int hand_over(const di_table& t) {
  std::string base;
  if (!base_path(t.kind, &base)) return DI_E_INVAL;
  // Both locks are held from reading the current table to the end of the hand-over. Otherwise two
  // writers could start from the same table and the later one would lose the other's entries.
  std::lock_guard<std::mutex> g(g_mu);
  make_dirs_for(base);
  WriterLock lock;
  if (!lock.ok()) return DI_E_SYS;
  dtab::Table cur;
  cur.type = type_of(t.kind);
  std::vector<uint8_t> old;
  bool missing = false;
  if (read_file(base, &old, &missing)) {
    std::string why;
    if (!dtab::parse_image(old.data(), old.size(), cur.type, &cur, &why)) {
      // Adding, changing or removing needs a current table that can be parsed; a complete one
      // replaces it anyway and goes on from an empty table.
      if (t.op != DI_TABLE_COMPLETE) return DI_E_CURRENT;
      cur = dtab::Table{};
    }
  } else if (!missing) {
    // The file exists but could not be read. Going on as if it were absent would drop its entries.
    return DI_E_SYS;
  }
  dtab::Table next;
  compose(t, cur, &next);
  std::vector<uint8_t> img = dtab::build_image(next);
  std::string suffix =
      std::to_string(::getpid()) + "x" + std::to_string(g_counter.fetch_add(1) + 1);
  std::string file = base + "." + suffix;
  if (!write_locked(file, img)) return DI_E_SYS;
  // The suffix alone is sent, not the path.
  int r = send_request(int16_t(request_code(t.kind)), 0, suffix);
  // After success the new file is left where it is, and this side does not touch it again.
  if (r == 0) return DI_OK;
  if (r < 0) {
    // qord does not run: the table waits for it under its own name.
    if (::rename(file.c_str(), base.c_str()) != 0) {
      int e = errno;
      ::unlink(file.c_str());
      errno = e;
      return DI_E_SYS;
    }
    return t.kind == DI_KIND_SRCN ? DI_RESTART : DI_QORD_DOWN;
  }
  ::unlink(file.c_str());
  return map_qord_result(r);
}

}  // namespace

extern "C" {

int di_init_table_1(di_table_op_t op, di_table_t* table) {
  if (!table || !valid_op(int(op))) return DI_E_INVAL;
  *table = new (std::nothrow) di_table{op, DI_KIND_NONE, {}};
  return *table ? DI_OK : DI_E_NOMEM;
}

int di_free_table_1(di_table_t table) {
  delete table;
  return DI_OK;
}

// Lets a caller hand over an empty table. Without any entry the kind would stay unset and the
// refresh would be refused, so this call sets it; it makes sense for a complete table alone.
static int null_table(di_table_t t, int kind) {
  if (!t || t->op != DI_TABLE_COMPLETE) return DI_E_INVAL;
  return take_kind(t, kind);
}
int di_mn_null_table_1(di_table_t t) { return null_table(t, DI_KIND_MN); }
int di_ngn_null_table_1(di_table_t t) { return null_table(t, DI_KIND_NGN); }
int di_mcp_null_table_1(di_table_t t) { return null_table(t, DI_KIND_MCP); }
int di_srcn_null_table_1(di_table_t t) { return null_table(t, DI_KIND_SRCN); }

int di_srcn_table_entry_1(di_table_t t, uint64_t node_id, uint16_t node_number,
                          const char* const* names, unsigned name_count) {
  // Relies on DI_OK being 0: any other result is returned as it is.
  if (int r = take_kind(t, DI_KIND_SRCN)) return r;
  dtab::Entry e;
  e.node_id = node_id;
  e.number = node_number;
  // Numbers 0 and 0xFFFF are refused, except for a removal, where the number is not checked.
  if (node_id == 0 || (t->op != DI_TABLE_REMOVE && (node_number == 0 || node_number == 0xFFFF)))
    return DI_E_INVAL;
  if (!texts(names, name_count, kMaxNames, &e.names)) return DI_E_INVAL;
  t->entries.push_back(std::move(e));
  return DI_OK;
}

int di_mn_table_entry_1(di_table_t t, uint64_t node_id, const char* host_name,
                        const char* const* names, unsigned name_count, const char* const* addrs,
                        unsigned addr_count) {
  if (int r = take_kind(t, DI_KIND_MN)) return r;
  if (node_id == 0) return DI_E_INVAL;
  dtab::Entry e;
  e.node_id = node_id;
  // A removal needs just the node id. Names and addresses given with it are still checked below.
  if (t->op != DI_TABLE_REMOVE) {
    if (!host_name || !*host_name || name_count == 0 || addr_count == 0) return DI_E_INVAL;
    e.key_token = host_name;
  }
  if (!texts(names, name_count, kMaxNames, &e.names) || !ipv4s(addrs, addr_count, &e.addrs))
    return DI_E_INVAL;
  t->entries.push_back(std::move(e));
  return DI_OK;
}

int di_ngn_table_entry_1(di_table_t t, const char* group_name, const char* const* node_names,
                         unsigned count) {
  if (int r = take_kind(t, DI_KIND_NGN)) return r;
  if (!group_name || !*group_name) return DI_E_INVAL;
  dtab::Entry e;
  e.name = group_name;
  // The group may be empty, and it has a far higher limit than the name lists of the other kinds.
  if (!texts(node_names, count, 65535, &e.names)) return DI_E_INVAL;
  t->entries.push_back(std::move(e));
  return DI_OK;
}

int di_mcp_table_entry_1(di_table_t t, uint64_t node_id, const char* host_name,
                         const char* const* addrs, unsigned addr_count) {
  if (int r = take_kind(t, DI_KIND_MCP)) return r;
  if (node_id == 0) return DI_E_INVAL;
  dtab::Entry e;
  e.node_id = node_id;
  if (t->op != DI_TABLE_REMOVE) {
    if (!host_name || !*host_name || addr_count == 0) return DI_E_INVAL;
    e.key_token = host_name;
    // For this kind the host name is stored twice, as key token and as name.
    e.name = host_name;
  }
  if (!ipv4s(addrs, addr_count, &e.addrs)) return DI_E_INVAL;
  t->entries.push_back(std::move(e));
  return DI_OK;
}

int di_refresh_table_1(di_table_t t) {
  if (!t || t->kind == DI_KIND_NONE) return DI_E_INVAL;
  // The entries are not cleared, so the table can be refreshed again, and the caller still has to
  // free it.
  return hand_over(*t);
}

int di_set_dd_1(void) {
  std::string marker = qk::path(dtab::kIsDdPath);
  make_dirs_for(marker);
  // The marker is made before the request, so it is there when qord handles it. One that already
  // exists is no error.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return DI_E_SYS;
  ::close(fd);
  int r = send_request(4, 0, "");
  if (r < 0) return DI_QORD_DOWN;
  return r == 0 ? DI_OK : map_qord_result(r);
}

int di_unset_dd_1(void) {
  int r = send_request(5, 0, "");
  if (r == 2) return DI_BUSY;
  // Here the order is reversed: qord is asked first, and the marker goes if it agreed, did not
  // answer, or said that it is not the distinguished daemon. When it is busy or refuses for
  // another reason, the marker stays.
  if (r == 0 || r < 0 || r == 5) ::unlink(qk::path(dtab::kIsDdPath).c_str());
  if (r < 0) return DI_QORD_DOWN;
  return r == 0 ? DI_OK : map_qord_result(r);
}

int di_tune_heartbeat_1(int frequency, int sensitivity) {
  if (frequency < 0 || sensitivity < 0) return DI_E_INVAL;
  // The two values travel as one text: 4 and 10 become "4:10". Nothing is stored here, so the
  // values are not kept if qord does not answer.
  int r = send_request(8, 0, std::to_string(frequency) + ":" + std::to_string(sensitivity));
  if (r < 0) return DI_QORD_DOWN;
  return r == 0 ? DI_OK : DI_E_REFUSED;
}

}  // extern "C"
