#!/usr/bin/env bash
# The program check itself: a noted call of a program from a package that
# setup does not install (cpp, from cpp-12, which comes with the compiler but is not
# listed) fails and names program and package; calls of listed programs and
# of base-system programs pass; the stand-ins run the real program and note
# its name.
set -uo pipefail
check=$(cd "$(dirname "$0")/../../scripts" && pwd)/check-programs.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/check-programs.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

"$check" prepare "$dir/trace" || fail "prepare failed"
# The test itself may run traced: stand-ins in front of stand-ins.
out=$(VLM_TRACE_PATH=$PATH VLM_TRACE_LOG=$dir/trace/calls PATH=$dir/trace/bin:$PATH \
    timeout 60 bash -c 'echo hello | tr a-z A-Z')
[[ $out == HELLO ]] || fail "the stand-ins changed what the programs did: '$out'"
grep -qx tr "$dir/trace/calls" || fail "the call of tr was not noted"

printf '%s\n' grep softhsm2-util sqlite3 >"$dir/trace/calls"
"$check" check "$dir/trace" || fail "listed and base programs were refused"

echo cpp >>"$dir/trace/calls"
message=$("$check" check "$dir/trace" 2>&1)
code=$?
echo "$message"
[[ $code -ne 0 ]] || fail "an unlisted program passed the check"
grep -q 'call cpp (package cpp-12)' <<<"$message" || fail "the message does not name program and package"
exit $status
