// The peer address book's one reader and writer of lines.
#include "platform/prm/prm_nodes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/qk/path.h"

namespace qk::prm {

std::string nodes_file(const std::string& domain_id) {
  if (domain_id.empty()) return qk::path("/var/qk/cfg/qk_prm.nodes");
  // With "." the path would be the node-wide file's and with ".." it would leave /var/qk.
  // write_nodes_file turns the empty result into EINVAL.
  if (domain_id.find('/') != std::string::npos || domain_id == "." || domain_id == "..") return "";
  return qk::path("/var/qk/" + domain_id + "/cfg/qk_prm.nodes");
}

// The outputs are set only after every check has passed, so a kNone line leaves *node and *bind as
// they were. Words after the last expected field are ignored.
LineKind parse_line(const std::string& text, NodeLine* node, uint32_t* bind) {
  std::string line = text;
  if (auto h = line.find('#'); h != std::string::npos) line.erase(h);
  std::istringstream in(line);
  std::string a, ip;
  if (!(in >> a)) return LineKind::kNone;
  in_addr ia{};
  if (a == "bind") {
    if (!(in >> ip) || inet_pton(AF_INET, ip.c_str(), &ia) != 1) return LineKind::kNone;
    *bind = ia.s_addr;
    return LineKind::kBind;
  }
  unsigned long p = 0;
  if (!(in >> ip >> p) || p == 0 || p > 65535) return LineKind::kNone;
  if (inet_pton(AF_INET, ip.c_str(), &ia) != 1) return LineKind::kNone;
  char* end = nullptr;
  errno = 0;
  // Base 0 also takes a leading zero as octal, so "010" is node 8. The end checks refuse "n1" (no
  // digits) and "1x" (left-over text).
  unsigned long n = std::strtoul(a.c_str(), &end, 0);
  if (errno != 0 || end == a.c_str() || *end != '\0' || n > 0xffffffffUL) return LineKind::kNone;
  node->node = uint32_t(n);
  node->ipv4 = ia.s_addr;
  node->port = uint16_t(p);
  return LineKind::kNode;
}

// Addresses come out in decimal: 0x10000002 is written as 268435458, which parse_line reads back
// as the same number.
std::string format_nodes(const std::vector<NodeLine>& nodes) {
  std::string s;
  for (const NodeLine& n : nodes) {
    char ip[INET_ADDRSTRLEN] = {0};
    in_addr ia{};
    ia.s_addr = n.ipv4;
    inet_ntop(AF_INET, &ia, ip, sizeof ip);
    s += std::to_string(n.node) + " " + ip + " " + std::to_string(n.port) + "\n";
  }
  return s;
}

bool write_nodes_file(const std::string& path, const std::vector<NodeLine>& nodes) {
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string tmp = path + ".new";
  // O_TRUNC empties a temporary file left behind by an interrupted run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string text = format_nodes(nodes);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved first because close and unlink may change errno; a write of 0 bytes sets none, hence
      // EIO.
      int err = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = err;
      return false;
    }
    p += w;
    left -= size_t(w);
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here. Syncing before the rename keeps the final name from pointing at data that is not
  // yet on disk.
  if (::fchmod(fd, 0644) != 0 || ::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  // A failed close skips the rename, so the old file stays in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

}  // namespace qk::prm
