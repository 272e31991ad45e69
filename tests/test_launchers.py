"""Every program of build/bin answers -h and --help with its usage on standard output and status 0
without doing its job, and refuses an option it does not know with status 2; Ctrl-C ends a program
with one line and status 130 (typed at a terminal too, whatever its workers are doing), SIGTERM with
one line and status 143, and neither leaves a half-written output; no process a program started is
left once its status is collected; --help shows the value an option takes when it is not given."""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import zentra_ts_libs
from busy import busy
from interrupts import HALF_AND_DIE, communicate_or_show_stacks, sigint_default
from launchers import children, ctrl_c_at_a_terminal, launcher, left_in_group, listing, named_after

SOURCES = Path(__file__).resolve().parents[1] / "src" / "launchers"
BIN = launcher("x").parent
PROGRAMS = sorted(p.stem for p in SOURCES.glob("*.cpp"))


def run(name, *args, cwd):
    done = subprocess.run([str(BIN / name), *args], capture_output=True, text=True, cwd=cwd, timeout=300)
    # loading the anomaly job's modules logs a notice per missing optional library; the rest is the program's
    done.stderr = "".join(line for line in done.stderr.splitlines(True) if not line.startswith("ImportError in "))
    return done


def test_every_launcher_source_is_built():
    assert PROGRAMS and set(PROGRAMS) <= {p.name for p in BIN.iterdir()}


@pytest.mark.parametrize("flag", ["-h", "--help"])
@pytest.mark.parametrize("name", PROGRAMS)
def test_help_prints_the_usage_and_does_nothing_else(tmp_path, name, flag):
    done = run(name, flag, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: {name} ") and "-h, --help" in done.stdout and done.stderr == ""
    assert os.listdir(tmp_path) == []          # no file written, not even a log


@pytest.mark.parametrize("name", PROGRAMS)
def test_an_unknown_option_is_a_usage_error(tmp_path, name):
    done = run(name, "--no-such-option", cwd=tmp_path)
    assert done.returncode == 2
    # argparse names a missing required option before an unknown one
    assert done.stdout == "" and done.stderr.startswith(f"usage: {name} ") and f"{name}: error: " in done.stderr
    assert os.listdir(tmp_path) == []


# ---- Ctrl-C ---------------------------------------------------------------------------------------

SAMPLE = Path(zentra_ts_libs.__file__).parent / "deps" / "drell" / "time_series" / "anomaly_sample.csv"


def own_lines(stderr):
    return [line for line in stderr.splitlines() if not line.startswith("ImportError in ")]


def feature_file(path):
    """An input of the feature file merger: the six row datasets, two windows each."""
    import h5py
    import numpy as np
    with h5py.File(path, "w") as f:
        for name in ("X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"):
            f.create_dataset(name, data=np.zeros((2, 3)))


def anomaly_search(tmp_path):
    # the default DEEPAD search on the bundled sample runs for minutes; it lists its paths as it starts
    return ["-df", str(SAMPLE), "-output_df", "out.json"], "path 0: "


def long_merge(tmp_path, inputs=50000):
    feature_file(tmp_path / "in.h5")
    (tmp_path / "fof.txt").write_text("in.h5\n" * inputs)
    return ["-i", "fof.txt", "-o", "pool.h5"], "INFO: Processing input file "


LONG_WORK = {"zentra-anomaly-job": anomaly_search, "zentra-feature-file-merge": long_merge}


def interrupt_at_work(name, args, marker, cwd, sigint=signal.SIG_DFL, signum=signal.SIGINT, delay=0.5, group=False):
    """Starts the program with SIGINT's action `sigint` (a shell's background job inherits an ignored
    one), sends it `signum` `delay` seconds after its standard output shows `marker` (to its whole
    process group, as a terminal's Ctrl-C does, when `group`); returns (status, stderr)."""
    child = subprocess.Popen([str(BIN / name), *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONUNBUFFERED="1", PYTHONWARNINGS="ignore"),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, sigint), start_new_session=group)
    try:
        seen = False
        for line in iter(child.stdout.readline, ""):
            if line.startswith(marker):
                seen = True
                break
        assert seen, f"{name} ended before its work: {child.wait()} {child.stderr.read()[-3000:]}"
        time.sleep(delay)
        if group:
            os.killpg(child.pid, signum)
        else:
            child.send_signal(signum)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            if group:
                os.killpg(child.pid, signal.SIGKILL)
            child.kill()
            child.communicate()
    return child.returncode, err


ENDINGS = {signal.SIGINT: (130, "interrupted"), signal.SIGTERM: (143, "terminated")}


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("name", sorted(LONG_WORK))
def test_ctrl_c_and_sigterm_end_the_work_with_one_line_and_no_output(tmp_path, name, signum):
    args, marker = LONG_WORK[name](tmp_path)
    inputs = sorted(os.listdir(tmp_path))
    status, err = interrupt_at_work(name, args, marker, tmp_path, signum=signum)
    assert status == ENDINGS[signum][0], err[-3000:]
    assert own_lines(err) == [f"{name}: {ENDINGS[signum][1]}"]
    assert sorted(os.listdir(tmp_path)) == inputs      # no output file, no temporary file beside it


def quick_search(tmp_path):
    # a short statistical search with a pool of workers: they start as the paths are listed
    return ["-df", str(SAMPLE), "-al", "DEEPAD", "-dt", "STATS", "-te", "1", "-em", "BATCH", "-pt", "BATCH",
            "-output_df", "out.json"], "path 0: "


@pytest.mark.parametrize("delay", [0.0, 0.3, 1.0], ids=["workers-starting", "workers-importing", "search"])
def test_ctrl_c_at_a_terminal_reaching_the_workers_too_prints_one_line(tmp_path, delay):
    args, marker = quick_search(tmp_path)
    status, err = interrupt_at_work("zentra-anomaly-job", args, marker, tmp_path, delay=delay, group=True)
    assert status == 130, err[-3000:]
    assert own_lines(err) == ["zentra-anomaly-job: interrupted"]


def pool_made(pid, shown):
    return b"path 0: " in shown                 # the search makes its pool as it lists its paths


def first_worker(pid, shown):
    return any("popen_loky_posix" in command for _, command in children(pid))


# When Ctrl-C is typed: a moment of the workers' start, and seconds after it.  A pool's workers are
# spawned one after the other and then read their start-up state (the pool's queues and semaphores)
# from the program; an interrupt in the middle must leave none of them to print after the one line.
TERMINAL_MOMENTS = [(pool_made, 0.0), (pool_made, 0.1)] + [(first_worker, d) for d in (0, 0.02, 0.05, 0.1, 0.2, 0.4)]


def ctrl_c_at_the_moments(tmp_path, rounds=1, env=None):
    """Types Ctrl-C at the terminal of the quick search at each of TERMINAL_MOMENTS, `rounds` times,
    on quiet and on busy processors (with the variables `env` in its environment): each run ends with
    status 130 and the one line, nothing after it (from the workers or the resource trackers, until
    the last process that held the terminal is gone), and no file."""
    args, _ = quick_search(tmp_path)
    allowed = permitted_for_a_pool("search")
    # runs side by side on processors of their own, so that each pool has a few workers (the pool of
    # a search has as many as its program may use processors)
    width = min(4, len(allowed))
    sets = [set(allowed[k:k + width]) for k in range(0, len(allowed) - width + 1, width)][:3]
    runs = [(ready, delay, loaded) for _ in range(rounds) for loaded in (False, True)
            for ready, delay in TERMINAL_MOMENTS]
    found = {}

    def run_some(cpus, mine):
        for k in mine:
            ready, delay, loaded = runs[k]
            cwd = tmp_path / f"run{k}"
            cwd.mkdir()
            with busy(cpus) if loaded else contextlib.nullcontext():
                found[k] = ctrl_c_at_a_terminal([BIN / "zentra-anomaly-job", *args], cwd, ready, delay, cpus, env=env)

    threads = [threading.Thread(target=run_some, args=(cpus, range(i, len(runs), len(sets))))
               for i, cpus in enumerate(sets)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for k, (ready, delay, loaded) in enumerate(runs):
        status, shown = found[k]
        where = f"Ctrl-C {delay} s after {ready.__name__}{' on busy processors' if loaded else ''}"
        before, line, after = shown.partition("zentra-anomaly-job: interrupted\n")
        assert status == 130 and line, f"{where}: status {status}\n{shown[-3000:]}"
        assert own_lines(after) == [], f"{where}: after the line\n{after[:3000]}"
        assert sorted(os.listdir(tmp_path / f"run{k}")) == [], where      # no result file, no temporary


def test_ctrl_c_typed_at_a_terminal_while_the_workers_start_shows_the_one_line_only(tmp_path):
    ctrl_c_at_the_moments(tmp_path, rounds=2)


# A pool's named semaphores are removed by whichever of its threads lets go of them last as the pool
# stops (a queue's feeder thread, the pool's manager thread): the name is unlinked, then the resource
# tracker is told.  A program that ended in between would leave the tracker a name it holds and that
# is gone, which the tracker reports on the terminal once the program has ended ("There appear to be
# 1 leaked semlock objects to clean up at shutdown", then the name and FileNotFoundError).  Here the
# program's threads other than the main one take 50 ms between the two steps.
SLOW_SEMAPHORE_REMOVALS = """
import threading, time
import multiprocessing.synchronize
import joblib.externals.loky.backend.synchronize


def slowly(unlink):
    def sem_unlink(name):
        unlink(name)
        if threading.current_thread() is not threading.main_thread():
            time.sleep(0.05)
    return sem_unlink


for module in (multiprocessing.synchronize, joblib.externals.loky.backend.synchronize):
    module.sem_unlink = slowly(module.sem_unlink)
"""


def test_ctrl_c_while_a_pool_thread_removes_a_semaphore_leaves_the_tracker_nothing_to_report(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SLOW_SEMAPHORE_REMOVALS)
    ctrl_c_at_the_moments(tmp_path, env={"PYTHONPATH": os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])})


