#!/usr/bin/env bash
# Builds everything and runs every test. With "asan" or "tsan" as argument, the
# sanitizer build of that name instead. After the preset, "--target T ..." builds only
# those targets, and what follows "--" goes to ctest (a filter such as -R NAME):
#   scripts/test.sh tsan --target stream_sweep_test -- -R '^StreamSweep\.'
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
[ $# -gt 0 ] && shift
targets=()
if [ "${1:-}" = "--target" ]; then
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
fi
[ "${1:-}" = "--" ] && shift
./scripts/setup.sh
cmake --preset "$preset" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build --preset "$preset" --target "${targets[@]}"
else
  cmake --build --preset "$preset"
fi
ctest --preset "$preset" "$@"
