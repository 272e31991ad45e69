"""scripts/test-slowed.sh: its usage text, the command lines it refuses, its report of a run (a test id that
names nothing reported as not found), the busy processes each CPU of a slot is shared with (-s), and a stop by SIGINT or SIGTERM during a run, which ends the running
test with all it started and the busy processes, reports nothing as passed and exits with the signal's
status."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest
from interrupts import sigint_default
from launchers import left_in_group, process_group

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "test-slowed.sh"
# A bound of every run of the script: a refused command line ends at once, a run of the dummy tests
# below in a few seconds (one CPU shared with four busy processes).
SECONDS = 120

# A test that tells where it is once it runs (its pid and its child's, which shares its process
# group), then waits to be ended.
WAITS = """
import os, subprocess, time
def test_waits():
    child = subprocess.Popen(["sleep", "300"])
    with open(os.environ["SLOWED_MARK"] + ".tmp", "w") as f:
        f.write(f"{os.getpid()} {child.pid}")
    os.rename(os.environ["SLOWED_MARK"] + ".tmp", os.environ["SLOWED_MARK"])
    time.sleep(300)
"""


# A test that writes how many busy processes of the script share its CPU, and the share of the CPU it
# gets while it spins for two seconds.
COUNTS_BUSY = """
import os, time
def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rpartition(")")[2].split()[1])
def test_counts_busy():
    # the script started the busy processes and the slot that started this test
    mine, script, busy = os.sched_getaffinity(0), parent(parent(os.getpid())), 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                spins = f.read() == b"%s\\0-c\\0while True: pass\\0" % os.fsencode(os.environ["SLOWED_PYTHON"])
            busy += spins and parent(pid) == script and os.sched_getaffinity(int(pid)) == mine
        except OSError:
            continue
    start, cpu = time.monotonic(), time.process_time()
    while time.monotonic() - start < 2.0:
        pass
    share = (time.process_time() - cpu) / (time.monotonic() - start)
    with open(os.environ["SLOWED_MARK"], "w") as f:
        f.write(f"{busy} {share}")
