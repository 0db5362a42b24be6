#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the Exec line of each desktop entry the way a desktop does, with a
stand-in `tessary` on PATH that records the start folder it is given, and
fails unless the program starts, told to start in C:\\TESSARY, whether drive
C and that folder exist or not.

Usage: check_desktop_exec.py FILE...
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path


def split_exec(value):
    """The arguments of an Exec value: blanks separate them, and inside
    double quotes a backslash takes the next character literally (only ",
    `, $ and \\ may follow it there)."""
    args, current, quoted, in_word, i = [], "", False, False, 0
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value):
            current += value[i + 1]
            i += 2
            continue
        if c == '"':
            quoted = not quoted
            in_word = True
        elif c == " " and not quoted:
            if in_word:
                args.append(current)
            current, in_word = "", False
        else:
            current += c
            in_word = True
        i += 1
    if in_word:
        args.append(current)
    return args


def exec_argv(entry):
    for line in Path(entry).read_text().splitlines():
        if line.startswith("Exec="):
            # The value's own escapes first (a doubled backslash is one), then the
            # Exec key's quoting.
            return split_exec(line[len("Exec="):].replace("\\\\", "\\"))
    raise SystemExit(f"FAIL {entry}: no Exec line")


def main():
    status = 0
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        bin_dir = work / "bin"
        bin_dir.mkdir()
        stand_in = bin_dir / "tessary"
        stand_in.write_text('#!/bin/sh\nprintf %s "$TESSARY_START_IN" > "$TESSARY_TEST_RECORD"\n')
        stand_in.chmod(0o755)
        present = work / "present"
        (present / "TESSARY").mkdir(parents=True)
        cases = [
            ("program folder present", str(present), "C:\\TESSARY"),
            ("program folder missing", str(work / "empty_drive"), "C:\\TESSARY"),
            ("drive C missing", str(work / "no_such_drive"), "C:\\TESSARY"),
        ]
        (work / "empty_drive").mkdir()
        for entry in sys.argv[1:]:
            argv = exec_argv(entry)
            for name, drive_c, expected_cwd in cases:
                record = work / "record"
                record.unlink(missing_ok=True)
                env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(work),
                       "TESSARY_DRIVE_C": drive_c, "TESSARY_TEST_RECORD": str(record)}
                run = subprocess.run(argv, env=env, cwd=work, capture_output=True, text=True)
                started_in = record.read_text().strip() if record.exists() else None
                if run.returncode != 0 or started_in != expected_cwd:
                    print(f"FAIL {entry}, {name}: exit {run.returncode}, told to start in "
                          f"{started_in}, expected {expected_cwd}; {run.stderr.strip()}",
                          file=sys.stderr)
                    status = 1
                else:
                    print(f"ok {entry}, {name}: told to start in {started_in}")
    return status


if __name__ == "__main__":
    sys.exit(main())
