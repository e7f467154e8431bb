#!/usr/bin/env bash
# Draws the pictures of the driver's dialogs shown in the README: each dialog as it opens
# on a freshly provisioned machine (the driver's defaults), written by
# 'vidcap dialog NAME --picture FILE.png' into docs/dialogs/ (or the directory given).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vidcap zelvcap zelcap_sys
out="${1:-$PWD/docs/dialogs}"
mkdir -p "$out"
machines="$(mktemp -d)"
trap 'rm -rf "$machines"' EXIT
vidcap=./build/apps/vidcap/vidcap
for dialog in source format controls setup; do
  "$vidcap" --machine "$machines/default" dialog "$dialog" --picture "$out/$dialog.png" >/dev/null
done
# Graphics chips before 273 have the other Video Format dialog.
"$vidcap" --machine "$machines/older" --chip 200 dialog format --picture "$out/format-older-chips.png" >/dev/null
echo "Wrote the dialogs' pictures into $out"
