#!/usr/bin/env bash
# Makes and starts a private PostgreSQL server in DIR, for tests, benchmarks
# and trials, never touching the system's own cluster:
#
#   scripts/start-postgres.sh [--schema FILE] [--listen ADDRESSES] [--port PORT] DIR
#
# DIR gets the cluster (DIR/data), the folder of its unix socket
# (DIR/socket), the server's log (DIR/server.log) and the password of the
# role "vlm" (DIR/password, mode 0600, a random one made here). The role
# owns the database "vlm"; with --schema, FILE (scripts/testdb-postgresql.sql,
# say) is loaded into it when the database is made. Every connection must
# give the password (scram-sha-256), over the socket as well.
#
# The server listens only on its socket unless --listen names addresses
# (as the server's listen_addresses: '*' for all); PORT (default 5432)
# is then its TCP port, and clients from any address may log in with the
# password. The cluster is made without waiting for its files to reach the
# disk (initdb --no-sync): a server for trials, not for keys that matter.
#
# Safe to run again: a server already running in DIR is left as it is, a
# stopped one is started again with its data, and the options only count
# when DIR is new. As root the server runs as the user "postgres", which
# then owns DIR/data, DIR/socket, DIR/server.log and DIR/password.
#
# Prints the configuration entries to use, one "name=value" a line (not the
# password: the line "password_file=..." says where it is). Stop the server
# with scripts/stop-postgres.sh DIR.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/lib/programs.sh"
source "$scripts/lib/postgres.sh"

usage() {
    echo "usage: $0 [--schema FILE] [--listen ADDRESSES] [--port PORT] DIR" >&2
    exit 2
}

schema="" listen="" port=5432
while (($#)); do
    case $1 in
        --schema) (($# >= 2)) || usage; schema=$2; shift 2 ;;
        --listen) (($# >= 2)) || usage; listen=$2; shift 2 ;;
        --port) (($# >= 2)) || usage; port=$2; shift 2 ;;
        -h | --help) usage ;;
        -*) usage ;;
        *) break ;;
    esac
done
[[ $# -eq 1 && -n $1 ]] || usage
[[ $port =~ ^[0-9]+$ ]] && ((port > 0 && port < 65536)) || {
    echo "start-postgres: bad port \"$port\"" >&2
    exit 2
}
if [[ -n $schema ]]; then
    [[ -r $schema ]] || {
        echo "start-postgres: cannot read $schema" >&2
        exit 2
    }
    schema=$(cd "$(dirname "$schema")" && pwd)/$(basename "$schema")
fi

mkdir -p -- "$1"
dir=$(cd -- "$1" && pwd)
data=$dir/data
socket=$dir/socket
log=$dir/server.log
password_file=$dir/password
role=vlm
database=vlm
# A unix socket's path must fit in 107 bytes.
if ((${#socket} + 20 > 107)); then
    echo "start-postgres: $dir is too long a path for the server's socket; use a shorter folder" >&2
    exit 2
fi

bindir=$(postgres_bindir)
server_user=$(postgres_server_user)

# The server's user must reach DIR; only DIR itself is opened up here.
if [[ $(id -un) != "$server_user" ]]; then
    chmod u+rwx,go+x -- "$dir"
    if ! as_server_user test -x "$dir"; then
        echo "start-postgres: the user $server_user cannot reach $dir: let it search the folders above (chmod o+x)" >&2
        exit 1
    fi
fi

print_entries() {
    if [[ -n $listen ]] || grep -q "^listen_addresses = '[^']" "$data/postgresql.conf"; then
        echo "# the server also listens on TCP port $(sed -n "s/^port = //p" "$data/postgresql.conf"); from another host use host=<this host's name>"
    fi
    echo "backend=postgresql"
    echo "host=$socket"
    echo "port=$(sed -n "s/^port = //p" "$data/postgresql.conf")"
    echo "dbname=$database"
    echo "user=$role"
    echo "password_file=$password_file"
}

if [[ -f $data/PG_VERSION ]] && as_server_user "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    print_entries
    exit 0
fi

made=0
if [[ ! -f $data/PG_VERSION ]]; then
    rm -rf -- "$data" "$socket"
    mkdir -m 700 -- "$data" "$socket"
    # The password never appears on a command line or in the output.
    (
        umask 077
        head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$password_file.new"
        mv -f -- "$password_file.new" "$password_file"
    )
    : >"$log"
    if [[ $(id -un) != "$server_user" ]]; then
        chown "$server_user" -- "$data" "$socket" "$log" "$password_file"
    fi
    if ! as_server_user "$bindir/initdb" --no-sync -D "$data" -U "$role" --pwfile="$password_file" \
        -A scram-sha-256 -E UTF8 --locale=C >"$dir/initdb.log" 2>&1; then
        echo "start-postgres: initdb failed; see $dir/initdb.log" >&2
        exit 1
    fi
    {
        echo "# start-postgres.sh"
        echo "listen_addresses = '$listen'"
        echo "port = $port"
        echo "unix_socket_directories = '$socket'"
        echo "password_encryption = 'scram-sha-256'"
    } >>"$data/postgresql.conf"
    if [[ -n $listen ]]; then
        printf '%s\n' "host all all 0.0.0.0/0 scram-sha-256" "host all all ::/0 scram-sha-256" >>"$data/pg_hba.conf"
    fi
    made=1
fi

if ! as_server_user "$bindir/pg_ctl" -D "$data" -l "$log" -w -t 60 start >/dev/null; then
    echo "start-postgres: the server did not start; see $log" >&2
    exit 1
fi

if ((made)); then
    # psql finds the password in a password file of its own, removed at once.
    pgpass=$dir/.pgpass
    trap 'rm -f -- "$pgpass"' EXIT
    (
        umask 077
        printf '*:*:*:%s:%s\n' "$role" "$(cat -- "$password_file")" >"$pgpass"
    )
    run_psql() {
        local db=$1
        shift
        "$bindir/psql" -X -q -v ON_ERROR_STOP=1 \
            "host=$socket port=$(sed -n "s/^port = //p" "$data/postgresql.conf") user=$role dbname=$db passfile=$pgpass" "$@"
    }
    if ! run_psql postgres -c "CREATE DATABASE \"$database\" OWNER \"$role\"" >>"$dir/initdb.log" 2>&1 ||
        { [[ -n $schema ]] && ! run_psql "$database" -f "$schema" >>"$dir/initdb.log" 2>&1; }; then
        echo "start-postgres: could not make the database; see $dir/initdb.log" >&2
        as_server_user "$bindir/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
        rm -rf -- "$data"
        exit 1
    fi
fi
print_entries
