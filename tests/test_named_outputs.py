"""A named output is written into what the name stands for, not put in its place.

Every writer of a path that a caller gives writes through src/zentra/py/replace_file: a name that
is a symbolic link (or a chain of them) is written at the file it finally names and stays a link; a
name that is no regular file (a FIFO, a device, a pipe behind /proc/self/fd/N) is opened and written
where it is, so its reader gets the whole content and the FIFO stays a FIFO (a second open of it in
the same run does not wait for a reader); a regular file is replaced once the content is complete
and keeps its mode; a failed write leaves no temporary file and the earlier file as it was, and
raises the system's error for the name the caller gave, which a program reports in one line (status
1).  The writers of the table cover the three ways through: a stream through zp::write_replacing (the
anomaly job's result, Score.save, staticPCAEmbedder.save, the episode tools' tables, the embedding
cache) and the h5py writers through zp::write_replacing_path (the alert feature runner's feature file
and the feature file merger's pool); the programs among them are every program of build/bin that
writes a file whose name the user gives.

The source reading at the end holds the rule: no file of the package is written, renamed or linked
outside replace_file.cpp but the few sites listed with their reasons.
"""
import errno
import fcntl
import gzip
import io
import json
import os
import pickle
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

import embedding_search_fakes as fk
import zentra_ts_libs
from cpp_source import cpp_files, tokens
from interrupts import sigint_default
from launchers import launcher

SAMPLE = Path(zentra_ts_libs.__file__).parent / "deps" / "drell" / "time_series" / "anomaly_sample.csv"
ROWS = ("X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test")


def leftovers(*dirs):
    """The temporary files left in `dirs` (and below)."""
    return sorted(str(p) for d in dirs for p in Path(d).rglob("*") if p.name.endswith(".tmp"))


# ---- the writers --------------------------------------------------------------------------------
#
# Each writes its output to `name` (run in `cwd`, the descriptors `fds` passed on to a program) and
# returns a check of the bytes written there; a writer that fails raises WriteFailed, which tells
# whether it failed as it must (`check`).

class WriteFailed(Exception):
    """A writer's failure: a program's status and standard error, or a library function's error."""

    def __init__(self, done=None, outputs=(), error=None):
        super().__init__(done.stderr if done is not None else repr(error))
        self.done, self.outputs, self.error = done, outputs, error

    def check(self, name, errnum):
        """The failure names `name` (as the caller gave it) and the system's reason for `errnum`: a
        program's one line and status 1, without a traceback; a library function's OSError for the
        name, as open() raises it.  Neither names a temporary file."""
        reason = os.strerror(errnum)
        if self.done is not None:
            program = Path(self.done.args[len(IN_FRONT)]).name
            # the program's own check of its output, before its work: the missing directory named, or
            # the output that is a directory
            own = {errno.ENOENT: f"the directory {os.path.dirname(name)} does not exist",
                   errno.EISDIR: "it is a directory"}.get(errnum, reason)
            lines = [f"{program}: error: cannot write {what} to {name}{suffix}: {why}"
                     for what, suffix in self.outputs for why in (reason, own)]
            assert self.done.returncode == 1 and self.done.stderr.endswith("\n"), self.done.stderr[-3000:]
            assert self.done.stderr[:-1] in lines, (self.done.stderr[-3000:], lines)
            return
        if self.error is None:  # a writer that reports a failure by its result, having logged it
            return
        assert isinstance(self.error, OSError) and self.error.errno == errnum, repr(self.error)
        assert self.error.filename == str(name) and self.error.strerror == reason, repr(self.error)
        assert ".tmp" not in str(self.error)


# The command in front of a program's (a test's fixture sets it: the mount of a full file system).
IN_FRONT = []


def run(program, args, cwd, fds, outputs, **env):
    """The program run to its end (a time-out of 300 s as a safety net: a program that waits for a
    reader that has gone fails the test); `outputs` are (what, suffix) of the outputs it names in its
    messages: "the result" written to the name, "the dictionary file" to the name and ".dicts.json"."""
    done = subprocess.run([*IN_FRONT, str(launcher(program)), *args], cwd=cwd, capture_output=True, text=True,
                          pass_fds=fds, timeout=300,
                          env=dict(os.environ, TMPDIR=str(cwd / "tmpdir"), PYTHONWARNINGS="ignore", **env))
    if done.returncode != 0:
        raise WriteFailed(done, outputs)


