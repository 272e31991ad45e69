"""Decomposition and flattening imputers: the presets' construction, shared defaults, and real gap filling."""
import math
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.decomposition import NMF, PCA, IncrementalPCA, KernelPCA, TruncatedSVD
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer
from sklearn.preprocessing import MinMaxScaler

from zentra_ts_libs.deps.drell.imputation import base, matrix_factor_imputers as mf, window_flat_imputers as wf
from zentra_ts_libs.drell.imputers.interpolators import PreMLImputer
from zentra_ts_libs.drell.imputers.iterative_imputer_extension import ExtendedIterativeImputer

PRESETS = [mf.PCAImputer, mf.KernelPCAImputer, mf.TruncatedSVDImputer, mf.NMFImputer, mf.IncrementalPCAImputer]


def seasonal(n=96, seed=0):
    t = np.arange(n)
    X = np.column_stack([5 + np.sin(2 * np.pi * t / 12), 6 + np.cos(2 * np.pi * t / 12), 4 + 0.5 * np.sin(np.pi * t / 6)])
    holed = X.copy()
    holed[np.random.default_rng(seed).random(X.shape) < 0.1] = np.nan
    return X, holed


def test_aliases_are_the_same_classes():
    from zentra_ts_libs.drell.imputers import matrix_factor_imputers as mf2, window_flat_imputers as wf2
    for name in ("PCAImputer", "KernelPCAImputer", "TruncatedSVDImputer", "NMFImputer", "IncrementalPCAImputer"):
        assert getattr(mf2, name) is getattr(mf, name)
    for name in ("FlattenIterativeImputer", "FlattenKNNImputer"):
        assert getattr(wf2, name) is getattr(wf, name)
    assert wf.PreMLImputer is PreMLImputer and wf.FlattenImputer is base.FlattenImputer


def test_pca_preset_hands_its_base_the_defaults():
    p = mf.PCAImputer()
    assert (p.time_column, p.enable_fillna, p.order, p.scaler, p.max_iter, p.tol) == (-1, True, -1, None, 10, 0.001)
    assert math.isnan(p.missing_values) and type(p.base_imputer) is SimpleImputer
    d = p.decomposer
    assert type(d) is PCA and (d.n_components, d.whiten, d.svd_solver, d.random_state) == (None, False, "auto", 42)
    assert (p.n_components, p.whiten, p.svd_solver, p.random_state) == (None, False, "auto", 42)
    assert sorted(p.get_params(deep=False)) == sorted(["time_column", "missing_values", "enable_fillna", "order", "base_imputer",
                                           "scaler", "max_iter", "tol", "n_components", "whiten", "svd_solver",
                                           "random_state"])


@pytest.mark.parametrize("cls, count, decomposer", [
    (mf.PCAImputer, 12, PCA), (mf.KernelPCAImputer, 11, KernelPCA), (mf.TruncatedSVDImputer, 10, TruncatedSVD),
    (mf.NMFImputer, 10, NMF), (mf.IncrementalPCAImputer, 11, IncrementalPCA)])
def test_each_preset_has_its_keywords_and_decomposer(cls, count, decomposer):
    p = cls()
    assert len(p.get_params(deep=False)) == count and type(p.decomposer) is decomposer
    assert cls.__doc__.startswith("Imputer using " + decomposer.__name__)
    with pytest.raises(TypeError):
        cls(decomposer=PCA())


def test_preset_settings_reach_the_decomposer():
    k = mf.KernelPCAImputer(kernel="rbf").decomposer
    assert (k.kernel, k.random_state, k.fit_inverse_transform) == ("rbf", 42, True)
    t = mf.TruncatedSVDImputer(n_components=3).decomposer
    assert (t.n_components, t.algorithm) == (3, "randomized")
    assert mf.TruncatedSVDImputer().decomposer.n_components is None
    i = mf.IncrementalPCAImputer(0, np.nan, True, 5)
    assert (i.time_column, i.enable_fillna, i.order, i.batch_size) == (0, True, 5, None)
    assert mf.NMFImputer().decomposer.l1_ratio == 0.2


def test_default_objects_are_shared_per_class_and_decomposers_are_not():
    a, b = mf.PCAImputer(), mf.PCAImputer()
    assert a.base_imputer is b.base_imputer and a.decomposer is not b.decomposer
    assert mf.KernelPCAImputer().base_imputer is not a.base_imputer
    n = mf.NMFImputer()
    assert type(n.scaler) is MinMaxScaler and n.scaler is mf.NMFImputer().scaler
    assert mf.NMFImputer(scaler=None).scaler is None
    assert all(cls().scaler is None for cls in PRESETS if cls is not mf.NMFImputer)
    # re-creating from the parameters makes a new decomposer from the current values
    c = clone(mf.PCAImputer(n_components=2))
    assert c.decomposer.n_components == 2 and c.decomposer is not a.decomposer


