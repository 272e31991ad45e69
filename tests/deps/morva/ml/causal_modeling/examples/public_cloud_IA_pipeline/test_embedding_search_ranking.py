"""Embedding search: construction, database, query pool, cache file, window locator, _mmd_v2."""
import copy
import importlib
import os
import pickle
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
def make(esr, tmp_path):
    def build(alerts=None, config=None, **kw):
        if alerts is None:
            alerts = fk.make_alerts([100.0 * i for i in range(1, 11)])
        fn = fk.write_alerts(tmp_path, alerts)
        kw.setdefault("verbose", False)
        return esr.SearchAndRankWindowedEmbeddings(dict(fk.WINDOWED_CONFIG) if config is None else config, fn, **kw)

    return build


# ------------------------------------------------------------------ construction


def test_both_cache_paths_refused_before_anything(esr, tmp_path):
    with pytest.raises(ValueError, match=r"^ERROR: only one of the cache file options can be set at a time "
                                         r"\(input or output\)$"):
        esr.SearchAndRankWindowedEmbeddings({}, str(tmp_path / "missing.json"),
                                            emb_database_output_cache_file="a", emb_database_input_cache_file="b")
    assert fk.FakeWindowedServer.instances == []


@pytest.mark.parametrize("version", ["v2", "V1", None, "v3"])
def test_mmd_lib_versions_other_than_v1_pick_mmd_v2(make, esr, version):
    e = make(mmd_lib_version=version)
    assert e.mmd_distance_routine is esr.SearchAndRankWindowedEmbeddings._mmd_v2


def test_v1_fails_naming_mmd_v1_before_any_server(make):
    with pytest.raises(AttributeError, match="_mmd_v1"):
        make(mmd_lib_version="v1")
    assert fk.FakeWindowedServer.instances == []


def test_servers_get_the_filtered_configuration_plus_verbose(make):
    e = make(experimental_operating_mode=1, experimental_static_emb_config=dict(fk.STATIC_CONFIG))
    assert "origin_info" not in e.embsrv.kwargs
    assert e.embsrv.kwargs["timefield"] == "createTime" and e.embsrv.kwargs["verbose"] is False
    assert e.static_embsrv.kwargs["timefield"] == "updateTime"
    assert e._encoding_func == e._get_oh_encodings
    assert e.alerts_for_db is not e.alerts_mastercopy and e.encoder_version == "v2"


@pytest.mark.parametrize("which, key", [("windowed", "verbose"), ("static", "verbose"), ("static", "timefield")])
def test_doubled_keyword_is_a_type_error(make, which, key):
    config = dict(fk.WINDOWED_CONFIG)
    static = dict(fk.STATIC_CONFIG)
    (config if which == "windowed" else static)[key] = True
    with pytest.raises(TypeError, match="multiple values for keyword argument '%s'" % key):
        make(config=config, experimental_operating_mode=2, experimental_static_emb_config=static)


def test_mode_cases(make, esr):
    e = make(experimental_operating_mode=7)
    assert e._encoding_func == e._get_embeddings
    with pytest.raises(ValueError, match=r"^ERROR: unknown experimental mode None$"):
        make(experimental_static_emb_config=dict(fk.STATIC_CONFIG))
    e = make(experimental_operating_mode=esr.EXP_STATIC_EMBEDDINGS,
             experimental_static_emb_config=dict(fk.STATIC_CONFIG))
    assert e._encoding_func == e._get_static_embeddings
    # static mode without a static server has nothing to encode with
    with pytest.raises(ValueError, match="experimental_static_emb_config"):
        make(experimental_operating_mode=2)


def test_mmd_alphas_default_is_fresh_per_instance(make):
    a, b = make(), make()
    assert a.mmd_alphas == [0.1, 0.5] and a.mmd_alphas is not b.mmd_alphas


@pytest.mark.parametrize(
    "alerts",
    [
        fk.make_alerts([1.0]),
        [{"id": 1, "createTime": {"epoch_time": 1}}, {"id": 2, "createTime": {"epoch_time": 2}}],
        [{"id": 1, "updateTime": "2020-01-01"}, {"id": 2, "updateTime": {"epoch_time": 2}}],
    ],
)
def test_alert_checks_are_bare_assertions(make, alerts):
    with pytest.raises(AssertionError) as info:
        make(alerts=alerts)
    assert info.value.args == ()


