#!/usr/bin/env bash
# Promotes the standby of the pair that scripts/start-postgres-pair.sh made
# in DIR, as an operator would after losing the primary:
#
#   scripts/promote-postgres.sh DIR
#
# The standby's copy of the primary's settings names a synchronous standby
# of its own; that is cleared first, so that the promoted server never waits
# for a standby it does not have. Returns once the promoted server has
# committed a transaction; fails when no standby runs in DIR, or when the
# commit does not return within 30 seconds. Run scripts/start-postgres-pair.sh
# DIR afterwards to make the old primary a standby of the new one.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/lib/programs.sh"
source "$scripts/lib/postgres.sh"

[[ $# -eq 1 && -n $1 ]] || {
    echo "usage: $0 DIR" >&2
    exit 2
}
dir=$(cd -- "$1" && pwd)
bindir=$(postgres_bindir)
server_user=$(postgres_server_user)

server_port() { sed -n "s/^port = //p" "$1/data/postgresql.conf" | tail -n 1; }
sql_on() {
    local server=$1
    shift
    local pgpass
    pgpass=$(mktemp "$dir/.pgpass-XXXXXX")
    printf '*:*:*:vlm:%s\n' "$(cat -- "$server/password")" >"$pgpass"
    local status=0
    timeout 30 "$bindir/psql" -X -q -A -t -v ON_ERROR_STOP=1 \
        "host=$server/socket port=$(server_port "$server") user=vlm dbname=postgres passfile=$pgpass connect_timeout=10" \
        "$@" || status=$?
    rm -f -- "$pgpass"
    return $status
}

standby=""
for server in "$dir/a" "$dir/b"; do
    if [[ -f $server/data/PG_VERSION ]] &&
        as_server_user "$bindir/pg_ctl" -D "$server/data" status >/dev/null 2>&1 &&
        [[ $(sql_on "$server" -c "SELECT pg_is_in_recovery()" 2>/dev/null) == t ]]; then
        standby=$server
    fi
done
[[ -n $standby ]] || {
    echo "promote-postgres: no running standby in $dir" >&2
    exit 1
}
sql_on "$standby" -c "ALTER SYSTEM SET synchronous_standby_names = ''" -c "SELECT pg_reload_conf()" >/dev/null
as_server_user "$bindir/pg_ctl" -D "$standby/data" -w -t 60 promote >/dev/null
# txid_current() makes the transaction write its commit: it returns only
# once nothing is waited for.
if ! sql_on "$standby" -c "SELECT txid_current()" >/dev/null; then
    echo "promote-postgres: the promoted server in $standby did not commit within 30 seconds" >&2
    exit 1
fi
echo "promoted: $standby"
