#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The menu and autostart entries pass desktop-file-validate without a word.
# Usage: check_desktop_files.sh FILE...
set -euo pipefail

status=0
for entry in "$@"; do
    if ! output=$(desktop-file-validate "$entry" 2>&1) || [ -n "$output" ]; then
        echo "FAIL $entry:" >&2
        echo "$output" >&2
        status=1
    else
        echo "ok $entry"
    fi
done
exit $status