def test_constructor_prints_in_order(make, capsys, tmp_path):
    make(verbose=True, staggered_filters="datacenter:east", emb_database_output_cache_file=str(tmp_path / "c.pkl"))
    out = capsys.readouterr().out.splitlines()
    expected = ["INFO: Loaded 10 alerts from", "INFO: Setting up query database:", "INFO: Sorting query alerts",
                "INFO: Initializing embedding database", "INFO: Staggered filters processing (for embedding db)...",
                "INFO: User-supplied staggered filters: datacenter:east", "INFO: Now filtering alerts...",
                "INFO: --> processing alerts with constraint {'datacenter': 'east'}",
                "INFO: -- --> Generating embeddings for this partition (size = 10)",
                "INFO: Processed 1 partitions, 10 total db vectors.", "INFO: Database ready.",
                "INFO: Saved database file in"]
    assert [next(line for line in out if line.startswith(e)) for e in expected]
    positions = [next(i for i, line in enumerate(out) if line.startswith(e)) for e in expected]
    assert positions == sorted(positions)


# ------------------------------------------------------------------ database


def dc_alerts():
    return fk.make_alerts([10.0 * i for i in range(1, 15)],
                          dcs=["east"] * 4 + ["northeast"] * 1 + ["west"] * 5 + ["w2"] * 4)


@pytest.mark.parametrize(
    "filters, keys",
    [
        (None, ["{'__ALL__': None}"]),
        ("datacenter:east", ["{'datacenter': 'east'}"]),           # 4 east + northeast: 5 kept
        ("datacenter:w2", []),                                     # 4 alerts: skipped
        ("datacenter:west, datacenter:east", ["{'datacenter': 'west'}", "{'datacenter': 'east'}"]),
        ("datacenter:east,datacenter:east", ["{'datacenter': 'east'}"]),
    ],
)
def test_partitions_and_their_keys(make, filters, keys):
    e = make(alerts=dc_alerts(), staggered_filters=filters)
    assert list(e.emb_db) == keys
    assert list(e.db_time_array) == keys == list(e.db_alertid_array) == list(e.alerts_for_db)
    for k in keys:
        assert len(e.emb_db[k]) == len(e.db_time_array[k]) == len(e.alerts_for_db[k])
        assert e.db_time_array[k].dtype == np.int64


def test_blanks_around_a_colon_are_kept(make, esr):
    alerts = fk.make_alerts([10.0 * i for i in range(1, 8)])
    for a in alerts:
        a["datacenter "] = " east"
    e = make(alerts=alerts, staggered_filters="datacenter : east")
    assert list(e.emb_db) == ["{'datacenter ': ' east'}"]


@pytest.mark.parametrize("filters, error", [("datacenter:", AssertionError), (":a", AssertionError),
                                            ("datacenter", ValueError), ("a:b:c", ValueError), ("", ValueError)])
def test_bad_filter_pieces(make, filters, error):
    with pytest.raises(error):
        make(staggered_filters=filters)


def test_times_truncated_and_alert_ids_kept(make):
    alerts = fk.make_alerts([100.9, 200.5, 300.1, 400.0, 500.7])
    e = make(alerts=alerts)
    k = "{'__ALL__': None}"
    assert e.db_time_array[k].tolist() == [100, 200, 300, 400, 500]
    assert e.db_alertid_array[k].tolist() == ["a0", "a1", "a2", "a3", "a4"]


def test_encoding_func_must_return_three_items(make, esr, monkeypatch):
    monkeypatch.setattr(fk.FakeWindowedServer, "get_embeddings", lambda self, x: (np.zeros((2, 2)), None))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        make()


def test_pca_projection(make):
    alerts = fk.make_alerts([10.0 * i for i in range(1, 21)], dim=4)
    with pytest.raises(AssertionError):
        make(alerts=alerts, pca_dim=4)
    e = make(alerts=alerts, pca_dim=1)
    k = "{'__ALL__': None}"
    assert e.emb_db[k].shape == (20, 1) and e.pca.n_components == 4
    e2 = make(alerts=alerts, pca_dim=2)
    vecs, _, _ = e2._get_embeddings(e2.alerts_for_db[k])
    np.testing.assert_allclose(vecs, e2.emb_db[k], rtol=1e-12)


def test_pca_queries_projected_in_one_hot_mode(make):
    # one-hot vectors are projected by the same model, so the drop-each search can run
    alerts = fk.make_alerts([10.0 * i for i in range(1, 21)], dim=4)
    e = make(alerts=alerts, pca_dim=2, experimental_operating_mode=1)
    vecs, _, _ = e._encoding_func(alerts[:5])
    assert vecs.shape == (5, 2)


