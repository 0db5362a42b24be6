#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders every demo tune through the real synthesizer and fails unless each
# gives audible (non-silent) audio.
# Usage: render_demo_tunes.sh PROGRAM_DIR SOUNDFONT
set -euo pipefail

program_dir=$1
soundfont=$2
# RMS amplitude (full scale 1.0) below which a rendering counts as silent:
# the demo tunes render at about 0.01 with the small GM SoundFont.
min_rms=0.002

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for tune in WALTZ.MID MARCH.MID LULLABY.MID; do
    wav="$work/${tune%.MID}.wav"
    if ! fluidsynth -ni -q -F "$wav" -r 22050 "$soundfont" "$program_dir/$tune" \
        >"$work/fluidsynth.log" 2>&1; then
        echo "FAIL $tune: fluidsynth failed:" >&2
        cat "$work/fluidsynth.log" >&2
        status=1
        continue
    fi
    rms=$(sox "$wav" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }')
    if [ -z "$rms" ] || ! awk -v rms="$rms" -v min="$min_rms" 'BEGIN { exit !(rms > min) }'; then
        echo "FAIL $tune: RMS amplitude '${rms}' is not above $min_rms" >&2
        status=1
    else
        echo "ok $tune: RMS amplitude $rms"
    fi
done
exit $status
