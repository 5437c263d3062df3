// The README's node, started by run.sh itself (with the test build and a private root, in the
// machine's own pid namespace, as a user runs it), and what belongs to it: only programs of this
// build that run with this root as their QK_ROOT are ever looked at or signalled.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/node.h"
#include "testing/temp_root.h"

namespace readme {

inline std::string build_dir() {
  const char* b = std::getenv("QK_BUILD");
  return b ? b : "";
}

// ./run.sh [arg] for the node under `root`, the build left as it is.
inline qk::testing::RunResult run_sh(const std::string& root, const std::string& arg = "",
                                     int timeout_ms = 180000) {
  std::vector<std::string> argv{"/bin/bash", qk::testing::source_dir() + "/run.sh"};
  if (!arg.empty()) argv.push_back(arg);
  return qk::testing::run_program(
      argv, timeout_ms,
      {"QK_SKIP_BUILD=1", "QK_BUILD_DIR=" + build_dir(), "QK_NODE_ROOT=" + root});
}

inline std::string proc_text(int pid, const char* what) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool has_env(int pid, const std::string& entry) {
  std::string env = proc_text(pid, "environ");
  size_t at = 0;
  while (at < env.size()) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

inline std::string exe_of(int pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

inline bool zombie(int pid) {
  std::string st = proc_text(pid, "stat");
  size_t close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

// Processes of the node: a program of this build's bin with QK_ROOT=root (zombies left out).
inline std::vector<int> node_processes(const std::string& root) {
  std::vector<int> out;
  std::string bin = qk::testing::bin_dir() + "/";
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string exe = exe_of(pid);
      if (exe.compare(0, bin.size(), bin) != 0) continue;
      if (has_env(pid, "QK_ROOT=" + root) && !zombie(pid)) out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

// The pid of one program of the node (its exe is bin/<name>), or -1.
inline int node_program(const std::string& root, const std::string& name) {
  for (int pid : node_processes(root))
    if (exe_of(pid) == qk::testing::bin_dir() + "/" + name) return pid;
  return -1;
}

// Sockets under a directory tree.
inline std::vector<std::string> sockets_under(const std::string& dir) {
  auto r = qk::testing::run_program({"/usr/bin/find", dir, "-xdev", "-type", "s"}, 30000);
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Stops the node however a test ended, so that nothing of it outlives the test.
struct StopAtEnd {
  std::string root;
  ~StopAtEnd() {
    run_sh(root, "stop", 120000);
    for (int pid : node_processes(root)) kill(pid, SIGKILL);
  }
};

}  // namespace readme
