#!/usr/bin/env bash
# Populates a node's private root from a build's stage: install-root.sh <root> [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=$1
build=${2:-$top/build}
mkdir -p "$root"
cp -a "$build/stage/." "$root/"