def library_call(call):
    """`call()` in a thread that is given 300 s to end (a safety net: a write that waits for a reader
    that has gone fails the test); its OSError is the writer's failure."""
    ended = {}

    def target():
        try:
            ended["result"] = call()
        except OSError as e:
            ended["error"] = e
        except BaseException as e:  # raised again in the test's thread
            ended["other"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(300)
    assert not thread.is_alive(), "the write still waits"
    if "other" in ended:
        raise ended["other"]
    if "error" in ended:
        raise WriteFailed(error=ended["error"])
    return ended["result"]


def anomaly_job(name, cwd, fds):
    run("zentra-anomaly-job", ["-df", str(SAMPLE), "-al", "WINDOWAD", "-em", "BATCH", "-pt", "BATCH", "-lb", "24",
                               "-output_df", str(name)], cwd, fds, [("the result", "")])
    return lambda data: "result" in json.loads(data)


def score_save(name, cwd, fds):
    from zentra_ts_libs.utils.score import Score
    # incompressible, so that the stream is larger than what a FIFO holds unread
    stored = {"weights": [1.5, 2.5], "name": "pipe", "noise": np.random.default_rng(0).bytes(20000)}
    if library_call(lambda: Score.save(stored, str(name))) is not True:
        raise WriteFailed()  # Score.save logs the failure and returns False
    return lambda data: pickle.loads(gzip.decompress(data)) == stored


def pca_save(name, cwd, fds):
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters import staticPCAEmbedder
    X = np.random.default_rng(1).normal(size=(200, 40))
    e = staticPCAEmbedder(40, 20, verbose=False)
    e.fit(X)
    library_call(lambda: e.save(str(name)))

    def check(data):
        state = pickle.loads(data)
        return state["proj_dim"] == 20 and np.allclose(state["pcaobj"].transform(X), e.pcaobj.transform(X))
    return check


def save_csv(name, cwd, fds):
    """The episode feature tools' intermediate mode: the joined table of three pieces written to the
    name after each piece (a FIFO's reader gets the three tables one after the other)."""
    import pandas as pd
    from zentra_ts_libs.deps.drell.utils import episode_feature_tools as tools

    class Extractor:
        intermediate_feature_extraction = True
        fc_params = {"a": None, "b": None, "c": None}
        result_file_name = str(name)
        time_file_name = str(cwd / "times.csv")

    def step(self, X, fc_params=None):
        # each table larger than what a file system that fills during the write has free
        (piece, _), = fc_params.items()
        return pd.DataFrame({piece: np.arange(2000) / 7.0})

    joined = library_call(lambda: tools.split_params_and_execute(step)(Extractor(), None, fc_params=None))
    tables = [joined.iloc[:, :n].to_csv().encode() for n in (1, 2, 3)]
    return lambda data: data in (tables[2], b"".join(tables))


def alert_run(cwd, out):
    """The alert feature runner's arguments for 40 alerts a minute apart, written into `cwd`."""
    alerts = [{"id": f"a{i}", "service": ["svc"], "event": f"ev{i % 3}", "severity": "major", "region": "r",
               "datacenter": "dal10", "resource": f"net.sw{i % 3}", "text": f"port {i} down",
               "updateTime": {"epoch_time": 60.0 * i}} for i in range(40)]
    (cwd / "alerts.json").write_text(json.dumps(alerts))
    (cwd / "alerts.fof").write_text("alerts.json\n")
    return ["-i", "alerts.fof", "-o", str(out), "-t", "60", "-win", "3", "-v", "v2", "-tfield", "updateTime", "-s",
            "-r", "0.2,0.2"]


def alert_features(name, cwd, fds):
    run("zentra-alert-features", alert_run(cwd, name), cwd, fds,
        [("the dictionary file", ".dicts.json"), ("the feature file", "")])

    def check(data):
        with h5py.File(io.BytesIO(data), "r") as f:
            return f["X_train"].shape[1] == 3 and "testset_info" in f
    return check


def feature_file(path, rows=2, drop=(), scalar=False):
    with h5py.File(path, "w") as f:
        for key in ROWS:
            if key not in drop:
                f.create_dataset(key, data=7 if scalar else np.arange(rows * 6).reshape(rows, 2, 3))


def feature_file_merge(name, cwd, fds):
    feature_file(cwd / "a.h5", rows=2)
    feature_file(cwd / "b.h5", rows=3)
    (cwd / "inputs.fof").write_text("a.h5\nb.h5\n")
    run("zentra-feature-file-merge", ["-i", "inputs.fof", "-o", str(name)], cwd, fds, [("the pool", "")])

    def check(data):
        with h5py.File(io.BytesIO(data), "r") as f:
            return f["X_train"].shape == (5, 2, 3) and f["X_train"].maxshape == (None, 2, 3)
    return check


def embedding_cache(name, cwd, fds):
    alerts = fk.make_alerts([100.0 * i for i in range(1, 201)], dcs=["east", "west"] * 100)
    alertfn = fk.write_alerts(cwd, alerts)
    (cwd / "config.json").write_text(json.dumps(fk.WINDOWED_CONFIG))
    run("zentra-embedding-cache", ["-i", alertfn, "-o", str(name), "-config", "config.json", "-filters",
                                   "datacenter:east, datacenter:west", "-s"], cwd, fds, [("the cache file", "")],
        PYTHONPATH=str(fk.fakes_dir(cwd)))

    def check(data):
        cache = pickle.loads(data)
        return list(cache["emb_db"]) == ["{'datacenter': 'east'}", "{'datacenter': 'west'}"]
    return check


WRITERS = {"anomaly-job": anomaly_job, "score-save": score_save, "pca-save": pca_save, "save-csv": save_csv,
           "alert-features": alert_features, "feature-file-merge": feature_file_merge,
           "embedding-cache": embedding_cache}

# The programs of build/bin among the writers, and those that write no file whose name the user
# gives (or write theirs into a directory that the user names, where none of the kinds of name below
# applies), each with what it writes.
PROGRAM_WRITERS = {"zentra-anomaly-job": "anomaly-job", "zentra-alert-features": "alert-features",
                   "zentra-feature-file-merge": "feature-file-merge", "zentra-embedding-cache": "embedding-cache"}
NO_NAMED_FILE = {
    "zentra-anomaly-summary": "prints a summary of a result file on standard output",
    "zentra-forecast-demo": "prints a demonstration on standard output",
    "zentra-incident-summary": "prints a summary of a results directory on standard output",
    "zentra-embedder-packaging": "fills the package directory that it makes (or finds empty) with the model's files",
    "zentra-incident-runner": "writes one results file per task into the output directory",
}


def test_every_program_that_writes_a_named_file_is_a_writer_of_the_tables():
    programs = {p.name for p in launcher("zentra-anomaly-job").parent.iterdir()}
    assert programs == set(PROGRAM_WRITERS) | set(NO_NAMED_FILE)
    assert set(PROGRAM_WRITERS.values()) <= set(WRITERS)


# ---- the kinds of name --------------------------------------------------------------------------
#
# Each makes the name in `tmp` and gives (name, fds, written): `written()` returns the bytes that
# reached what the name stands for, after checking that the name is still what it was.

class Reader(threading.Thread):
    """Reads the descriptor `fd` to its end; `finish()` closes `writer` (the test's own write end, so
    that the end comes once the writers under test are done too) and returns what was read."""

    def __init__(self, fd, writer):
        super().__init__(daemon=True)
        self.fd, self.writer, self.data = fd, writer, None
        self.start()

    def run(self):
        with os.fdopen(self.fd, "rb") as f:
            self.data = f.read()

    def finish(self):
        os.close(self.writer)
        self.join()
        return self.data


def dangling_link(tmp):
    """A link to a file that is not there yet, in another directory."""
    (tmp / "tgt").mkdir()
    (tmp / "out").mkdir()
    name = tmp / "out" / "link"
    name.symlink_to("../tgt/real")

    def written():
        assert os.readlink(name) == "../tgt/real"
        return (tmp / "tgt" / "real").read_bytes()
    return name, (), written


def link_to_a_link(tmp):
    """A link to a link (in another directory) to a regular file of an earlier write."""
    for d in ("a", "b", "tgt"):
        (tmp / d).mkdir()
    (tmp / "tgt" / "real").write_bytes(b"earlier")
    (tmp / "b" / "link1").symlink_to("../tgt/real")
    name = tmp / "a" / "link2"
    name.symlink_to("../b/link1")

    def written():
        assert os.readlink(name) == "../b/link1" and os.readlink(tmp / "b" / "link1") == "../tgt/real"
        return (tmp / "tgt" / "real").read_bytes()
    return name, (), written


def fifo(tmp):
    """A FIFO whose reader reads it to its end."""
    name = tmp / "fifo"
    os.mkfifo(name)
    # a write end of the test's own (O_RDWR never waits) holds the reader's end back until the writer
    # under test is done, and a writer that never comes leaves the reader at its end all the same
    writer = os.open(name, os.O_RDWR)
    reader = Reader(os.open(name, os.O_RDONLY), writer)

    def written():
        data = reader.finish()
        assert stat.S_ISFIFO(os.lstat(name).st_mode)
        return data
    return name, (), written


def open_pipe(tmp):
    """A link to /proc/self/fd/N, the write end of a pipe that the writer has open: a link that the system
    resolves by itself, to a pipe."""
    r, w = os.pipe()
    reader = Reader(r, w)
    name = tmp / "pipe-link"
    name.symlink_to(f"/proc/self/fd/{w}")

    def written():
        data = reader.finish()
        assert os.readlink(name) == f"/proc/self/fd/{w}"
        return data
    return name, (w,), written


def open_file(tmp):
    """A link to /proc/self/fd/N, a regular file that the writer has open (/dev/stdout redirected to a
    file): written in place, so that the open descriptor and the name keep one file."""
    name = tmp / "fd-link"
    held = tmp / "held"
    fd = os.open(held, os.O_RDWR | os.O_CREAT, 0o600)
    inode = os.fstat(fd).st_ino
    name.symlink_to(f"/proc/self/fd/{fd}")

    def written():
        os.close(fd)
        assert os.stat(held).st_ino == inode and os.readlink(name) == f"/proc/self/fd/{fd}"
        return held.read_bytes()
    return name, (fd,), written


def mode_0640(tmp):
    """A regular file of mode 0640 (a new file would get 0644 or 0600 of the umask)."""
    name = tmp / "out"
    name.write_bytes(b"earlier")
    os.chmod(name, 0o640)

    def written():
        assert stat.S_IMODE(os.lstat(name).st_mode) == 0o640 and stat.S_ISREG(os.lstat(name).st_mode)
        return name.read_bytes()
    return name, (), written


KINDS = {"dangling-link": dangling_link, "link-to-a-link": link_to_a_link, "fifo": fifo, "proc-fd-pipe": open_pipe,
         "proc-fd-file": open_file, "regular-0640": mode_0640}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_named_output_is_written_into_what_the_name_stands_for(tmp_path, writer, kind):
    work = tmp_path / "work"
    (work / "tmpdir").mkdir(parents=True)
    name, fds, written = KINDS[kind](tmp_path)
    try:
        check = WRITERS[writer](name, work, fds)
    finally:
        data = written()
    assert data and check(data)
    assert leftovers(tmp_path) == [] and os.listdir(work / "tmpdir") == []


# ---- names that cannot be written ---------------------------------------------------------------
#
# Each makes the name in `tmp` and gives (name, errno, after): the error number of the failure that
# the write must end with, and `after()`, which checks that the name is still what it was.

def reader_gone(tmp):
    """A FIFO whose reader goes after 50 bytes.  The FIFO holds one page unread, so that a writer of
    more than a page and 50 bytes is still writing when the reader goes, and finds it gone."""
    name = tmp / "fifo"
    os.mkfifo(name)
    # a read and write end of the test's own, so that neither the reader's open nor the writer's waits;
    # the reader closes it with its own end, and then the FIFO has no reader
    holder = os.open(name, os.O_RDWR)
    fcntl.fcntl(holder, fcntl.F_SETPIPE_SZ, 4096)
    reader = os.open(name, os.O_RDONLY)
    got, closed = [], threading.Lock()

    def close_holder():
        with closed:
            if got and got[-1] is None:
                return
            os.close(holder)
            got.append(None)

    def read_50():
        data = b""
        while len(data) < 50:
            chunk = os.read(reader, 50 - len(data))
            if not chunk:
                break
            data += chunk
        os.close(reader)
        got.insert(0, data)
        close_holder()

    thread = threading.Thread(target=read_50, daemon=True)
    thread.start()

    def after():
        close_holder()  # a writer that never wrote: the reader meets the FIFO's end
        thread.join(300)
        assert not thread.is_alive() and stat.S_ISFIFO(os.lstat(name).st_mode)
        assert len(got[0]) == 50, got
    return name, errno.EPIPE, after


def missing_directory(tmp):
    name = tmp / "nodir" / "x"

    def after():
        assert not (tmp / "nodir").exists()
    return name, errno.ENOENT, after


def directory(tmp):
    name = tmp / "dir"
    name.mkdir()
    (name / "inside").write_bytes(b"earlier")

    def after():
        assert os.listdir(name) == ["inside"] and (name / "inside").read_bytes() == b"earlier"
    return name, errno.EISDIR, after


def link_into_a_missing_directory(tmp):
    name = tmp / "out"
    name.symlink_to("nodir/real")

    def after():
        assert os.readlink(name) == "nodir/real" and not (tmp / "nodir").exists()
    return name, errno.ENOENT, after


def link_loop(tmp):
    name = tmp / "loop"
    name.symlink_to("loop2")
    (tmp / "loop2").symlink_to("loop")

    def after():
        assert os.readlink(name) == "loop2" and os.readlink(tmp / "loop2") == "loop"
    return name, errno.ELOOP, after


def full_device(tmp):
    """A character device that takes no byte (the system's /dev/full), made in `tmp`."""
    name = tmp / "full"
    try:
        os.mknod(name, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    except PermissionError:
        pytest.skip("no permission to make a device")

    def after():
        found = os.lstat(name)
        assert stat.S_ISCHR(found.st_mode) and found.st_rdev == os.makedev(1, 7)
    return name, errno.ENOSPC, after


FAILING = {"FIFO whose reader goes after 50 bytes": reader_gone, "missing directory": missing_directory,
           "directory": directory,
           "link into a missing directory": link_into_a_missing_directory, "link loop": link_loop,
           "full device": full_device}


@pytest.mark.parametrize("kind", list(FAILING))
@pytest.mark.parametrize("writer", list(WRITERS))
def test_a_write_that_fails_ends_with_the_error_of_the_name_given(tmp_path, writer, kind):
    """A program ends by itself with one line that names the name and the system's reason, status 1; a
    library function raises open()'s error (or the write's) for the name.  Nothing is written a second
    time (a second open of the FIFO would wait for ever: no reader comes)."""
    work = tmp_path / "work"
    (work / "tmpdir").mkdir(parents=True)
    name, errnum, after = FAILING[kind](tmp_path)
    # the alert feature runner's dictionary file of an earlier run, which belongs to the earlier
    # feature file: the run leaves it as it was (the other writers leave it alone)
    dictionaries = Path(f"{name}.dicts.json")
    if dictionaries.parent.is_dir():
        dictionaries.write_bytes(b"earlier dictionaries")
    try:
        with pytest.raises(WriteFailed) as failed:
            WRITERS[writer](name, work, ())
    finally:
        after()
    failed.value.check(name, errnum)
    assert leftovers(tmp_path) == [] and os.listdir(work / "tmpdir") == []
    assert not dictionaries.parent.is_dir() or dictionaries.read_bytes() == b"earlier dictionaries"


# A small file system of the program's own (tmpfs, mounted in a mount namespace that only the program's
# run sees) at $DISK: it gets the files of $DISK.seed, is filled up to its last byte and then given
# $FREE bytes back (whole pages), and what it holds once the program has ended is copied to $DISK.after.
FULL_FILE_SYSTEM = """
mount -t tmpfs -o size=256k tmpfs "$DISK" || exit 99
cp -a "$DISK.seed/." "$DISK/" && { head -c 16M /dev/zero > "$DISK/.fill" 2>/dev/null; true; } &&
truncate -s "-${FREE:-0}" "$DISK/.fill" || exit 97
"$@"
status=$?
rm -f "$DISK/.fill" && mkdir "$DISK.after" && cp -a "$DISK/." "$DISK.after/" && exit $status
exit 98
"""


# What the file system has free when a program starts: nothing, so that its first write fails; or two
# pages, more than an empty output takes (an empty file, an HDF5 file's first block, the alert feature
# runner's dictionary file) and less than any whole output of the table, so that the file system fills
# in the middle of the write (of the HDF5 writers, in their library's flush of a dataset or file).
FREE_SPACE = {"a full file system": 0, "a file system that fills during the write": 8192}
EARLIER = {"out": b"earlier", "out.dicts.json": b"earlier dictionaries"}


@pytest.fixture(params=list(FREE_SPACE))
def full_file_system(tmp_path, monkeypatch, request):
    """The directory on a small file system with FREE_SPACE[param] bytes free, which holds the files of
    an earlier run (EARLIER: the file "out" and the dictionary file that the alert feature runner writes
    beside it); the programs run in front of it (IN_FRONT) while the test runs.  Skipped where no mount
    namespace can be made."""
    disk = tmp_path / "disk"
    disk.mkdir()
    (tmp_path / "disk.seed").mkdir()
    for file, data in EARLIER.items():
        (tmp_path / "disk.seed" / file).write_bytes(data)
    front = ["unshare", "-m"] + (["-r"] if os.geteuid() != 0 else []) + ["sh", "-c", FULL_FILE_SYSTEM, "sh"]
    monkeypatch.setenv("DISK", str(disk))
    monkeypatch.setenv("FREE", str(FREE_SPACE[request.param]))
    try:
        probe = subprocess.run(front + ["true"], capture_output=True, timeout=60)
    except FileNotFoundError:
        probe = None
    if probe is None or probe.returncode != 0:
        pytest.skip("no mount namespace with a file system of its own can be made here")
    shutil.rmtree(tmp_path / "disk.after")
    IN_FRONT[:] = front
    yield disk
    IN_FRONT[:] = []


def sru_models(name, cwd, fds):
    """SRU.save_models into the directory `name`: a torch archive per node (model_a.pickle, then
    model_b.pickle), each saved by torch.save under its file's name in a temporary directory first, and
    larger than what a file system that fills during the write has free."""
    import pandas as pd
    import torch
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU
    columns = pd.MultiIndex.from_product([["a", "b"], ["x", "y"]])
    frame = pd.DataFrame(np.random.default_rng(0).standard_normal((60, 4)), columns=columns)
    torch.manual_seed(0)
    model = SRU(2, 2, dim_stats=24, batch_size=20, block_size=10, max_iters=2).fit(frame)
    library_call(lambda: model.save_models(str(name)))


def raising_after_a_lost_write(name, cwd, fds):
    """zp::write_replacing_path with a writer that writes more than the file system has free through
    the file object (which does not tell it that the bytes are lost) and then raises an error of its
    own, as a library does that reads back what it wrote."""
    import replace_file_probe as probe

    def write(tmp):
        assert tmp.write(bytes(64 * 1024)) == 64 * 1024
        raise ValueError("the library's own error, after its write")
    library_call(lambda: probe.write_replacing_path(str(name), write))


# library writers that in_front runs, outside the tables
IN_FRONT_ONLY = {"sru-models": sru_models, "raising-after-a-lost-write": raising_after_a_lost_write}


def in_front(writer, name, cwd, **env):
    """The library writer `writer` run in a process of its own behind IN_FRONT (so in the mount
    namespace of the test's file system), by this file's main; its failure raised here as WriteFailed."""
    done = subprocess.run([*IN_FRONT, sys.executable, __file__, writer, str(name), str(cwd)], cwd=cwd,
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONWARNINGS="ignore", **env))
    assert done.returncode == 0 and done.stdout, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    if result == "failed":
        raise WriteFailed()
    if result is not None:
        raise WriteFailed(error=OSError(*result))


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_full_file_system_ends_a_write_with_its_error_and_keeps_the_earlier_file(tmp_path, full_file_system,
                                                                                  writer):
    """A program's one line and status 1 (a crash after it fails the check of the status), a library
    function's OSError for the name, and the earlier files as they were: no part of the output, no
    temporary file, and a dictionary file that still belongs to the earlier feature file."""
    work = tmp_path / "work"
    (work / "tmpdir").mkdir(parents=True)
    name = full_file_system / "out"
    with pytest.raises(WriteFailed) as failed:
        if writer in PROGRAM_WRITERS.values():
            WRITERS[writer](name, work, ())
        else:
            in_front(writer, name, work)
    failed.value.check(name, errno.ENOSPC)
    after = tmp_path / "disk.after"
    assert {p.name: p.read_bytes() for p in after.iterdir()} == EARLIER
    assert os.listdir(work / "tmpdir") == []


def test_a_lost_write_is_the_error_of_a_path_writer_that_fails_after_it(tmp_path, full_file_system):
    """The file system's error for the name, not the error that the writer raised after the write."""
    work = tmp_path / "work"
    work.mkdir()
    name = full_file_system / "out"
    with pytest.raises(WriteFailed) as failed:
        in_front("raising-after-a-lost-write", name, work)
    failed.value.check(name, errno.ENOSPC)
    assert {p.name: p.read_bytes() for p in (tmp_path / "disk.after").iterdir()} == EARLIER


def test_a_path_writer_that_keeps_its_file_open_never_puts_it_in_place(tmp_path):
    """A library that still holds the file object when its writer returns (an HDF5 file left open,
    whose last writes are still to come) is an error, and the earlier file stays; the file's later
    writes, at its close, go nowhere."""
    import replace_file_probe as probe
    name = tmp_path / "out.h5"
    name.write_bytes(b"earlier")
    kept = []

    def write(tmp):
        f = h5py.File(tmp, "w")
        f["x"] = np.arange(3)
        kept.append(f)

    with pytest.raises(RuntimeError, match=f"^the writer of {re.escape(str(name))} returned with its file still open"):
        probe.write_replacing_path(str(name), write)
    assert name.read_bytes() == b"earlier" and leftovers(tmp_path) == []
    kept.pop().close()
    assert name.read_bytes() == b"earlier" and os.listdir(tmp_path) == ["out.h5"]


@pytest.mark.parametrize("full_file_system", ["a file system that fills during the write"], indirect=True)
def test_a_torch_archive_that_fills_its_temporary_directory_never_becomes_a_model_file(tmp_path, full_file_system):
    """torch.save, by the model file's name into a temporary directory on the filling file system
    ($TMPDIR; a full one is passed over by tempfile), loses a failed write of its stream's last bytes
    without an error, or raises one and ends the process once its writer is released: the save ends
    with the file system's error for the archive instead, the process lives on to report it, and the
    earlier model file stays."""
    work = tmp_path / "work"
    (work / "models").mkdir(parents=True)
    (work / "models" / "model_a.pickle").write_bytes(b"earlier")
    with pytest.raises(WriteFailed) as failed:
        in_front("sru-models", work / "models", work, TMPDIR=str(full_file_system))
    error = failed.value.error
    assert error.errno == errno.ENOSPC and error.filename.startswith(f"{full_file_system}/"), repr(error)
    assert os.listdir(work / "models") == ["model_a.pickle"]
    assert (work / "models" / "model_a.pickle").read_bytes() == b"earlier"
    after = tmp_path / "disk.after"
    assert {p.name: p.read_bytes() for p in after.iterdir()} == EARLIER


def test_a_fifo_written_again_once_its_reader_has_gone_fails_at_once(tmp_path):
    """The episode tools write the joined table after each piece: the reader of the FIFO reads the first
    to its end and goes (as `cat fifo > got` does), before the second piece is computed (a hook of the
    step waits for it).  The second open does not wait for a reader that will not come: it fails, naming
    the FIFO, and the reader got the first table whole."""
    import pandas as pd
    from zentra_ts_libs.deps.drell.utils import episode_feature_tools as tools
    name = tmp_path / "fifo"
    os.mkfifo(name)
    got, gone = [], threading.Event()

    def read_to_the_end():
        with open(name, "rb") as f:  # waits for the writer's first open, as the writer's waits for it
            got.append(f.read())
        gone.set()

    reader = threading.Thread(target=read_to_the_end, daemon=True)
    reader.start()

    class Extractor:
        intermediate_feature_extraction = True
        fc_params = {"a": None, "b": None}
        result_file_name = str(name)
        time_file_name = str(tmp_path / "times.csv")

    def step(self, X, fc_params=None):
        (piece, _), = fc_params.items()
        if piece == "b":
            assert gone.wait(300)
        return pd.DataFrame({piece: [1.5, 2.5]})

    with pytest.raises(WriteFailed) as failed:
        library_call(lambda: tools.split_params_and_execute(step)(Extractor(), None, fc_params=None))
    reader.join(300)
    error = failed.value.error
    assert (error.errno, error.filename) == (errno.ENXIO, str(name)), repr(error)
    assert got == [pd.DataFrame({"a": [1.5, 2.5]}).to_csv().encode()]


def test_an_error_of_another_file_in_a_writer_goes_on_as_it_is(tmp_path):
    """Only the output's errors name the caller's name: an error that names another file (one that the
    content's making reads) reaches the caller as it was raised, and nothing is left."""
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters import staticPCAEmbedder

    class Elsewhere:
        def __reduce__(self):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), "elsewhere.txt")

    e = staticPCAEmbedder(4, 2, verbose=False)
    e.fit(np.random.default_rng(2).normal(size=(20, 4)))
    e.pcaobj = Elsewhere()
    with pytest.raises(FileNotFoundError) as failed:
        e.save(str(tmp_path / "x.pkl"))
    assert failed.value.filename == "elsewhere.txt" and os.listdir(tmp_path) == []


