#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs what is missing, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs every test (integration tests need
# root), then builds the fuzz targets with clang and gives each a short run.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
scripts/deps.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
scripts/build.sh "$top/build-test" -DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE=ON -DQK_BENCH=OFF
# Runs of many nodes and benchmarks (label "scale") are left to a run of their own.
ctest --test-dir "$top/build-test" --output-on-failure -j "$(nproc)" -LE "fuzz|scale"
# The thread-stress tests again under ThreadSanitizer (label "tsan").
scripts/build.sh "$top/build-tsan" --target tsan_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_BENCH=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
ctest --test-dir "$top/build-tsan" --output-on-failure -j "$(nproc)" -L tsan
CC=clang CXX=clang++ scripts/build.sh "$top/build-fuzz" --target fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQK_FUZZ=ON -DQK_BENCH=OFF -DBUILD_TESTING=ON
ctest --test-dir "$top/build-fuzz" --output-on-failure -j "$(nproc)" -L fuzz
echo "all tests passed"
