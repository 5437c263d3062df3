// The error-capture environment of scripts, their error stacks, and identifier display.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/internal.h"
#include "platform/qerb/qerb.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/stack_format.h"
#include "platform/qerb/util.h"

namespace qb {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr;
}

std::string env_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool valid_addr25(const std::string& a) {
  return a.size() == 25 && qerb::is_b64_text(a.data(), 24) && (a[24] == '.' || a[24] == '/');
}

// A stack path is usable only when it names a file directly inside the stack directory.
bool stack_path_ok(const std::string& path) {
  std::string dir = qerb::stack_dir() + "/";
  if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  std::string name = path.substr(dir.size());
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

// The parent process id of `pid`, from /proc (0 when unknown).
int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks: the fields follow the last ")".
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The name of process `pid` for its records: a script run by a shell is named after the
// script, anything else after its command.
std::string name_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t z = all.find('\0', start);
    if (z == std::string::npos) z = all.size();
    args.push_back(all.substr(start, z - start));
    start = z + 1;
  }
  auto base = [](const std::string& s) {
    size_t sl = s.find_last_of('/');
    return sl == std::string::npos ? s : s.substr(sl + 1);
  };
  if (args.size() >= 2) {
    std::string shell = base(args[0]);
    if (!shell.empty() && shell[0] == '-') shell = shell.substr(1);
    bool is_shell = shell == "sh" || shell == "bash" || shell == "dash" || shell == "ksh" ||
                    shell == "zsh" || shell == "mksh";
    if (is_shell && !args[1].empty() && args[1][0] != '-') return base(args[1]);
  }
  return comm_of(pid);
}

// A process name that can stand in a file name.
std::string clean_name(std::string s) {
  for (char& c : s)
    if (c == '/' || c <= ' ' || c == 0x7f) c = '_';
  if (s.empty() || s[0] == '.') s.insert(0, "p");
  if (s.size() > 46) s.resize(46);
  return s;
}

int make_qerb_dirs() {
  struct stat st {};
  std::string adm = qk::path("/var/adm");
  std::string qerb = qk::path(qerb::kQerbDir);
  if (::stat(qerb::stack_dir().c_str(), &st) == 0 && ::stat(qerb::dump_dir().c_str(), &st) == 0)
    return 0;
  // Each level gets its own mode: only the two shared directories are sticky and open to all.
  if (qk::make_dirs(adm, 0755) != 0) return -1;
  if (qk::make_dirs(qerb, 0777) != 0) return -1;
  if (qk::make_dirs(qerb::stack_dir(), 01777) != 0) return -1;
  if (qk::make_dirs(qerb::dump_dir(), 01777) != 0) return -1;
  return 0;
}

// Creates a new empty stack for process `pid`. Returns 0 with *path set, or an error id.
int create_stack(const std::string& pname, int pid, std::string* path) {
  if (make_qerb_dirs() != 0) return QB_ERR_STACK_DIR;
  int64_t size = 0;
  int rc = qerb::qb_determine_max_fsize(0, nullptr, qerb::stack_dir(), qerb::kWishedStackSize,
                                        qerb::kMinStackSize, &size);
  if (rc == qerb::QERB_NO_SPACE) return QB_ERR_STACK_SPACE;
  if (rc != qerb::QERB_SUCCESS) return QB_ERR_STACK_DIR;
  if (size > int64_t(qerb::kMaxStackSize)) size = qerb::kMaxStackSize;
  if (size < int64_t(qerb::kMinStackSize)) return QB_ERR_STACK_SPACE;
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d.%H%M%S", &tm);
  std::string p = qerb::stack_dir() + "/" + pname + "." + std::to_string(pid) + "." + stamp;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      struct stat st {};
      return (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? QB_ERR_STACK_IS_DIR
                                                                   : QB_ERR_STACK_EXISTS;
    }
    return errno == ENOSPC ? QB_ERR_STACK_SPACE : QB_ERR_STACK_DIR;
  }
  ::fchmod(fd, 0644);
  std::vector<uint8_t> file(size_t(size), 0);
  qerb::StackHeader h;
  h.file_size = uint32_t(size);
  qerb::encode_header(h, file.data());
  size_t off = 0;
  while (off < file.size()) {
    ssize_t n = ::write(fd, file.data() + off, file.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  bool ok = off == file.size();
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(p.c_str());
    return QB_ERR_STACK_SPACE;
  }
  *path = p;
  return 0;
}

