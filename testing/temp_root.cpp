/*
 * Makes and removes the scratch directories tests work in, and reads, writes and locates files for
 * them. A TempRoot publishes its directory through QK_ROOT, which is process-wide, so nested roots
 * must end in reverse order to bring back the right value. Both kinds of directory are removed
 * through remove_tree: a TempRoot's in its destructor unless kept, the per-prefix ones in an exit
 * handler.
 */
#include "testing/temp_root.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/qk/path.h"

namespace qk::testing {

TempRoot::TempRoot() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qk-root.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (const char* old = std::getenv("QK_ROOT")) {
    saved_ = old;
    had_saved_ = true;
  }
  ::setenv("QK_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot() {
  // An unset QK_ROOT differs from an empty one, so the flag decides, not saved_.
  if (had_saved_)
    ::setenv("QK_ROOT", saved_.c_str(), 1);
  else
    ::unsetenv("QK_ROOT");
  if (!keep_) remove_tree(dir_);
}

static int remove_one(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

int remove_tree(const std::string& dir) {
  if (dir.empty() || dir == "/") return -1;
  // FTW_DEPTH visits contents before their directory, since remove() fails on a non-empty one. The
  // first failure ends the walk and leaves the rest.
  return ::nftw(dir.c_str(), remove_one, 32, FTW_DEPTH | FTW_PHYS);
}

const std::string& process_temp_dir(const std::string& prefix) {
  // Kept for the whole run (never destroyed, so that the exit handler can still read them).
  static auto* made = new std::map<std::string, std::string>;
  static std::mutex* mu = new std::mutex;
  std::lock_guard<std::mutex> g(*mu);
  auto it = made->find(prefix);
  if (it != made->end()) return it->second;
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Registers the handler once, with the first directory made; a failed mkdtemp leaves the map
  // empty.
  if (made->empty())
    std::atexit([] {
      for (const auto& [p, dir] : *made) remove_tree(dir);
    });
  // Map nodes stay put, so references returned earlier survive later insertions.
  return made->emplace(prefix, tmpl).first->second;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The umask trims open's mode and an existing file keeps its own, hence the fchmod. A failure
// midway leaves a partial file.
bool write_file(const std::string& path, const std::string& data, unsigned mode) {
  if (qk::make_parent_dirs(path, 0755) != 0) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += size_t(n);
  }
  ::fchmod(fd, mode);
  return ::close(fd) == 0;
}

bool install_stage(const std::string& root) {
  const char* b = std::getenv("QK_BUILD");
  if (!b) return false;
  std::string stage = std::string(b) + "/stage";
  struct stat st{};
  if (::stat(stage.c_str(), &st) != 0) return true;  // nothing staged yet
  std::string cmd = "cp -a '" + stage + "/.' '" + root + "/'";
  return std::system(cmd.c_str()) == 0;
}

std::string bin_dir() {
  const char* b = std::getenv("QK_BIN");
  return b ? b : "";
}

std::string testbin_dir() {
  const char* t = std::getenv("QK_TESTBIN");
  if (t && *t) return t;
  std::string b = bin_dir();
  size_t slash = b.rfind('/');
  // With QK_BIN=/b/bin this gives /b/testbin; without a slash, the relative "testbin".
  return slash == std::string::npos ? "testbin" : b.substr(0, slash) + "/testbin";
}

std::string program(const std::string& name) {
  std::string helper = testbin_dir() + "/" + name;
  if (::access(helper.c_str(), F_OK) == 0) return helper;
  return bin_dir() + "/" + name;
}

std::string source_dir() {
  const char* s = std::getenv("QK_SOURCE");
  return s ? s : "";
}

}  // namespace qk::testing
