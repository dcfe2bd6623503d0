#!/usr/bin/env bash
# Makes and starts a private PostgreSQL primary with a streaming standby in
# DIR, for failover tests, benchmarks and trials:
#
#   scripts/start-postgres-pair.sh [--schema FILE] [--port PORT] DIR
#
# DIR/a and DIR/b each hold one server as scripts/start-postgres.sh makes
# it (data, socket, server.log, password). DIR/a is made first, as the
# primary, on PORT (default 5432); DIR/b is copied from it with
# pg_basebackup and follows it as a standby, on PORT+1. Replication is
# synchronous (synchronous_standby_names, synchronous_commit = on): a
# commit is answered only once the standby holds it.
#
# Safe to run again, and how a failover is mended: when one server runs as
# the primary (after scripts/promote-postgres.sh, say) and the other is
# stopped, the stopped one is made again, from nothing, as a standby of the
# running one. Both running already: nothing to do.
#
# Prints the configuration entries to use, one "name=value" a line: both
# servers in "host" and "port", the standby's too, so that a connection
# finds whichever takes writes. Stop both with scripts/stop-postgres.sh DIR.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/lib/programs.sh"
source "$scripts/lib/postgres.sh"

usage() {
    echo "usage: $0 [--schema FILE] [--port PORT] DIR" >&2
    exit 2
}

