#include "security/ambrel/cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The paths in use follow the environment (this binary also runs with "AMBREL_PLAIN" set) and
// the library's switch; they never claim an instruction set the processor lacks.
TEST(Cpu, EnvironmentAndSwitchChooseThePlainCode) {
  const char* env = std::getenv("AMBREL_PLAIN");
  const bool plain_env = env && *env && std::strcmp(env, "0") != 0;
  const unsigned detected = ambrel::cpu_detected();
  EXPECT_EQ(ambrel::cpu_paths(), plain_env ? 0u : detected);
  EXPECT_EQ(ambrel::cpu_paths() & ~detected, 0u);
  ambrel::force_plain(true);
  EXPECT_EQ(ambrel::cpu_paths(), 0u);
  ambrel::force_plain(false);
  EXPECT_EQ(ambrel::cpu_paths(), plain_env ? 0u : detected);
  // Which sets this processor has, for the record of the run.
  std::printf("processor: aes %d, sha %d, mulx/adx %d; in use: %#x\n",
              (detected & ambrel::kCpuAes) != 0, (detected & ambrel::kCpuSha) != 0,
              (detected & ambrel::kCpuMulx) != 0, ambrel::cpu_paths());
}

}  // namespace
