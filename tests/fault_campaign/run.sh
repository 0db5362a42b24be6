#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fault campaign: runs the built program against a broken disk, broken
# settings, pictures, tunes and sound set-ups, kills and closes it, and checks
# each outcome. Prints a table (case, expected, seen, pass); exits non-zero
# when a case fails.
#
#   tests/fault_campaign/run.sh [BUILD_DIR | PROGRAM] [--kills N] [--only TEXT]
#
# BUILD_DIR defaults to build (the program is BUILD_DIR/tessary). The program
# runs in a private X server with a window manager and a private D-Bus
# session; what it shows is read through the accessibility tree. Needs Xvfb,
# openbox, xdotool, dbus-run-session, prlimit and python3-pyatspi; the
# disk-full and read-only-drive cases that need mounting run only as root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
target=${1:-build}
shift || true
if [ -d "$target" ]; then
    program="$target/tessary"
else
    program="$target"
fi
if [ ! -x "$program" ]; then
    echo "fault campaign: no program at $program" >&2
    exit 2
fi
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

for tool in Xvfb openbox xdotool xprop dbus-run-session timeout prlimit; do
    if ! command -v "$tool" >/dev/null; then
        echo "fault campaign: $tool is missing" >&2
        exit 2
    fi
done
# The system's python3 has the Debian bindings; another python3 first on
# PATH may not.
python=/usr/bin/python3
if ! "$python" -c 'import pyatspi' 2>/dev/null; then
    echo "fault campaign: python3-pyatspi is missing" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-faults.XXXXXX")
pids=()
cleanup() {
    # The window manager first, then the X server it talks to.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    # A case interrupted half-way may leave its mounts behind.
    if [ "$(id -u)" -eq 0 ]; then
        { grep -F " $work/" /proc/mounts || true; } | cut -d' ' -f2 | sort -r |
            while read -r mount_point; do umount "$mount_point" || true; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    echo "fault campaign: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 2
fi
export DISPLAY=":$(head -n1 "$work/display")"

# The window manager turns Alt+F4 into the close request a user makes.
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done

# The D-Bus daemon and the accessibility registry announce themselves on
# the way; only the campaign's own lines are of interest.
set +e
timeout -k 10 900 dbus-run-session -- "$python" "$here/campaign.py" \
    --exe "$program" --work "$work" "$@" 2>&1 |
    grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon is running'
status=${PIPESTATUS[0]}
set -e
exit "$status"