// Checks the variables of an existing environment: 0 none, 1 valid, QB_ERR_ENV_CORRUPT.
int existing_env() {
  if (!env_set("QERBADDR")) return 0;
  if (!valid_addr25(env_str("QERBADDR"))) return QB_ERR_ENV_CORRUPT;
  return 1;
}

// 0 when QERBSTACK names a usable stack, QB_ERR_NO_ENV when it is not set,
// QB_ERR_ENV_CORRUPT when it names anything else.
int check_stack_var() {
  std::string s = env_str("QERBSTACK");
  if (s.empty()) return QB_ERR_NO_ENV;
  struct stat st {};
  if (!stack_path_ok(s) || ::lstat(s.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return QB_ERR_ENV_CORRUPT;
  return 0;
}

int lock_fd(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLKW, &fl) != 0)
    if (errno != EINTR) return -1;
  return 0;
}

bool pread_all(int fd, void* p, size_t n, off_t off) {
  return ::pread(fd, p, n, off) == ssize_t(n);
}
bool pwrite_all(int fd, const void* p, size_t n, off_t off) {
  return ::pwrite(fd, p, n, off) == ssize_t(n);
}

// Makes the record fit the readers' 1024-byte limit: the detail text goes first, then the
// default text, then the arguments. True when something was cut.
bool fit_record(qerb::StackRecord& r, std::vector<uint8_t>* bytes) {
  bool cut = false;
  for (;;) {
    *bytes = qerb::encode_record(r);
    size_t over =
        bytes->size() - 4 > qerb::kMaxRecordLen ? bytes->size() - 4 - qerb::kMaxRecordLen : 0;
    if (over == 0) return cut;
    cut = true;
    if (!r.detail.empty()) {
      r.detail.resize(r.detail.size() > over ? r.detail.size() - over : 0);
    } else if (!r.default_text.empty()) {
      r.default_text.resize(r.default_text.size() > over ? r.default_text.size() - over : 0);
    } else if (!r.args.empty()) {
      r.args.pop_back();
    } else {
      // Only the fixed strings are left (each at most a few hundred bytes): cut them.
      for (std::string* s : {&r.pname, &r.file, &r.file_version, &r.product, &r.catalog})
        if (s->size() > 46) s->resize(46);
      *bytes = qerb::encode_record(r);
      return true;
    }
  }
}

// Writes the record into the stack at `path`; sets r.eid. Returns 0 or an error id.
int push_record(const std::string& path, qerb::StackRecord& r, bool* cut) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == EISDIR ? QB_ERR_STACK_IS_DIR : QB_ERR_STACK_ACCESS;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return dir ? QB_ERR_STACK_IS_DIR : QB_ERR_STACK_ACCESS;
  }
  if (lock_fd(fd, F_WRLCK) != 0) {
    ::close(fd);
    return QB_ERR_STACK_LOCK;
  }
  auto done = [&](int rc) {
    lock_fd(fd, F_UNLCK);
    ::close(fd);
    return rc;
  };
  uint8_t hb[qerb::kStackHeaderSize];
  qerb::StackHeader h;
  if (!pread_all(fd, hb, sizeof hb, 0) || !qerb::decode_header(hb, &h) || h.version != 0 ||
      h.file_size > uint64_t(st.st_size) || h.records_start < qerb::kMinOffset ||
      h.write_pos < h.records_start || h.write_pos + 4 > h.file_size ||
      h.earliest_rec < h.records_start || h.earliest_rec + 4 > h.file_size)
    return done(QB_ERR_STACK_UPDATE);

  std::string addr = node_addr25();
  struct timeval tv = unique_time();
  char eid[qerb::kEidSize] = {};
  if (addr.empty() ||
      qerb::compose_eid(9, qerb::b64_field(uint64_t(st.st_ino), 6), tv, addr, eid) != 0)
    return done(QB_ERR_NO_FID);
  r.eid = eid;
  r.time = uint32_t(tv.tv_sec);
  std::vector<uint8_t> bytes;
  *cut = fit_record(r, &bytes);
  uint32_t S = uint32_t(bytes.size());
  if (h.records_start + S + 4 > h.file_size) return done(QB_ERR_STACK_UPDATE);

  uint32_t W = h.write_pos, E = h.earliest_rec;
  bool wrapped = h.has_wrapped != 0;
  const uint8_t zero[4] = {0, 0, 0, 0};
  if (W + S + 4 > h.file_size) {
    // No room before the end: the used area ends here and writing goes on at the start. The
    // records behind an older oldest record are dropped with it.
    if (!pwrite_all(fd, zero, 4, W)) return done(QB_ERR_STACK_UPDATE);
    W = E = h.records_start;
    wrapped = true;
  }
  if (wrapped && E >= W) {
    // Step the oldest record past everything the new record overwrites.
    while (E < W + S) {
      uint8_t lw[4];
      uint32_t len = 0;
      if (E + 4 <= h.file_size && pread_all(fd, lw, 4, E)) len = qk::get_le32(lw);
      if (len == 0 || len > qerb::kRecordBuf - 4 || E + 4 + len > h.file_size) {
        // The older part is used up: the oldest record is now the first one.
        E = h.records_start;
        break;
      }
      E += 4 + len;
    }
  }
  if (!pwrite_all(fd, bytes.data(), bytes.size(), W)) return done(QB_ERR_STACK_UPDATE);
  W += S;
  if (!(wrapped && E >= W) && !pwrite_all(fd, zero, 4, W)) return done(QB_ERR_STACK_UPDATE);
  h.write_pos = W;
  h.earliest_rec = E;
  h.has_wrapped = wrapped ? 1 : 0;
  qerb::encode_header(h, hb);
  if (!pwrite_all(fd, hb, sizeof hb, 0)) return done(QB_ERR_STACK_UPDATE);
  return done(0);
}

}  // namespace

}  // namespace qb

