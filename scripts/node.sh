#!/usr/bin/env bash
# One whole node under a private path root, shared by run.sh and the tests that start a node the
# way run.sh does (testing/whole_node.h), so that the two cannot drift apart.
#
#   node.sh install ROOT BUILD    lays out the node's files under ROOT (idempotent)
#   node.sh configure ROOT BUILD  with the node's kebmstr answering: defines the node's
#                                 subsystems and starts qord
#   node.sh start ROOT BUILD      the README's node: kebmstr under a supervisor that starts it
#                                 again when it ends, in the machine's own pid namespace (so that
#                                 the node sees the machine's processes); then configure
#   node.sh stop ROOT BUILD       stops what start started, in order
#   node.sh status ROOT BUILD     the supervisor and the subsystems; in a peer domain also its
#                                 topology and group services and the cluster engine
#   node.sh domain-prepare ROOT BUILD  with the node running: makes it ready to be a node of a
#                                 peer domain (access rule for the root of trusted hosts, the
#                                 authentication daemon and so the host key, qord taking
#                                 remote clients)
#   node.sh domain-key ROOT BUILD the commands that make another node trust this one's host
#                                 key, by name and by address (run them on every other node)
#
# For an installed node (kebmstr.service), ROOT is / and BUILD /usr/sbin/talm.
#
# install: the build's stage (catalogs, class and manager definitions, class database, shipped
# configuration), every program of the build at its installed place /usr/sbin/talm/bin (the
# managers, catasm, kebhalt and the other commands the daemons run), the domain files of a node
# outside any domain under /var/qk/cfg, the services entries under /etc/services, and what the
# host manager reads of the machine (release files, login records). Files a node changed (its
# domain files, its services) are never overwritten.
set -euo pipefail
usage="node.sh install|configure|start|stop|status|domain-prepare|domain-key ROOT BUILD"
cmd=${1:?usage: $usage}
root=${2:?usage: node.sh $cmd ROOT BUILD}
build=${3:?usage: node.sh $cmd ROOT BUILD}
case $root in /*) ;; *) echo "node.sh: ROOT must be an absolute path" >&2; exit 2 ;; esac
case $build in /*) ;; *) echo "node.sh: BUILD must be an absolute path" >&2; exit 2 ;; esac
bin=$build/bin
export QK_ROOT=$root
# An installed node has no path root of its own.
[ "$root" = / ] && unset QK_ROOT
supfile=$root/.node.pid       # the supervisor
kebfile=$root/.kebmstr.pid    # the kebmstr it runs now
stopping=$root/.node.stopping # asks the supervisor not to start kebmstr again
remote=$root/.node.remote     # prepared for a peer domain (domain-prepare)

# A node outside any peer domain: the domain list names the stand-alone domain, and both the
# default and the current domain are it. Files that exist stay.
outside_domain_files() {
  local cfg=$root/var/qk/cfg
  [ "$root" = / ] && cfg=/var/qk/cfg
  mkdir -p "$cfg"
  [ -e "$cfg/clusters" ] || echo "IW IW" >"$cfg/clusters"
  [ -e "$cfg/default_cluster" ] || echo "IW" >"$cfg/default_cluster"
  [ -e "$cfg/current_cluster" ] || echo "IW" >"$cfg/current_cluster"
}

install_node() {
  mkdir -p "$root"
  cp -a "$build/stage/." "$root/"
  local dest=$root/usr/sbin/talm/bin p name
  mkdir -p "$dest"
  for p in "$bin"/*; do
    [ -f "$p" ] && [ -x "$p" ] || continue
    name=${p##*/}
    # A file the stage put there itself stays.
    [ -e "$dest/$name" ] && [ ! -L "$dest/$name" ] && continue
    ln -sfn "$p" "$dest/$name"
  done
  # Topology services runs the cluster engine at its installed place.
  local engine
  engine=$(command -v corosync 2>/dev/null || true)
  [ -z "$engine" ] && [ -x /usr/sbin/corosync ] && engine=/usr/sbin/corosync
  if [ -n "$engine" ] && [ ! -e "$root/usr/sbin/corosync" ]; then
    mkdir -p "$root/usr/sbin"
    ln -sfn "$engine" "$root/usr/sbin/corosync"
  fi
  outside_domain_files
  # The daemons' services, on the default ports of a peer domain; a /tmp of the node's own,
  # where qord looks for client sockets to prune.
  mkdir -p "$root/etc" "$root/var/run" "$root/tmp"
  chmod 1777 "$root/tmp"
  if [ ! -e "$root/etc/services" ]; then
    cat >"$root/etc/services" <<'EOF'
