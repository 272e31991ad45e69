import importlib
import inspect
import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
wes = importlib.import_module(PKG + ".windowed_embedding_server")
ses = importlib.import_module(PKG + ".static_embedding_server")
afa = importlib.import_module(PKG + ".alert_feature_adapter")
sam = importlib.import_module(PKG + ".sequence_autoencoder_model")
stm = importlib.import_module(PKG + ".static_autoencoder_model")
ep = importlib.import_module(PKG + ".embedder_packaging")
A = afa.appAdapterViskFeatures
W = wes.RuntimeWindowedAEServer
S = ses.RuntimeStaticAEServer


# ----------------------------------------------------------------------------- alert windows

class CodeEncoder:
    """One segment of 4 symbols: the code is the alert's "code" member."""

    def encode(self, alerts, id_field="id"):
        if not alerts:
            raise IndexError("list index out of range")
        return (np.array([[a["code"]] for a in alerts]), np.array([a[id_field] for a in alerts]),
                [("discrete", 4)])


def hand_server(T, resolution=10):
    s = W.__new__(W)
    s.fea_encoder, s.timefield, s.time_resolution, s.seq_len, s.verbose = CodeEncoder(), "createTime", resolution, T, False
    return s


def alerts(*rows):
    return [{"id": i, "code": c, "createTime": {"epoch_time": t}} for i, t, c in rows]


WINDOW_CASES = {
    # name: (T, alerts (id, time, code), codes[k][t], ids[k][t], times[k][t])
    "one alert, T=2": (2, [("a", 5, 1)], [], [], []),
    "one alert, T=1": (1, [("a", 5, 1)], [[1]], [["a"]], [[5]]),
    "alerts in one slot": (1, [("a", 0, 1), ("b", 0, 2), ("c", 0, 3)], [[1]], [["a"]], [[0]]),
    "half-way goes to the even slot": (1, [("a", 0, 1), ("b", 15, 2)], [[1], [2]], [["a"], ["b"]], [[0], [20]]),
    "unsorted input": (1, [("a", 10, 1), ("b", 0, 2), ("c", 30, 3)], [[1], [3]], [["a"], ["c"]], [[10], [30]]),
    "long gap keeps 2T-1 padding slots": (2, [("a", 0, 1), ("b", 100, 2)], [[4, 2]], [["-1", "b"]], [[30, 100]]),
    "windows end on the slots from T-1 on": (3, [("a", 0, 0), ("b", 10, 1), ("c", 20, 2), ("d", 30, 3)],
                                             [[0, 1, 2], [1, 2, 3]], [["a", "b", "c"], ["b", "c", "d"]],
                                             [[0, 10, 20], [10, 20, 30]]),
    "short gap shows equidistant padding": (3, [("a", 0, 1), ("b", 20, 2)], [[1, 4, 2]], [["a", "-1", "b"]],
                                            [[0, 10, 20]]),
}


@pytest.mark.parametrize("case", WINDOW_CASES, ids=list(WINDOW_CASES))
def test_alert_windows(case):
    T, rows, codes, ids, times = WINDOW_CASES[case]
    X, none, got_ids, got_times = hand_server(T)._json_to_vec(alerts(*rows))
    assert none is None
    assert X.shape == (len(codes), T, 1) and got_ids.shape == got_times.shape == (len(codes), T)
    np.testing.assert_array_equal(X[..., 0].reshape(len(codes), T), np.array(codes).reshape(len(codes), T))
    assert got_ids.tolist() == ids  # text ids: the marker is the text "-1"
    assert got_times.dtype == np.float64 and got_times.tolist() == times


def test_integer_ids_and_failures():
    _, _, ids, _ = hand_server(2)._json_to_vec(alerts((7, 0, 1), (8, 20, 2)))
    assert ids.tolist() == [[-1, 8]]
    s = hand_server(2)
    with pytest.raises(IndexError):
        s._json_to_vec([])
    with pytest.raises(KeyError):
        s._json_to_vec([{"id": "a", "code": 1, "updateTime": {"epoch_time": 0}}])
    with pytest.raises(ValueError):
        s._json_to_vec(alerts(("a", "soon", 1)))
    s.fea_encoder = None
    with pytest.raises(AssertionError):
        s._json_to_vec(alerts(("a", 0, 1)))