def test_filter_argdict(esr):
    def f(a, b=1, *args, c=2, **kw):
        pass

    d = {"b": [1], "c": 3, "a": 0, "zz": 9}
    out = esr.SearchAndRankWindowedEmbeddings._filter_argdict(d, f)
    assert list(out) == ["a", "b"] and out["b"] is d["b"]
    with pytest.raises(TypeError):
        esr.SearchAndRankWindowedEmbeddings._filter_argdict([("a", 1)], f)


# ------------------------------------------------------------------ query pool


def pool_alerts():
    alerts = fk.make_alerts([50.0, 10.0, 30.0, 30.0, 20.0, 40.0],
                            dcs=["east01", "east02", "west01", "east01", "west02", "east01"])
    for a, sev in zip(alerts, ["hi", "lo", "hi", "lo", "hi", "hi"]):
        a["severity"] = sev
    return alerts


@pytest.mark.parametrize(
    "constraints, ids",
    [
        (None, ["a1", "a4", "a2", "a3", "a5", "a0"]),
        ("datacenter:east", ["a1", "a3", "a5", "a0"]),
        (" datacenter : east01 , severity : hi ", ["a5", "a0"]),
        ("datacenter:east01,severity:hi", ["a5", "a0"]),
        ("datacenter:west01,datacenter:east02", ["a1"]),
    ],
)
def test_query_pool(make, constraints, ids):
    e = make(alerts=pool_alerts(), staggered_filters=None)
    e._setup_query_constraints(constraints)
    assert [a["id"] for a in e.alerts_for_query] == ids
    assert e.sorted_query_alert_times.tolist() == [a["updateTime"]["epoch_time"] for a in e.alerts_for_query]


def test_query_pool_is_a_fresh_deep_copy(make):
    e = make(alerts=pool_alerts())
    e._setup_query_constraints("datacenter:east01")
    e.alerts_for_query[0]["id"] = "changed"
    e._setup_query_constraints(None)
    assert len(e.alerts_for_query) == 6 and "changed" not in [a["id"] for a in e.alerts_for_query]
    assert all(a["id"] != "changed" for a in e.alerts_mastercopy)


@pytest.mark.parametrize("constraints, error", [("datacenter:east,", ValueError), ("", ValueError),
                                                ("time:10:30", ValueError), (":east", AssertionError),
                                                ("datacenter: ", AssertionError)])
def test_bad_constraints_fail_before_filtering(make, esr, monkeypatch, capsys, constraints, error):
    e = make(alerts=pool_alerts(), verbose=True)
    capsys.readouterr()
    calls = []
    monkeypatch.setattr(esr, "filter_alerts", lambda *a, **k: calls.append(a))
    with pytest.raises(error):
        e._setup_query_constraints(constraints)
    assert calls == [] and "User-supplied" not in capsys.readouterr().out


def test_nothing_left(make):
    e = make(alerts=pool_alerts())
    with pytest.raises(ValueError, match=r"^ERROR: no alerts left after filtering! Check constraints\?$"):
        e._setup_query_constraints("datacenter:north")
    assert e.alerts_for_query == [] and len(e.sorted_query_alert_times) == 0


# ------------------------------------------------------------------ cache file

CACHE_KEYS = ["emb_db", "pca", "db_alertid_array", "db_time_array", "alerts_for_db", "info_db", "timeids_db",
              "pca_dim"]


def test_cache_round_trip(make, tmp_path):
    alerts = fk.make_alerts([10.0 * i for i in range(1, 21)], dim=4)
    fn = str(tmp_path / "cache.pkl")
    built = make(alerts=alerts, pca_dim=2, emb_database_output_cache_file=fn)
    with open(fn, "rb") as f:
        stored = pickle.load(f)
    assert list(stored) == CACHE_KEYS
    loaded = make(alerts=alerts, emb_database_input_cache_file=fn)
    assert loaded.pca_dim == 2 and loaded.pca is not None
    k = "{'__ALL__': None}"
    np.testing.assert_array_equal(loaded.emb_db[k], built.emb_db[k])
    assert loaded.alerts_for_db == built.alerts_for_db and loaded.info_db is None
    assert sorted(os.listdir(tmp_path)) == ["alerts.json", "cache.pkl"]  # nothing left beside it


def test_cache_with_only_the_required_keys(make, tmp_path):
    fn = tmp_path / "c.pkl"
    db = {"emb_db": {"k": np.zeros((3, 2))}, "db_alertid_array": {"k": [1, 2, 3]},
          "db_time_array": {"k": np.arange(3)}}
    fn.write_bytes(pickle.dumps(db))
    e = make(emb_database_input_cache_file=str(fn), pca_dim=3)
    assert e.pca is None and e.pca_dim == 3 and isinstance(e.alerts_for_db, list)


