/*
 * Removes client socket files from /tmp once two independent checks agree that they are dead. A
 * directory scan first collects sockets whose name carries the pid of a process that no longer
 * exists; the list of bound sockets in /proc/net/unix then strikes out those still in use, and the
 * rest are unlinked. If that list can't be read or parsed in full, nothing is unlinked in that
 * pass. The timer queue repeats the pass from the control loop.
 */
#include "qord/spine/qord_sockprune.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/qk/path.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"

static const char qord_src_version[] = "1.6";

namespace {

bool all_hex(const std::string& s) {
  if (s.empty()) return false;
  // The cast matters: isxdigit is undefined for a negative char other than EOF.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool all_dec(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A socket file whose process is gone, still to be checked against the bound sockets.
struct candidate {
  std::string path;
  long long pid;
};

void prune_again(uintptr_t interval, uintptr_t) { cci_prune_client_sock_files(int(interval)); }

}  // namespace

bool parse_proc_net_unix(const std::string& text, std::vector<std::string>* paths) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return false;
  // The kernel pads its column header with runs of blanks.
  std::istringstream hs(line);
  static const char* const cols[] = {"Num",  "RefCount", "Protocol", "Flags",
                                     "Type", "St",       "Inode",    "Path"};
  for (const char* c : cols) {
    std::string w;
    if (!(hs >> w) || w != c) return false;
  }
  std::string extra;
  if (hs >> extra) return false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    size_t pos = 0;
    // Takes the next blank-separated field and moves pos past it; false means the line has ended,
    // which makes the parse fail.
    auto next_field = [&](std::string* out) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      size_t start = pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      *out = line.substr(start, pos - start);
      return !out->empty();
    };
    std::string f;
    // Num (hexadecimal slot address with a colon), RefCount, Protocol, Flags, Type, St: hex.
    if (!next_field(&f) || f.back() != ':' || !all_hex(f.substr(0, f.size() - 1))) return false;
    for (int i = 0; i < 5; ++i)
      if (!next_field(&f) || !all_hex(f)) return false;
    // Inode: decimal.
    if (!next_field(&f) || !all_dec(f)) return false;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) continue;  // an unbound socket
    // The whole rest of the line is taken, so a path containing blanks stays in one piece.
    std::string path = line.substr(pos);
    if (path[0] == '@') continue;  // an abstract name: no file behind it
    // A relative name fails the whole parse; paths found earlier stay in *paths, so the result
    // must be checked first.
    if (path[0] != '/') return false;
    paths->push_back(path);
  }
  return true;
}

void cci_prune_client_sock_files(int interval) {
  std::string tmp = qk::path("/tmp");
  std::vector<candidate> cands;
  static int last_opendir_errno;
  DIR* d = opendir(tmp.c_str());
  bool d_ok = d != nullptr;
  if (d) {
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      struct dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0)
          log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "readdir", "/tmp", errno,
                  std::strerror(errno));
        break;
      }
      long long pid = 0;
      int used = 0;
      // %n is stored only once the second underscore has matched: ".qk_vk_123" still returns 1 but
      // leaves used at 0 and is skipped, while ".qk_vk_123_7" passes.
      if (std::sscanf(e->d_name, ".qk_vk_%lld_%n", &pid, &used) != 1 || used == 0) continue;
      // For kill, 0 and negative numbers mean process groups, and a larger value would be cut by
      // the cast to pid_t.
      if (pid < 1 || pid > INT_MAX) continue;
      std::string path = tmp + "/" + e->d_name;
      if (path.size() >= 512) continue;
      struct stat st {};
      // lstat: a link named like a socket must not lead the unlink elsewhere.
      if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
          log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_222, "lstat", path.c_str(), errno,
                  std::strerror(errno));
        continue;
      }
      if (!S_ISSOCK(st.st_mode)) continue;
      if (kill(pid_t(pid), 0) == 0) continue;
      // Signal 0 delivers nothing and only probes. ESRCH alone proves the process gone; EPERM, for
      // one, means it exists under another user, so the file stays.
      if (errno != ESRCH) {
        log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_202, "kill", errno, std::strerror(errno));
        continue;
      }
      cands.push_back({path, pid});
    }
    closedir(d);
  } else if (errno != ENOENT && errno != last_opendir_errno) {
    // No /tmp (a node root without one) leaves nothing to prune; any other failure is logged
    // when it first appears, not on every cycle.
    last_opendir_errno = errno;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_208, "opendir", "/tmp", errno, std::strerror(errno));
  }
  if (d_ok) last_opendir_errno = 0;

  if (!cands.empty()) {
    std::string text;
    bool ok = true;
    // Read after the scan, so a name bound again in the meantime is seen here and kept.
    if (FILE* f = std::fopen("/proc/net/unix", "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      if (std::ferror(f)) {
        log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_222, "fgets", "/proc/net/unix", errno,
                std::strerror(errno));
        ok = false;
      }
      std::fclose(f);
    } else {
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_222, "fopen", "/proc/net/unix", errno,
              std::strerror(errno));
      ok = false;
    }
    std::vector<std::string> bound;
    if (ok && !parse_proc_net_unix(text, &bound)) {
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_218, 1, 0, "/proc/net/unix");
      ok = false;
    }
    if (ok) {
      std::string prefix = tmp + "/.qk_vk_";
      for (const std::string& b : bound) {
        if (b.compare(0, prefix.size(), prefix) != 0) continue;
        // A bound path can still match here though its process died, for example when a child
        // inherited the socket.
        for (size_t i = 0; i < cands.size(); ++i)
          if (cands[i].path == b) {
            cands.erase(cands.begin() + long(i));
            break;
          }
      }
      for (const candidate& c : cands)
        if (unlink(c.path.c_str()) != 0 && errno != ENOENT)
          log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_222, "unlink", c.path.c_str(), errno,
                  std::strerror(errno));
    }
  }
  // Reached after failures too, so one bad pass doesn't end the cycle. Each outside call with a
  // positive interval starts a further chain, which can't be cancelled.
  if (interval > 0) sched_action(prune_again, uintptr_t(interval), double(interval));
}
