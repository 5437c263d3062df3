// The one test node a benchmark of whole programs runs on (a temporary root with its process
// controller, testing/testrm/rm_node.h), and what such benchmarks do to it: define the host
// manager, take a class's first resource, spawn a command and wait for it. A benchmark has no
// test to fail, so these abort where the node cannot be made.
//
// REQUIRES: the benchmark's target defines QK_BUILD_DIR (the build tree whose programs the node
// runs).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/testrm/rm_node.h"

extern char** environ;

namespace qk::bench {

// A new node running the build's programs (unless QK_BUILD and QK_BIN name others).
inline std::unique_ptr<testing::RmNode> make_node() {
  setenv("QK_BUILD", QK_BUILD_DIR, 0);
  setenv("QK_BIN", QK_BUILD_DIR "/bin", 0);
  auto n = std::make_unique<testing::RmNode>();
  if (!n->ok()) std::abort();
  return n;
}

// The host manager defined on node n as its subsystem, its program among the node's managers.
inline void define_host_manager(testing::RmNode& n) {
  std::string bin = n.path("/usr/sbin/talm/bin");
  if (std::system(("ln -sf '" + testing::Node::bin("ZOV.HostRMd") + "' '" + bin + "/ZOV.HostRMd'")
                      .c_str()) != 0)
    std::abort();
  if (!n.node().define("ZOV.HostRM", testing::Node::bin("ZOV.HostRMd"),
                       {"-K", "-O", "-G", "talm_rm"}))
    std::abort();
}

// A node with the host manager defined, the test manager on `script` and qord started.
inline std::unique_ptr<testing::RmNode> host_manager_node(const std::string& script) {
  std::unique_ptr<testing::RmNode> n = make_node();
  define_host_manager(*n);
  n->write_mdef("MkDirs");
  n->write_script(script);
  if (n->start_manager() <= 0 || n->start_qord() <= 0) std::abort();
  return n;
}

// The first resource of class `cls` on session s.
inline qk_resource_handle_t first_handle(vk_session_t s, const char* cls) {
  vk_enum_rsrc_rsp_t* r = nullptr;
  uint32_t n = 0;
  if (vk_enumerate_resources_bp_1(s, &r, &n, cls, nullptr) != 0 || n == 0 ||
      r[0].vk_rsrc_count == 0)
    std::abort();
  qk_resource_handle_t h = r[0].vk_rsrc_hndls[0];
  vk_free_response_1(r);
  return h;
}

// This process's environment, for the commands it spawns.
inline std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Runs argv with env, its output appended to `out` (nullptr: thrown away), and waits for it:
// its exit status, -1 when it did not start or did not exit.
inline int spawn_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const char* out = nullptr) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out ? out : "/dev/null", O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  pid_t pid;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qk::bench
