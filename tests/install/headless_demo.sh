#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's demo command as a new user runs it on a machine without a
# display, in a clean clone of the repository (readme_install.sh's, whose
# build it reuses): it must exit 0, say what the run did in its lines, and
# leave a PNG screenshot of the status window.
# Usage: headless_demo.sh CLONE
set -euo pipefail

cd "$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-headless-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY ./scripts/demo.sh >"$work/demo.log" 2>&1 || status=$?
sed -n '/^What the run did:/,$p' "$work/demo.log"
if [ "$status" -ne 0 ]; then
    cat "$work/demo.log" >&2
    echo "FAIL the demo command ended with exit status $status" >&2
    exit 1
fi
failed=0
for line in '  boot picture: .*/LOGO.SYS is now [A-Z]*\.BMP$' \
    '  tune: [A-Z]*\.MID played for [0-9.]* s of audio' \
    '  status window: .*status-window.png ([0-9]*x[0-9]*)$' \
    '  boot screen: .*/frame-000.png, as Windows 95 shows'; do
    if ! grep -q -- "$line" "$work/demo.log"; then
        echo "FAIL no line like: $line" >&2
        failed=1
    fi
done
shot=build/demo/headless/status-window.png
if [ "$(file -b --mime-type "$shot")" != image/png ]; then
    echo "FAIL $shot is not a PNG" >&2
    failed=1
elif ! identify -format '%w %h' "$shot" | awk '{ exit !($1 >= 200 && $2 >= 100) }'; then
    echo "FAIL $shot is no window: $(identify "$shot")" >&2
    failed=1
fi
[ $failed -eq 0 ] && echo "ok: the demo command without a display"
exit $failed
