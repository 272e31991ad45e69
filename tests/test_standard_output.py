"""A program of build/bin whose standard output has lost its reader ends at the write that finds it
gone, as a POSIX tool ends: killed by SIGPIPE, nothing on standard error, none of the processes it
started left, its result file complete or absent and nothing half-written beside it (an undo step runs
as on Ctrl-C).  One whose standard output refuses a write for another reason (a full device) ends as a
POSIX tool ends: one line naming the system's reason on standard error, status 1, the same processes
ended and outputs taken back.  One whose standard output is closed as it starts refuses to run: one
line on standard error and status 1.  The standard output keeps the interpreter's settings (buffering,
encoding)."""
import ast
import contextlib
import errno
import json
import os
import pty
import signal
import subprocess
from pathlib import Path

import stat

import pytest

import zentra_ts_libs
from launchers import launcher, left_in_group

SOURCES = Path(__file__).resolve().parents[1] / "src" / "launchers"
BIN = launcher("x").parent
PROGRAMS = sorted(p.stem for p in SOURCES.glob("*.cpp"))
SAMPLE = Path(zentra_ts_libs.__file__).parent / "deps" / "drell" / "time_series" / "anomaly_sample.csv"
JOB = ["-df", str(SAMPLE), "-al", "WINDOWAD", "-em", "BATCH", "-pt", "BATCH", "-lb", "24", "-output_df", "out.json"]


def own_lines(err):
    # loading the anomaly job's modules logs a notice per missing optional library; the rest is the program's
    return [line for line in err.splitlines() if not line.startswith("ImportError in ")]


@pytest.fixture(scope="module")
def job_result(tmp_path_factory):
    """The result file of the anomaly job on the bundled sample, for the summary to read."""
    where = tmp_path_factory.mktemp("result")
    subprocess.run([str(BIN / "zentra-anomaly-job"), *JOB[:-1], str(where / "result.json")], check=True,
                   capture_output=True, timeout=600, cwd=where)
    return where / "result.json"


# Every program's help, and the bundled runs that print: (program, arguments given the job's result file).
RUNS = [(name, lambda result: ["--help"]) for name in PROGRAMS] + [
    ("zentra-forecast-demo", lambda result: []),
    ("zentra-anomaly-job", lambda result: JOB),
    ("zentra-anomaly-summary", lambda result: [str(result), str(SAMPLE)]),
    # its folder holds no runner's result: the summary's one line of no task
    ("zentra-incident-summary", lambda result: [str(result.parent)]),
]
RUN_IDS = [f"{name}-{'help' if k < len(PROGRAMS) else 'run'}" for k, (name, _) in enumerate(RUNS)]
# PYTHONUNBUFFERED=1: each of Python's writes reaches the pipe at once (in the middle of the work, or
# while the options are read); without it, what the program prints reaches it as the buffer fills,
# after the body or as the interpreter ends.
BUFFERING = {"unbuffered": {"PYTHONUNBUFFERED": "1"}, "buffered": {}}


class Pipes:
    """Pipes made for a test, each end closed once: by the test, or as the block ends."""

    def __init__(self):
        self.open = set()

    def make(self):
        ends = os.pipe()
        self.open.update(ends)
        return ends

    def take(self, fd):
        """`fd`, which the caller closes from now on."""
        self.open.remove(fd)
        return fd

    def close(self, *fds):
        for fd in fds:
            if fd in self.open:
                self.open.remove(fd)
                os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close(*list(self.open))


def with_site(tmp_path, code):
    """A PYTHONPATH whose first folder holds a sitecustomize module of `code`: library code that the
    program's interpreter runs at its start."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(code)
    return os.pathsep.join([str(site), os.environ["PYTHONPATH"]])


def environment(**extra):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return dict(env, PYTHONWARNINGS="ignore", **extra)


def run_to(name, args, cwd, stdout, env, started=lambda child: None, **popen):
    """Runs the program with standard output `stdout` in a process group of its own (its standard error a
    file: a reader of a pipe would wait for every process that holds it); `started(child)` runs once it
    has started.  Returns (status, its own lines on standard error, what of its group was there the moment
    its status was collected)."""
    with open(cwd.parent / f"{cwd.name}.err", "w+") as err:
        child = subprocess.Popen([str(BIN / name), *args], cwd=cwd, stdout=stdout, stderr=err, env=env,
                                 process_group=0, **popen)
        try:
            started(child)
            child.wait(timeout=600)
            left = left_in_group(child.pid)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        err.seek(0)
        return child.returncode, own_lines(err.read()), left


def outputs_complete_or_absent(cwd):
    """Nothing in `cwd` but the job's whole result, if it is there (no temporary file beside it)."""
    found = sorted(os.listdir(cwd))
    assert found in ([], ["out.json"]), found
    if found:
        assert "result" in json.loads((cwd / "out.json").read_text())


