"""Event input adapters: grid alignment (both bucket rules, collisions, padding runs, trailing trim,
fast and general paths, verbose texts), windowing (layouts, drop rules, element types), the encoder
and embedder interfaces and the PCA embedder."""
import io
import pickle

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms import event_input_adapters as eia
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters import (
    MORVA_TIMESTAMP_COLNAME, PADDING_INDEX_MARKER, InputAdapterRawToEncoded, embedder, staticPCAEmbedder,
    timeEquidistantToWindowed, timeStampedToTimeEquidistant)

TS = timeStampedToTimeEquidistant
W = timeEquidistantToWindowed
NEAR = TS._min_distance_bucket_assignment_function


def aligner(res, pad=0.0, rule=None, recon=None, verbose=False):
    return TS(res, pad, reconciliation_func=recon, bucket_assignment_func=rule, verbose=verbose)


def test_constants_and_constructor():
    assert PADDING_INDEX_MARKER == -1 and MORVA_TIMESTAMP_COLNAME == "timestamps"
    a = TS(10, [1, 2])
    assert isinstance(a.padding_object, np.ndarray) and a.padding_object.tolist() == [1, 2]
    assert a.reconciliation_func is TS._default_reconciliation_function
    assert a._bucket_assignment_func is TS._causal_bucket_assignment_function
    assert a._default_bucket_assignment_function is TS._causal_bucket_assignment_function
    assert a.verbose is True and a.verbose_prefix == "timeStampedToTimeEquidistant"

    class Sub(TS):
        pass

    assert Sub(1, 0).verbose_prefix == "Sub"


GRID = [(0, set()), (10, set()), (20, set()), (30, set())]


@pytest.mark.parametrize("fn, cases", [
    (TS._causal_bucket_assignment_function, {-5: 0, 0: 0, 9.99: 0, 10: 1, 29: 2, 30: 3, 45: 3}),
    (NEAR, {-1: 0, 4: 0, 5: 0, 6: 1, 15: 2, 25: 2, 26: 3, 31: 3}),
])
def test_bucket_rules(fn, cases):
    for t, pos in cases.items():
        assert fn(GRID, t) == pos, t
    assert fn([(5, set())], 100) == 0 and fn([(5, set())], -3) == 0


def test_default_reconciliation_and_helpers():
    rec = TS._default_reconciliation_function
    assert rec(10, np.zeros(3), np.array([12, 8, 11])) == 2
    assert rec(10, np.zeros(2), np.array([12, 8])) == 0
    for bad in [(10, np.zeros(0), np.array([])), (10, np.zeros(2), [12, 8]), (10, np.zeros(1), np.array([1, 2]))]:
        with pytest.raises(AssertionError) as e:
            rec(*bad)
        assert e.value.args == ()
    ev, ts, order = TS._sort_events_by_time(np.array(list("abcd")), np.array([3, 1, 3, 2]))
    assert order == [1, 3, 0, 2] and ev.tolist() == list("bdac") and ts.tolist() == [1, 2, 3, 3]
    with pytest.raises(AssertionError):
        TS._sort_events_by_time([1], np.array([1]))
    assert TS._is_sorted_ascending([1, 1, 2]) and not TS._is_sorted_ascending([2, 1]) and TS._is_sorted_ascending([])


