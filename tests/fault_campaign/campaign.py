#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Fault campaign: runs the built program against broken disks, settings,
files and sound set-ups, and checks what it shows and what it leaves behind.

What the program shows is read from outside through the accessibility tree
(AT-SPI), the way a screen reader reads it: the error box's caption and text,
and the status lines of the window. Started by run.sh inside an X server and
a private D-Bus session; prints a table of case, expected, seen and pass, and
exits non-zero when a case fails.
"""

import argparse
import fcntl
import hashlib
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

CAPTION = "The Tessary V1.0"
WINDOW_CAPTION = "The Tessary v2.0"
PICTURE_IDLE = "Did not change the Windows 95 boot screen."
PICTURE_DONE = "Changed the Windows 95 boot screen to : "
TUNE_IDLE = "Did not play a Midi File"
TUNE_DONE = "Playing the Midi File : "
TEMPORARY_PREFIX = ".LOGO.SYS.tessary-"

MIB = 1024 * 1024

# How long a run may take before it counts as hung. The longest regular run
# of the campaign lasts 3 ticks after a start-up of about a second.
RUN_LIMIT_S = 25.0
# How long after its window appears a program that hit an error must still
# be there: the tick limits in play are 1 to 3 seconds.
STAY_S = 1.5
# How soon a closed or terminated program must be gone.
PROMPT_END_S = 2.0
POLL_S = 0.05


# ---------------------------------------------------------------------------
# Test data


def midi_tune(seconds=20):
    """A Standard MIDI File (format 0, 480 ticks a beat, 120 beats a minute)
    of quarter notes on a piano, `seconds` long."""

    def vlq(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.insert(0, 0x80 | (value & 0x7F))
            value >>= 7
        return bytes(out)

    body = bytearray(b"\x00\xc0\x00")  # program change: piano
    for i in range(seconds * 2):
        note = 60 + (i * 5) % 24
        body += b"\x00" + bytes([0x90, note, 0x60])
        body += vlq(480) + bytes([0x80, note, 0x40])
    body += b"\x00\xff\x2f\x00"
    header = b"MThd" + (6).to_bytes(4, "big") + b"\x00\x00\x00\x01\x01\xe0"
    return header + b"MTrk" + len(body).to_bytes(4, "big") + bytes(body)


def riff_chunk(tag, body):
    """A RIFF chunk: tag, little-endian size, body padded to an even length."""
    return tag + len(body).to_bytes(4, "little") + body + (b"\0" if len(body) % 2 else b"")


def riff_midi(smf, more_chunks=b""):
    """A RIFF MIDI file as Windows saves one: form RMID, the tune in "data"."""
    return riff_chunk(b"RIFF", b"RMID" + riff_chunk(b"data", smf) + more_chunks)


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def write_random_file(path, size, seed):
    """Fills `path` with `size` bytes that no other seed repeats, quickly."""
    block = random_bytes(MIB, seed)
    with open(path, "wb") as out:
        for i in range(size // MIB):
            # Each block differs, so a block copied to the wrong place shows.
            out.write(i.to_bytes(8, "little") + block[8:])
        out.write(block[: size % MIB])


def md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as source:
        while chunk := source.read(4 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


# ---------------------------------------------------------------------------
# A folder tree for one case: drive C with WIN.INI, and the program's folder
# C:\TESSARY, which is also the working directory.


class Place:
    def __init__(self, root):
        self.root = Path(root)
        self.c = self.root / "c"
        self.main = self.c / "TESSARY"
        self.cwd = self.main
        self.logo = self.c / "LOGO.SYS"
        self.wav = self.root / "out.wav"
        self.env = {"TESSARY_DRIVE_C": str(self.c), "TESSARY_AUDIO_FILE": str(self.wav)}
        (self.c / "WINDOWS").mkdir(parents=True)
        self.main.mkdir()
        self.win_ini(b"[Tessary]\r\nMainPath=C:\\TESSARY\r\n")

    def win_ini(self, content):
        (self.c / "WINDOWS" / "WIN.INI").write_bytes(content)

    def settings(self, text, folder=None):
        folder = Path(folder) if folder else self.main
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "TESSARY.INI").write_bytes(text.replace("\n", "\r\n").encode())

    def leftovers(self, folder=None):
        folder = Path(folder) if folder else self.c
        return sorted(p.name for p in folder.iterdir() if p.name.startswith(TEMPORARY_PREFIX))


# ---------------------------------------------------------------------------
# Running the program and reading what it shows


@dataclass
class Seen:
    box: str = None  # text of the error box
    box_caption: str = None
    labels: list = field(default_factory=list)  # texts of the window's labels
    window_at: float = None  # seconds from start to the window being seen
    stayed: bool = None  # still there STAY_S after the window appeared
    closed_at: float = None  # when we closed or signalled it
    exit_at: float = None
    exit_code: int = None
    hung: bool = False
    ended_by: str = None  # what we did to end it: "SIGTERM" or "Alt+F4"

    @property
    def picture_line(self):
        return next((t for t in self.labels if t.startswith((PICTURE_IDLE, PICTURE_DONE))), None)

    @property
    def tune_line(self):
        return next((t for t in self.labels if t.startswith((TUNE_IDLE, TUNE_DONE))), None)

    def describe(self):
        parts = [f'box "{self.box}"' if self.box is not None else "no box"]
        if self.labels:
            parts.append(f"{line_state(self.picture_line, PICTURE_IDLE, PICTURE_DONE)}"
                         f"/{line_state(self.tune_line, TUNE_IDLE, TUNE_DONE)}")
        else:
            parts.append("no window")
        if self.stayed is not None:
            parts.append(f"stayed {STAY_S} s" if self.stayed else "GONE before we ended it")
        if self.hung:
            parts.append(f"hung {RUN_LIMIT_S:.0f} s")
        elif self.exit_code is None:
            pass
        else:
            how = f"signal {-self.exit_code}" if self.exit_code < 0 else f"exit {self.exit_code}"
            if self.closed_at is not None:
                parts.append(f"{how} {self.exit_at - self.closed_at:.1f} s after {self.ended_by}")
            elif self.window_at is not None:
                parts.append(f"{how} {self.exit_at - self.window_at:.1f} s after showing")
            else:
                parts.append(how)
        return ", ".join(parts)


def line_state(text, idle, done):
    if text is None:
        return "?"
    if text == idle:
        return "idle"
    return text[len(done):] if text.startswith(done) else text


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application going away meanwhile
            continue
    return None


def descendants(node, role):
    found = []
    try:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            if child.getRole() == role:
                found.append(child)
            found.extend(descendants(child, role))
    except Exception:
        pass
    return found


def press_window_close():
    """Closes the active window the way a user does: Alt+F4 to the window
    manager, which asks the window to close."""
    subprocess.run(["timeout", "5", "xdotool", "key", "alt+F4"], check=False)


class Program:
    def __init__(self, exe, base_env):
        self.exe = exe
        self.base_env = base_env

    def start(self, place, env=None, prefix=(), log_name="stderr.txt"):
        full_env = dict(self.base_env)
        full_env.update(place.env)
        full_env.update(env or {})
        self.log = open(place.root / log_name, "ab")
        # A prefix tool must exec the program (prlimit does), or be strace,
        # whose child program_pid() finds.
        proc = subprocess.Popen([*prefix, self.exe], cwd=place.cwd, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        proc.traced = bool(prefix) and prefix[0] == "strace"
        return proc

    def watch(self, proc, started, answer="ok", stay=False, on_window=None,
              end_by="term", limit_s=RUN_LIMIT_S):
        """Follows a started program to its end.

        answer: "ok" presses the error box's button, "close" closes the box
        through the window manager. stay: once the window is seen, waits
        STAY_S and then ends the program with `end_by` ("term" or "close").
        on_window: called once with (proc, seen) when the window is seen; if
        it ends the program it sets seen.closed_at and seen.ended_by.
        """
        seen = Seen()
        answered = False
        window_done = False
        deadline = started + limit_s
        while time.monotonic() < deadline and proc.poll() is None:
            pid = program_pid(proc)
            app = find_app(pid) if pid is not None else None
            if app is not None:
                for alert in descendants(app, pyatspi.ROLE_ALERT):
                    if answered:
                        break
                    try:
                        texts = [label.name for label in descendants(alert, pyatspi.ROLE_LABEL)]
                        seen.box_caption = alert.name
                        seen.box = "\n".join(t for t in texts if t)
                        if answer == "close":
                            press_window_close()
                        else:
                            buttons = descendants(alert, pyatspi.ROLE_PUSH_BUTTON)
                            buttons[0].queryAction().doAction(0)
                        answered = True
                    except Exception:
                        pass  # not fully there yet: next round
                if seen.window_at is None:
                    for role in (pyatspi.ROLE_FILLER, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW):
                        for window in descendants(app, role):
                            try:
                                if window.name != WINDOW_CAPTION:
                                    continue
                                labels = [label.name
                                          for label in descendants(window, pyatspi.ROLE_LABEL)]
                            except Exception:
                                continue
                            if labels:
                                seen.labels = labels
                                seen.window_at = time.monotonic() - started
            now = time.monotonic() - started
            if seen.window_at is not None and not window_done:
                if on_window is not None:
                    on_window(proc, seen)
                    window_done = True
                elif stay and now - seen.window_at >= STAY_S:
                    seen.stayed = proc.poll() is None
                    seen.closed_at = time.monotonic() - started
                    if end_by == "close":
                        seen.ended_by = "Alt+F4"
                        press_window_close()
                    else:
                        seen.ended_by = "SIGTERM"
                        os.kill(program_pid(proc) or proc.pid, signal.SIGTERM)
                    window_done = True
            time.sleep(POLL_S)
        if proc.poll() is None:
            try:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                seen.hung = True
                proc.kill()
                proc.wait()
        seen.exit_at = time.monotonic() - started
        seen.exit_code = proc.returncode
        self.log.close()
        return seen

    def run(self, place, env=None, prefix=(), before_watch=None, **watch_args):
        started = time.monotonic()
        proc = self.start(place, env, prefix)
        if before_watch is not None:
            before_watch(proc)
        return self.watch(proc, started, **watch_args)


def program_pid(proc):
    """The program's process id: a program started under strace is the
    tracer's child."""
    if not getattr(proc, "traced", False):
        return proc.pid
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as children:
            pids = children.read().split()
        return int(pids[0]) if pids else None
    except OSError:
        return None


