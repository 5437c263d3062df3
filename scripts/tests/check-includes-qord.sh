#!/usr/bin/env bash
# Runs scripts/check-includes.sh on small trees of qord files: includes that follow the order of
# qord's module groups pass, each kind that breaks it fails and is named. The same for the layers
# of the configuration manager's engine (rm/config/engine) after them.
#
#   scripts/tests/check-includes-qord.sh [source dir]
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
check=$top/scripts/check-includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# tree <name> <file> <include>...: a tree holding <file>, which includes each <include>, and
# every included header.
tree() {
  local dir=$work/$1 file=$2
  shift 2
  mkdir -p "$dir/$(dirname "$file")"
  : >"$dir/$file"
  local inc
  for inc in "$@"; do
    mkdir -p "$dir/$(dirname "$inc")"
    : >>"$dir/$inc"
    echo "#include \"$inc\"" >>"$dir/$file"
  done
}

# expect <name> pass|<text the failure must print>
expect() {
  local out rc=0
  out=$("$check" "$work/$1" 2>&1) || rc=$?
  if [ "$2" = pass ]; then
    [ $rc -eq 0 ] && return
    echo "FAIL $1: expected to pass, got: $out"
  else
    [ $rc -ne 0 ] && grep -qF -- "$2" <<<"$out" && return
    echo "FAIL $1: expected a failure naming '$2', got ($rc): $out"
  fi
  fails=$((fails + 1))
}

tree down qord/engine/cmd.cpp qord/base/ctb.h qord/client/cci.h qord/spine/qord_log.h qord/cdb/cdb.h
expect down pass
tree rm_from_engine qord/engine/cmd.cpp qord/rm/rmc.h
expect rm_from_engine "qord group engine may not include rm: qord/rm/rmc.h"
tree client_from_floor qord/base/mcp.h qord/client/cci.h
expect client_from_floor "qord group base may not include client: qord/client/cci.h"
tree module_from_spine qord/spine/qord_main.cpp qord/cdb/module/x.h
expect module_from_spine "qord group spine may not include cdb: qord/cdb/module/x.h"
tree port qord/engine/inst.h qord/events/core/ev_types.h
expect port pass
tree port_elsewhere qord/client/x.cpp qord/events/core/ev_types.h
expect port_elsewhere "qord group client may not include events"
tree program qord/spine/program/qord_connect.cpp qord/peer/pci/peer.h qord/events/events.h
expect program pass
tree no_group qord/tool/x.cpp qord/spine/qord_log.h
expect no_group "in no module group of qord: qord/tool/x.cpp"
tree test_code qord/engine/tests/x_test.cpp qord/peer/pci/peer.h
expect test_code pass

# The layers of rm/config/engine: core, files, remote, topology, group, the domain, and the
# engine's own files on top, which may include every layer; the domain reaches the engine only
# through its port, a header of its own.
cfg=rm/config/engine
tree cfg_down $cfg/group/cfd_coord.cpp $cfg/topology/cfd_topology.h $cfg/remote/cfd_parallel.h \
  $cfg/files/cfd_files.h $cfg/core/cfd_error.h
expect cfg_down pass
tree cfg_table $cfg/core/cfd_error.h $cfg/configrm_msgtbl.h
expect cfg_table pass
tree cfg_group_from_remote $cfg/remote/cfd_merge.cpp $cfg/group/cfd_coord.h
expect cfg_group_from_remote "$cfg group remote may not include group: $cfg/group/cfd_coord.h"
tree cfg_topology_from_remote $cfg/remote/cfd_parallel.cpp $cfg/topology/qk_ping.h
expect cfg_topology_from_remote "$cfg group remote may not include topology"
tree cfg_files_from_core $cfg/core/cfd_thl.cpp $cfg/files/cfd_files.h
expect cfg_files_from_core "$cfg group core may not include files"
tree cfg_top $cfg/cfd_engine.cpp $cfg/domain/peerdomain_rccp.h $cfg/group/cfd_coord.h \
  $cfg/topology/cfd_topology.h $cfg/domain/pd_up_port.h
expect cfg_top pass
tree cfg_domain_port $cfg/domain/peerdomain_online.cpp $cfg/domain/pd_up_port.h \
  $cfg/group/cfd_groupmsg.h $cfg/core/cfd_globals.h
expect cfg_domain_port pass
tree cfg_rmcp_from_domain $cfg/domain/peerdomain_online.cpp $cfg/configrm_rmcp.h
expect cfg_rmcp_from_domain \
  "$cfg group domain may not include engine: $cfg/configrm_rmcp.h"
tree cfg_gs_from_domain $cfg/domain/peerdomain_quorum.cpp $cfg/cfd_gs.h
expect cfg_gs_from_domain "$cfg group domain may not include engine: $cfg/cfd_gs.h"
tree cfg_engine_from_port $cfg/domain/pd_up_port.h $cfg/cfd_engine.h
expect cfg_engine_from_port "$cfg group domain may not include engine: $cfg/cfd_engine.h"
tree cfg_domain_from_topology $cfg/topology/cfd_nodegroups.cpp $cfg/domain/peerdomain_rccp.h
expect cfg_domain_from_topology \
  "$cfg group topology may not include domain: $cfg/domain/peerdomain_rccp.h"
tree cfg_engine_from_group $cfg/group/cfd_coord.cpp $cfg/cfd_engine.h
expect cfg_engine_from_group "$cfg group group may not include engine: $cfg/cfd_engine.h"
tree cfg_test_code $cfg/remote/tests/x_test.cpp $cfg/domain/peerdomain_rcp.h
expect cfg_test_code pass
tree cfg_domain_test_code $cfg/domain/tests/x_test.cpp $cfg/configrm_rmcp.h $cfg/cfd_gs.h
expect cfg_domain_test_code pass

[ $fails -eq 0 ] && echo "all cases as expected"
exit $((fails > 0))