# (timestamps, resolution, rule, drop, expected times, expected indexes)
ALIGN_CASES = [
    ([0, 95], 10, None, None, list(range(0, 91, 10)), [0] + [-1] * 8 + [1]),  # 100 padded, trimmed
    ([0, 95], 10, NEAR, None, list(range(0, 101, 10)), [0] + [-1] * 9 + [1]),
    ([0, 100], 10, None, None, list(range(0, 101, 10)), [0] + [-1] * 9 + [1]),
    ([7], 10, None, None, [7], [0]),
    ([0, 3, 35], 10, None, None, [0, 10, 20, 30], [0, -1, -1, 2]),
    ([0, 3, 35], 10, None, 2, [0, 10, 30], [0, -1, 2]),
    ([0, 3, 35], 10, None, 1, [0, 30], [0, 2]),
    ([0, 3, 35], 10, NEAR, None, [0, 10, 20, 30, 40], [0, -1, -1, -1, 2]),
    ([0, 3, 7], 2, None, None, [0, 2, 4, 6], [0, 1, -1, 2]),
    ([0, 3, 7], 2, NEAR, None, [0, 2, 4, 6, 8], [0, -1, 1, -1, 2]),
    ([0, 0.4, 0.9, 2], 1, None, None, [0, 1, 2], [0, -1, 3]),
    ([0, 10], 1, None, 3, [0, 1, 2, 10], [0, -1, -1, 1]),
    ([0, 10], 1, None, 1, [0, 10], [0, 1]),
    ([0, 10], 1, None, 0, [0, 10], [0, 1]),       # below 1 counts as 1: no event is ever dropped
    ([0, 10], 1, None, -4, [0, 10], [0, 1]),
    ([0, 10], 1, None, 2.9, [0, 1, 10], [0, -1, 1]),
    ([5, 5, 5], 1, None, None, [5], [0]),
    ([0, 20, 5], 10, None, None, [0, 10], [0, 1]),  # unsorted: grid 0..10 from first and last, 20 clamped
]


@pytest.mark.parametrize("ts, res, rule, drop, times, idx", ALIGN_CASES)
def test_alignment_worked_examples(ts, res, rule, drop, times, idx):
    events = np.arange(1, len(ts) + 1, dtype=float) * 10
    out = aligner(res, rule=rule).transform(events, np.array(ts), drop)
    assert out[1].tolist() == times and out[2].tolist() == idx
    assert out[2].dtype == np.int64 and len(out[0]) == len(times)
    assert out[0].tolist() == [events[i] if i >= 0 else 0.0 for i in idx]


def wrapped(fn):
    return lambda *a: fn(*a)


@pytest.mark.parametrize("ts, res, rule, drop, times, idx", ALIGN_CASES)
def test_general_path_matches_fast_path(ts, res, rule, drop, times, idx):
    """The built-in functions behind Python lambdas take the general path and give the same results."""
    rng = np.random.default_rng(len(ts))
    events = rng.normal(size=(len(ts), 2))
    fast = aligner(res, pad=np.zeros(2), rule=rule).transform(events, np.array(ts), drop)
    bucket = wrapped(rule or TS._causal_bucket_assignment_function)
    for b, r in [(bucket, None), (rule, wrapped(TS._default_reconciliation_function)),
                 (bucket, wrapped(TS._default_reconciliation_function))]:
        slow = aligner(res, pad=np.zeros(2), rule=b, recon=r).transform(events, np.array(ts), drop)
        for x, y in zip(fast, slow):
            assert x.dtype == y.dtype and np.array_equal(x, y)


def test_random_fast_and_general_agree_bitwise():
    rng = np.random.default_rng(3)
    ts = np.sort(rng.uniform(0, 500, 400)) + 1e9
    ev = rng.integers(0, 5, size=(400, 3))
    for rule in [None, NEAR]:
        for res in [0.7, 3, 1.1]:
            fast = aligner(res, pad=np.full(3, 9), rule=rule).transform(ev, ts, 4)
            slow = aligner(res, pad=np.full(3, 9), rule=wrapped(rule or TS._causal_bucket_assignment_function),
                           recon=wrapped(TS._default_reconciliation_function)).transform(ev, ts, 4)
            for x, y in zip(fast, slow):
                assert x.dtype == y.dtype and np.array_equal(x, y)
            # grid times are first + k * resolution exactly
            k = np.rint((fast[1] - ts[0]) / res).astype(int)
            assert np.array_equal(fast[1], np.array([ts[0] + int(i) * res for i in k]))


