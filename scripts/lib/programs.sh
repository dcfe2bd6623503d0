# Sourced by scripts and test scripts: `require_programs NAME...` stops the
# caller with a message naming the Debian package when a program is missing,
# instead of letting a later step fail without a word.
#
#   pkcs11-tool not found: install opensc (scripts/setup.sh)
#
# A program that scripts/programs.txt does not list is refused even when it
# is installed here: a fresh machine would not have it.

programs_list="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/programs.txt"

# The package that gives NAME, from scripts/programs.txt; empty when unlisted.
program_package() {
    awk -v name="$1" '$1 == name && $1 !~ /^#/ { print $2; exit }' "$programs_list"
}

require_programs() {
    local name package
    for name in "$@"; do
        package=$(program_package "$name")
        if [[ -z $package ]]; then
            echo "$name is not listed in scripts/programs.txt: add it with its Debian package" >&2
            exit 127
        fi
        if ! command -v "$name" >/dev/null 2>&1; then
            echo "$name not found: install $package (scripts/setup.sh)" >&2
            exit 127
        fi
    done
}
