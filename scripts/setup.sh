#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Quick
# when everything is already there: apt is only called for missing packages.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libldns-dev libxml2-dev libsqlite3-dev sqlite3 libcunit1-dev
    libp11-kit-dev softhsm2
    googletest libgtest-dev libbenchmark-dev
)

missing=()
for package in "${packages[@]}"; do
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
