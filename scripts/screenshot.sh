#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Takes a screenshot of one window of a program run on the demo drive C, on a
# virtual X screen, and crops it to the window and its frame.
#
# Usage: scripts/screenshot.sh [--build DIR] [--title TEXT] [--output FILE]
#                              [--delay SECONDS] [--timeout SECONDS] [--in-place]
#                              [--audio-file FILE] [--wait SECONDS] [-- COMMAND [ARG...]]
#   --build    build tree holding demo/drive_c (default: build)
#   --title    title of the window to capture (default: "The Tessary v2.0")
#   --output   the PNG to write (default: docs/screenshot.png)
#   --delay    seconds to wait after the window appears, so that it is drawn (default: 1)
#   --timeout  seconds to wait for the window (default: 20)
#   --in-place run on the demo drive C itself, which then keeps the run's
#              LOGO.SYS, rather than on a copy
#   --audio-file  the WAV file the tune is written to (default: a temporary one)
#   --wait     after the shot, wait this many seconds at most for the program
#              to end by itself, and exit with its exit status
#   COMMAND    the program to run (default: BUILD/tessary)
#
# The program runs in a copy of the demo drive C (so the build tree is left as
# it is), in its program folder, with the tune written to a file instead of a
# sound device. Needs Xvfb, x11-utils and ImageMagick; uses openbox for the
# window frame when it is installed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=build
title="The Tessary v2.0"
output=docs/screenshot.png
delay=1
timeout=20
in_place=
audio_file=
wait_seconds=
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --title) title=$2; shift 2 ;;
        --output) output=$2; shift 2 ;;
        --delay) delay=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --in-place) in_place=1; shift ;;
        --audio-file) audio_file=$(realpath -m "$2"); shift 2 ;;
        --wait) wait_seconds=$2; shift 2 ;;
        --) shift; break ;;
        -*) echo "screenshot.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
cd "$repo"
build=$(realpath "$build")
output=$(realpath -m "$output")
if [ $# -eq 0 ]; then
    set -- "$build/tessary"
fi
for tool in Xvfb xwininfo import; do
    command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is not installed" >&2; exit 1; }
done
[ -d "$build/demo/drive_c" ] || { echo "screenshot.sh: no demo in $build (build the demo target)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    # Stop what this script started, newest first.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do
    [ -s "$work/display" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/display" ] || { echo "screenshot.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY

if command -v openbox >/dev/null; then
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    pids+=($!)
    # Ready once it has announced itself on the root window.
    for ((i = 0; i < 50; i++)); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
fi

drive_c="$work/drive_c"
if [ -n "$in_place" ]; then
    drive_c="$build/demo/drive_c"
else
    cp -r "$build/demo/drive_c" "$drive_c"
fi
mkdir -m 700 "$work/runtime"
(
    cd "$drive_c/TESSARY"
    export TESSARY_DRIVE_C="$drive_c"
    export TESSARY_AUDIO_DRIVER=file TESSARY_AUDIO_FILE="${audio_file:-$work/tune.wav}"
    export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime"
    exec "$@"
) >"$work/program.log" 2>&1 &
program=$!
pids+=("$program")

# The first viewable window with the title.
window=
for ((i = 0; i < timeout * 10; i++)); do
    while read -r id; do
        if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
            window=$id
            break
        fi
    done < <(xwininfo -root -tree 2>/dev/null | grep -F "\"$title\"" | awk '{ print $1 }')
    [ -n "$window" ] && break
    if ! kill -0 "$program" 2>/dev/null; then
        echo "screenshot.sh: the program ended before its window appeared:" >&2
        cat "$work/program.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$window" ]; then
    echo "screenshot.sh: no window titled \"$title\" within $timeout s" >&2
    cat "$work/program.log" >&2
    exit 1
fi
sleep "$delay"

# Climb to the window manager's frame: the ancestor that is a child of the root.
root=$(xwininfo -root | awk '/Window id:/ { print $4 }')
frame=$window
while true; do
    parent=$(xwininfo -children -id "$frame" | awk '/Parent window id:/ { print $4 }')
    [ -z "$parent" ] || [ "$parent" = "$root" ] && break
    frame=$parent
done
read -r x y width height < <(xwininfo -id "$frame" | awk '
    /Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
    /Width:/ { w = $2 } /Height:/ { h = $2 } /Border width:/ { b = $3 }
    END { print x - b, y - b, w + 2 * b, h + 2 * b }')

mkdir -p "$(dirname "$output")"
# -strip leaves out time stamps, so an unchanged window gives the same file.
import -window root -crop "${width}x${height}+${x}+${y}" +repage -strip "$output"
echo "Wrote $output (${width}x${height})"

if [ -n "$wait_seconds" ]; then
    for ((i = 0; i < wait_seconds * 10; i++)); do
        kill -0 "$program" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$program" 2>/dev/null; then
        echo "screenshot.sh: the program still runs after $wait_seconds s" >&2
        exit 1
    fi
    status=0
    wait "$program" || status=$?
    unset 'pids[-1]'
    [ "$status" -eq 0 ] || cat "$work/program.log" >&2
    exit "$status"
fi
