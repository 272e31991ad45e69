"""The configure step takes CPython 3.11 only, and refuses another version in one line that names
the one it found and the one it needs (cmake/python_version.cmake, as CMakeLists.txt calls it)."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "cmake", "python_version.cmake")


@pytest.mark.parametrize("version, taken", [
    ("3.11.2", True), ("3.11", True), ("3.12.1", False), ("3.10.13", False), ("3.110.0", False), ("4.11.0", False)])
def test_the_configure_step_takes_python_3_11_only(tmp_path, version, taken):
    script = tmp_path / "check.cmake"
    script.write_text(f'include("{CHECK}")\nzentra_check_python_version("{version}" "/usr/bin/python-x")\n')
    done = subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, timeout=60)
    if taken:
        assert done.returncode == 0 and done.stderr == "", done.stderr
        return
    assert done.returncode != 0
    said = [line.strip() for line in done.stderr.splitlines() if "Python" in line]
    assert said == [f"zentra_ts_libs needs Python 3.11; found Python {version} (/usr/bin/python-x)"], done.stderr

