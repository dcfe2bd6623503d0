#!/usr/bin/env bash
# Checks that every outside program the build and the tests call comes from
# a package scripts/setup.sh installs, on any machine, not only on a fresh
# one (where a missing package shows at once).
#
#   scripts/check-programs.sh prepare DIR   makes DIR/bin: one stand-in per
#       program on PATH that notes the program's name in DIR/calls, then
#       runs the real one. Run the work with
#       PATH=DIR/bin:$PATH VLM_TRACE_PATH=$PATH VLM_TRACE_LOG=DIR/calls
#   scripts/check-programs.sh check DIR     fails, naming each one, when a
#       program noted in DIR/calls is neither in Debian's base system
#       (priority "required") nor listed in scripts/programs.txt with the
#       package that gives it.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
source "$scripts/lib/programs.sh"

usage() {
    echo "usage: $0 prepare|check DIR" >&2
    exit 2
}
[[ $# -eq 2 ]] || usage
dir=$2

prepare() {
    rm -rf "$dir"
    mkdir -p "$dir/bin"
    : >"$dir/calls"
    # Programs are found by name, as the caller's own lookup would; the
    # real path goes to exec so that programs which locate their own files
    # from argv[0] (the compilers) still find them.
    cat >"$dir/stand-in" <<'SHIM'
#!/bin/bash
name=${0##*/}
# A program run as another user (the PostgreSQL server's) cannot note
# itself; it still runs.
{ printf '%s\n' "$name" >>"$VLM_TRACE_LOG"; } 2>/dev/null
IFS=: read -ra dirs <<<"$VLM_TRACE_PATH"
for d in "${dirs[@]}"; do
    # Another trace's stand-ins (a traced test that traces) would exec
    # each other for ever.
    [[ -e $d/.stand-ins ]] && continue
    if [[ -f $d/$name && -x $d/$name ]]; then
        exec "$d/$name" "$@"
    fi
done
echo "$name: command not found" >&2
exit 127
SHIM
    chmod 755 "$dir/stand-in"
    : >"$dir/bin/.stand-ins"
    local path_dir program names=()
    IFS=: read -ra path_dirs <<<"$PATH"
    for path_dir in "${path_dirs[@]}"; do
        [[ -d $path_dir ]] || continue
        for program in "$path_dir"/*; do
            [[ -f $program && -x $program ]] && names+=("${program##*/}")
        done
    done
    # One process for some two thousand links (perl is in the base system).
    perl -e 'my $bin = shift; symlink("../stand-in", "$bin/$_") for @ARGV' "$dir/bin" "${names[@]}"
}

# The Debian package that owns the file, trying the path under /usr and
# outside it (merged /usr: packages record either).
owner_of() {
    local file=$1 alternative=$1
    case $file in
        /usr/bin/* | /usr/sbin/* | /usr/lib/*) alternative=${file#/usr} ;;
        /bin/* | /sbin/* | /lib/*) alternative=/usr$file ;;
    esac
    { dpkg -S "$file" 2>/dev/null || dpkg -S "$alternative" 2>/dev/null || true; } |
        head -n1 | cut -d: -f1
}

is_base_package() {
    [[ $(dpkg-query -W -f='${Essential} ${Priority}' "$1" 2>/dev/null) =~ ^(yes|.*required) ]]
}

# True when package $2 is $1 or among its dependencies, three levels deep
# (pkg-config -> pkgconf -> pkgconf-bin).
provides_package() {
    local owner=$2 level package
    local -a current=("$1") next
    for level in 0 1 2 3; do
        next=()
        for package in "${current[@]}"; do
            [[ $package == "$owner" ]] && return 0
            ((level < 3)) || continue
            mapfile -t -O "${#next[@]}" next < <(dpkg-query -W -f='${Depends},${Pre-Depends}' "$package" 2>/dev/null |
                tr ',|' '\n\n' | sed 's/(.*//; s/:any//; s/[[:space:]]//g' | grep -v '^$')
        done
        current=("${next[@]}")
        ((${#current[@]})) || return 1
    done
    return 1
}

check() {
    [[ -s $dir/calls ]] || {
        echo "check-programs: no program calls were noted in $dir/calls" >&2
        exit 1
    }
    local status=0 name path owner listed search="" d
    IFS=: read -ra path_dirs <<<"$VLM_TRACE_PATH"
    for d in "${path_dirs[@]}"; do
        [[ -e $d/.stand-ins ]] || search+=${search:+:}$d
    done
    while read -r name; do
        path=$(PATH=$search command -v "$name" || true)
        [[ -n $path ]] || continue
        owner=$(owner_of "$(readlink -f "$path")")
        listed=$(program_package "$name")
        if [[ -z $owner ]]; then
            if [[ -z $listed ]]; then
                echo "check-programs: $name ($path) comes from no Debian package and is not in scripts/programs.txt" >&2
                status=1
            fi
        elif [[ -n $listed ]]; then
            if ! provides_package "$listed" "$owner"; then
                echo "check-programs: $name comes from $owner, but scripts/programs.txt names $listed" >&2
                status=1
            fi
        elif ! is_base_package "$owner"; then
            echo "check-programs: the build or the tests call $name (package $owner), which scripts/setup.sh does not install: add \"$name $owner\" to scripts/programs.txt" >&2
            status=1
        fi
    done < <(sort -u "$dir/calls")
    ((status == 0)) && echo "check-programs: $(sort -u "$dir/calls" | wc -l) programs called, all from the base system or scripts/setup.sh"
    exit $status
}

case $1 in
    prepare) prepare ;;
    check)
        : "${VLM_TRACE_PATH:=$PATH}"
        check
        ;;
    *) usage ;;
esac
