#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the scripts need
# from Debian's packages: the libraries below and the package of every
# program listed in scripts/programs.txt. Quick when everything is already
# there: apt is only called for missing packages.
#
# From programs.txt come, among others: opensc (pkcs11-tool), sqlite3,
# softhsm2 (softhsm2-util), ldnsutils (ldns-key2ds), p11-kit, clang (with it
# clang-14), clang-format (clang-format-14) and postgresql (with it
# postgresql-15: initdb, pg_ctl, postgres; and postgresql-client-common,
# psql) and opencryptoki (pkcsslotd, pkcsconf; with it libopencryptoki0 and
# its soft token, the tests' second real token).
#
# opencryptoki's own daemon is not needed: its install runs `invoke-rc.d
# pkcsslotd start`, which starts a system pkcsslotd on a machine without a
# policy-rc.d that forbids it (a fresh Debian 12 has none; many containers
# do). The tests neither use nor disturb that daemon:
# tests/opencryptoki/run_opencryptoki.sh runs its own in private mount, IPC
# and PID namespaces.
set -euo pipefail
cd "$(dirname "$0")"

libraries=(
    build-essential
    libldns-dev libxml2-dev libsqlite3-dev libcunit1-dev
    libp11-kit-dev softhsm2
    p11-kit-modules # p11-kit-client.so: tests reach SoftHSM through `p11-kit server` as a network HSM
    libpq-dev postgresql # the PostgreSQL backend, its tests and benchmark (scripts/start-postgres.sh)
    googletest libgtest-dev libbenchmark-dev
    nlohmann-json3-dev # the keyportctl tests parse its JSON output
    libclang-rt-14-dev # clang's libFuzzer and sanitizer runtimes (scripts/run-fuzz.sh)
)
mapfile -t program_packages < <(awk '!/^#/ && NF >= 2 { print $2 }' programs.txt | sort -u)

missing=()
for package in "${libraries[@]}" "${program_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