def strace_usable():
    if not shutil.which("strace"):
        return False
    probe = subprocess.run(["timeout", "10", "strace", "-o", "/dev/null", "true"],
                           capture_output=True)
    return probe.returncode == 0


def open_fds(pid):
    """Targets of the program's open file descriptors."""
    targets = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    except OSError:
        pass
    return targets


def wait_for_fd(proc, path, timeout_s=15.0):
    """Waits until the program holds `path` open; False when it never did."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline and proc.poll() is None:
        if str(path) in open_fds(program_pid(proc)):
            return True
        time.sleep(0.002)
    return False


def wait_for_new_copy(proc, folder, min_size_bytes=0, timeout_s=15.0):
    """Waits until the program holds open a new file in `folder` (the copy
    that is to replace LOGO.SYS, named or not) of more than
    `min_size_bytes`; False when it never did."""
    prefix = str(folder) + "/"
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline and proc.poll() is None:
        pid = program_pid(proc)
        try:
            fds = os.listdir(f"/proc/{pid}/fd") if pid is not None else []
        except OSError:
            fds = []
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                name = target[len(prefix):]
                if not target.startswith(prefix) or "/" in name or name == "LOGO.SYS":
                    continue
                # Only a regular file can be the copy: the program also holds
                # folders open (its working folder, while it looks for tunes).
                status = os.stat(f"/proc/{pid}/fd/{fd}")
                if stat.S_ISREG(status.st_mode) and status.st_size > min_size_bytes:
                    return True
            except OSError:
                continue
        time.sleep(0.001)
    return False


# ---------------------------------------------------------------------------
# Expectations


def expect_box(seen, text):
    return seen.box == text and seen.box_caption == CAPTION


def stays_then_ends(seen):
    return seen.stayed and not seen.hung and seen.exit_code is not None and \
        seen.exit_at - seen.closed_at < PROMPT_END_S


def ends_at_tick(seen, ticks):
    """Ended by itself with status 0 about `ticks` seconds after the window
    showed (the window shows as the timer starts)."""
    if seen.hung or seen.exit_code != 0 or seen.window_at is None or seen.box is not None:
        return False
    # The window is seen a little after it shows, more so on a busy machine,
    # so the lower bound is loose; it still tells tick 3 from tick 1.
    lasted = seen.exit_at - seen.window_at
    return ticks - 1.2 <= lasted <= ticks + 1.5


def lines(seen, picture, tune):
    return seen.picture_line == picture and seen.tune_line == tune


def quiet_run(seen, ticks):
    """No box, both status lines as they start, ended by itself on time."""
    return lines(seen, PICTURE_IDLE, TUNE_IDLE) and ends_at_tick(seen, ticks)


# ---------------------------------------------------------------------------
# Cases


@dataclass
class Result:
    name: str
    expected: str
    seen: str
    status: str  # "pass", "FAIL" or "skip"


CASES = []


def case(name, expected):
    def register(function):
        CASES.append((name, expected, function))
        return function
    return register


class Campaign:
    def __init__(self, exe, work, soundfont, kills):
        self.work = Path(work)
        self.soundfont = soundfont
        self.kills = kills
        home = self.work / "home"
        runtime = self.work / "runtime"
        home.mkdir(parents=True)
        runtime.mkdir(mode=0o700)
        base_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime),
            "DISPLAY": os.environ["DISPLAY"],
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "LANG": "C.UTF-8",
            "TESSARY_AUDIO_DRIVER": "file",
            # No sound server or card of the machine's is ever reached.
            "PULSE_SERVER": "unix:/nonexistent/pulse",
        }
        if soundfont:
            base_env["TESSARY_SOUNDFONT"] = soundfont
        # A sanitizer build of the program takes its options from the caller.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                base_env[name] = os.environ[name]
        self.program = Program(exe, base_env)
        self.count = 0

    def place(self):
        self.count += 1
        return Place(self.work / f"case{self.count:02d}")


def skip(reason):
    return ("skip", reason)


# --- the picture step: killed, disk full, broken source and destination ----

BIG_BYTES = 200 * MIB


def big_copy_place(campaign):
    """A drive C whose LOGO.SYS holds 200 MB, and a 200 MB picture other
    than it; returns the place and the checksums of both."""
    place = campaign.place()
    old = place.root / "old.bin"
    new = place.root / "new.bin"
    write_random_file(old, BIG_BYTES, 1)
    write_random_file(new, BIG_BYTES, 2)
    shutil.copyfile(old, place.logo)
    os.link(new, place.main / "PIC.BMP")
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n")
    return place, {md5(old): "old", md5(new): "new"}, old, new


@case("kill -9 at random moments of a 200 MB copy",
      "LOGO.SYS whole old or whole new each time; no temporary file after the next run")
def kill_during_copy(campaign):
    place, sums, old, new = big_copy_place(campaign)
    source = place.main / "PIC.BMP"
    program = campaign.program

    rng = random.Random(6)
    contents = {"old": old, "new": new}
    current = "old"

    def offer_the_other():
        # The picture on offer is always the one LOGO.SYS does not hold, so
        # that old and new differ in every round.
        offered = "old" if current == "new" else "new"
        source.unlink()
        os.link(contents[offered], source)
        return offered

    def wait_for_copy(proc):
        # The picture is open from the start of the copy to its end.
        if not wait_for_fd(proc, source):
            return None
        return time.monotonic()

    # Two full runs: the first warms the caches, the second times the copy,
    # from the picture's open to its release (the flush to disk included).
    os.sync()
    copy_s = None
    for _ in range(2):
        offered = offer_the_other()
        started = time.monotonic()
        proc = program.start(place)
        copy_began = wait_for_copy(proc)
        while proc.poll() is None and str(source) in open_fds(proc.pid):
            time.sleep(0.002)
        if copy_began is not None:
            copy_s = time.monotonic() - copy_began
        seen = program.watch(proc, started)
        current = sums.get(md5(place.logo))
        if current != offered or seen.exit_code != 0 or copy_began is None:
            return "FAIL", f"a full run: {seen.describe()}, LOGO.SYS {current}"

    torn = 0
    in_copy = 0
    named_leftovers = 0
    outcomes = {"old": 0, "new": 0}
    for _ in range(campaign.kills):
        offered = offer_the_other()
        proc = program.start(place)
        if wait_for_copy(proc) is not None:
            time.sleep(rng.uniform(0.0, copy_s * 1.1))
        if str(source) in open_fds(proc.pid):
            in_copy += 1
        proc.kill()
        proc.wait()
        program.log.close()
        found = sums.get(md5(place.logo))
        if found is None:
            torn += 1
            break
        outcomes["new" if found == offered else "old"] += 1
        current = found
        named_leftovers += len(place.leftovers())

    # The next run that gets through removes whatever a killed one left.
    offered = offer_the_other()
    seen = program.run(place)
    final = sums.get(md5(place.logo))
    left = place.leftovers()
    text = (f"{campaign.kills} kills, {in_copy} of them mid-copy (copy {copy_s:.2f} s): "
            f"{outcomes['old']} old, {outcomes['new']} new, {torn} torn, "
            f"{named_leftovers} named temporaries seen; "
            f"next run: {seen.describe()}, LOGO.SYS {final}, leftovers {len(left)}")
    ok = (torn == 0 and sum(outcomes.values()) == campaign.kills and final == offered
          and not left and seen.exit_code == 0 and in_copy >= campaign.kills // 2)
    return ("pass" if ok else "FAIL"), text


@case("SIGTERM during a 200 MB copy",
      "ends < 2 s; LOGO.SYS whole old or new; next run replaces it, no temporary file")
def term_during_copy(campaign):
    place, sums, _, _ = big_copy_place(campaign)
    source = place.main / "PIC.BMP"
    proc = campaign.program.start(place)
    # As soon as the new copy has bytes; on a fast disk that may already be
    # all of them.
    if not wait_for_new_copy(proc, place.c):
        return "FAIL", "the copy was never seen"
    mid_copy = str(source) in open_fds(proc.pid)
    signalled = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    ended = time.monotonic() - signalled
    campaign.program.log.close()
    after_term = sums.get(md5(place.logo), "torn")
    seen = campaign.program.run(place)
    after_next = sums.get(md5(place.logo), "torn")
    left = place.leftovers()
    text = (f"signal {-proc.returncode} {'mid-copy ' if mid_copy else ''}ended it in "
            f"{ended:.2f} s, LOGO.SYS {after_term}; next run {after_next}, leftovers {len(left)}")
    ok = (proc.returncode == -signal.SIGTERM and ended < PROMPT_END_S
          and after_term in ("old", "new") and after_next == "new" and not left
          and seen.exit_code == 0)
    return ("pass" if ok else "FAIL"), text


@case("kill -9 after the new copy is named, before the rename (strace)",
      "LOGO.SYS old; the named temporary file removed by the next run")
def kill_before_rename(campaign):
    if not strace_usable():
        return skip("strace missing or not permitted to trace")
    place = campaign.place()
    place.logo.write_bytes(b"old boot picture")
    (place.main / "PIC.BMP").write_bytes(b"new boot picture")
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n")
    # The copy gets its hidden name just before the rename that puts it in
    # place; a kill there is the one moment that leaves a file behind.
    trace = place.root / "strace.txt"
    proc = campaign.program.start(place, prefix=(
        "strace", "-f", "-qq", "-o", str(trace), "-e", "trace=renameat,renameat2",
        "-e", "inject=renameat,renameat2:signal=KILL:when=1"))
    try:
        proc.wait(timeout=RUN_LIMIT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return "FAIL", "hung under strace"
    campaign.program.log.close()
    killed_at_ours = TEMPORARY_PREFIX in trace.read_text(errors="replace")
    left_by_kill = place.leftovers()
    after_kill = place.logo.read_bytes()
    seen = campaign.program.run(place)
    left = place.leftovers()
    text = (f"{'killed at our rename' if killed_at_ours else 'killed elsewhere'}, "
            f"LOGO.SYS {'old' if after_kill == b'old boot picture' else 'CHANGED'}, "
            f"{len(left_by_kill)} named temporary left; next run: {seen.describe()}, "
            f"LOGO.SYS {'new' if place.logo.read_bytes() == b'new boot picture' else 'NOT new'}, "
            f"leftovers {len(left)}")
    ok = (killed_at_ours and after_kill == b"old boot picture" and len(left_by_kill) == 1
          and place.logo.read_bytes() == b"new boot picture" and not left
          and seen.exit_code == 0)
    return ("pass" if ok else "FAIL"), text


def disk_full_check(place, seen, old_sum, folder=None):
    leftovers = place.leftovers(folder)
    text = (f"{seen.describe()}, LOGO.SYS {'old' if md5(place.logo) == old_sum else 'CHANGED'}"
            f", leftovers {len(leftovers)}")
    ok = (expect_box(seen, "Stream write error.") and lines(seen, PICTURE_IDLE, TUNE_IDLE)
          and stays_then_ends(seen) and md5(place.logo) == old_sum and not leftovers)
    return ("pass" if ok else "FAIL"), text


@case("disk full: 8 MB loop-mounted ext4 as drive C",
      'box "Stream write error."; LOGO.SYS old; space given back')
def disk_full_loop(campaign):
    if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
        return skip("needs root and mkfs.ext4 for mount -o loop")
    place = campaign.place()
    image = place.root / "c.img"
    with open(image, "wb") as out:
        out.truncate(8 * MIB)
    mounted = place.root / "cmount"
    mounted.mkdir()
    made = subprocess.run(["timeout", "30", "mkfs.ext4", "-q", "-F", str(image)],
                          capture_output=True)
    mount = subprocess.run(["timeout", "30", "mount", "-o", "loop", str(image), str(mounted)],
                           capture_output=True) if made.returncode == 0 else made
    if mount.returncode != 0:
        return skip("mount -o loop not permitted here")
    try:
        # Drive C is the small disk, the program's folder lies on drive D.
        d = place.root / "d"
        (mounted / "WINDOWS").mkdir()
        (mounted / "WINDOWS" / "WIN.INI").write_bytes(b"[Tessary]\r\nMainPath=D:\\TESSARY\r\n")
        logo = mounted / "LOGO.SYS"
        write_random_file(logo, 2 * MIB, 3)
        old_sum = md5(logo)
        place.settings("[General]\nNumPics=1\nNumSeconds=1\n", d / "TESSARY")
        write_random_file(d / "TESSARY" / "PIC.BMP", 12 * MIB, 4)
        place.cwd = d / "TESSARY"
        place.logo = logo
        place.env.update({"TESSARY_DRIVE_C": str(mounted), "TESSARY_DRIVE_D": str(d)})
        os.sync()
        free_before = os.statvfs(mounted).f_bfree
        seen = campaign.program.run(place, stay=True)
        os.sync()
        free_after = os.statvfs(mounted).f_bfree
        status, text = disk_full_check(place, seen, old_sum, mounted)
        text += f", free blocks {free_after - free_before:+d}"
        if free_after != free_before:
            status = "FAIL"
        return status, text
    finally:
        subprocess.run(["timeout", "30", "umount", str(mounted)], check=False)


@case("disk full: file size limit (prlimit --fsize 1 MB)",
      'box "Stream write error."; LOGO.SYS old')
def disk_full_rlimit(campaign):
    place = campaign.place()
    write_random_file(place.logo, 64 * 1024, 5)
    old_sum = md5(place.logo)
    write_random_file(place.main / "PIC.BMP", 4 * MIB, 6)
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n")
    seen = campaign.program.run(place, prefix=("prlimit", f"--fsize={MIB}", "--"), stay=True)
    return disk_full_check(place, seen, old_sum)


def picture_error(campaign, prepare, message, logo_kept=None):
    """A run whose picture step fails: the box shows `message`, nothing
    else happens, the window stays, and LOGO.SYS keeps its old bytes (or
    whatever `logo_kept(place)` checks when LOGO.SYS was no file)."""
    place = campaign.place()
    place.logo.write_bytes(b"old boot picture")
    (place.main / "GOOD.BMP").write_bytes(b"new boot picture")
    place.settings("[General]\nNumPics=1\nNumMidis=1\nNumSeconds=1\n")
    (place.main / "TUNE.MID").write_bytes(midi_tune())
    held = prepare(place)
    try:
        seen = campaign.program.run(place, stay=True)
    finally:
        if hasattr(held, "close"):
            held.close()
    if logo_kept is None:
        logo_ok = place.logo.read_bytes() == b"old boot picture"
    else:
        logo_ok = logo_kept(place)
    text = seen.describe() + (", LOGO.SYS kept" if logo_ok else ", LOGO.SYS CHANGED")
    ok = (expect_box(seen, message) and lines(seen, PICTURE_IDLE, TUNE_IDLE)
          and stays_then_ends(seen) and logo_ok and not place.leftovers())
    return ("pass" if ok else "FAIL"), text


def only_picture(place, name):
    (place.main / "GOOD.BMP").unlink()
    return place.main / name


@case("picture gone at open (dangling link)", 'box "Cannot open file PIC.BMP."; LOGO.SYS old')
def source_gone(campaign):
    def prepare(place):
        only_picture(place, "PIC.BMP").symlink_to(place.root / "removed.bmp")
    return picture_error(campaign, prepare, "Cannot open file PIC.BMP.")


@case("picture locked by another process", 'box "Cannot open file PIC.BMP."; LOGO.SYS old')
def source_locked(campaign):
    def prepare(place):
        path = only_picture(place, "PIC.BMP")
        path.write_bytes(b"new boot picture")
        holder = open(path, "rb")
        fcntl.flock(holder, fcntl.LOCK_EX)
        return holder
    return picture_error(campaign, prepare, "Cannot open file PIC.BMP.")


# A program of another kind holding a file: the lock is taken by a separate
# process, as the kernel ties record locks to processes and descriptions.
LOCK_HOLDER = textwrap.dedent("""
    import ctypes, fcntl, os, struct, sys
    path, kind = sys.argv[1], sys.argv[2]
    fd = os.open(path, os.O_RDONLY if kind.endswith("read") else os.O_RDWR)
    def record(command, lock_type, start=0, length=0):
        fcntl.fcntl(fd, command, struct.pack("hhqqixxxx", lock_type, os.SEEK_SET, start,
                                             length, 0))
    if kind == "fcntl write":
        record(fcntl.F_SETLK, fcntl.F_WRLCK)
    elif kind == "lockf":
        F_TLOCK = 2
        if ctypes.CDLL(None, use_errno=True).lockf(fd, F_TLOCK, 0) != 0:
            sys.exit("lockf failed")
    elif kind == "OFD write":
        record(fcntl.F_OFD_SETLK, fcntl.F_WRLCK)
    elif kind == "OFD byte read":
        # As QEMU announces its use of an image: shared locks on single bytes.
        record(fcntl.F_OFD_SETLK, fcntl.F_RDLCK, 100, 1)
    else:
        sys.exit("unknown lock kind " + kind)
    print("locked", flush=True)
    sys.stdin.read()
