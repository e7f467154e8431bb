#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds:  scripts/fuzz.sh TARGET SECONDS
# Targets are tests/fuzz/<TARGET>_fuzz.cpp (driverproc, profile, resources, dialog, avi, png).
# Builds the "fuzz" preset
# (clang, libFuzzer, address and undefined-behaviour sanitizers) for that target only,
# starts from the seed corpus in tests/fuzz/corpus/<TARGET> and keeps what it learns in
# build-fuzz/corpus/<TARGET>. A finding (crash, leak, hang, broken invariant) is saved in
# build-fuzz/findings/ and fails the run.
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
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Inputs up to 2 KiB; a module's resource section is larger (the driver's own, a seed, is 8 KiB).
max_len=2048
[ "$target" = resources ] && max_len=16384
exec "build-fuzz/tests/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len="$max_len" \
  -print_final_stats=1 -artifact_prefix="build-fuzz/findings/${target}-" \
  "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
