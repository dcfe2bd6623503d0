#!/usr/bin/env bash
# A benchmark answers --help with its usage (status 0) and refuses, before
# any work, an argument it cannot use (status 2, the reason on stderr):
# an unknown one, a value that is not a number, and an option without its
# value. Its first option is taken from its own usage text.
#   check_bench_arguments.sh BENCHMARK
set -uo pipefail
bench=$1
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

help=$("$bench" --help 2>&1)
help_status=$?
printf '%s\n' "$help"
[[ $help_status -eq 0 ]] || fail "--help exited with $help_status"
grep -q '^usage: ' <<<"$help" || fail "--help printed no usage line"
option=$(awk '$1 ~ /^--/ && $1 != "--help" { print $1; exit }' <<<"$help")

expect_refusal() {
    local output code
    output=$(timeout 20 "$bench" "$@" 2>&1 >/dev/null)
    code=$?
    echo "$* -> $code: $output"
    [[ $code -eq 2 ]] || fail "'$*' exited with $code instead of 2"
    [[ -n $output ]] || fail "'$*' said nothing on stderr"
}
expect_refusal --no-such-option
if [[ -n $option ]]; then
    expect_refusal "$option" not-a-number
    expect_refusal "$option"
    expect_refusal "$option=-1e308"
fi
exit $status
