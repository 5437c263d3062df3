// cdbgen: turns a resource manager's readable class source into its class-definition files
// and class id map lines (build time).
//
//   cdbgen --out <directory> [--ids <file>] <source>
//
// Writes <directory>/<class name>.cdef for every class of the source and, with --ids, the
// class id map lines of the source to <file>. Exit 0, or 1 with the reason on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/cdbgen/class_source.h"

namespace {

bool write_whole(const std::string& path, const void* data, size_t n) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) return false;
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

int usage() {
  std::fprintf(stderr, "usage: cdbgen --out <directory> [--ids <file>] <source>\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir, ids, source;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc)
      out_dir = argv[++i];
    else if (a == "--ids" && i + 1 < argc)
      ids = argv[++i];
    else if (!a.empty() && a[0] != '-' && source.empty())
      source = a;
    else
      return usage();
  }
  if (out_dir.empty() || source.empty()) return usage();

  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cdbgen: cannot read %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  cdbgen::Source src;
  std::string err;
  if (!cdbgen::parse_source(ss.str(), source, &src, &err)) {
    std::fprintf(stderr, "cdbgen: %s\n", err.c_str());
    return 1;
  }
  for (const auto& c : src.classes) {
    std::vector<uint8_t> bytes = cdbgen::build_cdef(src, c);
    std::string path = out_dir + "/" + c.name + ".cdef";
    if (!write_whole(path, bytes.data(), bytes.size())) {
      std::fprintf(stderr, "cdbgen: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (!ids.empty()) {
    std::string lines = cdbgen::id_map_lines(src);
    if (!write_whole(ids, lines.data(), lines.size())) {
      std::fprintf(stderr, "cdbgen: cannot write %s: %s\n", ids.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
