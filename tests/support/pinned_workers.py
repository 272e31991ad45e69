"""One permitted processor for each test process: with ZENTRA_PIN_WORKERS=1 every pytest-xdist worker
pins itself to a CPU of its own (worker gwN to the N-th permitted CPU, wrapping round), and a run
without xdist workers to the first permitted CPU, before any test is collected.  A test then sees
what it sees under `taskset -c 0`: one permitted processor, so that the tests of pools skip and the
worker counts it expects are capped at one.

    ZENTRA_PIN_WORKERS=1 PYTHONPATH=build/python:build/test_modules /usr/bin/python3 -m pytest -n 6 tests

The controller of an xdist run stays unpinned (its workers would inherit its one CPU)."""
import os

ENV = "ZENTRA_PIN_WORKERS"


def enabled():
    return os.environ.get(ENV, "") not in ("", "0")


def cpu_for(worker, allowed):
    """The CPU of the xdist worker named `worker` ("gw3"), or of a run without workers (None)."""
    allowed = sorted(allowed)
    number = int(worker.lstrip("gw") or 0) if worker else 0
    return allowed[number % len(allowed)]


def pin(config):
    """Called from pytest_configure: pins this test process when ZENTRA_PIN_WORKERS is set."""
    if not enabled():
        return
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker is None and getattr(config.option, "numprocesses", None):
        return  # the controller of an xdist run: each worker pins itself
    os.sched_setaffinity(0, {cpu_for(worker, os.sched_getaffinity(0))})
