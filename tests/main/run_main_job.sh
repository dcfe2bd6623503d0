#!/usr/bin/env bash
# The README's main job on state in a temporary folder, twice (it must run
# again over its own state): both runs exit 0, tokenprobe makes, uses and
# deletes its key and closes cleanly, and storecheck reports no failure.
#   run_main_job.sh BUILD
set -uo pipefail
build=$(realpath -e "$1") || exit 1
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
state=$(mktemp -d "${TMPDIR:-/tmp}/main-job.XXXXXX") || exit 1
trap 'rm -rf "$state"' EXIT

status=0
fail() {
    echo "FAIL: run $run: $*"
    status=1
}
for run in 1 2; do
    output=$("$scripts/main-job.sh" "$build" "$state" 2>&1)
    code=$?
    printf '%s\n' "$output"
    [[ $code -eq 0 ]] || fail "exited with $code"
    grep -q '^Deleted key. Result: 0$' <<<"$output" || fail "the key was not deleted"
    [[ $(grep -c '^all done! hsm_close result: 0$' <<<"$output") -eq 2 ]] ||
        fail "tokenprobe did not close cleanly twice"
    grep -Eq '^ +asserts( +[0-9]+){3} +0 ' <<<"$output" || fail "storecheck reported failures"
done
exit $status