def test_flatten_presets_hand_their_base_the_defaults():
    k = wf.FlattenKNNImputer()
    assert (k.time_column, k.enable_fillna, k.order) == (-1, True, -1) and math.isnan(k.missing_values)
    assert type(k.base_imputer) is PreMLImputer and type(k.model_imputer) is KNNImputer
    assert set(vars(k)) == {"time_column", "missing_values", "enable_fillna", "order", "base_imputer",
                            "model_imputer"}
    i1, i2 = wf.FlattenIterativeImputer(), wf.FlattenIterativeImputer()
    assert i1.base_imputer is i2.base_imputer and i1.model_imputer is i2.model_imputer
    assert type(i1.model_imputer) is IterativeImputer
    assert k.base_imputer is not i1.base_imputer and k.model_imputer is not i1.model_imputer
    own = ExtendedIterativeImputer(random_state=1)
    given = wf.FlattenIterativeImputer(model_imputer=own)
    assert given.model_imputer is own and given.base_imputer is i1.base_imputer
    assert wf.FlattenIterativeImputer.__doc__.startswith("Flatten Iterative Imputer.")
    assert wf.FlattenKNNImputer.__doc__.startswith("Flatten KNNImputer.")


IMPUTERS = [lambda: mf.PCAImputer(order=4, n_components=3), lambda: mf.KernelPCAImputer(order=4, n_components=3),
            lambda: mf.TruncatedSVDImputer(order=4, n_components=3), lambda: mf.NMFImputer(order=4, n_components=3),
            lambda: mf.IncrementalPCAImputer(order=4, n_components=3), lambda: wf.FlattenKNNImputer(order=4),
            lambda: wf.FlattenIterativeImputer(order=4, model_imputer=IterativeImputer(random_state=0))]


@pytest.mark.parametrize("make", IMPUTERS, ids=lambda f: type(f()).__name__ + "-" + str(IMPUTERS.index(f)))
def test_every_gap_is_filled_and_known_cells_kept(make):
    X, holed = seasonal()
    imputer = make()
    shared = [v for v in (imputer.base_imputer, getattr(imputer, "scaler", None), getattr(imputer, "model_imputer", None))
              if v is not None]
    given = holed.copy()
    out = imputer.fit_transform(given)
    np.testing.assert_array_equal(given, holed)  # the caller's table is not changed
    assert out.shape == X.shape and not np.isnan(out).any()
    known = ~np.isnan(holed)
    np.testing.assert_allclose(out[known], holed[known])
    # better than filling every gap with its column mean
    means = np.where(np.isnan(holed), np.nanmean(holed, axis=0), holed)
    assert np.abs(out - X)[~known].mean() < np.abs(means - X)[~known].mean()
    # the objects given (or shared defaults) are never fitted themselves
    for obj in shared:
        assert not [k for k in vars(obj) if k.endswith("_") and not k.startswith("_")]
        assert not hasattr(obj, "default_options") and not hasattr(obj, "statistics_")
    restored = pickle.loads(pickle.dumps(imputer))
    np.testing.assert_allclose(restored.transform(holed), imputer.transform(holed))


@pytest.mark.parametrize("cls", [base.DecompositionImputer, base.FlattenImputer])
def test_skip_fit_returns_at_once(cls):
    imputer = cls()
    before = dict(vars(imputer))
    assert imputer.fit("not a table", skip_fit=True) is imputer and vars(imputer) == before
    with pytest.raises(ValueError):
        imputer.fit([["a", "b"]])


def test_marker_time_column_and_large_component_counts():
    X, holed = seasonal(48)
    marked = np.where(np.isnan(holed), -999.0, holed)
    marked = np.column_stack([np.arange(48.0), marked])
    out = mf.PCAImputer(time_column=0, missing_values=-999, order=2, n_components=50).fit_transform(marked)
    np.testing.assert_array_equal(out[:, 0], np.arange(48.0))  # the time column is kept as it is
    assert not (out == -999).any() and not np.isnan(out).any()
    # a component count above the lag width is lowered to what the decomposition allows
    assert not np.isnan(mf.TruncatedSVDImputer(order=1, n_components=9).fit_transform(holed)).any()


def test_enable_fillna_and_tables_without_gaps():
    X, holed = seasonal(40)
    holed[:, 1] = np.nan  # no value at all: the base imputer cannot start it
    kept = mf.PCAImputer(order=3, n_components=2, base_imputer=None, enable_fillna=False).fit_transform(holed)
    assert np.isnan(kept[:, 1]).all() and not np.isnan(kept[:, [0, 2]]).any()
    assert not np.isnan(mf.PCAImputer(order=3, n_components=2, base_imputer=None).fit_transform(holed)).any()
    # cells a base imputer leaves missing are imputed, or kept missing without enable_fillna
    assert not np.isnan(mf.PCAImputer(order=3, n_components=2, base_imputer=SimpleImputer(keep_empty_features=True)
                                      ).fit_transform(holed)).any()
    with pytest.raises(ValueError, match="shape of the table"):
        mf.PCAImputer(order=3).fit_transform(holed)  # SimpleImputer drops the empty column
    np.testing.assert_array_equal(wf.FlattenKNNImputer(order=3).fit_transform(X), X)
    assert mf.PCAImputer().transform(None) is None