# The job's last steps take a while: an exit function (of library code) that runs as the interpreter
# ends, after the job has written its result, with the pool's workers still there.
LAST_STEPS = "the job's last steps"
SLOW_ENDING = f"""
import atexit, os, sys, time


def ending():
    if sys.argv and sys.argv[0].endswith("zentra-anomaly-job"):
        os.write(1, b"{LAST_STEPS}\\n")
        time.sleep(30)


atexit.register(ending)
"""

# How the quick search ends: by itself, or on a signal to its process group a moment after its
# standard output shows a line: once it has listed its paths (its workers starting, importing their
# libraries, searching), or in its last steps.  Its resource trackers, which multiprocessing and
# joblib start to outlive the program, are processes of the group too.
JOB_ENDINGS = ([(None, None, 0.0)] +
               [(signum, "path 0: ", delay) for signum in ENDINGS for delay in (0.0, 0.1, 0.3, 1.0, 2.0)] +
               [(signum, LAST_STEPS, 0.2) for signum in ENDINGS])


def job_ended(where, ending, cpus):
    """Runs the quick search in the folder `where` on the processors `cpus`, in a process group of its own
    with SIGINT's default action, and ends it as `ending` (one of JOB_ENDINGS) says; returns (its status,
    what of its process group was there the moment its status was collected)."""
    signum, marker, delay = ending
    cwd = where / "work"
    cwd.mkdir()
    args, _ = quick_search(cwd)
    env = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONWARNINGS="ignore")
    if signum is not None:
        # a job signalled a while after a line is still there when the signal comes, however quick the
        # machine: its last steps wait (in the search, or past its result, it ends on the signal alike)
        env["PYTHONPATH"] = with_sitecustomize(where, SLOW_ENDING)
    with open(where / "out", "w+b") as out, open(where / "err", "w+b") as err:
        # files, not pipes: a reader of a pipe would wait for every process that holds it
        child = subprocess.Popen([str(BIN / "zentra-anomaly-job"), *args], cwd=cwd, stdout=out, stderr=err, env=env,
                                 process_group=0, preexec_fn=lambda: (sigint_default(), os.sched_setaffinity(0, cpus)))
        try:
            if signum is not None:
                while marker.encode() not in (where / "out").read_bytes() and child.poll() is None:
                    time.sleep(0.005)
                time.sleep(delay)
                os.killpg(child.pid, signum)
            child.wait(timeout=240)
            return child.returncode, left_in_group(child.pid)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()


def test_no_process_of_a_job_is_left_once_its_status_is_collected(tmp_path):
    allowed = permitted_for_a_pool("search")
    # two runs side by side on each pair of processors (a pool of two workers each), the processors busy
    pairs = [set(allowed[k:k + 2]) for k in range(0, min(len(allowed), 4) - 1, 2)]

    def run(k):
        signum, marker, delay = JOB_ENDINGS[k]
        where = tmp_path / f"run{k}"
        where.mkdir()
        status, left = job_ended(where, JOB_ENDINGS[k], pairs[k % len(pairs)])
        expected = 0 if signum is None else ENDINGS[signum][0]
        how = "by itself" if signum is None else f"on {signal.Signals(signum).name} {delay} s after {marker!r}"
        return status == expected and left == [], f"ended {how}: status {status}, still there: {left}\n" \
                                                   f"{(where / 'err').read_text(errors='replace')[-3000:]}"

    with busy(set().union(*pairs)):
        found = in_parallel(run, range(len(JOB_ENDINGS)), width=2 * len(pairs))
    for done, what in found:
        assert done, what


# A worker that dies in the middle of writing a result (HALF_AND_DIE), in each worker of a pool: the
# first message on its result pipe is half written, and once the program's pool thread waits inside
# its read for the rest, the worker marks HOOK_MARK and kills itself.
HALF_WRITTEN_RESULT = """
import sys
if any("popen_loky_posix" in arg for arg in sys.orig_argv):
    import multiprocessing.connection
""" + textwrap.indent(HALF_AND_DIE, "    ") + """
    multiprocessing.connection.Connection._send_bytes = half_and_die
"""


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_a_signal_to_the_group_after_a_worker_died_halfway_through_a_result_ends_the_job(tmp_path, signum):
    permitted_for_a_pool("search")
    cwd = tmp_path / "work"
    cwd.mkdir()
    mark = tmp_path / "half written"
    args, _ = quick_search(cwd)
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, HALF_WRITTEN_RESULT), HOOK_MARK=str(mark),
               PYTHONWARNINGS="ignore")
    with open(tmp_path / "err", "w+") as err:  # a file: a reader of a pipe would wait for every process holding it
        child = subprocess.Popen([str(BIN / "zentra-anomaly-job"), *args], cwd=cwd, stdout=subprocess.DEVNULL,
                                 stderr=err, env=env, process_group=0, preexec_fn=sigint_default)
        try:
            while not mark.exists() and child.poll() is None:
                time.sleep(0.005)
            assert mark.exists(), f"no worker wrote half a result: status {child.poll()}\n{err.read()[-3000:]}"
            # SIGINT leaves the living workers be (they block it); SIGTERM ends them too
            os.killpg(child.pid, signum)
            communicate_or_show_stacks(child, "the job", timeout=120)
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        err.seek(0)
        shown = err.read()
    assert (child.returncode, own_lines(shown)) == (ENDINGS[signum][0], [f"zentra-anomaly-job: {ENDINGS[signum][1]}"]), \
        shown[-3000:]
    assert left_in_group(child.pid) == []
    assert os.listdir(cwd) == []      # no result file, no temporary one