qor		657/tcp
qor		657/udp
qkwyts		12347/udp
qkwygs		12348/udp
EOF
  fi
  local f
  for f in /etc/redhat-release /etc/SuSE-release /etc/debian_version; do
    [ -f "$f" ] && cp "$f" "$root/etc/"
  done
  [ -e /var/run/utmp ] && ln -sfn /var/run/utmp "$root/var/run/utmp"
  # A socket left by a node that ended uncleanly would make the next start wait for nothing.
  rm -f "$root/var/qk/IW/soc/vk/clsrv"
}

kebmstr_answers() { KEB_TIMEOUT=1 "$bin/kebstatus" -a >/dev/null 2>&1; }

configure_node() {
  # Programs at their installed place: the process controller runs what qord's start commands
  # name, and a definition points at the node's own copy.
  "$bin/keb-node-setup" "$root/usr/sbin/talm/bin" "$bin" >/dev/null
  # A node prepared for a peer domain keeps what it was prepared with: the definition made again
  # takes no remote clients, and other nodes are authenticated through the authentication
  # daemon.
  if [ -e "$remote" ]; then
    "$bin/kebchsys" -s qkqor -a -r >/dev/null
    KEB_TIMEOUT=5 "$bin/kebstart" -s qkcas >/dev/null 2>&1 || true
  fi
  "$bin/kebstart" -I -s qkqor >/dev/null
  local i
  for i in $(seq 1 150); do
    [ -S "$root/var/qk/IW/soc/vk/clsrv" ] && return 0
    sleep 0.1
  done
  echo "node.sh: qord did not open its client socket; see $root/var/qk/IW/log/vk/default" >&2
  return 1
}