def test_a_failed_pool_sends_nothing_into_a_fifo_and_leaves_no_temporary_file(tmp_path):
    # the HDF5 pool is made in a temporary file first: an input without row datasets ends the merge
    # before anything reaches the FIFO
    feature_file(tmp_path / "a.h5", drop=("X_train",))
    (tmp_path / "inputs.fof").write_text("a.h5\n")
    (tmp_path / "tmpdir").mkdir()
    name, _, written = fifo(tmp_path)
    try:
        done = subprocess.run([str(launcher("zentra-feature-file-merge")), "-i", "inputs.fof", "-o", str(name)],
                              cwd=tmp_path, capture_output=True, text=True, timeout=600,
                              env=dict(os.environ, TMPDIR=str(tmp_path / "tmpdir")))
    finally:
        data = written()
    assert done.returncode == 1 and "no pool written" in done.stderr, done.stderr
    assert data == b"" and os.listdir(tmp_path / "tmpdir") == [] and leftovers(tmp_path) == []


def test_an_interrupted_feature_run_puts_back_the_file_behind_a_linked_dictionary_name(tmp_path):
    """The run's undo step takes back the dictionary file it replaced: the file its link names, the link
    kept.  The feature file is a FIFO without a reader, so the run waits in its open, after the
    dictionary file is written, until the signal comes."""
    args = alert_run(tmp_path, "features.h5")
    (tmp_path / "tmpdir").mkdir()
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / "dicts.json").write_text("{}")
    os.chmod(tmp_path / "store" / "dicts.json", 0o640)
    earlier = os.stat(tmp_path / "store" / "dicts.json")
    os.mkfifo(tmp_path / "features.h5")
    (tmp_path / "features.h5.dicts.json").symlink_to("store/dicts.json")
    child = subprocess.Popen([str(launcher("zentra-alert-features")), *args], cwd=tmp_path, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default,
                             env=dict(os.environ, TMPDIR=str(tmp_path / "tmpdir"), PYTHONWARNINGS="ignore"))
    try:
        # the run opens the FIFO only once the feature file is complete, its dictionary file written
        while child.poll() is None and Path(f"/proc/{child.pid}/wchan").read_text().strip() != "wait_for_partner":
            time.sleep(0.005)
        assert child.poll() is None, child.communicate()[1][-3000:]
        assert os.stat(tmp_path / "store" / "dicts.json").st_ino != earlier.st_ino  # the new file is there
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 130, err[-3000:]
    assert os.readlink(tmp_path / "features.h5.dicts.json") == "store/dicts.json"
    back = os.stat(tmp_path / "store" / "dicts.json")
    assert (back.st_ino, stat.S_IMODE(back.st_mode)) == (earlier.st_ino, 0o640)
    assert (tmp_path / "store" / "dicts.json").read_text() == "{}"
    assert stat.S_ISFIFO(os.lstat(tmp_path / "features.h5").st_mode)
    assert os.listdir(tmp_path / "tmpdir") == [] and leftovers(tmp_path) == []


