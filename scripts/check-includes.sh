#!/usr/bin/env bash
# Checks that includes between the tree's folders run one way, bottom up:
#   common/qk (paths, codec) <- platform/* (stand-ins for the outside libraries) <- the product.
#
#   scripts/check-includes.sh [source dir]
#
# A folder is a top-level directory, except under common/ and platform/, where each directory
# is one: common/qk is the base under everything; the stand-ins in platform/ include only it and
# each other (the stand-in daemons take the process controller's requests through its client,
# platform/keb; the resource-manager framework is handed the class database's tables by each
# manager's daemon shell, rm/shell); the other folders of common/ are product code like the
# top-level ones (the daemon support library common/dae builds on platform/keb).
#
# Test code (files under a directory named tests, *_tests or tests_*, fuzz, bench, stress or
# testprog, and the testing/ and bench/ folders) sits above every folder and may include any
# of them, with one exception: nothing under platform/, tests included, includes a product
# folder. Every other include from one folder into another must be a direction listed below,
# and the includes of code that is not test code must form no cycle between folders.
# Inside qord/ the module groups are ordered too (qord_groups below): a file includes its own
# group, lower groups, and of a higher group only a port header listed in qord_ports. Test code
# is free here as well. The same rule orders the layers of other folders (the list `ordered`).
# Prints each include that breaks a rule and exits 1 when there is one.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

# Allowed directions for code that is not test code: "folder: the folders it may include"
# ("platform" stands for every folder under platform/).
allowed=(
  "platform: common/qk"
  "common/dae: common/qk platform/keb"
  "qerb: common/qk platform"
  "security: common/qk platform common/dae"
  "keb: common/qk platform common/dae security"
  "qord: common/qk platform common/dae security"
  "cli: common/qk platform qord"
  "rm: common/qk platform common/dae security qord"
  "tools: common/qk platform qord rm"
)

# The allowed directions themselves must form no cycle (tsort names one and fails).
if ! cycle=$(for line in "${allowed[@]}"; do
               for to in ${line#*:}; do echo "$to ${line%%:*}"; done
             done | tsort 2>&1 >/dev/null); then
  echo "the allowed directions form a cycle: $cycle"
  exit 1
fi

# qord's module groups, bottom up: "group: the directories it is" (a file belongs to the group
# of the longest directory that holds it). The class-database and definition-file readers use
# nothing of the daemon (tools link them too); the spine is the daemon's base; base is the floor
# every module answers with; program (main and the connections no group owns) sits on top.
qord_groups=(
  "readers: qord/cdb qord/rmdef"
  "spine: qord/spine"
  "base: qord/base"
  "cdb: qord/cdb/module"
  "client: qord/client"
  "engine: qord/engine"
  "rm: qord/rm"
  "events: qord/events"
  "matchset: qord/matchset"
  "domain: qord/domain"
  "peer: qord/peer"
  "program: qord/spine/program"
)
# Headers of a higher group that lower groups may include: "header: the groups", each with what
# it is. The part of a variable instance the event side owns, embedded in the engine's instances:
qord_ports=(
  "qord/events/core/ev_types.h: engine"
)

# ---- folders ordered inside ----------------------------------------------------------------------
# Each folder whose inside is ordered: "folder: its groups, its ports[, whole]". The groups list
# names the groups bottom up ("group: the directories or files it is"; a file belongs to the
# group of the longest entry that holds it); the ports list the headers of a higher group that
# lower groups may include ("header: the groups"). With "whole", every file of the folder must
# be in a group; without it, only the groups listed are ordered among themselves.
ordered=(
  "qord: qord_groups qord_ports whole"
  "rm/config/engine: cfgengine_groups cfgengine_ports whole"
)
# The layers of the configuration manager's engine, bottom up: the core (errors with the
# catalogue's generated table, versions, the command runner, trusted host lists, quorum counts,
# the process controller's subsystems, the process-wide objects), the node's files, the
# operations on other nodes, the networks' topology, the group layer (the coordinator and the
# group messages), the domain (the domain resource and class, its state changes, propagation
# and quorum), and on top the engine's own files (the daemon and its manager control point, the
# classes' engine and its group-backed form with the group-services objects), which make the
# domain's class. What the domain needs of the control point and the group-services objects it
# reaches through its port (domain/pd_up_port.h), which the engine fills when it makes the
# control point; what a lower layer needs of the domain it is handed by its caller above (the
# connectivity test of two groups for an addition or removal of nodes).
cfgengine_groups=(
  "core: rm/config/engine/core rm/config/engine/configrm_msgtbl.h"
  "files: rm/config/engine/files"
  "remote: rm/config/engine/remote"
  "topology: rm/config/engine/topology"
  "group: rm/config/engine/group"
  "domain: rm/config/engine/domain"
  "engine: rm/config/engine"
)
cfgengine_ports=()
# One line per group ("folder whole|part rank group entry...") and per port ("folder - header
# group..."), for the check below.
order_groups=()
order_ports=()
for area in "${ordered[@]}"; do
  root=${area%%:*}
  read -r glist plist whole <<<"${area#*:}"
  declare -n g=$glist p=$plist
  rank=0
  for line in "${g[@]}"; do
    rank=$((rank + 1))
    order_groups+=("$root ${whole:-part} $rank ${line%%:*}${line#*:}")
  done
  for line in "${p[@]}"; do order_ports+=("$root - ${line%%:*}${line#*:}"); done
  unset -n g p
done

# Includes that break the rules for a reason of their own: "file folder", each with its reason.
# An entry that no longer matches an include fails the check, so that the list only shrinks.
exceptions=(
)

# Every top-level directory that is not a build tree or hidden.
dirs=()
for d in */; do
  d=${d%/}
  case $d in build* | .*) continue ;; esac
  dirs+=("$d")