# The pid in a file when it runs the given program of this node (its QK_ROOT is this root).
node_pid() {
  local file=$1 prog=$2 pid
  [ -f "$file" ] || return 1
  pid=$(cat "$file" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  of_node "$pid" "$prog" || return 1
  echo "$pid"
}

# Whether a process belongs to this node: it runs a program of this build (or the given one)
# with this root as its QK_ROOT.
of_node() {
  local pid=$1 prog=${2:-} exe
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  if [ -n "$prog" ]; then
    [ "$exe" = "$prog" ] || return 1
  else
    case $exe in "$bin"/*) ;; *) return 1 ;; esac
  fi
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "QK_ROOT=$root"
}

supervise() {
  # Runs in the background (start below). kebmstr is started as an orphan, so that its parent is
  # process 1, as the daemons it starts check; this loop watches it and starts it again when it
  # ends.
  local pid started
  # A kebmstr of this node that outlived its supervisor is watched, not doubled.
  pid=$(node_pid "$kebfile" "$bin/kebmstr") || pid=
  while [ ! -e "$stopping" ]; do
    if [ -z "$pid" ]; then
      ("$bin/kebmstr" </dev/null >/dev/null 2>&1 & echo "$!" >"$kebfile")
      pid=$(cat "$kebfile")
      echo "$(date -u '+%F %T') supervisor: kebmstr started as $pid"
    fi
    started=$SECONDS
    while [ ! -e "$stopping" ] && of_node "$pid" "$bin/kebmstr" && ! zombie "$pid"; do
      sleep 0.2
    done
    [ -e "$stopping" ] && break
    echo "$(date -u '+%F %T') supervisor: kebmstr $pid ended; starting it again"
    pid=
    # One that ends at once (it cannot take its lock, say) is not started in a tight loop.
    [ $((SECONDS - started)) -ge 2 ] || sleep 1
  done
  rm -f "$kebfile"
  echo "$(date -u '+%F %T') supervisor: stopped"
}

start_node() {
  if supervisor_pid >/dev/null; then
    echo "a node is already running under $root" >&2
    return 1
  fi
  rm -f "$stopping"
  mkdir -p "$root"
  # The supervisor leaves the caller's session and terminal.
  setsid -f "$0" _supervise "$root" "$build" </dev/null >>"$root/.node.log" 2>&1
  local i
  for i in $(seq 1 100); do
    kebmstr_answers && break
    sleep 0.1
  done
  if ! kebmstr_answers; then
    echo "node.sh: kebmstr did not answer; see $root/.node.log" >&2
    return 1
  fi
  configure_node
}

# The supervisor's pid: a bash running this script for this root.
supervisor_pid() {
  local pid
  [ -f "$supfile" ] || return 1
  pid=$(cat "$supfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qxF "_supervise" || return 1
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "QK_ROOT=$root" || return 1
  echo "$pid"
}

# Polls a test until it holds or the seconds run out.
wait_for() {
  local secs=$1 i
  shift
  for i in $(seq 1 $((secs * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

qord_stopped() { ! "$bin/kebstatus" -s qkqor 2>/dev/null | awk 'NR > 1 && $NF == "active"' | grep -q .; }
no_active_subsystem() { ! "$bin/kebstatus" -a 2>/dev/null | awk 'NR > 1 && $NF == "active"' | grep -q .; }
zombie() { [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
gone() { [ ! -d "/proc/$1" ] || zombie "$1"; }

# The cluster engine that topology services of this node started: the program its installed
# name leads to, run with this root as its QK_ROOT (which topology services hands on).
engine_program() { readlink -f "$root/usr/sbin/corosync" 2>/dev/null || true; }
engine_processes() {
  local engine e pid
  engine=$(engine_program)
  [ -n "$engine" ] && [ -x "$engine" ] || return 0
  for e in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$engine" 2>/dev/null); do
    pid=${e#/proc/}
    pid=${pid%/exe}
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "QK_ROOT=$root" && echo "$pid"
  done
  return 0
}

# The peer domain the node is in now ("" outside one).
current_domain() {
  local id
  id=$(cat "$root/var/qk/cfg/current_cluster" 2>/dev/null) || id=
  [ -n "$id" ] && [ "$id" != IW ] || return 0
  # The domain list holds "<id> <name>" a line.
  awk -v id="$id" '$1 == id { print $2; found = 1; exit } END { if (!found) print id }' \
    "$root/var/qk/cfg/clusters" 2>/dev/null || echo "$id"
}

node_processes() {
  # The candidates in one pass (processes whose program is in this build's bin), then the root.
  local e pid
  for e in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$bin/*" 2>/dev/null); do
    pid=${e#/proc/}
    pid=${pid%/exe}
    [ "$pid" = $$ ] && continue
    of_node "$pid" "" && echo "$pid"
  done
  engine_processes
}

stop_node() {
  local sup keb pids p
  sup=$(supervisor_pid) || sup=
  keb=$(node_pid "$kebfile" "$bin/kebmstr") || keb=
  touch "$stopping"
  if [ -n "$keb" ] && kebmstr_answers; then
    # The subsystems first, through the process controller: the managers, then qord, then the
    # managers again (one that qord started for a request while the others were stopping, such
    # as the audit log for a stopping manager's last records), and the authentication daemon;
    # each is told to stop and given time to.
    halt() { KEB_TIMEOUT=5 "$bin/kebhalt" "$@" >/dev/null 2>&1 || true; }
    halt -g talm_rm
    halt -s qkqor
    wait_for 10 qord_stopped || true
    halt -g talm_rm
    # A node in a peer domain: group services, then topology services, which ends the engine.
    halt -s qkwygs
    halt -s qkwyts
    halt -s qkcas
    wait_for 20 no_active_subsystem || echo "node.sh: subsystems still active after 20 s" >&2
  fi
  # Then the controller, which the supervisor does not start again.
  if [ -n "$keb" ]; then
    kill -TERM "$keb" 2>/dev/null || true
    wait_for 10 gone "$keb" || kill -KILL "$keb" 2>/dev/null || true
  fi
  if [ -n "$sup" ]; then wait_for 5 gone "$sup" || kill -TERM "$sup" 2>/dev/null || true; fi
  # Then anything left that this node started: programs of this build running under this root.
  pids=$(node_processes)
  if [ -n "$pids" ]; then
    for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
    for p in $pids; do wait_for 5 gone "$p" || kill -KILL "$p" 2>/dev/null || true; done
  fi
  # The shared-memory segments qord made for the node's managers, named by its key files.
  local key id
  for key in "$root"/var/qk/*/lck/vk/*SHM; do
    [ -f "$key" ] || continue
    id=$(cut -d' ' -f1 "$key")
    [ "${id:-0}" -gt 0 ] 2>/dev/null && ipcrm -m "$id" 2>/dev/null || true
    rm -f "$key"
  done
  # Its sockets (those of its daemons, below the root's top, where others may keep theirs).
  find "$root" -xdev -mindepth 2 -type s -delete 2>/dev/null || true
  rm -f "$supfile" "$kebfile" "$stopping"
}

# The stanza that lets the root user of a trusted host (the node that defines or starts a domain
# over this one) use the peer-domain class.
domain_acl() {
  cat <<'EOF'

# The root users of trusted hosts may define, start and stop peer domains over this node.
ZOV.PeerDomain
 none:root      * rw
 none:any_root  C rw
EOF
}

# This node's host key as the trusted host list shows it: "METHOD HEX".
# This host's key as its trusted host list holds it: under its host name, or, where that name
# is not one the interfaces resolve to (a name only the loopback answers for), under the
# loopback address, which always names this host.
own_key() {
  "$bin/qksthl" -l 2>/dev/null | awk -v me="$(hostname)" '
    /^Host Identity:/ { id = $NF; method = ""; next }
    /^Identifier Generation Method:/ { sub(/^[^:]*: */, ""); method = $0; next }
    method != "" && /^[0-9a-fA-Fx]+$/ && !(id in key) { key[id] = method " " $0 }
    END {
      if (me in key) print key[me]
      else if ("127.0.0.1" in key) print key["127.0.0.1"]
    }'
}
own_key_made() { [ -n "$(own_key)" ]; }
# The configuration manager answers: a domain, or "no resources" (2612-023) outside one.
domain_class_answers() {
  local out
  out=$("$bin/showres-api" -s "ZOV.PeerDomain::" 2>&1) && return 0
  case $out in *2612-023*) return 0 ;; esac
  return 1
}