# ---- every write goes through replace_file ------------------------------------------------------
#
# The calls that write a file at a path, read from the C++ sources of src/ (src/zentra/py/replace_file.cpp,
# which holds the rule, apart):
# - Python's file openers (open, io.open, gzip.open, os.open, h5py.File, ZipFile, GzipFile, ...) with a
#   mode (or flags) that writes, or a mode that is no literal;
# - os.replace / os.rename / os.renames / os.link / os.symlink, and shutil's copy, copy2, copyfile,
#   copytree and move;
# - the writers of a path: a frame's to_csv / to_json / to_pickle / ... with a path, np.save, torch.save,
#   a model's save, joblib's dump, a zip's extract, pathlib's write_text / write_bytes (pickle's and
#   json's dump write only to the file object they get, whose opening is what counts);
# - C++'s own: std::ofstream / std::fstream, fopen with a writing mode, ::open with writing flags,
#   ::rename, ::link, ::symlink.
# A call in a callback of zp::write_replacing or zp::write_replacing_path that hands on what the callback
# got (its file object, its temporary path) writes through replace_file.
SRC = Path(__file__).resolve().parents[1] / "src"
RULE = "zentra/py/replace_file.cpp"

MODE_ARG = {"open": 1, "File": 1, "ZipFile": 1, "GzipFile": 1, "TarFile": 1, "BZ2File": 1, "LZMAFile": 1}
OS_WRITES = {"replace", "rename", "renames", "link", "symlink"}
SHUTIL_WRITES = {"copy", "copy2", "copyfile", "copytree", "move"}
PATH_WRITERS = {"to_csv", "to_json", "to_excel", "to_pickle", "to_parquet", "to_hdf", "to_feather", "to_stata",
                "to_html", "to_latex", "to_markdown", "to_xml", "save", "savez", "savez_compressed", "savetxt",
                "tofile", "savefig", "dump", "extract", "extractall", "write_text", "write_bytes"}
