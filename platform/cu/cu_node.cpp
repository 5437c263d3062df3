// Node id, cluster information and software version.

#include "platform/cu/cu_node.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/qk/path.h"
#include "platform/cu/cu_internal.h"

namespace {

const char kBuiltinVersion[] = "2.4.0.0";
// Test-only override of the installed version, one per node root (see cu_get_version_1).
const char kTestVersionFile[] = "/var/qk/cfg/test_version";

// Reads at most `limit` bytes of a file; false when it cannot be opened or read.
bool read_small(const std::string& path, size_t limit, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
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

// The first white-space separated token of a text.
std::string first_token(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_first_of(" \t\r\n", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool parse_node_id(const std::string& text, uint64_t& id) {
  std::string t = first_token(text);
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.empty() || t.size() > 16) return false;
  uint64_t v = 0;
  for (char c : t) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    v = v << 4 | uint64_t(d);
  }
  if (v == 0 || v == ~0ull) return false;
  id = v;
  return true;
}

int syscall_error(const char* call, int e) {
  return cu_detail::set_own_error(CU_ESYS, CU_MSG_SYSCALL, "cu_get_node_id_1", call, e,
                                  strerror(e));
}

bool four_numbers(const char* v) {
  if (!v) return false;
  int parts = 0;
  const char* p = v;
  for (;;) {
    if (*p < '0' || *p > '9') return false;
    int n = 0, digits = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + (*p++ - '0');
      if (++digits > 3) return false;
    }
    if (n > 255) return false;
    ++parts;
    if (*p == '\0') break;
    if (*p++ != '.') return false;
  }
  return parts == 4;
}

std::mutex version_mu;
std::string* version_set = nullptr;  // cu_set_version_1's text, or null

// Texts handed out stay valid for the life of the process.
const char* intern(const std::string& s) {
  static std::set<std::string>* texts = new std::set<std::string>;
  return texts->insert(s).first->c_str();
}

void copy_field(char* to, const std::string& from) {
  size_t n = std::min(from.size(), size_t(63));
  memcpy(to, from.data(), n);
  to[n] = '\0';
}

}  // namespace

extern "C" {

int cu_get_node_id_1(uint64_t* node_id) {
  if (!node_id) {
    return cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_get_node_id_1", "node_id");
  }
  const std::string path = qk::path(CU_NODE_ID_FILE);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string text;
    if (read_small(path, 256, text)) {
      if (parse_node_id(text, *node_id)) return CU_OK;
      // An identity that others may already know is never replaced on a guess.
      return cu_detail::set_own_error(CU_ESYS, CU_MSG_BADFILE, "cu_get_node_id_1",
                                      qk::unroot(path).c_str());
    }
    if (errno != ENOENT) return syscall_error("open", errno);

    // First use on this node: make the id in a private file and link it into place, so that
    // of several programs starting at once exactly one id wins and all of them read it.
    if (qk::make_parent_dirs(path, 0755) != 0) return syscall_error("mkdir", errno);
    uint64_t id = 0;
    while (id == 0 || id == ~0ull) {
      if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) {
        if (errno == EINTR) continue;
        return syscall_error("getrandom", errno);
      }
    }
    char line[32];
    int len = snprintf(line, sizeof line, "0x%016" PRIx64 "\n", id);
    std::string tmp = path + ".new." + std::to_string(getpid()) + "." +
                      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return syscall_error("open", errno);
    bool ok = write(fd, line, size_t(len)) == len && fsync(fd) == 0;
    int e = errno;
    close(fd);
    if (!ok) {
      unlink(tmp.c_str());
      return syscall_error("write", e);
    }
    int rc = link(tmp.c_str(), path.c_str());
    e = errno;
    unlink(tmp.c_str());
    if (rc == 0) {
      *node_id = id;
      return CU_OK;
    }
    if (e != EEXIST) return syscall_error("link", e);
    // Another program made it first: read theirs.
  }
  return syscall_error("open", ENOENT);
}

int cu_get_cluster_info_1(cu_cluster_info_t* info) {
  if (!info) {
    return cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_get_cluster_info_1", "info");
  }
  memset(info, 0, sizeof *info);
  std::string text;
  std::string current;
  if (read_small(qk::path("/var/qk/cfg/current_cluster"), 256, text)) current = first_token(text);

  std::string iw_id, name;
  if (read_small(qk::path("/var/qk/cfg/clusters"), 65536, text)) {
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      std::string id = first_token(line);
      if (id.empty() || id[0] == '#') continue;
      std::string rest = line.substr(line.find(id) + id.size());
      std::string n = first_token(rest);
      if (n.empty()) continue;
      if (n == "IW" && iw_id.empty()) iw_id = id;
      if (id == current && name.empty()) name = n;
    }
  }

  bool in_domain = !current.empty() && current != "IW" && current != iw_id && !name.empty() &&
                   name != "IW" && current.size() < sizeof info->cu_cluster_id &&
                   !cu_detail::unsafe_name(current.c_str()) && current != ".";
  if (!in_domain) {
    copy_field(info->cu_cluster_id, iw_id);
    copy_field(info->cu_cluster_name, "IW");
    return CU_OK;
  }
  copy_field(info->cu_cluster_id, current);
  copy_field(info->cu_cluster_name, name);
  if (read_small(qk::path("/var/qk/" + current + "/cfg/nodedef.cfg"), 256, text)) {
    std::string n = first_token(text);
    char* end = nullptr;
    unsigned long v = strtoul(n.c_str(), &end, 10);
    if (!n.empty() && *end == '\0' && v <= 0xffffffffu) info->cu_node_number = uint32_t(v);
  }
  return CU_OK;
}

const char* cu_get_version_1(void) {
  std::lock_guard<std::mutex> lock(version_mu);
  if (version_set) return intern(*version_set);
  const char* env = getenv("QK_VERSION");
  if (four_numbers(env)) return intern(env);
  // Test-only: a node root of the test harness may hold its own installed version, so that
  // the hosts of one domain run different versions (the environment is shared by all of them).
  // Read once per root: the installed version of a running process does not change under it.
  static std::string file_root, file_version;
  std::string file = qk::path(kTestVersionFile);
  if (file != file_root) {
    file_root = file;
    std::string text;
    file_version = read_small(file, 64, text) ? first_token(text) : std::string();
  }
  if (four_numbers(file_version.c_str())) return intern(file_version.c_str());
  return kBuiltinVersion;
}

int cu_set_version_1(const char* version) {
  if (version && !four_numbers(version)) {
    return cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_set_version_1", "version");
  }
  std::lock_guard<std::mutex> lock(version_mu);
  delete version_set;
  version_set = version ? new std::string(version) : nullptr;
  return CU_OK;
}

}  // extern "C"
