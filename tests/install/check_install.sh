#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a fresh prefix and fails unless every file a desktop
# user needs is there.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail

build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

expected=(
    bin/tessary
    bin/tessary-logo
    libexec/tessary/tessary-wait
    share/icons/hicolor/16x16/apps/tessary.png
    share/icons/hicolor/32x32/apps/tessary.png
    share/icons/hicolor/48x48/apps/tessary.png
    share/icons/hicolor/256x256/apps/tessary.png
    share/icons/hicolor/scalable/apps/tessary.svg
    share/applications/tessary.desktop
    share/tessary/autostart/tessary.desktop
    share/doc/tessary/examples/TESSARY.INI
    share/doc/tessary/examples/WIN.INI
    share/doc/tessary/examples/tessary.conf
    share/metainfo/org.example.tessary.metainfo.xml
    share/man/man1/tessary.1
    share/man/man1/tessary-logo.1
)
status=0
for file in "${expected[@]}"; do
    if [ ! -s "$prefix/$file" ]; then
        echo "FAIL missing or empty: $file" >&2
        status=1
    fi
done
for program in bin/tessary bin/tessary-logo libexec/tessary/tessary-wait; do
    if [ ! -x "$prefix/$program" ]; then
        echo "FAIL $program is not executable" >&2
        status=1
    fi
done
# Each theme icon has the size its folder names.
for size in 16 32 48 256; do
    icon="$prefix/share/icons/hicolor/${size}x${size}/apps/tessary.png"
    [ -s "$icon" ] || continue
    width=$(od -An -tu1 -j16 -N8 "$icon" | awk '{ print $3 * 256 + $4, $7 * 256 + $8 }')
    if [ "$width" != "$size $size" ]; then
        echo "FAIL ${size}x${size} icon is $width" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "ok: ${#expected[@]} files installed"
exit $status
