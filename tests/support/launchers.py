"""Where the command-line launchers of the build under test live (build/bin beside build/python), and
a program run at a terminal of its own, as a person runs it."""
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import zentra_ts_libs


def launcher(name):
    return Path(zentra_ts_libs.__file__).resolve().parents[2] / "bin" / name


def children(pid):
    """The processes `pid` started, with their command lines (an empty list once it is gone)."""
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found += [int(c) for c in (task / "children").read_text().split()]
        except OSError:
            pass
    lines = []
    for child in found:
        try:
            lines.append((child, Path(f"/proc/{child}/cmdline").read_bytes().replace(b"\0", b" ").decode()))
        except OSError:
            pass
    return lines


# Makes the new session's terminal (its standard input) the controlling one, gives SIGINT its default
# action and the given processors, then runs the program: no preexec_fn, so that several threads may
# start programs side by side.
_AT_THE_TERMINAL = """
import fcntl, os, signal, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
if sys.argv[1]:
    os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(",")})
os.execv(sys.argv[2], sys.argv[2:])
"""


def ctrl_c_at_a_terminal(argv, cwd, ready, delay, cpus=(), timeout=120):
    """Runs `argv` (on the processors `cpus`, all when empty) as the foreground process group of a
    pseudo-terminal of its own and types Ctrl-C there (the terminal sends SIGINT to the whole group,
    as it does for a person) `delay` seconds after `ready(pid, shown)` first holds (`shown`: the bytes
    the terminal has shown so far).  Returns (status, everything the terminal showed until every
    process that held it was gone, so that what a worker or helper process prints after the program
    has ended is there too)."""
    master, slave = os.openpty()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}  # the warnings of every process show
    child = subprocess.Popen([sys.executable, "-I", "-S", "-c", _AT_THE_TERMINAL, ",".join(map(str, sorted(cpus))),
                              *map(str, argv)], cwd=cwd, stdin=slave, stdout=slave, stderr=slave, env=env,
                             start_new_session=True)
    os.close(slave)
    shown, typed_at, ended_at = b"", None, None
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if typed_at is None and ready(child.pid, shown):
                typed_at = time.monotonic() + delay
            if typed_at is not None and time.monotonic() >= typed_at:
                os.write(master, b"\x03")
                typed_at = float("inf")
            if ended_at is None and child.poll() is not None:
                ended_at = time.monotonic()
                deadline = min(deadline, ended_at + 30)  # what the program left behind has 30 s to print
            if select.select([master], [], [], 0.005)[0]:
                try:
                    chunk = os.read(master, 1 << 16)
                except OSError:  # EIO: no process holds the terminal any more
                    chunk = b""
                if not chunk:
                    break
                shown += chunk
    finally:
        os.close(master)
        try:
            os.killpg(child.pid, signal.SIGKILL)  # whatever of the group is still there
        except ProcessLookupError:
            pass
        child.wait()
    return child.returncode, shown.decode(errors="replace").replace("\r\n", "\n")
