#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The preview window of tessary-logo on a virtual X screen with no window
# manager (so that it gets exactly the size asked for), driven and read as a
# user's X clients would: xdotool for keys and sizes, ImageMagick's import
# for what the window shows, compared with the frames --preview-frames
# writes. Also the one line and exit status 1 where there is no display.
# Usage: preview_window_test.sh TESSARY_LOGO DEMO_PROGRAM_DIR
# Needs Xvfb, xdotool, x11-utils, ImageMagick and Python 3.
set -euo pipefail

logo=$1
demo=$2
band_picture="$demo/AURORA.BMP"
still_picture="$demo/SUNRISE.BMP"
for tool in Xvfb xdotool xwininfo import compare convert python3; do
    command -v "$tool" >/dev/null || { echo "FAIL $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-preview.XXXXXX")
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/runtime"

failures=0
pass() { echo "ok   $*"; }
fail() {
    echo "FAIL $*" >&2
    failures=$((failures + 1))
}

# ---- without a display ------------------------------------------------------
no_display() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET XDG_RUNTIME_DIR="$work/runtime" "$@"
}
# The frames need none.
no_display "$logo" --preview-frames "$work/band" "$band_picture"
no_display "$logo" --preview-frames "$work/still" "$still_picture"
frames=$(find "$work/band" -name 'frame-*.png' | wc -l)
[ "$frames" -gt 1 ] || fail "the band picture gave $frames frames"

expect_line() {  # description, expected line, command...
    local description=$1 expected=$2
    shift 2
    local status=0
    "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -eq 1 ] && [ "$(cat "$work/err")" = "$expected" ] && [ ! -s "$work/out" ]; then
        pass "$description"
    else
        fail "$description: status $status, stderr: $(cat "$work/err")"
    fi
}
expect_line "no display named: one line, status 1" \
    "tessary-logo: cannot open a display (neither X11 nor Wayland); set DISPLAY or WAYLAND_DISPLAY, or start it from your desktop" \
    no_display env -u QT_QPA_PLATFORM "$logo" --preview "$band_picture"
expect_line "an X display that is not there: one line, status 1" \
    "tessary-logo: cannot open the X display :4711; check DISPLAY or start it from your desktop" \
    no_display env DISPLAY=:4711 QT_QPA_PLATFORM=xcb "$logo" --preview "$band_picture"

# ---- on a virtual screen ----------------------------------------------------
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "FAIL Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime"
unset WAYLAND_DISPLAY

# Starts a preview; sets $preview (its process) and $window (its viewable
# window).
start_preview() {
    "$logo" --preview "$@" >"$work/preview.out" 2>"$work/preview.err" &
    preview=$!
    pids+=("$preview")
    window=
    for ((i = 0; i < 200; i++)); do
        window=$(xdotool search --onlyvisible --pid "$preview" 2>/dev/null | head -n1) || true
        [ -n "$window" ] && return 0
        kill -0 "$preview" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/preview.err" >&2
    echo "FAIL no preview window appeared" >&2
    exit 1
}

# Waits until the window is `width`x`height` and has drawn at that size.
wait_size() {
    for ((i = 0; i < 50; i++)); do
        if xwininfo -id "$window" | grep -q "Width: $1\$" &&
            xwininfo -id "$window" | grep -q "Height: $2\$"; then
            sleep 0.5
            return 0
        fi
        sleep 0.1
    done
    fail "the window did not become $1x$2"
}

# What the window shows, to $work/$1.png.
grab() {
    import -window "$window" "$work/$1.png"
}

# The number of pixels in which two pictures of one size differ.
differing_pixels() {
    compare -metric AE "$1" "$2" null: 2>&1 || true
}

# Waits until the window's title is the expected one.
expect_title() {
    local title=
    for ((i = 0; i < 50; i++)); do
        title=$(xdotool getwindowname "$window")
        [ "$title" = "$1" ] && { pass "title \"$1\""; return 0; }
        sleep 0.1
    done
    fail "title \"$title\", not \"$1\""
}

expect_exit() {  # description, expected status
    local status=0
    for ((i = 0; i < 50; i++)); do
        kill -0 "$preview" 2>/dev/null || break
        sleep 0.1
    done
    wait "$preview" || status=$?
    [ "$status" -eq "$2" ] && pass "$1 ends it with status $2" || fail "$1: status $status"
}

