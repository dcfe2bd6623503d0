#!/usr/bin/env bash
# Runs storecheck against a "test.db" it cannot use: an empty file (a
# database without any table) and a file of random bytes (not a database).
# Most checks fail, many of them through fatal assertions that end a check
# early; the run must still report them, exit 0, and end clean: in a
# sanitizer build a leak or any other report fails the test, since every
# suite frees in its clean-up what its checks left behind.
#   run_storecheck_broken_db.sh STORECHECK
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 STORECHECK" >&2
    exit 2
fi
storecheck=$(realpath -e "$1") || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/storecheck.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

status=0
fail() {
    echo "FAIL: $*"
    status=1
}
for kind in schema-less not-a-database; do
    rm -f test.db
    case $kind in
        schema-less) : >test.db ;;
        not-a-database) head -c 8192 /dev/urandom >test.db ;;
    esac
    echo "== storecheck on a $kind test.db"
    output=$("$storecheck" 2>&1)
    exit_status=$?
    printf '%s\n' "$output"
    [[ $exit_status -eq 0 ]] || fail "$kind: exited with status $exit_status"
    grep -qE '^ +tests +[0-9]+ +[0-9]+ +[0-9]+ +[1-9][0-9]* ' <<<"$output" ||
        fail "$kind: no failed test reported"
    ! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' <<<"$output" ||
        fail "$kind: sanitizer report"
done
exit $status
