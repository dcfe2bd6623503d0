#!/usr/bin/env bash
# The main job, from nothing: dependencies, build, then one pass of the
# programs against state made under ./state (never the system's folders).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build

echo "== tokenprobe -h"
build/tools/tokenprobe -h