def handlers_set(pid):
    """True once the program `pid` has its handlers of SIGINT and SIGTERM (or has ended): a signal
    before them ends the process before its own code runs."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return True
    caught = int(next(line for line in status.splitlines() if line.startswith("SigCgt:")).split()[1], 16)
    return all(caught & (1 << (signum - 1)) for signum in ENDINGS)


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("delay", [0.05, 0.2])
def test_a_signal_while_the_interpreter_starts_ends_the_program_so_too(tmp_path, signum, delay):
    args, _ = long_merge(tmp_path)
    inputs = sorted(os.listdir(tmp_path))
    child = subprocess.Popen([str(BIN / "zentra-feature-file-merge"), *args],
                             cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # a signal before the program's first step ends the bare process
    while not handlers_set(child.pid) and child.poll() is None:
        time.sleep(0.001)
    time.sleep(delay)
    child.send_signal(signum)
    _, err = child.communicate(timeout=120)
    assert child.returncode == ENDINGS[signum][0] and own_lines(err) == [f"zentra-feature-file-merge: "
                                                                        f"{ENDINGS[signum][1]}"], err[-3000:]
    assert sorted(os.listdir(tmp_path)) == inputs


def packaging_inputs(where, checkpoint=1 << 28):
    """The packaging's inputs in `where` (a checkpoint of `checkpoint` bytes) and its arguments, with
    the paths of the inputs relative to `where`."""
    big = where / "model"
    big.mkdir()
    (big / "ckpt.data").write_bytes(b"\0" * checkpoint)       # a copy long enough to be interrupted
    (where / "dicts.json").write_text("{}")
    feature_file(where / "features.h5")
    import h5py
    with h5py.File(where / "features.h5", "a") as f:
        f.create_dataset("X_train_descr", data='["a", "b", "c"]')
    return ["-packdir", "pkg", "-feafn", "features.h5", "-modelfn", "model/ckpt", "-num_layers", "1",
            "-cell_size", "8", "-l2_weight", "0.0", "-encoder_version", "v4", "-time_resolution", "60",
            "-dicts_fn", "dicts.json", "-timefield", "updateTime"]


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_packaging_removes_the_package_directory_it_made(tmp_path, signum, monkeypatch):
    args = packaging_inputs(tmp_path)
    status, err = interrupt_at_work("zentra-embedder-packaging", args, "INFO: Copying model files", tmp_path,
                                    signum=signum, delay=0.05)
    assert status == ENDINGS[signum][0], err[-3000:]
    assert not (tmp_path / "pkg").exists()


def signal_group_at(argv, cwd, signum, delay, env=None):
    """Starts `argv` in a process group of its own (SIGINT's default action), sends `signum` to the group
    `delay` seconds after the program has its handlers; returns (status, standard error)."""
    child = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, **(env or {})), start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        while not handlers_set(child.pid) and child.poll() is None:
            time.sleep(0.001)
        time.sleep(delay)
        os.killpg(child.pid, signum)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    return child.returncode, err


# Both signals at moments spread over the packaging's first 0.3 s: while it imports, parses, makes the
# package directory and copies into it.
EARLY_SIGNALS = [(signum, k * 0.3 / 19) for signum in ENDINGS for k in range(20)]


@pytest.mark.parametrize("existed", [False, True], ids=["new-directory", "directory-there-before"])
def test_a_packaging_interrupted_at_any_moment_of_its_start_leaves_no_package_directory_it_made(tmp_path, existed):
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    args = packaging_inputs(inputs, checkpoint=1 << 25)
    args = [str(inputs / a) if option in ("-feafn", "-modelfn", "-dicts_fn") else a
            for option, a in zip([""] + args, args)]

    def run(k):
        signum, delay = EARLY_SIGNALS[k]
        cwd = tmp_path / f"run{k}"
        cwd.mkdir()
        if existed:
            (cwd / "pkg").mkdir()
        status, err = signal_group_at([str(BIN / "zentra-embedder-packaging"), *args], cwd, signum, delay)
        where = f"{signum!r} {delay:.3f} s after the start: status {status}, {os.listdir(cwd)} " \
                f"{sorted(os.listdir(cwd / 'pkg')) if (cwd / 'pkg').is_dir() else ''}\n{err[-3000:]}"
        if status == 0:         # done before the signal came
            return (cwd / "pkg" / "config.json").exists(), where
        ended = status == ENDINGS[signum][0] and own_lines(err) == [f"zentra-embedder-packaging: "
                                                                    f"{ENDINGS[signum][1]}"]
        if (cwd / "pkg" / "config.json").exists():   # its last file written: the whole package stays
            return ended, where
        # a directory that was there before stays, emptied of what the run copied into it
        return ended and os.listdir(cwd) == (["pkg"] if existed else []) and (
            not existed or os.listdir(cwd / "pkg") == []), where

    for done, where in in_parallel(run, range(len(EARLY_SIGNALS))):
        assert done, where


# Both signals at moments spread over the anomaly job's first second, while it imports its libraries: a
# signal inside an import leaves objects half built, whose finalizers fail later; nothing of theirs
# shows, before the one line or after it.
START_SIGNALS = [(signum, k / 11) for signum in ENDINGS for k in range(12)]


def test_a_signal_while_the_job_imports_its_libraries_prints_the_one_line_only(tmp_path):
    def run(k):
        signum, delay = START_SIGNALS[k]
        cwd = tmp_path / f"run{k}"
        cwd.mkdir()
        status, err = signal_group_at([str(BIN / "zentra-anomaly-job"), "-df", str(SAMPLE), "-output_df", "out.json"],
                                      cwd, signum, delay)
        ended = status == ENDINGS[signum][0] and own_lines(err) == [f"zentra-anomaly-job: {ENDINGS[signum][1]}"]
        return ended and os.listdir(cwd) == [], f"{signum!r} {delay:.3f} s after the start: status {status}\n" \
                                                 f"{err[-3000:]}"

    with busy(sorted(os.sched_getaffinity(0))[:4]):
        found = in_parallel(run, range(len(START_SIGNALS)))
    for done, where in found:
        assert done, where


# A worker of joblib's (and its resource tracker) runs the parent's Python code between its fork and its
# exec (it closes the descriptors it does not keep).  This library code holds every forked child of the
# program there, marks it in HELD_DIR ("worker-<pid>" for a pool worker) and waits; faulthandler shows
# the program's threads on SIGUSR1.
HELD_BEFORE_EXEC = """
import faulthandler, os, signal, time
faulthandler.register(signal.SIGUSR1, all_threads=True)
_program = os.getpid()
_execve = os.execve


def execve(path, args, env):
    if os.getpid() != _program:
        kind = "worker" if any("popen_loky_posix" in str(a) for a in args) else "other"
        open(os.path.join(os.environ["HELD_DIR"], f"{kind}-{os.getpid()}"), "w").close()
        time.sleep(float(os.environ["HELD_SECONDS"]))
    return _execve(path, args, env)


os.execve = execve
"""


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_a_signal_to_the_group_while_a_worker_is_between_fork_and_exec_prints_the_one_line_only(tmp_path, signum):
    permitted_for_a_pool("job")
    held = tmp_path / "held"
    held.mkdir()
    cwd = tmp_path / "work"
    cwd.mkdir()
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, HELD_BEFORE_EXEC), HELD_DIR=str(held),
               HELD_SECONDS="5")
    child = subprocess.Popen([str(BIN / "zentra-anomaly-job"), "-df", str(SAMPLE), "-output_df", "out.json"],
                             cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                             start_new_session=True, preexec_fn=sigint_default)
    try:
        def worker_held():
            return any(name.startswith("worker-") for name in os.listdir(held))

        while not worker_held() and child.poll() is None:
            time.sleep(0.005)
        assert worker_held(), f"no worker was forked (status {child.poll()})"
        os.killpg(child.pid, signum)
        try:
            _, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGUSR1)  # where the program waits
            time.sleep(1)
            os.killpg(child.pid, signal.SIGKILL)
            _, err = child.communicate()
            raise AssertionError(f"the program did not end within 60 s of the signal:\n{err[-6000:]}") from None
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    assert (child.returncode, own_lines(err)) == (ENDINGS[signum][0], [f"zentra-anomaly-job: {ENDINGS[signum][1]}"]), \
        err[-3000:]
    assert os.listdir(cwd) == []


# An exit function of the program that reports on standard error (here: an object whose finalizer fails,
# collected as the exit functions run) once the program has written its one line.
def permitted_for_a_pool(what):
    """The permitted processors, sorted; the test skips on one, where `what` makes no pool."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip(f"needs two permitted processors: the {what} makes no pool on one")
    return allowed


def with_sitecustomize(tmp_path, code):
    """A PYTHONPATH whose first folder holds a sitecustomize module of `code`: library code that every
    child interpreter runs at its start."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(code)
    return os.pathsep.join([str(site), os.environ.get("PYTHONPATH", "")])


LATE_REPORTS = """
import atexit, gc, os, sys


class Half:
    def __del__(self):
        self.expr


def report():
    half = Half()
    half.cycle = half
    del half
    gc.collect()
    sys.stderr.write("an exit function's line\\n")
    sys.stderr.flush()
    os.write(2, b"a line written to the descriptor\\n")


atexit.register(report)
"""


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_nothing_reaches_standard_error_after_the_one_line(tmp_path, signum):
    work = tmp_path / "work"
    work.mkdir()
    args, marker = long_merge(work)
    env = {"PYTHONPATH": with_sitecustomize(tmp_path, LATE_REPORTS)}
    child = subprocess.Popen([str(BIN / "zentra-feature-file-merge"), *args], cwd=work, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONUNBUFFERED="1", **env),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    with reaped(child):
        assert wait_for_line(child, marker), child.stderr.read()[-3000:]
        child.send_signal(signum)
        done, what = ended_as_signalled("zentra-feature-file-merge", child, signum)
    assert done, what


def alert_files(tmp_path, alerts=30000):
    """The input of the alert feature runner: one file of alerts a minute apart, long enough to encode
    that a signal finds the run between its dictionary file and its feature file."""
    records = [{"id": f"a{i}", "service": ["svc"], "event": f"ev{i % 2}", "severity": "major", "region": "r",
                "datacenter": "dc1", "resource": f"sw{i % 3}", "text": f"port {i} down",
                "lastReceiveTime": {"epoch_time": 60.0 * i}} for i in range(alerts)]
    (tmp_path / "alerts.json").write_text(json.dumps(records))
    (tmp_path / "fof.txt").write_text("alerts.json\n")
    return ["-i", "fof.txt", "-o", "features.h5", "-t", "60", "-win", "4", "-v", "v4"]


@pytest.mark.parametrize("signum, earlier", [(signal.SIGINT, False), (signal.SIGTERM, True)],
                         ids=["SIGINT-no-earlier-pair", "SIGTERM-an-earlier-pair"])
def test_an_interrupted_feature_run_leaves_no_dictionary_file_without_its_feature_file(tmp_path, signum, earlier):
    args = alert_files(tmp_path)
    dicts = tmp_path / "features.h5.dicts.json"
    if earlier:                                 # a complete pair of an earlier run stays as it was
        feature_file(tmp_path / "features.h5")
        dicts.write_text("{}")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    earlier_file = dicts.stat().st_ino if earlier else None
    child = subprocess.Popen([str(BIN / "zentra-alert-features"), *args], cwd=tmp_path, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    with reaped(child):
        # the signal comes once the run has written its dictionary file, while it makes the features
        while child.poll() is None and (not dicts.exists() or dicts.stat().st_ino == earlier_file):
            time.sleep(0.005)
        child.send_signal(signum)
        _, err = child.communicate(timeout=120)
    assert child.returncode == ENDINGS[signum][0], err[-3000:]
    assert own_lines(err)[-1] == f"zentra-alert-features: {ENDINGS[signum][1]}"
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def blocked_incident_run(cwd):
    """The incident run's arguments in `cwd`: it opens the incident workbook before its first task, and a
    pipe without a writer holds it there; a directory that was there before (kept/) stays."""
    os.mkfifo(cwd / "incidents.xlsx")
    (cwd / "tasks.txt").write_text("INC1 dal10\n")
    (cwd / "kept").mkdir()
    return ["-taskfn", "tasks.txt", "-outdir", "kept/results/INC1", "-incfn", "incidents.xlsx", "-alertfn",
            "alerts.json", "-cachefn", "cache.pkl", "-packdir", "pkg", "-alert_winlen", "1"]


def opening_the_pipe(pid):
    """True once the main thread of `pid` waits in the open of a pipe for its writer (or has ended)."""
    try:
        return Path(f"/proc/{pid}/wchan").read_text().strip() == "wait_for_partner"
    except OSError:
        return True


@contextlib.contextmanager
def reaped(child):
    """Runs the block; a `child` still running when it leaves (a failed assertion) is killed and waited for."""
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


def ended_as_signalled(name, child, signum, timeout=120):
    """(True, "") when `child` ended with the status and the one line of `signum`, else (False, what it did)."""
    try:
        _, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return False, f"did not end within {timeout} s"
    done = child.returncode == ENDINGS[signum][0] and own_lines(err) == [f"{name}: {ENDINGS[signum][1]}"]
    return done, f"status {child.returncode}\n{err[-3000:]}"


def start_incident_run(cwd, **env):
    return subprocess.Popen([str(BIN / "zentra-incident-runner"), *blocked_incident_run(cwd)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONUNBUFFERED": "1", "PYTHONWARNINGS": "ignore", **env},
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def wait_for_line(child, marker):
    return any(line.startswith(marker) for line in iter(child.stdout.readline, ""))


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_incident_run_removes_the_result_directories_it_made_and_left_empty(tmp_path, signum):
    inputs = None
    child = start_incident_run(tmp_path)
    with reaped(child):
        inputs = sorted(os.listdir(tmp_path))
        assert wait_for_line(child, "INFO: Reading incident file"), child.stderr.read()[-3000:]
        # the signal comes while the run waits for the pipe
        while not opening_the_pipe(child.pid) and child.poll() is None:
            time.sleep(0.005)
        child.send_signal(signum)
        done, what = ended_as_signalled("zentra-incident-runner", child, signum)
    assert done, what
    assert sorted(os.listdir(tmp_path)) == inputs and os.listdir(tmp_path / "kept") == []


# Library code that takes an interrupt for the failure of something optional and goes on (as an
# optional import that the signal broke does), here before the run opens its incident workbook.
SWALLOWED_INTERRUPT = """
import builtins, os, time

_open = builtins.open


def open(file, *args, **kwargs):
    if os.fspath(file) == "incidents.xlsx":
        print("trying something optional", flush=True)
        try:
            time.sleep(60)
        except KeyboardInterrupt:
            pass
    return _open(file, *args, **kwargs)


builtins.open = open
"""


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_an_interrupt_that_library_code_drops_still_ends_the_program(tmp_path, signum):
    work = tmp_path / "work"
    work.mkdir()
    child = start_incident_run(work, PYTHONPATH=with_sitecustomize(tmp_path, SWALLOWED_INTERRUPT))
    with reaped(child):
        assert wait_for_line(child, "trying something optional"), child.stderr.read()[-3000:]
        child.send_signal(signum)
        done, what = ended_as_signalled("zentra-incident-runner", child, signum, timeout=60)
    assert done, what
    assert os.listdir(work / "kept") == []


def in_parallel(call, cases, width=12):
    """call(case) for each of `cases`, `width` at a time; the results in the order of `cases`."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(width) as pool:
        return list(pool.map(call, cases))


# The moments of a signal after the incident run has said it reads the workbook: before, while and after
# it starts opening the pipe.  A signal that comes after the interpreter's last check and before the
# open interrupts nothing; the program still ends on it.
SOON_AFTER = [k / 200 for k in range(21)]


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_a_signal_just_before_a_blocking_call_still_ends_the_program(tmp_path, signum):
    def run(k):
        cwd = tmp_path / f"run{k}"
        cwd.mkdir()
        child = start_incident_run(cwd)
        with reaped(child):
            if not wait_for_line(child, "INFO: Reading incident file"):
                return False, f"ended before the workbook: {child.wait()} {child.stderr.read()[-3000:]}"
            time.sleep(SOON_AFTER[k])
            child.send_signal(signum)
            done, what = ended_as_signalled("zentra-incident-runner", child, signum)
        left = os.listdir(cwd / "kept")
        return done and not left, f"{SOON_AFTER[k]} s after the marker: {what} {left}"

    for done, what in in_parallel(run, range(len(SOON_AFTER))):
        assert done, what


def tgkill(pid, tid, signum):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.syscall(234 if os.uname().machine == "x86_64" else 131, pid, tid, signum) == 0  # SYS_tgkill


def takes_signal(pid, tid, signum):
    blocked = next(line for line in Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines()
                   if line.startswith("SigBlk:"))
    return not int(blocked.split()[1], 16) & (1 << (signum - 1))


@pytest.mark.skipif(os.uname().machine not in ("x86_64", "aarch64"), reason="tgkill's number known here")
@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_a_signal_that_another_thread_takes_still_ends_a_blocked_main_thread(tmp_path, signum):
    # the kernel may hand a signal of the process to any thread that does not hold it back; the main
    # thread, blocked opening the pipe, is then interrupted by nothing the signal itself does (BLAS
    # threads, two of them here, take signals)
    child = start_incident_run(tmp_path, OPENBLAS_NUM_THREADS="2")
    with reaped(child):
        assert wait_for_line(child, "INFO: Reading incident file"), child.stderr.read()[-3000:]
        while not opening_the_pipe(child.pid) and child.poll() is None:
            time.sleep(0.005)
        others = [int(t) for t in os.listdir(f"/proc/{child.pid}/task")
                  if int(t) != child.pid and takes_signal(child.pid, t, signum)]
        if not others:
            pytest.skip("no other thread of the program takes the signal")
        tgkill(child.pid, others[0], signum)
        done, what = ended_as_signalled("zentra-incident-runner", child, signum)
    assert done, what
    assert os.listdir(tmp_path / "kept") == []


@pytest.mark.parametrize("ignored", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_program_started_with_a_signal_ignored_goes_on(tmp_path, ignored):
    args, marker = long_merge(tmp_path, inputs=500)

    def ignore():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(ignored, signal.SIG_IGN)

    child = subprocess.Popen([str(BIN / "zentra-feature-file-merge"), *args], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONUNBUFFERED="1"),
                             preexec_fn=ignore)
    assert any(line.startswith(marker) for line in iter(child.stdout.readline, ""))
    child.send_signal(ignored)
    _, err = child.communicate(timeout=120)
    assert child.returncode == 0 and "interrupted" not in err and "terminated" not in err, err[-3000:]
    assert (tmp_path / "pool.h5").exists()


# ---- the defaults in --help ---------------------------------------------------------------------

def option_helps(help_text):
    """{first form of each option: its help text on one line} of an argparse --help."""
    helps, option = {}, None
    for line in help_text.splitlines():
        if line.startswith("  -"):
            option, _, rest = line.strip().partition("  ")
            option = option.split()[0].rstrip(",")
            helps[option] = rest.strip()
        elif option and line.startswith("    "):
            helps[option] = (helps[option] + " " + line.strip()).strip()
        else:
            option = None
    return helps


@pytest.mark.parametrize("name, defaults", [
    ("zentra-alert-features", {"-tpstr": "%Y-%m-%dT%H:%M:%SZ", "-tfield": "lastReceiveTime", "-r": "0.1,0.1"}),
    ("zentra-embedding-cache", {"-tfield": "updateTime", "-mmd_alphas": "0.1,0.5"}),
    ("zentra-incident-runner", {"-incident_hr_before": "1.0", "-subsample_search": "1", "-incident_hr_after": "8.0",
                                "-mmdlibv": "v2", "-mmd_alphas": "0.1,0.5"}),
])
def test_help_shows_the_default_of_each_option_that_has_one(tmp_path, name, defaults):
    done = run(name, "--help", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    helps = option_helps(done.stdout)
    assert set(defaults) < set(helps)
    for option, text in helps.items():
        if option in defaults:
            assert text.endswith(f" (default: {defaults[option]})"), (option, text)
        else:           # a required option, a switch or an option without a value of its own
            assert "(default:" not in text, (option, text)


@pytest.mark.parametrize("name", ["zentra-anomaly-job", "zentra-anomaly-summary", "zentra-incident-summary"])
def test_help_names_the_status_of_an_interrupted_and_of_a_terminated_run(tmp_path, name):
    text = " ".join(run(name, "--help", cwd=tmp_path).stdout.split())
    assert "130 when interrupted (Ctrl-C), 143 when terminated (SIGTERM)" in text


def test_a_result_file_complete_before_ctrl_c_stays(tmp_path):
    args, _ = quick_search(tmp_path)
    child = subprocess.Popen([str(BIN / "zentra-anomaly-job"), *args], cwd=tmp_path, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONWARNINGS="ignore"),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    with reaped(child):
        # the file, or the job's end (which writes it): however long the machine takes for either
        while child.poll() is None and not (tmp_path / "out.json").exists():
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=120)
    # the file is replaced only once complete: one that is there is the whole result, and it stays
    assert child.returncode in (0, 130), err[-3000:]
    assert "result" in json.loads((tmp_path / "out.json").read_text())
    if child.returncode == 130:
        assert own_lines(err) == ["zentra-anomaly-job: interrupted"]


# ---- a signal while a library imports -------------------------------------------------------------
#
# Libraries that do not survive an exception raised in the middle of their import: numpy's compiled
# linear algebra crashes the process when one reaches its second import of numpy's C API, and SciPy's
# decorator prints the source of the function it was making before it passes the exception on.  Each
# hook sends the program HOOK_SIGNAL at that moment (and marks that it did), as a signal may land there.
NUMPY_LINALG_IMPORT = """
import builtins, os, sys
_imp, seen = builtins.__import__, []
def imp(name, *a, **k):
    if name == "numpy.core._multiarray_umath" and "numpy.linalg.linalg" in sys.modules \\
            and "numpy.linalg._umath_linalg" not in sys.modules:
        seen.append(1)
        if len(seen) == 2:
            builtins.__import__ = _imp
            open(os.environ["HOOK_MARK"], "w").close()
            os.kill(os.getpid(), int(os.environ["HOOK_SIGNAL"]))
    return _imp(name, *a, **k)
builtins.__import__ = imp
"""
SCIPY_DECORATOR = """
import builtins, os
import scipy._lib.decorator as d
def compile_(*a, **k):
    del d.compile
    open(os.environ["HOOK_MARK"], "w").close()
    os.kill(os.getpid(), int(os.environ["HOOK_SIGNAL"]))
    return builtins.compile(*a, **k)
d.compile = compile_
"""
# An import that never ends (a library's own deadlock, a lock on a network file system): the first
# import of a library's module in the program's body (its handlers of the signals in place) waits for
# good, the GIL released (a lock of Python's) or held (C code that waits for a lock of its own).  The
# program ends all the same, without its main thread: after a short grace, or at once on a second
# signal (HOOK_SIGNALS of them, the first handled before the second is sent).
WAITS_WITHOUT_THE_GIL = """
import threading
def wait():
    threading.Event().wait()
def held(name):
    return True
"""
# ... and one made while an output is being written (its temporary file there, half written): the
# file objects of the writes go through a write that imports a module of the standard library.
WRITE_THAT_WAITS = WAITS_WITHOUT_THE_GIL + """
import os
def held(name):
    return name == "colorsys"
class Raw:
    def __init__(self, f):
        self.f = f
    def write(self, data):
        import colorsys
        return self.f.write(data)
    def __getattr__(self, name):
        return getattr(self.f, name)
_fdopen = os.fdopen
os.fdopen = lambda fd, *a, **k: Raw(_fdopen(fd, *a, **k))
"""
WAITS_WITH_THE_GIL = """
import ctypes
def wait():
    lock = ctypes.create_string_buffer(64)  # a pthread_mutex_t, zeros: a plain mutex
    libc = ctypes.PyDLL(None)  # whose calls keep the GIL
    libc.pthread_mutex_lock(lock)
    libc.pthread_mutex_lock(lock)
def held(name):
    return True
"""
# ... and one that sleeps (time.sleep: the interpreter resumes it once the handlers have run, and
# runs no pending call there).
WAITS_IN_A_SLEEP = """
import time
def wait():
    time.sleep(3600)
def held(name):
    return True
"""
WAITING_IMPORT = """
import os, signal, sys
fired = []
class Waits:
    def find_spec(self, name, path=None, target=None):
        if fired or name.partition(".")[0] == "zentra_ts_libs" or name in sys.modules or not held(name):
            return None
        signum = int(os.environ["HOOK_SIGNAL"])
        if getattr(signal.getsignal(signum), "__name__", None) not in ("interrupt", "terminate"):
            return None
        fired.append(name)
        open(os.environ["HOOK_MARK"], "w").close()
        for _ in range(int(os.environ.get("HOOK_SIGNALS", "1"))):
            os.kill(os.getpid(), signum)
            (lambda: None)()  # a Python call: the handler runs here
        wait()
sys.meta_path.insert(0, Waits())
"""
# The launcher's watcher sends a signal whose handler has not run to the main thread again every
# quarter of a second, WATCHER_TRIES times at most, then ends the program without it (a main thread
# that does not come back from compiled code); a program that a shorter bound ended sent it again
# fewer times.  The preload of tests/preload/signal_log.cpp writes down each time: the verdict reads
# no clock.
WATCHER_TRIES = 40
# the hooks whose wait lets the GIL go: the program ends through the bound of a library's import (or
# of a second signal), long before the watcher's last try
GIL_LET_GO = {"import-that-waits", "import-that-waits-signalled-twice", "import-that-sleeps",
              "import-that-waits-while-an-output-is-written"}


def with_signal_log(env, tmp_path):
    """`env` with the preload that notes each signal a process sends again to a thread of its own."""
    log = tmp_path / "signals-sent-again"
    preload = " ".join(p for p in (str(BIN.parent / "test_modules" / "libsignal_log.so"), env.get("LD_PRELOAD")) if p)
    return dict(env, LD_PRELOAD=preload, ZENTRA_TEST_SIGNAL_LOG=str(log)), log


def sent_again(log, pid):
    """How often process `pid` sent SIGINT or SIGTERM again to a thread of its own (with_signal_log)."""
    try:
        lines = log.read_text().splitlines()
    except FileNotFoundError:
        return 0
    return sum(1 for line in lines if line.split()[0] == str(pid))


LIBRARY_HOOKS = {"numpy-linalg": NUMPY_LINALG_IMPORT, "scipy-decorator": SCIPY_DECORATOR,
                 "import-that-waits": WAITS_WITHOUT_THE_GIL + WAITING_IMPORT,
                 "import-that-waits-signalled-twice": WAITS_WITHOUT_THE_GIL + WAITING_IMPORT,
                 "import-that-sleeps": WAITS_IN_A_SLEEP + WAITING_IMPORT,
                 "import-that-waits-holding-the-gil": WAITS_WITH_THE_GIL + WAITING_IMPORT,
                 "import-that-waits-while-an-output-is-written": WRITE_THAT_WAITS + WAITING_IMPORT}
INCIDENT_DATA = (Path(zentra_ts_libs.__file__).parent / "deps" / "morva" / "ml" / "causal_modeling" / "examples" /
                 "public_cloud_IA_pipeline" / "incident_example")
# The programs whose whole run makes no function with SciPy's decorator: that moment never comes.
DECORATOR_NEVER_USED = {"zentra-anomaly-summary", "zentra-embedder-packaging", "zentra-embedding-cache",
                        "zentra-feature-file-merge", "zentra-incident-summary"}
# ... and the one that loads no numpy at all (it reads the result files as text).
NUMPY_NEVER_LOADED = {"zentra-incident-summary"}
# ... and those whose body imports no library that their start has not imported.
BODY_IMPORTS_NONE = {"zentra-alert-features", "zentra-feature-file-merge"}
# ... and those that write no output through a file object of a temporary file of their own (they
# print their results, or their writer takes a path).
NO_OUTPUT_FILE_OBJECT = {"zentra-anomaly-summary", "zentra-feature-file-merge", "zentra-forecast-demo",
                         "zentra-incident-summary"}
NEVER_FIRED = {"numpy-linalg": NUMPY_NEVER_LOADED, "scipy-decorator": DECORATOR_NEVER_USED,
               "import-that-waits": BODY_IMPORTS_NONE, "import-that-waits-signalled-twice": BODY_IMPORTS_NONE,
               "import-that-sleeps": BODY_IMPORTS_NONE,
               "import-that-waits-holding-the-gil": BODY_IMPORTS_NONE,
               "import-that-waits-while-an-output-is-written": NO_OUTPUT_FILE_OBJECT}


@pytest.fixture(scope="module")
def real_inputs(tmp_path_factory):
    """The inputs of a real run of every program: the incident example's files and an anomaly result."""
    where = tmp_path_factory.mktemp("inputs")
    inc = where / "incident"
    subprocess.run(["bash", str(SOURCES.parents[1] / "scripts" / "incident-example.sh"), str(BIN.parent), str(inc)],
                   check=True, capture_output=True, timeout=600)
    subprocess.run([str(BIN / "zentra-anomaly-job"), "-df", str(SAMPLE), "-al", "WINDOWAD", "-em", "BATCH", "-pt",
                    "BATCH", "-lb", "24", "-output_df", str(where / "result.json")],
                   check=True, capture_output=True, timeout=600, cwd=where)
    feature_file(where / "a.h5")
    (where / "fof.txt").write_text(f"{where / 'a.h5'}\n{where / 'a.h5'}\n")
    return where


def real_run(name, where):
    inc, data = where / "incident", INCIDENT_DATA
    return {
        "zentra-alert-features": ["-i", str(inc / "alerts.fof"), "-o", "features.h5", "-t", "60", "-win", "8", "-v",
                                  "v4", "-tfield", "updateTime", "-s"],
        "zentra-anomaly-job": ["-df", str(SAMPLE), "-al", "WINDOWAD", "-em", "BATCH", "-pt", "BATCH", "-lb", "24",
                               "-output_df", "out.json"],
        "zentra-anomaly-summary": [str(where / "result.json"), str(SAMPLE)],
        "zentra-embedder-packaging": ["-packdir", "pkg", "-feafn", str(inc / "features.h5"), "-modelfn",
                                      str(data / "model" / "checkpoints"), "-num_layers", "1", "-cell_size", "8",
                                      "-l2_weight", "0.0", "-encoder_version", "v4", "-time_resolution", "60",
                                      "-dicts_fn", str(inc / "features.h5.dicts.json"), "-timefield", "updateTime"],
        "zentra-embedding-cache": ["-i", str(data / "alerts.json"), "-o", "cache.pkl", "-config",
                                   str(inc / "pkg" / "config.json"), "-filters", "datacenter:dal10,datacenter:wdc04",
                                   "-s"],
        "zentra-feature-file-merge": ["-i", str(where / "fof.txt"), "-o", "pool.h5"],
        "zentra-forecast-demo": [],
        "zentra-incident-runner": ["-taskfn", str(data / "tasks.txt"), "-outdir", "results", "-incfn",
                                   str(data / "incidents.xlsx"), "-alertfn", str(data / "alerts.json"), "-cachefn",
                                   str(inc / "cache.pkl"), "-packdir", str(inc / "pkg"), "--alert-winlen", "1"],
        "zentra-incident-summary": [str(inc / "results")],
    }[name]


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("hook", list(LIBRARY_HOOKS))
@pytest.mark.parametrize("name", PROGRAMS)
def test_a_signal_inside_a_library_import_ends_the_program_with_its_one_line(tmp_path, real_inputs, name, hook,
                                                                           signum):
    cwd = tmp_path / "work"
    cwd.mkdir()
    if name in ("zentra-embedding-cache", "zentra-incident-runner"):
        shutil.copytree(real_inputs / "incident" / "pkg", cwd / "pkg")  # its config names ./pkg/ files
    before = sorted(os.listdir(cwd))
    mark = tmp_path / "fired"
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, LIBRARY_HOOKS[hook]), HOOK_MARK=str(mark),
               HOOK_SIGNAL=str(int(signum)), HOOK_SIGNALS="2" if hook.endswith("twice") else "1",
               PYTHONWARNINGS="ignore")
    env, log = with_signal_log(env, tmp_path)
    child = subprocess.Popen([str(BIN / name), *real_run(name, real_inputs)], cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=env, preexec_fn=sigint_default,
                             process_group=0)
    _, err = communicate_or_show_stacks(child, f"{name}")
    assert left_in_group(child.pid) == []
    if name in NEVER_FIRED[hook]:
        assert not mark.exists() and child.returncode == 0, err[-3000:]
        return
    assert mark.exists(), f"the hook's moment never came: status {child.returncode}\n{err[-3000:]}"
    assert child.returncode == ENDINGS[signum][0] and own_lines(err) == [f"{name}: {ENDINGS[signum][1]}"], \
        f"status {child.returncode}\n{err[-3000:]}"
    assert sorted(os.listdir(cwd)) == before
    if hook in GIL_LET_GO:
        assert sent_again(log, child.pid) < WATCHER_TRIES, "the end waited for the watcher's last try"


