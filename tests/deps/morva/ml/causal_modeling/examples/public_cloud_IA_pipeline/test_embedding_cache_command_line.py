"""The cache-file command line: options, parsing, and the launcher's cache used by a later engine."""
import importlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import embedding_search_fakes as fk

PATH = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking"


@pytest.fixture
def esr(monkeypatch):
    module = importlib.import_module(PATH)
    fk.patch_module(monkeypatch, module)
    return module


@pytest.fixture
def files(tmp_path):
    alerts = fk.make_alerts([100.0 * i for i in range(1, 41)], dcs=["east", "west"] * 20)
    alertfn = fk.write_alerts(tmp_path, alerts)
    configfn = tmp_path / "config.json"
    configfn.write_text(json.dumps(fk.WINDOWED_CONFIG))
    return alertfn, str(configfn), str(tmp_path / "cache.pkl")


def recorded(esr, monkeypatch):
    seen = {}

    class Capture:
        def __init__(self, **kw):
            seen.update(kw)

    monkeypatch.setattr(esr, "SearchAndRankWindowedEmbeddings", Capture)
    return seen


@pytest.mark.parametrize(
    "extra, expected",
    [
        ([], dict(mmd_alphas=[0.1, 0.5], timefield="updateTime", pca_dim=None, verbose=True)),
        (["-mmd_alphas", "0.2 , 0.7", "-pca_dim", "2", "-tfield", "createTime", "-s"],
         dict(mmd_alphas=[0.2, 0.7], timefield="createTime", pca_dim=2, verbose=False)),
    ],
)
def test_options_reach_the_constructor(esr, monkeypatch, files, capsys, extra, expected):
    alertfn, configfn, cachefn = files
    seen = recorded(esr, monkeypatch)
    esr._command_line(["-i", alertfn, "-o", cachefn, "-config", configfn, "-filters", "datacenter:east"] + extra)
    assert list(seen) == ["embedding_mdl_config", "alertfn", "verbose", "mmd_alphas", "staggered_filters",
                          "emb_database_output_cache_file", "pca_dim", "timefield"]
    for k, v in expected.items():
        assert seen[k] == v
    assert seen["embedding_mdl_config"] == fk.WINDOWED_CONFIG and seen["staggered_filters"] == "datacenter:east"
    assert capsys.readouterr().out == ("" if "-s" in extra else "INFO: Completed.\n")


def test_bad_option_values(esr, monkeypatch, files):
    alertfn, configfn, cachefn = files
    recorded(esr, monkeypatch)
    base = ["-i", alertfn, "-o", cachefn, "-config", configfn, "-filters", "a:b"]
    with pytest.raises(ValueError):
        esr._command_line(base + ["-mmd_alphas", "0.1,"])
    with pytest.raises(ValueError):
        esr._command_line(base + ["-pca_dim", "two"])
    with pytest.raises(SystemExit) as info:
        esr._command_line(base[:6])
    assert info.value.code == 2


def test_help_texts(esr, capsys):
    with pytest.raises(SystemExit):
        esr._command_line(["--help"])
    out = " ".join(capsys.readouterr().out.split())
    for text in ["Generate an alert cache file for IA search & rank runtime.", "json file with alerts",
                 "Cache file to be generated. Can be used with runtime for fast loading.", "Package config file.",
                 "Filter format: <key>:<value>.", "The value can be '' (will do no filtering)",
                 "Key within an alert carrying timestamp", "Comma-separated alpha values for the MMD",
                 "Activates projection PCA.", "Turn off verbosity.", "-tfield <str>", "-s, --silent"]:
        assert text in out


def launcher():
    here = os.path.dirname(os.path.abspath(importlib.import_module(PATH).__file__))
    build = here[: here.index(os.sep + "python" + os.sep)]
    return os.path.join(build, "bin", "zentra-embedding-cache")


def run_launcher(tmp_path, *args):
    env = dict(os.environ, PYTHONPATH=str(fk.fakes_dir(tmp_path)))
    return subprocess.run([launcher(), *args], capture_output=True, text=True, env=env)


