"""A busy neighbour for the benchmarks: one spinning process per processor the benchmark may use.

Each spinner is a separate interpreter (`python3 -c "while True: pass"`) pinned to one of the
processors of the calling process (os.sched_getaffinity) at nice 0, so every processor the
measured code may run on is kept busy by another process, as on a machine where other work runs.
The spinners are started on entry and killed (by their own process ids) on exit.
"""
import contextlib
import os
import subprocess
import sys
import time

HOW = ("one spinning interpreter (`while True: pass`) pinned to each processor the measured process "
       "may use, started and killed by the benchmark")


@contextlib.contextmanager
def busy_neighbour(cpus=None):
    """Keeps every processor of `cpus` (default: this process's) busy for the life of the block."""
    cpus = sorted(os.sched_getaffinity(0) if cpus is None else cpus)
    spinners = []
    try:
        for cpu in cpus:
            spinners.append(subprocess.Popen(
                [sys.executable, "-c", "while True: pass"],
                preexec_fn=lambda c=cpu: os.sched_setaffinity(0, {c}),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)  # the spinners are running
        yield len(spinners)
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()
