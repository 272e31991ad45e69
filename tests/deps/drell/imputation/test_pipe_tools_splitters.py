import inspect
import math
import numbers
import random

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.imputation import imputation_fold_splits, pipe_tools as pt


# ---- numpy transcriptions of the fold definitions (the cell list built and sampled) ----------


def _known(data, mv):
    xy = np.where(~np.isnan(data) & (data != mv))
    return list(zip(xy[0], xy[1]))


def _emit(data, sampled, mv, return_index):
    if return_index:
        return (sampled, sampled)
    p = data.astype(float)
    for item in sampled:
        p[item] = mv
    return (p, data)


def ref_imputation(s, X):
    random.seed(s.random_state)
    for _ in range(s.n_splits):
        data = X.copy()
        init_idx = _known(data, s.missing_value)
        length = data.shape[0]
        removed = []
        if s.first_nullable == False:  # noqa: E712
            removed.append(0)
        if s.last_nullable == False:  # noqa: E712
            removed.append(length - 1)
        idx = [c for c in init_idx if c[0] not in removed]
        if s.columns_to_ignore:
            idx = [c for c in idx if c[1] not in s.columns_to_ignore]
        k = s.impute_size if isinstance(s.impute_size, numbers.Integral) else int(math.ceil(s.impute_size * len(idx)))
        yield _emit(data, random.sample(idx, k), s.missing_value, s.return_index)


def ref_mcar(s, X):
    random.seed(s.random_state)
    for _ in range(s.n_splits):
        data = X.copy()
        idx = _known(data, s.missing_value)
        if s.columns_to_ignore:
            idx = [c for c in idx if c[1] not in s.columns_to_ignore]
        k = s.impute_size if isinstance(s.impute_size, numbers.Integral) else int(math.ceil(s.impute_size * len(idx)))
        yield _emit(data, random.sample(idx, k), s.missing_value, s.return_index)


def _ref_mask(X, own):
    r, c = X.shape
    mask = np.zeros(X.shape)
    n = int((10 / 100) * r)
    for col in range(c):
        dep = col if own else np.random.choice([j for j in range(c) if j != col])
        low = np.random.randint(0, r - n) if n < r else 0
        rows = np.argsort(X[:, dep])[range(low, low + n)]
        mask[rows, col] = 1
    return mask


def ref_band(s, X, own):
    random.seed(s.random_state)
    np.random.seed(s.random_state)
    for _ in range(s.n_splits):
        data = X.copy()
        mask = _ref_mask(data, own)
        if s.return_index:
            yield (mask, mask)
            continue
        p = data.astype(float)
        for item in zip(*np.where(mask == 1)):
            p[item] = s.missing_value
        yield (p, data)


def ref_fixed(s, X):
    random.seed(s.random_state)
    nc = s.n_consecutive
    for _ in range(s.n_splits):
        data = X.copy()
        init_idx = _known(data, s.missing_value)
        R = data.shape[0]
        removed = []
        if s.first_nullable == False:  # noqa: E712
            removed.append(0)
        if s.last_nullable == False:  # noqa: E712
            removed += [R - i for i in range(1, nc)] + [R - nc]
        idx = [c for c in init_idx if c[0] not in removed]
        if s.columns_to_ignore:
            idx = [c for c in idx if c[1] not in s.columns_to_ignore]
        if isinstance(s.impute_size, numbers.Integral):
            n = math.ceil(float(s.impute_size) / nc)
        else:
            n = int(math.ceil((len(idx) * s.impute_size) / nc))
        starts = random.sample(idx, n)
        sampled = list(starts)
        for i in range(1, nc):
            sampled += [(x[0] + i, x[1]) for x in starts]
        limit = R - 1 if s.last_nullable == False else R  # noqa: E712
        yield _emit(data, [x for x in sampled if x[0] < limit], s.missing_value, s.return_index)


def ref_variable(s, X):
    random.seed(s.random_state)
    dist = s.consecutive_dist
    for _ in range(s.n_splits):
        data = X.copy()
        init_idx = _known(data, s.missing_value)
        R = data.shape[0]
        removed = []
        if s.first_nullable == False:  # noqa: E712
            removed.append(0)
        if s.last_nullable == False:  # noqa: E712
            removed.append(R - 1)
        idx = [c for c in init_idx if c[0] not in removed]
        avg = (dist["length"] * dist["percentage"]).sum()
        if isinstance(s.impute_size, numbers.Integral):
            n = math.ceil(float(s.impute_size) / avg)
        else:
            n = int(math.ceil((len(idx) * s.impute_size) / avg))
        starts = random.sample(idx, n)
        sampled = list(starts)
        lengths = np.random.default_rng(seed=s.random_state).choice(dist["length"], size=n, p=dist["percentage"])
        for no, x in enumerate(starts):
            sampled += [(x[0] + i, x[1]) for i in range(1, lengths[no])]
        limit = R - 1 if s.last_nullable == False else R  # noqa: E712
        yield _emit(data, [x for x in sampled if x[0] < limit], s.missing_value, s.return_index)


