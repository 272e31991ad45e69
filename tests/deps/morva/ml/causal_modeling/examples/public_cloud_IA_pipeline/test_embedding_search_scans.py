"""The drop-each search and the whole-query search on hand-built databases with a stub encoder."""
import importlib

import numpy as np
import pytest

import embedding_search_fakes as fk
from zentra_ts_libs import _runtime

PATH = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking"


def stub_encoder(alerts):
    vecs = np.array([a["vec"] for a in alerts], dtype=np.float32)
    return vecs, [a["id"] for a in alerts], [a["updateTime"]["epoch_time"] for a in alerts]


@pytest.fixture
def engine(monkeypatch, tmp_path):
    module = importlib.import_module(PATH)
    fk.patch_module(monkeypatch, module)

    def build(query_times, partitions, verbose=False, dim=3, seed=0):
        alerts = fk.make_alerts(query_times, dim=dim, seed=seed)
        e = module.SearchAndRankWindowedEmbeddings(dict(fk.WINDOWED_CONFIG), fk.write_alerts(tmp_path, alerts),
                                                   verbose=verbose)
        rng = np.random.RandomState(seed + 1)
        e.emb_db, e.db_time_array = {}, {}
        for key, times in partitions.items():
            e.db_time_array[key] = np.asarray(times, dtype=np.int64)
            e.emb_db[key] = rng.normal(size=(len(times), dim)).astype(np.float32)
        e._encoding_func = stub_encoder
        return e

    return build


# ------------------------------------------------------------------ a plain reference of the Parts' rules


def ref_locate(T, end, wl, tol):
    T = np.asarray(T)
    tei = int(np.argmin(np.abs(T - end)))
    tsi = int(np.argmin(np.abs(T - (end - wl))))
    if tsi >= tei:
        return None
    if tol is not None:
        rel = (T[tei] - T[tsi]) / wl
        if rel > 1 + tol or rel < 1 - tol:
            return None
    return tsi, tei


def ref_windows(T, wl, ts, te, subsample, tol):
    n = len(T)
    step = subsample if n / subsample >= 10 else 1
    t1i = t2i = -1
    out = []
    for ti in range(0, n, step):
        t = T[ti]
        if t == 0 or t - wl < T[0] or ts <= t - wl <= te or ts <= t <= te:
            continue
        if t1i < 0:
            r = ref_locate(T, t, wl, tol)
            if r is None:
                t1i = t2i = -1
                continue
            t1i, t2i = r
        else:
            r = ref_locate(T[t1i:ti + 1], t, wl, tol)
            if r is None:
                continue
            r = (r[0] + t1i, r[1] + t1i)
            if r == (t1i, t2i):
                continue
            t1i, t2i = r
        if t2i - t1i < 2:
            continue
        out.append((t1i, t2i))
    return out