@pytest.mark.parametrize("drop", ["emb_db", "db_alertid_array", "db_time_array"])
def test_cache_missing_required_key_changes_nothing(make, tmp_path, drop):
    e = make()
    db = {"emb_db": {}, "db_alertid_array": {}, "db_time_array": {}}
    del db[drop]
    fn = tmp_path / "bad.pkl"
    fn.write_bytes(pickle.dumps(db))
    before = e.emb_db
    with pytest.raises(AssertionError):
        e._load_emb_db_fom_cache_file(str(fn))
    assert e.emb_db is before


def test_cache_pca_without_pca_dim(make, tmp_path):
    e = make()
    fn = tmp_path / "bad.pkl"
    fn.write_bytes(pickle.dumps({"emb_db": {}, "db_alertid_array": {}, "db_time_array": {}, "pca": "p"}))
    with pytest.raises(KeyError):
        e._load_emb_db_fom_cache_file(str(fn))
    assert e.emb_db == {} and e.pca == "p"


def test_failed_write_keeps_the_old_file(make, tmp_path):
    e = make()
    fn = tmp_path / "c.pkl"
    fn.write_bytes(b"old")
    e.info_db = lambda: None  # not picklable
    with pytest.raises(Exception):
        e._dump_emb_db(str(fn))
    assert fn.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["alerts.json", "c.pkl"]


def test_staggered_filters_ignored_with_input_cache(make, tmp_path, capsys):
    fn = str(tmp_path / "c.pkl")
    make(emb_database_output_cache_file=fn)
    capsys.readouterr()
    make(emb_database_input_cache_file=fn, staggered_filters="datacenter:x", verbose=True)
    out = capsys.readouterr().out
    assert out.count("WARN: Option staggered_filters is ignored when loading from cache!") == 1
    assert "INFO: Loaded database cache from " + fn in out


# ------------------------------------------------------------------ window locator


@pytest.mark.parametrize(
    "times, end, length, tol, expected",
    [
        ([10, 20, 30, 40], 5, 10, None, (None, None)),          # before the first entry
        ([10, 20, 30, 40], 45, 20, None, (1, 3)),               # after the last: tei is the last
        ([10, 20, 20, 30], 20, 10, None, (0, 1)),               # duplicates: the lowest index
        ([10, 20, 30, 40], 25, 10, None, (0, 1)),               # half-way: the lower index
        ([10, 20, 30, 40], 30, 0, None, (None, None)),
        ([0, 5, 10, 15, 16, 20], 15, 10, 0.5, (1, 3)),           # span 10
        ([0, 5, 10, 15], 15, 10, 0.5, (1, 3)),
        ([10, 15, 20], 20, 10, 0.5, (0, 2)),                     # ratio exactly 1
        ([10, 15, 25], 25, 10, 0.5, (1, 2)),                     # span 10 ... 
        ([10.0, 14.0], 14.0, 10, 0.5, (None, None)),             # 14-10 = 4: ratio 0.4 < 0.5
        ([10.0, 15.0], 15.0, 10, 0.5, (0, 1)),                   # ratio 0.5 passes
        ([10.0, 25.0], 25.0, 10, 0.5, (0, 1)),                   # ratio 1.5 passes
        ([10.0, 26.0], 26.0, 10, 0.5, (None, None)),             # ratio 1.6 fails
        ([1, 2, 0, 5], 5, 3, None, (1, 3)),                      # later entries are not order-tested
    ],
)
def test_locator(make, times, end, length, tol, expected):
    e = make()
    assert tuple(e._find_window_from_scratch(np.array(times), end, length, tol)) == expected


@pytest.mark.parametrize("times", [[9, 5, 7], [9.0, 5.0]])
def test_locator_order_error(make, times):
    with pytest.raises(RuntimeError, match=r"^ERROR: Alert ordering seems off\. time1=5\.000000 time0=9\.000000$"):
        make()._find_window_from_scratch(np.array(times), 5, 1)


def test_locator_refusals_and_once_only_message(make, capsys):
    e = make(verbose=True)
    capsys.readouterr()
    with pytest.raises(AssertionError):
        e._find_window_from_scratch([1, 2, 3], 3, 1)
    with pytest.raises(AssertionError):
        e._find_window_from_scratch(np.array([1]), 3, 1)
    assert capsys.readouterr().out == "you got a problem\n"
    for end in (900.7, 950):
        assert e._find_window_from_scratch(np.array([0.0, 899.0, 900.0]), end, 100) == (None, None)
    assert capsys.readouterr().out == ("INFO: failed to find window within tolerance of 30.0% ending at 900.. "
                                       "continuing (will not show repeated warnings).\n")
    assert e.has_shown_warn is True


