#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian 12 packages Tessary needs for a purpose, and only those
# that are missing, so a second run takes a moment.
#
# Usage: scripts/install-deps.sh demo|test
#   demo  what building Tessary and running its demo need; without a display,
#         also the virtual screen the demo then runs on and the tools that
#         show what it did (scripts/demo.sh)
#   test  everything: the above, and what the tests, fuzzing, screenshots,
#         benchmarks and the Debian packages need (scripts/test.sh)
set -euo pipefail

build=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev libpng-dev libfontconfig-dev
    libfluidsynth-dev libnbd-dev libimagequant-dev nlohmann-json3-dev
)
# A General MIDI SoundFont, and a font close to the layout's; QEMU's
# qemu-nbd and libnbd, for the images in the formats QEMU serves.
run=(fluid-soundfont-gm fonts-liberation2 qemu-utils libnbd0)
# The demo with no display: a virtual screen, its screenshot, and the file
# type of what it wrote.
headless_demo=(xvfb xauth x11-utils imagemagick file inotify-tools)
tests=(
    libgtest-dev googletest libbenchmark-dev
    # tests, fuzzing, screenshots and benchmarks
    clang libclang-rt-14-dev timgm6mb-soundfont fluidsynth timidity
    xvfb xauth x11-utils xdotool imagemagick openbox libxcb1-dev file inotify-tools
    dbus dbus-daemon dbus-user-session at-spi2-core python3-pyatspi strace e2fsprogs
    pulseaudio pulseaudio-utils sox mandoc desktop-file-utils man-db libglib2.0-bin
    valgrind hyperfine time
    # tessary-logo: WebP and other readers for Qt, and photos nobody here made
    # for its benchmark
    qt6-image-formats-plugins mate-backgrounds
    # disk images: made, read and checked by tools nobody here wrote
    dosfstools mtools exfatprogs bximage
    # an emulator that talks on its terminal, for the test of `tessary -- COMMAND`
    qemu-system-x86
    # the Debian packages: built, checked, and installed into a fresh Debian 12
    # root (scripts/build-package.sh, scripts/test-package.sh)
    debhelper dpkg-dev lintian appstream mmdebstrap
)

case ${1:-} in
    demo)
        packages=("${build[@]}" "${run[@]}")
        if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
            packages+=("${headless_demo[@]}")
        fi
        ;;
    test) packages=("${build[@]}" "${run[@]}" "${tests[@]}") ;;
    *)
        echo "usage: $0 demo|test" >&2
        exit 2
        ;;
esac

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
