#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a C host against it the
# way a packager's user would: with pkg-config alone.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/programs.sh"
require_programs cmake cc pkg-config nm
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libkeyport.so.1' -printf '%h\n' | head -n1)
test -L "$libdir/libkeyport.so" && test -L "$libdir/libkeyport.so.1"
test -x "$prefix/bin/tokenprobe" && test -x "$prefix/bin/storecheck" && test -x "$prefix/bin/keyportctl"

export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c11 -Wall -Wextra -Werror -o "$prefix/host" "$source_dir/host.c" \
    $(pkg-config --cflags --libs keyport)
# Only the API is exported.
if nm -D --defined-only "$libdir/libkeyport.so.1" | awk '{print $3}' |
    grep -vE '^(hsm_|keyport_|keycache_|_hsm_ctx|_hsm_ctx_mutex$|KEYPORT_)'; then
    echo "unexpected exported symbols above" >&2
    exit 1
fi
LD_LIBRARY_PATH=$libdir "$prefix/host"