using namespace qb;

extern "C" {

int qb_init_main_1(int mode, const char* pname, int ppid, int for_parent) {
  if (mode < QB_NO_STACK || mode > QB_INHERIT_STACK) return set_error(QB_ERR_ENV_SETUP);
  int target = ppid > 0 ? ppid : (for_parent ? int(::getppid()) : int(::getpid()));
  int ex = existing_env();
  if (ex == QB_ERR_ENV_CORRUPT) return set_error(ex);
  if (ex == 1 && env_str("QERBEPID") == std::to_string(target)) return set_error(QB_ERR_ENV_EXISTS);
  if (mode != QB_NO_STACK && env_set("QERBSDISABLE")) return set_error(QB_ERR_STACK_DISABLED);
  std::string addr = ex == 1 ? env_str("QERBADDR") : node_addr25();
  if (addr.empty()) return set_error(QB_ERR_ENV_SETUP);

  std::string name = pname != nullptr && *pname != '\0' ? pname : name_of(target);
  if (name.empty()) name = "qbinit";
  name = clean_name(name);

  int result = 0;
  std::string stack;
  if (mode != QB_NO_STACK) {
    int sv = ex == 1 ? check_stack_var() : QB_ERR_NO_ENV;
    if (sv == QB_ERR_ENV_CORRUPT) return set_error(sv);
    if (sv == 0) {
      stack = env_str("QERBSTACK");
      result = 1;
    } else if (mode == QB_INHERIT_STACK) {
      return set_error(QB_ERR_NO_ENV);
    } else {
      int rc = create_stack(name, target, &stack);
      if (rc != 0) return set_error(rc);
    }
  }
  if (::setenv("QERBADDR", addr.c_str(), 1) != 0 || ::setenv("QERBPNAME", name.c_str(), 1) != 0 ||
      ::setenv("QERBEPID", std::to_string(target).c_str(), 1) != 0)
    return set_error(QB_ERR_ENV_SETUP);
  if (stack.empty())
    ::unsetenv("QERBSTACK");
  else if (::setenv("QERBSTACK", stack.c_str(), 1) != 0)
    return set_error(QB_ERR_ENV_SETUP);
  set_error(0);
  return result;
}

int qb_test_stack_main_1(int) {
  int ex = existing_env();
  if (ex == 0) return set_error(QB_ERR_NO_ENV);
  if (ex != 1) return set_error(ex);
  if (env_set("QERBSDISABLE")) return set_error(QB_ERR_STACK_DISABLED);
  return set_error(check_stack_var());
}

int qb_push_stack_cmd_v1(qb_eid_t fid, const char* assoc_fid, const char* resource,
                         const char* product, const char* file, const char* version, int line, int,
                         const char* detail_text, const char* detail_file, const char* catalog,
                         int set, int number, const char* default_msg, int argc,
                         const char* const* argv) {
  auto empty = [](const char* s) { return s == nullptr || *s == '\0'; };
  if (fid) fid[0] = '\0';
  int ex = existing_env();
  if (ex == 0) return set_error(QB_ERR_NO_ENV);
  if (ex != 1) return set_error(ex);
  if (env_set("QERBSDISABLE")) return set_error(QB_ERR_STACK_DISABLED);
  int sv = check_stack_var();
  if (sv == QB_ERR_NO_ENV) return set_error(QB_ERR_NO_ENV);
  std::string stack = env_str("QERBSTACK");
  if (sv != 0) {
    struct stat st {};
    if (!stack_path_ok(stack)) return set_error(QB_ERR_ENV_CORRUPT);
    return set_error(::stat(stack.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? QB_ERR_STACK_IS_DIR
                                                                            : QB_ERR_STACK_ACCESS);
  }

  int attention = 0;
  auto note = [&](int id) {
    if (attention == 0) attention = id;
  };
  qerb::StackRecord r;
  r.assoc = empty(assoc_fid) ? "" : std::string(assoc_fid).substr(0, QB_EID_LEN);
  r.pname = empty(resource) ? process_name() : std::string(resource);
  if (empty(resource)) note(QB_ATT_NO_RESOURCE);
  // The incident is the calling script's: its process is our parent.
  r.pid = int32_t(::getppid());
  r.ppid = parent_of(r.pid);
  r.tid = r.pid;
  r.file = empty(file) ? "" : file;
  r.file_version = empty(version) ? "" : version;
  r.product = empty(product) ? "" : product;
  r.line = line;
  if (empty(file) || empty(version) || empty(product) || line <= 0) note(QB_ATT_NO_SOURCE);
  r.catalog = empty(catalog) ? "" : catalog;
  r.set = set;
  r.number = number;
  bool any_cat = !empty(catalog) || set >= 0 || number >= 0;
  bool all_cat = !empty(catalog) && set >= 0 && number >= 0;
  if (any_cat && !all_cat) note(QB_ATT_NO_CATALOG_MSG);
  r.default_text = empty(default_msg) ? "" : default_msg;
  if (empty(default_msg)) note(QB_ATT_NO_DESCRIPTION);
  for (int i = 0; i < argc && i < 32; ++i) {
    if (argv[i] == nullptr) break;
    qerb::StackArg a;
    a.type = qerb::kArgString;
    a.text = argv[i];
    r.args.push_back(std::move(a));
  }
  bool has_text = !empty(detail_text);
  bool has_file = !empty(detail_file);
  if (has_text && has_file) {
    note(QB_ATT_DETAIL_BOTH);
    has_file = false;
  }
  if (has_text) r.detail = detail_text;
  if (has_file) {
    std::string copy;
    std::string pname = dump_name();
    if (qerb::qb_make_dump_file_copy(0, nullptr, detail_file, &copy, pname.c_str()) ==
        qerb::QERB_SUCCESS)
      r.detail = "Detail data file: " + copy;
    else
      note(QB_ATT_DUMP_COPY);
  }
  if (!has_text && !has_file) note(QB_ATT_NO_DETAILS);

  bool cut = false;
  int rc = push_record(stack, r, &cut);
  if (rc != 0) return set_error(rc);
  if (fid) std::memcpy(fid, r.eid.c_str(), r.eid.size() + 1);
  if (cut) note(QB_ATT_RECORD_CUT);
  return set_error(attention);
}

int qb_push_stack_cmd_1(qb_eid_t fid, const char* assoc_fid, const char* resource,
                        const char* product, const char* file, const char* version, int line,
                        int reserved, const char* detail_text, const char* detail_file,
                        const char* catalog, int set, int number, const char* default_msg, ...) {
  const char* args[32];
  int n = 0;
  va_list ap;
  va_start(ap, default_msg);
  while (n < 32) {
    const char* a = va_arg(ap, const char*);
    if (a == nullptr) break;
    args[n++] = a;
  }
  va_end(ap);
  return qb_push_stack_cmd_v1(fid, assoc_fid, resource, product, file, version, line, reserved,
                              detail_text, detail_file, catalog, set, number, default_msg, n, args);
}

int qb_display_fid_1(const char* fid) {
  if (fid == nullptr || std::strlen(fid) != QB_EID_LEN || !qerb::is_b64_text(fid, QB_EID_LEN))
    return set_error(QB_ERR_INV_FID);
  std::printf("%s\n", fid);
  std::fflush(stdout);
  return set_error(0);
}

int qb_display_fid_main_1(const char* fid, int) { return qb_display_fid_1(fid); }

}  // extern "C"
