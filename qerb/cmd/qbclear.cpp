// qbclear: removes error-stack files and detail data (dump) files of this node, chosen by
// name, by an identifier recorded in a stack, or by age, keeping the files it is told to
// keep. It refuses to act at all when one file is both to be kept and to be removed.
//
// Only regular files directly inside the stack and dump directories are ever removed: a name
// that would leave its directory (a "/" after the directory part, "." or "..") is ignored,
// the directories are opened without following a link, and every removal and age test works
// on the entry itself relative to the opened directory, so no link is followed and no
// directory swapped in meanwhile is reached.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"
#include "qerb/core/stack_reader.h"

namespace qerb {
namespace {

constexpr int S = kSetClear;

// Names of files, as full paths; a path is in the tree at most once.
using FileTree = std::set<std::string>;

// The entry name a file argument stands for in `dir`, or "" when it names nothing there: a
// path whose directory part is the directory (as installed, or under the node's root) gives
// its last part; any other name must be a plain entry name.
std::string entry_name(const std::string& dir, const std::string& arg) {
  std::string name = arg;
  for (const std::string& d : {dir, qk::unroot(dir)}) {
    if (arg.size() > d.size() + 1 && arg.compare(0, d.size(), d) == 0 && arg[d.size()] == '/') {
      name = arg.substr(d.size() + 1);
      break;
    }
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
  return name;
}

void qb_make_file_list(const std::string& dir, const std::string& list, FileTree* tree) {
  for (const auto& arg : split_commas(list)) {
    std::string name = entry_name(dir, arg);
    if (!name.empty()) tree->insert(dir + "/" + name);
  }
}

// Identifiers to the stack files holding them. Returns false when the rest of the list had
// to be given up.
bool qb_make_fid_list(const Command& c, const std::string& list, FileTree* tree) {
  for (const auto& eid : split_commas(list)) {
    if (eid.size() != kEidLen) continue;
    DecodedEid d;
    int rc = qb_decode_eid_2(c.d(), c.f(), eid.c_str(), &d, kMaxStackNames);
    if (rc == QERB_INV_PARAM3 || rc == QERB_INV_PARAM4) continue;  // unreadable field
    if (is_param_error(rc)) return false;
    if (rc != QERB_SUCCESS) continue;
    if (!d.is_local || d.location != kLocStack || d.stack_names.empty()) continue;
    std::string name;
    rc = qb_scan_files_for_fid(c.d(), c.f(), eid.c_str(), d.stack_names, kMaxStackNames, true,
                               nullptr, &name, c.cat);
    if (rc == QERB_INV_FID || rc == QERB_FILE_MISSING) continue;
    if (rc != QERB_SUCCESS) return false;
    std::string entry = entry_name(stack_dir(), name);
    if (!entry.empty()) tree->insert(stack_dir() + "/" + entry);
  }
  return true;
}

// The two directories, opened once without following links.
struct Dirs {
  int stack = -1;
  int dump = -1;
  ~Dirs() {
    if (stack >= 0) ::close(stack);
    if (dump >= 0) ::close(dump);
  }
  int fd_for(const std::string& path, std::string* name) const {
    for (auto [dir, fd] : {std::pair{stack_dir(), stack}, std::pair{dump_dir(), dump}}) {
      if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
          path[dir.size()] == '/') {
        *name = path.substr(dir.size() + 1);
        return fd;
      }
    }
    return -1;
  }
};

// Removes the entry `name` of the directory open on dfd when it is a regular file.
void remove_entry(int dfd, const std::string& name) {
  if (dfd < 0 || name.empty() || name.find('/') != std::string::npos) return;
  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlinkat(dfd, name.c_str(), 0);
}

void qb_remove_files_by_name(const Dirs& dirs, const FileTree& tree) {
  for (const auto& path : tree) {
    std::string name;
    int fd = dirs.fd_for(path, &name);
    remove_entry(fd, name);
  }
}

void qb_remove_files_by_date(const Dirs& dirs, long long days, const FileTree& keep) {
  // Nanoseconds count: with -t 0 a file written a moment ago is older than "now".
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long span = days > 1000000000LL ? 1000000000LL * 86400 : days * 86400;
  struct timespec cutoff = {now.tv_sec - time_t(span), now.tv_nsec};
  auto older = [&](const struct timespec& t) {
    return t.tv_sec < cutoff.tv_sec || (t.tv_sec == cutoff.tv_sec && t.tv_nsec < cutoff.tv_nsec);
  };
  for (auto [dir, fd] : {std::pair{stack_dir(), dirs.stack}, std::pair{dump_dir(), dirs.dump}}) {
    if (fd < 0) continue;
    int dup = ::dup(fd);
    if (dup < 0) continue;
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      ::close(dup);
      continue;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) || !older(st.st_mtim)) continue;
      if (keep.count(dir + "/" + n)) continue;
      ::unlinkat(fd, n.c_str(), 0);
    }
  }
}

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  if (argc < 2) {
    cat.print(stderr, S, QBMSG_2615_951);
    cat.print(stdout, S, QBCLEAR_USAGE);
    return 10;
  }
  std::string val[128];
  bool seen[128] = {};
  std::string opts = optstring("d:D:f:F:hs:S:t:");
  opterr = 0;
  int ch;
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    if (ch == '?' || ch == ':') {
      cat.print(stderr, S, QBMSG_2615_952, {char(optopt)});
      cat.print(stdout, S, QBCLEAR_USAGE);
      return 12;
    }
    if (ch == 'h') {
      cat.print(stdout, S, QBCLEAR_USAGE);
      cat.print(stdout, S, QBCLEAR_HELP);
      return 2;
    }
    if (seen[ch]) {
      cat.print(stderr, S, QBMSG_2615_953, {char(ch)});
      cat.print(stdout, S, QBCLEAR_USAGE);
      return 26;
    }
    seen[ch] = true;
    val[ch] = optarg ? optarg : "";
    if (ch == 't' &&
        (val[ch].empty() || val[ch].find_first_not_of("0123456789") != std::string::npos)) {
      cat.print(stderr, S, QBMSG_2615_954, {'t'});
      cat.print(stdout, S, QBCLEAR_USAGE);
      return 11;
    }
  }
  for (const std::string& dir : {stack_dir(), dump_dir()}) {
    int rc = qb_test_for_dir(c.d(), c.f(), dir);
    if (rc == QERB_FAILURE) {
      cat.print(stderr, S, QBMSG_2615_956, {"qb_test_for_dir", rc});
      return 99;
    }
    if (rc != QERB_SUCCESS) {
      cat.print(stderr, S, QBMSG_2615_957, {dir});
      return 19;
    }
  }
  Dirs dirs;
  dirs.stack = ::open(stack_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  dirs.dump = ::open(dump_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirs.stack < 0 || dirs.dump < 0) {
    cat.print(stderr, S, QBMSG_2615_957, {dirs.stack < 0 ? stack_dir() : dump_dir()});
    return 19;
  }

  FileTree keep, remove;
  qb_make_file_list(dump_dir(), val['D'], &keep);
  qb_make_file_list(stack_dir(), val['S'], &keep);
  if (!qb_make_fid_list(c, val['F'], &keep)) {
    // Removing on an incomplete list of files to keep could remove one of them.
    cat.print(stderr, S, QBMSG_2615_956, {"qb_make_fid_list", QERB_FAILURE});
    return 99;
  }
  qb_make_file_list(dump_dir(), val['d'], &remove);
  qb_make_file_list(stack_dir(), val['s'], &remove);
  qb_make_fid_list(c, val['f'], &remove);

  for (const auto& k : keep) {
    if (remove.count(k)) {
      cat.print(stderr, S, QBMSG_2615_955);
      return 28;
    }
  }
  qb_remove_files_by_name(dirs, remove);
  if (seen['t']) {
    long long days = 0;
    const std::string& t = val['t'];
    days = t.size() > 15 ? std::numeric_limits<long long>::max() / 86400 : std::atoll(t.c_str());
    qb_remove_files_by_date(dirs, days, keep);
  }
  return 0;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) {
  int rc = qerb::run(argc, argv);
  std::fflush(stdout);
  return rc;
}
