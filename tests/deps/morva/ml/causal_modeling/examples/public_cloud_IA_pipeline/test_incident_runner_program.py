"""The incident runner's program: set-up, incident table, task loop and result files, with an
engine stand-in that returns fixed search results; the launcher for exit statuses."""
import json
import math
import pickle
import pstats
import subprocess
from pathlib import Path

import pandas as pd
import pytest

pytest.importorskip("nltk")
pytest.importorskip("openpyxl")

from launchers import launcher
from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    incident_similarity_runner as isr,
)

LAUNCHER = launcher("zentra-incident-runner")
T0 = 1_600_000_000.0


def matches(n, start=T0):
    return [(0.01 * (k + 1), "{'datacenter': 'dal10'}", start + 60 * k, start + 60 * k + 600) for k in range(n)]


class FakeEngine:
    """Answers the two calls the task loop makes; `results` maps a data centre to the search result."""
    results = {}
    made = []

    def __init__(self, **kw):
        self.kw = kw
        self.calls = []
        FakeEngine.made.append(self)

    def _setup_query_constraints(self, query_constraints):
        self.calls.append(("constraints", query_constraints))
        if query_constraints.split(":", 1)[1] not in self.results:
            raise ValueError("ERROR: no alerts left after filtering! Check constraints?")

    def search_drop_each(self, time_of_interest, window_len, subsample_search=1, adapt_window_len=True,
                         alert_hit_list=None):
        self.calls.append(("search", time_of_interest, window_len, subsample_search, adapt_window_len,
                           alert_hit_list))
        return self.results[self.calls[-2][1].split(":", 1)[1]]


@pytest.fixture
def files(tmp_path):
    rows = [
        # Outage Start, Opened Date, Short Description, Incident Number
        ("2020-09-13 11:00:00", "2020-09-13 12:30:00.250000", "disk failure on node12.dal10 storage", "INC1"),
        ("2020-09-13 12:40:00", None, "dropped row web.dal10", "INC9"),
        ("2020-09-13 12:30:00", "2020-09-13 13:00:00", "disk failure on node7.dal10 storage", "INC2"),
        ("2020-09-14 00:00:00", "2020-09-14 01:00:00", "login errors  api.wdc04", "INC3"),
    ]
    df = pd.DataFrame({
        "Outage Start": pd.to_datetime([r[0] for r in rows]),
        "Opened Date": pd.to_datetime([r[1] for r in rows]),
        "Configuration Item (CI)": ["ci"] * 4, "Incident Tribe": ["t"] * 4, "Incident Status": ["closed"] * 4,
        "Incident Short Description": [r[2] for r in rows], "Incident Number": [r[3] for r in rows],
        "Extra": [1, 2, 3, 4],
    })
    df.to_excel(tmp_path / "inc.xlsx", index=False, engine="openpyxl")
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "config.json").write_text(json.dumps({"modelfn": "m"}))
    (tmp_path / "tasks.txt").write_text("INC1 dal10\nINC2 wdc04\nINC3 dal10\n")
    return tmp_path


def argv(files, *extra, tasks="tasks.txt"):
    return ["-taskfn", str(files / tasks), "-outdir", str(files / "out" / "deep"), "-incfn", str(files / "inc.xlsx"),
            "-alertfn", "alerts.json", "-cachefn", "cache.pkl", "-packdir", str(files / "pkg"),
            "--alert-winlen", "1.5", *extra]


def window(n_alerts, n_matches):
    info = {"all_window_alerts": [f"a{j}" for j in range(n_alerts)]}
    for j in range(n_alerts):
        info[f"dropped_alert_{j}"] = {"id": f"a{j}", "scores": matches(n_matches[j])}
    return info


@pytest.fixture
def engine(monkeypatch):
    FakeEngine.made = []
    FakeEngine.results = {}
    monkeypatch.setattr(isr, "SearchAndRankWindowedEmbeddings", FakeEngine)
    return FakeEngine


