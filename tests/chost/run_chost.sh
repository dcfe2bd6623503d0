#!/usr/bin/env bash
# Runs the C host against a private SoftHSM token holding two EC key pairs
# made with pkcs11-tool. Arguments: the chost program and the SoftHSM module.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/programs.sh"
require_programs softhsm2-util pkcs11-tool

chost=$1
module=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$dir/tokens" >"$dir/softhsm2.conf"
export SOFTHSM2_CONF=$dir/softhsm2.conf
softhsm2-util --init-token --free --label chost --pin 1234 --so-pin 5678 >/dev/null
for id in 0a1b 0c2d; do
    # Its output goes to the log only when it fails, so a failure says why.
    if ! pkcs11-tool --module "$module" --login --pin 1234 --token-label chost \
        --keypairgen --key-type EC:prime256v1 --id "$id" --label "key-$id" >"$dir/keygen" 2>&1; then
        cat "$dir/keygen" >&2
        exit 1
    fi
done
"$chost" "$module" chost 1234 2 >"$dir/out"
cat "$dir/out"
grep -q '^chost ECDSA 256 0a1b$' "$dir/out"
grep -q '^chost ECDSA 256 0c2d$' "$dir/out"
