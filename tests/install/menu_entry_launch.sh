#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The installed menu entry, started as a desktop starts it (gio launch), with
# no TESSARY_* variable anywhere: drive C, a raw FAT disk image, and the sound
# come from the settings file alone. Fails unless the run writes the picture
# into the image's LOGO.SYS, leaves a clean FAT (fsck.fat), and ends at its
# tick.
# Usage: menu_entry_launch.sh BUILD_DIR SOUNDFONT
set -euo pipefail

build_dir=$1
soundfont=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

image="$work/win95.img"
truncate -s 16M "$image"
mkfs.fat -F 16 "$image" >/dev/null
export MTOOLS_SKIP_CHECK=1
mmd -i "$image" ::WINDOWS ::TESSARY
printf '[Tessary]\r\nMainPath=C:\\TESSARY\r\n' >"$work/WIN.INI"
printf '[General]\r\nNumPics=1\r\nNumSeconds=2\r\n' >"$work/TESSARY.INI"
head -c 3000 /dev/urandom >"$work/picture"
printf 'the old picture' >"$work/old"
mcopy -i "$image" "$work/WIN.INI" ::WINDOWS/WIN.INI
mcopy -i "$image" "$work/TESSARY.INI" ::TESSARY/TESSARY.INI
mcopy -i "$image" "$work/picture" ::TESSARY/SUNSET.BMP
mcopy -i "$image" "$work/old" ::LOGO.SYS

mkdir -p "$work/config/tessary"
cat >"$work/config/tessary/tessary.conf" <<CONF
# As a user writes it for the menu entry.
drive_c = $image
soundfont = $soundfont
audio_driver = file
audio_file = $work/tune.wav
CONF

for variable in $(env | grep -o '^TESSARY_[A-Z_]*'); do
    unset "$variable"
done
mkdir -m 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime"
export PATH="$prefix/bin:$PATH" QT_QPA_PLATFORM=offscreen
program=$(realpath "$prefix/bin/tessary")

gio launch "$prefix/share/applications/tessary.desktop"

# Each process of the installed program, by the file it runs.
running() {
    local exe
    for exe in /proc/[0-9]*/exe; do
        [[ $exe -ef $program ]] && return 0
    done
    return 1
}
# The entry's "env" becomes the program a moment after gio has returned.
for ((i = 0; i < 100; i++)); do
    running && break
    sleep 0.1
done
for ((i = 0; i < 600; i++)); do
    running || break
    sleep 0.1
done
if running; then
    echo "FAIL the program started from the menu entry still runs after 60 s" >&2
    exit 1
fi
if ! mtype -i "$image" ::LOGO.SYS | cmp -s - "$work/picture"; then
    echo "FAIL LOGO.SYS inside the image is not the picture" >&2
    exit 1
fi
fsck.fat -n "$image" >"$work/fsck.log" 2>&1 || { cat "$work/fsck.log" >&2; exit 1; }
echo "ok: the menu entry, drive C from the settings file only, wrote LOGO.SYS into the image"