""")

RECORD_LOCK_KINDS = ["fcntl write", "lockf", "OFD write", "OFD byte read"]


class LockHolder:
    """Another process holding a lock of `kind` on `path` until closed."""

    def __init__(self, path, kind):
        self.proc = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path), kind],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"locked":
            self.close()
            raise RuntimeError(f"could not take a {kind} lock on {path}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def register_record_locks():
    for kind in RECORD_LOCK_KINDS:
        def picture(campaign, kind=kind):
            def prepare(place):
                path = only_picture(place, "PIC.BMP")
                path.write_bytes(b"new boot picture")
                return LockHolder(path, kind)
            return picture_error(campaign, prepare, "Cannot open file PIC.BMP.")

        def logo(campaign, kind=kind):
            return picture_error(campaign, lambda place: LockHolder(place.logo, kind),
                                 "Cannot create file C:\\LOGO.SYS.")

        case(f"picture held by another process's {kind} lock",
             'box "Cannot open file PIC.BMP."; LOGO.SYS old')(picture)
        case(f"LOGO.SYS held by another process's {kind} lock",
             'box "Cannot create file C:\\LOGO.SYS."; LOGO.SYS old')(logo)


@case("picture is a directory", 'box "Cannot open file PIC.BMP."; LOGO.SYS old')
def source_directory(campaign):
    return picture_error(campaign, lambda place: only_picture(place, "PIC.BMP").mkdir(),
                         "Cannot open file PIC.BMP.")


@case("picture is a FIFO", 'box "Cannot open file PIC.BMP."; no hang')
def source_fifo(campaign):
    return picture_error(campaign, lambda place: os.mkfifo(only_picture(place, "PIC.BMP")),
                         "Cannot open file PIC.BMP.")


@case("no picture at all, NumPics=1", 'box "Cannot open file ."; LOGO.SYS old')
def no_source(campaign):
    return picture_error(campaign, lambda place: only_picture(place, "none"),
                         "Cannot open file .")


@case("picture cut short after its size was taken (strace)",
      'box "Stream read error."; LOGO.SYS old')
def source_truncated(campaign):
    if not strace_usable():
        return skip("strace missing or not permitted to trace")
    place = campaign.place()
    write_random_file(place.logo, 64 * 1024, 7)
    old_sum = md5(place.logo)
    source = place.main / "PIC.BMP"
    write_random_file(source, 4 * MIB, 8)
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n")

    def truncate_when_copying(proc):
        # The new copy is made just before the picture's size is taken; the
        # copy itself is held up for a second, long enough to cut the picture
        # short in between.
        if wait_for_new_copy(proc, place.c, min_size_bytes=-1):
            time.sleep(0.2)
            os.truncate(source, 1000)

    seen = campaign.program.run(
        place, before_watch=truncate_when_copying, stay=True,
        prefix=("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range",
                "-e", "inject=copy_file_range:delay_enter=1000000:when=1"))
    intact = md5(place.logo) == old_sum
    text = seen.describe() + (", LOGO.SYS old" if intact else ", LOGO.SYS CHANGED")
    ok = (expect_box(seen, "Stream read error.") and intact and stays_then_ends(seen)
          and not place.leftovers())
    return ("pass" if ok else "FAIL"), text


@case("LOGO.SYS read-only", 'box "Cannot create file C:\\LOGO.SYS."; LOGO.SYS old')
def logo_read_only(campaign):
    return picture_error(campaign, lambda place: place.logo.chmod(0o444),
                         "Cannot create file C:\\LOGO.SYS.")


@case("LOGO.SYS locked by another process", 'box "Cannot create file C:\\LOGO.SYS."')
def logo_locked(campaign):
    def prepare(place):
        holder = open(place.logo, "rb")
        fcntl.flock(holder, fcntl.LOCK_EX)
        return holder
    return picture_error(campaign, prepare, "Cannot create file C:\\LOGO.SYS.")


@case("LOGO.SYS is a directory", 'box "Cannot create file C:\\LOGO.SYS."; directory kept')
def logo_directory(campaign):
    def prepare(place):
        place.logo.unlink()
        place.logo.mkdir()
        (place.logo / "keep.txt").write_bytes(b"keep")
    return picture_error(campaign, prepare, "Cannot create file C:\\LOGO.SYS.",
                         lambda place: (place.logo / "keep.txt").read_bytes() == b"keep")


@case("LOGO.SYS a dangling link into a folder",
      "link followed: its target made with the picture; link kept")
def logo_dangling_link(campaign):
    place = campaign.place()
    target = place.c / "boot" / "logo.bin"
    target.parent.mkdir()
    place.logo.symlink_to(target)
    (place.main / "PIC.BMP").write_bytes(b"new boot picture")
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n")
    seen = campaign.program.run(place)
    made = target.exists() and target.read_bytes() == b"new boot picture"
    text = f"{seen.describe()}, target {'made' if made else 'missing'}, " \
           f"link {'kept' if place.logo.is_symlink() else 'GONE'}"
    ok = (made and place.logo.is_symlink() and lines(seen, PICTURE_DONE + "PIC.BMP", TUNE_IDLE)
          and ends_at_tick(seen, 1))
    return ("pass" if ok else "FAIL"), text


@case("LOGO.SYS a link into a missing folder", 'box "Cannot create file C:\\LOGO.SYS."')
def logo_link_nowhere(campaign):
    def prepare(place):
        place.logo.unlink()
        place.logo.symlink_to(place.root / "gone" / "logo.bin")
    return picture_error(campaign, prepare, "Cannot create file C:\\LOGO.SYS.",
                         lambda place: place.logo.is_symlink()
                         and not (place.root / "gone").exists())


@case("LOGO.SYS a link to itself", 'box "Cannot create file C:\\LOGO.SYS."')
def logo_link_loop(campaign):
    def prepare(place):
        place.logo.unlink()
        place.logo.symlink_to("LOGO.SYS")
    return picture_error(campaign, prepare, "Cannot create file C:\\LOGO.SYS.",
                         lambda place: place.logo.is_symlink())


@case("drive C read-only (read-only bind mount)", 'box "Cannot create file C:\\LOGO.SYS."')
def drive_read_only(campaign):
    if os.geteuid() != 0:
        return skip("needs root for a read-only bind mount")
    mounted = []

    def prepare(place):
        done = subprocess.run(["timeout", "10", "mount", "--bind", "-o", "ro", str(place.c),
                               str(place.c)], capture_output=True)
        if done.returncode == 0:
            mounted.append(place.c)

    try:
        result = picture_error(campaign, prepare, "Cannot create file C:\\LOGO.SYS.")
    finally:
        for path in mounted:
            subprocess.run(["timeout", "10", "umount", str(path)], check=False)
    return result if mounted else skip("mount --bind -o ro not permitted here")


@case("drive C folder missing", "no box, nothing written, ends at tick 3")
def drive_missing(campaign):
    place = campaign.place()
    missing = place.root / "no-such-drive"
    place.env["TESSARY_DRIVE_C"] = str(missing)
    seen = campaign.program.run(place)
    ok = quiet_run(seen, 3) and not missing.exists()
    return ("pass" if ok else "FAIL"), seen.describe() + \
        (", folder created!" if missing.exists() else "")


@case("drive C mapped to a file", "no box, file untouched, ends at tick 3")
def drive_is_file(campaign):
    place = campaign.place()
    fake = place.root / "drive.txt"
    fake.write_bytes(b"not a folder")
    place.env["TESSARY_DRIVE_C"] = str(fake)
    seen = campaign.program.run(place)
    ok = quiet_run(seen, 3) and fake.read_bytes() == b"not a folder"
    return ("pass" if ok else "FAIL"), seen.describe()


# --- drive C inside a disk image --------------------------------------------
# Images are made by mkfs.fat and filled by mcopy, and read back by mtype and
# fsck.fat: tools nobody here wrote.

MTOOLS_ENV = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}


def mtools(*command, check=True):
    return subprocess.run(command, env=MTOOLS_ENV, capture_output=True, check=check)


def make_image(place, size_mib=64, fat="16", main_files=()):
    """A FAT volume with WINDOWS\\WIN.INI and the program folder TESSARY;
    `main_files` are (host path, name) pairs copied into TESSARY. The place
    then maps drive C to the image and starts in C:\\TESSARY."""
    image = place.root / "win95.img"
    with open(image, "wb") as out:
        out.truncate(size_mib * MIB)
    subprocess.run(["mkfs.fat", "-F", fat, str(image)], capture_output=True, check=True)
    mtools("mmd", "-i", str(image), "::WINDOWS", "::TESSARY")
    mtools("mcopy", "-i", str(image), str(place.c / "WINDOWS" / "WIN.INI"), "::WINDOWS/WIN.INI")
    for host, name in main_files:
        mtools("mcopy", "-i", str(image), str(host), f"::TESSARY/{name}")
    place.env["TESSARY_DRIVE_C"] = str(image)
    place.env["TESSARY_START_IN"] = "C:\\TESSARY"
    place.cwd = place.root
    return image


def image_logo(image):
    """LOGO.SYS as mtype gives it back, or None when there is none."""
    typed = mtools("mtype", "-i", str(image), "::LOGO.SYS", check=False)
    return typed.stdout if typed.returncode == 0 else None


def fsck_findings(image):
    """What fsck.fat -n reports, less its version and summary lines."""
    checked = subprocess.run(["fsck.fat", "-n", str(image)], capture_output=True, text=True)
    return [line for line in checked.stdout.splitlines() + checked.stderr.splitlines()
            if line and not line.startswith("fsck.fat ") and " files, " not in line]


def only_lost_clusters(findings):
    """True when fsck found nothing but clusters no file owns (the one
    leftover a crash may leave), with the lines that explain them: a FAT
    copy that differs from the first only in such clusters (a kill between
    the writes of the two copies), and FAT32's free count that counts them."""
    allowed = ("Reclaimed", "unused clusters", "Leaving filesystem unchanged", "Free cluster",
               "Auto-correcting", "Setting free clusters", "FATs differ but appear to be intact",
               "Using first FAT")
    return all(any(word in line for word in allowed) for line in findings)


