#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds everything with warnings as errors, and
# runs the whole test suite: the tests as built, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, each fuzz target for a
# short while, the fault campaign against the built program, the README's
# install sequence and its demo command without a display from a clean clone,
# the Debian packages with lintian, and the benchmarks at their smallest
# sizes to show they still run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs=$(nproc)

scripts/install-deps.sh test

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARY_SANITIZE=ON -DTESSARY_WERROR=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 600 -L unit

echo "== fuzz targets, 30 seconds each"
bash fuzz/run.sh 30

echo "== fault campaign against the built program"
bash tests/fault_campaign/run.sh build

echo "== the README's install sequence into a temporary prefix, then its demo command without a display, from a clean clone"
bash tests/install/readme_install.sh "$root"

echo "== the Debian packages: dpkg-buildpackage, lintian, desktop-file-validate, appstreamcli"
# The whole packaging check, scripts/test-package.sh, takes longer; this is
# its first half.
bash scripts/build-package.sh "$root/build-package"

echo "== benchmarks, smallest sizes (a smoke run: the figures are not judged)"
bash bench/run.sh --tiny --build-dir build

echo "== all passed"