def work_folder(tmp_path):
    cwd = tmp_path / "work"
    cwd.mkdir()
    return cwd


# SIGPIPE as the program finds it: its default action, or ignored (the program's writes then fail with
# EPIPE, which ends it all the same)
SIGPIPE_GIVEN = {"default": None, "ignored": lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)}


@pytest.mark.parametrize("sigpipe", list(SIGPIPE_GIVEN))
@pytest.mark.parametrize("buffering", list(BUFFERING))
@pytest.mark.parametrize("name, args", RUNS, ids=RUN_IDS)
def test_a_reader_gone_before_the_start_ends_the_program_by_sigpipe(tmp_path, job_result, name, args, buffering,
                                                                    sigpipe):
    cwd = work_folder(tmp_path)
    with Pipes() as pipes:
        read, write = pipes.make()
        pipes.close(read)
        status, err, left = run_to(name, args(job_result), cwd, write, environment(**BUFFERING[buffering]),
                                   preexec_fn=SIGPIPE_GIVEN[sigpipe])
    assert (status, err, left) == (-signal.SIGPIPE, [], [])
    outputs_complete_or_absent(cwd)


@pytest.mark.parametrize("buffering", list(BUFFERING))
@pytest.mark.parametrize("name, args", RUNS, ids=RUN_IDS)
def test_a_reader_gone_after_the_first_line_ends_the_program_or_misses_nothing(tmp_path, job_result, name, args,
                                                                                buffering):
    cwd = work_folder(tmp_path)
    with Pipes() as pipes:
        read, write = pipes.make()

        def read_one_line(child):
            pipes.close(write)
            with open(pipes.take(read), "rb") as reader:
                reader.readline()

        status, err, left = run_to(name, args(job_result), cwd, write, environment(**BUFFERING[buffering]),
                                   started=read_one_line)
    # everything was written before the reader went (a help is one write), or a later write found it gone;
    # the job's first line comes as it starts, the next ones after its work
    later_write = args(job_result) == JOB and buffering == "unbuffered"
    assert status in ((-signal.SIGPIPE,) if later_write else (0, -signal.SIGPIPE)) and err == [] and left == []
    outputs_complete_or_absent(cwd)


# Holds the program where the test says, once it has printed its first lines, until the test has closed
# the read end of its standard output (and then the write end of the pipe HOLD_FD): a write after the
# hold finds the reader gone.  HOLD_AT names the file whose opening holds it; HOLD_THEN what follows
# the hold there: "print" (library code writes a line), "thread" (another thread writes one while the
# main thread waits), or nothing (the program goes on to its own next line).
HOLD = """
import builtins, os, threading, time

_open = builtins.open


def open(file, *args, **kwargs):
    if isinstance(file, (str, os.PathLike)) and os.path.basename(os.fspath(file)) == os.environ["HOLD_AT"]:
        builtins.open = _open
        os.read(int(os.environ["HOLD_FD"]), 1)
        then = os.environ.get("HOLD_THEN")
        if then == "print":
            print("a line of library code", flush=True)
        elif then == "thread":
            writer = threading.Thread(target=print, args=("a line of another thread",), kwargs={"flush": True})
            writer.start()
            writer.join()
            time.sleep(120)
    return _open(file, *args, **kwargs)


builtins.open = open
"""


def held_run(tmp_path, name, args, marker, then, cwd):
    """Runs the program held by HOLD: reads its standard output up to the line `marker`, closes the read
    end, then lets the program go on.  Returns what run_to returns."""
    at = {"zentra-anomaly-job": SAMPLE.name, "zentra-incident-runner": "incidents.xlsx"}[name]
    seen = []
    with Pipes() as pipes:
        hold_read, hold_write = pipes.make()
        read, write = pipes.make()
        env = environment(PYTHONUNBUFFERED="1", PYTHONPATH=with_site(tmp_path, HOLD), HOLD_AT=at,
                          HOLD_FD=str(hold_read), **({"HOLD_THEN": then} if then else {}))

        def read_to_the_marker(child):
            pipes.close(write, hold_read)
            with open(pipes.take(read), "rb") as reader:
                for line in iter(reader.readline, b""):
                    if line.startswith(marker.encode()):
                        seen.append(line)
                        break
            pipes.close(hold_write)

        found = run_to(name, args, cwd, write, env, started=read_to_the_marker, pass_fds=(hold_read,))
    assert seen, f"{name} ended before {marker!r}: {found}"
    return found