def test_numeric_text_times_and_verbose_line(capsys):
    s = hand_server(1)
    _, _, _, times = s._json_to_vec(alerts(("a", "5", 1), ("b", "25.0", 2)))
    assert times.tolist() == [[5.0], [25.0]]
    s.verbose = True
    s._json_to_vec(alerts(("a", 5, 1)))
    assert "INFO: Windowing features..." in capsys.readouterr().out.splitlines()


# ----------------------------------------------------------------------------- a real package

def visk_alert(i, t):
    return {"id": f"al{i}", "service": [f"svc{i % 2}"], "event": f"ev{i % 3}", "severity": i % 2, "region": "us",
            "datacenter": "dc1", "resource": f"net{i % 2}.sw0{i % 3}.port{i % 2}.a.b", "text": f"link {i}",
            "createTime": {"epoch_time": t}}


TRAIN_ALERTS = [visk_alert(i, 60 * i + (7 if i % 4 == 0 else 0)) for i in range(40)]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """Encoder dictionaries, a briefly trained sequence model and its package directory."""
    root = tmp_path_factory.mktemp("pkg")
    enc = A("v2", verbose=False)
    enc.encoder_dicts = A.generate_lookup_dicts(TRAIN_ALERTS, "v2", count_floor=0, verbose=False)
    dicts_fn = str(root / "features.h5.dicts.json")
    enc.save(dicts_fn)
    X, _, descr = enc.encode(TRAIN_ALERTS)
    descr = [["discrete", int(size) + 1] for _, size in descr]  # one more code: the padding
    T = 4
    np.random.seed(3)
    model = sam.sequence_autoencoder_model(T, descr, verbose=False)
    dnn, _ = model.get_model_graph("train", cell_size=6, checkpoint_path=str(root / "checkpoints"))
    windows = np.stack([X[i:i + T] for i in range(len(X) - T)])
    feed = sam.sequence_autoencoder_model.create_input_feed_list(descr, windows)
    dnn.fit(feed * 3, None, n_epoch=2, batch_size=len(windows))
    fea = root / "features.h5"
    with h5py.File(fea, "w") as f:
        f.create_dataset(ep.TRAINSET_X_KEY, data=windows)
        f.create_dataset(ep.TRAINSET_DESCR_KEY, data=json.dumps(descr))
    ep.assemble_config_and_package_all(str(root / "pkg"), str(fea), str(root / "checkpoints-2"), 1, 6, 0.0, "v2",
                                       60, dicts_fn, "createTime")
    config = json.loads((root / "pkg" / "config.json").read_text())
    return root, config


def server_from(root, config, monkeypatch, **kw):
    monkeypatch.chdir(root)  # the package's paths are relative to its parent directory
    accepted = inspect.signature(W).parameters
    return W(**{**{k: v for k, v in config.items() if k in accepted}, **kw})


def test_windowed_server_from_a_package(package, monkeypatch, capsys):
    root, config = package
    srv = server_from(root, config, monkeypatch)
    # The server's own two lines, around what the encoder and the model description print.
    lines = [line for line in capsys.readouterr().out.splitlines()
             if line.startswith(("INFO: Feature encoder", "INFO: loading model"))]
    assert lines == ["INFO: Feature encoder initialized.", "INFO: loading model from ./pkg/checkpoints-2"]
    assert (srv.X_descr, srv.seq_len, srv.timefield, srv.timeparsestr, srv.encoder_version) == (
        config["fea_descr"], 4, "createTime", "%Y-%m-%dT%H:%M:%SZ", "v2")
    live = TRAIN_ALERTS[:12]
    E, ids, times = srv.get_embeddings(live)
    X, _, all_ids, all_times = srv._json_to_vec(live)
    assert E.dtype == np.float32 and E.shape == (len(X), 6) and len(X) == 9
    assert ids.tolist() == all_ids[:, -1].tolist() == [a["id"] for a in live[3:]]
    np.testing.assert_array_equal(times, all_times[:, -1])
    # The embedding is the encoder's final h, as the graph's own read-out gives it.
    np.testing.assert_array_equal(E, srv.DNNmodel.encode(srv._get_feed(X)).h)

    untimed = {k: v for k, v in live[0].items() if k != "createTime"}
    with pytest.raises(KeyError):
        srv.get_embeddings(live[1:] + [untimed])
    with pytest.raises(RuntimeError, match="region"):
        srv.get_embeddings([{"id": "x"}])
    E2, ids2, _ = srv.get_embeddings(live)
    np.testing.assert_array_equal(E2, E)
    assert ids2.tolist() == ids.tolist()

    oh, info, timeids = srv.get_oh_encodings(live)
    widths = [size for _, size in srv.X_descr]
    assert oh.shape == (len(X), sum(widths)) and info.shape == timeids.shape == (len(X), 4)
    edges = np.cumsum([0] + widths)
    for a, b in zip(edges[:-1], edges[1:]):
        assert (oh[:, a:b].sum(axis=1) == 1).all()

    probs = srv._get_output_probs(srv._get_feed(X))
    np.testing.assert_allclose(probs.sum(axis=-1), 1, rtol=1e-5)


