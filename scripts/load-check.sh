#!/usr/bin/env bash
# Runs the test suite as .ci/run does while one busy process per usable processor runs beside
# it, reports the tests that failed and the time of each stage, then checks that the run left
# nothing behind: processes of the build, namespace mounts, System V IPC objects, files in
# /dev/shm and in the temporary directories.
#
#   scripts/load-check.sh [--stage asan|tsan|fuzz|all] [-R REGEX] [-j N] [--busy N]
#                         [--limit MINUTES] [--no-build]
#
#   --stage    the stages of test.sh to run (default all: sanitizer, thread sanitizer, fuzz)
#   -R         only the tests whose names match REGEX (passed to ctest)
#   -j         tests at once (default: the usable processors, as CI runs them)
#   --busy     busy processes (default: one per usable processor; 0 for none)
#   --limit    the busy processes end after this many minutes whatever happens (default 60)
#   --no-build use the build directories as they are
#
# The busy processes are this script's own children; they are ended by their ids when the
# tests end (and on any exit of the script), and `timeout` ends them at the limit otherwise.
# The tests run in an IPC namespace of their own, so that every System V object still there at
# the end is the run's own, and with TMPDIR in a directory of the run's own under /tmp.
# Exit status: 0 when every test passed and nothing was left behind.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

stage=all
regex=()
jobs=$(nproc)
busy=$(nproc)
limit=60
build=1
while (($#)); do
  case "$1" in
    --stage) stage=$2; shift 2 ;;
    -R) regex=(-R "$2"); shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) sed -n '2,/^set -uo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
case "$stage" in asan | tsan | fuzz | all) ;; *) echo "unknown stage $stage" >&2; exit 2 ;; esac

run_dir=$(mktemp -d /tmp/qk-load-check.XXXXXX)
tmp_dir=$run_dir/tmp
mkdir -p "$tmp_dir"
# As /tmp: tests that run programs as another user need to reach their roots through it.
chmod 0755 "$run_dir"
chmod 1777 "$tmp_dir"
log=$run_dir/log
echo "load-check: logs in $run_dir"

# ---- what is there before ---------------------------------------------------------------------

snapshot() {  # $1: file prefix
  ls -A /tmp | grep -vx "$(basename "$run_dir")" | sort >"$1.tmp"
  ls -A /dev/shm 2>/dev/null | sort >"$1.devshm"
  ls -A /run/netns 2>/dev/null | sort >"$1.netns"
  # Namespaces kept by a bind mount of their file (the fields after "-": type, source, options).
  awk '{ for (i = 7; i < NF; ++i) if ($i == "-") { if ($(i + 1) == "nsfs") print $5; break } }' \
    /proc/self/mountinfo | sort >"$1.nsfs"
}
snapshot "$run_dir/before"

# ---- busy processes ---------------------------------------------------------------------------

busy_pids=()
start_busy() {
  ((busy > 0)) || return 0
  for ((i = 0; i < busy; ++i)); do
    timeout "$((limit * 60))" bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  echo "load-check: $busy busy processes (at most $limit min)"
}
stop_busy() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null; done
  busy_pids=()
}
trap stop_busy EXIT
trap 'stop_busy; exit 130' INT TERM

# ---- the stages, as test.sh runs them ---------------------------------------------------------

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
times=()
status=0

# Runs ctest in an IPC namespace of its own and lists what IPC objects it left there.
run_ctest() {  # $1: name, $2: build dir, then ctest's label arguments
  local name=$1 dir=$2
  shift 2
  local t0=$SECONDS
  TMPDIR=$tmp_dir unshare --ipc -- bash -c '
    out=$1; shift
    ctest "$@"
    rc=$?
    ipcs -m | awk "\$1 ~ /^0x/" >"$out.shm"
    ipcs -q | awk "\$1 ~ /^0x/" >"$out.msg"
    ipcs -s | awk "\$1 ~ /^0x/" >"$out.sem"
    exit $rc' _ "$run_dir/$name" --test-dir "$dir" --output-on-failure -j "$jobs" "$@" \
    "${regex[@]}" 2>&1 | tee "$run_dir/$name.log" >>"$log"
  local rc=${PIPESTATUS[0]}
  times+=("$name tests: $((SECONDS - t0)) s")
  ((rc == 0)) || status=1
  while read -r line; do
    failed+=("$name: $line")
  done < <(sed -n '/The following tests FAILED:/,$p' "$run_dir/$name.log" | grep -E '^\s+[0-9]+ - ')
  if ((rc != 0)) && ! grep -q 'The following tests FAILED:' "$run_dir/$name.log"; then
    failed+=("$name: ctest ended with status $rc (see $run_dir/$name.log)")
  fi
  local kind
  for kind in shm msg sem; do
    if [ -s "$run_dir/$name.$kind" ]; then
      echo "load-check: $name left System V objects ($kind):"
      cat "$run_dir/$name.$kind"
      status=1
    fi
  done
}

