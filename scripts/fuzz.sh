#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds:  scripts/fuzz.sh TARGET SECONDS
# Targets are tests/fuzz/<TARGET>_fuzz.cpp (driverproc, profile, resources, dialog, avi, png).
# Builds the "fuzz" preset
# (clang, libFuzzer, address and undefined-behaviour sanitizers) for that target only,
# starts from the seed corpus in tests/fuzz/corpus/<TARGET> and keeps what it learns in
# build-fuzz/corpus/<TARGET>. A finding (crash, leak, hang, broken invariant) is saved in
# build-fuzz/findings/ and fails the run. The output goes to build-fuzz/findings/<TARGET>.log
# too, and the last line tells the inputs run, their rate, the coverage and the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh TARGET SECONDS}"
seconds="${2:-60}"
./scripts/setup.sh fuzz
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
if command -v ccache >/dev/null && [ ! -f build-fuzz/CMakeCache.txt ]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz"
mkdir -p "build-fuzz/corpus/$target" build-fuzz/findings
# The targets' machine directories and files go to memory when it can take them: the
# registry's commits then cost no disk flush.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# The address sanitizer keeps freed memory out of use for a while (its quarantine, 256 MB by
# default) to catch a late use. A DriverProc input allocates well under 1 MB, so 16 MB still
# spans a score of inputs, and every allocation then reuses memory already mapped instead of
# faulting in fresh pages (the target ran 30% faster than with 64 MB).
asan_extra=""
[ "$target" = driverproc ] && asan_extra=":quarantine_size_mb=16"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1$asan_extra}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Length control: the longest input, and how fast libFuzzer lets inputs grow towards it
# (-len_control: 0 = at once; libFuzzer's default of 100 keeps inputs at a few bytes for
# minutes). Each target's longest input holds a real case with room to spare:
#   driverproc  64 driver messages with their records (a few KiB)
#   profile     16 stored values of up to 12 bytes and a settings file of up to 80
#   resources   a module's resource section (the driver's own, a seed, is 8 KiB)
#   dialog      a dialog template with its items and a session of input
#   avi, png    a format, timing and frames; a picture's size and pixels
case "$target" in
  driverproc) max_len=4096 len_control=10 ;;
  profile) max_len=512 len_control=0 ;;
  resources) max_len=16384 len_control=20 ;;
  *) max_len=4096 len_control=20 ;;
esac
log="build-fuzz/findings/${target}.log"
status=0
"build-fuzz/tests/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len="$max_len" \
  -len_control="$len_control" -print_final_stats=1 -artifact_prefix="build-fuzz/findings/${target}-" \
  "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target" 2>&1 | tee "$log" || status=$?
# The rate: inputs run, seconds, inputs a second, coverage and corpus at the end.
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$last")
echo "fuzz.sh: $target: ${runs:-?} inputs in $seconds s, ${rate:-?} a second; coverage ${cov:-?} edges, ${ft:-?} features; corpus ${corp:-?}; $( [ "$status" -eq 0 ] && echo "no finding" || echo "FINDING (exit $status, see build-fuzz/findings/)")"
exit "$status"
