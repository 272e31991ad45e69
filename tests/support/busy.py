"""Load beside a test: processes that spin on the processors a test names, for as long as it runs."""
import contextlib
import os
import subprocess
import sys


@contextlib.contextmanager
def busy(cpus):
    """The processors `cpus` busy meanwhile, one spinning process each."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in cpus]
    try:
        for spinner in spinners:
            os.sched_setaffinity(spinner.pid, cpus)
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