def test_caller_functions_see_grid_pairs_and_ascending_candidates():
    seen = {}

    def bucket(grid, t):
        seen["grid"] = grid
        return 0

    def recon(target, cands, stamps):
        seen["call"] = (target, cands.tolist(), stamps.tolist())
        return len(cands) - 1

    ev, times, idx = aligner(1, rule=bucket, recon=recon).transform([1.0, 2.0, 3.0], [0, 1, 2])
    assert [g[0] for g in seen["grid"]] == [0, 1, 2] and seen["grid"][0][1] == {0, 1, 2}
    assert seen["call"] == (0, [1.0, 2.0, 3.0], [0, 1, 2])
    assert idx.tolist() == [2] and ev.tolist() == [3.0]  # the padded points 1 and 2 are trimmed
    with pytest.raises(IndexError, match="bucket assignment"):
        aligner(1, rule=lambda g, t: len(g)).transform([1.0, 2.0], [0, 1])
    with pytest.raises(IndexError, match="reconciliation"):
        aligner(1, recon=lambda *a: 5).transform([1.0, 2.0], [0, 0])


def test_trim_padding_shapes_and_types():
    a = aligner(1, pad=0)
    ev, t, i = a.transform(np.array([5, 0]), np.array([0, 1]))
    assert ev.tolist() == [5] and t.tolist() == [0] and i.tolist() == [0] and ev.dtype == np.int64
    # NaN padding never equals: nothing trimmed
    ev, t, i = aligner(1, pad=np.nan).transform(np.array([1.0, 2.0]), np.array([0, 2.5]))
    assert len(ev) == 4 and np.isnan(ev[3]) and i.tolist() == [0, -1, 1, -1]
    # common element type of events and padding
    ev, _, _ = aligner(1, pad=0.5).transform(np.array([1, 2]), np.array([0, 2]))
    assert ev.dtype == np.float64 and ev.tolist() == [1.0, 0.5, 2.0]
    ev, _, _ = aligner(1, pad=0).transform(np.array([1, 2], dtype=np.float32), np.array([0, 2]))
    assert ev.dtype == np.float64
    ev, _, _ = aligner(1, pad="-").transform(np.array(["ab", "cd"]), np.array([0, 2]))
    assert ev.tolist() == ["ab", "-", "cd"]
    # everything trimmed: three empty arrays with the events' trailing shape
    ev, t, i = aligner(1, pad=np.zeros(2)).transform(np.zeros((3, 2)), [0, 1, 5])
    assert ev.shape == (0, 2) and t.shape == (0,) and i.shape == (0,)
    # lists and single-column events: the scalar padding becomes a one-element array, kept on the instance
    a = aligner(1, pad=7)
    ev, t, i = a.transform([[1], [2]], [0, 2])
    assert ev.tolist() == [[1], [7], [2]] and isinstance(a.padding_object, np.ndarray)
    with pytest.raises(AssertionError):
        a.transform([1, 2], [0, 1])
    # fractional resolution, integer and float grid times
    _, t, _ = aligner(0.5).transform([1.0, 2.0], [0, 1])
    assert t.tolist() == [0, 0.5, 1.0] and t.dtype == np.float64
    _, t, _ = aligner(2).transform([1.0, 2.0], np.array([10, 14]))
    assert t.dtype == np.int64 and t.tolist() == [10, 12, 14]


@pytest.mark.parametrize("events, ts, pad, err", [
    ([1, 2], [0], 0, AssertionError),
    ((1, 2), [0, 1], 0, AssertionError),
    (np.zeros((2, 2)), [0, 1], 0, AssertionError),
    (np.zeros((2, 2)), [0, 1], np.zeros(3), AssertionError),
    (np.zeros(2), [0, 1], np.zeros(1), AssertionError),
    (np.zeros(2), [0, 1], [0], AssertionError),
    (np.zeros(2), [5, 1], 0, AssertionError),      # last stamp a resolution or more before the first
    ([], [], 0, IndexError),
])
def test_alignment_checks(events, ts, pad, err):
    a = aligner(2, pad=0)
    a.padding_object = pad
    with pytest.raises(err) as e:
        a.transform(events, ts)
    if err is AssertionError:
        assert e.value.args == ()