done

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
status=0
find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
       -o -name '*.cpp' -o -name '*.inc' \) -print0 |
  { xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' /dev/null || true; } |
  awk -v dirs="${dirs[*]}" -v allowed="$(printf '%s\n' "${allowed[@]}")" -v edges="$edges" \
      -v exceptions="$(printf '%s\n' "${exceptions[@]}")" \
      -v ogroups="$(printf '%s\n' "${order_groups[@]}")" -v oports="$(printf '%s\n' "${order_ports[@]}")" '
    function folder(p,   a) {
      split(p, a, "/")
      if (a[1] == "common" || a[1] == "platform") return a[1] "/" a[2]
      return a[1]
    }
    function is_test(p) {
      return p ~ /^(testing|bench)\// ||
             p ~ /\/(tests|[^\/]*_tests|tests_[^\/]*|fuzz|bench|stress|testprog)\//
    }
    # The allowed list names a folder or "platform" for all of platform/.
    function may(from, to,   f) {
      f = from ~ /^platform\// ? "platform" : from
      if (f == "platform" && to ~ /^platform\//) return 1
      if ((f, to) in ok) return 1
      return to ~ /^platform\// && (f, "platform") in ok
    }
    # The ordered folder that holds a path ("" when none), and the rank of its group there (the
    # longest entry that holds it), 0 when none does.
    function oarea(p,   r) {
      for (r in owhole) if (index(p, r "/") == 1) return r
      return ""
    }
    function orank(r, p,   best, len, k, kv) {
      best = 0; len = 0
      for (k in odir) {
        split(k, kv, SUBSEP)
        if (kv[1] == r && (p == kv[2] || index(p, kv[2] "/") == 1) && length(kv[2]) > len) {
          best = odir[k]; len = length(kv[2])
        }
      }
      return best
    }
    BEGIN {
      n = split(ogroups, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        m = split(lines[i], w, " ")
        owhole[w[1]] = w[2] == "whole"
        oname[w[1], w[3]] = w[4]
        for (j = 5; j <= m; j++) odir[w[1], w[j]] = w[3]
      }
      n = split(oports, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        m = split(lines[i], w, " ")
        for (j = 4; j <= m; j++) oport[w[3], w[j]] = 1
      }
      n = split(dirs, d, " ")
      for (i = 1; i <= n; i++) top[d[i]] = 1
      n = split(allowed, lines, "\n")
      for (i = 1; i <= n; i++) {
        split(lines[i], kv, ":")
        m = split(kv[2], tgt, " ")
        for (j = 1; j <= m; j++) ok[kv[1], tgt[j]] = 1
      }
      n = split(exceptions, lines, "\n")
      for (i = 1; i <= n; i++) if (lines[i] != "") except[lines[i]] = 0
      bad = 0
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      first = inc; sub(/\/.*/, "", first)
      if (!(first in top)) next
      from = folder(file); to = folder(inc)
      r = oarea(file)
      if (r != "" && index(inc, r "/") == 1 && !is_test(file)) {
        fr = orank(r, file); tr = orank(r, inc)
        if ((fr == 0 || tr == 0) && owhole[r]) {
          printf "%s:%s: in no module group of %s: %s\n", file, line, r, fr == 0 ? file : inc
          bad = 1
        } else if (fr > 0 && tr > fr && !((inc, oname[r, fr]) in oport)) {
          printf "%s:%s: %s group %s may not include %s: %s\n", file, line, r, oname[r, fr],
                 oname[r, tr], inc
          bad = 1
        }
      }
      if (from == to) next
      if ((file " " to) in except) {
        except[file " " to]++
        next
      }
      if (from ~ /^platform\//) {
        if (to !~ /^platform\// && to != "common/qk" && !(to == "testing" && is_test(file))) {
          printf "%s:%s: a stand-in includes product code: %s\n", file, line, inc
          bad = 1
          next
        }
      }
      if (is_test(file)) next
      if (to == "testing" || to == "bench") {
        printf "%s:%s: code that is not a test includes test support: %s\n", file, line, inc
        bad = 1
      } else if (!may(from, to)) {
        printf "%s:%s: %s may not include %s: %s\n", file, line, from, to, inc
        bad = 1
      }
      print to, from > edges
    }
    END {
      for (e in except)
        if (except[e] == 0) {
          printf "an exception that no longer applies: %s\n", e
          bad = 1
        }
      exit bad
    }' || status=1

# The includes of code that is not test code, folder to folder, must form no cycle (tsort
# names one and fails).
if ! cycle=$(sort -u "$edges" | tsort 2>&1 >/dev/null); then
  echo "the includes between folders form a cycle: $cycle"
  status=1
fi
exit $status
