#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds the source tree with -DTESSARY_BUILD_PLAYER=OFF as on
# a machine without the FluidSynth, PulseAudio and ALSA development files:
# pkg-config is given a folder of every .pc file it knows but theirs. Fails
# unless a configure that wants the player stops at FluidSynth, and the one
# without it builds a tessary-logo that runs, writes into a drive C through
# the player's drives, links none of them, and no tessary beside it.
# Usage: logo_alone_build.sh SOURCE_DIR
set -euo pipefail

source_dir=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-logo-alone.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL $*" >&2
    exit 1
}

mkdir "$work/pc"
IFS=: read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_dirs[@]}"; do
    for pc in "$dir"/*.pc; do
        [ -e "$pc" ] || continue
        name=$(basename "$pc" .pc)
        case $name in
            fluidsynth | libpulse | libpulse-* | alsa) continue ;;
        esac
        [ -e "$work/pc/$name.pc" ] || ln -s "$pc" "$work/pc/$name.pc"
    done
done
export PKG_CONFIG_LIBDIR="$work/pc" PKG_CONFIG_PATH=
for name in fluidsynth libpulse alsa; do
    if pkg-config --exists "$name"; then
        fail "pkg-config still finds $name"
    fi
done

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

if cmake -S "$source_dir" -B "$work/with-player" -G Ninja -DTESSARY_BUILD_TESTS=OFF \
    >"$work/with-player.log" 2>&1; then
    fail "the configure with the player went through without FluidSynth"
fi
grep -q fluidsynth "$work/with-player.log" || {
    cat "$work/with-player.log" >&2
    fail "the configure with the player stopped, but not at FluidSynth"
}

cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSARY_BUILD_PLAYER=OFF -DTESSARY_BUILD_TESTS=OFF "${launcher[@]}" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    fail "the configure without the player"
}
nice cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 || {
    tail -n 40 "$work/build.log" >&2
    fail "the build without the player"
}

logo="$work/build/tessary-logo"
"$logo" --help >/dev/null || fail "tessary-logo --help"
"$logo" --check "$work/build/demo/drive_c/TESSARY/AURORA.BMP" || fail "the demo's band picture"
if ldd "$logo" | grep -E 'fluidsynth|libpulse|libasound'; then
    fail "tessary-logo links a sound library"
fi
if readelf -d "$logo" | grep NEEDED | grep -E 'fluidsynth|libpulse|libasound'; then
    fail "tessary-logo names a sound library it needs"
fi
# The drives it shares with the player (over fat and disk_image) are there.
mkdir "$work/drive_c"
"$logo" --into "$work/drive_c" "$work/build/demo/drive_c/TESSARY/AURORA.BMP" ||
    fail "tessary-logo --into a folder"
"$logo" --check "$work/drive_c/LOGO.SYS" || fail "the LOGO.SYS --into wrote"
[ ! -e "$work/build/tessary" ] || fail "tessary was built"
echo "ok: tessary-logo builds and runs without the player's development files"