def test_locator_override_is_used_by_the_search(esr, tmp_path):
    class Sub(esr.SearchAndRankWindowedEmbeddings):
        calls = 0

        def _find_window_from_scratch(self, timearray, end_time, win_len_secs, win_len_tol=0.3):
            Sub.calls += 1
            return super()._find_window_from_scratch(timearray, end_time, win_len_secs, win_len_tol)

    alerts = fk.make_alerts([100.0 * i for i in range(1, 31)])
    e = Sub(dict(fk.WINDOWED_CONFIG), fk.write_alerts(tmp_path, alerts), verbose=False)
    plain = esr.SearchAndRankWindowedEmbeddings(dict(fk.WINDOWED_CONFIG), fk.write_alerts(tmp_path, alerts),
                                                verbose=False)
    assert Sub.calls == 0
    got = e.search_drop_each(2900, 400)
    assert Sub.calls > 10
    want = plain.search_drop_each(2900, 400)
    assert [d["scores"] for k, d in got.items() if k != "all_window_alerts"] == [
        d["scores"] for k, d in want.items() if k != "all_window_alerts"]


# ------------------------------------------------------------------ _mmd_v2


def test_mmd_v2_layout_and_sum(esr):
    rng = np.random.RandomState(0)
    q = [rng.normal(size=(4, 3)) for _ in range(3)]
    w = [rng.normal(size=(5, 3))]
    f = esr.SearchAndRankWindowedEmbeddings._mmd_v2
    r = f(q, w, [0.1, 0.5])
    assert r.shape == (3, 1)
    np.testing.assert_allclose(r, f(q, w, [0.1]) + f(q, w, [0.5]), rtol=1e-13)
    import mmd

    np.testing.assert_allclose(r, mmd.rbf_mmd(X=q, Y=w, gammas=[0.1, 0.5]).sum(axis=0), rtol=1e-15)


@pytest.mark.parametrize("x, y", [([], [np.zeros((2, 2))]), ([np.zeros(3)], [np.zeros((2, 2))]),
                                  ((np.zeros((2, 2)),), [np.zeros((2, 2))]), ([np.zeros((2, 2))], [[[0.0]]])])
def test_mmd_v2_assertions(esr, x, y):
    with pytest.raises(AssertionError):
        esr.SearchAndRankWindowedEmbeddings._mmd_v2(x, y, [0.1])


# ------------------------------------------------------------------ module set-up


def test_bare_name_and_package_path_give_one_module(esr):
    import embedding_search_ranking

    assert embedding_search_ranking is esr or (
        embedding_search_ranking.SearchAndRankWindowedEmbeddings is esr.SearchAndRankWindowedEmbeddings)
    assert esr.EXP_ONE_HOT_ENCODINGS == 1 and esr.EXP_STATIC_EMBEDDINGS == 2
    assert "../" not in sys.path


def run_python(code, *flags):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, env=env)


def test_missing_mmd_message():
    code = ("import sys; sys.modules['mmd'] = None\n"
            "try:\n    import %s\nexcept RuntimeError as e:\n    print(str(e))\n" % PATH)
    out = run_python(code).stdout.splitlines()
    assert out[0] == "MMD Support code needs to be installed. Follow these steps:"
    assert len(out) > 2 and "mmd" in out[1]


def test_bare_name_first_then_package_path():
    code = ("import importlib, sys, os\n"
            "import %s as p\n" % PATH.rsplit(".", 1)[0] +
            "sys.path.insert(0, os.path.dirname(p.__file__))\n"
            "import embedding_search_ranking as b\n"
            "import %s as full\n" % PATH +
            "print(b.SearchAndRankWindowedEmbeddings is full.SearchAndRankWindowedEmbeddings)\n")
    res = run_python(code)
    assert res.stdout.strip() == "True", res.stderr


def test_assertions_skipped_under_O():
    code = ("import numpy as np, importlib\n"
            "m = importlib.import_module(%r)\n" % PATH +
            "C = m.SearchAndRankWindowedEmbeddings\n"
            "try:\n    C._mmd_v2((np.zeros((2, 2)),), [np.zeros((2, 2))], [0.1])\n"
            "except Exception as e:\n    print(type(e).__name__)\n"
            "else:\n    print('ran')\n")
    assert run_python(code).stdout.strip() == "AssertionError"
    assert run_python(code, "-O").stdout.strip() == "ran"
