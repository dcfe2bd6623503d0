#!/usr/bin/env bash
# Fails, naming each file, when a C or C++ source of the tree is not laid
# out as the root .clang-format says. Fix with: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/programs.sh
require_programs clang-format

mapfile -d '' files < <(find bench check common db fuzz hsm objects tests tools \
    -type f \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print0 | sort -z)
# One run over every file; its complaints name file and line.
if ! complaints=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
    grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$complaints" | cut -d: -f1 | sort -u |
        sed 's/.*/check-format: & is not formatted (clang-format -i &)/' >&2
    exit 1
fi
echo "check-format: ${#files[@]} files formatted"
