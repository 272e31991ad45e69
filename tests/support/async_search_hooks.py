"""An asynchronous search whose child stops at a chosen moment of its first joblib pool, so that a
test sends it a signal in that very moment however loaded the machine is; what is named after a
process in the folders where joblib and its pools leave their files (named_after, from launchers)."""
import faulthandler
import importlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

from launchers import listing, named_after
from zentra_ts_libs.deps.drell.pipeline.series_detection_pipeline import TimeSeriesAnomaly

# The moments: (module, class, method, whether the child stops before or after the method runs,
# whether a process holds the resource tracker's pipe open for the test as the child stops).
MOMENTS = {
    # joblib has made the pool's memmapping folder and not yet told its resource tracker (which it
    # starts first on the first pool)
    "folder made, tracker not told": ("joblib._memmapping_reducer", "TemporaryResourcesManager",
                                      "register_folder_finalizer", "before", False),
    # the first batch handed to the pool: its workers and semaphores are there and the tracker knows
    # them, but removes them only once every process holding its pipe is gone; the holder stands for
    # a worker that a loaded machine lets see the child's end late
    "batch handed to the workers": ("joblib.parallel", "Parallel", "_dispatch", "after", True),
}

# A process that holds the tracker's pipe (the file descriptor given to it) until it is ended, for
# at most five minutes.
_HOLDER = "import signal; signal.alarm(300); signal.pause()"


_kept = []  # the child's stack file, open for as long as the child lives


class StoppingAnomaly(TimeSeriesAnomaly):
    """TimeSeriesAnomaly whose search, in the child of an asynchronous run, stops at `moment` (one of
    MOMENTS, set with stop_at) with SIGINT's and SIGTERM's default actions: the child writes its pid and
    what is named after it by then, of what was not
    there before it started (and the pid of the holder of its tracker's pipe, or None) to the
    file `ready`, then waits for a signal.  SIGUSR1 writes the
    child's Python stacks to the file `stacks`."""

    def stop_at(self, moment, ready, stacks, before):
        # before: the listing() of the places taken before the child starts (what is named after it
        # counts only what was not there then)
        self._stop = (moment, str(ready), str(stacks), before)

    def _call_drell_single_node_search(self, *args, **kwargs):
        moment, ready, stacks, before = self._stop
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
        _kept.append(open(stacks, "w"))
        faulthandler.register(signal.SIGUSR1, file=_kept[-1], all_threads=True)
        module, cls, method, when, hold = MOMENTS[moment]
        owner = getattr(importlib.import_module(module), cls)
        original = getattr(owner, method)

        def stop():
            pid = os.getpid()
            holder = None
            if hold:
                from joblib.externals.loky.backend import resource_tracker
                fd = resource_tracker.getfd()
                holder = subprocess.Popen([sys.executable, "-c", _HOLDER], pass_fds=[fd]).pid
            with open(ready + ".part", "w") as f:
                json.dump({"pid": pid, "made": named_after(pid, before), "holder": holder}, f)
            os.rename(ready + ".part", ready)  # whole or not at all
            threading.Event().wait()  # until the signal ends the process

        def stopping(*a, **kw):
            if when == "before":
                stop()
            result = original(*a, **kw)
            stop()
            return result

        setattr(owner, method, stopping)
        return super()._call_drell_single_node_search(*args, **kwargs)


def end_holder(ready):
    """Ends the holder of the tracker's pipe that the child named in the file `ready`, if any and
    while it is still that process."""
    try:
        with open(ready) as f:
            holder = json.load(f)["holder"]
        with open(f"/proc/{holder}/cmdline", "rb") as f:
            if _HOLDER.encode() in f.read():
                os.kill(holder, signal.SIGKILL)
    except (OSError, TypeError):
        pass  # no file, no holder, or the holder gone


def where_it_waits(pid, stacks):
    """The state and native stacks of every thread of process `pid` and its Python stacks (written to
    the file `stacks` on SIGUSR1): for a test that timed out waiting for it."""
    from interrupts import native_stacks
    shown = native_stacks(pid)
    try:
        os.kill(pid, signal.SIGUSR1)
    except ProcessLookupError:
        return shown + "the process is gone\n"
    time.sleep(1.0)
    try:
        with open(stacks) as f:
            return shown + f.read()[-12000:]
    except OSError:
        return shown + "no Python stacks were written\n"
