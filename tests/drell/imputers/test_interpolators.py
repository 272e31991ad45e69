import pickle
import random
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.imputation import base as lag_base
from zentra_ts_libs.deps.drell.imputation import interpolators as alias
from zentra_ts_libs.drell.imputers import interpolators as ip
from zentra_ts_libs.drell.imputers.base import TSImputer

NAN = np.nan
PRESETS = [("BaryCentricImputer", "barycentric"), ("LinearImputer", "linear"), ("AkimaImputer", "akima"),
           ("QuadraticImputer", "quadratic"), ("CubicImputer", "cubic"), ("SplineImputer", "spline"),
           ("PolynomialImputer", "polynomial")]


def gappy(rows=12):
    X = np.column_stack([np.arange(rows, dtype=float), 40.0 + np.arange(rows)])
    X[[2, 7], 0] = NAN
    X[4, 1] = NAN
    return X


# ------------------------------------------------------------------ InterpolateImputer and presets

@pytest.mark.parametrize("name,method", PRESETS)
def test_presets_fix_the_method_and_fill_linear_gaps(name, method):
    cls = getattr(ip, name)
    imp = cls()
    assert imp.method == method and imp.enable_fillna is True
    assert imp.kwargs == ({"order": 1} if name in ("SplineImputer", "PolynomialImputer") else {})
    assert isinstance(imp, ip.InterpolateImputer) and isinstance(imp, TSImputer)
    assert getattr(alias, name) is cls
    out = imp.fit_transform(gappy())
    np.testing.assert_allclose(out, np.column_stack([np.arange(12.0), 40.0 + np.arange(12)]), atol=1e-8)


def test_interpolate_defaults_and_clone():
    imp = ip.InterpolateImputer(method="polynomial", order=2)
    assert (imp.time_column, imp.enable_fillna, imp.method, imp.kwargs) == (-1, None, "polynomial", {"order": 2})
    assert np.isnan(imp.missing_values)
    assert set(imp.get_params()) == {"time_column", "missing_values", "enable_fillna", "method"}


def test_without_gaps_returns_the_values_even_unfitted_and_short():
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(ip.LinearImputer().transform(X), X)
    frame = pd.DataFrame(X, columns=["a", "b"])
    out = ip.LinearImputer().transform(frame)
    assert isinstance(out, np.ndarray)
    np.testing.assert_array_equal(out, X)
    assert ip.LinearImputer().transform(None) is None


def test_marker_is_filled_and_the_callers_frame_is_left_unchanged():
    frame = pd.DataFrame({"a": [1.0, 0.0, 3.0, 4.0, 5.0, 6.0]})
    before = frame.copy()
    out = ip.LinearImputer(missing_values=0).fit(frame).transform(frame)
    np.testing.assert_allclose(out[:, 0], [1, 2, 3, 4, 5, 6])
    pd.testing.assert_frame_equal(frame, before)
    arr = frame.to_numpy().copy()
    ip.LinearImputer(missing_values=0).transform(arr)
    np.testing.assert_array_equal(arr, before.to_numpy())


def test_short_input_uses_the_history():
    imp = ip.LinearImputer().fit(np.column_stack([np.arange(6.0), np.arange(6.0) * 2]))
    np.testing.assert_array_equal(imp.X_last_, np.column_stack([np.arange(1.0, 6), np.arange(1.0, 6) * 2]))
    out = imp.transform(np.array([[NAN, NAN], [7.0, 14.0]]))
    np.testing.assert_allclose(out, [[6.0, 12.0], [7.0, 14.0]])
    # without a history (no fit of 5 rows) a short table is interpolated on its own rows
    np.testing.assert_allclose(ip.LinearImputer().fit_transform(np.array([[1.0], [NAN], [3.0]])), [[1], [2], [3]])
    np.testing.assert_allclose(ip.LinearImputer().fit(np.ones((3, 2))).transform(np.array([[NAN, 1.0], [2.0, NAN]])),
                               [[2.0, 1.0], [2.0, 1.0]])


ALL_NAN_IMPUTERS = [ip.InterpolateImputer, ip.PreMLImputer] + [getattr(ip, name) for name, _ in PRESETS]


def four_rows_all_missing():
    return np.full((4, 1), NAN), [0]