# ---- a signal while a pool's workers start -------------------------------------------------------
#
# The main thread holds SIGINT and SIGTERM back while it starts a pool's workers (one raised halfway
# would leave the pool half made), for a while only: here the first worker's start imports the module
# that starts loky's workers, and that import waits for good (the hooks above, held to that import).
# The quick search still ends with its one line and status, on one signal or two, nothing of it is
# left in its process group nor named after it where the pools leave their semaphores and folders,
# and it writes no output file.  So too when the interrupt is raised at Python's level meanwhile (as
# the launcher's watcher and a write on another thread raise one), in a start that goes on: the
# handler raises nothing into the start, which goes on past the hook (it marks that it did).
IN_THE_WORKERS_START = """
def held(name):
    return name == "joblib.externals.loky.backend.popen_loky_posix"
"""
INTERRUPTED_AT_PYTHONS_LEVEL = """
import _thread, os, signal, sys
fired = []
class Interrupts:
    def find_spec(self, name, path=None, target=None):
        signum = int(os.environ["HOOK_SIGNAL"])
        if fired or name != "joblib.externals.loky.backend.popen_loky_posix" \\
                or getattr(signal.getsignal(signum), "__name__", None) not in ("interrupt", "terminate"):
            return None
        fired.append(name)
        spawn = sys.modules["joblib.externals.loky.backend.spawn"]
        prepare = spawn.get_preparation_data
        def interrupted(*a, **k):  # the worker's start, past the import
            spawn.get_preparation_data = prepare
            open(os.environ["HOOK_MARK"], "w").close()
            for _ in range(int(os.environ.get("HOOK_SIGNALS", "1"))):
                _thread.interrupt_main(signum)
                (lambda: None)()  # a Python call: the handler runs here
            open(os.environ["HOOK_MARK"] + ".went-on", "w").close()
            return prepare(*a, **k)
        spawn.get_preparation_data = interrupted
sys.meta_path.insert(0, Interrupts())
"""
# hook: (its code, whether the start goes on past it)
WORKERS_START_HOOKS = {
    "import-that-waits": (WAITS_WITHOUT_THE_GIL + IN_THE_WORKERS_START + WAITING_IMPORT, False),
    "import-that-waits-holding-the-gil": (WAITS_WITH_THE_GIL + IN_THE_WORKERS_START + WAITING_IMPORT, False),
    "import-that-sleeps": (WAITS_IN_A_SLEEP + IN_THE_WORKERS_START + WAITING_IMPORT, False),
    "interrupt-raised-at-pythons-level": (INTERRUPTED_AT_PYTHONS_LEVEL, True),
}


