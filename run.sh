#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the programs, starts a node
# under a private path root and shows its host as the client command showres-api lists it.
#
#   ./run.sh        build, start the node (or use the one running), show the host
#   ./run.sh stop   stop the node
#
# The node: the process controller kebmstr in a pid namespace of its own, qord started as its
# subsystem, and the host manager ZOV.HostRMd, which qord starts through the manager's own
# subsystem at the first request for the class ZOV.Host. Everything the node writes stays under
# its root ($QK_NODE_ROOT, default build/node); its registry keeps the host between runs.
# $QK_BUILD_DIR names another build directory than build/.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
build=${QK_BUILD_DIR:-$top/build}
root=${QK_NODE_ROOT:-$build/node}
pidfile=$root/.node.pid
bin=$build/bin

node_running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

if [ "${1:-}" = "stop" ]; then
  if node_running; then
    # The namespace's first process goes, and everything in the namespace with it.
    kill -KILL "$(cat "$pidfile")"
    # The shared-memory segments qord made for the node's managers go with it.
    for key in "$root"/var/qk/IW/lck/vk/*SHM; do
      [ -f "$key" ] || continue
      id=$(cut -d' ' -f1 "$key")
      [ "${id:-0}" -gt 0 ] 2>/dev/null && ipcrm -m "$id" 2>/dev/null || true
      rm -f "$key"
    done
    echo "node under $root stopped"
  else
    echo "no node is running under $root"
  fi
  rm -f "$pidfile"
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: $0 [stop]" >&2
  exit 2
fi

scripts/deps.sh
scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release
export QK_ROOT=$root

if ! node_running; then
  scripts/install-root.sh "$root" "$build"
  # The programs qord's start and stop commands name, at their installed place; the host's
  # description reads the release files and login records of the machine.
  mkdir -p "$root/usr/sbin/talm/bin" "$root/etc" "$root/var/run"
  for p in ZOV.HostRMd kebhalt; do ln -sf "$bin/$p" "$root/usr/sbin/talm/bin/$p"; done
  for f in /etc/redhat-release /etc/SuSE-release /etc/debian_version; do
    [ -f "$f" ] && cp "$f" "$root/etc/"
  done
  [ -e /var/run/utmp ] && ln -sf /var/run/utmp "$root/var/run/utmp"
  rm -f "$root/var/qk/IW/soc/vk/clsrv"
  "$bin/keb-node-start" "$root" "$bin" >"$pidfile"
  "$bin/kebstart" -I -s qkqor >/dev/null
  echo "node started under $root (process controller and qord)"
fi

# qord answers once its client socket is up; the first request for ZOV.Host starts the manager.
for _ in $(seq 1 100); do
  [ -S "$root/var/qk/IW/soc/vk/clsrv" ] && "$bin/showres-api" -s "ZOV.Host::" >/dev/null 2>&1 && break
  sleep 0.2
done

show() {
  "$bin/showres-api" -n -s "ZOV.Host::::$1" | sed 's/::/\n/g' | paste - - |
    awk -F'\t' '{ printf "  %-20s %s\n", $1, $2 }'
}
echo
echo "the host, as showres-api lists it:"
"$bin/showres-api" -s "ZOV.Host::" | sed 's/^/  ResourceHandle       /'
show "Name::Variety::NodeIDs::NumProcessors::RealMemSize::OSName::KernelVersion::DistributionName::DistributionVersion::Architecture"
show "PctTotalTimeUser::PctTotalTimeKernel::PctTotalTimeIdle::PctRealMemFree::LoadAverage::NumUsers::UpTime::ActiveMgtScopes"
echo
"$bin/kebstatus" -a | sed 's/^/  /'
echo
echo "try: QK_ROOT=$root $bin/showres-api -n -s 'ZOV.Host::::PctTotalTimeUser'"
echo "stop the node with: $0 stop"
