#!/bin/sh
# Starts a node's process controller under a private root, the way the tests do: a pid
# namespace whose process 1 (qk_nsinit) starts kebmstr as its child, then the node set-up step.
#
# Usage: keb-node-start.sh ROOT BIN-DIR [PROGRAM-DIR]
#   ROOT: the node's path root (QK_ROOT); BIN-DIR: build/bin; PROGRAM-DIR: the daemons'
#   programs for the set-up step (default BIN-DIR). Prints the pid of the namespace's unshare
#   process; stop the node with: kill -TERM <pid of qk_nsinit> (or kill -KILL <unshare pid>).
set -eu
root=${1:?usage: keb-node-start.sh ROOT BIN-DIR [PROGRAM-DIR]}
bin=${2:?usage: keb-node-start.sh ROOT BIN-DIR [PROGRAM-DIR]}
prog=${3:-$bin}
# Process 1 of the namespace is a test-only program, built beside the tests' other helpers.
nsinit=${QK_NSINIT:-$bin/../testbin/qk_nsinit}
export QK_ROOT=$root
mkdir -p "$root"
# qk_nsinit checks that it runs in a pid namespace other than this shell's.
outer=$(for ns in pid mnt uts net ipc; do printf '%s=%s,' "$ns" "$(stat -L -c %i /proc/$$/ns/$ns)"; done)
unshare --pid --fork --mount-proc --kill-child "$nsinit" --outer "${outer%,}" "$root/.nsinit" "$bin/kebmstr" \
  </dev/null >>"$root/.node.log" 2>&1 &
echo "$!"
i=0
until KEB_TIMEOUT=1 "$bin/kebstatus" -a >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "keb-node-start.sh: kebmstr did not answer; see $root/.node.log" >&2
    exit 1
  fi
  sleep 0.1
done
"$bin/keb-node-setup" "$prog" "$bin" >&2