domain_prepare() {
  kebmstr_answers || { echo "node.sh: the node under $root is not running" >&2; return 1; }
  local acl=$root/var/qk/cfg/qkqor.acls shipped=$root/usr/sbin/talm/cfg/qkqor.acls
  [ "$root" = / ] && acl=/var/qk/cfg/qkqor.acls shipped=/usr/sbin/talm/cfg/qkqor.acls
  outside_domain_files
  # The daemons' services on the default ports of a peer domain, where none are named yet.
  local services=$root/etc/services
  [ "$root" = / ] && services=/etc/services
  grep -qE '^qor[[:space:]]' "$services" 2>/dev/null ||
    printf 'qor\t\t657/tcp\nqor\t\t657/udp\n' >>"$services"
  grep -qE '^qkwyts[[:space:]]' "$services" 2>/dev/null || printf 'qkwyts\t\t12347/udp\n' >>"$services"
  grep -qE '^qkwygs[[:space:]]' "$services" 2>/dev/null || printf 'qkwygs\t\t12348/udp\n' >>"$services"
  if [ ! -e "$acl" ]; then
    # The shipped rules, with the peer-domain stanza.
    { cat "$shipped" 2>/dev/null || true; domain_acl; } >"$acl"
  elif ! grep -q '^ZOV\.PeerDomain' "$acl"; then
    domain_acl >>"$acl"
  fi
  # The authentication daemon makes the host key at its first start. The waits below take some
  # seconds: each says what it waits for.
  echo "starting the authentication daemon, waiting for the host key (at most 30 s)"
  KEB_TIMEOUT=5 "$bin/kebstart" -s qkcas >/dev/null 2>&1 || true
  if ! wait_for 30 own_key_made; then
    echo "node.sh: no host key for $(hostname); see $root/var/adm/qk/errlog" >&2
    return 1
  fi
  # qord takes remote clients from its next start on.
  echo "starting qord again to take clients from other hosts, waiting until it answers (at most 50 s)"
  "$bin/kebchsys" -s qkqor -a -r >/dev/null
  [ "$root" = / ] || touch "$remote"
  KEB_TIMEOUT=5 "$bin/kebhalt" -s qkqor >/dev/null 2>&1 || true
  wait_for 20 qord_stopped || { echo "node.sh: qord did not stop" >&2; return 1; }
  "$bin/kebstart" -s qkqor >/dev/null
  if ! wait_for 30 domain_class_answers; then
    echo "node.sh: ZOV.PeerDomain does not answer; see $root/var/qk/IW/log/vk/default" >&2
    return 1
  fi
  echo "$(hostname) is ready for a peer domain"
}

