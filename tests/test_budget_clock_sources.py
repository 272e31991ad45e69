"""Every time budget and deadline of the package reads the one budget clock.

zentra::parallel::budget_clock() (src/zentra/parallel/budget_clock.hpp) is the clock of every rule
that stops work because time ran out and of every measurement such a rule feeds on; a test holds it
(the held_clock fixture) so that the budget rules decide from the times the test gives.  A clock
read anywhere else in src/ (a std::chrono clock's now(), clock_gettime, Python's time.time /
monotonic / perf_counter or datetime's now through the binding) is a budget that a test could not
hold, unless its file is listed in ALLOWED with the reason its reads decide no budget.
"""
import os
import re

import pytest
from cpp_source import cpp_files

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
CLOCK = "zentra/parallel/budget_clock.cpp"  # the clock itself

READ = re.compile(
    r"\b(?:steady_clock|system_clock|high_resolution_clock|Clock)::now\s*\("
    r"|\b(?:clock_gettime|gettimeofday)\s*\("
    r"|\.attr\s*\(\s*\"(?:monotonic|perf_counter|time_ns|monotonic_ns|perf_counter_ns|now|utcnow|today)\"\s*\)"
    r"|\"time\"\s*\)\s*\.attr\s*\(\s*\"time\"\s*\)"  # import("time").attr("time"), G("time").attr("time")
    r"|\{\s*\"time\"\s*,\s*\"(?:time|monotonic|perf_counter)(?:_ns)?\"\s*\}"  # LazyAttr{"time", "..."}
)

# Files (below src/) whose clock reads decide no budget: path -> why.
ALLOWED = {
    "zentra/py/workers.cpp":
        "waits of a few seconds for ended processes and the resource trackers, at a program's end and in its "
        "signal handler (free of allocation): a hang guard that must run on the real clock whatever a test holds",
    "zentra/py/launcher.cpp":
        "the launcher's watcher thread sends a signal the interpreter missed again every 0.25 s: the pace of "
        "signal delivery, no budget",
    "zentra/parallel/interrupt.cpp":
        "how often a loop asks the interrupt hook (at most every 40 ms): the pace of the interrupt checks",
    "zentra/decomposition/robust_pca.cpp": "the time of the singular value thresholding, reported in the result",
    "zentra/nn/sru.cpp": "the elapsed time a verbose training prints",
    "zentra_ts_libs/deps/drell/anomaly_detection/algorithms/local_outlier_detector.cpp":
        "the faster of two searches that give the same values is chosen by timing both: the result does not "
        "depend on it",
    "zentra_ts_libs/deps/drell/anomaly_detection/unlabeled_score_evaluation.cpp":
        "the fit and score times the cross-validation reports",
    "zentra_ts_libs/deps/drell/imputation/pipe_tools/validation.cpp":
        "the fit and score times the cross-validation reports",
    "zentra_ts_libs/deps/drell/utils/episode_feature_tools.cpp": "the time of each feature setting, reported",
    "zentra_ts_libs/deps/drell/time_series/anomaly_run_driver.cpp": "the run time a run reports",
    "zentra_ts_libs/deps/drell/time_series/anomaly_run_driver/job_common.cpp": "the run time a job reports",
    "launchers/zentra-anomaly-job.cpp": "the total time the program prints at its end",
    "zentra_ts_libs/deps/drell/utils/memo_cache.cpp":
        "the cache's period starts and ends on datetime.now() (its stored `_createdon` is a datetime), which a "
        "test sets by replacing the module's datetime",
}


def clock_reads():
    """{path below src/: [(line number, text)]} of every clock read outside the budget clock."""
    found = {}
    for path, rel in cpp_files(SRC):
        if rel == CLOCK:
            continue
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                code = line.split("//")[0]
                if READ.search(code):
                    found.setdefault(rel, []).append((number, line.strip()))
    return found


READS = clock_reads()


def test_every_clock_read_is_the_budget_clock_or_decides_no_budget():
    stray = {path: lines for path, lines in READS.items() if path not in ALLOWED}
    assert not stray, "clock reads outside zentra::parallel::budget_clock() (route a budget or deadline " \
                      "through it, or list the file in ALLOWED with the reason):\n" + "\n".join(
                          f"  {path}:{n}: {text}" for path, lines in sorted(stray.items()) for n, text in lines)


def test_the_allowed_files_still_read_a_clock():
    assert sorted(set(ALLOWED) - set(READS)) == []


@pytest.mark.parametrize("line, read", [
    ("const auto t0 = std::chrono::steady_clock::now();", True),
    ("s.renew_at = Clock::now() + lifetime;", True),
    ("::clock_gettime(CLOCK_MONOTONIC, &now);", True),
    ('const zp::LazyAttr kClock{"time", "perf_counter"};', True),
    ('const zp::LazyAttr kClock{"time", "monotonic"};', True),
    ('py::object clock = py::module_::import("time").attr("time");', True),
    ('py::object clock = zp::import_module("time").attr("time");', True),
    ('double clock_now() { return G("time").attr("time")().cast<double>(); }', True),
    ('py::object now() { return G("datetime").attr("now")(); }', True),
    ("const double start = zentra::parallel::budget_clock();", False),
    ('frame.attr("__setitem__")("time", frame.attr("__getitem__")("row_number"));', False),
    ('py::object sleep = zp::import_attr("time", "sleep");', False),
])
def test_the_scan_finds_clock_reads(line, read):
    assert bool(READ.search(line)) == read
