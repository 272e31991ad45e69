"""Minimal stand-ins for the embedding servers and the alert filter that the embedding search
reads through its module globals, and a helper that builds an engine on them; the same as modules
for a launcher's run (fakes_dir)."""
import copy
import json
import textwrap

import numpy as np


def filter_alerts(alerts, constraints, verbose=True):
    """The alert filter's contract: records whose field contains every constraint's value."""
    if constraints is None:
        return copy.deepcopy(alerts)
    return [a for a in alerts if all(v in a[f] for f, v in constraints.items())]


class FakeWindowedServer:
    """One window per alert, ending on it: the vector is the alert's "vec" entry."""

    instances = []

    def __init__(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn,
                 time_resolution, timefield="createTime", timeparsestr="%Y-%m-%dT%H:%M:%SZ", verbose=True,
                 encoder_version="v2"):
        self.kwargs = dict(modelfn=modelfn, num_layers=num_layers, cell_size=cell_size, seq_length=seq_length,
                           l2_weight=l2_weight, fea_dim=fea_dim, fea_descr=fea_descr, dicts_fn=dicts_fn,
                           time_resolution=time_resolution, timefield=timefield, verbose=verbose,
                           encoder_version=encoder_version)
        self.timefield = timefield
        self.calls = []
        FakeWindowedServer.instances.append(self)

    def get_embeddings(self, json_inp):
        self.calls.append([a["id"] for a in json_inp])
        vecs = np.array([a["vec"] for a in json_inp], dtype=np.float32)
        ids = np.array([a["id"] for a in json_inp])
        times = np.array([a["updateTime"]["epoch_time"] for a in json_inp], dtype=float)
        return vecs, ids, times

    def get_oh_encodings(self, json_inp):
        vecs, ids, times = self.get_embeddings(json_inp)
        return np.hstack([vecs, np.ones((len(vecs), 1), dtype=np.float32)]), ids, times


class FakeStaticServer:
    def __init__(self, modelfn, layer_sizes, dropout_prob, l2_weight, dicts_fn, fea_descr, verbose=True,
                 encoder_version="v2", timefield="updateTime", idfield="id"):
        self.kwargs = dict(modelfn=modelfn, layer_sizes=layer_sizes, dropout_prob=dropout_prob,
                           l2_weight=l2_weight, dicts_fn=dicts_fn, fea_descr=fea_descr, verbose=verbose,
                           encoder_version=encoder_version, timefield=timefield, idfield=idfield)

    def get_embeddings(self, json_inp):
        vecs = np.array([a["vec"] for a in json_inp], dtype=float) * 2.0
        return vecs, [(a["id"], a["updateTime"]) for a in json_inp], np.arange(len(json_inp))


WINDOWED_CONFIG = dict(modelfn="m", num_layers=1, cell_size=4, seq_length=3, l2_weight=0.0, fea_dim=2,
                       fea_descr=[["discrete", 3]], dicts_fn="d", time_resolution=60, timefield="createTime",
                       origin_info={"by": "test"})
STATIC_CONFIG = dict(modelfn="m", layer_sizes=[4, 2], dropout_prob=None, l2_weight=0.0, dicts_fn="d",
                     fea_descr=[["discrete", 3]])


def make_alerts(times, dcs=None, dim=3, seed=0):
    rng = np.random.RandomState(seed)
    out = []
    for i, t in enumerate(times):
        a = {"id": "a%d" % i, "updateTime": {"epoch_time": t}, "vec": rng.normal(size=dim).round(6).tolist()}
        a["datacenter"] = dcs[i] if dcs is not None else "east"
        out.append(a)
    return out


def write_alerts(tmp_path, alerts, name="alerts.json"):
    fn = tmp_path / name
    fn.write_text(json.dumps(alerts))
    return str(fn)


def patch_module(monkeypatch, module):
    FakeWindowedServer.instances.clear()
    # through the namespace: reading the attributes would import the real siblings first
    monkeypatch.setitem(module.__dict__, "RuntimeWindowedAEServer", FakeWindowedServer)
    monkeypatch.setitem(module.__dict__, "RuntimeStaticAEServer", FakeStaticServer)
    monkeypatch.setitem(module.__dict__, "filter_alerts", filter_alerts)


# The modules that a launcher's run imports by their bare names, found first on its PYTHONPATH.
FAKES = {
    "windowed_embedding_server.py": """
        import numpy as np
        class RuntimeWindowedAEServer:
            def __init__(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn,
                         time_resolution, timefield="createTime", timeparsestr="", verbose=True, encoder_version="v2"):
                pass
            def get_embeddings(self, json_inp):
                return (np.array([a["vec"] for a in json_inp], dtype=np.float32),
                        np.array([a["id"] for a in json_inp]),
                        np.array([a["updateTime"]["epoch_time"] for a in json_inp]))
        """,
    "static_embedding_server.py": "class RuntimeStaticAEServer:\n    pass\n",
    "alert_features_runner.py": """
        def filter_alerts(alerts, constraints, verbose=True):
            return [a for a in alerts if all(v in a[f] for f, v in constraints.items())]
        """,
}


def fakes_dir(where):
    """A directory in `where` holding FAKES, for a launcher's PYTHONPATH."""
    fakes = where / "fakes"
    fakes.mkdir(exist_ok=True)
    for name, text in FAKES.items():
        (fakes / name).write_text(textwrap.dedent(text))
    return fakes
