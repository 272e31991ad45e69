"""Ctrl-C in a child interpreter: runs a long call there, sends it SIGINT once it has been running
for a while, and reports how the child ended."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The child prints this line just before the long call, so the time to SIGINT counts from the call,
# not from the imports.
_READY = "ready"

_RUNNER = """
import faulthandler, json, signal, sys, time
faulthandler.register(signal.SIGUSR1, all_threads=True)  # where the child is, on a time-out
setup, call = sys.stdin.read().split("\\n#--call--\\n")
env = {"__name__": "__interrupt__"}
exec(compile(setup, "<setup>", "exec"), env)
print("ready", flush=True)
start = time.monotonic()
try:
    exec(compile(call, "<call>", "exec"), env)
except BaseException as e:
    outcome = [type(e).__name__, str(e)[:500]]
else:
    outcome = None
after = env.get("after")
end = time.monotonic()
print(json.dumps({"raised": outcome, "seconds": end - start, "end": end,
                  "after": after() if callable(after) else None}), flush=True)
"""


def sigint_default():
    """Gives SIGINT its default action and unblocks it: the preexec_fn of a child that must be able
    to receive a Ctrl-C, whatever this process inherited (a shell's background job, `nohup make test
    &`, starts with SIGINT ignored, and an ignored disposition survives exec)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _kernel_view(pid):
    """The machine's free memory and, for every thread of process `pid`, its state and the kernel
    stack it waits in (where readable): read at once, while gdb may take minutes to attach to a
    process the machine starves (a page fault in the kernel's memory reclaim, for one)."""
    lines = []
    try:
        with open("/proc/meminfo") as f:
            lines += [line.strip() for line in f if line.startswith("MemAvailable")]
    except OSError:
        pass
    lines.append(f"load: {os.getloadavg()[0]:.0f}")
    task_dir = f"/proc/{pid}/task"
    try:
        tasks = sorted(os.listdir(task_dir), key=int)
    except OSError:
        return "\n".join(lines) + "\n"
    for tid in tasks:
        try:
            with open(f"{task_dir}/{tid}/stat") as f:
                state = f.read().rpartition(")")[2].split()[0]
            with open(f"{task_dir}/{tid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        try:
            with open(f"{task_dir}/{tid}/stack") as f:
                kernel = [frame.split("] ", 1)[-1].strip() for frame in f][:12]
        except OSError:
            kernel = []
        lines.append(f"thread {tid} ({comm}) state {state}: " + (" < ".join(kernel) or "-"))
    return "\n".join(lines) + "\n"


def native_stacks(pid, limit=16000):
    """The machine's free memory and the state and kernel stack of every thread of process `pid`,
    then the last `limit` characters of their C and C++ stacks (gdb, where it is installed)."""
    view = _kernel_view(pid)
    gdb = shutil.which("gdb")
    if not gdb:
        return view
    try:
        done = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 25"],
                              capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired:
        return view + "gdb did not answer within 180 s\n"
    stacks = "".join(line + "\n" for line in done.stdout.splitlines() if line.startswith(("#", "Thread ")))
    return view + stacks[-limit:]


def _stacks_and_kill(child, errors):
    """The native stacks (gdb) and Python stacks (faulthandler, on SIGUSR1) of every thread of `child`,
    what it wrote on standard output (its outcome, when only its exit is left) and on standard error,
    once it is killed."""
    native = native_stacks(child.pid)
    child.send_signal(signal.SIGUSR1)
    time.sleep(1.0)
    child.kill()
    out, _ = child.communicate()
    errors.seek(0)
    return native + f"standard output: {out[-2000:]!r}\n" + errors.read()[-12000:]


def run_to_end(argv, timeout):
    """Runs `argv` in a child with SIGINT's default action and no standard input; returns (exit status,
    standard output, standard error).  A child still running after `timeout` seconds is killed and the
    calling test fails, showing where its threads waited (a Python child shows its Python stacks too
    when it registered faulthandler on SIGUSR1)."""
    errors = tempfile.TemporaryFile(mode="w+")
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors, text=True,
                             preexec_fn=sigint_default)
    try:
        out, _ = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the child did not end within {timeout} s: {argv[-3:]}\n"
                             f"{_stacks_and_kill(child, errors)}") from None
    errors.seek(0)
    return child.returncode, out, errors.read()


# How soon after its SIGINT a long call must have ended: the loops look for an interrupt every 0.1 s of
# their work and a call ends within a fraction of a second on a machine of ordinary speed (2 s is
# what the package promises); the bound holds ten times slower.
STOPS_WITHIN = 20.0


def interrupted(setup, call, after_seconds=1.0, timeout=120.0):
    """Runs `setup`, then `call` in a child; SIGINT reaches it `after_seconds` into `call`.
    Returns {"raised": [type name, message] or None, "seconds": time from the call to its end,
    "after": what a function `after` defined by the setup returned once the call ended, "stopped":
    seconds from SIGINT to the end}; a child still running `timeout` seconds after SIGINT is
    killed and the calling test fails (a guard against a hang only)."""
    errors = tempfile.TemporaryFile(mode="w+")
    child = subprocess.Popen([sys.executable, "-c", _RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=errors, text=True, preexec_fn=sigint_default)
    child.stdin.write(setup + "\n#--call--\n" + call)
    child.stdin.close()
    child.stdin = None  # closed: communicate() must not flush it
    line = child.stdout.readline()
    if line.strip() != _READY:
        child.kill()
        child.wait()
        errors.seek(0)
        raise AssertionError(f"the set-up failed: {line}{errors.read()[-3000:]}")
    time.sleep(after_seconds)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    try:
        out, _ = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the call did not stop within {timeout} s of SIGINT:\n{call}\n"
                             f"{_stacks_and_kill(child, errors)}") from None
    lines = out.strip().splitlines()
    assert lines, f"the child ended with status {child.returncode} and no outcome"
    result = json.loads(lines[-1])
    result["stopped"] = result.pop("end") - sent  # one clock for both processes (CLOCK_MONOTONIC)
    return result


def assert_stops(setup, call, after=None, within=STOPS_WITHIN):
    """`call` (a long run) ends with KeyboardInterrupt within `within` seconds of a SIGINT sent one
    second into it; returns the outcome (see interrupted)."""
    result = interrupted(setup, call)
    assert result["raised"] is not None and result["raised"][0] == "KeyboardInterrupt", result
    assert result["stopped"] < within, result
    return result


def communicate_or_show_stacks(child, what, timeout=300):
    """`child.communicate()` within `timeout` seconds; past it the test fails with where the child
    waited (native_stacks), and the child is killed."""
    import pytest
    try:
        return child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        where = native_stacks(child.pid)
        child.kill()
        child.communicate()
        pytest.fail(f"{what} did not end within {timeout} s; it waited here:\n{where}")


# Source of a worker's send that dies in the middle of a result: `half_and_die(conn, buf)` stands in
# for multiprocessing's Connection._send_bytes; it announces a message of 1 MiB, writes its first
# half, waits until the reader has taken all of that (the reader then waits inside the read of the
# message for the rest, which never comes), creates the file that the environment's HOOK_MARK names
# and kills its process.  Other writers of the pipe wait for its write lock, which the dead one holds.
HALF_AND_DIE = """
import fcntl, os, signal, struct, termios, time

def _unread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, bytes(4)))[0]

def half_and_die(conn, buf):
    size = 1 << 20
    conn._send(struct.pack("!i", size) + bytes(size // 2))
    while _unread(conn.fileno()) > 0:
        time.sleep(0.001)
    open(os.environ["HOOK_MARK"], "w").close()
    os.kill(os.getpid(), signal.SIGKILL)
"""