def test_windowed_server_quiet_and_refusals(package, monkeypatch, capsys):
    root, config = package
    server_from(root, config, monkeypatch, verbose=False)
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match="feature version v9"):
        server_from(root, config, monkeypatch, encoder_version="v9")
    with pytest.raises(TypeError):
        server_from(root, config, monkeypatch, verbose=False, unknown=1)
    assert list(inspect.signature(W).parameters)[:9] == [
        "modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim", "fea_descr", "dicts_fn",
        "time_resolution"]


def test_softmax_keeps_large_logits_finite():
    srv = W.__new__(W)

    class Big:
        def predict(self, feed):
            return np.array([[[1000.0, 999.0]]], np.float32)

    srv.DNNmodel = Big()
    np.testing.assert_allclose(srv._get_output_probs([np.zeros((1, 1, 2))]), [[[0.7310586, 0.2689414]]], rtol=1e-6)


# ----------------------------------------------------------------------------- static server

def static_alert(i, t):
    return {"id": f"s{i}", "service": [f"svc{i % 2}"], "event": f"ev{i % 3}", "severity": i % 2, "region": "us",
            "datacenter": "dc1", "resource": f"net{i % 2}.sw0{i % 3}.port{i % 2}.a.b", "text": f"disk {i}",
            "updateTime": {"epoch_time": t}}


@pytest.fixture(scope="module")
def static_model(tmp_path_factory):
    root = tmp_path_factory.mktemp("static")
    records = [static_alert(i, i) for i in range(12)]
    dicts = A.generate_lookup_dicts(records, "v4", count_floor=0, verbose=False)
    with open(root / "dicts.pkl", "wb") as f:
        pickle.dump(dicts, f)
    _, descr = A.encode_one_visk_alert_v4(records[0], master_dict=dicts, generate_descr=True)
    descr = [list(d) for d in descr]
    np.random.seed(5)
    dnn, _ = stm.static_autoencoder_oh(descr).get_model_graph([6, 3, 3])
    dnn.save(str(root / "static.snap"))
    return root, descr


def static_server(root, descr, **kw):
    return S(str(root / "static.snap"), [6, 3, 3], None, 0.5, str(root / "dicts.pkl"), descr, **kw)


def test_static_server(static_model, capsys):
    root, descr = static_model
    srv = static_server(root, descr)
    assert capsys.readouterr().out.splitlines() == [f"INFO: Read dictionaries from {root / 'dicts.pkl'}",
                                                    f"INFO: loading model from {root / 'static.snap'}"]
    static_server(root, descr, verbose=False)
    assert capsys.readouterr().out.splitlines() == [f"INFO: loading model from {root / 'static.snap'}"]

    E, info, timeids = srv.get_embeddings([static_alert(0, 5)])
    assert E.dtype == np.float32 and E.shape == (1, 3) and info.shape == (1, 2) and timeids == [0]
    batch = [static_alert(1, 30), static_alert(2, 10), static_alert(3, 30), static_alert(4, 20)]
    E, info, timeids = srv.get_embeddings(batch)
    assert [row[0] for row in info] == ["s2", "s4", "s1", "s3"]  # time order, ties in input order
    assert info[0, 1] == {"epoch_time": 10} and timeids == [0, 1, 2, 3]
    assert [a["id"] for a in batch] == ["s1", "s2", "s3", "s4"]
    np.testing.assert_allclose(srv._get_output_probs(srv._get_feed(np.array(srv._json_to_vec(batch)[0]))).sum(axis=1),
                               1, rtol=1e-5)
    with pytest.raises(IndexError):
        srv.get_embeddings([])