def _same_folds(got, want):
    got, want = list(got), list(want)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert len(g) == 2
        if isinstance(w[0], list):
            assert g[0] == w[0] and g[0] is g[1]
            assert all(type(v) is np.int64 for cell in g[0] for v in cell)
        else:
            for a, b in zip(g, w):
                assert a.dtype == b.dtype
                np.testing.assert_array_equal(a, b)


def _table(rows, cols, nan_share=0.1, seed=0, dtype=float):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, cols))
    if dtype is float:
        X[rng.random(X.shape) < nan_share] = np.nan
        return X
    return (X * 10).astype(dtype)


CASES = [
    (pt.ImputationKFold, ref_imputation, {}),
    (pt.ImputationKFold, ref_imputation, {"first_nullable": True, "last_nullable": None, "impute_size": 3}),
    (pt.ImputationKFold, ref_imputation, {"columns_to_ignore": [0], "impute_size": 0.3}),
    (pt.MCARImputationKFold, ref_mcar, {}),
    (pt.MCARImputationKFold, ref_mcar, {"columns_to_ignore": [1, 2], "impute_size": 2}),
    (pt.MARImputationKFold, lambda s, X: ref_band(s, X, False), {}),
    (pt.MNARImputationKFold, lambda s, X: ref_band(s, X, True), {}),
    (pt.TsIIDConsecutiveKFold, ref_fixed, {}),
    (pt.TsIIDConsecutiveKFold, ref_fixed, {"n_consecutive": 3, "impute_size": 5, "last_nullable": True}),
    (pt.TsIIDConsecutiveKFold, ref_fixed, {"columns_to_ignore": [0], "first_nullable": 0}),
]


@pytest.mark.parametrize("cls, ref, kw", CASES)
@pytest.mark.parametrize("return_index", [False, True])
@pytest.mark.parametrize("seed", [0, 7])
def test_folds_equal_the_transcription(cls, ref, kw, return_index, seed):
    X = _table(40, 3, seed=seed)
    s = cls(n_iteration=4, random_state=seed, return_index=return_index, **kw)
    _same_folds(s.split(X), ref(s, X))


@pytest.mark.parametrize("return_index", [False, True])
@pytest.mark.parametrize("seed", [1, 3])
@pytest.mark.parametrize("kw", [{}, {"impute_size": 10, "last_nullable": True}])
def test_variable_gaps_equal_the_transcription(return_index, seed, kw, capsys):
    X = _table(100, 1, seed=seed)
    s = pt.TsVariableConsecutiveKFold(n_iteration=3, random_state=seed, return_index=return_index, **kw)
    _same_folds(s.split(X), ref_variable(s, X))
    lines = capsys.readouterr().out.splitlines()
    if isinstance(s.impute_size, int):
        assert lines and all(line.startswith("number:  ") for line in lines)
        # the same lengths in every fold: the per-fold generator is seeded alike
        per_fold = [line.split()[-1] for line in lines]
        k = len(per_fold) // 3
        assert per_fold[:k] == per_fold[k : 2 * k]
    else:
        assert lines == []


def test_integer_table_keeps_its_type_and_marker():
    X = _table(20, 3, dtype=np.int64)
    X[0, 0] = -1
    s = pt.MCARImputationKFold(n_iteration=3, random_state=0, missing_value=-1, impute_size=0.5)
    _same_folds(s.split(X), ref_mcar(s, X))
    masked, truth = next(s.split(X))
    assert masked.dtype == np.float64 and truth.dtype == np.int64
    assert masked[0, 0] == -1.0 and truth[0, 0] == -1


def test_fortran_ordered_float32_input():
    X = np.asfortranarray(_table(30, 4, seed=2).astype(np.float32))
    s = pt.ImputationKFold(n_iteration=3, random_state=5, impute_size=0.2)
    _same_folds(s.split(X), ref_imputation(s, X))


