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
# is free here as well.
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
      -v qgroups="$(printf '%s\n' "${qord_groups[@]}")" -v qports="$(printf '%s\n' "${qord_ports[@]}")" '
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
    # The rank of the group of a qord file (the longest directory listed), 0 when none holds it.
    function qrank(p,   best, len, k) {
      best = 0; len = 0
      for (k in qdir)
        if (index(p, k "/") == 1 && length(k) > len) { best = qdir[k]; len = length(k) }
      return best
    }
    BEGIN {
      n = split(qgroups, lines, "\n")
      for (i = 1; i <= n; i++) {
        split(lines[i], kv, ":")
        qname[i] = kv[1]
        m = split(kv[2], tgt, " ")
        for (j = 1; j <= m; j++) qdir[tgt[j]] = i
      }
      n = split(qports, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        split(lines[i], kv, ":")
        m = split(kv[2], tgt, " ")
        for (j = 1; j <= m; j++) qport[kv[1], tgt[j]] = 1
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
      if (from == "qord" && to == "qord") {
        if (is_test(file)) next
        fr = qrank(file); tr = qrank(inc)
        if (fr == 0 || tr == 0) {
          printf "%s:%s: in no module group of qord: %s\n", file, line, fr == 0 ? file : inc
          bad = 1
        } else if (tr > fr && !((inc, qname[fr]) in qport)) {
          printf "%s:%s: qord group %s may not include %s: %s\n", file, line, qname[fr], qname[tr], inc
          bad = 1
        }
        next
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
