#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing. With "fuzz", also
# clang and its sanitizer and fuzzer runtimes, for the fuzz targets (scripts/fuzz.sh); with
# "wine", also the mingw-w64 compilers and Wine, for the Windows builds run under Wine.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libsqlite3-dev libpng-dev
          libgtest-dev libgmock-dev googletest libbenchmark-dev
          binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
          libcairo2-dev fonts-dejavu-core  # pictures of dialogs: cairo, and the font standing in for the dialogs'
          libncurses-dev  # the terminal dialog front end (ncursesw)
          libvterm-dev  # its tests: a terminal emulator that reads back the screen it draws
          libxcb1-dev  # the live desktop (vidcap desktop): cairo's xcb surface on the host's X display
          xvfb xdotool  # its test: a virtual X server, and synthetic mouse and keyboard input
          ffmpeg)  # ffmpeg: the tests decode the AVI files vidcap writes with it
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang libclang-rt-dev)  # libclang-rt-dev: libFuzzer and the sanitizer runtimes (Debian 12)
fi
if [ "${1:-}" = "wine" ]; then
  packages+=(wine wine64 g++-mingw-w64-x86-64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
