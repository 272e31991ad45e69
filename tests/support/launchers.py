"""Where the command-line launchers of the build under test live (build/bin beside build/python)."""
from pathlib import Path

import zentra_ts_libs


def launcher(name):
    return Path(zentra_ts_libs.__file__).resolve().parents[2] / "bin" / name
