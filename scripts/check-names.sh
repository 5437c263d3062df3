#!/usr/bin/env bash
# Checks that a few kinds of protocol number stay written by their names in code that is not
# test code (the test folders as in check-includes.sh):
#   - bits of a resource handle's header (CU_RSRC_*, platform/cu/cu_rsrc.h);
#   - the error id and message number of the configuration manager's raiser (CFD_E_*,
#     CFDMSG_*);
#   - the codes the process-controller master answers (KEB_E_*, platform/keb/keb_codes.h);
#   - inside qord, flag bits tested on flags, properties, states, summaries and options;
#   - in the security commands and the typed key files, the statuses compared, returned and
#     exited with (SEC_S_*, MSS_S_*, IDM_S_*; 0 and 1 stay numbers there: they are "done" and
#     "found" of internal helpers).
#
#   scripts/check-names.sh [source dir]
#
# Prints each line that writes such a number bare and fails when there is one.
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

production() {
  find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) |
    grep -vE '(^|/)(tests?|[^/]*_tests|tests_[^/]*|fuzz|bench|stress|testprog)/|^testing/|_test\.cpp$'
}

# "what: paths: extended regular expression"
checks=(
  "handle header bits: common platform qord rm cli keb security qerb tools: header[[:space:]]*&[[:space:]]*0x"
  "raiser numbers: rm: CFDException\([^;]*__FILE__,[[:space:]]*-?[0-9]"
  "master answers: keb platform/keb: reply_code\([^,;]*,[[:space:]]*-?[0-9]"
  "qord flag bits: qord: (flags|props|state|summary|options)\)?[[:space:]]*&[[:space:]]*0x[0-9a-fA-F]+"
  "command statuses: security/bin platform/sec/mss: \b(rc|\*rc|status|s|t)[[:space:]]*(==|!=)[[:space:]]*([2-9]|[1-9][0-9]+)\b|return[[:space:]]+([2-9]|[1-9][0-9]+);|case[[:space:]]+([2-9]|[1-9][0-9]+):|exit\(([2-9]|[1-9][0-9]+)\)"
)

failed=0
for c in "${checks[@]}"; do
  what=${c%%:*}
  rest=${c#*: }
  paths=${rest%%: *}
  re=${rest#*: }
  # shellcheck disable=SC2086
  if hits=$(production $paths | xargs -r grep -nE "$re"); then
    echo "$what written as numbers:"
    echo "$hits"
    failed=1
  fi
done
exit $failed
