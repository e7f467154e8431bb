#!/usr/bin/env bash
# Builds the Win32 conformance program (tests/win32) with mingw-w64 as a Windows program,
# and beside it the test kernel driver (tests/kdrv) as a Windows kernel driver that the
# program installs and starts through Wine's service manager, and runs the program under
# Wine, in a Wine prefix of its own inside the build folder. Arguments
# go to the program (an area name runs that area only). Wine runs with its null graphics
# driver: the dialogs are made and run without an X server.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh wine
build=build-win32
cmake -S tests/win32 -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2

export WINEPREFIX="$PWD/$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY  # the same run whoever runs it, with a screen or without
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "creating the Wine prefix $WINEPREFIX"
  timeout 600 wineboot -i >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
fi
# The graphics driver is chosen when a prefix's first process starts: let the processes
# of the set-up end before the program runs.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
status=0
timeout 300 wine "$build/win32_conformance.exe" "$@" || status=$?
wineserver -w
exit $status
