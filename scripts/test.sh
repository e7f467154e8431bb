#!/usr/bin/env bash
# Builds everything and runs every test. With "asan" or "tsan" as argument, the
# sanitizer build of that name instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
./scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
