import copy
import io
import json
import os
import pathlib
import pickle
import pickletools
import subprocess
import sys
import tempfile
import threading
import types
import uuid
import zipfile

import numpy as np
import pytest
from sklearn.datasets import make_regression
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline
from zentra_ts_libs.deps.drell.utils import pipeline_storage as ps

CORE, META = "search_pipeline_core.pkl", "metadata.pkl"


# ------------------------------------------------------------------ doubles

class KerasModelDouble:
    """A network whose type text holds "keras.models"; `save` writes its tag to the file."""

    def __init__(self, tag="net", picklable=True):
        self.tag = tag
        if not picklable:
            self.lock = threading.Lock()

    def save(self, path):
        with open(path, "w") as f:
            f.write(self.tag)


KerasModelDouble.__module__ = "keras.models"


class KerasWrapperDouble:
    """A wrapper whose type text holds "keras.wrappers"; `model` fails to read when unset."""

    def __init__(self, network=None):
        self.network = network

    @property
    def model(self):
        if self.network is None:
            raise RuntimeError("not fitted yet")
        return self.network


KerasWrapperDouble.__module__ = "keras.wrappers.scikit_learn"


class WrapperModelDouble(KerasWrapperDouble):
    """Type text holding both "keras.wrappers" and "keras.models"."""

    def save(self, path):
        with open(path, "w") as f:
            f.write("wrapper itself")


WrapperModelDouble.__module__ = "keras.wrappers.keras.models"


class Holder:
    """An ordinary component that holds a network."""

    def __init__(self, network):
        self.network = network


class FailingSave(KerasModelDouble):
    def save(self, path):
        raise OSError("disk full")


FailingSave.__module__ = "keras.models"


class Interrupting:
    def __reduce__(self):
        raise KeyboardInterrupt


class SearchSubclass(DRELLPipeline):
    pass