@pytest.mark.parametrize("signals", [1, 2], ids=["once", "twice"])
@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("hook", list(WORKERS_START_HOOKS))
def test_a_signal_while_a_pools_workers_start_ends_the_program_with_its_one_line(tmp_path, hook, signum, signals):
    permitted_for_a_pool("quick search")
    cwd = tmp_path / "work"
    cwd.mkdir()
    args, _ = quick_search(cwd)
    mark = tmp_path / "fired"
    code, goes_on = WORKERS_START_HOOKS[hook]
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, code), HOOK_MARK=str(mark),
               HOOK_SIGNAL=str(int(signum)), HOOK_SIGNALS=str(signals), PYTHONWARNINGS="ignore")
    env, log = with_signal_log(env, tmp_path)
    before = listing()
    child = subprocess.Popen([str(BIN / "zentra-anomaly-job"), *args], cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=env, preexec_fn=sigint_default, process_group=0)
    _, err = communicate_or_show_stacks(child, "zentra-anomaly-job")
    assert left_in_group(child.pid) == []
    assert mark.exists(), f"no worker's start imported the module: status {child.returncode}\n{err[-3000:]}"
    assert child.returncode == ENDINGS[signum][0] and own_lines(err) == [f"zentra-anomaly-job: {ENDINGS[signum][1]}"], \
        f"status {child.returncode}\n{err[-3000:]}"
    assert Path(str(mark) + ".went-on").exists() == goes_on
    assert named_after(child.pid, before) == []
    assert os.listdir(cwd) == []
    if hook in GIL_LET_GO:
        assert sent_again(log, child.pid) < WATCHER_TRIES, "the end waited for the watcher's last try"


