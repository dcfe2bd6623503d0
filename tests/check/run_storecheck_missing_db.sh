#!/usr/bin/env bash
# Runs storecheck in an empty folder: the connection check fails, the
# database operation suite is reported as not initialised, no "test.db"
# appears, and the exit status stays 0 since failed checks show in the
# report only.
#   run_storecheck_missing_db.sh STORECHECK
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 STORECHECK" >&2
    exit 2
fi
storecheck=$(realpath -e "$1") || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/storecheck.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

output=$("$storecheck" 2>&1)
exit_status=$?
printf '%s\n' "$output"

status=0
fail() {
    echo "FAIL: $*"
    status=1
}
[[ $exit_status -eq 0 ]] || fail "exited with status $exit_status"
grep -qF "Test: test of connection ...FAILED" <<<"$output" || fail "test of connection did not fail"
grep -qF "Suite initialization failed for 'SQLite database operations'" <<<"$output" ||
    fail "the database operation suite was initialised"
[[ ! -e test.db ]] || fail "test.db was created"
exit $status