@pytest.mark.parametrize("then", [None, "print"], ids=["its-next-line", "library-code"])
def test_a_job_whose_reader_goes_in_the_middle_ends_by_sigpipe_with_its_result_complete_or_absent(tmp_path,
                                                                                                  then):
    cwd = work_folder(tmp_path)
    # the job prints its options, then reads the sample; its next line comes after its work
    status, err, left = held_run(tmp_path, "zentra-anomaly-job", JOB, "run parameters are: ", then, cwd)
    assert (status, err, left) == (-signal.SIGPIPE, [], [])
    outputs_complete_or_absent(cwd)
    assert (cwd / "out.json").exists() == (then is None)   # the library's line comes before the result


def test_a_search_whose_reader_goes_as_its_workers_start_leaves_none_of_its_processes(tmp_path):
    cwd = work_folder(tmp_path)
    # a short statistical search with a pool of workers, which start as it lists its paths; after the paths
    # its next line is its result, once the search is over
    args = ["-df", str(SAMPLE), "-al", "DEEPAD", "-dt", "STATS", "-te", "1", "-em", "BATCH", "-pt", "BATCH",
            "-output_df", "out.json"]
    with Pipes() as pipes:
        read, write = pipes.make()

        def read_to_the_first_path(child):
            pipes.close(write)
            with open(pipes.take(read), "rb") as reader:
                for line in iter(reader.readline, b""):
                    if line.startswith(b"path 0: "):
                        break

        status, err, left = run_to("zentra-anomaly-job", args, cwd, write, environment(PYTHONUNBUFFERED="1"),
                                   started=read_to_the_first_path)
    # the workers and the resource trackers ended before the program did
    assert (status, err, left) == (-signal.SIGPIPE, [], [])
    assert os.listdir(cwd) == []


def incident_run(cwd):
    """The incident run's arguments in `cwd`: it makes its result directories below kept/ and opens the
    incident workbook before its first task; kept/ was there before."""
    (cwd / "tasks.txt").write_text("INC1 dal10\n")
    (cwd / "kept").mkdir()
    return ["-taskfn", "tasks.txt", "-outdir", "kept/results/INC1", "-incfn", "incidents.xlsx", "-alertfn",
            "alerts.json", "-cachefn", "cache.pkl", "-packdir", "pkg", "-alert_winlen", "1"]


@pytest.mark.parametrize("then", ["print", "thread"], ids=["main-thread", "another-thread"])
def test_a_reader_gone_takes_the_interrupted_way_out_undoing_what_the_run_made(tmp_path, then):
    cwd = work_folder(tmp_path)
    args = incident_run(cwd)
    inputs = sorted(os.listdir(cwd))
    status, err, left = held_run(tmp_path, "zentra-incident-runner", args, "INFO: Reading incident file", then,
                                 cwd)
    assert (status, err, left) == (-signal.SIGPIPE, [], [])
    # the directories the run made for its results are removed as on Ctrl-C
    assert sorted(os.listdir(cwd)) == inputs and os.listdir(cwd / "kept") == []


@pytest.fixture
def full_device(tmp_path):
    """A device like /dev/full made in the test's folder: every write to it fails with ENOSPC."""
    device = tmp_path / "full"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 7))
        os.close(os.open(device, os.O_WRONLY))
    except PermissionError as e:
        pytest.skip(f"no full device can be made here: {e}")
    return device


@pytest.mark.parametrize("buffering", list(BUFFERING))
@pytest.mark.parametrize("name, args", RUNS, ids=RUN_IDS)
def test_a_full_standard_output_ends_the_program_with_one_line(tmp_path, job_result, full_device, name, args,
                                                               buffering):
    cwd = work_folder(tmp_path)
    with open(full_device, "wb") as out:
        status, err, left = run_to(name, args(job_result), cwd, out, environment(**BUFFERING[buffering]))
    line = f"{name}: error: cannot write to standard output: {os.strerror(errno.ENOSPC)}"
    assert (status, err, left) == (1, [line], [])
    outputs_complete_or_absent(cwd)
    if args(job_result) == JOB and buffering == "unbuffered":
        # its first line comes before its work: the run ends there, as on Ctrl-C
        assert os.listdir(cwd) == []


# Makes the program's standard output the full device FULL_DEVICE where it opens the file FULL_AT, then
# writes a line there as FULL_THEN says: "print" (library code) or "thread" (another thread, while the
# main thread waits).
FILLS_UP = """
import builtins, os, threading, time

_open = builtins.open


def open(file, *args, **kwargs):
    if isinstance(file, (str, os.PathLike)) and os.path.basename(os.fspath(file)) == os.environ["FULL_AT"]:
        builtins.open = _open
        full = os.open(os.environ["FULL_DEVICE"], os.O_WRONLY)
        os.dup2(full, 1)
        os.close(full)
        if os.environ["FULL_THEN"] == "print":
            print("a line of library code", flush=True)
        else:
            writer = threading.Thread(target=print, args=("a line of another thread",), kwargs={"flush": True})
            writer.start()
            writer.join()
            time.sleep(120)
    return _open(file, *args, **kwargs)


builtins.open = open
"""


