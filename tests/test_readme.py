"""The README as a contract: its main-job table is what `make run` prints, every Python block
runs as it stands, and every shell command runs as written (on the bundled data where a
command names a file of the user's own)."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import zentra_ts_libs

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()
BUILD = Path(zentra_ts_libs.__file__).resolve().parents[2]
PACKAGE = BUILD / "python" / "zentra_ts_libs"
INCIDENT_DATA = (PACKAGE / "deps" / "morva" / "ml" / "causal_modeling" / "examples" / "public_cloud_IA_pipeline"
                 / "incident_example")
ANOMALY_SAMPLE = PACKAGE / "deps" / "drell" / "time_series" / "anomaly_sample.csv"
# `make` targets run against the repository's own build directory only.
REPO_BUILD = BUILD == (ROOT / "build").resolve()


def fenced(language):
    """The blocks fenced with ```language, in README order."""
    return re.findall(r"^```" + re.escape(language) + r"\n(.*?)^```$", README, flags=re.M | re.S)


def commands(block):
    """The commands of a shell block: continuation lines joined, comments dropped."""
    out, pending = [], ""
    for line in block.splitlines():
        stripped = line.split(" #", 1)[0].rstrip() if not line.lstrip().startswith("#") else ""
        if not stripped and not pending:
            continue
        if stripped.endswith("\\"):
            pending += stripped[:-1] + " "
            continue
        out.append((pending + stripped).strip())
        pending = ""
    return [c for c in out if c]


# A warning as Python writes it on standard error: "<file>:<line>: <Category>: <text>".
WARNING_LINE = re.compile(r"^\S.*?:\d+: (\w*Warning): (.*)$", flags=re.M)
# The package's own noise: a one-column target handed to an estimator that wants a vector, and
# plain rows handed to an estimator fitted on a frame.
LIBRARY_NOISE = ("DataConversionWarning: A column-vector y was passed",
                 "UserWarning: X does not have valid feature names")


def warnings_in(stderr):
    """The warnings written to `stderr`, each as "<Category>: <text>"."""
    return [f"{category}: {text}" for category, text in WARNING_LINE.findall(stderr)]


def run(command, cwd, timeout=900):
    # a make started from the suite's own make must not take the outer make's job server
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env=env, stdin=subprocess.DEVNULL)


def test_readme_has_what_the_tests_read():
    assert len(fenced("python")) >= 8
    assert fenced("sh") and any("make run" in b for b in fenced("sh"))


# ------------------------------------------------------------------ the main job

def main_job_table():
    """The plain block under "## The main job": the demo's whole output."""
    section = README.split("## The main job", 1)[1]
    return re.search(r"^```\n(.*?)^```$", section, flags=re.M | re.S).group(1)


def test_forecast_demo_prints_the_readme_table_on_every_run():
    runs = [subprocess.run([str(BUILD / "bin" / "zentra-forecast-demo")], capture_output=True, text=True,
                           timeout=600, stdin=subprocess.DEVNULL) for _ in range(2)]
    for r in runs:
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""  # the main job warns of nothing, least of all of its own settings
    assert runs[0].stdout == runs[1].stdout
    assert runs[0].stdout.strip() == main_job_table().strip()


# ------------------------------------------------------------------ Python blocks

PYTHON_BLOCKS = fenced("python")


def shown_output(block):
    """The lines a block's closing "# prints:" comment shows, or None for a block without one."""
    if "\n# prints:\n" not in block:
        return None
    return [line[2:] for line in block.split("\n# prints:\n", 1)[1].splitlines()]


@pytest.mark.parametrize("index", range(len(PYTHON_BLOCKS)),
                         ids=[f"block{i}" for i in range(len(PYTHON_BLOCKS))])
def test_python_block_runs(index, tmp_path):
    script = tmp_path / "snippet.py"
    script.write_text(PYTHON_BLOCKS[index])
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=900,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, f"README Python block {index} failed:\n{PYTHON_BLOCKS[index]}\n{r.stderr[-3000:]}"
    # a block prints no warning that the README does not show
    unshown = [w for w in warnings_in(r.stderr) if w not in README]
    assert not unshown, f"README Python block {index} warns:\n" + "\n".join(unshown)
    # a block that shows what it prints prints exactly that
    shown = shown_output(PYTHON_BLOCKS[index])
    if shown is not None:
        assert r.stdout.splitlines() == shown


# ------------------------------------------------------------------ commands

def user_files(work):
    """The files the README's commands name as the user's own, made from the bundled data."""
    import pandas as pd

    sample = pd.read_csv(ANOMALY_SAMPLE)
    sample[["Time", "sensor_1"]].to_csv(work / "my_series.csv", index=False)
    # calendar data by row number: ten years of months
    pd.DataFrame({"Time": range(120), "sensor_1": sample["sensor_1"][:120]}).to_csv(work / "my_monthly.csv", index=False)
    shutil.copy(INCIDENT_DATA / "alerts.json", work / "my_alerts.json")
    shutil.copy(INCIDENT_DATA / "incidents.xlsx", work / "incidents.xlsx")
    shutil.copy(INCIDENT_DATA / "tasks.txt", work / "tasks.txt")
    shutil.copytree(INCIDENT_DATA / "model", work / "my_model")
    (work / "files.txt").write_text(str(work / "my_alerts.json") + "\n")
    (work / "my_job.py").write_text("from zentra_ts_libs._runtime import get_num_threads\n"
                                    "print(get_num_threads())\n")
    (work / "build").symlink_to(BUILD)


def printed_block_after(command):
    """The plain block right after the shell block that holds `command`: what it prints."""
    shell = next(b for b in fenced("sh") if command in b)
    after = README.split("```sh\n" + shell + "```\n", 1)[1]
    return re.match(r"\s*^```\n(.*?)^```$", after, flags=re.M | re.S).group(1)


def test_every_readme_command_runs(tmp_path):
    """The commands of the shell blocks, then the make targets the text names, one after the
    other (the make targets share the build directory)."""
    user_files(tmp_path)
    ran, printed = [], {}
    named = ["make incident-example"]
    assert all(f"`{c}`" in README for c in named)
    for command in [c for block in fenced("sh") for c in commands(block)] + named:
            if command.startswith("make "):
                if command == "make test":
                    continue  # the command that runs this very test
                if not REPO_BUILD:
                    continue  # make builds the repository's build/, not the one under test
                r = run(command, ROOT)
            else:
                r = run(command, tmp_path)
            assert r.returncode == 0, f"{command}\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}"
            noise = [w for w in warnings_in(r.stderr) if w.startswith(LIBRARY_NOISE)]
            assert not noise, f"{command}\n" + "\n".join(noise)
            ran.append(command)
            printed[command] = r.stdout
    # the incident runner wrote its results, the quick job its result
    assert list((tmp_path / "results").glob("results_*.json"))
    assert (tmp_path / "result.json").exists()
    # the job over every row scored every row
    assert len(json.loads((tmp_path / "every_row.json").read_text())["result"]) == 1000
    assert len(json.loads((tmp_path / "monthly.json").read_text())["result"]) == 120
    assert any(c.startswith("build/bin/zentra-anomaly-job") for c in ran)
    # the summary of make run's anomaly job prints the README's block, every line of it whole
    summary = next(c for c in ran if c.startswith("build/bin/zentra-anomaly-summary"))
    assert printed[summary] == printed_block_after(summary)