"""


def start(args, tmp_path):
    """The script in a session of its own, SIGINT's action the default whatever this process has, its
    logs in tmp_path (not the build's)."""
    env = dict(os.environ, SLOWED_LOGS=str(tmp_path / "logs"), SLOWED_MARK=str(tmp_path / "mark"),
               SLOWED_PYTHON=os.environ.get("PYTHON", "/usr/bin/python3"))
    return subprocess.Popen(["bash", str(SCRIPT), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, start_new_session=True, preexec_fn=sigint_default)


def finish(script, groups=()):
    """(status, stdout, stderr) of the script, and what is left of its process group and of `groups`
    once it has ended.  On a time-out: what was still there, then everything ended."""
    try:
        out, err = script.communicate(timeout=SECONDS)
    except subprocess.TimeoutExpired:
        left = {g: process_group(g) for g in (script.pid, *groups)}
        for g in left:
            try:
                os.killpg(g, signal.SIGKILL)
            except ProcessLookupError:
                pass
        out, err = script.communicate()
        pytest.fail(f"the script did not end within {SECONDS} s; its processes and the tests': {left}\n"
                    f"stdout: {out}\nstderr: {err}")
    return script.returncode, out, err, [p for g in (script.pid, *groups) for p in left_in_group(g)]


@pytest.mark.parametrize("args, message", [
    (["-j"], "option -j needs a count"),
    (["-c"], "option -c needs a count"),
    (["-j", "0"], "option -j needs a whole count of at least 1, not '0'"),
    (["-c", "0", "tests/test_readme.py"], "option -c needs a whole count of at least 1, not '0'"),
    (["-j", "two"], "not 'two'"),
    (["-j", "1.5"], "not '1.5'"),
    (["-j", "-1"], "not '-1'"),
    (["-c", ""], "not ''"),
    (["-j", "2", "-c"], "option -c needs a count"),
    (["--jobs", "2"], "unknown option '--jobs'"),
    (["-x", "tests/test_readme.py"], "unknown option '-x'"),
    (["-c", "99999"], "fewer than 99999 CPUs are permitted"),
    (["-s"], "option -s needs a count"),
    (["-s", "0", "tests/test_readme.py"], "option -s needs a whole count of at least 1, not '0'"),
    (["-c", "1", "-s", "nine"], "not 'nine'"),
])
def test_a_bad_command_line_is_refused_before_anything_runs(tmp_path, args, message):
    status, out, err, left = finish(start(args, tmp_path))
    assert (status, out, left) == (2, "", [])
    assert err.startswith("test-slowed.sh: ") and message in err and "--help" in err
    assert not (tmp_path / "logs").exists()


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-j", "2", "--help", "tests/test_readme.py"]])
def test_the_usage_text(tmp_path, args):
    status, out, err, left = finish(start(args, tmp_path))
    assert (status, err, left) == (0, "", [])
    assert out.startswith("usage: scripts/test-slowed.sh [-j SLOTS] [-c CPUS] [-s BUSY] [--] [TEST...]\n")
    assert "-c CPUS" in out and "-s BUSY" in out and "130 / 143" in out and not (tmp_path / "logs").exists()


def test_each_run_is_reported_and_a_failure_fails_the_script(tmp_path):
    (tmp_path / "test_passes.py").write_text("def test_passes():\n    pass\n")
    (tmp_path / "test_fails.py").write_text("def test_fails():\n    assert False\n")
    status, out, err, left = finish(start(
        ["-j", "1", "-c", "1", "--", str(tmp_path / "test_passes.py"), str(tmp_path / "test_fails.py")], tmp_path))
    lines = out.splitlines()
    assert (status, err, left) == (1, "", [])
    assert lines[0].startswith("ok ") and f"{tmp_path}/test_passes.py  (1 passed" in lines[0]
    assert lines[1].startswith("FAIL ") and f"{tmp_path}/test_fails.py  (1 failed" in lines[1]
    assert lines[2:] == [f"logs in {tmp_path}/logs"]


@pytest.mark.parametrize("args, busy", [([], 4), (["-s", "9"], 9)], ids=["default", "nine"])
def test_each_cpu_of_a_slot_is_shared_with_the_busy_processes_asked_for(tmp_path, args, busy):
    (tmp_path / "test_counts_busy.py").write_text(COUNTS_BUSY)
    status, out, err, left = finish(start(["-j", "1", "-c", "1", *args, str(tmp_path / "test_counts_busy.py")],
                                          tmp_path))
    assert (status, err, left) == (0, "", []), out
    seen, share = (tmp_path / "mark").read_text().split()
    # the test's share of its CPU is 1 / (busy + 1), less on a loaded machine (in a scheduling group of its
    # own beside the busy ones it would take half)
    assert int(seen) == busy and float(share) < 2 / (busy + 1), (seen, share)


def test_a_test_id_that_names_nothing_is_reported_as_not_found(tmp_path):
    (tmp_path / "test_passes.py").write_text("def test_passes():\n    pass\n")
    missing_file, missing_test = str(tmp_path / "test_missing.py"), f"{tmp_path}/test_passes.py::test_missing"
    status, out, err, left = finish(start(["-j", "1", "-c", "1", "--", missing_file, missing_test,
                                           str(tmp_path / "test_passes.py")], tmp_path))
    lines = out.splitlines()
    assert (status, err, left) == (1, "", [])
    assert lines[0].startswith("FAIL ") and lines[0].endswith(f"{missing_file}  (no such test found)")
    assert lines[1].startswith("FAIL ") and lines[1].endswith(f"{missing_test}  (no such test found)")
    assert lines[2].startswith("ok ") and f"{tmp_path}/test_passes.py  (1 passed" in lines[2]
    assert lines[3:] == [f"logs in {tmp_path}/logs"]


@pytest.mark.parametrize("signum, status, whole_group", [
    (signal.SIGTERM, 143, False), (signal.SIGINT, 130, False),
    (signal.SIGINT, 130, True),  # a Ctrl-C at a terminal: the script and every process of its group
], ids=["SIGTERM", "SIGINT", "Ctrl-C"])
def test_a_signal_ends_the_running_test_and_the_spinners_and_passes_nothing(tmp_path, signum, status, whole_group):
    (tmp_path / "test_waits.py").write_text(WAITS)
    mark = tmp_path / "mark"
    script = start(["-j", "1", "-c", "1", str(tmp_path / "test_waits.py")], tmp_path)
    deadline = time.monotonic() + SECONDS
    while not mark.exists() and script.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if not mark.exists():
        left = process_group(script.pid)
        os.killpg(script.pid, signal.SIGKILL)
        out, err = script.communicate()
        pytest.fail(f"the test did not start: status {script.returncode}, left {left}\nstdout: {out}\nstderr: {err}")
    test_pid, child_pid = map(int, mark.read_text().split())
    assert os.getpgid(test_pid) == os.getpgid(child_pid) == test_pid  # a process group of its own
    (os.killpg if whole_group else os.kill)(script.pid, signum)
    code, out, err, left = finish(script, groups=[test_pid])
    assert (code, left) == (status, [])
    assert out.splitlines()[0].startswith("STOP ") and out.splitlines()[0].endswith("test_waits.py  (stopped)")
    assert not any(line.startswith("ok") for line in out.splitlines())
    assert err == f"stopped by {signal.Signals(signum).name}; logs in {tmp_path}/logs\n"
