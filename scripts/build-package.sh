#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian packages tessary and tessary-logo from this tree, and
# checks them as the archive would: lintian (no error, no warning), the
# desktop entries with desktop-file-validate, the AppStream metainfo with
# appstreamcli. The tree is copied first (its tracked and new files, not the
# build folders), so that nothing is written beside it.
#
# Usage: scripts/build-package.sh [OUTPUT_DIR]   (default: build-package)
# Leaves OUTPUT_DIR/tessary_*.deb and OUTPUT_DIR/tessary-logo_*.deb, and the
# package build's tree in OUTPUT_DIR/source (its demo drive C in
# OUTPUT_DIR/source/obj-*/demo/drive_c).
set -euo pipefail
cd "$(dirname "$0")/.."
output=$(realpath -m "${1:-build-package}")

version=$(dpkg-parsechangelog -S Version)
rm -rf "$output"
mkdir -p "$output/source"
if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
        tar --null -T - -cf - | tar -xf - -C "$output/source"
else
    tar --exclude='./build*' -cf - . | tar -xf - -C "$output/source"
fi

echo "Building tessary $version"
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
(
    cd "$output/source"
    # Quiet unless it fails: the whole log is kept beside the packages.
    if ! dpkg-buildpackage -us -uc -b >"$output/build.log" 2>&1; then
        tail -n 60 "$output/build.log" >&2
        echo "build-package.sh: dpkg-buildpackage failed; the log is $output/build.log" >&2
        exit 1
    fi
)
# dpkg-buildpackage leaves its results beside the source tree.
changes="$output/tessary_${version}_$(dpkg --print-architecture).changes"
ls "$output"/*.deb

echo "lintian:"
# --fail-on warning: a warning fails as an error does; overrides carry their reasons.
lintian --fail-on error,warning --display-info "$changes"
echo "lintian: no errors, no warnings"

unpacked="$output/unpacked"
for deb in "$output"/*.deb; do
    dpkg-deb -x "$deb" "$unpacked"
done
desktop-file-validate "$unpacked/usr/share/applications/tessary.desktop" \
    "$unpacked/usr/share/tessary/autostart/tessary.desktop"
echo "desktop-file-validate: both entries pass"
appstreamcli validate --no-net --pedantic "$unpacked"/usr/share/metainfo/*.metainfo.xml
