#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh DIR [cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/programs.sh
require_programs cmake make c++ pkg-config
dir=$1
shift
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
