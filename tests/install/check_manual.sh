#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The manual page lints clean under mandoc and formats without groff warnings.
# Usage: check_manual.sh PAGE
set -euo pipefail

page=$1
status=0
if ! output=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$output" ]; then
    echo "FAIL mandoc -T lint:" >&2
    echo "$output" >&2
    status=1
fi
if ! output=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || [ -n "$output" ]; then
    echo "FAIL man --warnings:" >&2
    echo "$output" >&2
    status=1
fi
# The sections a user looks for.
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
    if ! grep -q "^\.SH \"\?$section\"\?\$" "$page"; then
        echo "FAIL section $section is missing" >&2
        status=1
    fi
done
exit $status
