"""The incident example end to end (the chain of `make incident-example`) on the bundled data."""
import json
import subprocess
from pathlib import Path

import pytest

h5py = pytest.importorskip("h5py")
pytest.importorskip("openpyxl")
pytest.importorskip("nltk")

import zentra_ts_libs
from launchers import launcher

BUILD = Path(zentra_ts_libs.__file__).resolve().parents[2]
SCRIPT = Path(__file__).resolve().parents[7] / "scripts" / "incident-example.sh"
DATA = Path(zentra_ts_libs.__file__).resolve().parent / (
    "deps/morva/ml/causal_modeling/examples/public_cloud_IA_pipeline/incident_example")


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    work = tmp_path_factory.mktemp("example") / "run"
    p = subprocess.run(["bash", str(SCRIPT), str(BUILD), str(work)], capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr
    return work, p.stdout


def test_chain_writes_one_result_per_task_and_its_summary(chain):
    work, out = chain
    tasks = [line.split() for line in (DATA / "tasks.txt").read_text().splitlines() if line.strip()]
    assert len(tasks) == 3
    files = sorted(p.name for p in (work / "results").iterdir())
    assert files == sorted(f"results_{inc}_{dc}.json" for inc, dc in tasks)
    lines = out.splitlines()
    assert "Incident runner results in results: 3 task(s)" in lines
    for inc, dc in tasks:
        R = json.loads((work / "results" / f"results_{inc}_{dc}.json").read_text())
        assert len(R["alert_scores"]) >= 4 and R["datacenter"] == dc and R["configfn"] == "pkg/config.json"
        assert any(line.startswith(f"  {inc} @ {dc}: ") and "best scored: al" in line for line in lines)
    config = json.loads((work / "pkg" / "config.json").read_text())
    assert config["encoder_version"] == "v4" and config["time_resolution"] == 60


def test_first_step_reproduces_what_the_checkpoint_was_trained_with(chain):
    work, _ = chain
    assert (work / "features.h5.dicts.json").read_text() == (DATA / "model" / "trained.dicts.json").read_text()
    with h5py.File(work / "features.h5") as f:
        assert json.loads(f["X_train_descr"][()]) == json.loads((DATA / "model" / "trained_descr.json").read_text())


def test_summary_launcher_usage(tmp_path):
    p = subprocess.run([str(launcher("zentra-incident-summary"))], capture_output=True, text=True)
    assert p.returncode == 2 and "usage" in p.stderr
    p = subprocess.run([str(launcher("zentra-incident-summary")), str(tmp_path)], capture_output=True, text=True)
    assert p.returncode == 0 and p.stdout == f"Incident runner results in {tmp_path}: 0 task(s)\n"


RESULT = {"alert_scores": {"a1": 0.5, "a2": float("nan"), "a3": 0.9}, "incident_id": "INC1", "datacenter": "dal10"}


@pytest.mark.parametrize("args, files, status, message", [
    (["{d}"], {"results_INC1_dal10.json": RESULT}, 0,
     "Incident runner results in {d}: 1 task(s)\n  INC1 @ dal10: 3 window alerts; best scored: a3 (0.900), a1 (0.500), "
     "a2 (nan)\n"),
    (["{d}", "1"], {"results_INC1_dal10.json": RESULT}, 0, "  INC1 @ dal10: 3 window alerts; best scored: a3 (0.900)\n"),
    (["--help"], {}, 0, "usage: zentra-incident-summary [-h] <results dir> [<alerts per task>]\n"),
    (["{d}", "-h"], {}, 0, "usage: zentra-incident-summary [-h] <results dir> [<alerts per task>]\n"),
    (["{d}/missing"], {}, 1, "zentra-incident-summary: error: no such directory: {d}/missing\n"),
    (["{d}/notes.txt"], {"notes.txt": "x"}, 1, "zentra-incident-summary: error: {d}/notes.txt is not a directory\n"),
    (["{d}"], {"results_x.json": "{"}, 1,
     "zentra-incident-summary: error: cannot read the result file {d}/results_x.json: JSONDecodeError: "),
    (["{d}"], {"results_x.json": {"incident_id": "INC1"}}, 1,
     "zentra-incident-summary: error: cannot read the result file {d}/results_x.json: KeyError: 'alert_scores'\n"),
    (["{d}"], {"results_x.json": dict(RESULT, alert_scores=[1])}, 1,
     "zentra-incident-summary: error: cannot read the result file {d}/results_x.json: \"alert_scores\" is not a "
     "mapping of alerts to scores\n"),
    (["{d}"], {"results_x.json": dict(RESULT, alert_scores={"a1": "high"})}, 1,
     "zentra-incident-summary: error: cannot read the result file {d}/results_x.json: a score of \"alert_scores\" is "
     "not a number\n"),
    ([], {}, 2, "usage: zentra-incident-summary [-h] <results dir> [<alerts per task>]\n"
                "zentra-incident-summary: error: expected at least 1 argument, got 0\n"),
    (["{d}", "three"], {}, 2, "zentra-incident-summary: error: <alerts per task> must be a whole number from 0 to "
                              "1000000, got 'three'\n"),
    (["{d}", "-3"], {}, 2, "zentra-incident-summary: error: unrecognized option: -3\n"),
    (["{d}", "3", "4"], {}, 2, "zentra-incident-summary: error: unrecognized arguments: 4\n"),
])
def test_summary_launcher_statuses(tmp_path, args, files, status, message):
    for name, content in files.items():
        (tmp_path / name).write_text(content if isinstance(content, str) else json.dumps(content))
    p = subprocess.run([str(launcher("zentra-incident-summary"))] + [a.format(d=tmp_path) for a in args],
                       capture_output=True, text=True)
    assert p.returncode == status, p.stderr
    text = message.format(d=tmp_path)
    out = p.stdout if status == 0 else p.stderr
    assert text in out, out
    assert (p.stderr if status == 0 else p.stdout) == ""
