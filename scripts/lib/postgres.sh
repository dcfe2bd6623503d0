# Sourced by scripts/start-postgres.sh and scripts/stop-postgres.sh: where
# the PostgreSQL server programs are, and how to run them as the user the
# server runs as.
#
# Debian keeps the server programs in /usr/lib/postgresql/VERSION/bin, off
# PATH, so they are called by their full path (the newest version wins).

# The folder of the newest installed server programs, on standard output.
postgres_bindir() {
    local dir version best="" best_version=-1
    for dir in /usr/lib/postgresql/*/bin; do
        [[ -x $dir/initdb && -x $dir/pg_ctl && -x $dir/postgres && -x $dir/psql ]] || continue
        version=${dir#/usr/lib/postgresql/}
        version=${version%%/*}
        version=${version%%.*}
        [[ $version =~ ^[0-9]+$ ]] || continue
        if ((version > best_version)); then
            best=$dir
            best_version=$version
        fi
    done
    if [[ -z $best ]]; then
        echo "PostgreSQL server programs not found in /usr/lib/postgresql/*/bin: install $(program_package initdb) (scripts/setup.sh)" >&2
        return 1
    fi
    printf '%s\n' "$best"
}

# The server refuses to run as root: as root it runs as the unprivileged
# user Debian's package makes for it.
postgres_server_user() {
    if [[ $(id -u) -ne 0 ]]; then
        id -un
        return
    fi
    if ! id -u postgres >/dev/null 2>&1; then
        echo "no user \"postgres\" to run the server as: install $(program_package initdb) (scripts/setup.sh)" >&2
        return 1
    fi
    echo postgres
}

# Runs a command as the server's user (set server_user first).
as_server_user() {
    if [[ $(id -un) == "$server_user" ]]; then
        "$@"
    else
        runuser -u "$server_user" -- "$@"
    fi
}
