#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the programs, starts a node
# under a private path root and shows its host as the client command showres-api lists it.
#
#   ./run.sh         build, start the node (or use the one running), show the host
#   ./run.sh status  the node's subsystems
#   ./run.sh stop    stop the node: its subsystems through the process controller, then the
#                    controller, then anything left (the cluster engine of a peer domain
#                    included); its shared memory and sockets removed
#   ./run.sh domain-prepare  make the running node ready to be a node of a peer domain
#   ./run.sh domain-key      the commands that make another node trust this node's host key
#
# The node: the process controller kebmstr, kept running by a supervisor that starts it again
# when it ends; qord started as its subsystem; every resource manager, which qord starts at the
# first request for one of its classes. The node runs in the machine's own pid namespace, so
# it sees the machine's processes (a ZOV.Program resource follows a program started from any
# shell). Everything it writes stays under its root ($QK_NODE_ROOT, default build/node); its
# registry keeps its resources between runs. $QK_BUILD_DIR names another build directory than
# build/; with $QK_SKIP_BUILD=1 the build there is used as it is.
# The node's set-up is scripts/node.sh, the same the tests use to start a whole node.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
build=${QK_BUILD_DIR:-$top/build}
build=$(mkdir -p "$build" && cd "$build" && pwd)
root=${QK_NODE_ROOT:-$build/node}
root=$(mkdir -p "$root" && cd "$root" && pwd)
bin=$build/bin
node() { scripts/node.sh "$1" "$root" "$build"; }

case "${1:-}" in
  stop)
    node stop
    exit 0
    ;;
  status)
    node status
    exit $?
    ;;
  domain-prepare | domain-key)
    node "$1"
    exit $?
    ;;
  "") ;;
  *)
    echo "usage: $0 [stop|status|domain-prepare|domain-key]" >&2
    exit 2
    ;;
esac

if [ "${QK_SKIP_BUILD:-}" != 1 ]; then
  scripts/deps.sh
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release
fi
export QK_ROOT=$root

if node status >/dev/null 2>&1; then
  echo "the node under $root is running"
else
  node install
  node start
  echo "node started under $root (process controller, qord and every resource manager)"
fi

# The first request for ZOV.Host starts the host manager.
for _ in $(seq 1 100); do
  "$bin/showres-api" -s "ZOV.Host::" >/dev/null 2>&1 && break
  sleep 0.2
done

show() {
  # A node that comes back into its peer domain starts qord again meanwhile: asked again.
  local out i
  for i in $(seq 1 100); do
    out=$("$bin/showres-api" -n -s "ZOV.Host::::$1" 2>&1) && break
    sleep 0.2
  done
  echo "$out" | sed 's/::/\n/g' | paste - - | awk -F'\t' '{ printf "  %-20s %s\n", $1, $2 }'
}
echo
echo "the host, as showres-api lists it:"
"$bin/showres-api" -s "ZOV.Host::" | sed 's/^/  ResourceHandle       /'
show "Name::Variety::NodeIDs::NumProcessors::RealMemSize::OSName::KernelVersion::DistributionName::DistributionVersion::Architecture"
show "PctTotalTimeUser::PctTotalTimeKernel::PctTotalTimeIdle::PctRealMemFree::LoadAverage::NumUsers::UpTime::ActiveMgtScopes"
echo
"$bin/kebstatus" -a | sed 's/^/  /'
echo
prefix=""
[ -n "${QK_NODE_ROOT:-}" ] && prefix="QK_NODE_ROOT=$root "
[ -n "${QK_BUILD_DIR:-}" ] && prefix="${prefix}QK_BUILD_DIR=$build "
echo "try: export QK_ROOT=$root PATH=$bin:\$PATH; showres-api -n -s 'ZOV.Host::::PctTotalTimeUser'"
echo "status of the node: $prefix$0 status"
echo "stop the node with: $prefix$0 stop"