def stderr_text(place):
    path = place.root / "stderr.txt"
    return path.read_text(errors="replace") if path.exists() else ""


@case("drive C a FAT16 image: the picture goes into it",
      '"Changed ... Sunset Picture.bmp"; fsck.fat -n clean; mtype gives the picture back')
def image_normal_run(campaign):
    place = campaign.place()
    picture = random_bytes(300_000, 11)
    (place.root / "pic.bmp").write_bytes(picture)
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n", folder=place.root / "ini")
    image = make_image(place, main_files=[(place.root / "pic.bmp", "Sunset Picture.bmp"),
                                          (place.root / "ini" / "TESSARY.INI", "TESSARY.INI")])
    seen = campaign.program.run(place)
    findings = fsck_findings(image)
    logo = image_logo(image)
    text = (f"{seen.describe()}; fsck: {findings or 'clean'}; "
            f"mtype: {'the picture' if logo == picture else 'NOT the picture'}")
    ok = (lines(seen, PICTURE_DONE + "Sunset Picture.bmp", TUNE_IDLE) and ends_at_tick(seen, 1)
          and not findings and logo == picture)
    return ("pass" if ok else "FAIL"), text


# --- drive C inside an image QEMU serves --------------------------------------
# qcow2, VDI, VMDK, VHDX and dynamic VHD images are made by qemu-img from an
# image as above, and read back and checked by qemu-img: tools nobody here
# wrote.


def qemu_image(place, qemu_format, main_files=(), size_mib=64, fat="16", options=()):
    """make_image's image converted by qemu-img into `qemu_format`, drive C
    mapped to it; the raw image is gone."""
    raw = make_image(place, size_mib=size_mib, fat=fat, main_files=main_files)
    image = place.root / f"win95.{qemu_format}"
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", qemu_format, *options, str(raw),
                    str(image)], check=True)
    raw.unlink()
    place.env["TESSARY_DRIVE_C"] = str(image)
    return image


def qemu_image_as_raw(image):
    """The image's disk as qemu-img reads it, in a raw file beside it."""
    raw = image.with_suffix(".back")
    subprocess.run(["qemu-img", "convert", "-O", "raw", str(image), str(raw)], check=True)
    return raw


def qemu_check_findings(image):
    """What qemu-img check finds, or None when the image is clean."""
    checked = subprocess.run(["qemu-img", "check", str(image)], capture_output=True, text=True)
    return None if checked.returncode == 0 else (checked.stdout + checked.stderr).strip()


def helpers_of(image):
    """qemu-nbd processes that have `image` open, or are about to: one told
    to end while it starts opens the image, takes its locks and only then
    goes, so its command line counts as much as its descriptors."""
    target = os.stat(image)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() != "qemu-nbd":
                continue
            if os.fsencode(str(image)) in Path(f"/proc/{pid}/cmdline").read_bytes():
                found.append(int(pid))
                continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                opened = os.stat(f"/proc/{pid}/fd/{fd}")
                if (opened.st_dev, opened.st_ino) == (target.st_dev, target.st_ino):
                    found.append(int(pid))
                    break
        except OSError:
            continue
    return found


def locks_on(image):
    inode = f":{os.stat(image).st_ino} "
    with open("/proc/locks") as locks:
        return [line.strip() for line in locks if inode in line]


def nbd_leftovers(campaign, image, wait_s=5.0):
    """What a run left of its qemu-nbd sessions: helper processes, QEMU's
    locks, socket folders. A helper goes a moment after the program, as it
    closes the image first; it is waited for."""
    runtime = campaign.work / "runtime"
    deadline = time.monotonic() + wait_s
    while True:
        left = ([f"qemu-nbd {pid}" for pid in helpers_of(image)] + locks_on(image)
                + sorted(p.name for p in runtime.iterdir() if p.name.startswith("tessary-nbd.")))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