# ---- a signal during a program's start ------------------------------------------------------------
#
# Until its body begins (the interpreter up, the modules of its start imported, nothing made), a
# program ends on a signal from the signal's own handler, at once.  The hook sends the signal to the
# main thread as the start begins to import its last module and marks, right after, that the program
# went on: a program that the handler ended never gets there (the signal is taken before pthread_kill
# returns), one that waited for the import to end does.
START_HOOK = """
import builtins, os, signal, sys, threading
_imp = builtins.__import__
def imp(name, *a, **k):
    if name == os.environ["HOOK_MODULE"] and name not in sys.modules:
        builtins.__import__ = _imp
        open(os.environ["HOOK_MARK"] + ".fired", "w").close()
        signal.pthread_kill(threading.main_thread().ident, int(os.environ["HOOK_SIGNAL"]))
        open(os.environ["HOOK_MARK"], "w").close()
    return _imp(name, *a, **k)
builtins.__import__ = imp
"""


# The last library that the start of each program's real run (real_run) imports.
START_OF_THE_REAL_RUN = {
    "zentra-alert-features": "h5py",
    "zentra-anomaly-job": "statsmodels.tsa.stattools",
    "zentra-anomaly-summary": "pandas",
    "zentra-embedder-packaging": "h5py",
    "zentra-embedding-cache": "numpy",
    "zentra-feature-file-merge": "h5py",
    "zentra-forecast-demo": "xgboost",
    "zentra-incident-runner": "nltk",  # whose package imports nltk.stem
    "zentra-incident-summary": "json",
}


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("name", PROGRAMS)
def test_a_signal_during_the_start_ends_the_program_from_its_handler(tmp_path, real_inputs, name, signum):
    cwd = tmp_path / "work"
    cwd.mkdir()
    if name in ("zentra-embedding-cache", "zentra-incident-runner"):
        shutil.copytree(real_inputs / "incident" / "pkg", cwd / "pkg")
    before = sorted(os.listdir(cwd))
    mark = tmp_path / "went-on"
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, START_HOOK), HOOK_MARK=str(mark),
               HOOK_SIGNAL=str(int(signum)), HOOK_MODULE=START_OF_THE_REAL_RUN[name], PYTHONWARNINGS="ignore")
    with busy(sorted(os.sched_getaffinity(0))[:2]):
        child = subprocess.Popen([str(BIN / name), *real_run(name, real_inputs)], cwd=cwd, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True, env=env, preexec_fn=sigint_default)
        _, err = communicate_or_show_stacks(child, f"{name}")
    assert Path(str(mark) + ".fired").exists(), f"the start never imported {env['HOOK_MODULE']}\n{err[-3000:]}"
    assert not mark.exists(), f"{name} went on after the signal\n{err[-3000:]}"
    assert child.returncode == ENDINGS[signum][0] and own_lines(err) == [f"{name}: {ENDINGS[signum][1]}"], \
        f"status {child.returncode}\n{err[-3000:]}"
    assert sorted(os.listdir(cwd)) == before


