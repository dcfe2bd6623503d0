#!/usr/bin/env bash
# Stops the private server that scripts/start-postgres.sh started in DIR:
#   scripts/stop-postgres.sh DIR
# Open sessions are ended (their transactions rolled back). Nothing to do
# when no server runs there; DIR and its data stay.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/lib/programs.sh"
source "$scripts/lib/postgres.sh"

[[ $# -eq 1 && -n $1 ]] || {
    echo "usage: $0 DIR" >&2
    exit 2
}
data=$1/data
[[ -f $data/PG_VERSION ]] || exit 0
bindir=$(postgres_bindir)
server_user=$(postgres_server_user)
if as_server_user "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    as_server_user "$bindir/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null
fi
