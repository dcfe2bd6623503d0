#!/usr/bin/env bash
# Every test, from nothing: dependencies, the layout check of the sources,
# then the whole suite in a normal build, in an AddressSanitizer + UndefinedBehaviorSanitizer build and, for
# the tests labelled "threads", in a ThreadSanitizer build, then every fuzz
# target for a fixed number of inputs (scripts/run-fuzz.sh). Any sanitizer
# report fails the run, even one from a child process. The normal build and
# its tests run with every outside program they call noted; a program that
# neither Debian's base system nor scripts/setup.sh provides fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

# A test that hangs fails after ten minutes instead of holding the run.
run_suite() {
    local dir=$1
    shift
    (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@")
}

status=0
failed=()
# Notes a failed step; the run goes on, so that one report shows them all.
failed() {
    failed+=("$1")
    status=1
}

echo "== normal build (outside programs noted)"
trace=$root/build/program-trace
mkdir -p build
scripts/check-programs.sh prepare "$trace"
(
    export VLM_TRACE_PATH=$PATH VLM_TRACE_LOG=$trace/calls PATH=$trace/bin:$PATH
    formatted=0
    scripts/check-format.sh || formatted=1
    scripts/build.sh build
    run_suite build
    exit $formatted
) || failed "normal build, its tests or the layout check"
echo "== outside programs"
scripts/check-programs.sh check "$trace" || failed "outside programs"

reports=$root/build-sanitizers/reports
rm -rf "$reports"
mkdir -p "$reports"
suppressions=$root/tests/lsan.supp
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"

echo "== address + undefined behaviour sanitizer build"
scripts/build.sh build-asan -DVLM_SANITIZE=address -DVLM_BUILD_BENCH=OFF
run_suite build-asan || failed "address + undefined behaviour sanitizer tests"

echo "== thread sanitizer build (tests labelled threads)"
scripts/build.sh build-tsan -DVLM_SANITIZE=thread -DVLM_BUILD_BENCH=OFF
run_suite build-tsan -L threads --no-tests=ignore || failed "thread sanitizer tests"

echo "== fuzzing (clang, address + undefined behaviour sanitizer)"
scripts/run-fuzz.sh || failed "fuzzing"

if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:"
    for report in "$reports"/*; do
        echo "--- $report"
        cat "$report"
    done
    failed "sanitizer reports"
fi
if ((status)); then
    echo "run-tests: FAILED: $(IFS=';'; echo "${failed[*]}" | sed 's/;/; /g')"
else
    echo "run-tests: all passed"
fi
exit $status
