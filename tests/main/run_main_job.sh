#!/usr/bin/env bash
# The README's main job on state in a temporary folder, twice (it must run
# again over its own state): both runs exit 0; tokenprobe makes, uses and
# deletes its key and closes cleanly; keyportctl imports the sample lists
# (created, then unchanged), generates the four policy keys once, finds the
# database and the token in agreement and prints a DS record that ldns's
# own ldns-key2ds agrees with; storecheck reports no failure.
#   run_main_job.sh BUILD
set -uo pipefail
build=$(realpath -e "$1") || exit 1
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
source "$scripts/lib/programs.sh"
require_programs ldns-key2ds
state=$(mktemp -d "${TMPDIR:-/tmp}/main-job.XXXXXX") || exit 1
trap 'rm -rf "$state"' EXIT

status=0
fail() {
    echo "FAIL: run $run: $*"
    status=1
}
expect_line() {
    grep -qxF -- "$1" <<<"$output" || fail "no line \"$1\""
}
# The lines after "== keyportctl $1" up to the next "==" line.
section() {
    awk -v title="== keyportctl $1" 'index($0, "==") == 1 { inside = index($0, title) == 1; next }
        inside' <<<"$output"
}
first_keys=""
for run in 1 2; do
    output=$("$scripts/main-job.sh" "$build" "$state" 2>&1)
    code=$?
    printf '%s\n' "$output"
    [[ $code -eq 0 ]] || fail "exited with $code"
    grep -q '^Deleted key. Result: 0$' <<<"$output" || fail "the key was not deleted"
    [[ $(grep -c '^all done! hsm_close result: 0$' <<<"$output") -eq 2 ]] ||
        fail "tokenprobe did not close cleanly twice"

    if [[ $run -eq 1 ]]; then
        expect_line "policies: 2 created, 0 updated, 0 unchanged"
        expect_line "zones: 3 created, 0 updated, 0 unchanged"
        [[ $(grep -cE '^[0-9a-f]{32}$' <<<"$output") -eq 4 ]] || fail "not four keys generated"
    else
        expect_line "policies: 0 created, 0 updated, 2 unchanged"
        expect_line "zones: 0 created, 0 updated, 3 unchanged"
        [[ $(grep -c 'is recorded already$' <<<"$output") -eq 4 ]] ||
            fail "keys were generated again"
    fi
    keys=$(section "keys" | awk 'NR > 1 { print $1, $2, $3, $4, $5 }' | sort)
    [[ $(wc -l <<<"$keys") -eq 4 ]] || fail "keys does not list four keys"
    [[ $(awk '{ print $3 "/" $4 }' <<<"$keys" | sort | tr '\n' ' ') == "ECDSA/256 ECDSA/256 RSA/1024 RSA/2048 " ]] ||
        fail "keys lists other keys: $keys"
    [[ $run -eq 1 ]] && first_keys=$keys
    [[ $keys == "$first_keys" ]] || fail "the token's keys changed between the runs"
    expect_line "audit: 4 records, 4 token keys in 1 token: all match"

    dnskey=$(section "dnskey" | grep -P '\tDNSKEY\t257 3 13 ')
    ds=$(section "dnskey" | grep -P '\tDS\t')
    if [[ -z $dnskey || -z $ds ]]; then
        fail "dnskey printed no DNSKEY and DS record"
    else
        printf '%s\n' "$dnskey" >"$state/ksk.dnskey"
        theirs=$(ldns-key2ds -n -2 "$state/ksk.dnskey") || fail "ldns-key2ds failed"
        [[ $(awk '{ print $1, $4, $5, $6, $7, tolower($8) }' <<<"$ds") == \
            "$(awk '{ print $1, $4, $5, $6, $7, tolower($8) }' <<<"$theirs")" ]] ||
            fail "the DS record differs from ldns-key2ds's: $ds / $theirs"
    fi

    grep -Eq '^ +asserts( +[0-9]+){3} +0 ' <<<"$output" || fail "storecheck reported failures"
done
exit $status
