#!/usr/bin/env bash
# Builds the capture driver as a Windows library (zelvcap.dll) and its check program with
# mingw-w64 into build-windows/, makes sure the library exports DriverProc only and needs
# no compiler runtime beside it, then runs the check under Wine: the library loaded
# through the multimedia layer as an installable driver (tests/windows/driver_check.cpp).
# The exit status is non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh wine
build=build-windows
cmake -S src/windows -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" -j2

dll="$build/zelvcap.dll"
exports=$(x86_64-w64-mingw32-objdump -p "$dll" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && NF == 0 { table = 0 } table { print $NF }')
if [ "$exports" != "DriverProc" ]; then
  echo "FAIL zelvcap.dll exports DriverProc only: it exports [$(echo $exports)]"
  exit 1
fi
echo "PASS zelvcap.dll exports DriverProc only"

imports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ { print $3 }' | sort -u)
runtime=$(echo "$imports" | grep -iE '^(libgcc|libstdc|libwinpthread|libssp)' || true)
if [ -n "$runtime" ]; then
  echo "FAIL zelvcap.dll needs no compiler runtime: it imports $(echo $runtime)"
  exit 1
fi
echo "PASS zelvcap.dll imports system libraries only: $(echo $imports)"

# A Wine prefix of our own, made once. No display: the check needs none, and the
# driver's open would otherwise depend on the screen of whoever runs it.
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "making the Wine prefix $WINEPREFIX"
  timeout 600 wine wineboot -i >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
fi
status=0
timeout 300 wine "$build/zelvcap_check.exe" || status=$?
# The prefix's server would linger for a while after the last program.
wineserver -k 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "FAIL the check under Wine ended with status $status"
  exit 1
fi
