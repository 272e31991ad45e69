"""The imputer catalogue: its classes, their keyword routing and defaults, and the facade."""
import inspect
import math
import pickle

import numpy as np
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import KNNImputer

from zentra_ts_libs.deps.drell.imputation import (matrix_factor_imputers as mf, model_based_imputer as mb,
                                                  window_flat_imputers as wf)
from zentra_ts_libs.drell.imputers import interpolators as ip
from zentra_ts_libs.drell.imputers.iterative_imputer_extension import ExtendedIterativeImputer
from zentra_ts_libs.tarvo.engine_interpolator import TarvoInterpolator
from zentra_ts_libs.transforms import imputers as cat
from zentra_ts_libs.utils.messages.messages import Messages

Z = cat.ZentraTSImputer
ORDER = ["previous", "fill", "next", "pca", "kernel_pca", "truncated_svd", "incremental_pca", "flatten_iterative",
         "flatten_knn", "predictive", "polynomial", "spline", "cubic", "akima", "linear", "barycentric", "quadratic"]
BASES = dict(previous=TarvoInterpolator, fill=TarvoInterpolator, next=TarvoInterpolator, pca=mf.PCAImputer,
             kernel_pca=mf.KernelPCAImputer, truncated_svd=mf.TruncatedSVDImputer,
             incremental_pca=mf.IncrementalPCAImputer, flatten_iterative=wf.FlattenIterativeImputer,
             flatten_knn=wf.FlattenKNNImputer, predictive=mb.PredictiveImputer, polynomial=ip.PolynomialImputer,
             spline=ip.SplineImputer, cubic=ip.CubicImputer, akima=ip.AkimaImputer, linear=ip.LinearImputer,
             barycentric=ip.BaryCentricImputer, quadratic=ip.QuadraticImputer)


def test_classes_display_names_and_aliases():
    assert list(cat.IMPUTER_DISPLAY_NAMES) == ["previous", "fill", "next", "flatten_iterative", "cubic", "linear",
                                               "kernel_pca", "pca", "truncated_svd", "incremental_pca",
                                               "flatten_knn", "akima", "barycentric", "polynomial", "predictive",
                                               "quadratic", "spline"]
    for name, base in BASES.items():
        assert getattr(cat, name).__bases__ == (base,)
    import zentra_ts_libs.deps.drell.imputation.interpolators as second
    import zentra_ts_libs.drell.imputers.model_based_imputer as mb2
    assert second.PreMLImputer is ip.PreMLImputer and second.SplineImputer is ip.SplineImputer
    assert mb2.PredictiveImputer is mb.PredictiveImputer
    assert cat.next is not next and Z.__bases__ == (object,)


def test_default_list_order_and_fresh_instances():
    a, b = Z.get_default_imputer_list(), Z.get_default_imputer_list()
    assert [type(x).__name__ for x in a] == ORDER
    assert all(x is not y for x, y in zip(a, b))
    assert [Z.get_display_name(x) for x in a[:4]] == ["Previous", "Fill", "Next", "PCA"]
    assert Z.get_display_name(a[16]) == "Quadratic" and Z.get_display_name(a[8]) == "FlattenKNN"
    assert Z.get_imputer_name(a[14]) == "linear_imputer"
    assert Z.get_imputer_name(ip.PreMLImputer()) == "PreMLImputer_imputer"
    with pytest.raises(KeyError):
        Z.get_display_name(ip.LinearImputer())


def test_default_list_routes_the_keywords():
    settings = dict(ts_icol_loc=0, default_value=5, ts_ocol_loc=0, imputer_fill_type="mean")
    given = dict(settings)
    items = Z.get_default_imputer_list(**given)
    assert given == settings
    assert all(x.ts_icol_loc == 0 for x in items)
    for x in items[:3]:
        assert (x.default_value, x.ts_ocol_loc) == (5, 0)
    assert items[1].imputer_fill_type == "mean" and items[0].imputer_fill_type == "value"
    assert not any(hasattr(x, "ts_ocol_loc") or hasattr(x, "default_value") for x in items[3:])
    with pytest.raises(TypeError):
        Z.get_default_imputer_list(enable_fillna=False)  # previous takes no enable_fillna
    with pytest.raises(TypeError):
        Z.get_default_imputer_list({})
    with pytest.raises(TypeError, match="append_tranform"):
        Z.get_default_imputer_list(append_tranform=True)  # taken by the first three only


def test_fill_receives_deep_copies():
    value = [1.0]
    items = Z.get_default_imputer_list(default_value=value)
    assert items[0].default_value is value and items[1].default_value == value and items[1].default_value is not value


def test_filtering():
    items = Z.get_default_imputer_list()
    assert Z.filtered_imputer_list(items, ["linear", "previous", "nmf"]) == [items[0], items[14]]
    assert Z.filtered_imputer_list(items, ["Linear", "linear_imputer"]) == []
    assert Z.filtered_imputer_list(valid_imputers=[], available_imputers=items) == []
    assert Z.filtered_imputer_list([items[2], items[2]], ["next"]) == [items[2], items[2]]


