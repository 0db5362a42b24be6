#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the install commands of README.md as a user would, from a clean clone
# of the repository's committed state, into a temporary prefix instead of
# /usr/local, and checks that the program they install runs; then the demo
# command there without a display (headless_demo.sh). The commands
# are read from the README itself, so the two cannot drift apart.
# Usage: readme_install.sh [REPOSITORY]   (default: the one holding this script)
set -euo pipefail

repository=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-readme-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

git clone -q "$repository" "$work/source"
cd "$work/source"

# The cmake lines of the README's first sh block under "### From the source",
# in its install section.
mapfile -t commands < <(awk '
    /^### From the source/ { section = 1; next }
    /^##/ { section = 0 }
    section && /^```sh/ { block = 1; next }
    block && /^```/ { exit }
    block && /^(sudo )?cmake / { print }
' README.md)
if [ ${#commands[@]} -eq 0 ]; then
    echo "FAIL no cmake commands found under '### From the source' in README.md" >&2
    exit 1
fi

# Only the prefix and sudo change; the compiler cache, when there is one,
# just saves time.
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
for command in "${commands[@]}"; do
    command=${command#sudo }
    command=${command//\/usr\/local/$prefix}
    echo "+ $command"
    eval "$command"
done

status=0
if [ -e build/tests ] || [ -n "$(find build -name '*_test' -type f -print -quit)" ]; then
    echo "FAIL the install build built the tests" >&2
    status=1
fi
version=$("$prefix/bin/tessary" --version) || status=1
echo "installed: $version"
for file in share/man/man1/tessary.1 share/applications/tessary.desktop \
    share/tessary/autostart/tessary.desktop; do
    if [ ! -s "$prefix/$file" ]; then
        echo "FAIL missing: $file" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "ok: the README's install sequence works"
[ $status -eq 0 ] || exit $status

# Then the README's demo command, in the same clone, as on a machine without
# a display.
bash tests/install/headless_demo.sh "$work/source"
