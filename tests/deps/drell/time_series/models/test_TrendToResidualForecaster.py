"""The trend-to-residual forecaster of the deps tree and its components."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from zentra_ts_libs.deps.drell.time_series.models import TrendToResidualForecaster as mod
from zentra_ts_libs.deps.drell.time_series.models.base import StateSpaceEstimator
from zentra_ts_libs.deps.drell.time_series.utils import season_period_estimation as periods

TTR = mod.TrendToResidualForecaster


def noisy(rows=200, seed=0, exo=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    cols = [np.sin(t / 4.0) + 0.02 * t + 0.1 * rng.normal(size=rows)]
    cols += [rng.normal(size=rows) for _ in range(exo)]
    if exo:
        cols[0] = cols[0] + 0.5 * np.concatenate([[0.0], cols[1][1:]])
    return np.column_stack(cols)


class Recorder:
    """A regressor that keeps what it was fitted with and predicts a constant."""

    def __init__(self, value=0.0):
        self.value = value

    def fit(self, X, y):
        self.X, self.y = np.array(X, dtype=float), y
        return self

    def predict(self, X):
        return np.full(len(X), self.value)


# ------------------------------------------------------------------ module, classes, components

def test_classes_bases_and_defaults():
    names = [n for n in vars(mod) if isinstance(getattr(mod, n), type)]
    assert names == ["MeanEstimator", "PolyEstimator", "TrendEstimator", "FourierTermEstimator",
                     "GeneralizedDifferenceRegressor", "GeneralizedMeanRegressor", "TrendToResidualForecaster"]
    assert issubclass(TTR, StateSpaceEstimator) and TTR.__mro__[1].__name__ == "BaseEstimator"
    assert TTR().get_params() == dict(time_column=[0], feature_columns=[0], target_columns=[0], trend="Linear",
                                      residual="Linear", lookback_win="auto", pred_win=12)
    assert TTR([0], [0, 1, 2], [0], "Poly").trend == "Poly"
    assert TTR.__doc__.startswith("Trend-to-Residual Multi-Step Singal Predictor.")
    with pytest.raises(TypeError):
        mod.FourierTermEstimator()


@pytest.mark.parametrize("cls, name", [(mod.TrendEstimator, "base_model"), (mod.GeneralizedDifferenceRegressor, "model"),
                                       (mod.GeneralizedMeanRegressor, "model")])
def test_default_base_models_are_owned(cls, name):
    a, b = cls(), cls()
    assert isinstance(getattr(a, name), LinearRegression) and getattr(a, name) is not getattr(b, name)
    assert f"{name}__fit_intercept" in a.get_params(deep=True)
    mine = LinearRegression()
    c = cls(**{name: mine})
    x = np.arange(12.0).reshape(-1, 3) ** 1.5
    c.fit(x, np.arange(4.0))
    assert getattr(c, name) is mine and hasattr(mine, "coef_") and not hasattr(getattr(b, name), "coef_")


def test_trend_components():
    t = np.arange(4).reshape(-1, 1)
    poly = mod.PolyEstimator().fit(t, np.array([1.0, 2.0, 5.0, 10.0]))
    assert poly.predict(np.array([[4]])) == pytest.approx([17.0])
    assert poly.predict(np.arange(6).reshape(3, 2)).shape == (6,)
    mean = mod.MeanEstimator().fit(np.arange(5).reshape(-1, 1))
    assert mean.z == 2.0 and list(mean.predict(np.zeros((3, 1)))) == [2.0] * 3
    assert mean.predict(np.zeros((0, 1))).shape == (0,)
    line = mod.TrendEstimator()
    assert line.fit(np.arange(3).reshape(-1, 1), np.array([1.0, 3.0, 5.0])) is line
    assert line.predict(np.array([[3]])) == pytest.approx([7.0])


def test_residual_regressors():
    x = np.array([[5.0, 3.0, 2.0], [1.0, 4.0, 0.0], [2.0, 2.0, 7.0], [0.5, 1.0, 3.0]])
    y = np.array([6.0, 2.0, 1.0, 4.0])
    before = x.copy()
    diff = mod.GeneralizedDifferenceRegressor(model=Recorder(0.0)).fit(x, y)
    np.testing.assert_array_equal(diff.model.X, x[:, :-1] - x[:, 1:])
    np.testing.assert_array_equal(diff.model.y, y - x[:, 0])
    np.testing.assert_array_equal(diff.predict(x), x[:, 0])  # a zero step carries column 0 forward
    gmean = mod.GeneralizedMeanRegressor(model=Recorder()).fit(x, y)
    np.testing.assert_array_equal(gmean.model.X, np.column_stack([x, x.mean(axis=1)]))
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("period, terms, names, p", [
    (12, 3, ["Four_S12-0", "Four_C12-0", "Four_S12-1", "Four_C12-1", "Four_S12-2", "Four_C12-2"], [1 / 12, 2 / 12, 3 / 12]),
    (4, 10, None, [0.25, 0.5, 0.75, 1.0]),
    (7.5, 10, None, [k / 7.5 for k in range(1, 9)]),
    (12, 0, [], []),
])
def test_fourier_terms(period, terms, names, p):
    f = mod.FourierTermEstimator(period, terms=terms)
    assert f.fit() is f
    np.testing.assert_allclose(f.p_, p)
    assert f.total_dims_ == 2 * len(p)
    if names is not None:
        assert f.feature_names_ == names
    out = f.predict(np.arange(24))
    if p:
        assert out.shape == (24, 2 * len(p))
        np.testing.assert_allclose(out[:, 0], np.sin(2 * np.pi * p[0] * np.arange(24)))
    else:
        assert out.shape == (0,)
    assert mod.FourierTermEstimator(7.5, terms=10).fit().feature_names_[0] == "Four_S7.5-0"


# ------------------------------------------------------------------ fitting

def test_straight_line_has_zero_residuals_and_forecasts_on_the_trend():
    X = (3.0 + 0.5 * np.arange(50)).reshape(-1, 1)
    f = TTR(lookback_win=3).fit(X)
    assert f.trend_res_stdev == pytest.approx(0.0, abs=1e-9) and f.res_res_stdev == pytest.approx(0.0, abs=1e-9)
    np.testing.assert_allclose(f.predict(pred_win=4), 3.0 + 0.5 * np.arange(50, 54), atol=1e-9)
    assert (f.maxT_, f.minT_, f.deltaT_, f.data_shape_) == (49, 0, 1, (50, 1))
    assert list(f.X_.columns) == ["Singal"] and f.X_col_ == ["Trend_Res", "Trend_Res_1", "Trend_Res_2"]
    assert isinstance(f.predict_lookup, list) and len(f.predict_lookup) == 3


@pytest.mark.parametrize("trend, cls", [("Linear", mod.TrendEstimator), ("Poly", mod.PolyEstimator),
                                        ("Mean", mod.MeanEstimator)])
@pytest.mark.parametrize("residual, rcls", [("Linear", LinearRegression), ("Difference", mod.GeneralizedDifferenceRegressor),
                                            ("GeneralizedMean", mod.GeneralizedMeanRegressor)])
def test_trend_and_residual_models_match_a_direct_fit(trend, cls, residual, rcls):
    X = noisy(120)
    f = TTR(trend=trend, residual=residual, lookback_win=4).fit(X)
    assert type(f.trend_model_) is cls and type(f.residual_model_) is rcls
    t = np.arange(120).reshape(-1, 1)
    tr = clone(f.trend_model_) if trend != "Linear" else mod.TrendEstimator(base_model=LinearRegression())
    tr.fit(t, pd.Series(X[:, 0]))
    r = X[:, 0] - tr.predict(t)
    np.testing.assert_allclose(f.jointX_eX["Trend_Res"], r, atol=1e-9)
    rows = np.column_stack([r[3 - k:119 - k] for k in range(4)])  # rows labelled 3 .. 118
    res = rcls().fit(rows, r[4:])
    first = res.predict(np.array([r[-1:-5:-1]]))[0] + tr.predict(np.array([[120]]))[0]
    assert f.predict(pred_win=1)[0] == pytest.approx(first, abs=1e-9)
    assert f.res_res_stdev == pytest.approx(np.sqrt(np.sum((r[4:] - res.predict(rows)) ** 2) / (len(rows) - 2)))


def test_auto_lookback_flattens_the_table_and_zero_gives_five(monkeypatch):
    seen = []
    monkeypatch.setattr(periods, "guess_period", lambda data: seen.append(data.copy()) or 0)
    X = noisy(80, exo=2)
    f = TTR(feature_columns=[0, 1, 2]).fit(X)
    np.testing.assert_array_equal(seen[0], X.ravel())
    assert f.i_lookback_win_ == 5 and f.X_col_ == ["Trend_Res"] + [f"Trend_Res_{k}" for k in range(1, 5)]
    assert TTR(lookback_win="auto").get_params()["lookback_win"] == "auto"


def test_exogenous_columns_and_names():
    X = np.column_stack([noisy(90, exo=1), np.random.default_rng(3).normal(size=(90, 5))])
    f = TTR(feature_columns=[0, 2, 2, 5], lookback_win=2, residual="Linear").fit(X)
    assert f.eX_idx_ == [2, 5] and f.eX_name_ == ["e_2", "e_5"] and f.mdl_eX_name_ == ["e_2_xy", "e_5_xy"]
    assert list(f.eX_.columns) == ["e_2", "e_5", "e_2_xy", "e_5_xy"]
    assert list(f.jointX_eX.columns) == ["Singal", "row_number", "time", "Trend", "Trend_Res", "Trend_Res_1",
                                         "Trend_Res_y", "e_2", "e_5", "e_2_xy", "e_5_xy"]
    np.testing.assert_array_equal(f.eX_["e_5_xy"].to_numpy()[:-1], X[1:, 5])
    assert f.residual_model_.n_features_in_ == 4


@pytest.mark.parametrize("signal, expect", [
    (np.zeros(30), "all"),               # residuals of zeros: every cell 1e-10
    (np.full(30, 1e-12) * (-1) ** np.arange(30), "all"),  # all below 1e-10 in absolute value
])
def test_zero_guard(signal, expect):
    f = TTR(trend="Mean", residual="Linear", lookback_win=2)
    f.fit(np.column_stack([signal + 14.5]))  # the mean trend is the mean time, (n - 1) / 2 = 14.5
    # the residual model saw the guarded table: its fitted inputs are all 1e-10, so it predicts 1e-10
    assert f.residual_model_.predict(np.zeros((1, 2)))[0] == pytest.approx(1e-10, abs=1e-12)


def test_zero_guard_keeps_nonzero_cells_when_the_sum_is_zero():
    r = np.array([1.5, -1.5, 0.0, 0.0, 1.5, -1.5, 0.0])  # with the mean trend 3: the residuals r
    f = TTR(trend="Mean", residual="Linear", lookback_win=1).fit((r + 3.0).reshape(-1, 1))
    table = np.column_stack([r[:-1], r[1:]])
    table[table == 0.0] = 1e-10
    direct = LinearRegression().fit(table[:, :1], table[:, 1])
    assert f.residual_model_.coef_ == pytest.approx(direct.coef_)
    assert f.residual_model_.intercept_ == pytest.approx(direct.intercept_)
    assert (f.jointX_eX["Trend_Res"].to_numpy() == r).all()  # the stored table is not guarded


# The spreads divide by their count less 2: two values divide by zero (n = 2 for the trend residuals'
# spread, m = 2 rows for the residual model's), and fewer, whose spread would be no number, are refused.
@pytest.mark.parametrize("rows, lookback, text", [
    (2, 1, "float division"),
    (3, 1, "float division"),
    (6, 4, "float division"),
    (1, 1, "TrendToResidualForecaster.fit(): X has 1 row(s) (shape (1, 1)); the spreads of the residuals divide by "
           "their count less 2, so a fit needs at least 4 rows (3 after the first lag)"),
    (6, 5, "TrendToResidualForecaster.fit(): lookback_win of 5 leaves 1 of the 6 rows of X to fit the residual model, "
           "whose spread needs at least 3: it must be at most 3"),
])
def test_spreads_of_too_few_rows_stop_the_fit(rows, lookback, text):
    f = TTR(lookback_win=lookback, pred_win=1)
    with pytest.raises(ValueError) as got:
        f.fit(np.arange(1.0, rows + 1.0).reshape(-1, 1) ** 2)
    # also the ZeroDivisionError of the spread's division by the count less 2
    assert isinstance(got.value, ZeroDivisionError) and str(got.value) == text
    assert not hasattr(f, "residual_model_") or not hasattr(f.residual_model_, "coef_")
    # the fewest rows a fit takes: one lag and three rows after it
    assert TTR(lookback_win=3).fit(np.arange(6.0).reshape(-1, 1) ** 2).predict().shape == (12,)


@pytest.mark.parametrize("X, text", [
    # two complete rows (rows 0-1 and 5-6): the residual model's spread divides by zero
    ([1.0, 4.0, np.nan, 16.0, np.nan, 36.0, 49.0, np.nan, 81.0], "float division"),
    # one complete row: refused
    ([1.0, 4.0, np.nan, 16.0, np.nan, 36.0, np.nan, 64.0], "TrendToResidualForecaster.fit(): X leaves 1 complete row(s)"),
])
def test_gaps_that_leave_the_residual_model_too_few_rows_stop_the_fit(X, text):
    with pytest.raises(ZeroDivisionError) as got:
        TTR(trend="Mean", lookback_win=1).fit(np.array(X).reshape(-1, 1))
    assert str(got.value).startswith(text)


@pytest.mark.parametrize("lookback", [20, 10 ** 6, 2 ** 62])  # 2**62 built its lag names without end
def test_a_look_back_without_a_training_row_is_refused_at_once(lookback):
    with pytest.raises(ValueError, match="leaves no row to fit the residual model"):
        TTR(lookback_win=lookback).fit(noisy(20))


def test_unsupported_models_and_a_failed_refit_keeps_the_previous_fit():
    X = noisy(60)
    f = TTR(lookback_win=3).fit(X)
    state = {k: v for k, v in vars(f).items() if k.endswith("_") or k in ("predict_lookup", "jointX_eX")}
    forecast = f.predict()
    f.set_params(residual="linear", lookback_win="auto")
    with pytest.raises(Exception, match="^Unsupported residual model : only Linear, Difference and GeneralizedMean supported.$"):
        f.fit(X)
    assert all(getattr(f, k) is v for k, v in state.items())
    np.testing.assert_array_equal(f.predict(), forecast)
    with pytest.raises(Exception, match="^Unsupported trend model : only Linear, Poly and Mean supported.$"):
        TTR(trend="Cubic").fit(X)
    with pytest.raises(ValueError):
        TTR(target_columns=[0, 1], lookback_win=2).fit(noisy(40, exo=1))
    with pytest.raises(TypeError):
        TTR(lookback_win=2.0).fit(X)


# ------------------------------------------------------------------ prediction

def reference_sliding(f, newX, h):
    """The steps of the sliding prediction written with pandas shift and dropna; with exogenous
    columns the last row keeps its place without next-row values (so the results end at the last
    given row)."""
    L, names = len(f.X_col_), f.eX_name_
    s = pd.concat([f.X_[["Singal"]], pd.DataFrame(newX[:, f.target_columns], columns=["Singal"])], ignore_index=True)
    N = len(s)
    s["time"] = np.arange(N)
    s["Trend"] = f.trend_model_.predict(s[["time"]].to_numpy())
    s["Trend_Res"] = s["Singal"] - s["Trend"]
    for k in range(1, L):
        s[f"Trend_Res_{k}"] = s["Trend_Res"].shift(k)
    ex = pd.concat([f.eX_[names], pd.DataFrame(newX[:, f.eX_idx_], columns=names)], ignore_index=True)
    for n in names:
        s[n + "_xy"] = ex[n].shift(-1)
        s.loc[N - 1, n + "_xy"] = 0.0  # placeholder: the last row's own prediction is never used
    cols = f.X_col_ + f.mdl_eX_name_
    tmp = s[cols + ["Trend", "time"]].dropna().copy()
    tmp["pr"] = f.residual_model_.predict(tmp[cols].to_numpy())
    tmp["pr1"] = tmp["pr"].shift(1)
    tmp["y0"] = tmp["pr1"] + tmp["Trend"]
    tmp = tmp.dropna()
    out = [tmp["y0"].to_numpy()]
    for _ in range(1, h):
        tmp["time"] += 1
        tmp["Trend_Res"] = out[-1] - tmp["Trend"]
        pr = f.residual_model_.predict(tmp[cols].to_numpy())
        tmp["Trend"] = f.trend_model_.predict(tmp[["time"]].to_numpy())
        out.append(pr + tmp["Trend"].to_numpy())
        for k in range(L - 1, 1, -1):
            tmp[f"Trend_Res_{k}"] = tmp[f"Trend_Res_{k - 1}"]
        if L > 1:
            tmp["Trend_Res_1"] = tmp["Trend_Res"]
    R, n = len(tmp), len(newX)
    if h == 1:
        return out[0][max(0, R - n):]
    return np.column_stack(out)[max(0, R - n):max(0, R - h + 1)]


@pytest.mark.parametrize("exo", [0, 2])
@pytest.mark.parametrize("h", [1, 3])
def test_sliding_matches_per_position_forecasts(exo, h):
    X = noisy(150, exo=exo)
    f = TTR(feature_columns=list(range(exo + 1)), lookback_win=4).fit(X[:120])
    new = X[120:]
    got = f.predict_sliding_window(new) if h == 1 else f.predict_multi_step_sliding_window(new, h)
    assert got.shape == ((30,) if h == 1 else (30 - h + 1, h))
    for j in range(len(got)):
        B = None
        if exo:  # the row's own exogenous values, then those of the next row for every further step
            B = np.vstack([new[j, 1:]] + [new[min(j + 1, 29), 1:]] * (h - 1))
        direct = f.predict(X=new[:j], B=B, pred_win=h)
        np.testing.assert_allclose(np.atleast_1d(got[j]), direct, atol=1e-9)
    np.testing.assert_allclose(got, reference_sliding(f, new, h), atol=1e-9)
    np.testing.assert_array_equal(f.predict(new, pred_win=h, prediction_type="sliding"), got)


@pytest.mark.parametrize("gap", [[5], [5, 6, 7], [0], [29]])
@pytest.mark.parametrize("h", [1, 4])
def test_sliding_with_gaps_in_the_new_rows(gap, h):
    X = noisy(150, exo=1)
    f = TTR(feature_columns=[0, 1], lookback_win=3).fit(X[:120])
    new = X[120:].copy()
    new[gap, 0] = np.nan
    got = f.predict_multi_step_sliding_window(new, h) if h > 1 else f.predict_sliding_window(new)
    np.testing.assert_allclose(got, reference_sliding(f, new, h), atol=1e-9)
    new2 = X[120:].copy()
    new2[gap, 1] = np.nan  # a missing exogenous value removes the row before it
    np.testing.assert_allclose(f.predict_multi_step_sliding_window(new2, h), reference_sliding(f, new2, h), atol=1e-9)


def test_sliding_edge_cases():
    X = noisy(100)
    f = TTR(lookback_win=5).fit(X[:80])
    assert f.predict_sliding_window(X[80:80]).shape == (0,)
    assert f.predict_multi_step_sliding_window(X[80:82], 3).shape == (0, 3)
    assert f.predict_sliding_window(X[80:81])[0] == pytest.approx(f.predict(pred_win=1)[0])
    with pytest.raises(ValueError, match="pred_horizon"):
        f.update_multiple_observations(X[80:], pred_horizon=0)
    np.testing.assert_array_equal(f.predict(X[80:], prediction_type="sliding_window", pred_win=2), f.predict(X[80:], pred_win=2))


def test_forecast_modes_leave_the_state_alone():
    X = noisy(100, exo=1)
    f = TTR(feature_columns=[0, 1], lookback_win=3).fit(X[:90])
    lookup = list(f.predict_lookup)
    B = X[90:, 1:]
    first = f.predict(B=B, pred_win=5)
    f.predict(X[90:], B=B, pred_win=5)
    f.predict_sliding_window(X[90:])
    np.testing.assert_array_equal(f.predict(B=B, pred_win=5), first)
    assert f.predict_lookup == lookup
    assert f.predict(B=B, pred_win=0).shape == (0,)
    by_hand = (f.residual_model_.predict(np.array([lookup + list(B[0])]))[0]
               + f.trend_model_.predict(np.array([[f.maxT_ + 1]]))[0])
    assert first[0] == pytest.approx(by_hand, abs=1e-12)
    with pytest.raises(ValueError):
        f.predict(pred_win=2)  # fitted with an exogenous input, called without B
    with pytest.raises(IndexError):
        f.predict(B=B[:2], pred_win=5)
    g = TTR(lookback_win=3).fit(X[:90, :1])
    with pytest.raises(TypeError):
        g.predict(pred_win=2.0)


def test_intervals():
    X = noisy(120)
    f = TTR(lookback_win=4).fit(X[:100])
    for new in (None, X[100:]):
        iv = f.predict_interval(new)
        point = f.predict(new)
        assert iv.shape == (12, 2)
        np.testing.assert_allclose(iv.mean(axis=1), point, atol=1e-9)
        np.testing.assert_allclose(iv[:, 1] - iv[:, 0], 2 * 1.959963984540054 * (f.res_res_stdev + f.trend_res_stdev))
    np.testing.assert_allclose(f.predict_interval(pred_win=3, percentile=0), np.column_stack([f.predict(pred_win=3)] * 2))
    assert f.predict_interval(pred_win=0).shape == (0,)
    for bad in (-1, 100.5, float("nan")):
        with pytest.raises(ValueError, match="percentile"):
            f.predict_interval(percentile=bad)
    g = TTR(feature_columns=[0, 1], lookback_win=2).fit(noisy(60, exo=1))
    with pytest.raises(ValueError, match="exogenous"):
        g.predict_interval()


def test_pickle_and_clone_of_a_fitted_forecaster():
    X = noisy(80)
    f = TTR(trend="Poly", residual="Difference", lookback_win=3).fit(X)
    g = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(g.predict_multi_step_sliding_window(X[-10:], 2), f.predict_multi_step_sliding_window(X[-10:], 2))
    c = clone(f)
    assert c.get_params() == f.get_params() and not hasattr(c, "trend_model_")


@pytest.mark.parametrize("h", [1, 3])
def test_sliding_with_nan_predictions_reaches_back_like_dropna(h):
    X = noisy(150, exo=1)
    f = TTR(feature_columns=[0, 1], lookback_win=3).fit(X[:120])
    model = f.residual_model_
    plain = type(model).predict

    def holes(M):  # NaN for the rows whose next-row exogenous value is large, at every step
        out = plain(model, np.nan_to_num(M))
        out[M[:, -1] > 0.8] = np.nan
        return out

    model.predict = holes
    new = X[120:]
    got = f.predict_multi_step_sliding_window(new, h) if h > 1 else f.predict_sliding_window(new)
    assert (X[121:, 1] > 0.8).sum() >= 2  # rows of the new block lose their one-step predictions
    np.testing.assert_allclose(got, reference_sliding(f, new, h), atol=1e-9)
