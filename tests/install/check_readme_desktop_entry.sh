#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's desktop entry that boots Windows 95 (the one that sets
# TESSARY_DRIVE_C) passes desktop-file-validate, and its Exec line, run as a
# desktop runs it, starts tessary in C:\TESSARY.
# Usage: check_readme_desktop_entry.sh README.md
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
entry="$work/windows95.desktop"

# The ini block holding "[Desktop Entry]" and TESSARY_DRIVE_C.
awk '
    /^```ini$/ { block = ""; inside = 1; next }
    /^```$/ && inside { if (block ~ /\[Desktop Entry\]/ && block ~ /TESSARY_DRIVE_C/) { printf "%s", block; exit } inside = 0; next }
    inside { block = block $0 "\n" }
' "$1" > "$entry"
if [ ! -s "$entry" ]; then
    echo "FAIL no desktop entry setting TESSARY_DRIVE_C in $1" >&2
    exit 1
fi
"$here/check_desktop_files.sh" "$entry"
"$here/check_desktop_exec.py" "$entry"
