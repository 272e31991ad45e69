"""Every program of build/bin answers -h and --help with its usage on standard output and status 0
without doing its job, and refuses an option it does not know with status 2."""
import os
import subprocess
from pathlib import Path

import pytest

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