# A still palette: the window, 640 by 480 as it opens, shows frame 0.
start_preview --rate 0 "$band_picture" "$still_picture"
wait_size 640 480
expect_title "AURORA.BMP (1 of 2) - tessary-logo"
grab still-640x480
differing=$(differing_pixels "$work/still-640x480.png" "$work/band/frame-000.png")
[ "$differing" = 0 ] && pass "640x480: the frame of step 0" || fail "640x480: $differing pixels differ from frame 0"

# Wider than 4:3: the same screen, centred, black at the sides.
xdotool windowsize "$window" 800 480
wait_size 800 480
grab still-800x480
convert "$work/still-800x480.png" -crop 640x480+80+0 +repage "$work/middle.png"
differing=$(differing_pixels "$work/middle.png" "$work/band/frame-000.png")
sides=$(convert "$work/still-800x480.png" \( -clone 0 -crop 80x480+0+0 \) \( -clone 0 -crop 80x480+720+0 \) \
    -delete 0 +append -format '%[max]' info:)
[ "$differing" = 0 ] && [ "$sides" = 0 ] && pass "800x480: the screen in the middle, black around" ||
    fail "800x480: $differing pixels differ in the middle, brightest at the sides $sides"

# Twice the size: frame 0 doubled, but for rows the two sizes round apart:
# each row the window shows is one of the doubled frame's within two rows.
xdotool windowsize "$window" 1280 960
wait_size 1280 960
grab still-1280x960
convert "$work/band/frame-000.png" -sample 200% "$work/doubled.png"
convert "$work/still-1280x960.png" -depth 8 rgb:"$work/window.rgb"
convert "$work/doubled.png" -depth 8 rgb:"$work/doubled.rgb"
if python3 - "$work/window.rgb" "$work/doubled.rgb" <<'PYTHON'; then
import sys
row_bytes = 1280 * 3
pictures = [open(path, "rb").read() for path in sys.argv[1:3]]
if any(len(picture) != 960 * row_bytes for picture in pictures):
    sys.exit(1)
shown, doubled = ([p[y * row_bytes:(y + 1) * row_bytes] for y in range(960)] for p in pictures)
strays = [y for y in range(960) if shown[y] not in doubled[max(0, y - 2):y + 3]]
sys.exit(1 if strays else 0)
PYTHON
    pass "1280x960: frame 0 doubled, rows within the rounding"
else
    fail "1280x960: rows the doubled frame does not show near them"
fi

# Keys step through the files, no further than the last and the first.
xdotool windowfocus --sync "$window"
xdotool key Right
expect_title "SUNRISE.BMP (2 of 2) - tessary-logo"
xdotool windowsize "$window" 640 480
wait_size 640 480
grab second
differing=$(differing_pixels "$work/second.png" "$work/still/frame-000.png")
[ "$differing" = 0 ] && pass "Right shows the second file" || fail "the second file: $differing pixels differ"
xdotool key Right
expect_title "SUNRISE.BMP (2 of 2) - tessary-logo"
xdotool key Left
expect_title "AURORA.BMP (1 of 2) - tessary-logo"
xdotool key Left
expect_title "AURORA.BMP (1 of 2) - tessary-logo"
xdotool key space
expect_title "SUNRISE.BMP (2 of 2) - tessary-logo"
xdotool key Escape
expect_exit "Escape" 0

# A cycling palette: what the window shows is always one of the frames, and
# a moment later another one.
start_preview --rate 4 "$band_picture"
wait_size 640 480
matched=()
for grab_number in 1 2; do
    step=
    for attempt in 1 2 3; do
        grab "cycling-$grab_number"
        for frame in "$work"/band/frame-*.png; do
            if [ "$(differing_pixels "$work/cycling-$grab_number.png" "$frame")" = 0 ]; then
                step=$(basename "$frame" .png)
                break 2
            fi
        done
    done
    matched+=("${step:-none}")
    sleep 0.7
done
if [ "${matched[0]}" != none ] && [ "${matched[1]}" != none ] && [ "${matched[0]}" != "${matched[1]}" ]; then
    pass "cycling: ${matched[0]}, then ${matched[1]}"
else
    fail "cycling: the window showed ${matched[*]}"
fi
xdotool windowfocus --sync "$window"
xdotool key q
expect_exit "Q" 0

[ -s "$work/preview.err" ] && { echo "stderr of the preview:" >&2; cat "$work/preview.err" >&2; }
((failures == 0)) && echo "all passed" || { echo "$failures failed" >&2; exit 1; }