@pytest.mark.parametrize("res", [0, -1, float("nan"), float("inf"), "x"])
def test_bad_resolution(res):
    with pytest.raises(ValueError, match="time_resolution"):
        aligner(res).transform([1.0, 2.0], [0, 1])


def test_non_finite_stamps_and_huge_grids_are_refused():
    with pytest.raises(ValueError, match="finite"):
        aligner(1).transform([1.0, 2.0, 3.0], [0, np.nan, 2])
    with pytest.raises(ValueError, match="grid"):
        aligner(1e-9).transform([1.0, 2.0], [0, 1e6])


def test_verbose_texts(capsys):
    aligner(2, pad="p", verbose=True).transform(np.array(list("abc")), np.array([0, 3, 7]))
    out = capsys.readouterr().out
    assert out == ("\n\n\n"
                   "timeStampedToTimeEquidistant (INFO): Aligned 3 original objects onto 4 grid points (resolution 2)\n"
                   " Padded 1 (pads/obj = 0.3333)\n Dropped 0 (drops/obj = 0.0000)\n")
    aligner(1, verbose=True).transform(np.arange(2.0), np.array([0, 10]), 3)
    out = capsys.readouterr().out
    assert ("timeStampedToTimeEquidistant (INFO): Skipped total 7 frames due to consecutive padding (length=3)\n"
            in out)
    assert "onto 4 grid points (resolution 1)\n Padded 9 (pads/obj = 4.5000)" in out
    # a run length of 0 acts as 1 (no padded point kept, events kept); the report shows the value given
    _, t, _ = aligner(1, verbose=True).transform(np.arange(2.0), np.array([0, 10]), 0)
    assert t.tolist() == [0, 10]
    assert "Skipped total 9 frames due to consecutive padding (length=0)\n" in capsys.readouterr().out
    aligner(0.5, verbose=True).transform(np.arange(2.0), np.array([0, 1]))
    assert "(resolution 0)" in capsys.readouterr().out


@pytest.mark.parametrize("general", [False, True])
def test_progress_lines(capsys, general):
    n = 250
    rule = wrapped(TS._causal_bucket_assignment_function) if general else None
    aligner(1, rule=rule, verbose=True).transform(np.arange(n, dtype=float) + 1, np.arange(n))
    out = capsys.readouterr().out
    lines = out.split("\r")
    bucket = [x for x in lines if "Bucket distribution" in x]
    assert len(bucket) == 125  # every second event (floor(250/100) = 2)
    assert bucket[0].endswith("timeStampedToTimeEquidistant (INFO): Bucket distribution: 0% ")
    assert bucket[1].endswith("Bucket distribution: 1% ")   # ceil(100 * 2 / 250)
    assert sum("Candidate reconciliation: " in x for x in lines) == 125
    assert sum("Generating output arrays: " in x for x in lines) == 125


def test_engine_series_path():
    from zentra_ts_libs.deps.morva import time_series
    df = pd.DataFrame({"t": [0, 3, 7], "v": [1.0, 2.0, 3.0]})
    ts = time_series(df, ts_column="t")
    a = aligner(2, pad=0.0)
    series, idx = a.transform(ts, None)
    assert idx.tolist() == [0, 1, -1, 2]
    back = series.to_df(convert_dates=False)
    assert back.shape == (4, 2)
    assert back.iloc[:, 0].tolist() == [0, 2, 4, 6] and back.iloc[:, 1].tolist() == [1.0, 2.0, 0.0, 3.0]
    with pytest.raises(AssertionError):
        a._transform_ts(np.zeros(3))


# ----------------------------------------------------------------------------------------- windowing

