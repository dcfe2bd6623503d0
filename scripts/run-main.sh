#!/usr/bin/env bash
# The main job, from nothing: dependencies, build, then one pass of both
# programs against state made under ./state (never the system's folders):
# a private SoftHSM token for tokenprobe and a fresh database for storecheck.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build

scripts/provision-token.sh state
export SOFTHSM2_CONF=$PWD/state/softhsm/softhsm2.conf

echo "== tokenprobe -gsdr: make a key, sign an RRset with it, delete it"
build/tools/tokenprobe -c state/conf.xml -gsdr
echo "== tokenprobe -r: random numbers"
build/tools/tokenprobe -c state/conf.xml -r

# Failed checks show in storecheck's report, never in its exit status.
echo "== storecheck (fresh test.db in state/storecheck)"
rm -rf state/storecheck
mkdir -p state/storecheck
scripts/make-testdb.sh state/storecheck/test.db
(cd state/storecheck && ../../build/check/storecheck)