def test_engine_classes():
    p = cat.previous()
    assert (p.interpolator_type, p.append_tranform, p.ts_icol_loc, p.ts_ocol_loc, p.default_value) == (
        "prev", False, -1, -1, 0.0)
    assert (p.imputer_fill_type, p.imputer_fill_value) == ("value", 0.0)
    assert cat.next().interpolator_type == "next"
    assert sorted(p.get_params()) == sorted(["append_tranform", "ts_icol_loc", "ts_ocol_loc",
                                             "missing_val_identifier", "default_value"])
    f = cat.fill()
    assert (f.imputer_fill_type, f.imputer_fill_value) == ("value", 0.0)
    X = np.array([[np.nan, 1.0], [2.0, np.nan], [3.0, 4.0]])
    np.testing.assert_array_equal(f.transform(X), [[0.0, 1.0], [2.0, 0.0], [3.0, 4.0]])
    np.testing.assert_array_equal(cat.previous(default_value=0).transform(X), [[0, 1], [2, 1], [3, 4]])
    assert cat.fill(imputer_fill_type="median").imputer_fill_type == "median"
    with pytest.raises(Exception, match="mean, median or value"):
        cat.fill(imputer_fill_type="mode")
    with pytest.raises(Exception) as e:
        cat.fill(imputer_fill_value="zero")
    assert e.value.args[0] == Messages.get_message(message_id="VERERIVEZIRU0066E")
    with pytest.raises(TypeError):
        cat.previous(interpolator_type="next")


def test_series_classes_hand_their_base_the_catalogue_defaults():
    p = cat.pca()
    assert (p.time_column, p.enable_fillna, p.order, p.scaler, p.max_iter, p.tol) == (-1, True, 5, None, 10, 0.001)
    assert (p.n_components, p.whiten, p.svd_solver, p.random_state) == (3, False, "auto", 42)
    assert math.isnan(p.missing_values) and math.isnan(p.missing_val_identifier) and p.ts_icol_loc == -1
    assert type(p.base_imputer) is ip.PreMLImputer and p.decomposer.n_components == 3
    assert cat.spline().order == 3 and cat.polynomial().order == 5
    k1, k2 = cat.kernel_pca(), cat.kernel_pca()
    assert k1.base_imputer is k2.base_imputer and k1.base_imputer is not p.base_imputer
    assert k1.decomposer is not k2.decomposer
    fi, fk, pr = cat.flatten_iterative(), cat.flatten_knn(), cat.predictive()
    assert type(fi.model_imputer) is ExtendedIterativeImputer and fi.model_imputer.random_state == 1
    assert type(fk.model_imputer) is KNNImputer and fk.model_imputer is cat.flatten_knn().model_imputer
    assert type(pr.base_model) is RandomForestRegressor and pr.base_model is cat.predictive().base_model
    assert pr.base_model.get_params()["n_estimators"] == 10 and pr.base_model.random_state == 33
    assert len({id(c().base_imputer) for c in (cat.pca, cat.kernel_pca, cat.truncated_svd, cat.incremental_pca,
                                               cat.flatten_iterative, cat.flatten_knn, cat.predictive)}) == 7
    lin = cat.linear(ts_icol_loc=0, missing_val_identifier=-999)
    assert (lin.time_column, lin.missing_values, lin.ts_icol_loc, lin.missing_val_identifier) == (0, -999, 0, -999)
    assert sorted(lin.get_params()) == ["enable_fillna", "missing_val_identifier", "ts_icol_loc"]
    b = cat.barycentric(0, -1, False)
    assert (b.ts_icol_loc, b.missing_val_identifier, b.enable_fillna) == (0, -1, False)
    assert list(inspect.signature(cat.predictive).parameters) == [
        "ts_icol_loc", "missing_val_identifier", "enable_fillna", "order", "max_iter", "tol", "base_imputer",
        "base_model"]


@pytest.mark.parametrize("cls, kwargs", [(cat.cubic, dict(order=2)), (cat.linear, dict(time_column=0)),
                                         (cat.pca, dict(decomposer=None)), (cat.spline, dict(enable_fillna=1, x=2))])
def test_undeclared_keywords_fail_before_the_base(cls, kwargs):
    with pytest.raises(TypeError, match="unexpected keyword"):
        cls(**kwargs)
    with pytest.raises(TypeError):
        cls(*range(20))


def test_instances_pickle_by_reference_and_fill():
    t = np.arange(60)
    X = np.column_stack([np.sin(t / 3.0), np.cos(t / 5.0)])
    X[[4, 17, 30], 0] = np.nan
    X[[9, 40], 1] = np.nan
    for imputer in Z.get_default_imputer_list():
        restored = pickle.loads(pickle.dumps(imputer))
        assert type(restored) is type(imputer)
        out = imputer.fit_transform(X.copy())
        assert out.shape == X.shape and not np.isnan(out).any(), type(imputer).__name__
    # the decomposition and flattening classes fit clones: their shared defaults stay as made
    for name in ("pca", "kernel_pca", "truncated_svd", "incremental_pca", "flatten_iterative", "flatten_knn"):
        shared = inspect.signature(getattr(cat, name)).parameters["base_imputer"].default
        assert not hasattr(shared, "default_options") and shared.selected_options is None, name
        model = inspect.signature(getattr(cat, name)).parameters.get("model_imputer")
        assert model is None or not hasattr(model.default, "n_features_in_"), name
