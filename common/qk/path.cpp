/*
 * Maps installed paths into the node's root and back, and creates directories there. The root is
 * read from the environment at each call, so a changed QK_ROOT takes effect at once.
 */
#include "common/qk/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace qk {

std::string root() {
  const char* r = std::getenv("QK_ROOT");
  if (r == nullptr) return {};
  std::string s(r);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string path(std::string_view abs) {
  if (abs.empty() || abs.front() != '/') return std::string(abs);
  return root() + std::string(abs);
}

std::string unroot(std::string_view resolved) {
  std::string r = root();
  // The slash after the prefix must match too: under root /tmp/node1, /tmp/node10/var is outside
  // and comes back whole.
  if (!r.empty() && resolved.size() > r.size() && resolved.substr(0, r.size()) == r &&
      resolved[r.size()] == '/')
    return std::string(resolved.substr(r.size()));
  return std::string(resolved);
}

int make_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  std::string::size_type slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first: /a/b/c makes /a, then /a/b. A slash at position 0 ends the recursion.
    if (make_dirs(dir.substr(0, slash), mode) != 0) return -1;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return -1;
  // mkdir applies the umask; the modes the system gives its directories are exact.
  if (::chmod(dir.c_str(), mode) != 0) return -1;
  return 0;
}

int make_parent_dirs(const std::string& file, mode_t mode) {
  std::string::size_type slash = file.find_last_of('/');
  // A bare name or a file directly under / has no parent to create.
  if (slash == std::string::npos || slash == 0) return 0;
  return make_dirs(file.substr(0, slash), mode);
}

}  // namespace qk
