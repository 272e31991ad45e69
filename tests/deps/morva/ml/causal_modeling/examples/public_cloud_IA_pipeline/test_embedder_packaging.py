import json
import os
import stat
import subprocess
from pathlib import Path

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from launchers import launcher
from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline import embedder_packaging as ep

LAUNCHER = launcher("zentra-embedder-packaging")
DESCR = [["discrete", 5], ["discrete", 3], ["discrete", 9]]


@pytest.fixture
def trained(tmp_path):
    """A training run's outputs: feature file, checkpoint files and dictionaries."""
    run = tmp_path / "run"
    run.mkdir()
    fea = run / "features.h5"
    with h5py.File(fea, "w") as f:
        f.create_dataset(ep.TRAINSET_X_KEY, data=np.zeros((7, 12, 3)))
        f.create_dataset(ep.TRAINSET_DESCR_KEY, data=json.dumps(DESCR))
    for ext in (".index", ".meta", ".data-00000-of-00001"):
        (run / ("checkpoints-3999" + ext)).write_bytes(b"w" + ext.encode())
    (run / "checkpoints-39990.index").write_bytes(b"another checkpoint")
    (run / "checkpoints-3999.index").chmod(0o640)
    os.utime(run / "checkpoints-3999.index", (1_000_000_000, 1_100_000_000))
    dicts = run / "features.h5.dicts.json"
    dicts.write_text("{}")
    return run


def package(trained, package_dir, **kw):
    args = dict(package_dir=str(package_dir), feafn=str(trained / "features.h5"),
                modelfn=str(trained / "checkpoints-3999"), num_layers=2, cell_size=16, l2_weight=0.001,
                encoder_version="v2", time_resolution=60, dicts_fn=str(trained / "features.h5.dicts.json"),
                timefield="updateTime")
    args.update(kw)
    return ep.assemble_config_and_package_all(**args)


def test_package_layout_config_and_messages(trained, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    package(trained, "out/pkg_a")
    out = capsys.readouterr().out.splitlines()
    pkg = tmp_path / "out" / "pkg_a"
    copied = sorted(p.name for p in pkg.iterdir())
    # The prefix takes its own files only, not those of checkpoint 39990.
    assert copied == sorted(["checkpoints-3999.index", "checkpoints-3999.meta",
                             "checkpoints-3999.data-00000-of-00001", "features.h5.dicts.json", "config.json"])
    src, dst = trained / "checkpoints-3999.index", pkg / "checkpoints-3999.index"
    assert dst.read_bytes() == src.read_bytes()
    assert stat.S_IMODE(dst.stat().st_mode) == 0o640 and dst.stat().st_mtime == 1_100_000_000

    raw = (pkg / "config.json").read_text()
    config = json.loads(raw)
    assert list(config) == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                            "encoder_version", "timefield", "fea_descr", "time_resolution", "dicts_fn", "origin_info"]
    assert config["modelfn"] == "./pkg_a/checkpoints-3999"
    assert config["dicts_fn"] == "./pkg_a/features.h5.dicts.json"
    assert (config["seq_length"], config["fea_dim"], config["fea_descr"]) == (12, 3, DESCR)
    assert (config["num_layers"], config["l2_weight"], config["time_resolution"]) == (2, 0.001, 60)
    assert config["origin_info"] == (f"Original model location: {trained}/checkpoints-3999; "
                                     f"Original dictsfn location: {trained}/features.h5.dicts.json; "
                                     f"Original feature file location: {trained}/features.h5; ")
    assert raw == json.dumps(config, indent=4) and not raw.endswith("\n")

    assert out[0] == "INFO: Creating target directory:  out/pkg_a"
    assert out[1] == f"INFO: Reading feature file:  {trained}/features.h5"
    assert out[2].startswith("INFO: Determined seq_len=12, fea_dim=3, and descr=")
    assert out[3] == "INFO: Copying model files..."
    assert sorted(out[4:7]) == sorted(f"INFO:\t\t{trained}/checkpoints-3999{e} --> out/pkg_a"
                                      for e in (".index", ".meta", ".data-00000-of-00001"))
    assert out[7:] == ["INFO: Copying dict file...", "INFO:\t\tfeatures.h5.dicts.json --> out/pkg_a"]


@pytest.mark.parametrize("form", ["{root}/pkg_a/", "out/../pkg_a", "pkg_a", "./pkg_a//"])
def test_publish_dir_is_the_last_component(trained, tmp_path, monkeypatch, capsys, form):
    monkeypatch.chdir(tmp_path)
    package(trained, form.format(root=tmp_path))
    config = json.loads((tmp_path / "pkg_a" / "config.json").read_text())
    assert config["modelfn"] == "./pkg_a/checkpoints-3999"


def test_occupied_directory(trained, tmp_path, capsys):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    package(trained, pkg)  # empty: reused without a warning
    assert "WARN" not in capsys.readouterr().out
    (pkg / "unrelated.txt").write_text("x")
    with pytest.raises(RuntimeError) as err:
        package(trained, pkg)
    assert str(err.value) == f'ERROR: Package directory "{pkg}" already exists and is not empty. (Use "-f" to force)'
    assert (pkg / "unrelated.txt").exists()
    capsys.readouterr()
    package(trained, pkg, force=True)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f'WARN: Package directory "{pkg}" already exists and is not empty. REMOVING! (-f)'
    assert not (pkg / "unrelated.txt").exists() and (pkg / "config.json").exists()


