#!/usr/bin/env bash
# Runs storecheck in a new temporary folder, in one of three settings:
#
#   fresh       twice against one fresh "test.db" (made by MAKE_TESTDB). The
#               first run must pass every suite, test and assertion. The
#               second finds the row the HSM key suite leaves behind (that
#               suite has no delete), so exactly one test may fail there,
#               "object count" of "Test of hsm key (SQLite)", and nothing
#               else: every other suite, the "SQLite database operations"
#               one included, passes again. Either run failing to exit 0 or
#               to print CUnit's run summary fails the test.
#   missing-db  in an empty folder: the connection check fails, the
#               database operation suite is reported as not initialised, no
#               "test.db" appears, and the exit status stays 0 since failed
#               checks show in the report only.
#   broken-db   against a "test.db" it cannot use: an empty file (a database
#               without any table) and a file of random bytes (not a
#               database). Most checks fail, many of them through fatal
#               assertions that end a check early; the run must still report
#               them, exit 0, and end clean: in a sanitizer build a leak or
#               any other report fails the test, since every suite frees in
#               its clean-up what its checks left behind.
#
#   run_storecheck.sh fresh STORECHECK MAKE_TESTDB
#   run_storecheck.sh missing-db|broken-db STORECHECK
set -uo pipefail

usage() {
    echo "usage: $0 fresh STORECHECK MAKE_TESTDB" >&2
    echo "       $0 missing-db|broken-db STORECHECK" >&2
    exit 2
}
[[ $# -ge 1 ]] || usage
mode=$1
shift
case $mode in
    fresh) [[ $# -eq 2 ]] || usage ;;
    missing-db | broken-db) [[ $# -eq 1 ]] || usage ;;
    *) usage ;;
esac
# Absolute, since the runs happen in a folder of their own.
storecheck=$(realpath -e "$1") || exit 1
if [[ $mode == fresh ]]; then
    make_testdb=$(realpath -e "$2") || exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/storecheck.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# One run of storecheck in the folder: its report is printed and kept in
# $output, its exit status in $exit_status.
run_storecheck() {
    output=$("$storecheck" 2>&1)
    exit_status=$?
    printf '%s\n' "$output"
}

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

check_fresh() {
    bash "$make_testdb" test.db || exit 1
    # The second run's failures, apart from its assertion count, which is
    # the number of checks the leftover row trips.
    local expected_second="test Test of hsm key (SQLite) / object count
summary tests 1"
    local run found expected
    for run in 1 2; do
        echo "== storecheck run $run"
        run_storecheck
        found=$(printf '%s\n' "$output" | failures)
        [[ $exit_status -eq 0 ]] || fail "run $run exited with status $exit_status"
        if [[ $run -eq 1 ]]; then
            expected=""
        else
            expected=$expected_second
            # At least one assertion must have failed with that test.
            grep -qE '^summary asserts [1-9][0-9]*$' <<<"$found" ||
                fail "run 2 reported no failed assertion"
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
}

check_missing_db() {
    run_storecheck
    [[ $exit_status -eq 0 ]] || fail "exited with status $exit_status"
    grep -qF "Test: test of connection ...FAILED" <<<"$output" ||
        fail "test of connection did not fail"
    grep -qF "Suite initialization failed for 'SQLite database operations'" <<<"$output" ||
        fail "the database operation suite was initialised"
    [[ ! -e test.db ]] || fail "test.db was created"
}

check_broken_db() {
    local kind
    for kind in schema-less not-a-database; do
        rm -f test.db
        case $kind in
            schema-less) : >test.db ;;
            not-a-database) head -c 8192 /dev/urandom >test.db ;;
        esac
        echo "== storecheck on a $kind test.db"
        run_storecheck
        [[ $exit_status -eq 0 ]] || fail "$kind: exited with status $exit_status"
        grep -qE '^ +tests +[0-9]+ +[0-9]+ +[0-9]+ +[1-9][0-9]* ' <<<"$output" ||
            fail "$kind: no failed test reported"
        ! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' <<<"$output" ||
            fail "$kind: sanitizer report"
    done
}

case $mode in
    fresh) check_fresh ;;
    missing-db) check_missing_db ;;
    broken-db) check_broken_db ;;
esac
exit $status