def a_column_all_missing():
    X = np.column_stack([np.sin(np.arange(50.0) / 5), np.full(50, NAN)])
    X[[3, 17, 30], 0] = NAN
    return X, [1]


@pytest.mark.parametrize("cls", ALL_NAN_IMPUTERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("table", [four_rows_all_missing, a_column_all_missing])
def test_a_column_without_any_value_is_named_and_filled_with_zero(cls, table):
    X, empty = table()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = cls().fit_transform(X.copy())
    texts = [str(w.message) for w in caught if "no observed value" in str(w.message)]
    assert out.shape == X.shape
    others = [j for j in range(X.shape[1]) if j not in empty]
    assert not np.isnan(out[:, others]).any()
    if cls is ip.InterpolateImputer:  # no edge filling by default: the column stays missing, nothing to tell
        assert np.isnan(out[:, empty]).all() and texts == []
    else:
        np.testing.assert_array_equal(out[:, empty], 0.0)
        assert texts and all(t.endswith(f"column(s) {empty[0]} hold no observed value and are filled with 0.0")
                             for t in texts)


def test_edges_without_fillna_stay_nan_and_with_it_are_filled():
    X = np.array([[NAN, NAN], [1.0, NAN], [NAN, NAN], [3.0, NAN], [np.inf, NAN], [5.0, NAN]])
    raw = ip.InterpolateImputer().fit(X).transform(X)
    assert np.isnan(raw[0, 0]) and np.isnan(raw[:, 1]).all() and raw[4, 0] == np.inf
    with pytest.warns(UserWarning, match=r"^LinearImputer: column\(s\) 1 hold no observed value"):
        out = ip.LinearImputer().fit(X).transform(X)
    np.testing.assert_array_equal(out[:, 0], [1, 1, 2, 3, 0, 5])
    np.testing.assert_array_equal(out[:, 1], 0.0)


def test_order_is_read_from_kwargs_only():
    imp = ip.SplineImputer(order=3)
    imp.order = 2
    assert imp.kwargs == {"order": 3}


class OneFailure(ip.InterpolateImputer):
    pass


def test_retry_once_with_history_then_general_error(monkeypatch):
    seen = []
    real = pd.DataFrame.interpolate

    def failing(self, **kw):
        seen.append(len(self))
        if len(seen) == 1:
            raise ValueError("not enough values")
        return real(self, **kw)

    monkeypatch.setattr(pd.DataFrame, "interpolate", failing)
    imp = OneFailure().fit(np.arange(12.0).reshape(6, 2))
    X = np.array([[0.0, 1.0], [NAN, 3.0], [4.0, 5.0], [6.0, 7.0], [8.0, 9.0], [10.0, 11.0]])
    with pytest.warns(UserWarning, match="Error in OneFailure imputation. May be"):
        out = imp.transform(X)
    assert seen == [6, 11] and out.shape == (6, 2) and out[1, 0] == 2.0

    def always(self, **kw):
        raise ValueError("never")

    monkeypatch.setattr(pd.DataFrame, "interpolate", always)
    with pytest.warns(UserWarning), pytest.raises(Exception, match="^Error in OneFailure imputation. Please check data!$"):
        imp.transform(X)
    # without a history there is nothing to add: the general error at once, without the warning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(Exception, match="^Error in OneFailure imputation. Please check data!$"):
            OneFailure().transform(X)


def test_other_errors_of_interpolate_pass_through(monkeypatch):
    def broken(self, **kw):
        raise KeyError("x")

    monkeypatch.setattr(pd.DataFrame, "interpolate", broken)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(KeyError):
            ip.LinearImputer().transform(gappy())


# ------------------------------------------------------------------ PreMLImputer: selection

class Const:
    """A candidate that fills every gap with one value (None: it fails)."""

    def __init__(self, value):
        self.value = value
        self.seen = []

    def fit_transform(self, X):
        self.seen.append(np.array(X))
        if self.value is None:
            raise RuntimeError("fails")
        return np.where(np.isnan(X), self.value, X)


@pytest.mark.parametrize("rows,missing,hidden", [(10, 0, 1), (11, 0, 2), (20, 4, 2), (31, 0, 4)])
def test_a_tenth_of_the_known_cells_is_hidden(rows, missing, hidden):
    X = np.arange(1.0, rows + 1)[:, None]
    X[:missing] = NAN
    sel = ip.PreMLImputer(random_state=3)
    probe = Const(0.0)
    sel.default_options = [probe]
    sel.transform(X)
    masked = probe.seen[0]
    assert np.isnan(masked).sum() - missing == hidden
    # the same seed hides the same cells, drawn by random.sample over the known cells in row-major order
    random.seed(3)
    known = [i for i in range(rows) if not np.isnan(X[i, 0])]
    drawn = random.sample(known, hidden)
    assert sorted(np.flatnonzero(np.isnan(masked[:, 0]) & ~np.isnan(X[:, 0]))) == sorted(drawn)


def test_ties_pick_the_earliest_and_failures_score_nan():
    X = np.arange(1.0, 21.0)[:, None]
    sel = ip.PreMLImputer()
    sel.default_options = [Const(None), Const(5.0), Const(5.0), Const(-100.0)]
    sel.transform(X)
    assert np.isnan(sel.options_score[0])
    assert sel.options_score[1] == sel.options_score[2] < sel.options_score[3]
    np.testing.assert_array_equal(sel.selected_options, [1, 2])
    assert sel.get_best_imputer() == (sel.default_options[1], sel.options_score[1])
    assert [s for _, s in sel.get_performance_score()][1:] == sel.options_score[1:]


def test_all_candidates_failing_choose_the_first():
    sel = ip.PreMLImputer()
    sel.default_options = [Const(None), Const(None)]
    with pytest.raises(RuntimeError):
        sel.transform(np.arange(5.0)[:, None])
    assert list(sel.selected_options) == [0] and np.isnan(sel.options_score).all()


def test_the_score_is_the_error_on_the_hidden_cells_only():
    X = np.array([[1.0], [NAN], [3.0], [4.0], [5.0], [6.0], [7.0], [8.0], [9.0], [10.0]])
    before = X.copy()
    sel = ip.PreMLImputer()
    sel.default_options = [Const(2.0)]
    sel.transform(X)
    masked = sel.default_options[0].seen[0]
    hidden = [i for i in range(10) if np.isnan(masked[i, 0]) and not np.isnan(X[i, 0])]
    assert len(hidden) == 1  # ceil(0.1 * 9); the cell missing in the input is not scored
    assert sel.options_score[0] == pytest.approx(abs(X[hidden[0], 0] - 2.0))
    np.testing.assert_array_equal(X, before)


def test_a_fill_of_zero_does_not_win_through_the_gaps():
    # half the cells are missing: under a whole-table score a fill of 0 would win, since
    # every input gap would count against a fill near the true level
    X = np.full((40, 1), 100.0) + np.arange(40.0)[:, None] % 3
    X[::2] = NAN
    sel = ip.PreMLImputer()
    sel.default_options = [Const(0.0), Const(101.0)]
    sel.transform(X)
    assert sel.options_score[1] < 2.0 < 99.0 < sel.options_score[0]
    assert sel.get_best_imputer()[0] is sel.default_options[1]


class Returns:
    """A candidate whose fill is a given function of the masked sample."""

    def __init__(self, fill):
        self.fill = fill

    def fit_transform(self, X):
        return self.fill(np.array(X))


@pytest.mark.parametrize("fill,expected", [
    (lambda X: np.where(np.isnan(X), 3.0, X), 1.0),  # hidden cells 2 and 4 filled with 3
    (lambda X: X, 3.0),  # a hidden cell left missing counts as a fill of 0
    (lambda X: np.where(np.isnan(X), 3.0, X).ravel(), 1.0),  # one column as a vector
    (lambda X: np.where(np.isnan(X), np.inf, X), NAN),
    (lambda X: np.where(np.isnan(X), 3.0, X)[1:], NAN),  # another shape
])
def test_score_of_one_candidate(fill, expected):
    original = np.array([[1.0], [2.0], [NAN], [4.0], [5.0]])
    masked = np.array([[1.0], [NAN], [NAN], [NAN], [5.0]])
    kept = original.copy()
    score = ip.PreMLImputer()._score(Returns(fill), original, masked)
    assert score == pytest.approx(expected, nan_ok=True)
    np.testing.assert_array_equal(original, kept)  # the sample's gaps stay gaps


def test_nothing_hidden_scores_zero():
    empty = np.full((4, 1), NAN)
    assert ip.PreMLImputer()._score(Const(1.0), empty, empty.copy()) == 0.0


@pytest.mark.parametrize("size,rows,scored,stored", [
    (0.5, 101, 51, 51), (2.0, 101, 101, 202), (0.07, 100, 8, 8), (3000, 2000, 2000, None), (3000, 5000, 3000, None)])
def test_scoring_sample_is_the_last_rows(size, rows, scored, stored):
    X = np.arange(float(rows))[:, None]
    sel = ip.PreMLImputer(random_sample_size=size)
    probe = Const(0.0)
    sel.default_options = [probe]
    sel.transform(X)
    sample = probe.seen[0]
    np.testing.assert_array_equal(sample[~np.isnan(sample)], X[rows - scored:][~np.isnan(sample)])
    assert len(probe.seen[0]) == scored and probe.seen[-1].shape == (rows, 1)
    # the parameter stays as given; the row count of a fraction is kept for later calls
    assert sel.random_sample_size == size and getattr(sel, "random_sample_rows_", None) == stored
    assert clone(sel).random_sample_size == size
    if stored is not None:
        probe.seen.clear()
        sel.transform(np.arange(1000.0)[:, None])
        assert len(probe.seen[0]) == min(stored, 1000)


def test_builtin_candidates_fit_and_refit():
    sel = ip.PreMLImputer(time_column=2, missing_values=-999)
    names = [(type(c).__name__, c.kwargs.get("order")) for c in sel._prepare_options()]
    assert names == [("PolynomialImputer", 1), ("PolynomialImputer", 2), ("PolynomialImputer", 3),
                     ("PolynomialImputer", 5), ("SplineImputer", 3), ("SplineImputer", 4), ("SplineImputer", 5),
                     ("CubicImputer", None), ("LinearImputer", None), ("AkimaImputer", None),
                     ("QuadraticImputer", None)]
    assert all(c.time_column == 2 and c.missing_values == -999 for c in sel._prepare_options())
    own = [Const(1.0)]
    sel.default_options = own
    assert sel.fit(None, skip_fit=True) is sel and sel.default_options is own
    sel.fit(None)
    assert len(sel.default_options) == 11


def test_selection_fills_and_leaves_the_input_unchanged():
    X = gappy(30)
    X[5, 1] = -999
    before = X.copy()
    sel = ip.PreMLImputer(missing_values=-999)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = sel.transform(X)
        again = ip.PreMLImputer(missing_values=-999).transform(X)
    np.testing.assert_array_equal(X, before)
    assert out.shape == X.shape and not np.isnan(out).any()
    np.testing.assert_allclose(out[:, 0], np.arange(30.0), atol=1e-6)
    np.testing.assert_array_equal(out, again)
    assert len(sel.get_performance_score()) == 11
    one_d = ip.PreMLImputer().transform(np.array([1.0, NAN, 3.0, 4.0, 5.0, 6.0]))
    assert one_d.shape == (6, 1)
    assert ip.PreMLImputer().transform(pd.DataFrame({"a": [1, 2, 3, 4]})).dtype == np.float64


def test_catalogue_errors_before_selection():
    sel = ip.PreMLImputer()
    assert sel.selected_options is None
    with pytest.raises(Exception) as e:
        sel.get_best_imputer()
    assert e.value.args[0] and "selected" in e.value.args[0]
    with pytest.raises(Exception) as e:
        sel.get_performance_score()
    assert e.value.args[0] and "candidate" in e.value.args[0]
    state = random.getstate()
    assert sel.transform(None) is None and random.getstate() == state


def test_pickle_after_selection():
    sel = ip.PreMLImputer()
    sel.default_options = [Const(0.0)]
    X = gappy()
    sel.transform(X)
    back = pickle.loads(pickle.dumps(ip.PreMLImputer(random_sample_size=0.5)))
    assert back.random_sample_size == 0.5


# ------------------------------------------------------------------ lag views

def table(n=10):
    return np.column_stack([np.arange(n), 40 + np.arange(n)])


def test_lag_matrix_layout_and_copy_counts():
    sel = ip.PreMLImputer()
    L = sel.get_X(table(), order=3)
    assert L.shape == (8, 6) and L.dtype == table().dtype
    np.testing.assert_array_equal(L[0], [0, 40, 1, 41, 2, 42])
    assert sel.original_shape == (10, 2)
    ones = np.ones_like(L, dtype=float)
    counts = np.zeros((10, 2))
    for r in range(8):
        for p in range(3):
            counts[r + p] += ones[r, p * 2:(p + 1) * 2]
    np.testing.assert_array_equal(counts[:, 0], [1, 2, 3, 3, 3, 3, 3, 3, 2, 1])
    for inverse in (sel.get_TS, sel.get_TS_old):
        out = inverse(L, order=None)
        assert out.dtype == np.float64
        np.testing.assert_array_equal(out, table())


@pytest.mark.parametrize("k", range(1, 8))
def test_every_order_round_trips(k):
    T = np.random.default_rng(k).normal(size=(7, 3))
    sel = ip.PreMLImputer()
    np.testing.assert_allclose(sel.get_TS(sel.get_X(T, order=k), order=99), T, rtol=1e-15)


def test_the_two_inverses_differ_on_nan_copies_and_average_disagreeing_copies():
    sel = ip.PreMLImputer()
    T = np.array([[0.0, 10.0], [1.0, 11.0], [2.0, 12.0], [3.0, 13.0]])
    L = sel.get_X(T, order=2).astype(float)
    L[0, 2] = 100.0  # a copy of cell (1, 0)
    for inverse in (sel.get_TS, sel.get_TS_old):
        out = inverse(L)
        assert out[1, 0] == 50.5
        out[1, 0] = 1.0
        np.testing.assert_array_equal(out, T)
    L[0, 2] = NAN
    assert np.isnan(sel.get_TS(L)[1, 0]) and sel.get_TS_old(L)[1, 0] == 1.0


def test_lag_view_edges():
    sel = ip.PreMLImputer()
    empty = sel.get_X(np.ones((2, 2)), order=3)
    assert empty.shape == (0,)
    with pytest.raises(IndexError):
        sel.get_TS(empty.reshape(0, 0) if empty.ndim == 2 else np.ones((0, 6)))
    with pytest.raises(ValueError):
        sel.get_X(np.array([[1.0, np.inf]]), order=1)
    with pytest.raises(ValueError):
        sel.get_X(np.ones((3, 2)), order=0)
    sel.get_X(np.ones((4, 2)), order=2)
    # the width decides the window length; trailing columns are not read
    L = np.column_stack([sel.get_X(table(4), order=2), np.full(3, 7.0)])
    np.testing.assert_array_equal(sel.get_TS(L), table(4))
    with pytest.raises(AttributeError):
        ip.PreMLImputer().get_TS(L)


def test_imputed_lag_matrix_uses_the_selected_candidate():
    sel = ip.PreMLImputer()
    X = gappy()
    with pytest.raises(Exception):
        sel.get_X(X, order=2, is_imputed=True)
    sel.default_options = [Const(-1.0), Const(5.0)]
    sel.transform(X)
    L = sel.get_X(X, order=2, is_imputed=True)
    assert sel.original_shape == X.shape and not np.isnan(L).any()
    chosen = sel.default_options[sel.selected_options[0]].value
    assert L[1, 2] == chosen  # cell (2, 0) was missing


def test_base_lag_views_are_the_same_kernels():
    base = lag_base.TSImputer()
    T = table(6).astype(float)
    T[2, 1] = NAN
    L = base.get_X(T, order=3)
    assert np.isnan(L).sum() == 3
    T[2, 1] = 0.0
    np.testing.assert_array_equal(base.get_TS(base.get_X(T, order=3), order=3), T)
    assert base.fit(T) is base


def test_transform_reads_the_marker_and_the_fill_flag_as_they_are_now():
    imp = ip.LinearImputer(missing_values=-1, enable_fillna=False)
    X = np.array([[1.0, -1.0], [2.0, -1.0], [-1.0, 3.0], [4.0, 4.0], [5.0, 5.0], [6.0, 6.0]])
    out = imp.fit(X).transform(X)
    assert out[2, 0] == 3.0 and np.isnan(out[0, 1])  # nothing before the first value without the fill
    imp.enable_fillna = True
    assert imp.transform(X)[0, 1] == 3.0
    imp.missing_values = 6.0  # -1 is a value now, 6 the marker
    out = imp.transform(X)
    assert out[0, 1] == -1.0 and out[5, 0] == 5.0