def test_force_refuses_the_working_directory_and_above(trained, tmp_path, monkeypatch):
    work = tmp_path / "a" / "b"
    work.mkdir(parents=True)
    (work / "keep.txt").write_text("x")
    monkeypatch.chdir(work)
    for target in (".", str(tmp_path / "a")):
        with pytest.raises(ValueError, match="Refusing to remove"):
            package(trained, target, force=True)
    assert (work / "keep.txt").exists()


def test_failures(trained, tmp_path):
    with pytest.raises(RuntimeError, match="No model files match the checkpoint prefix"):
        package(trained, tmp_path / "p1", modelfn=str(trained / "checkpoints-12"))
    assert not (tmp_path / "p1" / "config.json").exists()
    with pytest.raises(FileNotFoundError):
        package(trained, tmp_path / "p2", dicts_fn=str(trained / "missing.json"))
    assert not (tmp_path / "p2" / "config.json").exists()
    # A setting without a JSON form: nothing is left under the config name.
    with pytest.raises(TypeError):
        package(trained, tmp_path / "p3", encoder_version=object())
    assert sorted(os.listdir(tmp_path / "p3")) == sorted(
        ["checkpoints-3999.index", "checkpoints-3999.meta", "checkpoints-3999.data-00000-of-00001",
         "features.h5.dicts.json"])
    bare = trained / "bare.h5"
    with h5py.File(bare, "w") as f:
        f.create_dataset(ep.TRAINSET_DESCR_KEY, data="[]")
    with pytest.raises((AssertionError, KeyError)):
        package(trained, tmp_path / "p4", feafn=str(bare))


def test_descriptor_held_as_utf8_bytes(trained, tmp_path):
    fea = trained / "bytes.h5"
    with h5py.File(fea, "w") as f:
        f.create_dataset(ep.TRAINSET_X_KEY, data=np.zeros((2, 4)))
        f.create_dataset(ep.TRAINSET_DESCR_KEY, data=np.bytes_(json.dumps(DESCR[:1]).encode()))
    package(trained, tmp_path / "pkg", feafn=str(fea))
    config = json.loads((tmp_path / "pkg" / "config.json").read_text())
    assert (config["seq_length"], config["fea_dim"]) == (4, 1)


def run_launcher(trained, packdir, *extra, dash="-"):
    values = {"packdir": str(packdir), "feafn": str(trained / "features.h5"),
              "modelfn": str(trained / "checkpoints-3999"), "num_layers": "2", "cell_size": "16",
              "l2_weight": "0.001", "encoder_version": "v2", "time_resolution": "60",
              "dicts_fn": str(trained / "features.h5.dicts.json"), "timefield": "updateTime"}
    for key, value in extra:
        values[key] = value
    argv = [str(LAUNCHER)]
    for key, value in values.items():
        if value is not None:
            argv += [dash + key, value]
    return argv


@pytest.mark.skipif(not LAUNCHER.exists(), reason="launcher not built")
class TestLauncher:
    def test_success_with_either_dash_form(self, trained, tmp_path):
        for dash, name in (("-", "a"), ("--", "b")):
            proc = subprocess.run(run_launcher(trained, tmp_path / name, dash=dash), capture_output=True, text=True)
            assert proc.returncode == 0, proc.stderr
            lines = proc.stdout.splitlines()
            assert lines[-1] == f"INFO: Packaging completed successfully. Package directory: {tmp_path / name}"
            assert sum("Packaging completed" in line for line in lines) == 1
            config = json.loads((tmp_path / name / "config.json").read_text())
            assert (config["num_layers"], config["cell_size"], config["l2_weight"]) == (2, 16, 0.001)

    def test_statuses(self, trained, tmp_path):
        pkg = tmp_path / "pkg"
        pkg.mkdir()
        (pkg / "old").write_text("x")
        proc = subprocess.run(run_launcher(trained, pkg), capture_output=True, text=True)
        assert proc.returncode == 1 and "already exists and is not empty" in proc.stderr
        assert "Packaging completed" not in proc.stdout and (pkg / "old").exists()
        for flag in ("-f", "--force"):
            proc = subprocess.run(run_launcher(trained, pkg) + [flag], capture_output=True, text=True)
            assert proc.returncode == 0, proc.stderr
            assert "REMOVING! (-f)" in proc.stdout
        # A fractional step fails in the conversion, before anything is touched.
        fresh = tmp_path / "fresh"
        proc = subprocess.run(run_launcher(trained, fresh, ("time_resolution", "1.5")), capture_output=True, text=True)
        assert proc.returncode == 1 and "ValueError" in proc.stderr and not fresh.exists()
        proc = subprocess.run(run_launcher(trained, fresh, ("timefield", None)), capture_output=True, text=True)
        assert proc.returncode == 2 and "-timefield" in proc.stderr and not fresh.exists()
        proc = subprocess.run([str(LAUNCHER), "--help"], capture_output=True, text=True)
        assert proc.returncode == 0 and "Autoencoder Model Packager" in proc.stdout
        assert '"path/checkpoints-3999"' in proc.stdout
        help_text = " ".join(proc.stdout.split())
        assert ('TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: '
                '"path/checkpoints-3999" which matches three files (.index, .meta, .data)') in help_text
