#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages Tessary needs to build, run and test, and
# only those that are missing, so a second run takes a moment.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev libpng-dev
    libfluidsynth-dev libnbd-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev
    # run: a General MIDI SoundFont, and a font close to the layout's; QEMU's
    # qemu-nbd and libnbd, for the images in the formats QEMU serves
    fluid-soundfont-gm fonts-liberation2 qemu-utils libnbd0
    # tests, fuzzing, screenshots and benchmarks
    clang libclang-rt-14-dev timgm6mb-soundfont fluidsynth timidity
    xvfb xauth x11-utils xdotool imagemagick openbox libxcb1-dev
    dbus dbus-daemon dbus-user-session at-spi2-core python3-pyatspi strace e2fsprogs
    pulseaudio pulseaudio-utils sox mandoc desktop-file-utils man-db
    valgrind hyperfine time
    # tessary-logo: colour reduction, WebP and other readers for Qt, and photos
    # nobody here made for its benchmark
    libimagequant-dev qt6-image-formats-plugins mate-backgrounds
    # disk images: made, read and checked by tools nobody here wrote
    dosfstools mtools qemu-utils exfatprogs
    # an emulator that talks on its terminal, for the test of `tessary -- COMMAND`
    qemu-system-x86
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq -o=Dpkg::Use-Pty=0 --no-install-recommends "${missing[@]}" >/dev/null
