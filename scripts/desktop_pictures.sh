#!/usr/bin/env bash
# Makes the README's pictures of the live desktop: 'vidcap desktop' on a virtual X server
# (Xvfb), driven by synthetic input (xdotool), its window grabbed by ffmpeg's x11grab.
#   docs/desktop/desktop.png      the video window, a window over it and the Video Controls dialog
#   docs/desktop/drag-strip.png   the video window dragged by its caption, four moments of it
#   docs/desktop/overlay.png      'vidcap overlay -o' of the same machine: the same frames and colour
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vidcap zelvcap zelcap_sys
out="${1:-$PWD/docs/desktop}"
mkdir -p "$out"
work="$(mktemp -d)"
xvfb_pid=""
vidcap_pid=""
cleanup() {
  [ -n "$vidcap_pid" ] && kill "$vidcap_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
vidcap="$PWD/build/apps/vidcap/vidcap"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 3> "$work/displayfd" &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/displayfd")"

"$vidcap" --machine "$work/machine" desktop --at 60,60 > "$work/vidcap.out" 2>&1 &
vidcap_pid=$!
for _ in $(seq 100); do grep -q "^Screen" "$work/vidcap.out" && break; sleep 0.1; done
sleep 0.5

grab() {  # grab FILE: the host window's pixels (at the root's corner: no window manager)
  local size
  size="$(xdotool search --name '^vidcap desktop$' getwindowgeometry | sed -n 's/.*Geometry: //p')"
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "$size" -i "$DISPLAY" -frames:v 1 "$1"
}

# The drag: grab, move a step, grab ...
xdotool mousemove 160 70 mousedown 1
grab "$work/drag-0.png"
step=1
for at in "260 130" "360 190" "460 250"; do
  # shellcheck disable=SC2086
  xdotool mousemove $at
  sleep 0.4
  grab "$work/drag-$step.png"
  step=$((step + 1))
done
xdotool mouseup 1
ffmpeg -loglevel error -y -i "$work/drag-%d.png" -vf "scale=512:-1,tile=4x1:padding=8:color=white" \
  -frames:v 1 "$out/drag-strip.png"

# A window over the video, then the Video Controls dialog on the desktop.
xdotool key n
sleep 0.5
xdotool key c
for _ in $(seq 50); do grep -q "^Dialog at" "$work/vidcap.out" && break; sleep 0.1; done
# The dialog, dragged by its caption to the lower left, beside the video.
read -r dx dy < <(sed -n 's/^Dialog at \([0-9-]*\),\([0-9-]*\) .*/\1 \2/p' "$work/vidcap.out" | tail -n1)
xdotool mousemove $((dx + 150)) $((dy + 10)) mousedown 1 mousemove 200 300 mousemove 170 470 mouseup 1
sleep 1
grab "$out/desktop.png"
xdotool key Escape
sleep 0.5
xdotool key q
wait "$vidcap_pid" || true
vidcap_pid=""

"$vidcap" --machine "$work/machine" overlay -o "$out/overlay.png" --at 60,60 > /dev/null
echo "Wrote the desktop's pictures into $out"