# ---- a child whose first thread has ended ----------------------------------------------------------
#
# A process shows as a zombie once its first thread has ended while its other threads still run; its
# parent can take its status, and what it started passes to the subreaper, only once they are gone
# too.  A program must not take such a child for ended and leave it behind.  The hook forces the window
# open: as the program imports its module, it starts a child whose first thread ends while a second
# one lives on (it cannot take the lock of the interpreter that the first one held, so it waits until
# killed), and lets the program go on once the child shows as a zombie; the program then ends by
# itself (its --help) or on SIGTERM, which comes while the hook waits.
LEADER_ENDED_HOOK = """
import builtins, os, subprocess, sys, time
_imp = builtins.__import__
def imp(name, *a, **k):
    if name == os.environ["HOOK_MODULE"] and name not in sys.modules:
        builtins.__import__ = _imp
        code = ("import ctypes, threading, time; threading.Thread(target=time.sleep, args=(0.5,)).start(); "
                "ctypes.CDLL(None).pthread_exit(None)")
        child = subprocess.Popen([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=""))
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with open(f"/proc/{child.pid}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    break
            time.sleep(0.01)
        open(os.environ["HOOK_MARK"], "w").close()
        while os.environ.get("HOOK_WAIT"):  # until the signal comes
            time.sleep(3600)
    return _imp(name, *a, **k)
builtins.__import__ = imp
"""


@pytest.mark.parametrize("ending", ["by itself", "on SIGTERM"])
def test_a_child_whose_first_thread_ended_is_not_left_behind(tmp_path, ending):
    mark = tmp_path / "zombie-leader"
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, LEADER_ENDED_HOOK), HOOK_MARK=str(mark),
               HOOK_MODULE=PROGRAM_MODULES["zentra-incident-runner"][0],
               **({"HOOK_WAIT": "1"} if ending == "on SIGTERM" else {}))
    with busy(sorted(os.sched_getaffinity(0))[:2]):
        child = subprocess.Popen([str(BIN / "zentra-incident-runner"), "--help"], cwd=tmp_path, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            if ending == "on SIGTERM":
                while not mark.exists() and child.poll() is None:
                    time.sleep(0.01)
                child.send_signal(signal.SIGTERM)
            _, err = communicate_or_show_stacks(child, "zentra-incident-runner")
            left = left_in_group(child.pid)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
    assert mark.exists(), err[-3000:]
    assert child.returncode == (0 if ending == "by itself" else 143), err[-3000:]
    assert left == [], left


# ---- a child that the program did not start -------------------------------------------------------
#
# A wrapper script or a container's entry point starts a helper in the background and then execs the
# program: the helper is a child of the program's process from the start, and none of the program's.
# The program must neither end nor wait for it (nor for what is below it), while what the program
# itself started ends with it as ever.  The hook starts a child of the program's own, and for SIGTERM
# waits there, so that the signal comes while the program has both kinds of children: as the start
# imports the job's module, or (HOOK_AT_RUN) as the body calls the job (a signal during an import of
# the body would wait for the import's end).
OWN_CHILD_HOOK = """
import importlib.machinery, os, subprocess, sys, time
def own_child():
    own = subprocess.Popen(["sleep", "300"])
    with open(os.environ["HOOK_MARK"] + ".tmp", "w") as f:
        f.write(str(own.pid))
    os.rename(os.environ["HOOK_MARK"] + ".tmp", os.environ["HOOK_MARK"])
    while os.environ.get("HOOK_WAIT"):  # until the signal comes
        time.sleep(3600)
class Hook:  # the first finder asked for each module
    def find_spec(self, fullname, path=None, target=None):
        if fullname != os.environ["HOOK_MODULE"]:
            return None
        sys.meta_path.remove(self)
        if not os.environ.get("HOOK_AT_RUN"):
            own_child()
            return None
        found = importlib.machinery.PathFinder.find_spec(fullname, path)
        load = found.loader.exec_module
        def exec_module(module):
            load(module)
            run = module._run_command_line
            def run_with_a_child(*args, **kwargs):
                own_child()
                return run(*args, **kwargs)
            module._run_command_line = run_with_a_child
        found.loader.exec_module = exec_module
        return found
sys.meta_path.insert(0, Hook())
"""
# sh's helper and a subshell with a child of its own, started before sh execs the program (away from
# its standard error, which the test reads to its end).  The subshell notes its child's pid on its own
# time, so sh execs the program only once that note is there (moved into place whole: a reader never
# finds it empty), as a wrapper whose helpers must be running before the program starts does; five
# minutes at most, a guard only.
WRAPPER = ('sleep 300 >/dev/null 2>&1 & echo $! > inherited; '
           '(sleep 300 & echo $! > below.part && mv below.part below; wait) >/dev/null 2>&1 & echo $! > subshell; '
           'n=0; while [ ! -e below ] && [ $n -lt 30000 ]; do sleep 0.01; n=$((n + 1)); done; exec "$@"')
JOB = "zentra-anomaly-job"
DRIVER_MODULE = "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver"
INHERITING_CASES = {
    "--help": (["--help"], False, 0),
    "a missing input": (["-df", "missing.csv"], False, 1),
    "a bundled run": (["-df", str(SAMPLE), "-al", "WINDOWAD", "-em", "BATCH", "-pt", "BATCH", "-lb", "24",
                       "-output_df", "out.json"], True, 0),
}


def start_tick(pid):
    """The start of process `pid` in clock ticks after boot (/proc/<pid>/stat), or None when it is gone."""
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def running(pid):
    """Whether process `pid` is there and has not ended (a zombie has)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0] not in ("Z", "X")
    except OSError:
        return False


@pytest.mark.parametrize("ending", ["by itself", "on SIGTERM"])
@pytest.mark.parametrize("case", list(INHERITING_CASES))
def test_a_child_that_the_program_did_not_start_is_neither_ended_nor_waited_for(tmp_path, case, ending):
    args, at_run, status = INHERITING_CASES[case]
    mark = tmp_path / "own-child"
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, OWN_CHILD_HOOK), HOOK_MARK=str(mark),
               HOOK_MODULE=DRIVER_MODULE, PYTHONWARNINGS="ignore", **({"HOOK_AT_RUN": "1"} if at_run else {}),
               **({"HOOK_WAIT": "1"} if ending == "on SIGTERM" else {}))
    child = subprocess.Popen(["sh", "-c", WRAPPER, "sh", str(BIN / JOB), *args], cwd=tmp_path, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
    inherited = []
    try:
        if ending == "on SIGTERM":
            while not mark.exists() and child.poll() is None:
                time.sleep(0.01)
            child.send_signal(signal.SIGTERM)
        _, err = communicate_or_show_stacks(child, JOB)
        inherited = [int((tmp_path / name).read_text()) for name in ("inherited", "subshell", "below")]
        alive = [running(pid) for pid in inherited]
    finally:
        for pid in inherited:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    assert mark.exists(), f"the hook never ran: status {child.returncode}\n{err[-3000:]}"
    assert child.returncode == (status if ending == "by itself" else 143), err[-3000:]
    assert alive == [True, True, True], "a child that the program did not start was ended"
    assert not running(int(mark.read_text())), "the child that the program started is still there"


# A wrapper's helper that starts a child and ends as the program starts, once the wrapper has exec'ed
# the program: the child comes to the program as an orphan.  The boot clock of tests/preload/boot_clock.cpp
# makes the program's start the very clock tick in which that child started (on a real machine, one
# time in two or so), and notes the tick it gave in orphan.given: a run whose program never read it has
# not been put in that tick, whatever became of the child.
FIRST_TICK_WRAPPER = ('(sleep 300 >/dev/null 2>&1 & echo $! > orphan; while [ ! -e go ]; do sleep 0.01; done) '
                      '>/dev/null 2>&1 & exec env LD_PRELOAD="$1" ZENTRA_TEST_BOOT_TICK_OF=orphan "$2" -df missing.csv '
                      '-al WINDOWAD -output_df m.json')


# As the program's interpreter starts (the program is the reaper of its orphans by then), the helper is
# let go, and the program waits until the helper's child has come to it.
ORPHAN_CAME = """
import os, time
def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rpartition(")")[2].split()[1])
with open("orphan") as f:
    orphan = int(f.read())
open("go", "w").close()
for _ in range(6000):
    if parent(orphan) == os.getpid():
        open("came", "w").close()
        break
    time.sleep(0.01)