@case("drive C a qcow2 image: the picture goes into it through qemu-nbd",
      '"Changed ... Sunset Picture.bmp"; qemu-img check and fsck.fat -n clean; mtype gives the '
      "picture back; no helper, lock or socket folder left")
def image_qcow2_run(campaign):
    place = campaign.place()
    picture = random_bytes(300_000, 13)
    (place.root / "pic.bmp").write_bytes(picture)
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n", folder=place.root / "ini")
    image = qemu_image(place, "qcow2",
                       main_files=[(place.root / "pic.bmp", "Sunset Picture.bmp"),
                                   (place.root / "ini" / "TESSARY.INI", "TESSARY.INI")])
    seen = campaign.program.run(place)
    left = nbd_leftovers(campaign, image)
    checked = qemu_check_findings(image)
    raw = qemu_image_as_raw(image)
    findings = fsck_findings(raw)
    logo = image_logo(raw)
    text = (f"{seen.describe()}; qemu-img check: {checked or 'clean'}; fsck: {findings or 'clean'}; "
            f"mtype: {'the picture' if logo == picture else 'NOT the picture'}; "
            f"left: {left or 'nothing'}")
    ok = (lines(seen, PICTURE_DONE + "Sunset Picture.bmp", TUNE_IDLE) and ends_at_tick(seen, 1)
          and not checked and not findings and logo == picture and not left)
    return ("pass" if ok else "FAIL"), text


@case("drive C an image QEMU must not write, or without qemu-nbd",
      "differencing VHD, streamOptimized VMDK, qcow2 without qemu-nbd: stderr says why (and "
      "apt install qemu-utils), once; image unchanged; defaults, ends at tick 3")
def image_refused_format(campaign):
    rows = [
        ("differencing VHD", "vpc", ["-o", "subformat=dynamic"], {},
         lambda image: patch(image, 63, b"\x04"), "is a differencing VHD"),
        ("streamOptimized VMDK", "vmdk", ["-o", "subformat=streamOptimized"], {}, None,
         "is a streamOptimized VMDK"),
        ("qcow2 without qemu-nbd", "qcow2", [], {"TESSARY_QEMU_NBD": "/nonexistent/qemu-nbd"},
         None, "apt install qemu-utils"),
    ]
    texts = []
    ok = True
    for name, qemu_format, options, env, damage, says in rows:
        place = campaign.place()
        image = qemu_image(place, qemu_format, options=options)
        if damage:
            damage(image)
        place.env.update(env)
        before = md5(image)
        seen = campaign.program.run(place)
        said = [line for line in stderr_text(place).splitlines() if line.startswith("tessary: ")]
        about_image = [line for line in said if str(image) in line]
        row_ok = (quiet_run(seen, 3) and md5(image) == before and len(about_image) == 1
                  and says in about_image[0] and not nbd_leftovers(campaign, image))
        ok = ok and row_ok
        texts.append(f"{name}: {seen.describe()}; stderr {said}; image "
                     f"{'unchanged' if md5(image) == before else 'CHANGED'}")
    return ("pass" if ok else "FAIL"), " | ".join(texts)


def patch(path, offset, data):
    with open(path, "r+b") as target:
        target.seek(offset)
        target.write(data)


@case("qcow2 image held by qemu-io (QEMU's own locks)",
      'box "Cannot create file C:\\LOGO.SYS."; stderr names qemu-io and its pid; image unchanged; '
      "no helper of ours left")