def test_launcher_cache_gives_the_same_search(esr, files, tmp_path):
    alertfn, configfn, cachefn = files
    res = run_launcher(tmp_path, "-i", alertfn, "-o", cachefn, "-config", configfn,
                       "-filters", "datacenter:east, datacenter:west")
    assert res.returncode == 0, res.stderr
    assert res.stdout.endswith("INFO: Completed.\n") and os.path.exists(cachefn)
    built = esr.SearchAndRankWindowedEmbeddings(dict(fk.WINDOWED_CONFIG), alertfn, verbose=False,
                                                staggered_filters="datacenter:east, datacenter:west")
    loaded = esr.SearchAndRankWindowedEmbeddings(dict(fk.WINDOWED_CONFIG), alertfn, verbose=False,
                                                 emb_database_input_cache_file=cachefn)
    assert list(loaded.emb_db) == ["{'datacenter': 'east'}", "{'datacenter': 'west'}"]
    for e in (built, loaded):
        e._setup_query_constraints("datacenter:east")
    a = built.search_drop_each(3900, 800)
    b = loaded.search_drop_each(3900, 800)
    assert list(a) == list(b) and len(a) > 3
    for k in a:
        if k != "all_window_alerts":
            assert a[k]["scores"] == b[k]["scores"] and a[k]["scores"]


@pytest.mark.parametrize("args, code", [(["-i", "x.json"], 2), (["--bogus"], 2)])
def test_launcher_usage_errors(tmp_path, args, code):
    res = run_launcher(tmp_path, *args)
    assert res.returncode == code and "usage:" in res.stderr


def test_launcher_failure_exits_1_without_cache(files, tmp_path):
    alertfn, configfn, cachefn = files
    res = run_launcher(tmp_path, "-i", alertfn, "-o", cachefn, "-config", configfn, "-filters", "datacenter:")
    assert res.returncode == 1 and res.stderr.strip().splitlines()[-1] == "AssertionError"
    assert not os.path.exists(cachefn)


SETTINGS = ("'modelfn', 'num_layers', 'cell_size', 'seq_length', 'l2_weight', 'fea_dim', 'fea_descr', 'dicts_fn', "
            "'time_resolution'")


@pytest.mark.parametrize("content, fault", [
    ("{}", "the package configuration {fn} lacks the keys " + SETTINGS + " of the embedding server's settings"),
    (json.dumps({k: v for k, v in fk.WINDOWED_CONFIG.items() if k != "dicts_fn"}),
     "the package configuration {fn} lacks the key 'dicts_fn' of the embedding server's settings"),
    ("[1, 2]", "the package configuration {fn} is not a JSON object: it holds a list"),
    (json.dumps(dict(fk.WINDOWED_CONFIG, num_layers="2")),
     "the package configuration {fn} gives 'num_layers' as a text (\"2\"): it must be an integer"),
    (json.dumps(dict(fk.WINDOWED_CONFIG, l2_weight=True)),
     "the package configuration {fn} gives 'l2_weight' as a boolean (true): it must be a number"),
    (json.dumps(dict(fk.WINDOWED_CONFIG, verbose=False)),
     "the package configuration {fn} sets 'verbose', which the command line sets (-s, --silent)"),
    ("{nope", "cannot read the package configuration {fn}: JSONDecodeError: Expecting property name enclosed in "
              "double quotes: line 1 column 2 (char 1)"),
    (None, "cannot read the package configuration {fn}: No such file or directory"),
], ids=["empty", "one missing", "list", "text count", "flag weight", "verbose", "no JSON", "no file"])
def test_launcher_refuses_a_package_configuration_in_one_line(files, tmp_path, content, fault):
    alertfn, _, cachefn = files
    (tmp_path / "pkg").mkdir()
    configfn = os.path.join("pkg", "config.json")
    if content is not None:
        (tmp_path / configfn).write_text(content)
    res = subprocess.run([launcher(), "-i", alertfn, "-o", cachefn, "-config", configfn, "-filters", "datacenter:east"],
                         capture_output=True, text=True, cwd=tmp_path,
                         env=dict(os.environ, PYTHONPATH=str(fk.fakes_dir(tmp_path))))
    assert (res.returncode, res.stderr) == (1, "zentra-embedding-cache: error: " + fault.format(fn=configfn) + "\n")
    assert res.stdout == "" and not os.path.exists(cachefn)