def test_window_layouts():
    x = np.array([10, 20, 30, 40, 50])
    w = W(3)
    d = w.fit(x)
    assert d.tolist() == [[10, 20, 30], [20, 30, 40], [30, 40, 50]] and d.dtype == x.dtype
    assert w.getOriginalIndexes().tolist() == [[0, 1, 2], [1, 2, 3], [2, 3, 4]]
    w = W(3, padding_mode=W.PADDING_MODE_HEADPADDING)
    d = w.fit(x)
    assert w.getOriginalIndexes().tolist() == [[-1, -1, 0], [-1, 0, 1], [0, 1, 2], [1, 2, 3], [2, 3, 4]]
    assert d.dtype == np.float64 and d[0].tolist() == [0.0, 0.0, 10.0]
    w = W(3, padding_mode="tailnopadding")
    w.fit(x)
    assert w.getOriginalIndexes().tolist()[-2:] == [[3, 4, -1], [4, -1, -1]]
    for mode in ["nopadding", "other"]:
        assert len(W(3, padding_mode=mode).fit(x)) == 3
    w = W(3, step=2)
    w.fit(np.arange(6))
    assert w.getOriginalIndexes().tolist() == [[0, 1, 2], [2, 3, 4]]
    w = W(3, step=2, padding_mode="headpadding")
    w.fit(np.arange(4))
    assert w.getOriginalIndexes().tolist() == [[-1, -1, 0], [0, 1, 2]]
    for mode in ["nopadding", "headpadding", "tailnopadding"]:
        w = W(1, padding_mode=mode)
        w.fit(x)
        assert w.getOriginalIndexes().tolist() == [[0], [1], [2], [3], [4]]
    w = W(2, padding_mode="tailnopadding")
    d = w.fit(np.arange(8).reshape(4, 2), zeroobj=[9, 9])
    assert d.shape == (4, 2, 2) and d[-1].tolist() == [[6, 7], [9, 9]]
    assert w.getOriginalIndexes() is w._fitted_index_array


def test_window_edge_cases():
    w = W(4)
    d = w.fit(np.arange(3))
    assert w.getOriginalIndexes().shape == (0, 4) and len(d) == 0
    for bad in [dict(wlen=0), dict(wlen=2, step=0), dict(wlen=2, step=-1)]:
        with pytest.raises(ValueError):
            W(**bad).fit(np.arange(3))
    with pytest.raises(AssertionError):
        W(2).fit([1, 2, 3])
    with pytest.raises(AttributeError):
        W(2).getOriginalIndexes()
    with pytest.raises(AssertionError):
        W(2, padding_mode="headpadding").fit(np.zeros((3, 2)), zeroobj=np.zeros(3))


def test_drop_rules_and_report(capsys):
    w = W(2, padding_mode="tailnopadding")
    d = w.fit(np.array([[1, 0], [0, 0], [0, 0]]), dropz=True)
    assert len(d) == 1 and w.getOriginalIndexes().tolist() == [[0, 1]]
    assert capsys.readouterr().out == "timeEquidistantToWindowed (INFO): Dropped 2 (66.7%) windows due to all-pad.\n"
    d = np.arange(24.0).reshape(4, 3, 2) + 1
    out, keep = w._drop_full_pad_windows(d, zeroobj=np.zeros(2))
    assert out is d and keep == [0, 1, 2, 3]
    assert "Dropped 0 (0.0%)" in capsys.readouterr().out
    quiet = W(3, verbose=False)
    d[1, 0] = 0
    out, keep = quiet._drop_full_pad_windows(d, np.zeros(2))
    assert out is d
    d[2] = 0
    out, keep = quiet._drop_full_pad_windows(d, np.zeros(2))
    assert keep == [0, 1, 3] and out.shape == (3, 3, 2)
    # row rule compares component 0 only
    d = np.ones((3, 3, 2))
    d[0, -1] = [0, 5]
    out, keep = quiet._drop_nth_zero_windows_index_based(d, -1, np.zeros(2))
    assert keep.tolist() == [1, 2] and keep.dtype == np.int64
    out, keep = quiet._drop_nth_zero_windows_index_based(d, 0, np.zeros(2))
    assert out is d
    # counted from the end, -3 is the first of three rows (and -1 the only row of a one-row window)
    assert quiet._drop_nth_zero_windows_index_based(d, -3, np.zeros(2))[0] is d
    assert W(1, verbose=False)._drop_nth_zero_windows_index_based(d[:, -1:], -1, np.zeros(2))[1].tolist() == [1, 2]
    for args in [(d, 3, np.zeros(2)), (d, -4, np.zeros(2)), (d[0], 0, np.zeros(2)), (d, 0, np.zeros(3))]:
        with pytest.raises(AssertionError):
            quiet._drop_nth_zero_windows_index_based(*args)
    with pytest.raises(AssertionError):
        quiet._drop_full_pad_windows(list(d), np.zeros(2))
    # zero windows reach a later rule: 0.0 percent
    v = W(2, padding_mode="tailnopadding")
    v.fit(np.zeros((2, 1)), dropz=True, drop_non_head=True)
    assert capsys.readouterr().out.splitlines()[-1] == \
        "timeEquidistantToWindowed (INFO): Dropped 0 (0.0%) windows due to all-pad."
    assert v.getOriginalIndexes().shape == (0, 2)


