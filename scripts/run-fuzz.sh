#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UBSan in build-fuzz/ and runs each for a fixed number of inputs, starting
# from a fresh copy of its seed corpus (fuzz/corpus/<name>/ itself never
# grows). Any crash, leak, out-of-memory, input slower than the per-input
# limit or sanitizer report fails the run; the input that caused it is kept
# as build-fuzz/artifacts/<name>-*, and the fuzzer's output as
# build-fuzz/logs/<name>.log.
#
#   scripts/run-fuzz.sh [NAME...]     all targets when none is named
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib/programs.sh
require_programs cmake make clang clang++ pkg-config

# One line per target: its name (fuzz/<name>_fuzz.cc, fuzz/corpus/<name>/,
# and fuzz/<name>.dict when there is one) and the number of inputs it runs,
# chosen for about 20 s each on a 2-core machine.
targets=(
    "duration 4000000"
    "time_stamp 7000000"
    "repository_list 220000"
    "ec_point 15000000"
    "policy_list 55000"
    "zone_list 75000"
)
# A hung target stops here even when no single input is slow enough to hit
# the per-input limit.
max_total_time=180
per_input_timeout=10

wanted=("$@")
selected() {
    ((${#wanted[@]} == 0)) && return 0
    local name
    for name in "${wanted[@]}"; do
        [[ $name == "$1" ]] && return 0
    done
    return 1
}
for name in "${wanted[@]}"; do
    grep -qx "$name [0-9]*" < <(printf '%s\n' "${targets[@]}") || {
        echo "run-fuzz: no target $name" >&2
        exit 2
    }
done

build=$root/build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVLM_FUZZ=ON -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vlm_fuzz

# Options of our own, whatever the caller's environment holds: reports go
# to the fuzzer's output, which libFuzzer turns into a failing exit status.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:symbolize=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
unset TSAN_OPTIONS

work=$build/work
mkdir -p "$build/logs" "$build/artifacts"
status=0
for entry in "${targets[@]}"; do
    read -r name runs <<<"$entry"
    selected "$name" || continue
    corpus=$work/$name
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp -R fuzz/corpus/"$name"/. "$corpus"/
    log=$build/logs/$name.log
    rm -f "$build/artifacts/$name"-*
    options=(-runs="$runs" -max_total_time="$max_total_time" -timeout="$per_input_timeout"
        -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-")
    [[ -f fuzz/$name.dict ]] && options+=(-dict="fuzz/$name.dict")
    start=$SECONDS
    result=0
    "$build/fuzz/fuzz_$name" "${options[@]}" "$corpus" >"$log" 2>&1 || result=$?
    elapsed=$((SECONDS - start))
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    # A report that did not stop the fuzzer still fails the run.
    if ((result == 0)) && grep -qE 'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:' "$log"; then
        result=1
    fi
    if ((result != 0)); then
        echo "run-fuzz: $name FAILED (exit $result after ${elapsed} s); input kept as $build/artifacts/$name-*:"
        report=$(grep -E -A40 'ERROR: |runtime error:|ALARM|out-of-memory|deadly signal' "$log" | head -n 80 || true)
        if [[ -n $report ]]; then echo "$report"; else tail -n 40 "$log"; fi
        status=1
    elif [[ ${done_runs:-0} -lt $runs ]]; then
        # Slowness alone (a busy machine) is not a fault; it is said, though.
        echo "run-fuzz: $name clean, but stopped by the $max_total_time s limit after ${done_runs:-0} of $runs inputs"
    else
        echo "run-fuzz: $name clean, $runs inputs in ${elapsed} s"
    fi
done
exit $status
