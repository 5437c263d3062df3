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
      -v exceptions="$(printf '%s\n' "${exceptions[@]}")" '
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
    BEGIN {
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
