#!/bin/sh
# Defines a node's own daemons as process-controller subsystems:
#   qkqor  (qord, socket contact, respawned)
#   qkcas  (qkcasd, signal contact, respawned)
#   the resource managers, group talm_rm, one subsystem per manager named like its .mdef
#   file (ZOV.HostRM, ...), started once each (qord starts a manager again when it needs it).
#
# Usage: keb-node-setup.sh PROGRAM-DIR [COMMAND-DIR]
#   PROGRAM-DIR holds the daemons' programs (absolute path); COMMAND-DIR the kebmksys family
#   (default: PROGRAM-DIR). $QK_ROOT selects the node's root. Programs that are missing are
#   skipped; a definition that exists already is replaced, so the step can run again.
set -eu
prog=${1:?usage: keb-node-setup.sh PROGRAM-DIR [COMMAND-DIR]}
cmd=${2:-$prog}
case $prog in /*) ;; *) echo "keb-node-setup.sh: PROGRAM-DIR must be an absolute path" >&2; exit 2 ;; esac

define() {
  name=$1
  shift
  if "$cmd/kebstatus" -S -s "$name" >/dev/null 2>&1; then
    "$cmd/kebrmsys" -s "$name" >/dev/null
  fi
  "$cmd/kebmksys" -s "$name" "$@" >/dev/null
  echo "defined $name"
}

[ -x "$prog/qord" ] && define qkqor -p "$prog/qord" -u 0 -R -K -w 60
[ -x "$prog/qkcasd" ] && define qkcas -p "$prog/qkcasd" -u 0 -R -S -n 15 -f 9 -w 60

for pair in ZOV.ConfigRM:ZOV.ConfigRMd ZOV.HostRM:ZOV.HostRMd ZOV.ERRM:ZOV.ERrmd \
            ZOV.AuditRM:ZOV.AuditRMd ZOV.FSRM:ZOV.FSrmd ZOV.SensorRM:ZOV.SensorRMd \
            ZOV.DMSRM:ZOV.DMSRMd ZOV.MSNodeRM:ZOV.MSNodeRMd; do
  name=${pair%%:*}
  file=${pair#*:}
  # The configuration manager ends on purpose to start clean (a configuration it cannot take,
  # group services gone): the process controller starts it again.
  action=-O
  [ "$name" = ZOV.ConfigRM ] && action=-R
  [ -x "$prog/$file" ] && define "$name" -p "$prog/$file" -u 0 $action -K -G talm_rm
done
exit 0