def image_qcow2_held_by_qemu(campaign):
    if not shutil.which("qemu-io"):
        return skip("qemu-io missing (qemu-utils)")
    place = campaign.place()
    (place.root / "pic.bmp").write_bytes(random_bytes(100_000, 14))
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n", folder=place.root / "ini")
    image = qemu_image(place, "qcow2",
                       main_files=[(place.root / "pic.bmp", "PIC.BMP"),
                                   (place.root / "ini" / "TESSARY.INI", "TESSARY.INI")])
    before = md5(image)
    qemu = subprocess.Popen(["qemu-io", "-f", "qcow2", str(image)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not locks_on(image):
            time.sleep(0.05)
        seen = campaign.program.run(place, answer="ok", stay=True)
        ours = helpers_of(image)
    finally:
        qemu.stdin.close()
        qemu.wait(timeout=10)
    said = [line for line in stderr_text(place).splitlines() if line.startswith("tessary: ")]
    text = (f"{seen.describe()}; stderr {said}; image "
            f"{'unchanged' if md5(image) == before else 'CHANGED'}; our helpers left: {ours or 'none'}")
    ok = (expect_box(seen, "Cannot create file C:\\LOGO.SYS.") and md5(image) == before
          and len(said) == 1 and f"process {qemu.pid} (qemu-io)" in said[0] and not ours)
    return ("pass" if ok else "FAIL"), text


@case("image held by qemu-io (QEMU's own locks)",
      'box "Cannot create file C:\\LOGO.SYS."; stderr names qemu-io and its pid; image unchanged')
def image_held_by_qemu(campaign):
    if not shutil.which("qemu-io"):
        return skip("qemu-io missing (qemu-utils)")
    place = campaign.place()
    (place.root / "pic.bmp").write_bytes(random_bytes(100_000, 12))
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n", folder=place.root / "ini")
    image = make_image(place, main_files=[(place.root / "pic.bmp", "PIC.BMP"),
                                          (place.root / "ini" / "TESSARY.INI", "TESSARY.INI")])
    before = md5(image)
    # Interactive qemu-io holds the image, locks and all, as long as its
    # input stays open.
    qemu = subprocess.Popen(["qemu-io", "-f", "raw", str(image)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        inode = f":{os.stat(image).st_ino} "
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open("/proc/locks") as locks:
                if any(inode in line for line in locks):
                    break
            time.sleep(0.05)
        seen = campaign.program.run(place, answer="ok", stay=True)
    finally:
        qemu.stdin.close()
        qemu.wait(timeout=10)
    said = [line for line in stderr_text(place).splitlines() if line.startswith("tessary: ")]
    text = f"{seen.describe()}; stderr {said}; image {'unchanged' if md5(image) == before else 'CHANGED'}"
    ok = (expect_box(seen, "Cannot create file C:\\LOGO.SYS.") and md5(image) == before
          and len(said) == 1 and f"process {qemu.pid} (qemu-io)" in said[0])
    return ("pass" if ok else "FAIL"), text


IMAGE_PICTURE_BYTES = 20 * MIB


class PictureSwap:
    """Two 20 MB pictures, old and new, offered in turn as the one picture of
    a host folder, so that the picture changes between runs without touching
    the image."""

    def __init__(self, place, seed):
        self.old = place.root / "old.bin"
        self.new = place.root / "new.bin"
        write_random_file(self.old, IMAGE_PICTURE_BYTES, seed)
        write_random_file(self.new, IMAGE_PICTURE_BYTES, seed + 1)
        self.sums = {md5(self.old): "old", md5(self.new): "new"}
        self.source = None

    def pick_from_host_folder(self, place):
        """The place starts in a folder of its own on the host, which holds
        the offered picture only."""
        del place.env["TESSARY_START_IN"]
        place.cwd = place.root / "pics"
        place.cwd.mkdir()
        self.source = place.cwd / "PIC.BMP"

    def name_of(self, logo):
        """"old" or "new" for LOGO.SYS's bytes, None when it is neither."""
        return None if logo is None else self.sums.get(hashlib.md5(logo).hexdigest())

    def offer_other_than(self, current):
        offered = "old" if current == "new" else "new"
        if self.source.exists():
            self.source.unlink()
        os.link(self.old if offered == "old" else self.new, self.source)
        return offered

    def time_full_writes(self, program, place, logo_state):
        """Two full runs time the write, from the picture's open to its
        release; the first also warms the caches, so the shorter one counts.
        Gives the time and LOGO.SYS's state after them, or a failure text."""
        write_s = None
        current = "old"
        for _ in range(2):
            offered = self.offer_other_than(current)
            started = time.monotonic()
            proc = program.start(place)
            if not wait_for_fd(proc, self.source):
                return None, None, "the picture was never opened"
            began = time.monotonic()
            while proc.poll() is None and str(self.source) in open_fds(proc.pid):
                time.sleep(0.002)
            took = time.monotonic() - began
            write_s = took if write_s is None else min(write_s, took)
            seen = program.watch(proc, started)
            current = logo_state()
            if current != offered or seen.exit_code != 0:
                return None, None, f"a full run: {seen.describe()}, LOGO.SYS {current}"
        return write_s, current, None


@case("kill -9 at random moments while a 20 MB picture goes into an image, each followed by "
      "a normal run",
      "LOGO.SYS whole old or whole new after each kill (fsck.fat -n: at most lost clusters); "
      "after each normal run the new picture and fsck.fat -n clean, no repair tool in between")
def image_kill_during_write(campaign):
    place = campaign.place()
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n", folder=place.root / "ini")
    swap = PictureSwap(place, 21)
    image = make_image(place, size_mib=512, fat="32",
                       main_files=[(place.root / "ini" / "TESSARY.INI", "TESSARY.INI")])
    mtools("mcopy", "-i", str(image), str(swap.old), "::LOGO.SYS")
    swap.pick_from_host_folder(place)
    source = swap.source
    program = campaign.program
    rng = random.Random(7)

    def logo_state():
        return swap.name_of(image_logo(image))

    write_s, current, failure = swap.time_full_writes(program, place, logo_state)
    if failure:
        return "FAIL", failure

    torn = 0
    in_write = 0
    damage = []
    lost = 0
    fats_differ = 0
    unrepaired = []
    outcomes = {"old": 0, "new": 0}
    for round_number in range(campaign.kills):
        offered = swap.offer_other_than(current)
        proc = program.start(place)
        if wait_for_fd(proc, source):
            time.sleep(rng.uniform(0.0, write_s * 0.95))
        if str(source) in open_fds(proc.pid):
            in_write += 1
        proc.kill()
        proc.wait()
        program.log.close()
        found = logo_state()
        findings = fsck_findings(image)
        if not only_lost_clusters(findings):
            damage = findings
            break
        if findings:
            lost += 1
            fats_differ += any("FATs differ" in line for line in findings)
        if found is None:
            torn += 1
            break
        outcomes["new" if found == offered else "old"] += 1
        current = found
        # The next run, as the user's launcher would start it, repairs what
        # the kill left before it writes: no repair tool in between.
        offered = swap.offer_other_than(current)
        seen = program.run(place)
        current = logo_state()
        after = fsck_findings(image)
        if after or current != offered or seen.exit_code != 0:
            unrepaired = [f"round {round_number + 1}: LOGO.SYS {current}, {seen.describe()}",
                          *after]
            break
    text = (f"{campaign.kills} kills, {in_write} of them mid-write (write {write_s:.2f} s): "
            f"{outcomes['old']} old, {outcomes['new']} new, {torn} torn; "
            f"{lost} left lost clusters ({fats_differ} of them in one FAT copy only); "
            f"fsck beyond lost clusters: {damage or 'none'}; "
            f"after the next runs: {unrepaired or 'the new picture, fsck.fat -n clean'}")
    ok = (torn == 0 and not damage and not unrepaired and sum(outcomes.values()) == campaign.kills
          and in_write >= campaign.kills // 2)
    return ("pass" if ok else "FAIL"), text


@case("kill -9 at random moments while a 20 MB picture goes into a qcow2 image, each followed "
      "by a normal run",
      "after each kill: no qemu-nbd, lock or socket folder left, LOGO.SYS whole old or whole new, "
      "qemu-img check clean; after each normal run the new picture, qemu-img check and fsck.fat "
      "-n clean")
def image_qcow2_kill_during_write(campaign):
    place = campaign.place()
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n", folder=place.root / "ini")
    swap = PictureSwap(place, 23)
    raw = make_image(place, size_mib=512, fat="32",
                     main_files=[(place.root / "ini" / "TESSARY.INI", "TESSARY.INI")])
    mtools("mcopy", "-i", str(raw), str(swap.old), "::LOGO.SYS")
    image = place.root / "win95.qcow2"
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", str(raw), str(image)],
                   check=True)
    raw.unlink()
    place.env["TESSARY_DRIVE_C"] = str(image)
    swap.pick_from_host_folder(place)
    source = swap.source
    program = campaign.program
    rng = random.Random(8)

    def state():
        """LOGO.SYS (old, new or None) and fsck.fat's findings on the disk."""
        back = qemu_image_as_raw(image)
        logo = image_logo(back)
        findings = fsck_findings(back)
        back.unlink()
        return swap.name_of(logo), findings

    write_s, current, failure = swap.time_full_writes(program, place, lambda: state()[0])
    if failure:
        return "FAIL", failure

    rounds = max(campaign.kills // 2, 1)
    in_write = 0
    problems = []
    outcomes = {"old": 0, "new": 0}
    for round_number in range(rounds):
        offered = swap.offer_other_than(current)
        proc = program.start(place)
        if wait_for_fd(proc, source):
            time.sleep(rng.uniform(0.0, write_s * 0.95))
        if str(source) in open_fds(proc.pid):
            in_write += 1
        proc.kill()
        proc.wait()
        program.log.close()
        left = nbd_leftovers(campaign, image)
        checked = qemu_check_findings(image)
        found, findings = state()
        if left or checked or found is None or not only_lost_clusters(findings):
            problems = [f"round {round_number + 1} after the kill: left {left}, qemu-img check "
                        f"{checked or 'clean'}, LOGO.SYS {found}", *findings]
            break
        outcomes["new" if found == offered else "old"] += 1
        current = found
        offered = swap.offer_other_than(current)
        seen = program.run(place)
        checked = qemu_check_findings(image)
        current, findings = state()
        if findings or checked or current != offered or seen.exit_code != 0:
            problems = [f"round {round_number + 1} after the next run: LOGO.SYS {current}, "
                        f"qemu-img check {checked or 'clean'}, {seen.describe()}", *findings]
            break
    text = (f"{rounds} kills, {in_write} of them mid-write (write {write_s:.2f} s): "
            f"{outcomes['old']} old, {outcomes['new']} new; "
            f"{'; '.join(problems) or 'nothing left after a kill, qemu-img check and fsck.fat -n clean after each next run'}")
    ok = not problems and sum(outcomes.values()) == rounds and in_write >= rounds // 2
    return ("pass" if ok else "FAIL"), text


# --- settings files ---------------------------------------------------------


def unreadable_file(path):
    """Makes `path` a file whose reads fail. chmod 000 stops no one as root,
    so root gets a link to the reader's own memory at offset 0, which no
    process has mapped: open succeeds, read fails with EIO."""
    if os.geteuid() == 0:
        path.symlink_to("/proc/self/mem")
    else:
        path.write_bytes(b"[General]\r\nNumPics=abc\r\n[Tessary]\r\nMainPath=Q:\\\r\n")
        path.chmod(0)


BROKEN_FILES = [
    ("empty", lambda p: p.write_bytes(b"")),
    ("binary", lambda p: p.write_bytes(random_bytes(256 * 1024, 9))),
    ("100 MB of junk lines", lambda p: write_junk(p, 100 * MIB, newlines=True)),
    ("without newlines (1 MB)", lambda p: write_junk(p, MIB, newlines=False)),
    ("NUL bytes only", lambda p: p.write_bytes(b"\0" * 4096)),
    ("unreadable", unreadable_file),
    ("a directory", lambda p: p.mkdir()),
    ("a FIFO", lambda p: os.mkfifo(p)),
]


def write_junk(path, size, newlines):
    line = b"NumPics=abc NumSeconds=$ [General [Tessary] MainPath=Q:\\ " * 4
    line = line.replace(b"[", b"(") if not newlines else line
    with open(path, "wb") as out:
        written = 0
        while written < size:
            piece = line + (b"\r\n" if newlines else b"")
            out.write(piece)
            written += len(piece)


def register_broken_settings():
    for label, make in BROKEN_FILES:
        def tessary_ini(campaign, make=make):
            place = campaign.place()
            make(place.main / "TESSARY.INI")
            (place.main / "PIC.BMP").write_bytes(b"picture")
            seen = campaign.program.run(place)
            return ("pass" if quiet_run(seen, 3) else "FAIL"), seen.describe()

        def win_ini(campaign, make=make):
            # A broken WIN.INI gives the default folder, whose settings say 1
            # tick: ending at tick 1 proves the fall-back was taken.
            place = campaign.place()
            (place.c / "WINDOWS" / "WIN.INI").unlink()
            make(place.c / "WINDOWS" / "WIN.INI")
            place.settings("[General]\nNumSeconds=1\n", place.c / "program files" / "tessary")
            seen = campaign.program.run(place)
            return ("pass" if quiet_run(seen, 1) else "FAIL"), seen.describe()

        case(f"TESSARY.INI {label}", "no box, defaults, ends at tick 3")(tessary_ini)
        case(f"WIN.INI {label}", "no box, default folder read, ends at tick 1")(win_ini)


@case("TESSARY.INI: NUL bytes around valid lines", "lines read, ends at tick 1")
def settings_with_nuls(campaign):
    place = campaign.place()
    (place.main / "TESSARY.INI").write_bytes(
        b"\0" * 100 + b"[General]\r\n\0\0NumPics=0\r\nNumSeconds=1\r\n" + b"\0" * 100)
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 1) else "FAIL"), seen.describe()


@case("TESSARY.INI: 100 MB, the keys at the end", "keys found, ends at tick 1")
def settings_keys_at_end(campaign):
    place = campaign.place()
    path = place.main / "TESSARY.INI"
    write_junk(path, 100 * MIB, newlines=True)
    with open(path, "ab") as out:
        out.write(b"\r\n[General]\r\nNumSeconds=1\r\n")
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 1) else "FAIL"), seen.describe()


@case("NumPics=abc (control: the box path)",
      "box \"'abc' is not a valid integer value.\", stays, closes on Alt+F4")
def bad_number(campaign):
    place = campaign.place()
    place.settings("[General]\nNumPics=abc\nNumSeconds=1\n")
    seen = campaign.program.run(place, stay=True, end_by="close")
    ok = (expect_box(seen, "'abc' is not a valid integer value.")
          and lines(seen, PICTURE_IDLE, TUNE_IDLE) and stays_then_ends(seen)
          and seen.exit_code == 0)
    return ("pass" if ok else "FAIL"), seen.describe()


@case("MainPath names a file", "no box, defaults, ends at tick 3")
def main_path_file(campaign):
    place = campaign.place()
    place.settings("[General]\nNumSeconds=1\n")
    place.win_ini(b"[Tessary]\r\nMainPath=C:\\TESSARY\\TESSARY.INI\r\n")
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 3) else "FAIL"), seen.describe()


@case("MainPath on a missing drive Q:", "no box, defaults, ends at tick 3")
def main_path_missing_drive(campaign):
    place = campaign.place()
    place.win_ini(b"[Tessary]\r\nMainPath=Q:\\TESSARY\r\n")
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 3) else "FAIL"), seen.describe()


@case("MainPath of 500 characters", "cut to 79: that folder's settings read, ends at tick 1")
def main_path_long(campaign):
    place = campaign.place()
    folder = "A" * 76  # "C:\" and 76 letters are the 79 characters kept
    place.settings("[General]\nNumSeconds=1\n", place.c / folder)
    place.win_ini(b"[Tessary]\r\nMainPath=C:\\" + (folder + "B" * 421).encode() + b"\r\n")
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 1) else "FAIL"), seen.describe()


@case("MainPath=C:\\TESSARY. . (trailing dots, a space)",
      "names C:\\TESSARY as on Windows: its settings read, ends at tick 1")
def main_path_trailing_dots(campaign):
    place = campaign.place()
    place.settings("[General]\nNumSeconds=1\n")
    place.win_ini(b"[Tessary]\r\nMainPath=C:\\TESSARY. .\r\n")
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 1) else "FAIL"), seen.describe()


UTF8_BOM = b"\xef\xbb\xbf"


@case("WIN.INI saved as UTF-8 (byte-order mark)", "MainPath read: its settings, ends at tick 1")
def win_ini_bom(campaign):
    place = campaign.place()
    place.settings("[General]\nNumSeconds=1\n", place.c / "ELSEWHERE")
    place.win_ini(UTF8_BOM + b"[Tessary]\r\nMainPath=C:\\ELSEWHERE\r\n")
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 1) else "FAIL"), seen.describe()


