#!/usr/bin/env bash
# Screenshots of the desktop application under an X server and a window manager of its own (Xvfb, openbox),
# driven with real key presses and mouse clicks (xdotool), with checks of what can be read back from X:
#   scripts/window_screens.sh [BUILD] [OUT]   (defaults: build, BUILD/screens)
# Writes OUT/preferences-error.png, minimum-size.png, preflight-40-refused.png and missing-folder.png, and
# fails when Escape leaves Preferences open or stores what was typed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(realpath -m "${2:-$build/screens}")
for tool in Xvfb openbox xdotool ffmpeg g++ pkg-config; do
  command -v "$tool" >/dev/null || { echo "window_screens: needs $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$build/app/Zorvan" ] || { echo "window_screens: no $build/app/Zorvan: build first" >&2; exit 1; }
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

grab="$work/screen_grab"
# shellcheck disable=SC2046
g++ -std=c++17 -fPIC scripts/screen_grab.cpp -o "$grab" $(pkg-config --cflags --libs Qt6Gui)

# A display and a home of our own.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb
mkdir -p "$HOME/Desktop" "$XDG_RUNTIME_DIR" "$work/in"
chmod 700 "$XDG_RUNTIME_DIR"
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=720x480:rate=30000/1001:duration=1 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
  -c:v mpeg2video -q:v 3 -c:a mp2 -b:a 192k -f vob "$work/in/holiday.mpg"
for i in $(seq 1 40); do echo "not a movie" >"$work/in/notes $i.txt"; done

shot() { sleep 1; "$grab" "$out/$1.png" 2>/dev/null; echo "window_screens: $out/$1.png"; }
visible() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
waitFor() { for _ in $(seq 100); do eval "$1" && return 0; sleep 0.2; done; echo "window_screens: gave up waiting for: $1" >&2; exit 1; }
ini="$XDG_CONFIG_HOME/Zorvan/Zorvan.ini"

"$build/app/Zorvan" >"$work/app.log" 2>&1 &
pids+=($!)
waitFor 'visible "^Zorvan$"'

# Preferences: a relative folder refused, the reason wrapped on the sheet over the preferences window.
xdotool key ctrl+comma
waitFor 'visible "^Preferences$"'
xdotool key ctrl+a type "Movies/out"
xdotool key Return
waitFor 'visible "^Output Folder$"'
shot preferences-error
xdotool key Return
waitFor '! visible "^Output Folder$"'
# Escape cancels: the sheet goes and the typed folder is not stored.
xdotool key Escape
waitFor '! visible "^Preferences$"'
if grep -q "Movies/out" "$ini" 2>/dev/null; then echo "window_screens: Escape stored the typed folder" >&2; exit 1; fi
echo "window_screens: Escape closed Preferences and stored nothing"

# A conversion, then the window at its least size with the input's descriptions.
"$build/app/Zorvan" "$work/in/holiday.mpg" >>"$work/second.log" 2>&1
waitFor '[ -e "$HOME/Desktop/DV Project 1/imovie project" ]'
main=$(xdotool search --onlyvisible --name "^Zorvan$" | head -1)
xdotool windowsize "$main" 100 100
shot minimum-size
xdotool windowsize "$main" 640 300

# The preflight sheet of 40 refused files and one to convert.
"$build/app/Zorvan" "$work/in" >>"$work/second.log" 2>&1
waitFor 'visible "^Preflight Check$"'
shot preflight-40-refused
xdotool key Escape
waitFor '! visible "^Preflight Check$"'

# An output folder that is missing: the batch's error sheet.
xdotool key ctrl+comma
waitFor 'visible "^Preferences$"'
xdotool key ctrl+a type "$HOME/Movies/DV"
xdotool key Return
waitFor '! visible "^Preferences$"'
"$build/app/Zorvan" "$work/in/holiday.mpg" >>"$work/second.log" 2>&1
waitFor 'visible "^Error$"'
shot missing-folder
xdotool key Return
