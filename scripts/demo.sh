#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds Tessary and runs it once on the bundled
# demo: a drive C inside the build tree with four pictures and three tunes.
# Nothing outside build/ is written.
#
# With a display, the status window shows and the tune plays. Without one (a
# server, a container, a CI runner), the same run happens on a virtual screen
# (Xvfb) with the tune written to a WAV file, and a few lines say what it
# did: the picture now in LOGO.SYS, the tune and how long it played, a
# screenshot of the status window, and the boot screen that picture gives.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
# RelWithDebInfo for a new build tree; one already there keeps its type.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tessary tessary-logo demo

demo_drive_c="$PWD/build/demo/drive_c"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "Demo drive C: $demo_drive_c (its LOGO.SYS is the boot picture)"
    cd "$demo_drive_c/TESSARY"
    TESSARY_DRIVE_C="$demo_drive_c" exec "$OLDPWD/build/tessary"
fi

out="$PWD/build/demo/headless"
rm -rf "$out"
mkdir -p "$out"
tune="$out/tune.wav"
echo "No display: the demo runs on a virtual screen (Xvfb), its tune goes to a WAV file."
echo
echo "What tessary --check says a run will do:"
(
    cd "$demo_drive_c/TESSARY"
    TESSARY_DRIVE_C="$demo_drive_c" TESSARY_AUDIO_DRIVER=file TESSARY_AUDIO_FILE="$tune" \
        "$OLDPWD/build/tessary" --check
) | grep -E '^(PROBLEM|ok      (drive C|picture|tune|SoundFont|audio|NumSeconds|verdict))' |
    sed 's/^/  /' || true
echo

# Which tune the run opens, seen from outside: the open of a *.MID file in
# the program folder.
(cd "$demo_drive_c/TESSARY" && find . -maxdepth 1 -iname '*.mid' -printf '%f\n') >"$out/tunes"
inotifywait -m -q -e open --format '%f' "$demo_drive_c/TESSARY" >"$out/opened" 2>/dev/null &
watcher=$!
trap 'kill "$watcher" 2>/dev/null || true' EXIT
sleep 0.3  # until the watch is set up
status=0
scripts/screenshot.sh --build build --in-place --audio-file "$tune" \
    --output "$out/status-window.png" --wait 60 >"$out/screenshot.log" 2>&1 || status=$?
kill "$watcher" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    cat "$out/screenshot.log" >&2
    echo "demo: the run failed (exit status $status)" >&2
    exit 1
fi

echo "What the run did:"
failed=0
picture=
for bmp in "$demo_drive_c"/TESSARY/*.BMP; do
    cmp -s "$bmp" "$demo_drive_c/LOGO.SYS" && picture=$(basename "$bmp")
done
if [ -n "$picture" ]; then
    echo "  boot picture: $demo_drive_c/LOGO.SYS is now $picture"
else
    echo "  boot picture: LOGO.SYS holds none of the pictures" >&2
    failed=1
fi

played=$(grep -ixF -f "$out/tunes" "$out/opened" | head -n1 || true)
if [ -s "$tune" ]; then
    # The WAV's byte rate is at byte 28; its samples follow the "data" chunk's header.
    byte_rate=$(od -An -tu4 -j28 -N4 "$tune" | tr -d ' ')
    data_at=$(grep -obUaF data "$tune" | head -n1 | cut -d: -f1)
    bytes=$(($(stat -c %s "$tune") - data_at - 8))
    seconds=$(awk -v b="$bytes" -v r="$byte_rate" 'BEGIN { printf "%.1f", b / r }')
    echo "  tune: ${played:-a tune} played for $seconds s of audio ($tune)"
else
    echo "  tune: no audio was written to $tune" >&2
    failed=1
fi

shot="$out/status-window.png"
if [ "$(file -b --mime-type "$shot" 2>/dev/null)" = image/png ]; then
    echo "  status window: $shot ($(sed -n 's/.*(\([0-9]*x[0-9]*\)).*/\1/p' "$out/screenshot.log"))"
else
    echo "  status window: no screenshot" >&2
    failed=1
fi

if [ -n "$picture" ] &&
    build/tessary-logo --preview-frames "$out/boot-screen" "$demo_drive_c/LOGO.SYS" >/dev/null; then
    frames=$(find "$out/boot-screen" -name 'frame-*.png' | wc -l)
    if [ "$frames" -gt 1 ]; then
        motion="the first of $frames frames of its animation"
    else
        motion="a still picture"
    fi
    echo "  boot screen: $out/boot-screen/frame-000.png, as Windows 95 shows $picture ($motion)"
else
    echo "  boot screen: tessary-logo --preview-frames failed" >&2
    failed=1
fi
exit $failed
