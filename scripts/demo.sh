#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds Tessary and runs it once on the bundled
# demo: a drive C inside the build tree with four pictures and three tunes.
# Nothing outside build/ is written.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tessary demo

demo_drive_c="$PWD/build/demo/drive_c"
echo "Demo drive C: $demo_drive_c (its LOGO.SYS is the boot picture)"
cd "$demo_drive_c/TESSARY"
TESSARY_DRIVE_C="$demo_drive_c" exec "$OLDPWD/build/tessary"
