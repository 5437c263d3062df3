// The host manager and its framework under load, in one run on one node (process controller,
// qord, the host manager started through its subsystem, the test manager):
//   - showres-api for the host, end to end (a process per call), against spawning /bin/true
//     (the floor of any command a user runs);
//   - one persistent attribute of one resource by handle through the client library: the host
//     (the framework: request queue, callback thread, the class's registry row) against the
//     same query to the test manager (which answers from memory on the protocol module alone).
// Needs root. Run: build/bench/rmf_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/testrm/rm_node.h"

extern char** environ;

namespace {

struct World {
  std::unique_ptr<qk::testing::RmNode> node;
  qk_resource_handle_t host{}, test{};
  std::vector<std::string> env;
};

qk_resource_handle_t first_handle(vk_session_t s, const char* cls) {
  vk_enum_rsrc_rsp_t* r = nullptr;
  uint32_t n = 0;
  if (vk_enumerate_resources_bp_1(s, &r, &n, cls, nullptr) != 0 || n == 0 ||
      r[0].vk_rsrc_count == 0)
    std::abort();
  qk_resource_handle_t h = r[0].vk_rsrc_hndls[0];
  vk_free_response_1(r);
  return h;
}

World& world() {
  static World w;
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("QK_BUILD", QK_BUILD_DIR, 0);
    setenv("QK_BIN", QK_BUILD_DIR "/bin", 0);
    w.node = std::make_unique<qk::testing::RmNode>();
    if (!w.node->ok()) std::abort();
    std::string bin = w.node->path("/usr/sbin/talm/bin");
    if (std::system(
            ("ln -sf '" + qk::testing::Node::bin("ZOV.HostRMd") + "' '" + bin + "/ZOV.HostRMd'")
                .c_str()) != 0)
      std::abort();
    if (!w.node->node().define("ZOV.HostRM", qk::testing::Node::bin("ZOV.HostRMd"),
                               {"-K", "-O", "-G", "talm_rm"}))
      std::abort();
    w.node->write_mdef("MkDirs");
    // The peer answers from memory on the protocol module alone: no record for the tests.
    w.node->write_script("resources 4\nrecord off\n");
    if (w.node->start_manager() <= 0 || w.node->start_qord() <= 0) std::abort();
    vk_session_t s = nullptr;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
    w.host = first_handle(s, "ZOV.Host");  // qord starts the host manager here
    w.test = first_handle(s, "ZOV.Test");
    vk_end_session_1(s);
    for (char** e = environ; *e; ++e) w.env.emplace_back(*e);
  });
  return w;
}

int spawn_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_SpawnTrue(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (spawn_wait({"/bin/true"}, w.env) != 0) state.SkipWithError("/bin/true failed");
}

void BM_ShowresHost(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> argv{qk::testing::Node::bin("showres-api"), "-s", "ZOV.Host::::Name"};
  for (auto _ : state)
    if (spawn_wait(argv, w.env) != 0) state.SkipWithError("showres-api failed");
}

void query(benchmark::State& state, const qk_resource_handle_t& h, const char* attr) {
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) {
    state.SkipWithError("no session");
    return;
  }
  const char* names[] = {attr};
  for (auto _ : state) {
    vk_query_rsp_t* r = nullptr;
    if (vk_query_p_handle_bp_1(s, &r, &h, names, 1) != 0 || r[0].vk_error.vk_errnum != 0) {
      state.SkipWithError("query failed");
      break;
    }
    vk_free_response_1(r);
  }
  vk_end_session_1(s);
  state.SetItemsProcessed(state.iterations());
}

// A column of the host's registry row through the framework's shared attribute family.
void BM_QueryHostVariety(benchmark::State& state) { query(state, world().host, "Variety"); }
// The same with the host's own work first: Name brings the row up to date with the system.
void BM_QueryHostName(benchmark::State& state) { query(state, world().host, "Name"); }
// The same query to the test manager.
void BM_QueryTestManager(benchmark::State& state) { query(state, world().test, "Int32"); }

}  // namespace

BENCHMARK(BM_SpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ShowresHost)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryHostVariety)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryHostName)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryTestManager)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