@pytest.mark.parametrize("then", ["print", "thread"], ids=["main-thread", "another-thread"])
def test_a_standard_output_full_in_the_middle_of_a_run_takes_the_interrupted_way_out(tmp_path, full_device, then):
    cwd = work_folder(tmp_path)
    args = incident_run(cwd)
    inputs = sorted(os.listdir(cwd))
    env = environment(PYTHONUNBUFFERED="1", PYTHONPATH=with_site(tmp_path, FILLS_UP), FULL_AT="incidents.xlsx",
                      FULL_DEVICE=str(full_device), FULL_THEN=then)
    status, err, left = run_to("zentra-incident-runner", args, cwd, subprocess.DEVNULL, env)
    line = f"zentra-incident-runner: error: cannot write to standard output: {os.strerror(errno.ENOSPC)}"
    assert (status, err, left) == (1, [line], [])
    # the directories the run made for its results are removed as on Ctrl-C
    assert sorted(os.listdir(cwd)) == inputs and os.listdir(cwd / "kept") == []


@pytest.mark.parametrize("name, args", RUNS, ids=RUN_IDS)
def test_a_closed_standard_output_is_refused_before_any_work(tmp_path, job_result, name, args):
    cwd = work_folder(tmp_path)
    done = subprocess.run([str(BIN / name), *args(job_result)], cwd=cwd, stderr=subprocess.PIPE, text=True,
                          env=environment(), preexec_fn=lambda: os.close(1), timeout=600)
    assert (done.returncode, done.stderr) == (1, f"{name}: error: standard output is closed\n")
    assert os.listdir(cwd) == []


def test_a_standard_output_that_library_code_made_none_takes_no_write(tmp_path, job_result):
    done = subprocess.run([str(BIN / "zentra-anomaly-summary"), str(job_result), str(SAMPLE)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600,
                          env=environment(PYTHONPATH=with_site(tmp_path, "import sys\nsys.stdout = None\n")))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


# The settings of the program's standard output as the interpreter starts (the interpreter's own
# stream) and as the program ends (the launcher's), written to REPORT.
SETTINGS = """
import atexit, io, os, sys


def settings(stream):
    # the launcher's raw file is a FileIO of its own kind
    layer = "FileIO" if isinstance(stream.buffer, io.FileIO) else type(stream.buffer).__name__
    # a buffered writer's size counts its buffer
    size = stream.buffer.__sizeof__() if layer == "BufferedWriter" else None
    return (layer, stream.encoding, stream.errors, stream.line_buffering, stream.write_through, size, stream.mode,
            stream.name, stream.fileno(), stream is sys.__stdout__)


first = sys.stdout
start = settings(first)
atexit.register(lambda: open(os.environ["REPORT"], "w").write(repr((start, settings(sys.stdout),
                                                                     sys.stdout is not first))))
"""


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("extra", [{}, {"PYTHONUNBUFFERED": "1"}, {"PYTHONIOENCODING": "latin-1:replace"}],
                         ids=["buffered", "unbuffered", "encoding"])
def test_the_standard_output_keeps_the_interpreters_settings(tmp_path, extra, terminal):
    report = tmp_path / "report"
    env = environment(PYTHONPATH=with_site(tmp_path, SETTINGS), REPORT=str(report), **extra)
    controller, out = pty.openpty() if terminal else os.pipe()
    try:
        # an option error of a program whose module reads its options: the interpreter runs, prints nothing
        # on standard output (a terminal that nobody reads holds little), and ends
        subprocess.run([str(BIN / "zentra-anomaly-job"), "--no-such-option"], stdout=out, stderr=subprocess.DEVNULL,
                       env=env, cwd=tmp_path, timeout=600)
    finally:
        os.close(out)
        os.close(controller)
    start, end, replaced = ast.literal_eval(report.read_text())
    assert replaced and end == start
    # the settings the environment asks for are there
    unbuffered = "PYTHONUNBUFFERED" in extra
    buffer, encoding, errors, line_buffering, write_through = start[:5]
    assert (buffer, line_buffering, write_through) == ("FileIO" if unbuffered else "BufferedWriter",
                                                       terminal and not unbuffered, unbuffered)
    if "PYTHONIOENCODING" in extra:
        assert (encoding, errors) == ("iso8859-1", "replace")