def test_examples_of_the_default_splitters():
    X = np.arange(15, dtype=float).reshape(5, 3)
    folds = list(pt.ImputationKFold().split(X))
    assert len(folds) == 10
    for masked, truth in folds:
        hidden = np.argwhere(np.isnan(masked))
        assert len(hidden) == 1 and 1 <= hidden[0][0] <= 3
        np.testing.assert_array_equal(truth, X)
    both = pt.ImputationKFold(first_nullable=True, last_nullable=True, return_index=True)
    assert all(len(f[0]) == 2 for f in both.split(X))

    series = np.ones((100, 1))
    fixed = list(pt.TsIIDConsecutiveKFold(return_index=True).split(series))
    assert all(len(f[0]) == 10 and all(0 < r < 99 for r, _ in f[0]) for f in fixed)
    variable = pt.TsVariableConsecutiveKFold(return_index=True, random_state=0)
    for positions, _ in variable.split(series):
        assert all(0 < r < 99 for r, _ in positions[:7]) and all(r < 99 for r, _ in positions)
        assert 7 <= len(positions) <= 21

    table = pt._missing_pattern_zipf_trunc(1.5, 3)
    assert list(table.columns) == ["length", "percentage"]
    np.testing.assert_allclose(table["percentage"], [0.6468, 0.2287, 0.1245], atol=5e-5)
    np.testing.assert_allclose(pt._missing_pattern_zipf_trunc(0, 4)["percentage"], [0.25] * 4)


def test_mask_splitters_hide_bands_of_ranks():
    X = np.random.default_rng(0).random((100, 3))
    for cls in (pt.MARImputationKFold, pt.MNARImputationKFold):
        for mask, same in cls(n_iteration=3, random_state=0, return_index=True).split(X):
            assert mask is same and mask.shape == X.shape
            assert (mask.sum(axis=0) == 10).all()
    one = np.random.default_rng(1).random((50, 1))
    mask, _ = next(pt.MNARImputationKFold(return_index=True, random_state=0).split(one))
    ranks = np.argsort(one[:, 0])
    hidden = np.flatnonzero(mask[:, 0])
    positions = np.sort(np.searchsorted(np.sort(one[:, 0]), one[hidden, 0]))
    assert len(hidden) == 5 and (np.diff(positions) == 1).all() and ranks[-1] not in hidden
    few = np.ones((9, 2))
    masked, truth = next(pt.MARImputationKFold().split(few))
    np.testing.assert_array_equal(masked, truth)


def test_construction_stores_renamed_and_unstored_parameters(capsys):
    s = pt.TsIIDConsecutiveKFold(4, 1, enable_debug=True)
    assert list(vars(s)) == ["impute_size", "missing_value", "random_state", "n_splits", "n_consecutive",
                             "first_nullable", "last_nullable", "return_index", "columns_to_ignore"]
    assert not hasattr(s, "n_iteration") and not hasattr(s, "enable_debug")
    assert s.get_n_splits() == 4
    assert capsys.readouterr().out.split("\n")[:7] == ["0.1", "nan", "1", "4", "2", "False", "False"]
    v1, v2 = pt.TsVariableConsecutiveKFold(), pt.TsVariableConsecutiveKFold()
    assert v1.consecutive_dist is not v2.consecutive_dist
    assert "n_iteration=None" in repr(pt.ImputationKFold())
    params = inspect.signature(pt.ImputationKFold).parameters
    assert list(params) == ["n_iteration", "random_state", "impute_size", "missing_value", "first_nullable",
                            "last_nullable", "enable_debug", "return_index", "columns_to_ignore"]
    assert math.isnan(params["missing_value"].default)
    from sklearn.model_selection._split import _BaseKFold

    assert all(issubclass(c, _BaseKFold) for c in (pt.MARImputationKFold, pt.TsVariableConsecutiveKFold))


def test_debug_prints_of_a_fold(capsys):
    X = np.arange(12, dtype=float).reshape(4, 3)
    s = pt.ImputationKFold(n_iteration=2, random_state=0, enable_debug=True)
    capsys.readouterr()
    list(s.split(X))
    out = capsys.readouterr().out
    assert out.count("data:\n") == 2 and out.count("removed index list: \n [0, 3]") == 2
    assert out.count("init_idx:\n") == 2