def test_full_run_result_files_and_scores(files, engine, capsys):
    engine.results = {"dal10": window(4, [0, 9, 10, 25])}
    (files / "tasks.txt").write_text("INC1 dal10\nINC2 wdc04\n")
    isr._command_line(argv(files, "--incident-hr-before", "2", "-subsample_search", "3"))
    out = capsys.readouterr().out.splitlines()
    assert "INFO: Using speedy version of mmd (cython)..." in out
    assert f'INFO: Creating folder "{files}/out/deep"' in out
    assert "INFO: Using MMD alphas = [0.1, 0.5]" in out
    assert out.count("3") == 2                    # table lengths: the row without "Opened Date" dropped
    assert isr.incident_hours_before == 2.0 and isr.incident_hours_after == 8.0 and isr.subsample_search == 3
    assert isr.interval_before == 7200.0 and isr.interval_before_alerts == 5400.0
    assert isr.pca_dim is None and isr.gt_dict is None and isr.profiler is None
    assert list(isr.df_select.index) == [0, 2, 3]            # labels kept
    assert list(isr.df_select.columns)[-2:] == ["Description w/o hostnames", "hostnames"]
    assert isr.df_select["hostnames"].tolist() == [["node12.dal10"], ["node7.dal10"], ["api.wdc04"]]
    assert isr.df_select["Description w/o hostnames"].tolist()[2] == "login errors "

    (S,) = engine.made
    assert S.kw == dict(embedding_mdl_config={"modelfn": "m"}, alertfn="alerts.json", verbose=True,
                        mmd_alphas=[0.1, 0.5], query_constraints=None, emb_database_input_cache_file="cache.pkl",
                        pca_dim=None, mmd_lib_version="v2", experimental_operating_mode=None,
                        experimental_static_emb_config=None)
    t1 = pd.Timestamp("2020-09-13 12:30:00.250000", tz="UTC").timestamp()
    assert S.calls[1] == ("search", t1, 5400.0, 3, True, None)

    assert "INFO: Task number 0: INCID=INC1, DC=dal10" in out
    assert "WARN: ignoring alert drop (index 0)" in out
    assert out.count("Less than 10 entries") == 1              # 9 matches only
    # the data centre without alerts: two lines, then the next task
    i = out.index("Exception=ERROR: no alerts left after filtering! Check constraints?")
    assert out[i + 1] == "INFO: No alerts found for incident INC2 within a 1 hrs window. Skipping this task."
    assert out[i - 2] == "INFO: Task number 1: INCID=INC2, DC=wdc04"
    assert sorted(p.name for p in (files / "out" / "deep").iterdir()) == ["results_INC1_dal10.json"]

    raw = (files / "out" / "deep" / "results_INC1_dal10.json").read_text()
    R = json.loads(raw)
    assert list(R) == ["alert_scores", "incident_id", "alert_window_hours", "inc_before_hours", "inc_after_hours",
                       "time_of_incident", "datacenter", "cachefile", "configfn", "alertfn"]
    assert raw.startswith('{\n     "alert_scores": {\n          "a0": 1.0,') and not raw.endswith("\n")
    assert R["alert_window_hours"] == 1.5 and '"inc_after_hours": 8.0' in raw
    assert R["time_of_incident"] == t1 and R["configfn"] == f"{files}/pkg/config.json"
    assert list(R["alert_scores"]) == ["a0", "a1", "a2", "a3"]
    df = isr.df_select
    expect = [isr.compute_dropped_score(matches(n)[:10], 0, 7200.0, 28800.0, df, False) for n in (9, 10, 25)]
    assert [R["alert_scores"][a] for a in ("a1", "a2", "a3")] == expect
    assert expect[1] == expect[2]                 # 25 matches: only the 10 closest count


def test_unknown_incident_ends_run_and_earlier_results_stay(files, engine, capsys):
    engine.results = {"dal10": window(4, [3, 3, 3, 3])}
    (files / "tasks.txt").write_text("INC1 dal10\nNOPE dal10\nINC2 dal10\n")
    with pytest.raises(RuntimeError) as e:
        isr._command_line(argv(files))
    assert str(e.value) == f"ERROR: Incident id  NOPE not found in {files}/inc.xlsx."
    assert [p.name for p in (files / "out" / "deep").iterdir()] == ["results_INC1_dal10.json"]


def test_ground_truth_profile_alphas_and_unusable_results(files, engine, capsys):
    gt = files / "gt.pkl"
    gt.write_bytes(pickle.dumps([("INC1", "x", "a1"), ("INC3", "x", "b1"), ("INC1", "x", "a2")]))
    engine.results = {"dal10": {"all_window_alerts": ["a0"]}, "wdc04": {}}
    (files / "tasks.txt").write_text("INC1 dal10\nINC3 wdc04\n")
    prof = files / "prof.out"
    isr._command_line(argv(files, "--gt_file", str(gt), "-profile", str(prof), "--mmd_alphas", "0.2, 1 ,3e-1",
                           "--pca_dim", "16"))
    out = capsys.readouterr().out.splitlines()
    assert isr.gt_dict == {"INC1": ["a1", "a2"], "INC3": ["b1"]}
    assert f"INFO: Loaded 3 entries from ground-truth file {gt}" in out
    assert "INFO: Early-stopping due to no hits ACTIVE!" in out
    assert "INFO: Using MMD alphas = [0.2, 1.0, 0.3]" in out
    assert "INFO: PCA dimension to project embeddings is 16" in out
    assert out.count("INFO: Problem finding alerts. Skipping this task...") == 2
    assert engine.made[0].calls[1][-1] == ["a1", "a2"]
    assert out[-1] == f"INFO: Profile stats dumped in {prof}"
    pstats.Stats(str(prof))                       # readable statistics
    assert not list((files / "out" / "deep").iterdir())


