#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""`tessary -- COMMAND` in a terminal, as a user's shell runs it: a pseudo-
terminal whose session leader, a small stand-in for the shell, starts
Tessary as a foreground job and takes the terminal back when Tessary has
ended. COMMAND shares the terminal with Tessary; what is typed once
Tessary's window has gone (its run over, it waits for COMMAND) must reach
COMMAND, and Tessary must end with COMMAND's exit status.

Usage: terminal_test.py TESSARY
"""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TESSARY = sys.argv[1] if len(sys.argv) > 1 else "tessary"
LIMIT_S = 30  # for anything the test waits for; never reached when all is well

# Reads a line from the terminal, says what it got, and ends as the line says.
READER = r"""#!/bin/sh
echo $$ > "$WORK/script.pid"
IFS= read -r line
echo "script got: $line"
case $line in
  term) kill -TERM $$ ;;
  *) exit "$line" ;;
esac
"""

# Keeps away from the terminal and ends once let go (or after half a minute),
# writing down that it did.
SLEEPER = r"""#!/bin/sh
echo $$ > "$WORK/script.pid"
i=0
while [ ! -e "$WORK/go" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
echo ended > "$WORK/ended"
"""


def wait_until(condition, what):
    deadline = time.monotonic() + LIMIT_S
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"never happened: {what}")
        time.sleep(0.02)


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


class Terminal:
    """The controlling side of the pseudo-terminal: what the programs wrote
    on it, and a keyboard."""

    def __init__(self, master):
        self.master = master
        self.text = b""
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def close(self):
        # The reader goes first: the descriptor's number is soon another
        # terminal's.
        self.stopping.set()
        self.reader.join()
        os.close(self.master)

    def _read(self):
        while not self.stopping.is_set():
            try:
                ready, _, _ = select.select([self.master], [], [], 0.1)
                if ready:
                    data = os.read(self.master, 4096)
                    if not data:
                        return
                    with self.lock:
                        self.text += data
            except OSError:
                return

    def output(self):
        with self.lock:
            return self.text.decode(errors="replace")

    def expect(self, pattern):
        found = []

        def seen():
            match = re.search(pattern, self.output())
            if match:
                found.append(match)
            return bool(match)

        try:
            wait_until(seen, f"{pattern!r} on the terminal")
        except AssertionError:
            raise AssertionError(f"never saw {pattern!r}; the terminal shows:\n{self.output()}")
        return found[0]

    def type(self, keys):
        os.write(self.master, keys.encode())


def shell_stand_in(argv, env, cwd, stdout_path):
    """The child of pty.fork, the session leader: starts Tessary as a
    foreground job in a process group of its own, waits for it, takes the
    terminal back and says how it ended."""
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)

    def foreground():
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)

    stdout = open(stdout_path, "wb") if stdout_path else None
    job = subprocess.Popen(argv, env=env, cwd=cwd, preexec_fn=foreground, stdout=stdout)
    print(f"TESSARY {job.pid}", flush=True)
    job.wait()
    os.tcsetpgrp(0, os.getpgrp())
    print(f"STATUS {job.returncode}", flush=True)
    os._exit(0)


def drive_c(work, num_seconds):
    (work / "drive_c/WINDOWS").mkdir(parents=True)
    (work / "drive_c/TESSARY").mkdir()
    (work / "drive_c/WINDOWS/WIN.INI").write_text("[Tessary]\nMainPath=C:\\TESSARY\n")
    (work / "drive_c/TESSARY/TESSARY.INI").write_text(f"[General]\nNumSeconds={num_seconds}\n")


def environment(work):
    runtime = work / "runtime"
    runtime.mkdir(mode=0o700)
    return {
        b"PATH": os.environ.get("PATH", "/usr/bin:/bin").encode(),
        b"WORK": str(work).encode(),
        b"TESSARY_DRIVE_C": str(work / "drive_c").encode(),
        b"TESSARY_START_IN": b"C:\\TESSARY",
        b"QT_QPA_PLATFORM": b"offscreen",
        b"XDG_RUNTIME_DIR": str(runtime).encode(),
        # Not a UTF-8 locale: Qt sets a locale variable of its own then.
        b"LANG": b"C",
        b"ODD": b"two\nlines, \xff\xfe not UTF-8, 'quotes' \"and\" $dollars",
        b"EMPTY": b"",
    }


def run_case(case):
    with tempfile.TemporaryDirectory(prefix="tessary-terminal-") as work:
        work = Path(work)
        drive_c(work, case.get("num_seconds", 1))
        if "prepare" in case:
            case["prepare"](work)
        env = environment(work)
        command = case.get("command")
        if "script" in case:
            (work / "script").write_text(case["script"])
            (work / "script").chmod(0o755)
            command = [str(work / "script")]
        stdout_path = work / "stdout" if case.get("stdout_to_file") else None
        child, master = pty.fork()
        if child == 0:
            try:
                shell_stand_in([TESSARY, "--", *command], env, work, stdout_path)
            finally:
                os._exit(99)
        terminal = Terminal(master)
        try:
            tessary = int(terminal.expect(r"TESSARY (\d+)").group(1))
            case["act"](terminal, tessary, work)
            status = int(terminal.expect(r"STATUS (-?\d+)").group(1))
            problems = []
            if status != case["status"]:
                problems.append(f"Tessary ended with {status}, expected {case['status']}")
            for pattern in case.get("shows", []):
                if not re.search(pattern, terminal.output()):
                    problems.append(f"the terminal does not show {pattern!r}")
            if "after" in case:
                problems += case["after"](work, env)
            if problems:
                problems.append("the terminal shows:\n" + terminal.output())
            return problems
        finally:
            os.waitpid(child, 0)
            terminal.close()


def the_run_is_over(tessary):
    wait_until(lambda: comm(tessary) in ("tessary-wait", None), "Tessary's run over")
    if comm(tessary) is None:
        raise AssertionError("Tessary ended instead of waiting for its command")


def type_after_the_window(keys):
    def act(terminal, tessary, work):
        the_run_is_over(tessary)
        terminal.type(keys)
    return act


def signal_after_the_window(signal_number):
    def act(terminal, tessary, work):
        the_run_is_over(tessary)
        os.kill(tessary, signal_number)
    return act


def signal_during_the_run(signal_number):
    def act(terminal, tessary, work):
        wait_until(lambda: (work / "script.pid").exists(), "the script started")
        if comm(tessary) != "tessary":
            raise AssertionError("Tessary's run was over before the signal")
        os.kill(tessary, signal_number)
    return act


def kill_and_let_go(terminal, tessary, work):
    the_run_is_over(tessary)
    os.kill(tessary, signal.SIGKILL)
    terminal.expect(r"STATUS -9")
    script = int((work / "script.pid").read_text())
    os.kill(script, 0)  # raises when the script went with Tessary
    (work / "go").touch()
    wait_until(lambda: (work / "ended").exists(), "the script ended when let go")


def wait_for_the_end(terminal, tessary, work):
    pass


def same_environment(work, env):
    # The environment as given, as env -0 prints it, beside what COMMAND saw.
    given = subprocess.run(["env", "-0"], env=env, capture_output=True, check=True).stdout
    seen = (work / "stdout").read_bytes()
    if seen == given:
        return []
    given_entries, seen_entries = set(given.split(b"\0")), set(seen.split(b"\0"))
    return ["COMMAND's environment differs from Tessary's:\n"
            f"  only given: {sorted(given_entries - seen_entries)}\n"
            f"  only seen:  {sorted(seen_entries - given_entries)}"]


def qemu_answers(terminal, tessary, work):
    the_run_is_over(tessary)
    terminal.type("info status\r")
    terminal.expect(r"VM status: running")
    terminal.type("quit\r")


def tiny_disk(work):
    with open(work / "win95.img", "wb") as disk:
        disk.truncate(1024 * 1024)


CASES = [
    {"name": "a line typed after the window has gone reaches the script; its status 0",
     "script": READER, "act": type_after_the_window("0\r"), "status": 0,
     "shows": [r"script got: 0"]},
    {"name": "the script's status 3", "script": READER, "act": type_after_the_window("3\r"),
     "status": 3, "shows": [r"script got: 3"]},
    {"name": "a script ended by SIGTERM: 143", "script": READER,
     "act": type_after_the_window("term\r"), "status": 143, "shows": [r"script got: term"]},
    {"name": "SIGTERM to Tessary, waiting, ends the script and then Tessary", "script": READER,
     "act": signal_after_the_window(signal.SIGTERM), "status": 143},
    {"name": "SIGINT to Tessary, waiting", "script": READER,
     "act": signal_after_the_window(signal.SIGINT), "status": 130},
    {"name": "SIGHUP to Tessary during its run ends the run and the script", "script": READER,
     "num_seconds": 300, "act": signal_during_the_run(signal.SIGHUP), "status": 129},
    {"name": "Ctrl-C typed at the terminal reaches the script once, and Tessary waits",
     "script": READER, "act": type_after_the_window("\x03"), "status": 130},
    {"name": "SIGKILL to Tessary leaves the script running", "script": SLEEPER,
     "act": kill_and_let_go, "status": -9},
    {"name": "COMMAND gets Tessary's environment byte for byte", "command": ["env", "-0"],
     "stdout_to_file": True, "act": wait_for_the_end, "status": 0, "after": same_environment},
]

QEMU = shutil.which("qemu-system-i386")


def qemu_case():
    return {"name": "QEMU answers `info status` typed after the window has gone",
            "command": [QEMU, "-machine", "pc,accel=tcg", "-m", "16", "-display", "none",
                        "-nodefaults", "-monitor", "stdio",
                        "-drive", "file=win95.img,format=raw"],
            "prepare": tiny_disk, "act": qemu_answers, "status": 0,
            "shows": [r"VM status: running"]}


def main():
    cases = list(CASES)
    if QEMU:
        cases.append(qemu_case())
    else:
        print("FAIL qemu-system-i386 is not installed (scripts/install-deps.sh installs it)")
        return 1
    failed = 0
    for case in cases:
        try:
            problems = run_case(case)
        except AssertionError as error:
            problems = [str(error)]
        if problems:
            failed += 1
            print(f"FAIL {case['name']}")
            for problem in problems:
                print("     " + problem.replace("\n", "\n     "))
        else:
            print(f"ok   {case['name']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