def rbf(a, b, g):
    return np.exp(-g * ((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))


def ref_mmd(q, w, alphas):
    q = np.asarray(q, float)
    w = np.asarray(w, float)
    return sum(rbf(q, q, g).mean() + rbf(w, w, g).mean() - 2 * rbf(q, w, g).mean() for g in alphas)


def ref_drop_each(e, toi, wl, subsample=1):
    times = e.sorted_query_alert_times
    r = ref_locate(times, toi, wl, e.win_len_tol)
    tsi, tei = r
    ts, te = times[tsi], times[tei]
    wl = te - ts
    window = e.alerts_for_query[tsi:tei + 1]
    queries = [stub_encoder(window[:d] + window[d + 1:])[0] for d in range(len(window))]
    scores = [[] for _ in queries]
    for k, T in e.db_time_array.items():
        for t1i, t2i in ref_windows(T, wl, ts, te, subsample, e.win_len_tol):
            for d, q in enumerate(queries):
                scores[d].append((ref_mmd(q, e.emb_db[k][t1i:t2i + 1], e.mmd_alphas), k, T[t1i], T[t2i]))
    return [sorted(s, key=lambda x: x[0]) for s in scores]


def assert_same_scores(got, want):
    assert [(k, a, b) for _, k, a, b in got] == [(k, a, b) for _, k, a, b in want]
    big = max([abs(w[0]) for w in want] + [1.0])
    np.testing.assert_allclose([g[0] for g in got], [w[0] for w in want], rtol=0, atol=1e-9 * big)


def random_partition(rng, n, zeros=0):
    T = np.cumsum(rng.randint(20, 120, size=n)) + 100
    T[rng.choice(n, size=zeros, replace=False)] = 0
    T[0] = 100
    return T


@pytest.mark.parametrize("seed, subsample", [(0, 1), (1, 1), (2, 3), (3, 1)])
def test_drop_each_matches_the_reference(engine, seed, subsample):
    rng = np.random.RandomState(seed)
    parts = {"{'datacenter': 'a'}": random_partition(rng, 300, zeros=5),
             "{'datacenter': 'b'}": random_partition(rng, 120)}
    q_times = list(np.cumsum(rng.randint(30, 90, size=40)).astype(float) + 2000)
    e = engine(q_times, parts, seed=seed)
    toi = q_times[25]
    got = e.search_drop_each(toi, 500, subsample_search=subsample)
    want = ref_drop_each(e, toi, 500, subsample)
    drops = [k for k in got if k != "all_window_alerts"]
    assert len(drops) == len(want) and all(len(w) > 10 for w in want)
    for key, w in zip(drops, want):
        assert_same_scores(got[key]["scores"], w)


def test_result_layout_and_four_alerts_give_four_queries_of_three(engine):
    e = engine([100.0, 200.0, 300.0, 400.0, 5000.0], {"{'__ALL__': None}": np.arange(1, 40) * 100})
    info = e.search_drop_each(400, 300)
    assert list(info) == ["all_window_alerts"] + ["dropped_alert_%d" % d for d in range(4)]
    assert info["all_window_alerts"] == ["a0", "a1", "a2", "a3"]
    for d in range(4):
        entry = info["dropped_alert_%d" % d]
        assert list(entry) == ["id", "query_embedding", "query_info", "query_timeids", "scores"]
        assert entry["id"] == "a%d" % d and entry["query_embedding"].shape == (3, 3)
        assert [x for x in entry["query_info"]] == [i for i in ["a0", "a1", "a2", "a3"] if i != "a%d" % d]
        assert entry["scores"] and all(len(s) == 4 and isinstance(s[1], str) for s in entry["scores"])


def test_three_alerts_warn_with_two(engine, capsys):
    e = engine([100.0, 200.0, 300.0, 5000.0, 6000.0], {"k": np.arange(1, 40) * 100})
    assert e.search_drop_each(300, 200) == {}
    assert capsys.readouterr().out == "WARN: Insufficient number of alerts found within the requested window (2)\n"
    # search: three alerts suffice without a drop, not with one
    assert e.search(300, 200, None, adapt_window_len=True)[0]
    assert e.search(300, 200, 0) == ([], {})


def test_tolerance_rules_of_the_two_methods(engine, capsys):
    q = [100.0, 1900.0, 3700.0, 5500.0, 20000.0]
    e = engine(q, {"k": np.arange(1, 200) * 100}, verbose=True)
    capsys.readouterr()
    info = e.search_drop_each(5500, 6000)  # span 5400: ratio 0.9
    assert "INFO: Adjusting window_len to 5400.0 (1.50 hrs), to match query length found, per user option." in \
        capsys.readouterr().out
    assert all(s[3] - s[2] <= 5400 * 1.3 for s in info["dropped_alert_0"]["scores"])
    assert e.search_drop_each(5500, 9000) == {}          # ratio 0.6 with the tolerance
    assert e.search_drop_each(5500, 9000, adapt_window_len=False)   # no tolerance
    assert e.search(5500, 9000, None, adapt_window_len=False) == ([], {})
    assert e.search(5500, 9000, None)[0]


@pytest.mark.parametrize("hits, bails", [([], True), (["a2"], False), ({"zz"}, True)])
def test_hit_lists(engine, capsys, hits, bails):
    e = engine([100.0, 200.0, 300.0, 400.0, 500.0], {"k": np.arange(1, 40) * 100})
    info = e.search_drop_each(500, 400, alert_hit_list=hits)
    out = capsys.readouterr().out
    if bails:
        assert list(info) == ["all_window_alerts"]
        assert out == "WARNING: none of the window alerts are hits...BAILING OUT as per option.\n"
        assert list(e.search(500, 400, None, alert_hit_list=hits)[1]) == ["all_window_alerts"]
    else:
        assert len(info) == 6


def test_failing_drops(engine, capsys):
    e = engine([100.0, 200.0, 300.0, 400.0, 500.0], {"k": np.arange(1, 40) * 100})

    def enc(alerts):
        ids = [a["id"] for a in alerts]
        if "a1" not in ids:
            raise ValueError("bad query")
        if "a3" not in ids:
            return np.zeros((1, 3)), None, None
        return stub_encoder(alerts)

    e._encoding_func = enc
    info = e.search_drop_each(500, 400)
    out = capsys.readouterr().out
    assert out.startswith("bad query\nERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.\n")
    for d in (1, 3):
        entry = info["dropped_alert_%d" % d]
        assert (entry["query_embedding"], entry["query_info"], entry["query_timeids"], entry["scores"]) == (
            None, None, None, [])
    assert info["dropped_alert_0"]["scores"]
    e._encoding_func = lambda alerts: (np.zeros((1, 3)), None, None)
    assert e.search_drop_each(500, 400) == {}
    assert "WARN: No queries found for this task - nothing to do!" in capsys.readouterr().out


def test_zero_times_and_window_rules(engine):
    T = np.arange(1, 60) * 100
    T[30] = 0
    e = engine([1000.0, 1100.0, 1200.0, 1300.0, 1400.0], {"k": T})
    scores = e.search_drop_each(1400, 400)["dropped_alert_0"]["scores"]
    ends = {s[3] for s in scores}
    assert 0 not in ends and all(s[2] != 0 for s in scores)
    for _, _, start, end in scores:
        assert not (1000 <= end <= 1400) and not (1000 <= end - 400 <= 1400)
    # a window that strictly contains the query span is ranked; reference agrees
    e2 = engine([1000.0, 1100.0, 1200.0, 1300.0, 1400.0], {"k": np.array([100, 900, 950, 1450, 1500, 1900, 2000])})
    ranked = e2.search_drop_each(1400, 600, adapt_window_len=False)
    assert any(s[2] < 1000 and s[3] > 1400 for s in ranked["dropped_alert_0"]["scores"])


@pytest.mark.parametrize("n, subsample, stride", [(29, 3, 1), (30, 3, 3), (49, 5, 1), (50, 5, 5)])
def test_stride_rule(engine, n, subsample, stride):
    T = np.arange(1, n + 1) * 100
    e = engine([100000.0, 100100.0, 100200.0, 100300.0, 100400.0], {"k": T})
    for method in ("drop", "search"):
        if method == "drop":
            scores = e.search_drop_each(100400, 400, subsample_search=subsample)["dropped_alert_0"]["scores"]
        else:
            scores = e.search(100400, 400, None, subsample_search=subsample)[0]
        got = sorted((s[2], s[3]) for s in scores)
        want = sorted((T[a], T[b]) for a, b in ref_windows(T, 400, 100000, 100400, subsample, e.win_len_tol))
        assert got == want
        ends = {s[3] for s in scores}
        assert all((t // 100 - 1) % stride == 0 for t in ends)


def test_ties_keep_scan_order_and_topk(engine):
    T = np.arange(1, 30) * 100
    e = engine([10000.0, 10100.0, 10200.0, 10300.0], {"p1": T, "p2": T})
    for k in ("p1", "p2"):
        e.emb_db[k] = np.zeros((len(T), 3), dtype=np.float32)
    ranked, info = e.search(10300, 300, None)
    assert [s[1] for s in ranked] == ["p1"] * (len(ranked) // 2) + ["p2"] * (len(ranked) // 2)
    assert [s[3] for s in ranked[: len(ranked) // 2]] == sorted(s[3] for s in ranked[: len(ranked) // 2])
    assert info == {"all_window_alerts": ["a0", "a1", "a2", "a3"], "dropped_alert": None}
    assert len(e.search(10300, 300, None, topk=3)[0]) == 3
    assert e.search(10300, 300, None, topk=-1)[0] == ranked == e.search(10300, 300, None, topk=10 ** 6)[0]


def test_search_matches_reference_and_drop(engine):
    rng = np.random.RandomState(5)
    parts = {"a": random_partition(rng, 200)}
    q = list(np.cumsum(rng.randint(30, 90, size=30)).astype(float) + 1000)
    e = engine(q, parts)
    ranked, info = e.search(q[20], 400, 2)
    times = e.sorted_query_alert_times
    tsi, tei = ref_locate(times, q[20], 400, None)
    window = e.alerts_for_query[tsi:tei + 1]
    assert info["dropped_alert"] == window[2]["id"]
    query = stub_encoder(window[:2] + window[3:])[0]
    ts, te = times[tsi], times[tei]
    want = sorted(((ref_mmd(query, e.emb_db["a"][a:b + 1], e.mmd_alphas), "a", parts["a"][a], parts["a"][b])
                   for a, b in ref_windows(parts["a"], te - ts, ts, te, 1, e.win_len_tol)), key=lambda x: x[0])
    assert_same_scores(ranked, want)
    with pytest.raises(ValueError):
        e.search(q[20], 400, tei - tsi + 1)
    with pytest.raises(ValueError):
        e.search(q[20], 400, -1)


def test_progress_line(engine, capsys):
    e = engine([10000.0, 10100.0, 10200.0, 10300.0], {"p25": np.arange(1, 26) * 100, "p9": np.arange(1, 10) * 100},
               verbose=True)
    capsys.readouterr()
    e.search_drop_each(10300, 300)
    out = capsys.readouterr().out
    p25 = out.split("DEBUG: Searching partition p25 ...\n")[1].split("DEBUG")[0]
    assert p25 == "".join("\r%d%%" % v for v in range(0, 100, 8)) + "\n"
    p9 = out.split("DEBUG: Searching partition p9 ...\n")[1].split("INFO: Done.")[0]
    assert p9 == "\n"


def test_errors(engine):
    e = engine([100.0, 200.0, 300.0, 400.0, 500.0], {"k": np.arange(1, 40) * 100})
    e.emb_db["k"] = np.zeros((39, 4))
    with pytest.raises(RuntimeError, match=r"^ERROR: Query vs\. DB encoding dimensions \(3 vs\. 4\) differ! "
                                           r"\(wrong cache\?\)$"):
        e.search_drop_each(500, 400)
    e.emb_db["k"] = np.zeros((39, 3))
    e.mmd_distance_routine = lambda x, y, alphas: None
    with pytest.raises(RuntimeError, match=r"^ERROR: Unknown mmd_distance_routine$"):
        e.search_drop_each(500, 400)
    with pytest.raises(RuntimeError, match=r"^ERROR: unknown mmd routine$"):
        e.search(500, 400, None)
    e.emb_db, e.db_time_array = {}, {}
    with pytest.raises(ValueError, match="no partition"):
        e.search_drop_each(500, 400)
    assert e.search(500, 400, None) == ([], {"all_window_alerts": ["a0", "a1", "a2", "a3", "a4"],
                                            "dropped_alert": None})
    for bad in (0, -2):
        with pytest.raises(ValueError, match="subsample_search"):
            e.search_drop_each(500, 400, subsample_search=bad)


def test_overriding_mmd_v2_is_called(engine, monkeypatch):
    e = engine([100.0, 200.0, 300.0, 400.0, 500.0], {"k": np.arange(1, 40) * 100})
    want = e.search_drop_each(500, 400)
    calls = []
    cls = type(e)
    own = cls._mmd_v2

    def counting(x, y, alphas):
        calls.append(len(x))
        return own(x, y, alphas)

    sub = type("Sub", (cls,), {"_mmd_v2": staticmethod(counting)})
    e.__class__ = sub
    e.mmd_distance_routine = e._mmd_v2
    got = e.search_drop_each(500, 400)
    assert calls and set(calls) == {5}
    for d in range(5):
        assert_same_scores(got["dropped_alert_%d" % d]["scores"], want["dropped_alert_%d" % d]["scores"])


def test_one_thread_and_all_give_equal_results(engine):
    rng = np.random.RandomState(9)
    e = engine(list(np.cumsum(rng.randint(30, 90, size=30)).astype(float) + 1000),
               {"a": random_partition(rng, 400)}, dim=16)
    before = _runtime.get_num_threads()
    try:
        _runtime.set_num_threads(1)
        one = e.search_drop_each(e.sorted_query_alert_times[20], 500)
        _runtime.set_num_threads(4)
        many = e.search_drop_each(e.sorted_query_alert_times[20], 500)
    finally:
        _runtime.set_num_threads(before)
    for k in one:
        if k != "all_window_alerts":
            assert one[k]["scores"] == many[k]["scores"]
