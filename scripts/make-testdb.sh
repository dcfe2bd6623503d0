#!/usr/bin/env bash
# Makes a fresh storecheck database at PATH from scripts/testdb.sql:
#   scripts/make-testdb.sh PATH
# An existing file at PATH (and any journal SQLite left beside it) is
# removed first, so the result never carries rows of an earlier run.
set -euo pipefail
source "$(dirname "$0")/lib/programs.sh"
require_programs sqlite3

if [[ $# -ne 1 || -z "$1" ]]; then
    echo "usage: $0 PATH" >&2
    exit 2
fi
target=$1
schema="$(cd "$(dirname "$0")" && pwd)/testdb.sql"

rm -f -- "$target" "$target-journal" "$target-wal" "$target-shm"
# Without -bail the tool would go on after a failed statement and leave a
# half-made database that looks fine until a suite trips over it.
if ! sqlite3 -bail "$target" <"$schema"; then
    rm -f -- "$target"
    echo "make-testdb: could not make $target" >&2
    exit 1
fi