schema=() port=5432
while (($#)); do
    case $1 in
        --schema) (($# >= 2)) || usage; schema=(--schema "$2"); shift 2 ;;
        --port) (($# >= 2)) || usage; port=$2; shift 2 ;;
        -h | --help) usage ;;
        -*) usage ;;
        *) break ;;
    esac
done
[[ $# -eq 1 && -n $1 ]] || usage
[[ $port =~ ^[0-9]+$ ]] && ((port > 0 && port < 65535)) || {
    echo "start-postgres-pair: bad port \"$port\"" >&2
    exit 2
}
mkdir -p -- "$1"
dir=$(cd -- "$1" && pwd)
bindir=$(postgres_bindir)
server_user=$(postgres_server_user)
[[ -x $bindir/pg_basebackup ]] || {
    echo "start-postgres-pair: $bindir/pg_basebackup not found: install $(program_package pg_basebackup) (scripts/setup.sh)" >&2
    exit 1
}
if [[ $(id -un) != "$server_user" ]]; then
    chmod u+rwx,go+x -- "$dir"
fi

running() { [[ -f $1/data/PG_VERSION ]] && as_server_user "$bindir/pg_ctl" -D "$1/data" status >/dev/null 2>&1; }
server_port() { sed -n "s/^port = //p" "$1/data/postgresql.conf" | tail -n 1; }

# Runs SQL on the server in folder $1 as the role "vlm", with the password
# in a password file of its own, removed at once.
sql_on() {
    local server=$1
    shift
    local pgpass
    pgpass=$(mktemp "$dir/.pgpass-XXXXXX")
    printf '*:*:*:vlm:%s\n' "$(cat -- "$server/password")" >"$pgpass"
    local status=0
    "$bindir/psql" -X -q -A -t -v ON_ERROR_STOP=1 \
        "host=$server/socket port=$(server_port "$server") user=vlm dbname=postgres passfile=$pgpass" \
        "$@" || status=$?
    rm -f -- "$pgpass"
    return $status
}

in_recovery() { [[ $(sql_on "$1" -c "SELECT pg_is_in_recovery()") == t ]]; }

# Makes the server of folder $2 again, from nothing, as a synchronous
# standby of the running primary in folder $1, on port $3.
make_standby() {
    local primary=$1 standby=$2 standby_port=$3
    if [[ -f $standby/data/PG_VERSION ]] && running "$standby"; then
        as_server_user "$bindir/pg_ctl" -D "$standby/data" -m immediate -w stop >/dev/null
    fi
    rm -rf -- "$standby"
    mkdir -m 755 -- "$standby"
    mkdir -m 700 -- "$standby/data" "$standby/socket"
    : >"$standby/server.log"
    (
        umask 077
        cp -- "$primary/password" "$standby/password"
        printf '*:*:*:vlm:%s\n' "$(cat -- "$primary/password")" >"$standby/pgpass"
    )
    if [[ $(id -un) != "$server_user" ]]; then
        chown "$server_user" -- "$standby/data" "$standby/socket" "$standby/server.log" \
            "$standby/password" "$standby/pgpass"
    fi
    local primary_port
    primary_port=$(server_port "$primary")
    if ! as_server_user "$bindir/pg_basebackup" --no-sync -X stream -c fast \
        -d "host=$primary/socket port=$primary_port user=vlm passfile=$standby/pgpass" \
        -D "$standby/data" >"$standby/basebackup.log" 2>&1; then
        echo "start-postgres-pair: pg_basebackup failed; see $standby/basebackup.log" >&2
        exit 1
    fi
    # The copy carries the primary's settings; later lines win.
    {
        echo "# start-postgres-pair.sh: a standby of $primary"
        echo "port = $standby_port"
        echo "unix_socket_directories = '$standby/socket'"
        echo "primary_conninfo = 'host=$primary/socket port=$primary_port user=vlm passfile=$standby/pgpass application_name=standby'"
        echo "synchronous_standby_names = ''"
    } >>"$standby/data/postgresql.conf"
    as_server_user touch "$standby/data/standby.signal"
    rm -f -- "$standby/data/postmaster.pid"
    if ! as_server_user "$bindir/pg_ctl" -D "$standby/data" -l "$standby/server.log" -w -t 60 start >/dev/null; then
        echo "start-postgres-pair: the standby did not start; see $standby/server.log" >&2
        exit 1
    fi
    # Synchronous only once the standby streams: until then every commit
    # would wait for it.
    local tries=0
    until [[ $(sql_on "$primary" -c "SELECT count(*) FROM pg_stat_replication WHERE application_name = 'standby' AND state = 'streaming'") == 1 ]]; do
        if ((++tries > 300)); then
            echo "start-postgres-pair: the standby does not stream; see $standby/server.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    sql_on "$primary" -c "ALTER SYSTEM SET synchronous_standby_names = 'standby'" \
        -c "ALTER SYSTEM SET synchronous_commit = 'on'" -c "SELECT pg_reload_conf()" >/dev/null
    tries=0
    until [[ $(sql_on "$primary" -c "SELECT count(*) FROM pg_stat_replication WHERE application_name = 'standby' AND sync_state = 'sync'") == 1 ]]; do
        if ((++tries > 300)); then
            echo "start-postgres-pair: the standby did not become synchronous" >&2
            exit 1
        fi
        sleep 0.1
    done
}

a=$dir/a b=$dir/b
if [[ ! -f $a/data/PG_VERSION && ! -f $b/data/PG_VERSION ]]; then
    "$scripts/start-postgres.sh" "${schema[@]}" --port "$port" "$a" >/dev/null
    make_standby "$a" "$b" $((port + 1))
elif running "$a" && running "$b"; then
    :
else
    primary="" standby=""
    for server in "$a" "$b"; do
        if running "$server" && ! in_recovery "$server"; then primary=$server; fi
    done
    if [[ -z $primary ]]; then
        # Both stopped: the one that last took writes starts as the primary.
        for server in "$a" "$b"; do
            if [[ -f $server/data/PG_VERSION && ! -f $server/data/standby.signal ]]; then
                primary=$server
            fi
        done
        [[ -n $primary ]] || {
            echo "start-postgres-pair: no primary in $dir to start from" >&2
            exit 1
        }
        as_server_user "$bindir/pg_ctl" -D "$primary/data" -l "$primary/server.log" -w -t 60 start >/dev/null
    fi
    standby=$([[ $primary == "$a" ]] && echo "$b" || echo "$a")
    standby_port=$(server_port "$standby" 2>/dev/null || true)
    [[ -n $standby_port ]] || standby_port=$(($(server_port "$primary") + 1))
    make_standby "$primary" "$standby" "$standby_port"
fi

echo "backend=postgresql"
echo "host=$a/socket,$b/socket"
echo "port=$(server_port "$a"),$(server_port "$b")"
echo "dbname=vlm"
echo "user=vlm"
echo "password_file=$a/password"