def test_experimental_modes(files, engine, capsys):
    (files / "tasks.txt").write_text("")
    isr._command_line(argv(files, "--pca_dim", "16", "--experimental_baseline_mode", "1"))
    out = capsys.readouterr().out
    assert "INFO: --> Will use one-hot encodings." in out and "PCA dimension" not in out
    assert engine.made[-1].kw["pca_dim"] is None and engine.made[-1].kw["experimental_operating_mode"] == 1
    isr._command_line(argv(files, "--experimental_baseline_mode", "3"))
    out = capsys.readouterr().out
    assert "INFO: Switching to experimental mode!" in out and "-->" not in out
    with pytest.raises(ValueError, match="^Static embedder config must be provided via option.$"):
        isr._command_line(argv(files, "--experimental_baseline_mode", "2"))
    assert "INFO: --> Will use static embeddings." in capsys.readouterr().out


@pytest.mark.parametrize("task, text", [
    ("INC1 ../dal10", "outside the output directory"),
    ("INC1 dal10,Severity:x", "would change the query constraints"),
])
def test_unsafe_tasks_are_skipped(files, engine, capsys, task, text):
    engine.results = {"dal10": window(4, [3, 3, 3, 3])}
    (files / "tasks.txt").write_text(task + "\n")
    isr._command_line(argv(files))
    out = capsys.readouterr().out.splitlines()
    assert any(line.startswith("Exception=ERROR:") and text in line for line in out)
    assert not list((files / "out" / "deep").iterdir()) and not list(files.glob("*.json"))


def test_nan_score_written_bare(files, engine, capsys):
    info = {"all_window_alerts": ["a0"], "dropped_alert_0": {"id": 7, "scores": [(1.0, "k", T0, T0)]}}
    engine.results = {"dal10": info}
    (files / "tasks.txt").write_text("INC1 dal10\n")
    isr._command_line(argv(files))
    raw = (files / "out" / "deep" / "results_INC1_dal10.json").read_text()
    assert '"7": NaN' in raw


def run(*args, cwd):
    return subprocess.run([str(LAUNCHER), *args], capture_output=True, text=True, cwd=cwd)


def test_launcher_exit_statuses(files):
    p = run("--help", cwd=files)
    assert p.returncode == 0 and "Runner of Incident-Ticket Search'n'Rank (SPEEDY version)." in p.stdout
    for opt in ("--alert-winlen", "--incident-hr-before", "--incident-hr-after", "--subsample-search",
                "EXPERIMENTAL_BASELINE_MODE"):
        assert opt in p.stdout
    p = run("-taskfn", "t", cwd=files)
    assert p.returncode == 2 and "required" in p.stderr
    p = run(*argv(files, "--mmdlibv", "V2"), cwd=files)
    assert p.returncode == 1 and 'ValueError: Unknown mmd version requested. Use "-v2" (MMD).' in p.stderr
    p = run(*argv(files, "--mmdlibv", "v1"), cwd=files)
    assert p.returncode == 1 and "NotImplementedError: ERROR: torch-two-sample not supported" in p.stderr
    p = run(*argv(files, "--subsample-search", "2.5"), cwd=files)
    assert p.returncode == 1 and "ValueError" in p.stderr
    assert not (files / "out").exists()           # the task file is read and the int conversion fails first


def with_option(args, option, value):
    out = list(args)
    out[out.index(option) + 1] = value
    return out


@pytest.mark.parametrize("option, value, message", [
    ("-outdir", "{d}/tasks.txt", "cannot write the results to {d}/tasks.txt: it is not a directory"),
    ("-outdir", "{d}/tasks.txt/out", "cannot create the output directory {d}/tasks.txt/out: Not a directory"),
    ("-taskfn", "{d}/missing.txt", "cannot read the task file {d}/missing.txt: No such file or directory"),
    ("-incfn", "{d}/missing.xlsx", "cannot read the incident workbook {d}/missing.xlsx: No such file or directory"),
    ("-packdir", "{d}/nopkg",
     "cannot read the package configuration {d}/nopkg/config.json: No such file or directory"),
])
def test_launcher_names_the_file_it_cannot_use(files, option, value, message):
    p = run(*with_option(argv(files), option, value.format(d=files)), cwd=files)
    assert p.returncode == 1
    assert p.stderr == "zentra-incident-runner: error: " + message.format(d=files) + "\n"
    assert not list(files.glob("out/**/*.json"))


EXAMPLE = Path(isr.__file__).resolve().parent / "incident_example"


