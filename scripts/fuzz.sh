#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds:  scripts/fuzz.sh TARGET SECONDS
# Targets are tests/fuzz/<TARGET>_fuzz.cpp (driverproc, profile). Builds the "fuzz" preset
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
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "build-fuzz/tests/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=2048 \
  -print_final_stats=1 -artifact_prefix="build-fuzz/findings/${target}-" \
  "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
