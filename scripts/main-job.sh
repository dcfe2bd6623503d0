#!/usr/bin/env bash
# One pass of both programs of the build folder BUILD against state made
# under STATE (never the system's folders): a private SoftHSM token for
# tokenprobe and a fresh database for storecheck.
#   scripts/main-job.sh BUILD STATE
set -euo pipefail
if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD STATE" >&2
    exit 2
fi
scripts=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
state=$(cd "$2" && pwd)

"$scripts/provision-token.sh" "$state"
export SOFTHSM2_CONF=$state/softhsm/softhsm2.conf

echo "== tokenprobe -gsdr: make a key, sign an RRset with it, delete it"
"$build/tools/tokenprobe" -c "$state/conf.xml" -gsdr
echo "== tokenprobe -r: random numbers"
"$build/tools/tokenprobe" -c "$state/conf.xml" -r

# Failed checks show in storecheck's report, never in its exit status.
echo "== storecheck (fresh test.db in $state/storecheck)"
rm -rf "$state/storecheck"
mkdir -p "$state/storecheck"
"$scripts/make-testdb.sh" "$state/storecheck/test.db"
(cd "$state/storecheck" && "$build/check/storecheck")