@case("TESSARY.INI saved as UTF-8 (byte-order mark)", "settings read, ends at tick 1")
def tessary_ini_bom(campaign):
    place = campaign.place()
    (place.main / "TESSARY.INI").write_bytes(UTF8_BOM + b"[General]\r\nNumSeconds=1\r\n")
    seen = campaign.program.run(place)
    return ("pass" if quiet_run(seen, 1) else "FAIL"), seen.describe()


# --- the tune step ------------------------------------------------------------


def tune_place(campaign, tune_name="TUNE.MID", tune=None):
    place = campaign.place()
    place.settings("[General]\nNumMidis=1\nNumSeconds=2\n")
    if tune is not None:
        (place.main / tune_name).write_bytes(tune)
    return place


def wav_size(place):
    try:
        return place.wav.stat().st_size
    except FileNotFoundError:
        return 0


def silent_tune_case(campaign, place, env=None):
    seen = campaign.program.run(place, env=env)
    ok = lines(seen, PICTURE_IDLE, TUNE_IDLE) and ends_at_tick(seen, 2)
    return ("pass" if ok else "FAIL"), seen.describe()


def tune_grows_the_wav(campaign, tune):
    if not campaign.soundfont:
        return skip("no SoundFont installed")
    place = tune_place(campaign, tune=tune)
    growth = []

    def measure(proc, seen):
        before = wav_size(place)
        time.sleep(0.5)
        growth.append(wav_size(place) - before)

    seen = campaign.program.run(place, on_window=measure)
    ok = (lines(seen, PICTURE_IDLE, TUNE_DONE + "TUNE.MID") and growth and growth[0] > 0
          and ends_at_tick(seen, 2))
    return ("pass" if ok else "FAIL"), f"{seen.describe()}, WAV +{growth[0] if growth else 0} B"


@case("tune plays (control: the file driver)", "\"Playing ... TUNE.MID\"; the WAV grows")
def tune_plays(campaign):
    return tune_grows_the_wav(campaign, midi_tune())


@case("RIFF MIDI file (RMID) named .MID plays", "\"Playing ... TUNE.MID\"; the WAV grows")
def riff_tune_plays(campaign):
    info = riff_chunk(b"LIST", b"INFO" + riff_chunk(b"INAM", b"Waltz\0"))
    return tune_grows_the_wav(campaign, riff_midi(midi_tune(), info))


