"""Where the command-line launchers of the build under test live (build/bin beside build/python), a
program run at a terminal of its own, as a person runs it, and what is named after a process in the
folders where joblib and its pools leave their files."""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import zentra_ts_libs


def launcher(name):
    return Path(zentra_ts_libs.__file__).resolve().parents[2] / "bin" / name


def places():
    """Where joblib makes its memmapping folders (and loky its semaphores): /dev/shm, the system's
    temporary folder, the folder JOBLIB_TEMP_FOLDER names."""
    found = {"/dev/shm", tempfile.gettempdir()}
    if os.environ.get("JOBLIB_TEMP_FOLDER"):
        found.add(os.path.abspath(os.path.expanduser(os.environ["JOBLIB_TEMP_FOLDER"])))
    return sorted(p for p in found if os.path.isdir(p))


def listing():
    """The paths that places() hold now: taken before a process starts, for named_after."""
    return {os.path.join(place, name) for place in places() for name in os.listdir(place)}


def named_after(pid, before):
    """The paths in places() whose names carry `pid` between separators, less those of `before` (a
    listing() taken before the process started): pids wrap, and an earlier process of the same number
    that was killed left its folders and semaphores there for good."""
    pattern = re.compile(rf"(^|[_.-]){pid}([_.-]|$)")
    return sorted(path for path in listing() - before if pattern.search(os.path.basename(path)))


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


def process_group(pgid):
    """The processes of process group `pgid` that are there, zombies too (one stays in its group until its
    status is taken): (pid, state, command line) each."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            state, _, group = stat.read_text().rpartition(")")[2].split()[:3]
            command = (stat.parent / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, ValueError):
            continue
        if int(group) == pgid:
            found.append((int(stat.parent.name), state, command))
    return found


def left_in_group(pgid):
    """What of process group `pgid` is there at this moment (see process_group); [] when nothing is."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return []
    return process_group(pgid) or ["a process that ended as the group was looked at"]


# A shell of a new session whose terminal (its standard input) is the controlling one: it runs the
# program as a job in the foreground, a process group of its own with SIGINT's default action and
# the given processors, and takes the terminal back once the program has ended, as a shell does.
# The processes the program left behind (a resource tracker, say) keep the terminal: a program that
# led the session itself would hang the terminal up as it ends, and what they print then would not
# show.  It reports the program's pid and then its status on the pipe `report`, closes its own ends
# of the terminal and waits to be killed.  No preexec_fn, so that several threads may start programs
# side by side.
_AT_THE_TERMINAL = """
import fcntl, os, signal, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
report = int(sys.argv[1])
for signum in (signal.SIGINT, signal.SIGTTOU):  # a shell is not interrupted by its job's Ctrl-C
    signal.signal(signum, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.close(report)
    os.setpgid(0, 0)
    for signum in (signal.SIGINT, signal.SIGTTOU):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    if sys.argv[2]:
        os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
    os.execv(sys.argv[3], sys.argv[3:])
try:
    os.setpgid(pid, pid)
except OSError:  # the program has set it already (or has ended)
    pass
try:
    os.tcsetpgrp(0, pid)
except OSError:
    pass
os.write(report, b"%d\\n" % pid)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
os.tcsetpgrp(0, os.getpgrp())
os.write(report, b"%d\\n" % status)
os.close(report)
for fd in (0, 1, 2):
    os.close(fd)
while True:
    signal.pause()
"""


def ctrl_c_at_a_terminal(argv, cwd, ready, delay, cpus=(), timeout=300, env=None):
    """Runs `argv` (on the processors `cpus`, all when empty, with the variables `env` added to the
    environment) as the foreground job of a shell at a
    pseudo-terminal of its own and types Ctrl-C there (the terminal sends SIGINT to the job's whole
    process group, as it does for a person) `delay` seconds after `ready(pid, shown)` first holds
    (`pid`: the program's; `shown`: the bytes the terminal has shown so far).  Returns (the program's
    status, None when it did not end within `timeout` seconds, a guard against a hang; everything the
    terminal showed until every process that held it was gone, so that what a worker or helper process
    prints after the program has ended is there too)."""
    master, slave = os.openpty()
    report, report_end = os.pipe()
    variables = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}  # the warnings of every process show
    variables.update(env or {})
    shell = subprocess.Popen([sys.executable, "-I", "-S", "-c", _AT_THE_TERMINAL, str(report_end),
                              ",".join(map(str, sorted(cpus))), *map(str, argv)], cwd=cwd, stdin=slave, stdout=slave,
                             stderr=slave, env=variables, start_new_session=True, pass_fds=(report_end,))
    os.close(slave)
    os.close(report_end)
    reported, shown, typed_at, status, program = b"", b"", None, None, None
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            readable = select.select([master, report] if status is None else [master], [], [], 0.005)[0]
            if report in readable:
                chunk = os.read(report, 64)
                reported += chunk
                lines = reported.split(b"\n")
                if program is None and len(lines) > 1:
                    program = int(lines[0])
                if len(lines) > 2:
                    status = int(lines[1])
                    deadline = min(deadline, time.monotonic() + 30)  # what the program left has 30 s to print
                elif not chunk:  # the shell has ended without a status
                    status = None
                    break
            if program is not None and typed_at is None and ready(program, shown):
                typed_at = time.monotonic() + delay
            if typed_at is not None and time.monotonic() >= typed_at:
                os.write(master, b"\x03")
                typed_at = float("inf")
            if master in readable:
                try:
                    chunk = os.read(master, 1 << 16)
                except OSError:  # EIO: no process holds the terminal any more
                    chunk = b""
                if not chunk:
                    break
                shown += chunk
    finally:
        os.close(master)
        os.close(report)
        for group in (program, shell.pid):  # whatever of the job and the shell is still there
            try:
                if group is not None:
                    os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shell.wait()
    return status, shown.decode(errors="replace").replace("\r\n", "\n")