def test_fit_drop_chain_keeps_indexes_aligned():
    x = np.array([[1, 1], [0, 0], [2, 2], [0, 0], [0, 0], [3, 3]])
    w = W(3, padding_mode="tailnopadding", verbose=False)
    d = w.fit(x, dropz=True, drop_non_head=True, drop_non_tail=True)
    idx = w.getOriginalIndexes()
    ext = np.vstack([x, np.zeros(2)])
    assert np.array_equal(d, ext[np.where(idx == -1, len(x), idx)])
    assert all(row[0] >= 0 and x[row[0], 0] != 0 and row[-1] >= 0 and x[row[-1], 0] != 0 for row in idx)


def test_all_marker_rule_and_grep():
    w = W(2)
    idx = np.array([[0, 1], [1, 2]])
    assert w._drop_all_zero_windows(idx) is idx
    assert w._drop_all_zero_windows(np.array([[-1, -1], [-1, 0]])).tolist() == [[-1, 0]]
    assert w._drop_all_zero_windows(np.array([[-1, -1]])).shape == (0, 2)
    idx = np.array([[0, -1]])
    got = w._grep_data_by_index(np.array([5, 6]), idx, zeroobj=np.array(7))
    assert got.tolist() == [[5, 7]] and idx.tolist() == [[0, -1]]
    with pytest.raises(AssertionError):
        w._grep_data_by_index(np.zeros((2, 2)), idx, zeroobj=np.zeros(3))
    with pytest.raises(ValueError):
        w._grep_data_by_index(np.zeros((2, 2, 2)), idx)


def test_windowing_of_engine_series():
    from zentra_ts_libs.deps.morva import time_series
    ts = time_series(pd.DataFrame({"t": [0, 1, 2], "v": [1.0, 2.0, 3.0]}), ts_column="t")
    assert W(2).fit(ts).tolist() == [[1.0, 2.0], [2.0, 3.0]]


# ------------------------------------------------------------------------------ interfaces, embedder

def test_interfaces():
    for cls in (InputAdapterRawToEncoded, embedder):
        with pytest.raises(TypeError):
            cls()

    class Partial(embedder):
        def fit(self): ...
        def transform(self): ...
        def save(self): ...

    with pytest.raises(TypeError, match="load"):
        Partial()

    class Full(embedder):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)

        def fit(self): ...
        def transform(self): ...
        def load(self): ...
        def save(self, f):
            return super().save(f)

    obj = Full(1, 2, x=3)
    with pytest.raises(NotImplementedError) as e:
        obj.save("f")
    assert e.value.args == ()

    class Enc(InputAdapterRawToEncoded):
        fit = encode = save = load = lambda self, *a: None

    Enc("anything", k=1)


