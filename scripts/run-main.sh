#!/usr/bin/env bash
# The main job, from nothing: dependencies, build, then one pass of both
# programs against state made under ./state (see scripts/main-job.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build
scripts/main-job.sh build state
