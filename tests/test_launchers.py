"""Every program of build/bin answers -h and --help with its usage on standard output and status 0
without doing its job, and refuses an option it does not know with status 2; Ctrl-C ends a program
with one line and status 130; --help shows the value an option takes when it is not given."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

import zentra_ts_libs
from launchers import launcher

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


def interrupt_at_work(name, args, marker, cwd, sigint=signal.SIG_DFL):
    """Starts the program with SIGINT's action `sigint` (a shell's background job inherits an ignored
    one), sends it SIGINT a moment after its standard output shows `marker`; returns (status, stderr)."""
    child = subprocess.Popen([str(BIN / name), *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONUNBUFFERED="1", PYTHONWARNINGS="ignore"),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, sigint))
    try:
        seen = False
        for line in iter(child.stdout.readline, ""):
            if line.startswith(marker):
                seen = True
                break
        assert seen, f"{name} ended before its work: {child.wait()} {child.stderr.read()[-3000:]}"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, err


@pytest.mark.parametrize("name", sorted(LONG_WORK))
def test_ctrl_c_ends_the_work_with_one_line_status_130_and_no_output(tmp_path, name):
    args, marker = LONG_WORK[name](tmp_path)
    inputs = sorted(os.listdir(tmp_path))
    status, err = interrupt_at_work(name, args, marker, tmp_path)
    assert status == 130, err[-3000:]
    assert own_lines(err) == [f"{name}: interrupted"]
    assert sorted(os.listdir(tmp_path)) == inputs      # no output file, no temporary file beside it


def test_a_program_started_with_sigint_ignored_goes_on(tmp_path):
    args, marker = long_merge(tmp_path, inputs=500)
    status, err = interrupt_at_work("zentra-feature-file-merge", args, marker, tmp_path, sigint=signal.SIG_IGN)
    assert status == 0 and "interrupted" not in err, err[-3000:]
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
