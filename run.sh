#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the programs, and shows
# what was built. (Later steps start a node's daemons under a private root here.)
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
scripts/deps.sh
scripts/build.sh "$top/build" -DCMAKE_BUILD_TYPE=Release
echo "programs in $top/build/bin:"
ls "$top/build/bin" 2>/dev/null | sed 's/^/  /'