@pytest.mark.parametrize(
    "make, X, error, text",
    [
        (pt.ImputationKFold, np.ones(5), ValueError, "Expects a matrix as an input"),
        (pt.ImputationKFold, np.ones((5, 0)), ValueError, "Expects a matrix as an input"),
        (pt.ImputationKFold, pd.DataFrame(np.ones((5, 2))), TypeError, "expects a numpy array"),
        (lambda: pt.TsIIDConsecutiveKFold(n_consecutive=1), np.ones((5, 1)), ValueError,
         "Expect the consecutive length at least 2"),
        (pt.TsVariableConsecutiveKFold, np.ones((5, 2)), ValueError,
         "timeseries KFold expects a single-column matrix as an input"),
        (pt.TsVariableConsecutiveKFold, np.ones(5), ValueError,
         "timeseries KFold expects a single-column matrix as an input"),
        (pt.MCARImputationKFold, pd.DataFrame(np.ones((5, 2))), TypeError, "expects a numpy array"),
        (pt.MARImputationKFold, np.ones((20, 1)), ValueError, ""),
        (lambda: pt.MCARImputationKFold(impute_size=50), np.ones((5, 2)), ValueError, "Sample larger"),
    ],
)
def test_errors_come_at_the_first_fold_and_end_the_pass(make, X, error, text):
    folds = make().split(X)
    with pytest.raises(error, match=text):
        next(folds)
    assert list(folds) == []


def test_split_reads_nothing_before_the_first_fold():
    state = random.getstate()
    folds = pt.ImputationKFold(random_state=3).split(np.ones(3))
    assert random.getstate() == state
    del folds
    s = pt.ImputationKFold(n_iteration=0, random_state=11)
    assert list(s.split(np.ones((3, 2)))) == [] and s.get_n_splits() == 0


def test_columns_to_ignore_of_the_variable_splitter_names_the_only_column():
    s = pt.TsVariableConsecutiveKFold(n_iteration=2, random_state=0, columns_to_ignore=[0])
    for masked, truth in s.split(np.ones((50, 1))):
        np.testing.assert_array_equal(masked, truth)


