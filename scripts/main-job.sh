#!/usr/bin/env bash
# One pass of the programs of the build folder BUILD against state made
# under STATE (never the system's folders): a private SoftHSM token for
# tokenprobe and keyportctl, a key database for keyportctl and a fresh
# test database for storecheck.
#   scripts/main-job.sh BUILD STATE
#
# The token and the key database are kept between runs: a second run
# imports the same lists (every record unchanged), generates only the keys
# the database does not record yet, and audits the same keys again.
set -euo pipefail
if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD STATE" >&2
    exit 2
fi
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/lib/programs.sh"
require_programs jq
build=$(cd "$1" && pwd)
mkdir -p "$2"
state=$(cd "$2" && pwd)

"$scripts/provision-token.sh" "$state"
export SOFTHSM2_CONF=$state/softhsm/softhsm2.conf

echo "== tokenprobe -gsdr: make a key, sign an RRset with it, delete it"
"$build/tools/tokenprobe" -c "$state/conf.xml" -gsdr
echo "== tokenprobe -r: random numbers"
"$build/tools/tokenprobe" -c "$state/conf.xml" -r

# keyportctl on the same token and a key database of its own.
keys_db=$state/keys.db
ctl() {
    "$build/tools/keyportctl" -c "$state/conf.xml" --db "file=$keys_db" "$@"
}
if [[ -f $keys_db ]]; then
    # Kept from an earlier run, perhaps of an older schema.
    echo "== keyportctl db upgrade"
    ctl db upgrade
else
    echo "== keyportctl db init"
    ctl db init
fi
echo "== keyportctl import-policies scripts/sample/policies.xml"
ctl import-policies "$scripts/sample/policies.xml"
echo "== keyportctl import-zones scripts/sample/zones.xml"
ctl import-zones "$scripts/sample/zones.xml"

# The keys the sample policies name: policy, role, algorithm.
policy_keys=(
    "default KSK 13"
    "default ZSK 13"
    "classic KSK 8"
    "classic ZSK 8"
)
# The ID of the first key the database records for POLICY and ROLE, or
# nothing. From the JSON listing ({"keys": [{"policy", "role", "id", ...}]}):
# the table is for people, and a name may hold anything.
recorded_key() {
    ctl db-keys --json | jq -r --arg policy "$1" --arg role "$2" \
        'first(.keys[] | select(.policy == $policy and .role == $role) | .id) // ""'
}
for entry in "${policy_keys[@]}"; do
    read -r policy role algorithm <<<"$entry"
    if [[ -n $(recorded_key "$policy" "$role") ]]; then
        echo "== keyportctl generate: the $role of policy $policy is recorded already"
        continue
    fi
    echo "== keyportctl generate --policy $policy --role $role"
    ctl generate --repository default --algorithm "$algorithm" --policy "$policy" --role "$role"
done

echo "== keyportctl keys"
ctl keys
echo "== keyportctl db-keys"
ctl db-keys
echo "== keyportctl audit"
ctl audit
ksk=$(recorded_key default KSK)
echo "== keyportctl dnskey $ksk --ds SHA256 --owner example.com"
ctl dnskey "$ksk" --ds SHA256 --owner example.com

# Failed checks show in storecheck's report, never in its exit status.
echo "== storecheck (fresh test.db in $state/storecheck)"
rm -rf "$state/storecheck"
mkdir -p "$state/storecheck"
"$scripts/make-testdb.sh" "$state/storecheck/test.db"
(cd "$state/storecheck" && "$build/check/storecheck")
