#!/usr/bin/env bash
# Runs storecheck twice against one fresh "test.db" in a new temporary
# folder. The first run must pass every suite, test and assertion. The
# second finds the row the HSM key suite leaves behind (that suite has no
# delete), so exactly one test may fail there, "object count" of "Test of
# hsm key (SQLite)", and nothing else: every other suite, the "SQLite
# database operations" one included, passes again. Either run failing to
# exit 0 or to print CUnit's run summary fails the test.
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

# Reads CUnit's verbose report from stdin and prints one line per failure:
# "suite <name>" for a suite whose init or clean-up failed, "test <suite> /
# <test>" for a failed test, "summary <kind> <failed>" for each non-zero
# failure count of the run summary, and "no run summary" when it is
# missing. A test's outcome may follow a message the backend printed, on
# the same line or the next one.
failures() {
    awk '
        /^Suite: / { suite = substr($0, 8); next }
        /Suite (initialization|cleanup) failed for / { print "suite " $0; next }
        /^  Test: / {
            test = substr($0, 9); sub(/ \.\.\..*$/, "", test); pending = 1
        }
        pending && /FAILED$/ { print "test " suite " / " test; pending = 0; next }
        pending && /passed$/ { pending = 0; next }
        /^Run Summary:/ { in_summary = 1; next }
        in_summary && ($1 == "suites" || $1 == "tests" || $1 == "asserts") {
            seen[$1] = 1
            if (NF < 6 || $5 !~ /^[0-9]+$/) { print "unreadable " $0; next }
            if ($5 != 0) print "summary " $1 " " $5
        }
        END {
            if (!in_summary) { print "no run summary"; exit }
            split("suites tests asserts", kinds, " ")
            for (i = 1; i <= 3; i++) if (!(kinds[i] in seen)) print "no " kinds[i] " row"
        }
    '
}

# The second run's failures, apart from its assertion count, which is the
# number of checks the leftover row trips.
expected_second="test Test of hsm key (SQLite) / object count
summary tests 1"

status=0
for run in 1 2; do
    echo "== storecheck run $run"
    output=$("$storecheck" 2>&1)
    exit_status=$?
    printf '%s\n' "$output"
    found=$(printf '%s\n' "$output" | failures)
    if [[ $exit_status -ne 0 ]]; then
        echo "FAIL: run $run exited with status $exit_status"
        status=1
    fi
    if [[ $run -eq 1 ]]; then
        expected=""
    else
        expected=$expected_second
        # At least one assertion must have failed with that test.
        grep -qE '^summary asserts [1-9][0-9]*$' <<<"$found" || {
            echo "FAIL: run 2 reported no failed assertion"
            status=1
        }
        found=$(grep -v '^summary asserts ' <<<"$found")
    fi
    if [[ "$found" != "$expected" ]]; then
        echo "FAIL: run $run: expected failures:"
        sed "s/^/  /" <<<"${expected:-(none)}"
        echo "found:"
        sed "s/^/  /" <<<"${found:-(none)}"
        status=1
    fi
done
exit $status