@pytest.fixture
def keras_modules(monkeypatch):
    """Importable homes for the doubles, so an ordinary step holding one pickles."""
    for name in ("keras", "keras.models", "keras.wrappers", "keras.wrappers.scikit_learn"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    sys.modules["keras.models"].KerasModelDouble = KerasModelDouble
    sys.modules["keras.wrappers.scikit_learn"].KerasWrapperDouble = KerasWrapperDouble


@pytest.fixture
def made_dirs(monkeypatch):
    """Every directory the functions create with tempfile.mkdtemp, and the arguments used."""
    made, real = [], tempfile.mkdtemp

    def mkdtemp(*args, **kwargs):
        assert args == () and kwargs == {}
        made.append(real())
        return made[-1]

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    return made


@pytest.fixture
def fake_load_model(monkeypatch):
    """load_model as the module sees it: the loaded network is ("loaded", file content)."""
    calls = []

    def load_model(path):
        calls.append(path)
        with open(path) as f:
            return ("loaded", f.read())

    monkeypatch.setattr(ps, "load_model", load_model)
    return calls


@pytest.fixture(scope="module")
def data():
    return make_regression(n_samples=120, n_features=5, noise=0.1, random_state=0)


@pytest.fixture(scope="module")
def searched(data):
    X, y = data
    p = DRELLPipeline()
    p.set_stages([[("sc", StandardScaler())], [("ridge", Ridge()), ("lr", LinearRegression())]])
    p.execute(X, y, n_jobs=1)
    return p


def fitted_steps(data):
    X, y = data
    sc = StandardScaler().fit(X)
    return sc, LinearRegression().fit(sc.transform(X), y)


def read_archive(path):
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        return infos, {i.filename: z.read(i.filename) for i in infos}


def protocol_of(blob):
    op, arg, _ = next(pickletools.genops(blob))
    return arg if op.name == "PROTO" else None


def write_archive(path, metadata, core, extra=()):
    with zipfile.ZipFile(path, "w") as z:
        for name, blob in extra:
            z.writestr(name, blob, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(META, pickle.dumps(metadata), compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(CORE, pickle.dumps(core), compress_type=zipfile.ZIP_DEFLATED)


# ------------------------------------------------------------------ sklearn_pipeline_save

@pytest.mark.parametrize("name, ident, pkl, model", [
    (None, 0, "sklearn_pipeline_0.pkl", "keras_model_p0s1.h5"),
    (None, "best_est", "sklearn_pipeline_best_est.pkl", "keras_model_pbest_ests1.h5"),
    ("run", 3, "run_sklearn_pipeline_3.pkl", "keras_model_p3s1.h5"),
])
@pytest.mark.parametrize("as_path", [False, True])
def test_single_save_names_record_and_stored_copy(tmp_path, data, name, ident, pkl, model, as_path):
    sc, lr = fitted_steps(data)
    steps = [("sc", sc), ("net", KerasModelDouble("weights", picklable=False)), ("lr", lr)]
    pairs, pipe = list(steps), Pipeline(steps, verbose=True)
    record = ps.sklearn_pipeline_save(pipe, tmp_path if as_path else str(tmp_path), name, ident)
    assert list(record) == ["pipeline_save_path", "model_pathlist"]
    assert record == {"pipeline_save_path": str(tmp_path / pkl), "model_pathlist": [0, str(tmp_path / model), 0]}
    assert sorted(os.listdir(tmp_path)) == sorted([pkl, model])
    assert (tmp_path / model).read_text() == "weights"
    blob = (tmp_path / pkl).read_bytes()
    assert protocol_of(blob) == pickle.DEFAULT_PROTOCOL
    stored = pickle.loads(blob)
    assert type(stored) is Pipeline and stored.verbose is False and stored.memory is None
    assert [n for n, _ in stored.steps] == ["sc", "net", "lr"] and stored.steps[1] == ("net", None)
    assert np.array_equal(stored.steps[0][1].mean_, sc.mean_) and np.array_equal(stored.steps[2][1].coef_, lr.coef_)
    # the caller's pipeline is untouched: same list, same pairs, same components
    assert pipe.steps is steps and all(a is b for a, b in zip(pipe.steps, pairs)) and len(steps) == 3


def test_single_save_defaults_and_other_pipeline_classes(tmp_path, monkeypatch, data):
    monkeypatch.chdir(tmp_path)
    sc, lr = fitted_steps(data)

    class MyPipeline(Pipeline):
        pass

    record = ps.sklearn_pipeline_save(MyPipeline([("a", sc), ("b", FunctionTransformer()), ("c", lr)]))
    assert record == {"pipeline_save_path": os.path.join(os.getcwd(), "sklearn_pipeline_0.pkl"),
                      "model_pathlist": [0, 0, 0]}
    assert os.listdir(tmp_path) == ["sklearn_pipeline_0.pkl"]
    assert type(pickle.loads((tmp_path / "sklearn_pipeline_0.pkl").read_bytes())) is Pipeline
    # any object with a steps list is stored as a plain Pipeline over the same steps
    record = ps.sklearn_pipeline_save(types.SimpleNamespace(steps=[("n", KerasModelDouble())]), artifact_id=7)
    stored = pickle.loads((tmp_path / "sklearn_pipeline_7.pkl").read_bytes())
    assert type(stored) is Pipeline and stored.steps == [("n", None)] and record["model_pathlist"][0].endswith("p7s0.h5")


@pytest.mark.parametrize("component, file_text", [
    (KerasWrapperDouble(KerasModelDouble("inner")), "inner"),      # the wrapper's network is saved
    (KerasWrapperDouble(None), None),                              # no readable model: ordinary
    (WrapperModelDouble(None), "wrapper itself"),                  # then the "keras.models" test
    (Holder(KerasModelDouble("held")), None),                      # only the component's own type counts
])
def test_single_save_step_kinds(tmp_path, keras_modules, component, file_text):
    record = ps.sklearn_pipeline_save(Pipeline([("s", component)]), tmp_path, artifact_id=2)
    stored = pickle.loads((tmp_path / "sklearn_pipeline_2.pkl").read_bytes())
    model_file = tmp_path / "keras_model_p2s0.h5"
    if file_text is None:
        assert record["model_pathlist"] == [0] and not model_file.exists()
        assert type(stored.steps[0][1]) is type(component) and stored.steps[0][1] is not component
    else:
        assert record["model_pathlist"] == [str(model_file)] and model_file.read_text() == file_text
        assert stored.steps == [("s", None)]


def test_single_save_failures(tmp_path, data):
    sc, _ = fitted_steps(data)
    net = ("net", KerasModelDouble("w"))
    with pytest.raises(TypeError, match="unsupported operand"):
        ps.sklearn_pipeline_save(Pipeline([net]), tmp_path, artifact_name=5)
    assert os.listdir(tmp_path) == []
    # an ordinary step that does not pickle: after the model files, with the failure as context only
    with pytest.raises(Exception, match="^Model cannot be pickled!$") as info:
        ps.sklearn_pipeline_save(Pipeline([net, ("f", FunctionTransformer(lambda x: x))]), tmp_path)
    assert type(info.value) is Exception and info.value.__cause__ is None
    assert isinstance(info.value.__context__, (pickle.PicklingError, AttributeError))
    assert os.listdir(tmp_path) == ["keras_model_p0s0.h5"]
    # a missing directory fails inside the guarded block
    with pytest.raises(Exception, match="Model cannot be pickled!") as info:
        ps.sklearn_pipeline_save(Pipeline([("sc", sc)]), tmp_path / "missing")
    assert isinstance(info.value.__context__, FileNotFoundError)
    # a failing Keras save reaches the caller as it is, and no pickle is written
    with pytest.raises(OSError, match="disk full"):
        ps.sklearn_pipeline_save(Pipeline([("sc", sc), ("net", FailingSave())]), tmp_path, artifact_id=9)
    assert not (tmp_path / "sklearn_pipeline_9.pkl").exists()
    # interrupts are not turned into the module's error
    with pytest.raises(KeyboardInterrupt):
        ps.sklearn_pipeline_save(Pipeline([("i", Interrupting())]), tmp_path, artifact_id=8)


def test_failed_single_save_keeps_an_existing_pickle(tmp_path):
    target = tmp_path / "sklearn_pipeline_0.pkl"
    target.write_bytes(b"good")
    with pytest.raises(Exception, match="Model cannot be pickled!"):
        ps.sklearn_pipeline_save(Pipeline([("f", FunctionTransformer(lambda x: x))]), tmp_path)
    assert target.read_bytes() == b"good" and os.listdir(tmp_path) == ["sklearn_pipeline_0.pkl"]


# ------------------------------------------------------------------ archives of mode "pipeline"

@pytest.mark.parametrize("cls", [DRELLPipeline, SearchSubclass])
def test_whole_pipeline_archive_round_trip(tmp_path, made_dirs, searched, data, cls):
    X, _ = data
    p = copy.deepcopy(searched)
    p.__class__ = cls
    best, ests = p.best_estimator, p.best_estimators
    target = tmp_path / "arch.zip"
    target.write_bytes(b"an older file, replaced whole" * 100)
    ps.save_pipeline(p, target)
    assert p.best_estimator is best and p.best_estimators is ests
    infos, blobs = read_archive(target)
    assert [i.filename for i in infos] == [META, CORE]
    assert all(i.compress_type == zipfile.ZIP_DEFLATED and not i.is_dir() for i in infos)
    assert pickle.loads(blobs[META]) == {"mode": "pipeline"}
    assert {protocol_of(b) for b in blobs.values()} == {pickle.DEFAULT_PROTOCOL}
    inner = pickle.loads(blobs[CORE])
    assert type(inner) is cls and len(inner.best_estimators) == 2
    loaded = ps.load_pipeline(str(target))
    assert type(loaded) is cls
    np.testing.assert_array_equal(loaded.predict(X), p.predict(X))
    assert len(made_dirs) == 2 and not any(os.path.exists(d) for d in made_dirs)


def test_save_refuses_other_objects_and_creates_nothing(tmp_path, made_dirs):
    with pytest.raises(Exception, match="^Pipeline is not an DRELL Pipeline$"):
        ps.save_pipeline(Pipeline([("r", Ridge())]), tmp_path / "a.zip")
    assert made_dirs == [] and os.listdir(tmp_path) == []


# ------------------------------------------------------------------ archives of mode "path"

def keras_pipe(data, tag):
    sc, lr = fitted_steps(data)
    return Pipeline([("sc", sc), ("net", KerasModelDouble(tag, picklable=False)), ("lr", lr)])


def test_path_mode_archive_layout(tmp_path, made_dirs, searched, data):
    p = copy.deepcopy(searched)
    best, plain = keras_pipe(data, "best"), p.best_estimators[0]
    ests = [plain, keras_pipe(data, "second")]
    p.best_estimator, p.best_estimators = best, ests
    ps.save_pipeline(p, str(tmp_path / "arch.zip"))
    assert p.best_estimator is best and p.best_estimators is ests and ests[0] is plain
    infos, blobs = read_archive(tmp_path / "arch.zip")
    assert [i.filename for i in infos] == [
        "sklearn_pipeline_best_est.pkl", "keras_model_pbest_ests1.h5", "sklearn_pipeline_0.pkl",
        "sklearn_pipeline_1.pkl", "keras_model_p1s1.h5", META, CORE]
    assert all(i.compress_type == zipfile.ZIP_DEFLATED and "/" not in i.filename for i in infos)
    meta = pickle.loads(blobs[META])
    assert list(meta) == ["mode", "best_estimator", "best_estimators"] and meta["mode"] == "path"
    assert meta["best_estimator"] == {"pipeline_save_path": "sklearn_pipeline_best_est.pkl",
                                      "model_pathlist": [0, "keras_model_pbest_ests1.h5", 0]}
    assert meta["best_estimators"] == [
        {"pipeline_save_path": "sklearn_pipeline_0.pkl", "model_pathlist": [0, 0]},
        {"pipeline_save_path": "sklearn_pipeline_1.pkl", "model_pathlist": [0, "keras_model_p1s1.h5", 0]}]
    assert blobs["keras_model_p1s1.h5"] == b"second"
    inner = pickle.loads(blobs[CORE])
    assert inner.best_estimator is None and inner.best_estimators is None and inner.paths
    assert {protocol_of(b) for n, b in blobs.items() if n.endswith(".pkl")} == {pickle.DEFAULT_PROTOCOL}
    assert not os.path.exists(made_dirs[0])
    # no TensorFlow here: loading reaches the Keras step and names it; the extraction is removed
    with pytest.raises(ImportError, match="TensorFlow"):
        ps.load_pipeline(tmp_path / "arch.zip")
    assert len(made_dirs) == 2 and not os.path.exists(made_dirs[-1])


def test_path_mode_load_with_a_load_model_double_at_import(tmp_path, searched, data):
    X, _ = data
    p = copy.deepcopy(searched)
    p.best_estimator = keras_pipe(data, "best")
    p.best_estimators = [p.best_estimator, p.best_estimators[1]]
    ps.save_pipeline(p, tmp_path / "arch.zip")
    code = (
        "import json, sys, types\n"
        "for name in ('tensorflow', 'tensorflow.keras', 'tensorflow.keras.models'):\n"
        "    sys.modules[name] = types.ModuleType(name)\n"
        "def load_model(path):\n"
        "    return ('loaded', open(path).read())\n"
        "sys.modules['tensorflow.keras.models'].load_model = load_model\n"
        "from zentra_ts_libs.deps.drell.utils import pipeline_storage as ps\n"
        f"p = ps.load_pipeline({str(tmp_path / 'arch.zip')!r})\n"
        "b, e = p.best_estimator, p.best_estimators\n"
        "print(json.dumps({'best': [[n, repr(c) if i != 1 else c] for i, (n, c) in enumerate(b.steps)],\n"
        "                  'first': e[0].steps[1][1], 'distinct': e[0] is not b, 'types': [type(x).__name__ for x in e],\n"
        f"                  'pred': (e[1].predict({X[:3].tolist()!r})).tolist()}}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["best"][1] == ["net", ["loaded", "best"]] and got["best"][0][0] == "sc"
    assert got["first"] == ["loaded", "best"] and got["distinct"] and got["types"] == ["Pipeline", "Pipeline"]
    np.testing.assert_allclose(got["pred"], p.best_estimators[1].predict(X[:3]))


@pytest.mark.parametrize("best, ests, names, keys", [
    ("keras", None, ["sklearn_pipeline_best_est.pkl", "keras_model_pbest_ests1.h5"], ["mode", "best_estimator"]),
    ("keras", [], ["sklearn_pipeline_best_est.pkl", "keras_model_pbest_ests1.h5"],
     ["mode", "best_estimator", "best_estimators"]),
    (None, ["keras"], ["sklearn_pipeline_0.pkl", "keras_model_p0s1.h5"], ["mode", "best_estimators"]),
    ("same", ["keras"], ["sklearn_pipeline_best_est.pkl", "keras_model_pbest_ests1.h5", "sklearn_pipeline_0.pkl",
                         "keras_model_p0s1.h5"], ["mode", "best_estimator", "best_estimators"]),
])
def test_path_mode_cases_round_trip(tmp_path, made_dirs, fake_load_model, data, best, ests, names, keys):
    p = DRELLPipeline()
    p.set_stages([[("r", Ridge())]])
    ests_obj = None if ests is None else [keras_pipe(data, f"e{i}") for i in range(len(ests))]
    best_obj = {"keras": keras_pipe(data, "b"), None: None, "same": ests_obj and ests_obj[0]}[best]
    p.best_estimator, p.best_estimators = best_obj, ests_obj
    ps.save_pipeline(p, tmp_path / "a.zip")
    ps.save_pipeline(p, tmp_path / "b.zip")
    infos, blobs = read_archive(tmp_path / "a.zip")
    assert [i.filename for i in infos] == names + [META, CORE]
    assert [i.filename for i in read_archive(tmp_path / "b.zip")[0]] == names + [META, CORE]
    assert list(pickle.loads(blobs[META])) == keys
    loaded = ps.load_pipeline(tmp_path / "a.zip")
    if best_obj is None:
        assert loaded.best_estimator is None
    else:
        assert loaded.best_estimator.steps[1] == ("net", ("loaded", "e0" if best == "same" else "b"))
    if ests_obj is None:
        assert loaded.best_estimators is None
    else:
        assert [e.steps[1][1] for e in loaded.best_estimators] == [("loaded", f"e{i}") for i in range(len(ests))]
        assert all(e is not loaded.best_estimator for e in loaded.best_estimators)
    assert not any(os.path.exists(d) for d in made_dirs)


@pytest.mark.parametrize("case", ["both_none", "second_pickling", "single_save", "interrupt"])
def test_path_mode_failures_keep_the_caller_object(tmp_path, made_dirs, data, case):
    p = DRELLPipeline()
    best, ests = keras_pipe(data, "b"), [keras_pipe(data, "e")]
    p.best_estimator, p.best_estimators = best, ests
    if case == "both_none":
        p.best_estimator = p.best_estimators = best = ests = None
    if case in ("both_none", "second_pickling"):   # the second pickling fails too
        p.other = threading.Lock()
        expected, text = TypeError, "pickle"
    elif case == "single_save":
        ests[0].steps.append(("f", FunctionTransformer(lambda x: x)))
        expected, text = Exception, "Model cannot be pickled!"
    else:                                           # an interrupt is no reason to fall back
        p.other = Interrupting()
        expected, text = KeyboardInterrupt, ""
    with pytest.raises(expected, match=text):
        ps.save_pipeline(p, tmp_path / "a.zip")
    assert p.best_estimator is best and p.best_estimators is ests
    assert os.listdir(tmp_path) == []
    assert len(made_dirs) == 1 and os.path.isdir(made_dirs[0])          # left in place on error
    assert os.stat(made_dirs[0]).st_mode & 0o777 == 0o700


def test_failed_archive_write_keeps_an_existing_archive(tmp_path, monkeypatch, made_dirs, searched):
    target = tmp_path / "arch.zip"
    ps.save_pipeline(searched, target)
    good = target.read_bytes()
    real = zipfile.ZipFile.write

    def write(self, filename, arcname=None, *args, **kwargs):
        if arcname == CORE:
            raise OSError(28, "No space left on device")
        return real(self, filename, arcname, *args, **kwargs)

    monkeypatch.setattr(zipfile.ZipFile, "write", write)
    with pytest.raises(OSError, match="No space left"):
        ps.save_pipeline(searched, target)
    assert target.read_bytes() == good and os.listdir(tmp_path) == ["arch.zip"]
    assert os.path.isdir(made_dirs[-1])


# ------------------------------------------------------------------ loading crafted archives

def plain_pipe(tag=1.0):
    return Pipeline([("a", Ridge(alpha=tag)), ("b", Ridge()), ("c", Ridge()), ("d", Ridge())])


def record(name, models=(0, 0, 0, 0)):
    return {"pipeline_save_path": name, "model_pathlist": list(models)}


@pytest.mark.parametrize("meta, check", [
    ({"mode": "pipeline", "best_estimator": record("x.pkl")}, lambda p: p.best_estimator == "stored"),
    ({"mode": "Path", "best_estimator": record("x.pkl")}, lambda p: p.best_estimator == "stored"),
    ({"mode": "path ", "best_estimators": []}, lambda p: p.best_estimators == "stored list"),
    ({"mode": "path"}, lambda p: p.best_estimator == "stored" and p.best_estimators == "stored list"),
    ({"mode": "path", "best_estimators": []}, lambda p: p.best_estimator == "stored" and p.best_estimators == []),
    ({"mode": "path", "best_estimators": [record("x.pkl"), record("y.pkl")]},
     lambda p: p.best_estimator == "stored" and [e.steps[0][1].alpha for e in p.best_estimators] == [1.0, 2.0]),
    ({"mode": "path", "best_estimator": record("x.pkl")},
     lambda p: [type(s[1]) for s in p.best_estimator.steps] == [Ridge] * 4),
    ({"mode": "path", "best_estimator": record("x.pkl", (0, 0, "keras_model_pbest_ests2.h5", 0))},
     lambda p: [s[1] if i == 2 else s[0] for i, s in enumerate(p.best_estimator.steps)]
     == ["a", "b", ("loaded", "net 2"), "d"] and p.best_estimator.steps[2][0] == "c"),
    ({"mode": "path", "best_estimator": record("x.pkl", (0, "other_model.h5", 0, 0))},
     lambda p: type(p.best_estimator.steps[1][1]) is Ridge),
])
def test_load_cases(tmp_path, made_dirs, fake_load_model, meta, check):
    core = DRELLPipeline()
    core.best_estimator, core.best_estimators = "stored", "stored list"
    extra = [("x.pkl", pickle.dumps(plain_pipe(1.0))), ("y.pkl", pickle.dumps(plain_pipe(2.0))),
             ("keras_model_pbest_ests2.h5", b"net 2"), ("other_model.h5", b"other")]
    write_archive(tmp_path / "a.zip", meta, core, extra)
    loaded = ps.load_pipeline(tmp_path / "a.zip")
    assert type(loaded) is DRELLPipeline and check(loaded)
    assert not os.path.exists(made_dirs[0])


def test_crafted_member_names_stay_inside_the_extraction_directory(tmp_path, made_dirs):
    up, absolute = f"zentra-up-{uuid.uuid4().hex}", f"zentra-abs-{uuid.uuid4().hex}"
    outer = tmp_path / "deep"
    outer.mkdir()
    with zipfile.ZipFile(outer / "a.zip", "w") as z:
        z.writestr(f"../{up}", b"x")
        z.writestr(f"/tmp/{absolute}", b"y")
        z.writestr(f"./../../{up}", b"z")
    with pytest.raises(FileNotFoundError):           # no metadata.pkl in it
        ps.load_pipeline(outer / "a.zip")
    (dest,) = made_dirs
    assert not os.path.exists(dest)                  # nothing extracted, the directory removed
    for outside in (tmp_path / up, pathlib.Path(tempfile.gettempdir()) / up, pathlib.Path("/tmp") / absolute):
        assert not outside.exists()


@pytest.mark.parametrize("name, models", [
    ("OUTSIDE", (0,)),
    ("../outside.pkl", (0,)),
    ("sub/x.pkl", (0,)),
    ("missing.pkl", (0,)),
    (".", (0,)),
    (3, (0,)),
    ("x.pkl", ("OUTSIDE_keras.h5",)),
    ("x.pkl", ("../keras_model.h5",)),
])
@pytest.mark.parametrize("key", ["best_estimator", "best_estimators"])
def test_records_naming_files_outside_the_archive_are_refused(tmp_path, fake_load_model, name, models, key):
    outside = tmp_path / "outside.pkl"
    outside.write_bytes(pickle.dumps(plain_pipe()))
    (tmp_path / "OUTSIDE_keras.h5").write_text("w")
    fix = {"OUTSIDE": str(outside), "OUTSIDE_keras.h5": str(tmp_path / "OUTSIDE_keras.h5")}
    rec = record(fix.get(name, name), [fix.get(m, m) for m in models])
    meta = {"mode": "path", key: rec if key == "best_estimator" else [record("x.pkl", (0,)), rec]}
    extra = [("x.pkl", pickle.dumps(Pipeline([("a", Ridge())]))), ("sub/x.pkl", b"")]
    write_archive(tmp_path / "a.zip", meta, DRELLPipeline(), extra)
    label = "'best_estimator'" if key == "best_estimator" else r"'best_estimators'\[1\]"
    with pytest.raises(ValueError, match=f"File-set record {label} names .*not an entry of this archive"):
        ps.load_pipeline(tmp_path / "a.zip")
    assert fake_load_model == []


class Unpicklable:
    def __reduce__(self):
        return (int, ("not a number",))             # fails when loaded


def bad_archive(path, case):
    if case == "missing file":
        return path / "missing.zip"
    if case == "not a zip":
        (path / "a.zip").write_bytes(b"not a zip archive")
    elif case == "no mode":
        write_archive(path / "a.zip", {"best_estimator": None}, DRELLPipeline())
    elif case == "bad pickle":
        write_archive(path / "a.zip", {"mode": "pipeline"}, Unpicklable())
    elif case == "record without models":
        write_archive(path / "a.zip", {"mode": "path", "best_estimator": {"pipeline_save_path": "x.pkl"}},
                      DRELLPipeline(), [("x.pkl", pickle.dumps(plain_pipe()))])
    return path / "a.zip"


@pytest.mark.parametrize("case, error", [
    ("missing file", FileNotFoundError), ("not a zip", zipfile.BadZipFile), ("no mode", KeyError),
    ("bad pickle", ValueError), ("record without models", KeyError)])
def test_load_errors_reach_the_caller_and_remove_the_extraction_directory(tmp_path, made_dirs, case, error):
    with pytest.raises(error):
        ps.load_pipeline(bad_archive(tmp_path, case))
    assert len(made_dirs) == 1 and not os.path.exists(made_dirs[0])


@pytest.mark.parametrize("meta, lacks", [
    ([], 'holds a metadata.pkl that is a list, not the metadata record (a dict with "mode")'),
    ({}, 'holds a metadata record without "mode"'),
    ({"mode": "path", "best_estimator": "x.pkl"},
     "holds a metadata record whose 'best_estimator' is a str, not a file-set record (a dict with "
     '"pipeline_save_path" and "model_pathlist")'),
    ({"mode": "path", "best_estimators": [record("x.pkl"), {"model_pathlist": [0]}]},
     "holds a metadata record whose 'best_estimators'[1] lacks \"pipeline_save_path\""),
    ({"mode": "path", "best_estimators": record("x.pkl")},
     "holds a metadata record whose 'best_estimators' is a dict, not a list of file-set records"),
    ({"mode": "path", "best_estimator": {"pipeline_save_path": "x.pkl", "model_pathlist": "keras.h5"}},
     "holds a metadata record whose 'best_estimator' has a \"model_pathlist\" that is a str, not a list"),
])
def test_a_malformed_metadata_record_is_refused_by_one_error_naming_the_archive(tmp_path, made_dirs,
                                                                                fake_load_model, meta, lacks):
    write_archive(tmp_path / "a.zip", meta, DRELLPipeline(), [("x.pkl", pickle.dumps(plain_pipe()))])
    with pytest.raises(ValueError) as e:
        ps.load_pipeline(tmp_path / "a.zip")
    assert isinstance(e.value, KeyError)  # a record without the key it needs, as before
    assert str(e.value) == f"The pipeline archive {tmp_path / 'a.zip'!r} {lacks}"
    assert fake_load_model == [] and not os.path.exists(made_dirs[0])


@pytest.fixture
def extracted(monkeypatch):
    """The entry names the loader writes to disk, in order."""
    names, real = [], zipfile.ZipFile.extract

    def extract(self, member, *args, **kwargs):
        names.append(member.filename if isinstance(member, zipfile.ZipInfo) else member)
        return real(self, member, *args, **kwargs)

    monkeypatch.setattr(zipfile.ZipFile, "extract", extract)
    monkeypatch.setattr(zipfile.ZipFile, "extractall", lambda *a, **k: pytest.fail("extractall"))
    return names


def test_only_the_entries_the_load_reads_are_extracted(tmp_path, made_dirs, fake_load_model, extracted, monkeypatch):
    junk = ("junk.bin", bytes(1 << 20))              # a megabyte of zeros, a few kilobytes deflated
    meta = {"mode": "path", "best_estimator": record("x.pkl", (0, "keras_model_a.h5", "other.h5", 0)),
            "best_estimators": [record("y.pkl")]}
    extra = [junk, ("x.pkl", pickle.dumps(plain_pipe(1.0))), ("y.pkl", pickle.dumps(plain_pipe(2.0))),
             ("keras_model_a.h5", b"net"), ("other.h5", b"not read"), ("z.pkl", b"not named")]
    write_archive(tmp_path / "a.zip", meta, DRELLPipeline(), extra)
    with zipfile.ZipFile(tmp_path / "a.zip") as z:
        needed = sum(z.getinfo(n).file_size for n in (META, CORE, "x.pkl", "y.pkl", "keras_model_a.h5"))
    monkeypatch.setattr(ps, "MAX_EXTRACTED_BYTES", needed)   # the junk would not fit: it does not count
    loaded = ps.load_pipeline(tmp_path / "a.zip")
    assert loaded.best_estimator.steps[1] == ("b", ("loaded", "net"))
    assert [e.steps[0][1].alpha for e in loaded.best_estimators] == [2.0]
    assert extracted == [META, CORE, "x.pkl", "keras_model_a.h5", "y.pkl"]
    assert not os.path.exists(made_dirs[0])


@pytest.mark.parametrize("cap_of, written", [
    (lambda sizes: sizes[META] - 1, []),                       # the metadata record alone is too large
    (lambda sizes: sizes[META] + sizes[CORE] - 1, [META]),     # the main pickle does not fit beside it
])
def test_entries_declaring_more_than_the_cap_are_refused_before_writing(tmp_path, made_dirs, extracted, monkeypatch,
                                                                         cap_of, written):
    write_archive(tmp_path / "a.zip", {"mode": "pipeline"}, DRELLPipeline())
    with zipfile.ZipFile(tmp_path / "a.zip") as z:
        sizes = {i.filename: i.file_size for i in z.infolist()}
    monkeypatch.setattr(ps, "MAX_EXTRACTED_BYTES", cap_of(sizes))
    with pytest.raises(ValueError, match=r"declares \d+ bytes in the entries a load reads, more than "
                                         r"MAX_EXTRACTED_BYTES \(\d+\)"):
        ps.load_pipeline(tmp_path / "a.zip")
    assert extracted == written and not os.path.exists(made_dirs[0])


def test_a_deflated_member_far_beyond_the_cap_is_never_inflated(tmp_path, made_dirs, extracted, monkeypatch):
    # the main pickle declares 64 MiB (deflated to a few kilobytes): with a 1 MiB cap nothing of it is written
    with zipfile.ZipFile(tmp_path / "bomb.zip", "w") as z:
        z.writestr(META, pickle.dumps({"mode": "pipeline"}), compress_type=zipfile.ZIP_DEFLATED)
        z.writestr(CORE, bytes(64 << 20), compress_type=zipfile.ZIP_DEFLATED)
    assert os.path.getsize(tmp_path / "bomb.zip") < 1 << 20
    monkeypatch.setattr(ps, "MAX_EXTRACTED_BYTES", 1 << 20)
    with pytest.raises(ValueError, match="MAX_EXTRACTED_BYTES"):
        ps.load_pipeline(tmp_path / "bomb.zip")
    assert extracted == [META] and not os.path.exists(made_dirs[0])


def test_the_default_cap_is_four_gibibytes():
    assert ps.MAX_EXTRACTED_BYTES == 4 * 1024 ** 3 and "MAX_EXTRACTED_BYTES" in ps.load_pipeline.__doc__


# ------------------------------------------------------------------ loading from a bucket

class Body:
    def __init__(self, data):
        self.data, self.reads = data, []

    def read(self, *args):
        self.reads.append(args)
        return self.data


class FakeClient:
    def __init__(self, objects, body_key="Body"):
        self.objects, self.body_key, self.calls, self.bodies = objects, body_key, [], []

    def get_object(self, **kwargs):
        self.calls.append(kwargs)
        if kwargs["Key"] not in self.objects.get(kwargs["Bucket"], {}):
            raise LookupError("NoSuchKey")
        self.bodies.append(Body(self.objects[kwargs["Bucket"]][kwargs["Key"]]))
        return {self.body_key: self.bodies[-1]}


def test_load_from_bucket(tmp_path, made_dirs, searched, data):
    X, _ = data
    ps.save_pipeline(searched, tmp_path / "a.zip")
    made_dirs.clear()
    client = FakeClient({"models": {"runs/a.zip": (tmp_path / "a.zip").read_bytes()}})
    loaded = ps.load_pipeline_from_cos(client, "models", "runs/a.zip")
    np.testing.assert_array_equal(loaded.predict(X), searched.predict(X))
    assert client.calls == [{"Bucket": "models", "Key": "runs/a.zip"}] and client.bodies[0].reads == [()]
    assert len(made_dirs) == 2 and not any(os.path.exists(d) for d in made_dirs)


@pytest.mark.parametrize("client, error, dirs", [
    (FakeClient({}), LookupError, 1),
    (FakeClient({"models": {"k": b"x"}}, body_key="Stream"), AttributeError, 1),
    (FakeClient({"models": {"k": b"not a zip"}}), zipfile.BadZipFile, 2),   # the inner load's directory too
])
def test_load_from_bucket_failures_remove_the_download(made_dirs, client, error, dirs):
    with pytest.raises(error):
        ps.load_pipeline_from_cos(cos_client=client, bucket_name="models", filename="k")
    assert len(made_dirs) == dirs and not any(os.path.exists(d) for d in made_dirs)


def test_module_holds_the_four_functions_and_pickles_them_by_name():
    names = ["sklearn_pipeline_save", "save_pipeline", "load_pipeline", "load_pipeline_from_cos"]
    for name in names:
        assert pickle.loads(pickle.dumps(getattr(ps, name))) is getattr(ps, name)
    assert "trusted" in ps.load_pipeline.__doc__ and "trusted" in ps.load_pipeline_from_cos.__doc__
    assert 'mode "path"' in ps.save_pipeline.__doc__ and "plain scikit-learn" in ps.load_pipeline.__doc__
    assert ps.load_model is None