"""


def test_an_orphan_of_a_helper_started_in_the_programs_first_tick_is_not_ended(tmp_path):
    clock = BIN.parent / "test_modules" / "libboot_clock.so"
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, ORPHAN_CAME))
    done = subprocess.run(["sh", "-c", FIRST_TICK_WRAPPER, "sh", str(clock), str(BIN / JOB)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, env=env)
    orphan = int((tmp_path / "orphan").read_text())
    alive, came, started = running(orphan), (tmp_path / "came").exists(), start_tick(orphan)
    with contextlib.suppress(ProcessLookupError):
        os.kill(orphan, signal.SIGKILL)
    given = tmp_path / "orphan.given"
    assert done.returncode == 1, done.stderr[-3000:]
    assert came, "the helper's child never came to the program"
    assert given.exists(), "the program never read the test's boot clock: its start was not put in the child's tick"
    assert alive, "the helper's child, started in the program's first clock tick, was ended"
    assert int(given.read_text()) == started, "the program's start was not the helper's child's own tick"


@pytest.mark.parametrize("name", PROGRAMS)
def test_no_program_ends_a_child_it_did_not_start(tmp_path, name):
    done = subprocess.run(["sh", "-c", WRAPPER, "sh", str(BIN / name), "--help"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    inherited = [int((tmp_path / name).read_text()) for name in ("inherited", "subshell", "below")]
    alive = [running(pid) for pid in inherited]
    for pid in inherited:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    assert done.returncode == 0, done.stderr[-3000:]
    assert alive == [True, True, True]


# ---- what a program imports ------------------------------------------------------------------------
#
# A program reads its options before it loads the libraries of a run: --help, an option error and an
# input that cannot be read import no more of them than importing the program's module does (the
# programs that read their command line in C++ import nothing).  A run imports only libraries that the
# same run through Python, where each library loads when it is first used, imports too.
LIBRARIES = ("numpy", "scipy", "sklearn", "pandas", "statsmodels", "patsy", "torch", "xgboost", "nltk", "h5py",
             "openpyxl", "joblib")
PIPELINE = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
# what each program imports before it reads its options, and its entry that reads sys.argv and runs
PROGRAM_MODULES = {
    "zentra-alert-features": (f"{PIPELINE}.alert_features_runner", "main"),
    "zentra-anomaly-job": ("zentra_ts_libs.deps.drell.time_series.anomaly_run_driver", "_run_command_line"),
    "zentra-embedder-packaging": (f"{PIPELINE}.embedder_packaging", "_command_line"),
    "zentra-embedding-cache": (f"{PIPELINE}.embedding_search_ranking", "_command_line"),
    "zentra-incident-runner": (f"{PIPELINE}.incident_similarity_runner", "_command_line"),
    # (the feature file merger's module body is its run: its launcher reads the options with the
    # merger's parser before it imports anything, as the programs that read them in C++)
}
MISSING_INPUTS = {
    "zentra-alert-features": ["-i", "missing.fof", "-o", "f.h5", "-t", "60", "-win", "8", "-v", "v4"],
    "zentra-anomaly-job": ["-df", "missing.csv"],
    "zentra-anomaly-summary": ["missing.json", "missing.csv"],
    # (the packaging reads its feature file with the HDF5 library itself, which reports a missing one)
    "zentra-embedding-cache": ["-i", "missing.json", "-o", "cache.pkl", "-config", "missing-config.json", "-filters",
                               "datacenter:dal10"],
    "zentra-feature-file-merge": ["-i", "missing.fof", "-o", "pool.h5"],
    "zentra-incident-runner": ["-taskfn", "missing.txt", "-outdir", "results", "-incfn", "missing.xlsx", "-alertfn",
                               "missing.json", "-cachefn", "missing.pkl", "-packdir", "missing", "--alert-winlen", "1"],
    "zentra-incident-summary": ["missing"],
}
DEEPAD_JOB = ["-df", str(SAMPLE), "-al", "DEEPAD", "-dt", "STATS", "-te", "1", "-em", "BATCH", "-pt", "BATCH",
              "-output_df", "out.json"]


def imported(stderr):
    """The modules of LIBRARIES that an import-time log (PYTHONPROFILEIMPORTTIME) shows."""
    names = set()
    for line in stderr.splitlines():
        if line.startswith("import time:") and "|" in line:
            name = line.rsplit("|", 1)[1].strip()
            if name.split(".")[0] in LIBRARIES:
                names.add(name)
    return names


def logging_imports(**extra):
    return dict(os.environ, PYTHONPROFILEIMPORTTIME="1", PYTHONWARNINGS="ignore", **extra)


def python_imports(code, cwd):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=cwd, timeout=600,
                          env=logging_imports())
    assert done.returncode == 0, done.stderr[-3000:]
    return imported(done.stderr)


def program_imports(name, args, cwd):
    done = subprocess.run([str(BIN / name), *args], capture_output=True, text=True, cwd=cwd, timeout=600,
                          env=logging_imports(), stdin=subprocess.DEVNULL)
    return done, imported(done.stderr)


@pytest.mark.parametrize("name", PROGRAMS)
def test_help_an_option_error_and_a_missing_input_load_no_library_of_a_run(tmp_path, name):
    module = PROGRAM_MODULES.get(name, (None,))[0]
    before_options = python_imports(f"import {module}" if module else "pass", tmp_path)
    for args, status in (["--help"], 0), (["--no-such-option"], 2), (MISSING_INPUTS.get(name), 1):
        if args is None:
            continue
        done, loaded = program_imports(name, args, tmp_path)
        assert done.returncode == status, f"{args}: {done.stderr[-3000:]}"
        assert loaded <= before_options, f"{args}: {sorted(loaded - before_options)}"


@pytest.mark.parametrize("name, job", [(name, None) for name in PROGRAM_MODULES if PROGRAM_MODULES[name][1]] +
                         [("zentra-anomaly-job", "DEEPAD")])
def test_a_run_loads_only_libraries_that_its_path_uses(tmp_path, real_inputs, name, job):
    args = DEEPAD_JOB if job else real_run(name, real_inputs)
    module, entry = PROGRAM_MODULES[name]
    places = []
    for side in ("program", "python"):
        cwd = tmp_path / side
        cwd.mkdir()
        if name in ("zentra-embedding-cache", "zentra-incident-runner"):
            shutil.copytree(real_inputs / "incident" / "pkg", cwd / "pkg")
        places.append(cwd)
    done, loaded = program_imports(name, args, places[0])
    assert done.returncode == 0, done.stderr[-3000:]
    code = (f"import sys, time; sys.argv = {[name, *args]!r}; import {module} as m; m.start_time = time.time(); "
            f"m.{entry}()")
    used = python_imports(code, places[1])
    assert loaded <= used, sorted(loaded - used)


# ---- a signal while the program's pools end ---------------------------------------------------------
#
# Once its body is done a program ends its pools and runs its exit functions, which remove the pools'
# semaphores and folders and tell their resource trackers.  A signal then ends the program with its
# status and its one line, nothing after it, nothing left, and the result it completed kept.  The hook
# sends the signal to the main thread as the pools' exit step begins, and lets the step run.
POOLS_ENDING_HOOK = """
import builtins, os, signal, sys, threading
_imp = builtins.__import__
def imp(name, *a, **k):
    module = _imp(name, *a, **k)
    executor = sys.modules.get("joblib.externals.loky.process_executor")
    if executor is not None and hasattr(executor, "_python_exit") and not hasattr(executor, "_hooked"):
        executor._hooked = True
        python_exit = executor._python_exit
        def held_exit():
            open(os.environ["HOOK_MARK"], "w").close()
            try:
                signal.pthread_kill(threading.main_thread().ident, int(os.environ["HOOK_SIGNAL"]))
            finally:
                python_exit()
        executor._python_exit = held_exit
    return module
builtins.__import__ = imp
"""


@pytest.mark.parametrize("signum", list(ENDINGS), ids=["SIGINT", "SIGTERM"])
def test_a_signal_while_the_pools_end_prints_the_one_line_only(tmp_path, signum):
    permitted_for_a_pool("job")
    cwd = tmp_path / "work"
    cwd.mkdir()
    mark = tmp_path / "fired"
    env = dict(os.environ, PYTHONPATH=with_sitecustomize(tmp_path, POOLS_ENDING_HOOK), HOOK_MARK=str(mark),
               HOOK_SIGNAL=str(int(signum)), PYTHONWARNINGS="ignore")
    with busy(sorted(os.sched_getaffinity(0))[:2]):
        child = subprocess.Popen([str(BIN / "zentra-anomaly-job"), "-df", str(SAMPLE), "-al", "DEEPAD", "-dt", "STATS",
                                  "-te", "1", "-em", "BATCH", "-pt", "BATCH", "-output_df", "out.json"], cwd=cwd,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                                 preexec_fn=sigint_default)
        _, err = communicate_or_show_stacks(child, "the job")
    assert mark.exists(), f"the pools' exit step never ran: status {child.returncode}\n{err[-3000:]}"
    assert child.returncode == ENDINGS[signum][0], err[-3000:]
    lines = own_lines(err)
    assert lines[-1:] == [f"zentra-anomaly-job: {ENDINGS[signum][1]}"] and \
        sum(line.startswith("zentra-anomaly-job: ") for line in lines) == 1, err[-3000:]
    assert json.loads((cwd / "out.json").read_text())  # complete before the signal: it stays
    assert left_in_group(child.pid) == []
