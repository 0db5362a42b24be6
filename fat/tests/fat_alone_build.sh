#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Proves that the FAT engine stands on the C++ standard library alone: every
# header it includes from outside its own folders is one of the library's,
# its sources compile with its own folders as the only include paths, a
# program that opens a volume in memory links with nothing else, and no
# object asks for the environment.
# Usage: fat_alone_build.sh FAT_SOURCE_DIR CXX
set -euo pipefail

fat=$(realpath "$1")
cxx=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-fat-alone.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL $*" >&2
    exit 1
}

# The folder of the C++ library's own headers, as the compiler searches it.
stdcxx=$("$cxx" -xc++ -std=c++20 -E -v - </dev/null 2>&1 |
    sed -n 's/^ \(\/[^ ]*\/c++\/[0-9.]*\)$/\1/p' | head -n 1)
[ -f "$stdcxx/vector" ] || fail "no C++ library headers found (got '$stdcxx')"

sources=$(find "$fat" -path "$fat/tests" -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
for header in $(sed -n 's/^#include <\([^>]*\)>.*/\1/p' $sources | sort -u); do
    [ -f "$stdcxx/$header" ] || fail "the FAT engine includes <$header>, not a C++ library header"
done

launcher=()
if command -v ccache >/dev/null; then
    launcher=(ccache)
fi
for source in "$fat"/*.cpp; do
    "${launcher[@]}" "$cxx" -std=c++20 -O1 -I "$fat/include" -I "$fat/private" \
        -c "$source" -o "$work/$(basename "$source" .cpp).o" || fail "compiling $source"
done
if nm -u "$work"/*.o | grep -wE 'getenv|secure_getenv|environ|__environ'; then
    fail "the FAT engine reads the environment"
fi

cat >"$work/main.cpp" <<'PROGRAM'
#include <cstdio>
#include <vector>

#include "fat/fat_volume.h"

int main() {
    fat::MemoryBlockDevice device(std::vector<std::byte>(1 << 20));
    try {
        fat::FatVolume volume(device);
    } catch (const fat::ImageError& e) {
        std::printf("%s\n", e.what());
        return 0;
    }
    return 1;
}
PROGRAM
"$cxx" -std=c++20 -I "$fat/include" "$work/main.cpp" "$work"/*.o -o "$work/alone" ||
    fail "linking a program with the FAT engine alone"
"$work/alone" >/dev/null || fail "a blank device taken for a volume"
echo "ok: the FAT engine builds and runs on the C++ library alone"
