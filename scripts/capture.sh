#!/usr/bin/env bash
# Builds the driver and the capture application and runs a capture on the simulated hardware.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vidcap zelvcap zelcap_sys
out="${VIDCAP_OUT:-$PWD/capture}"
mkdir -p "$out"
exec ./build/apps/vidcap/vidcap demo --output-dir "$out"