def test_pca_embedder_shapes_and_verbose(capsys):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 5))
    e = staticPCAEmbedder(5, 2)
    assert e.pcaobj is None and e.stdscaler is not None and e.verbose_prefix == "staticPCAEmbedder"
    out = e.fit(X)
    assert out.shape == (40, 2)
    assert capsys.readouterr().out == "staticPCAEmbedder (INFO): Generating standardization object.\n"
    assert e.transform(X[:3]).shape == (3, 2) and capsys.readouterr().out == ""
    Y = rng.normal(size=(4, 10, 5))
    out = e.fit(Y)
    assert out.shape == (4, 10, 2)
    assert np.allclose(out.reshape(40, 2), e.transform(Y.reshape(40, 5)))
    assert e.fit(X.tolist()).shape == (40, 2)
    for bad in [X[0], "x"]:
        with pytest.raises(AssertionError):
            e.fit(bad)
    with pytest.raises(AssertionError):
        staticPCAEmbedder(5, 2).transform(X)
    capsys.readouterr()
    plain = staticPCAEmbedder(5, 2, standardize=False)
    plain.fit(X)
    assert capsys.readouterr().out == "" and plain.stdscaler is None


def test_pca_embedder_save_load(tmp_path):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(30, 4))
    e = staticPCAEmbedder(4, 3, verbose=False)
    with pytest.raises(RuntimeError, match=r"^staticPCAEmbedder \(ERROR\): Need to call fit\(\) before save\(\)$"):
        e.save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()
    e.fit(X)
    path = str(tmp_path / "emb.pkl")
    e.save(path)
    with open(path, "rb") as fh:
        state = pickle.load(fh)
    assert list(state) == ["pcaobj", "stdscaler", "proj_dim", "orig_dim"]
    f = staticPCAEmbedder(1, 1, verbose=False)
    f.load(path)
    assert (f.proj_dim, f.orig_dim) == (3, 4) and np.allclose(f.transform(X), e.transform(X))
    # two saves to one handle, read back in order
    plain = staticPCAEmbedder(4, 2, standardize=False, verbose=False)
    plain.fit(X)
    buf = io.BytesIO(b"xx")
    buf.seek(2)
    e.save(buf)
    plain.save(buf)
    assert not buf.closed
    buf.seek(2)
    g = staticPCAEmbedder(9, 9, verbose=False)
    g.load(buf)
    assert g.proj_dim == 3 and g.stdscaler is not None
    g.load(buf)
    assert g.proj_dim == 2 and g.stdscaler is None
    assert np.allclose(g.transform(X), plain.transform(X))
    for op in (e.save, e.load):
        with pytest.raises(ValueError, match=r"^staticPCAEmbedder \(ERROR\): unsupported handle type <class 'int'>$"):
            op(3)


def test_checks_hold_under_optimised_interpreter():
    """The checks are made in C++, so `python -O` still stops at them."""
    import subprocess
    import sys
    code = ("import numpy as np\n"
            "from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters import "
            "timeStampedToTimeEquidistant as T, timeEquidistantToWindowed as W\n"
            "for f in (lambda: T(1, 0).transform([1, 2], [0]), lambda: W(2)._drop_nth_zero_windows_index_based("
            "np.zeros((1, 2, 1)), 2, np.zeros(1))):\n"
            "    try:\n        f()\n    except AssertionError as e:\n        assert not e.args\n"
            "    else:\n        raise SystemExit(1)\n")
    assert subprocess.run([sys.executable, "-O", "-c", code]).returncode == 0


def test_subclass_prefixes(capsys):
    class MyWin(W):
        pass

    class MyEmb(staticPCAEmbedder):
        pass

    MyWin(2, padding_mode="tailnopadding").fit(np.zeros((2, 1)), dropz=True)
    assert capsys.readouterr().out.startswith("MyWin (INFO): Dropped 2 (100.0%)")
    with pytest.raises(RuntimeError, match="^MyEmb "):
        MyEmb(2, 1).save("x")