@pytest.fixture
def package(files):
    """A package of the bundled trained model, as zentra-embedder-packaging writes it."""
    model = EXAMPLE / "model"
    descr = json.loads((model / "trained_descr.json").read_text())
    (files / "pkg" / "config.json").write_text(json.dumps({
        "modelfn": str(model / "checkpoints"), "num_layers": 1, "cell_size": 8, "seq_length": 8, "l2_weight": 0.0,
        "fea_dim": len(descr), "encoder_version": "v4", "timefield": "updateTime", "fea_descr": descr,
        "time_resolution": 60, "dicts_fn": str(model / "trained.dicts.json"), "origin_info": ""}))
    return files


ALERT = {"id": "a", "updateTime": {"epoch_time": T0}}


@pytest.mark.parametrize("alerts, message", [
    ([], "the alert file {f} holds 0 alerts: the search needs two or more"),
    ([ALERT], "the alert file {f} holds 1 alert: the search needs two or more"),
    ({"alerts": [ALERT, ALERT]}, "the alert file {f} holds no list of alerts"),
    ([{"id": "a"}, {"id": "b"}], 'the first alert of {f} has no "updateTime" field'),
    ([{"updateTime": T0}, ALERT], 'the first alert of {f} has no "epoch_time" in its "updateTime" field'),
    (None, "cannot read the alert file {f}: No such file or directory"),
    ("[{", "cannot read the alert file {f}: JSONDecodeError: "),
    # the alerts are usable: the cache file is what is missing
    (EXAMPLE / "alerts.json", "cannot read the cache file {d}/cache.pkl: No such file or directory"),
])
def test_launcher_says_why_the_alert_file_cannot_be_searched(package, alerts, message):
    alertfn = package / "alerts.json"
    if isinstance(alerts, Path):
        alertfn = alerts
    elif alerts is not None:
        alertfn.write_text(alerts if isinstance(alerts, str) else json.dumps(alerts))
    args = with_option(with_option(argv(package), "-alertfn", str(alertfn)), "-cachefn", str(package / "cache.pkl"))
    p = run(*args, cwd=package)
    assert p.returncode == 1, p.stderr
    assert p.stderr.startswith("zentra-incident-runner: error: " + message.format(f=alertfn, d=package)), p.stderr
    assert len(p.stderr.splitlines()) == 1 and list((package / "out" / "deep").iterdir()) == []


def test_launcher_blames_the_alert_file_only_for_its_own_faults(package):
    """A broken dictionaries file of the package is not the alert file's fault: its own error stands."""
    config = json.loads((package / "pkg" / "config.json").read_text())
    (package / "broken.dicts.json").write_text("{")
    (package / "pkg" / "config.json").write_text(json.dumps(dict(config, dicts_fn=str(package / "broken.dicts.json"))))
    args = with_option(argv(package), "-alertfn", str(EXAMPLE / "alerts.json"))
    p = run(*args, cwd=package)
    assert p.returncode == 1 and "JSONDecodeError" in p.stderr and "alert file" not in p.stderr, p.stderr


def test_empty_table_and_numeric_incident_numbers(files, engine, capsys):
    pd.DataFrame({c: [] for c in ["Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
                                  "Incident Status", "Incident Short Description", "Incident Number"]}).to_excel(
        files / "inc.xlsx", index=False, engine="openpyxl")
    (files / "tasks.txt").write_text("")
    isr._command_line(argv(files))
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["0", "0"] and len(engine.made) == 1 and len(isr.df_select) == 0
    df = pd.DataFrame({"Outage Start": pd.to_datetime(["2020-09-13 11:00"]),
                       "Opened Date": pd.to_datetime(["2020-09-13 12:00"]), "Configuration Item (CI)": ["c"],
                       "Incident Tribe": ["t"], "Incident Status": ["s"], "Incident Short Description": ["a b"],
                       "Incident Number": [1001]})
    df.to_excel(files / "inc.xlsx", index=False, engine="openpyxl")
    (files / "tasks.txt").write_text("1001 dal10\n")
    with pytest.raises(RuntimeError, match="^ERROR: Incident id  1001 not found in "):
        isr._command_line(argv(files))


def test_profile_records_the_library_calls_of_the_scores(files, engine, capsys):
    engine.results = {"dal10": window(4, [3, 3, 3, 3])}
    (files / "tasks.txt").write_text("INC1 dal10\n")
    prof = files / "prof.out"
    isr._command_line(argv(files, "--profile", str(prof)))
    assert capsys.readouterr().out.splitlines()[0] == f"INFO: Profiling ACTIVE. Will dump stats in {prof}"
    files_seen = {key[0] for key in pstats.Stats(str(prof)).stats}
    assert any("nltk" in name for name in files_seen)