HANDLE_DUMPERS = {"pickle", "json", "marshal"}
WRITING_FLAGS = {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"}


def module_of(name):
    """The module a receiver stands for: kOs -> os, kShutil -> shutil, os -> os."""
    return name[1].lower() + name[2:] if re.fullmatch(r"k[A-Z]\w*", name) else name


def call_args(toks, i):
    """The arguments of the call whose "(" is toks[i], each a list of tokens, and the index after ")"."""
    args, current, depth = [], [], 0
    for j in range(i + 1, len(toks)):
        t = toks[j]
        if t.kind == "punct" and t.value in "([{":
            depth += 1
        elif t.kind == "punct" and t.value in ")]}":
            if depth == 0:
                if current:
                    args.append(current)
                return args, j + 1
            depth -= 1
        elif t.kind == "punct" and t.value == "," and depth == 0:
            args.append(current)
            current = []
            continue
        current.append(t)
    return args, len(toks)


def keyword(arg):
    """(name, value tokens) of a py::arg("name") = value argument, else (None, arg)."""
    if len(arg) > 5 and arg[0].value == "py" and arg[2].value == "arg" and arg[4].kind == "str":
        return arg[4].value, arg[7:]
    return None, arg


def receiver(toks, dot):
    """The module or object name before toks[dot] ("." of `x.attr`): x, x() or ("x")."""
    k = dot - 1
    if k >= 0 and toks[k].kind == "ident":
        return module_of(toks[k].value)
    if k >= 2 and toks[k].value == ")" and toks[k - 1].kind == "str" and toks[k - 2].value == "(":
        return toks[k - 1].value
    if k >= 2 and toks[k].value == ")" and toks[k - 1].value == "(" and toks[k - 2].kind == "ident":
        return module_of(toks[k - 2].value)
    return None


def writes(name, module, args, handed):
    """True when the call `module`.`name`(args) writes a file at a path; `handed` are the names of what
    a callback of replace_file got (its file object or its temporary path), which the call may hand on."""
    if any(len(v) == 1 and v[0].kind == "ident" and v[0].value in handed for v in (keyword(a)[1] for a in args)):
        return False  # through the writer of replace_file
    positional = [a for a in args if keyword(a)[0] is None]
    if name == "open" and module == "os":
        return any(t.value in WRITING_FLAGS for a in args for t in a)
    if name in MODE_ARG:
        mode = next((keyword(a)[1] for a in args if keyword(a)[0] == "mode"), None)
        if mode is None and len(positional) > MODE_ARG[name]:
            mode = positional[MODE_ARG[name]]
        if mode is None:
            return False  # read, the default
        return not (len(mode) == 1 and mode[0].kind == "str") or bool(set(mode[0].value) & set("wax+"))
    if name in OS_WRITES:
        return module == "os"
    if name in SHUTIL_WRITES:
        return module == "shutil"
    if name == "dump":
        return module not in HANDLE_DUMPERS and len(positional) >= 2
    return name in PATH_WRITERS and len(positional) >= 1


def file_writes(text):
    """(line, source line) of every call in C++ source `text` that writes a file at a path."""
    toks = tokens(text)
    lines = text.splitlines()
    lazy = {}  # zp::LazyAttr kName{"module", "name"}
    for i in range(len(toks) - 6):
        if toks[i].value == "LazyAttr" and toks[i + 2].value == "{" and toks[i + 3].kind == "str" \
                and toks[i + 5].kind == "str":
            lazy[toks[i + 1].value] = (toks[i + 3].value, toks[i + 5].value)
    # the callbacks of zp::write_replacing(path, [&](py::handle raw) {...}) and write_replacing_path:
    # (first token, last token, the callback's parameter)
    callbacks = []
    for i, t in enumerate(toks):
        if t.value in ("write_replacing", "write_replacing_path") and i + 1 < len(toks) and toks[i + 1].value == "(":
            _, end = call_args(toks, i + 1)
            for j in range(i + 2, end):
                if toks[j].value == "handle" and toks[j + 1].kind == "ident" and toks[j + 2].value == ")":
                    callbacks.append((i, end, toks[j + 1].value))
                    break
    found = set()
    for i, t in enumerate(toks):
        call = None
        # x.attr("name")(...)
        if t.value == "attr" and i + 4 < len(toks) and toks[i + 2].kind == "str" and toks[i + 4].value == "(" \
                and toks[i - 1].value in (".", "->"):
            call = (toks[i + 2].value, receiver(toks, i - 1), i + 4)
        # kName()(...) of a LazyAttr, import_attr("module", "name")(...)
        elif t.kind == "ident" and t.value in lazy and toks[i + 1].value == "(" and toks[i + 2].value == ")" \
                and toks[i + 3].value == "(":
            module, name = lazy[t.value]
            call = (name, module, i + 3)
        elif t.value == "import_attr" and toks[i + 2].kind == "str" and toks[i + 4].kind == "str":
            args, end = call_args(toks, i + 1)
            if end < len(toks) and toks[end].value == "(":
                call = (toks[i + 4].value, toks[i + 2].value, end)
        if call:
            name, module, paren = call
            args, _ = call_args(toks, paren)
            if writes(name, module, args, {param for first, last, param in callbacks if first < i < last}):
                found.add(t.line)
            continue
        # C++'s own writers
        if t.kind != "ident":
            continue
        before = toks[i - 1].value if i else ""
        if t.value in ("ofstream", "fstream") and before == "::":
            found.add(t.line)
        elif t.value in ("fopen", "open", "rename", "link", "symlink") and before not in (".", "->") \
                and i + 1 < len(toks) and toks[i + 1].value == "(":
            args, _ = call_args(toks, i + 1)
            if t.value == "fopen":
                hit = len(args) > 1 and any(tk.kind == "str" and set(tk.value) & set("wax+") for tk in args[1])
            elif t.value == "open":  # ::open's flags, or the mode of an alias of Python's open
                hit = any(tk.value in WRITING_FLAGS for a in args for tk in a) or (
                    len(args) > 1 and len(args[1]) == 1 and args[1][0].kind == "str" and bool(set(args[1][0].value) & set("wax+")))
            else:
                hit = before == "::"
            if hit:
                found.add(t.line)
    return [(n, lines[n - 1].strip()) for n in sorted(found)]


# Writers that write a name of their own, or leave the writing to another writer, each with its reason.
ALLOWED = {
    ("zentra/py/launcher.cpp", '::open("/dev/null", O_WRONLY'):
        "the launcher points a descriptor of its own at /dev/null",
    ("zentra/engine/forecasting/model_file.cpp", "std::ofstream out(path"):
        "the engine's model file writer, which only the C++ kernel tests call (no module writes through it)",
    ("zentra_ts_libs/deps/drell/utils/pipeline_storage.cpp", 'attr("open")(path, mode)'):
        "opens the files of the call's own temporary directory (tempfile.mkdtemp): the pickles that the archive "
        "takes and the downloaded archive",
    ("zentra_ts_libs/deps/drell/utils/pipeline_storage.cpp", 'zip.attr("extract")(info, dir)'):
        "extracts into the load's own temporary directory",
    ("zentra_ts_libs/deps/drell/utils/pipeline_storage.cpp", 'network->attr("save")(model_save_path)'):
        "a Keras network's own save, which picks its format (an HDF5 file or a directory) by the name it gets",
    ("zentra_ts_libs/deps/morva/ml/causal_modeling/algorithms/sru.cpp", 'torch().attr("save")(record, path)'):
        "torch.save into the call's own temporary directory (tempfile.mkdtemp), under the model file's name, "
        "whose archive save_models copies into the model file through zp::write_replacing",
    ("zentra_ts_libs/deps/morva/ml/dl/recurrent_forecasting.cpp", 'attr("model").attr("save")(path)'):
        "the package's own network (zentra_ts_libs._nn), whose save writes through zp::write_replacing",
    ("zentra_ts_libs/deps/drell/utils/episode_feature_tools.cpp", 'result.attr("to_csv")(path)'):
        "a file object that the caller gives (or None: the frame library returns the text)",
    ("zentra_ts_libs/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/alert_features_runner.cpp",
     'kBuiltins().attr("open")(path, mode)'):
        "read_file, the reader of the runner's inputs: its callers give the modes \"r\" and \"rb\"",
    ("zentra_ts_libs/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/alert_features_runner.cpp",
     'fe.attr("save")(dicts_ofn)'):
        "the encoder's own save (alert_feature_adapter), which writes a file name through zp::write_replacing",
    ("zentra_ts_libs/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/embedder_packaging.cpp",
     'kShutil().attr("copy2")('):
        "copies into the package directory, which the packaging makes or finds empty (clear_package_dir): no "
        "name in it is the caller's before the run, and an interrupted run removes what it copied",
    ("zentra_ts_libs/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/alert_features_runner.cpp",
     'os.attr("link")(target, link)'):
        "the undo step of an interrupted run keeps the dictionary file that the save replaces "
        "(zp::replaced_file) as a link of its own beside it",
    ("zentra_ts_libs/deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/alert_features_runner.cpp",
     'attr("copy2")(target, link)'):
        "the same kept file, copied on a file system without links",
}


def source_writes():
    """Every file write of src/ outside replace_file.cpp: (relative path, line, source line)."""
    for path, rel in cpp_files(str(SRC)):
        if rel == RULE:
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for line, source in file_writes(text):
            yield rel, line, source


@pytest.mark.parametrize("source, written", [
    ('py::object f = builtins.attr("open")(path, "wb");', True),
    ('py::object f = zp::lib::builtins().attr("open")(path, "r");', False),
    ('py::object f = kBuiltins().attr("open")(path);', False),
    ('py::object f = open_it.attr("open")(path, mode);', True),           # a mode that is no literal
    ('py::object f = kGzip.attr("open")(path, py::arg("mode") = "at");', True),
    ('kH5py().attr("File")(tmp, "w-");', True),
    ('h5py.attr("File")(infn, "r");', False),
    ('os.attr("open")(tmp, os.attr("O_WRONLY") | os.attr("O_CREAT"), 0666);', True),
    ('kOs().attr("replace")(tmp, target);', True),
    ('py::module_::import("os").attr("rename")(a, b);', True),
    ('frame.attr("replace")(infinities, 0);', False),                     # a frame's replace
    ('s.attr("replace")("&", "&amp;");', False),
    ('kShutil().attr("copy2")(a, b);', True),
    ('frame.attr("copy")();', False),
    ('result.attr("to_csv")(path);', True),
    ('py::object text = result.attr("to_csv")();', False),
    ('zp::write_replacing(path, [&](py::handle raw) { result.attr("to_csv")(raw, py::arg("compression") = c); });',
     False),                                                              # write_replacing's file object
    ('result.attr("to_csv")(raw);', True),                                # a raw of its own
    ('torch().attr("save")(record, path);', True),
    ('zp::write_replacing(p, [&](py::handle raw) {\n    torch().attr("save")(record, raw);\n});', False),
    ('zp::write_replacing_path(p, [&](py::handle tmp) { h5py.attr("File")(tmp, "w"); });', False),
    ('zp::write_replacing_path(p, [&](py::handle tmp) { h5py.attr("File")(other, "w"); });', True),
    ('zp::write_replacing(p, [&](py::handle raw) { GzipFile(py::arg("fileobj") = raw, py::arg("mode") = "wb"); });',
     False),
    ('kPickle.attr("dump")(obj, f);', False),                             # onto a file object
    ('zp::import_attr("joblib", "dump")(obj, path);', True),
    ('const zp::LazyAttr kWrite{"pandas", "to_pickle"};\nvoid f() { kWrite()(frame, path); }', True),
    ('std::ofstream out(path, std::ios::binary);', True),
    ('FILE *f = fopen(path, "a");', True),
    ('FILE *f = fopen(path, "rb");', False),
    ('py::object open = kBuiltins().attr("open");\npy::object f = open(fn, "wt");', True),
    ('const int fd = ::open(path, O_RDONLY | O_CLOEXEC);', False),
    ('if (::rename(a, b) != 0) fail();', True),
    ('// os.attr("replace")(tmp, target) in a comment', False),
])
def test_the_scan_sees_the_writes_of_a_source(source, written):
    assert bool(file_writes(source)) == written, file_writes(source)


def test_every_file_write_of_the_package_goes_through_replace_file():
    found = list(source_writes())
    assert file_writes((SRC / RULE).read_text()), "the writes of replace_file itself are seen"
    unlisted = [f"{rel}:{line}: {source}" for rel, line, source in found
                if not any(rel == path and part in source for path, part in ALLOWED)]
    assert not unlisted, ("write a caller's file through zp::write_replacing or zp::write_replacing_path "
                          "(src/zentra/py/replace_file.hpp), or list the write with its reason, instead of:\n" +
                          "\n".join(unlisted))
    unused = [key for key in ALLOWED if not any(rel == key[0] and key[1] in source for rel, _, source in found)]
    assert not unused, f"allowed writes that the sources no longer make: {unused}"


if __name__ == "__main__":
    # in_front's child: one writer of the table (argv: writer, name, working directory), whose result is
    # the last line on standard output (null, "failed", or the OSError's [errno, strerror, filename])
    writer, name, cwd = sys.argv[1:]
    try:
        {**WRITERS, **IN_FRONT_ONLY}[writer](Path(name), Path(cwd), ())
        result = None
    except WriteFailed as failed:
        e = failed.error
        result = "failed" if e is None else [e.errno, e.strerror, e.filename]
    print(json.dumps(result))
