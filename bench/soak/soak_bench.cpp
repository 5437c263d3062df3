// Memory under steady load: 12 clients, each a loop of whole commands on the README's node
// (define a sensor, query it, query the host, remove the sensor), SOAK_COMMANDS of them in all
// (400 000 unless set). qord's and the sensor manager's heap in use (their long status) is read
// every 5 s. Printed: each daemon's growth per 100 000 commands after the first third of the run
// (the pools, tables and registry warm up in it), and, judged, its largest heap in use of the
// last third against its heap at the end of the first: flat is a ratio of 1 (target <= 1.10).
// Needs root (the node's namespaces).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ratio.h"
#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;
using qk::testing::WholeNode;

struct Sample {
  long commands, qord_kb, sensor_kb;
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "soak_bench: needs root\n");
    return 2;
  }
  setenv("QK_BUILD", QK_BUILD_DIR, 0);
  setenv("QK_BIN", QK_BUILD_DIR "/bin", 0);
  setenv("QK_TESTBIN", QK_BUILD_DIR "/testbin", 0);
  setenv("QK_SOURCE", QK_SOURCE_DIR, 0);
  const char* env = std::getenv("SOAK_COMMANDS");
  const long total = env && *env ? std::atol(env) : 400000;
  WholeNode n;
  if (!n.start()) {
    std::fprintf(stderr, "soak_bench: %s\n", n.why().c_str());
    return 2;
  }
  std::atomic<long> commands{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 12; ++c)
    clients.emplace_back([&, c] {
      const std::vector<std::vector<std::string>> mix =
          qk::testing::sensor_command_mix("soak" + std::to_string(c));
      while (commands < total)
        for (const auto& cmd : mix) {
          if (n.run(cmd, 120000).status != 0) ++failures;
          ++commands;
        }
    });
  std::vector<Sample> s;
  while (commands < total) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    s.push_back({commands.load(), n.heap_kb("qkqor"), n.heap_kb("ZOV.SensorRM")});
  }
  for (auto& t : clients) t.join();
  if (s.size() < 6) {
    std::fprintf(stderr, "soak_bench: too few samples (%zu)\n", s.size());
    return 2;
  }
  size_t a = 0, b = s.size() - 1;
  while (a < b && s[a].commands < total / 3) ++a;
  size_t late = a;
  while (late < b && s[late].commands < 2 * total / 3) ++late;
  long qtop = 0, stop = 0;
  for (size_t i = late; i <= b; ++i) {
    qtop = std::max(qtop, s[i].qord_kb);
    stop = std::max(stop, s[i].sensor_kb);
  }
  const double per = 100000.0 / double(std::max(1L, s[b].commands - s[a].commands));
  std::printf(
      "%ld commands (%ld failed); after the first third, per 100 000 commands: qord %+.0f "
      "KiB (%ld -> %ld), sensor manager %+.0f KiB (%ld -> %ld)\n",
      commands.load(), failures.load(), double(s[b].qord_kb - s[a].qord_kb) * per, s[a].qord_kb,
      s[b].qord_kb, double(s[b].sensor_kb - s[a].sensor_kb) * per, s[a].sensor_kb, s[b].sensor_kb);
  bool ok = qk::bench::report("qord heap, largest of the last third", double(qtop), "KiB",
                              "qord heap after the first third", double(s[a].qord_kb), 1.10);
  ok &= qk::bench::report("sensor manager heap, largest of the last third", double(stop), "KiB",
                          "its heap after the first third", double(s[a].sensor_kb), 1.10);
  return ok && failures == 0 ? 0 : 1;
}
