#!/usr/bin/env bash
# Provisions a private SoftHSM 2 token and the tokenprobe configuration for
# it: scripts/provision-token.sh STATE_DIR
#
# Makes (or keeps, when run again):
#   STATE_DIR/softhsm/softhsm2.conf   SoftHSM configuration; export it as
#                                     SOFTHSM2_CONF before using the token
#   STATE_DIR/softhsm/tokens/         the token store
#   STATE_DIR/token.pin               user PIN, random, mode 0600
#   STATE_DIR/token.so-pin            security officer PIN, random, mode 0600
#   STATE_DIR/conf.xml                one repository "default" on the token
# The token is labelled "keyport-main" (or $TOKEN_LABEL) and initialised only
# when the store does not hold it yet, so its keys survive a re-run.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 STATE_DIR" >&2
    exit 1
fi

label=${TOKEN_LABEL:-keyport-main}
module=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
[[ -r $module ]] || { echo "provision-token: no SoftHSM module at $module" >&2; exit 1; }
source "$(dirname "$0")/lib/programs.sh"
require_programs softhsm2-util

mkdir -p "$1"
state=$(cd "$1" && pwd)
softhsm=$state/softhsm
umask 077
mkdir -p "$softhsm/tokens"

cat >"$softhsm/softhsm2.conf" <<CONF
directories.tokendir = $softhsm/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
export SOFTHSM2_CONF=$softhsm/softhsm2.conf

# A PIN file is made once and kept: it is the only copy of the PIN.
new_pin() {
    local file=$1
    if [[ ! -s $file ]]; then
        od -An -N8 -tx1 /dev/urandom | tr -d ' \n' >"$file.tmp"
        mv "$file.tmp" "$file"
    fi
    chmod 600 "$file"
}

token_exists() {
    softhsm2-util --show-slots 2>/dev/null | grep -Eq "^[[:space:]]*Label:[[:space:]]+$label[[:space:]]*\$"
}

if token_exists; then
    if [[ ! -s $state/token.pin ]]; then
        echo "provision-token: token $label exists but $state/token.pin is gone;" \
            "remove $softhsm to start over" >&2
        exit 1
    fi
else
    new_pin "$state/token.pin"
    new_pin "$state/token.so-pin"
    softhsm2-util --init-token --free --label "$label" \
        --pin "$(cat "$state/token.pin")" --so-pin "$(cat "$state/token.so-pin")" >/dev/null
fi
pin=$(cat "$state/token.pin")

# The configuration holds the PIN, so it is written privately and replaced
# in one step.
cat >"$state/conf.xml.tmp" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Configuration>
  <RepositoryList>
    <Repository name="default">
      <Module>$module</Module>
      <TokenLabel>$label</TokenLabel>
      <PIN>$pin</PIN>
    </Repository>
  </RepositoryList>
</Configuration>
XML
mv "$state/conf.xml.tmp" "$state/conf.xml"

echo "provision-token: token \"$label\" ready; SOFTHSM2_CONF=$SOFTHSM2_CONF, configuration $state/conf.xml"