build_stage() {  # $1: name, then scripts/build.sh's arguments
  local name=$1 t0=$SECONDS
  shift
  ((build)) || return 0
  if ! "$@" >>"$log" 2>&1; then
    echo "load-check: the $name build failed (see $log)"
    stop_busy
    exit 1
  fi
  times+=("$name build: $((SECONDS - t0)) s")
}

if ((build)); then scripts/deps.sh >>"$log" 2>&1 || { echo "deps failed"; exit 1; }; fi
if [ "$stage" = all ] || [ "$stage" = asan ]; then
  build_stage asan scripts/build.sh "$top/build-test" -DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE=ON \
    -DQK_BENCH=OFF
  start_busy
  run_ctest asan "$top/build-test" -LE "fuzz|scale"
  stop_busy
fi
if [ "$stage" = all ] || [ "$stage" = tsan ]; then
  build_stage tsan scripts/build.sh "$top/build-tsan" --target tsan_tests \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_BENCH=OFF -DCMAKE_C_FLAGS=-fsanitize=thread \
    -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
  start_busy
  run_ctest tsan "$top/build-tsan" -L tsan
  stop_busy
fi
if [ "$stage" = all ] || [ "$stage" = fuzz ]; then
  build_stage fuzz env CC=clang CXX=clang++ scripts/build.sh "$top/build-fuzz" --target fuzzers \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_FUZZ=ON -DQK_BENCH=OFF -DBUILD_TESTING=ON
  start_busy
  run_ctest fuzz "$top/build-fuzz" -L fuzz
  stop_busy
fi

# ---- what is left -----------------------------------------------------------------------------

# Daemons detach from the tests that start them: give the last ones a moment to end.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  left=()
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    cwd=$(readlink "$p/cwd" 2>/dev/null)
    case "$exe" in "$top"/build-*) left+=("$pid $exe") ; continue ;; esac
    case "$cwd" in "$tmp_dir"/*) left+=("$pid $exe (in $cwd)") ;; esac
  done
  ((${#left[@]})) || break
  sleep 1
done
if ((${#left[@]})); then
  echo "load-check: processes left:"
  printf '  %s\n' "${left[@]}"
  status=1
fi
if [ -n "$(ls -A "$tmp_dir")" ]; then
  echo "load-check: files left in the run's TMPDIR:"
  ls -A "$tmp_dir" | sed 's/^/  /'
  status=1
fi
if grep -q " $tmp_dir/" /proc/self/mountinfo; then
  echo "load-check: mounts left under the run's TMPDIR:"
  grep " $tmp_dir/" /proc/self/mountinfo | sed 's/^/  /'
  status=1
fi
snapshot "$run_dir/after"
for what in devshm netns nsfs; do
  new=$(comm -13 "$run_dir/before.$what" "$run_dir/after.$what")
  if [ -n "$new" ]; then
    echo "load-check: new $what entries:"
    echo "$new" | sed 's/^/  /'
    status=1
  fi
done
# Names written straight into /tmp, not through TMPDIR. The machine may be shared (other runs
# of this suite among them), so they are told, not counted: on a machine of its own, the run
# made them.
new=$(comm -13 "$run_dir/before.tmp" "$run_dir/after.tmp" | grep -v '^$' || true)
if [ -n "$new" ]; then
  echo "load-check: new in /tmp outside the run's TMPDIR (the run's, or other work's):"
  echo "$new" | sed 's/^/  /'
fi
echo "load-check: times"
printf '  %s\n' "${times[@]}"
if ((${#failed[@]})); then
  echo "load-check: failed tests"
  printf '  %s\n' "${failed[@]}"
else
  echo "load-check: no test failed"
fi
((status == 0)) && rm -rf "$run_dir"
exit "$status"