def test_static_server_descriptor_discrepancy(static_model, capsys):
    root, descr = static_model
    wrong = [list(d) for d in descr]
    wrong[0][1] += 1
    dnn, _ = stm.static_autoencoder_oh(wrong).get_model_graph([6, 3, 3])
    dnn.save(str(root / "wrong.snap"))
    srv = S(str(root / "wrong.snap"), [6, 3, 3], None, 0.5, str(root / "dicts.pkl"), wrong, verbose=False)
    # not noticed at construction: the first call fails
    with pytest.raises(AssertionError, match="feature encoder discrepancy"):
        srv.get_embeddings([static_alert(0, 1)])


def test_static_server_refuses_a_json_dictionaries_file(static_model, tmp_path):
    root, descr = static_model
    bad = tmp_path / "dicts.json"
    bad.write_text("{}")
    with pytest.raises(pickle.UnpicklingError):
        S(str(root / "static.snap"), [6, 3, 3], None, 0.5, str(bad), descr)


# ----------------------------------------------------------------------------- self-check and names

# The unittest runner in a child that records every directory its own code makes (the audit event of
# os.mkdir, which os.makedirs raises for each level too) in the file RECORD names, whether the run
# passes or fails: the verdict reads only what this child did, never the shared temporary folder.
RECORDING_RUNNER = """
import json, os, sys, unittest
made = []
def record(event, args):
    if event == "os.mkdir":
        made.append(os.path.abspath(os.fsdecode(args[0])))
sys.addaudithook(record)
try:
    unittest.main(module=None, argv=["unittest", sys.argv[1]])
finally:
    with open(os.environ["RECORD"], "w") as f:
        json.dump(made, f)
"""


def test_self_check_under_the_unittest_runner(tmp_path):
    import os

    record = tmp_path / "made.json"
    proc = subprocess.run([sys.executable, "-c", RECORDING_RUNNER, PKG + ".sequence_autoencoder_selfcheck"],
                          capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ, RECORD=str(record)),
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert "Ran 3 tests" in proc.stderr
    made = json.loads(record.read_text())
    # the two checks that train make a fresh folder of the temporary directory each, named by a uuid4
    fresh = {d for d in made if os.path.dirname(d) == "/tmp" and len(os.path.basename(d)) == 36
             and os.path.basename(d).count("-") == 4}
    assert len(fresh) == 2, made
    inside = [d for d in made if any(d == f or d.startswith(f + os.sep) for f in fresh)]
    assert not [d for d in inside if os.path.exists(d)], made


def test_mock_data():
    sc = importlib.import_module(PKG + ".sequence_autoencoder_selfcheck")
    case = sc.TestSequence_autoencoder_model("test_get_model_graph")
    x, y, d = case._generate_mock_data(100, 10, [5, 3])
    assert x.shape == (100, 10, 2) and d == [("discrete", 5), ("discrete", 3)]
    assert x[..., 0].max() <= 4 and x[..., 1].max() <= 2 and x.dtype == np.float64
    y[0, 0, 0] = 99
    assert x[0, 0, 0] != 99
    x, _, d = case._generate_mock_data(2, 4, 3)
    assert x.shape == (2, 4, 1) and d == [("discrete", 3)]
    x, _, d = case._generate_mock_data(2, 4, [])
    assert x.shape == (2, 4, 0) and d == []


NAMES = ["windowed_embedding_server", "static_embedding_server", "embedder_packaging",
         "sequence_autoencoder_selfcheck"]


@pytest.mark.parametrize("bare_first", [False, True])
def test_bare_names_give_the_same_objects(bare_first):
    folder = __import__(PKG, fromlist=["x"]).__path__[0]
    code = ("import importlib, sys; sys.path.insert(0, %r)\n"
            "names = %r\n"
            "order = [(n, importlib.import_module(n)) for n in names] if %r else []\n"
            "full = [importlib.import_module(%r + '.' + n) for n in names]\n"
            "bare = [importlib.import_module(n) for n in names]\n"
            "if not order: assert all(a is b for a, b in zip(bare, full))\n"
            "for b, f in zip(bare, full):\n"
            "    for name in dir(f):\n"
            "        if not name.startswith('__'): assert getattr(b, name) is getattr(f, name), name\n"
            % (folder, NAMES, bare_first, PKG))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
