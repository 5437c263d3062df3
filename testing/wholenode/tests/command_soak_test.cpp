// A long run (label `scale`) on the README's node: 12 clients, each a loop of whole commands
// (define a sensor, query it, query the host, remove the sensor), for QK_SOAK_MINUTES minutes
// (30 unless set). qord's and the sensor manager's heap in use (their long status) is read
// every 20 s; after the first third of the run (at least three minutes: the caches, the pools
// and the registry warm up) neither may grow by more than a small share per 100 000 commands.
// It prints each daemon's growth per 100 000 commands over the settled part.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;
using qk::testing::WholeNode;

constexpr int kClients = 12;

struct Sample {
  long commands;
  long qord_kb;
  long sensor_kb;
};

TEST(CommandSoak, DaemonsHoldNoMoreAfterTheirFirstMinutes) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  const char* env = std::getenv("QK_SOAK_MINUTES");
  const double minutes = env && *env ? std::atof(env) : 30.0;
  const auto total = std::chrono::duration<double>(minutes * 60.0);
  const auto settle = std::max(std::chrono::duration<double>(180.0), total / 3);
  ASSERT_GT(total, settle) << "QK_SOAK_MINUTES too short to settle";

  WholeNode n;
  ASSERT_TRUE(n.start()) << n.why();
  RunResult up = n.run({"showres-api", "-n", "-s", "ZOV.Host::::OSName"}, 60000);
  ASSERT_EQ(up.status, 0) << up.out << up.err;

  std::atomic<bool> stop{false};
  std::atomic<long> commands{0}, failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const std::vector<std::vector<std::string>> mix =
          qk::testing::sensor_command_mix("soak" + std::to_string(c));
      while (!stop) {
        for (const auto& cmd : mix) {
          RunResult r = n.run(cmd, 120000);
          if (r.status != 0 && ++failures <= 5) {
            std::string line;
            for (const std::string& a : cmd) line += a + " ";
            std::printf("failed (%d): %s\n%s%s\n", r.status, line.c_str(), r.out.c_str(),
                        r.err.c_str());
          }
          ++commands;
        }
      }
    });

  std::vector<Sample> samples;
  const auto start = std::chrono::steady_clock::now();
  auto settled_at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(settle);
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(total);
  size_t first_settled = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    Sample s{commands.load(), n.heap_kb("qkqor"), n.heap_kb("ZOV.SensorRM")};
    samples.push_back(s);
    if (!first_settled && std::chrono::steady_clock::now() >= settled_at)
      first_settled = samples.size() - 1;
    std::printf("%6.0f s: %ld commands, qord %ld KiB, sensor manager %ld KiB\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                s.commands, s.qord_kb, s.sensor_kb);
    std::fflush(stdout);
  }
  stop = true;
  for (auto& t : clients) t.join();

  ASSERT_GT(samples.size(), first_settled + 1);
  const Sample& a = samples[first_settled];
  const Sample& b = samples.back();
  ASSERT_GT(a.qord_kb, 0) << "qord's long status shows no heap in use";
  ASSERT_GT(a.sensor_kb, 0) << "the sensor manager's long status shows no heap in use";
  const double per = 100000.0 / double(std::max(1L, b.commands - a.commands));
  // The settled part's growth is judged from its largest sample, not its last: a daemon that
  // had just answered many commands at once holds their answers for a moment.
  long qord_top = 0, sensor_top = 0;
  for (size_t i = first_settled; i < samples.size(); ++i) {
    qord_top = std::max(qord_top, samples[i].qord_kb);
    sensor_top = std::max(sensor_top, samples[i].sensor_kb);
  }
  const double qord_growth = double(b.qord_kb - a.qord_kb) * per;
  const double sensor_growth = double(b.sensor_kb - a.sensor_kb) * per;
  std::printf(
      "settled: %ld commands; growth per 100 000 commands: qord %.0f KiB (%ld -> %ld, "
      "top %ld), sensor manager %.0f KiB (%ld -> %ld, top %ld); %ld commands failed\n",
      b.commands - a.commands, qord_growth, a.qord_kb, b.qord_kb, qord_top, sensor_growth,
      a.sensor_kb, b.sensor_kb, sensor_top, failures.load());
  EXPECT_EQ(failures.load(), 0);
  // Flat: a few hundred KiB per 100 000 commands is the pools' and the allocator's noise; a
  // few bytes kept per command would already be more.
  EXPECT_LT(qord_growth, 512.0) << "qord grows with the commands";
  EXPECT_LT(sensor_growth, 512.0) << "the sensor manager grows with the commands";
}

}  // namespace
