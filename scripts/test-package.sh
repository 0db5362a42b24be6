#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The packaging check: builds the Debian packages (scripts/build-package.sh:
# lintian and the validators included), makes a minimal Debian 12 root with
# mmdebstrap from the archive apt uses on this machine, and there, as on a
# system that never saw the source tree:
#   - installs both packages with `apt-get install ./...deb`, so that their
#     dependencies come from the archive;
#   - runs `tessary --version`, `tessary --check` on the demo drive C,
#     `tessary-logo` converting a picture, and one run of tessary on a
#     virtual screen (Xvfb) that must change LOGO.SYS and end at its tick;
#   - purges the packages and shows that none of their files, and none of
#     the packages they brought, is left.
# Needs root (for the chroot) and the network (for the archive).
#
# Usage: scripts/test-package.sh [WORK_DIR]   (default: build-package)
# WORK_DIR.apt-archives keeps the packages downloaded into the root for the
# next run. About 4 minutes beyond the package build on a first run, here.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(realpath -m "${1:-build-package}")
started=$SECONDS

cache="$work.apt-archives"
mkdir -p "$cache"
scripts/build-package.sh "$work"
demo_drive_c=$(echo "$work"/source/obj-*/demo/drive_c)
[ -d "$demo_drive_c" ] || { echo "test-package.sh: no demo drive C in the package build" >&2; exit 1; }

# The archive apt uses here: this machine's own sources.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$file" ] && sources+=("$file")
done

inside="$work/inside.sh"
cat >"$inside" <<'SCRIPT'
#!/bin/sh
# Runs inside the fresh root.
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
step() { echo "-- $*"; }
dpkg-query -W -f='${Package}\n' | sort >/tmp/packages-before

step "apt-get install ./tessary_*.deb ./tessary-logo_*.deb"
# The SoundFont the package recommends, in its small alternative: the other,
# fluid-soundfont-gm, is a 120 MB download.
apt-get install -y -qq -o=Dpkg::Use-Pty=0 timgm6mb-soundfont >/dev/null
cd /tmp/debs
apt-get install -y -qq -o=Dpkg::Use-Pty=0 ./tessary_*.deb ./tessary-logo_*.deb >/tmp/install.log 2>&1 ||
    { cat /tmp/install.log; exit 1; }
cd /
dpkg-query -W -f='${Package}\n' | sort >/tmp/packages-installed
echo "installed with $(comm -13 /tmp/packages-before /tmp/packages-installed | wc -l) packages from the archive"
dpkg -L tessary tessary-logo | sort -u >/tmp/package-files

step "tessary --version"
tessary --version

step "tessary --check on the demo drive C"
cd /tmp/drive_c/TESSARY
TESSARY_DRIVE_C=/tmp/drive_c TESSARY_AUDIO_DRIVER=file TESSARY_AUDIO_FILE=/tmp/tune.wav \
    tessary --check >/tmp/check.txt || { cat /tmp/check.txt; exit 1; }
grep -E '^(PROBLEM|ok      (drive C|SoundFont|verdict))' /tmp/check.txt
cd /

step "tessary-logo converting a picture"
# A picture of 64 by 48 pixels, 24-bit, written by hand: no tool of the build
# machine made it.
printf 'P6\n64 48\n255\n' >/tmp/photo.ppm
head -c $((64 * 48 * 3)) /dev/urandom >>/tmp/photo.ppm
tessary-logo /tmp/photo.ppm /tmp/PHOTO.BMP
tessary-logo --check /tmp/PHOTO.BMP

step "one run on a virtual screen"
apt-get install -y -qq -o=Dpkg::Use-Pty=0 --no-install-recommends xvfb xauth >/dev/null
before=none
[ -e /tmp/drive_c/LOGO.SYS ] && before=$(cksum </tmp/drive_c/LOGO.SYS)
cd /tmp/drive_c/TESSARY
start=$(date +%s)
status=0
TESSARY_DRIVE_C=/tmp/drive_c TESSARY_AUDIO_DRIVER=file TESSARY_AUDIO_FILE=/tmp/tune.wav \
    XDG_RUNTIME_DIR=/tmp timeout 120 xvfb-run -a tessary >/tmp/run.log 2>&1 || status=$?
cd /
ticks=$(sed -n 's/^NumSeconds=//p' /tmp/drive_c/TESSARY/TESSARY.INI | tr -d '\r')
echo "exit status $status after $(($(date +%s) - start)) s (NumSeconds=$ticks)"
[ "$status" -eq 0 ] || { cat /tmp/run.log; exit 1; }
picture=
for bmp in /tmp/drive_c/TESSARY/*.BMP; do
    cmp -s "$bmp" /tmp/drive_c/LOGO.SYS && picture=$(basename "$bmp")
done
[ -n "$picture" ] && [ "$(cksum </tmp/drive_c/LOGO.SYS)" != "$before" ] ||
    { echo "LOGO.SYS was not changed"; exit 1; }
echo "LOGO.SYS is now $picture"
[ -s /tmp/tune.wav ] && echo "the tune: $(stat -c %s /tmp/tune.wav) bytes of WAV"

step "apt-get purge"
apt-get purge -y -qq -o=Dpkg::Use-Pty=0 tessary tessary-logo timgm6mb-soundfont xvfb xauth >/dev/null
apt-get autoremove --purge -y -qq -o=Dpkg::Use-Pty=0 >/dev/null
left=0
while read -r file; do
    if [ -e "$file" ] && [ ! -d "$file" ]; then echo "left: $file"; left=1; fi
done </tmp/package-files
for dir in /usr/share/doc/tessary /usr/share/doc/tessary-logo /usr/share/tessary; do
    [ -e "$dir" ] && { echo "left: $dir"; left=1; }
done
if dpkg-query -W tessary tessary-logo >/dev/null 2>&1; then
    echo "left: the packages' records in dpkg"; left=1
fi
dpkg-query -W -f='${Package}\n' | sort >/tmp/packages-after
if ! cmp -s /tmp/packages-before /tmp/packages-after; then
    echo "left: packages that were not there before:"
    comm -13 /tmp/packages-before /tmp/packages-after
    left=1
fi
[ $left -eq 0 ] || exit 1
echo "nothing is left: no file of either package, and the same $(wc -l </tmp/packages-after) packages as before"
SCRIPT
chmod +x "$inside"

echo "== a fresh Debian 12 root (mmdebstrap), the packages installed, run and purged"
mkdir -p "$work/debs"
cp "$work"/tessary_*.deb "$work"/tessary-logo_*.deb "$work/debs/"
# The hooks run inside mmdebstrap's root with /proc, /sys and /dev mounted;
# the downloaded packages are kept in $cache for the next run.
mmdebstrap --variant=apt --mode=root --quiet \
    --skip=download/empty \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives' \
    --setup-hook="sync-in '$cache' /var/cache/apt/archives" \
    --customize-hook='mkdir -p "$1"/tmp/debs "$1"/tmp/drive_c' \
    --customize-hook="sync-in '$work/debs' /tmp/debs" \
    --customize-hook="sync-in '$demo_drive_c' /tmp/drive_c" \
    --customize-hook="upload '$inside' /tmp/inside.sh" \
    --customize-hook='chroot "$1" sh /tmp/inside.sh' \
    --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
    bookworm /dev/null "${sources[@]}"

echo "test-package.sh: passed in $((SECONDS - started)) s"