MIDI = midi_tune()
RIFF = riff_midi(MIDI)
BROKEN_TUNES = [
    ("empty", b""),
    ("truncated", MIDI[: len(MIDI) // 2]),
    ("corrupt (track length past the end)", MIDI[:18] + b"\x7f\xff\xff\xff" + MIDI[22:]),
    ("corrupt (garbage events)", MIDI[:22] + random_bytes(len(MIDI) - 22, 10)),
    ("huge (20 MB)", None),
    ("not MIDI (a bitmap)", b"BM" + random_bytes(4096, 11)),
    ("RIFF MIDI truncated", RIFF[: len(RIFF) // 2]),
    ("RIFF MIDI with a data chunk past its end",
     RIFF[:16] + (len(MIDI) + 4096).to_bytes(4, "little") + RIFF[20:]),
    ("RIFF MIDI without a data chunk", riff_chunk(b"RIFF", b"RMID" + riff_chunk(b"LIST", b"INFO"))),
]


def register_broken_tunes():
    for label, content in BROKEN_TUNES:
        def broken(campaign, content=content):
            place = tune_place(campaign)
            path = place.main / "TUNE.MID"
            if content is None:
                # A real header, then 20 MB of notes.
                with open(path, "wb") as out:
                    body_size = 20 * MIB
                    out.write(MIDI[:18] + body_size.to_bytes(4, "big"))
                    notes = b"\x00\x90\x3c\x60\x00\x80\x3c\x40" * (MIB // 8)
                    for _ in range(body_size // MIB):
                        out.write(notes)
            else:
                path.write_bytes(content)
            return silent_tune_case(campaign, place)

        case(f"MIDI {label}", f'"{TUNE_IDLE}", ends at tick 2')(broken)


@case("tune name with a double quote", f'"{TUNE_IDLE}", ends at tick 2')
def tune_quote(campaign):
    return silent_tune_case(campaign, tune_place(campaign, 'A"B.MID', MIDI))


@case("tune name with a newline", f'"{TUNE_IDLE}", ends at tick 2')
def tune_newline(campaign):
    return silent_tune_case(campaign, tune_place(campaign, "A\nB.MID", MIDI))


@case("tune is a FIFO", f'"{TUNE_IDLE}", no hang')
def tune_fifo(campaign):
    place = tune_place(campaign)
    os.mkfifo(place.main / "TUNE.MID")
    return silent_tune_case(campaign, place)


@case("SoundFont missing", f'"{TUNE_IDLE}", ends at tick 2')
def soundfont_missing(campaign):
    place = tune_place(campaign, tune=MIDI)
    return silent_tune_case(campaign, place, {"TESSARY_SOUNDFONT": str(place.root / "none.sf2")})


@case("SoundFont corrupt (random bytes)", f'"{TUNE_IDLE}", ends at tick 2')
def soundfont_random(campaign):
    place = tune_place(campaign, tune=MIDI)
    bad = place.root / "bad.sf2"
    bad.write_bytes(random_bytes(256 * 1024, 12))
    return silent_tune_case(campaign, place, {"TESSARY_SOUNDFONT": str(bad)})


@case("SoundFont cut short (first 64 KB)", f'"{TUNE_IDLE}", ends at tick 2')
def soundfont_truncated(campaign):
    if not campaign.soundfont:
        return skip("no SoundFont installed")
    place = tune_place(campaign, tune=MIDI)
    bad = place.root / "cut.sf2"
    with open(campaign.soundfont, "rb") as whole:
        bad.write_bytes(whole.read(64 * 1024))
    return silent_tune_case(campaign, place, {"TESSARY_SOUNDFONT": str(bad)})


@case("SoundFont that fails to load (a valid header, then rubbish), stderr read",
      "nothing on stderr from the libraries below FluidSynth; ends at tick 2")
def soundfont_fails_to_load(campaign):
    place = tune_place(campaign, tune=MIDI)
    # The header passes the program's quick look; FluidSynth then fails on
    # the rest and tries the libraries it has for other SoundFont formats.
    bad = place.root / "broken.sf2"
    bad.write_bytes(b"RIFF\x20\x00\x00\x00sfbkLIST" + b"\x01" * 24)
    seen = campaign.program.run(place, env={"TESSARY_SOUNDFONT": str(bad)})
    errors = (place.root / "stderr.txt").read_text(errors="replace").strip()
    ok = ends_at_tick(seen, 2) and seen.tune_line is not None and not errors
    first = errors.splitlines()[0] if errors else ""
    return ("pass" if ok else "FAIL"), seen.describe() + \
        (f", stderr: {first!r}" if errors else ", stderr empty")


@case("SoundFont is a FIFO", f'"{TUNE_IDLE}", no hang, ends at tick 2')
def soundfont_fifo(campaign):
    place = tune_place(campaign, tune=MIDI)
    pipe = place.root / "pipe.sf2"
    os.mkfifo(pipe)
    return silent_tune_case(campaign, place, {"TESSARY_SOUNDFONT": str(pipe)})


@case("audio file is a FIFO nobody reads", f'"{TUNE_IDLE}", no hang, ends at tick 2')
def audio_file_fifo(campaign):
    if not campaign.soundfont:
        return skip("no SoundFont installed")
    place = tune_place(campaign, tune=MIDI)
    os.mkfifo(place.wav)
    return silent_tune_case(campaign, place)


@case("audio file is a device (/dev/null)", f'"{TUNE_IDLE}", ends at tick 2')
def audio_file_device(campaign):
    if not campaign.soundfont:
        return skip("no SoundFont installed")
    place = tune_place(campaign, tune=MIDI)
    return silent_tune_case(campaign, place, {"TESSARY_AUDIO_FILE": "/dev/null"})


@case("no sound device (default drivers, no server, no card)", f'"{TUNE_IDLE}", ends at tick 2')
def no_sound_device(campaign):
    place = tune_place(campaign, tune=MIDI)
    # An empty ALSA configuration has no default device; PULSE_SERVER already
    # points nowhere.
    empty = place.root / "asound.conf"
    empty.write_bytes(b"")
    env = {"TESSARY_AUDIO_DRIVER": "", "ALSA_CONFIG_PATH": str(empty)}
    return silent_tune_case(campaign, place, env)


@case("unknown audio driver", f'"{TUNE_IDLE}", ends at tick 2')
def bogus_driver(campaign):
    place = tune_place(campaign, tune=MIDI)
    return silent_tune_case(campaign, place, {"TESSARY_AUDIO_DRIVER": "no-such-driver"})


# --- ending the program --------------------------------------------------------


def end_while_playing(campaign, how):
    if not campaign.soundfont:
        return skip("no SoundFont installed")
    place = tune_place(campaign, tune=midi_tune())
    place.settings("[General]\nNumMidis=1\nNumSeconds=60\n")
    sizes = {}

    def end_it(proc, seen):
        start = wav_size(place)
        time.sleep(0.5)
        sizes["growing"] = wav_size(place) - start
        seen.closed_at = time.monotonic() - started[0]
        if how == "close":
            seen.ended_by = "Alt+F4"
            press_window_close()
        else:
            seen.ended_by = "SIGTERM"
            proc.send_signal(signal.SIGTERM)

    started = [time.monotonic()]
    proc = campaign.program.start(place)
    seen = campaign.program.watch(proc, started[0], on_window=end_it)
    at_end = wav_size(place)
    time.sleep(1.0)
    after = wav_size(place) - at_end
    took = seen.exit_at - seen.closed_at
    text = (f"{seen.describe()}; WAV +{sizes.get('growing', 0)} B before, "
            f"+{after} B in the second after")
    expected_code = 0 if how == "close" else -signal.SIGTERM
    ok = (lines(seen, PICTURE_IDLE, TUNE_DONE + "TUNE.MID") and sizes.get("growing", 0) > 0
          and after == 0 and took < PROMPT_END_S and seen.exit_code == expected_code)
    return ("pass" if ok else "FAIL"), text


@case("SIGTERM while the tune plays", "ends < 2 s; the WAV stops growing")
def term_while_playing(campaign):
    return end_while_playing(campaign, "term")


@case("window closed (Alt+F4) while the tune plays", "exit 0 < 2 s; the WAV stops growing")
def close_while_playing(campaign):
    return end_while_playing(campaign, "close")


class PulseDaemon:
    """A PulseAudio daemon of the case's own: a null sink, a socket in
    `folder`, no D-Bus, no real-time scheduling. Stopped by its process id."""

    def __init__(self, folder):
        self.folder = Path(folder)
        runtime = self.folder / "runtime"
        runtime.mkdir(parents=True, mode=0o700)
        self.socket = self.folder / "native"
        env = {"HOME": str(self.folder), "XDG_RUNTIME_DIR": str(runtime),
               "PULSE_RUNTIME_PATH": str(runtime), "PATH": "/usr/bin:/bin"}
        self.log = open(self.folder / "pulseaudio.log", "wb")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--system=no", "--disallow-exit",
             "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
             "--log-target=stderr", "-L", "module-null-sink sink_name=tessary_null",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None \
                and not self.socket.exists():
            time.sleep(0.02)
        self.ready = self.proc.poll() is None and self.socket.exists()

    @property
    def address(self):
        return f"unix:{self.socket}"

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


FROZEN_TICKS = 3
# How soon after the quit request the program must be gone, whatever the
# sound server does.
QUIT_BOUND_S = 1.0


def end_with_server_fault(campaign, how, fault="freeze"):
    """Plays through a private PulseAudio daemon, stops the daemon (SIGSTOP)
    or kills it half a second into the tune, and ends the program by its tick
    limit, Alt+F4 or SIGTERM a second later: it must be gone within
    QUIT_BOUND_S."""
    if not campaign.soundfont:
        return skip("no SoundFont installed")
    if not shutil.which("pulseaudio"):
        return skip("pulseaudio is not installed")
    place = tune_place(campaign, tune=midi_tune(60))
    place.settings(f"[General]\nNumMidis=1\nNumSeconds={FROZEN_TICKS if how == 'tick' else 60}\n")
    server = PulseDaemon(place.root / "pulse")
    try:
        if not server.ready:
            return skip("could not start a private PulseAudio daemon")
        env = {"TESSARY_AUDIO_DRIVER": "pulseaudio", "PULSE_SERVER": server.address}
        faulted = []

        def freeze_then_end(proc, seen):
            time.sleep(0.5)
            if fault == "freeze":
                server.freeze()
            else:
                server.kill()
            faulted.append(True)
            if how == "tick":
                return
            time.sleep(1.0)  # long enough for the driver's writes to back up
            seen.closed_at = time.monotonic() - started
            if how == "close":
                seen.ended_by = "Alt+F4"
                press_window_close()
            else:
                seen.ended_by = "SIGTERM"
                proc.send_signal(signal.SIGTERM)

        started = time.monotonic()
        proc = campaign.program.start(place, env)
        seen = campaign.program.watch(proc, started, on_window=freeze_then_end)
    finally:
        server.stop()
    playing = lines(seen, PICTURE_IDLE, TUNE_DONE + "TUNE.MID")
    if how == "tick":
        # Measured from the window being seen, which is a little late: the
        # bound holds with room to spare when this does.
        on_time = (not seen.hung and seen.window_at is not None
                   and seen.exit_at - seen.window_at <= FROZEN_TICKS + QUIT_BOUND_S)
        expected_code = 0
    else:
        on_time = not seen.hung and seen.exit_at - seen.closed_at <= QUIT_BOUND_S
        expected_code = 0 if how == "close" else -signal.SIGTERM
    ok = playing and bool(faulted) and on_time and seen.exit_code == expected_code
    return ("pass" if ok else "FAIL"), seen.describe() + ("" if faulted else ", server left alone")


@case("sound server frozen (SIGSTOP) mid-tune, then the tick limit",
      f"exit 0 within {QUIT_BOUND_S:.0f} s of tick {FROZEN_TICKS}")
def frozen_server_tick(campaign):
    return end_with_server_fault(campaign, "tick")


@case("sound server killed mid-tune, then the tick limit",
      f"exit 0 within {QUIT_BOUND_S:.0f} s of tick {FROZEN_TICKS}")
def killed_server_tick(campaign):
    return end_with_server_fault(campaign, "tick", fault="kill")


@case("sound server frozen (SIGSTOP) mid-tune, then Alt+F4",
      f"exit 0 within {QUIT_BOUND_S:.0f} s of the close")
def frozen_server_close(campaign):
    return end_with_server_fault(campaign, "close")


@case("sound server frozen (SIGSTOP) mid-tune, then SIGTERM",
      f"ends within {QUIT_BOUND_S:.0f} s of the signal")
def frozen_server_term(campaign):
    return end_with_server_fault(campaign, "term")


@case("error box closed by the window manager",
      "window shows and stays; Alt+F4 ends it < 2 s, exit 0")
def close_error_box(campaign):
    place = campaign.place()
    place.settings("[General]\nNumPics=1\nNumSeconds=1\n")  # no picture: the box comes
    seen = campaign.program.run(place, answer="close", stay=True, end_by="close")
    ok = (expect_box(seen, "Cannot open file .") and stays_then_ends(seen)
          and seen.exit_code == 0)
    return ("pass" if ok else "FAIL"), seen.describe()


# --- --check against what a run then does -----------------------------------


def agreement_drives():
    """Drives for the check-and-run comparison: (name, prepare(place))."""
    def picture_dir(place):
        (place.main / "PIC.BMP").unlink()
        (place.main / "PIC.BMP").mkdir()

    return [
        ("all in order", lambda place: None),
        ("NumPics=abc", lambda place: place.settings("[General]\nNumPics=abc\nNumSeconds=1\n")),
        ("NumMidis=abc",
         lambda place: place.settings("[General]\nNumPics=1\nNumMidis=abc\nNumSeconds=1\n")),
        ("NumPics=0", lambda place: place.settings("[General]\nNumPics=0\nNumSeconds=1\n")),
        ("LOGO.SYS read-only", lambda place: place.logo.chmod(0o444)),
        ("picture is a directory", picture_dir),
        ("no picture", lambda place: (place.main / "PIC.BMP").unlink()),
        ("MSDOS.SYS Logo=0", lambda place: (place.c / "MSDOS.SYS").write_bytes(
            b"[Options]\r\nLogo=0\r\n")),
    ]


@case("--check, then a run, on 8 drives (error boxes included)",
      "check exits 0 exactly when the run changes LOGO.SYS; each box the run shows is quoted "
      "by the check; the check writes nothing")
def check_agrees_with_run(campaign):
    disagreements = []
    for name, prepare in agreement_drives():
        place = campaign.place()
        place.logo.write_bytes(b"old boot picture")
        (place.main / "PIC.BMP").write_bytes(b"new boot picture")
        place.settings("[General]\nNumPics=1\nNumSeconds=1\n")
        prepare(place)
        env = dict(campaign.program.base_env)
        env.update(place.env)
        env.pop("DISPLAY", None)  # the check needs none
        checked = subprocess.run([campaign.program.exe, "--check"], cwd=place.cwd, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=60)
        unchanged_by_check = place.logo.read_bytes() == b"old boot picture"
        seen = campaign.program.run(place, stay=True)
        changed = place.logo.read_bytes() == b"new boot picture"
        problems = []
        if checked.returncode not in (0, 1) or not unchanged_by_check:
            problems.append(f"check exit {checked.returncode}, LOGO.SYS "
                            f"{'kept' if unchanged_by_check else 'CHANGED'} by it")
        if (checked.returncode == 0) != changed:
            problems.append(f"check exit {checked.returncode} but the run "
                            f"{'changed' if changed else 'did not change'} LOGO.SYS")
        if seen.box is not None and f'"{seen.box}"' not in checked.stdout:
            problems.append(f'box "{seen.box}" not in the check')
        if problems:
            disagreements.append(f"{name}: {'; '.join(problems)}")
    text = "; ".join(disagreements) if disagreements else \
        f"{len(agreement_drives())} drives, check and run agree"
    return ("FAIL" if disagreements else "pass"), text


register_broken_settings()
register_broken_tunes()
register_record_locks()


# ---------------------------------------------------------------------------


def print_table(results):
    widths = (34, 44, 60)
    header = ("case", "expected", "seen", "pass")

    def row(cells):
        wrapped = [textwrap.wrap(text, width) or [""] for text, width in zip(cells[:3], widths)]
        height = max(len(w) for w in wrapped)
        out = []
        for i in range(height):
            pieces = [(w[i] if i < len(w) else "").ljust(width)
                      for w, width in zip(wrapped, widths)]
            out.append(" | ".join(pieces + [cells[3] if i == 0 else ""]).rstrip())
        return out

    lines_out = row(header)
    lines_out.append("-+-".join("-" * w for w in (*widths, 4)))
    for r in results:
        lines_out.extend(row((r.name, r.expected, r.seen, r.status)))
    print("\n".join(lines_out), flush=True)


def pick_soundfont():
    for candidate in (os.environ.get("TESSARY_SOUNDFONT"),
                      "/usr/share/sounds/sf2/TimGM6mb.sf2",
                      "/usr/share/sounds/sf2/default-GM.sf2"):
        if candidate and os.path.isfile(candidate):
            return candidate
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--only", help="run the cases whose name holds this text")
    args = parser.parse_args()

    # A busy program answers late; one that does not answer must not stall
    # the campaign for the library's default of 25 s.
    Atspi.set_timeout(2000, 5000)
    pyatspi.Registry.getDesktop(0)  # starts the accessibility bus first
    # Our own writes past a file size limit would kill us, not fail.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    campaign = Campaign(os.path.abspath(args.exe), args.work, pick_soundfont(), args.kills)
    results = []
    for name, expected, function in CASES:
        if args.only and args.only.lower() not in name.lower():
            continue
        began = time.monotonic()
        try:
            status, seen = function(campaign)
        except Exception as error:  # a broken case must not hide the others
            status, seen = "FAIL", f"campaign error: {error!r}"
        results.append(Result(name, expected, seen, status))
        print(f"[{time.monotonic() - began:5.1f} s] {status:4} {name}", file=sys.stderr,
              flush=True)

    print_table(results)
    failed = [r for r in results if r.status == "FAIL"]
    skipped = [r for r in results if r.status == "skip"]
    print(f"\n{len(results) - len(failed) - len(skipped)} passed, {len(failed)} failed, "
          f"{len(skipped)} skipped", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
