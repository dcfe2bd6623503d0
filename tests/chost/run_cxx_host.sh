#!/usr/bin/env bash
# Compiles the C++ host of the public header with clang++, which (unlike
# g++) rejects libstdc++ after ldns's bool macros. Argument: the source root.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/programs.sh"
require_programs clang++ pkg-config
root=$1
clang++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$root" $(pkg-config --cflags ldns) \
    "$root/tests/chost/cxx_host.cc"
