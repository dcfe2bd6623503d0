#!/usr/bin/env bash
# Runs storecheck twice against one fresh "test.db" in a new temporary
# folder and fails when either run exits non-zero, prints no CUnit run
# summary, or reports a failed suite, test or assertion there.
#   run_storecheck.sh STORECHECK MAKE_TESTDB
set -uo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 STORECHECK MAKE_TESTDB" >&2
    exit 2
fi
# Absolute, since the runs happen in a folder of their own.
storecheck=$(realpath -e "$1") || exit 1
make_testdb=$(realpath -e "$2") || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/storecheck.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
bash "$make_testdb" test.db || exit 1

# Reads CUnit's "Run Summary" table from stdin and prints one complaint
# per problem; prints nothing for a clean run. The rows are
#   Type Total Ran Passed Failed Inactive
# and a suite whose init failed counts as a failed suite.
check_summary() {
    awk '
        /^Run Summary:/ { in_summary = 1; next }
        in_summary && ($1 == "suites" || $1 == "tests" || $1 == "asserts") {
            seen[$1] = 1
            if (NF < 6 || $5 !~ /^[0-9]+$/) { print "unreadable " $1 " row: " $0; next }
            if ($5 != 0) print $5 " failed " $1
        }
        END {
            if (!in_summary) { print "no run summary"; exit }
            split("suites tests asserts", kinds, " ")
            for (i = 1; i <= 3; i++) if (!(kinds[i] in seen)) print "no " kinds[i] " row"
        }
    '
}

status=0
for run in 1 2; do
    echo "== storecheck run $run"
    output=$("$storecheck" 2>&1)
    exit_status=$?
    printf '%s\n' "$output"
    problems=$(printf '%s\n' "$output" | check_summary)
    if [[ $exit_status -ne 0 ]]; then
        echo "FAIL: run $run exited with status $exit_status"
        status=1
    fi
    if [[ -n "$problems" ]]; then
        printf 'FAIL: run %s: %s\n' "$run" "$problems"
        status=1
    fi
done
exit $status