def test_module_layout():
    import subprocess
    import sys

    import sklearn.model_selection._validation as validation

    code = ("import sys; from zentra_ts_libs.deps.drell.imputation import pipe_tools; "
            "print('pandas' in sys.modules, 'pywt' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]  # pandas loads with the first gap table

    assert validation._index_param_value is pt._index_param_value
    assert [n for n in vars(imputation_fold_splits) if not n.startswith("__")] == []
    sig = inspect.signature(pt.cross_validate_impute)
    assert sig.parameters["cv"].default == "warn" and sig.parameters["pre_dispatch"].default == "2*n_jobs"
    assert str(inspect.signature(pt._fit_and_score_impute)).endswith("error_score='raise-deprecating')")


@pytest.mark.parametrize("impute_size, gaps", [(10, 7), (5, 4)])
def test_variable_gap_counts_of_the_part(impute_size, gaps, capsys):
    s = pt.TsVariableConsecutiveKFold(n_iteration=2, random_state=3, impute_size=impute_size, return_index=True)
    capsys.readouterr()
    folds = list(s.split(np.ones((100, 1))))
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 * gaps
    starts = [line.split("[")[1].split("]")[0].split() for line in lines[:gaps]]
    assert [(np.int64(r), np.int64(c)) for r, c in starts] == folds[0][0][:gaps]
    import pickle

    clone = pickle.loads(pickle.dumps(s))
    assert vars(clone).keys() == vars(s).keys()
    _same_folds(clone.split(np.ones((100, 1))), folds)


# ---- when a pass reads the attributes -------------------------------------------------------------


def _grid(rows=8, cols=3):
    return np.arange(rows * cols, dtype=float).reshape(rows, cols)


def test_imputation_split_reads_debug_columns_and_index_mode_per_fold(capsys):
    s = pt.ImputationKFold(n_iteration=3, random_state=0, impute_size=2)
    folds = s.split(_grid())
    first = next(folds)
    assert isinstance(first[0], np.ndarray)
    s.return_index = True
    s.columns_to_ignore = [0, 1]
    second = next(folds)
    assert second[0] is second[1] and len(second[0]) == 2
    assert all(int(c) == 2 for _, c in second[0])
    s.enable_debug = True
    capsys.readouterr()
    next(folds)
    assert "removed index list" in capsys.readouterr().out


def test_imputation_split_keeps_the_settings_read_at_the_start():
    X = _grid()
    s = pt.ImputationKFold(n_iteration=3, random_state=0, impute_size=2)
    folds = s.split(X)
    next(folds)
    # read once, when the first fold was asked for
    s.impute_size, s.missing_value, s.n_splits, s.first_nullable = 5, 1.0, 10, True
    s.random_state = 1
    rest = list(folds)
    assert len(rest) == 2
    for masked, truth in rest:
        assert np.isnan(masked).sum() == 2
        np.testing.assert_array_equal(truth, X)
        assert not np.isnan(masked[0]).any()


def test_mcar_split_reads_marker_count_columns_and_index_mode_per_fold():
    X = _grid()
    s = pt.MCARImputationKFold(n_iteration=3, random_state=0, impute_size=1)
    folds = s.split(X)
    assert np.isnan(next(folds)[0]).sum() == 1
    s.impute_size, s.missing_value = 3, -7.0
    masked, _ = next(folds)
    assert (masked == -7.0).sum() == 3 and not np.isnan(masked).any()
    s.return_index, s.columns_to_ignore, s.n_splits = True, [1, 2], 1
    third = next(folds)
    assert third[0] is third[1] and all(int(c) == 0 for _, c in third[0])
    assert list(folds) == []  # the count was read when the pass started


def test_band_split_reads_index_mode_and_marker_per_fold():
    s = pt.MARImputationKFold(n_iteration=3, random_state=0)
    folds = s.split(_grid(20, 3))
    masked, _ = next(folds)
    assert np.isnan(masked).sum() == 6
    s.missing_value = -1.0
    masked, _ = next(folds)
    assert (masked == -1.0).sum() == 6 and not np.isnan(masked).any()
    s.return_index, s.n_splits = True, 9
    mask, again = next(folds)
    assert mask is again and mask.sum() == 6
    assert list(folds) == []


def test_band_split_reads_the_attributes_after_an_overridden_mask():
    class Switching(pt.MNARImputationKFold):
        def _generate_missing_mask_MNAR(self, X, percent_missing=10):
            self.return_index = True
            return super()._generate_missing_mask_MNAR(X, percent_missing)

    mask, again = next(Switching(n_iteration=1, random_state=0).split(_grid(20, 2)))
    assert mask is again


@pytest.mark.parametrize("make", [
    lambda: pt.TsIIDConsecutiveKFold(n_iteration=3, random_state=0, impute_size=0.2, n_consecutive=2),
    lambda: pt.TsVariableConsecutiveKFold(n_iteration=3, random_state=0, impute_size=0.2),
])
def test_gap_splits_read_columns_and_index_mode_per_fold(make, capsys):
    s = make()
    cols = 1 if isinstance(s, pt.TsVariableConsecutiveKFold) else 2
    X = _grid(12, cols)
    folds = s.split(X)
    first = next(folds)
    assert isinstance(first[0], np.ndarray)
    s.return_index = True
    second = next(folds)
    assert second[0] is second[1] and len(second[0]) > 0
    s.columns_to_ignore = list(range(cols))
    third = next(folds)
    assert third[0] == []


def test_gap_splits_keep_the_settings_read_at_the_start():
    X = _grid(12, 2)
    s = pt.TsIIDConsecutiveKFold(n_iteration=2, random_state=0, impute_size=2, n_consecutive=3)
    folds = s.split(X)
    next(folds)
    s.n_consecutive, s.impute_size, s.missing_value = 1, 50, -1.0
    masked, _ = next(folds)
    assert np.isnan(masked).sum() <= 3 and not (masked == -1.0).any()

    s = pt.TsVariableConsecutiveKFold(n_iteration=2, random_state=0, impute_size=0.2)
    folds = s.split(X[:, :1])
    next(folds)
    s.consecutive_dist = pd.DataFrame({"length": [50], "percentage": [1.0]})
    s.missing_value = -1.0
    masked, _ = next(folds)
    assert 0 < np.isnan(masked).sum() <= 3 and not (masked == -1.0).any()


def test_debug_prints_of_the_constructors_show_the_stored_values(capsys):
    pt.ImputationKFold(n_iteration=4, random_state=3, impute_size=2, enable_debug=True)
    assert capsys.readouterr().out.split() == ["2", "nan", "3", "4", "False", "False"]
    pt.TsIIDConsecutiveKFold(n_iteration=4, n_consecutive=5, enable_debug=True)
    assert capsys.readouterr().out.split() == ["0.1", "nan", "None", "4", "5", "False", "False"]
    pt.TsVariableConsecutiveKFold(n_iteration=4, enable_debug=True)
    out = capsys.readouterr().out
    assert out.startswith("0.1\nnan\nNone\n4\n") and "length" in out and out.endswith("False\nFalse\n")
