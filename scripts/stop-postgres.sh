#!/usr/bin/env bash
# Stops the private servers that scripts/start-postgres.sh (DIR/data) or
# scripts/start-postgres-pair.sh (DIR/a/data, DIR/b/data) started in DIR:
#
#   scripts/stop-postgres.sh [--immediate] DIR
#
# Each server is stopped by the process id in its postmaster.pid, once that
# process is seen to be the server of that folder: open sessions are ended
# (their transactions rolled back) and the call returns when the process is
# gone. With --immediate, the servers are stopped as a crash would stop
# them (pg_ctl stop -m immediate): no shutdown checkpoint, sessions cut.
# Nothing to do for a server that does not run; DIR and its data stay.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/lib/programs.sh"
source "$scripts/lib/postgres.sh"

mode=fast
if [[ ${1-} == --immediate ]]; then
    mode=immediate
    shift
fi
[[ $# -eq 1 && -n $1 ]] || {
    echo "usage: $0 [--immediate] DIR" >&2
    exit 2
}

# The server's process id from DATA/postmaster.pid, when that process runs
# and is the server of DATA; nothing otherwise.
server_pid() {
    local data=$1 pid
    [[ -r $data/postmaster.pid ]] || return 0
    pid=$(head -n 1 -- "$data/postmaster.pid")
    [[ $pid =~ ^[0-9]+$ ]] || return 0
    [[ -r /proc/$pid/cmdline ]] || return 0
    # A process id reused by another program is left alone.
    tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$(cd -- "$data" && pwd)" || return 0
    printf '%s\n' "$pid"
}

stop_server() {
    local data=$1 pid
    [[ -f $data/PG_VERSION ]] || return 0
    pid=$(server_pid "$data")
    [[ -n $pid ]] || return 0
    if [[ $mode == immediate ]]; then
        local bindir server_user
        bindir=$(postgres_bindir)
        server_user=$(postgres_server_user)
        as_server_user "$bindir/pg_ctl" -D "$data" -m immediate -w -t 60 stop >/dev/null
        return
    fi
    # SIGINT is the server's fast shutdown.
    kill -INT "$pid" 2>/dev/null || return 0
    local waited=0
    while kill -0 "$pid" 2>/dev/null; do
        if ((++waited > 600)); then
            echo "stop-postgres: the server $pid of $data did not stop within 60 seconds" >&2
            return 1
        fi
        sleep 0.1
    done
}

status=0
for data in "$1/data" "$1/a/data" "$1/b/data"; do
    stop_server "$data" || status=1
done
exit $status