domain_key() {
  local key name addr
  key=$(own_key)
  [ -n "$key" ] || { echo "node.sh: no host key (run domain-prepare first)" >&2; return 1; }
  name=$(hostname)
  addr=$(getent ahostsv4 "$name" 2>/dev/null | awk '$1 !~ /^127\./ { print $1; exit }')
  echo "qksthl -a -n $name -m ${key%% *} -p ${key#* }"
  [ -z "$addr" ] || echo "qksthl -a -n $addr -m ${key%% *} -p ${key#* }"
}

domain_status() {
  local d pids p
  d=$(current_domain)
  [ -n "$d" ] || return 0
  echo "peer domain $d: topology and group services, cluster engine"
  "$bin/kebstatus" -s qkwyts 2>/dev/null | awk 'NR > 1' || true
  "$bin/kebstatus" -s qkwygs 2>/dev/null | awk 'NR > 1' || true
  pids=$(engine_processes)
  if [ -n "$pids" ]; then
    for p in $pids; do echo " cluster engine $(engine_program) $p active"; done
  else
    echo " cluster engine inoperative"
  fi
}

case $cmd in
  install) install_node ;;
  domain-prepare) domain_prepare ;;
  domain-key) domain_key ;;
  configure) configure_node ;;
  start)
    start_node
    ;;
  _supervise)
    echo "$$" >"$supfile"
    supervise
    ;;
  stop)
    if supervisor_pid >/dev/null || node_pid "$kebfile" "$bin/kebmstr" >/dev/null ||
      [ -n "$(node_processes)" ]; then
      stop_node
      echo "node under $root stopped"
    else
      stop_node
      echo "no node is running under $root"
    fi
    ;;
  status)
    if sup=$(supervisor_pid); then
      keb=$(node_pid "$kebfile" "$bin/kebmstr") || keb="none"
      echo "node under $root: supervisor $sup, kebmstr $keb"
      "$bin/kebstatus" -a
      domain_status
    else
      echo "no node is running under $root"
      exit 1
    fi
    ;;
  *)
    echo "usage: $usage" >&2
    exit 2
    ;;
esac
