import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_absolute_error
from sklearn.metrics._scorer import neg_mean_absolute_error_scorer
from sklearn.model_selection import GroupKFold, TimeSeriesSplit
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from zentra_ts_libs.deps.drell.model_selection import TimeSeriesTrainTestSplit
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline
from zentra_ts_libs.deps.drell.pipeline.series_classification_pipeline import TimeSeriesClassificationPipeline
from zentra_ts_libs.deps.drell.pipeline.series_detection_pipeline import TimeSeriesAnomaly
from zentra_ts_libs.deps.drell.pipeline.series_prediction_pipeline import TimeSeriesPredictionPipeline
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten, TimeTensorTransformer
from zentra_ts_libs.deps.drell.time_series.pipeline import Classifier, Forecaster, PredAD
from zentra_ts_libs.deps.drell.time_series.utils.scorer import TimeSeriesScorer, make_ts_scorer
from zentra_ts_libs.drell.joint_optimizers.cv import series_train_test_split

KEYS = ["feature_columns", "target_columns", "lookback_win", "pred_win", "store_lookback_history", "time_column"]


def test_splitter_is_the_very_class():
    assert TimeSeriesTrainTestSplit is series_train_test_split.TimeSeriesTrainTestSplit
    assert TimeSeriesTrainTestSplit().n_test_size == 10


@pytest.mark.parametrize("pred_win, ok", [(True, True), (1, True), (1.0, False), (None, False), (np.int64(1), False)])
def test_prediction_horizon_check(pred_win, ok):
    if ok:
        TimeSeriesPredictionPipeline([0, 1], [1], pred_win=pred_win)
    else:
        with pytest.raises(Exception, match="^prediction window should be integer$"):
            TimeSeriesPredictionPipeline([0, 1], [1], pred_win=pred_win)


@pytest.mark.parametrize("lookback, ok", [([5, 5], False), ([5, [1, 2], 3], True), (5, True), ("auto", True)])
def test_prediction_lookback_check(lookback, ok):
    make = lambda: TimeSeriesPredictionPipeline([0, 1, 2], [0], lookback_win=lookback, pred_win=1)
    if ok:
        make()
    else:
        with pytest.raises(Exception, match="^length of lookback window and feature columns must be identical$"):
            make()


def test_prediction_preset_settings():
    feats, targets = [0, 1], [1]
    p = TimeSeriesPredictionPipeline(feats, targets, lookback_win=4, pred_win=2)
    assert isinstance(p, DRELLPipeline) and p.best_estimator is None and p.best_score is None
    assert isinstance(p.cv, TimeSeriesTrainTestSplit) and isinstance(p.scoring, TimeSeriesScorer)
    assert p._pipeline_type is Forecaster and list(p._pipeline_init_param) == KEYS
    assert p._pipeline_init_param["feature_columns"] is feats and p._pipeline_init_param["store_lookback_history"] is True
    assert sorted(p.get_params()) == sorted(["feature_columns", "target_columns", "lookback_win", "pred_win",
                                             "time_column", "store_lookback_history"])
    scorer = p.scoring
    for cv, kept in ((1, False), (5, True), (None, False)):
        p.set_cross_validation(cv)
        p._init_execution_params()
        assert (p.cv == 5) if kept else isinstance(p.cv, TimeSeriesTrainTestSplit)
    assert p.scoring is scorer
    p.pred_win = 3
    assert p._pipeline_init_param["pred_win"] == 2
    p._init_execution_params()
    assert p._pipeline_init_param["pred_win"] == 3
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    X, y = p._specialdatatransforms(frame, None)
    assert isinstance(X, np.ndarray) and y is None
    scalar = np.float64(2.0)
    assert p._specialdatatransforms(scalar, 1)[0] is scalar
    with pytest.raises(ValueError, match="^X is not an instance of numpy array$"):
        p._specialdatatransforms([[1.0]], None)
    with pytest.raises(NotImplementedError, match="^Method add_input_meta_data is not supported for Time Series Pipeline.$"):
        p.add_input_meta_data()
    stages = [[("flatten", Flatten())], [("lr", LinearRegression())]]
    seen = []
    p._drellgraph.add_stages = seen.append  # the graph receives the very list
    assert p.add_stages(stages) is None and seen == [stages] and seen[0] is stages
    del p._drellgraph.add_stages
    c = clone(p)
    assert c.scoring is not p.scoring and c.cv is not p.cv
    pickle.loads(pickle.dumps(p))


def test_anomaly_preset_settings():
    a = TimeSeriesAnomaly([0], [0])
    assert isinstance(a, TimeSeriesPredictionPipeline) and a._pipeline_type is PredAD
    assert isinstance(a.cv, TimeSeriesSplit) and a.cv.n_splits == 2
    assert [a._pipeline_init_param[k] for k in KEYS] == [[0], [0], None, None, True, None]
    assert TimeSeriesAnomaly([0], [0], lookback_win=[3, 3], pred_win=2.5)._pipeline_init_param["pred_win"] == 2.5
    a.set_cross_validation(1)
    a._init_execution_params()
    assert a.cv == 1
    a.set_cross_validation(None)
    a._init_execution_params()
    assert isinstance(a.cv, TimeSeriesSplit)
    with pytest.raises(NotImplementedError):
        a.add_input_meta_data(time_column=0)


def test_classification_preset_settings():
    c = TimeSeriesClassificationPipeline([1, 2], [0], 5)
    assert c.time_column == 5 and c.lookback_win is None  # the third positional parameter
    assert isinstance(c.cv, GroupKFold) and c.cv.n_splits == 2 and c.scoring is neg_mean_absolute_error_scorer
    assert c._pipeline_type is Classifier
    assert list(c._pipeline_init_param.items()) == [("feature_columns", [1, 2]), ("target_columns", [0]),
                                                    ("lookback_win", None), ("pred_win", None),
                                                    ("skip_observation", 0), ("time_column", 5), ("id_column", None)]
    c.set_cross_validation(1)
    c._init_execution_params()
    assert isinstance(c.cv, GroupKFold)
    c.set_cross_validation(5)
    c._init_execution_params()
    assert c.cv == 5
    stages = [[("s", StandardScaler())]]
    assert c.add_stages(stages) is None


def ar_series(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = np.zeros(n)
    for t in range(2, n):
        x[t] = 0.6 * x[t - 1] - 0.2 * x[t - 2] + rng.normal()
    return x[:, None]


def stages():
    return [[("flatten", Flatten())], [("lr", LinearRegression()), ("dt", DecisionTreeRegressor(random_state=0))]]


@pytest.mark.parametrize("cls, path_type", [(TimeSeriesPredictionPipeline, Forecaster), (TimeSeriesAnomaly, PredAD)])
def test_forecasting_search_scores_paths_on_their_forecasts(cls, path_type):
    X = ar_series()
    p = cls(feature_columns=[0], target_columns=[0], lookback_win=5, pred_win=1)
    p.add_stages(stages())
    p.set_cross_validation(TimeSeriesTrainTestSplit(n_test_size=20))
    best, score = p.execute(X)
    assert all(type(e) is path_type for e in p.best_estimators) and len(p.best_scores) == 2
    for model, got in zip((LinearRegression(), DecisionTreeRegressor(random_state=0)), p.best_scores):
        f = Forecaster([("flatten", Flatten()), ("m", model)], feature_columns=[0], target_columns=[0],
                       lookback_win=5, pred_win=1, store_lookback_history=True).fit(X[:280])
        expected = -mean_absolute_error(X[280:, 0], f.predict(X[280:], prediction_type="sliding").ravel())
        assert got == pytest.approx(expected, rel=1e-12)
    assert score == max(p.best_scores)


def test_classification_search_with_groups():
    rng = np.random.default_rng(0)
    groups = np.repeat([1, 2, 3, 4], 20)
    f = rng.normal(size=80)
    X, y = np.c_[f, rng.normal(size=80)], (f > 0).astype(int)
    c = TimeSeriesClassificationPipeline([0, 1], [0])
    c.add_stages([[("scale", StandardScaler())], [("dt", DecisionTreeClassifier(random_state=0))]])
    c.set_groups(groups)
    best, score = c.execute(X, y)
    assert isinstance(best, Classifier) and -1 <= score <= 0


def test_ts_scorer():
    X = ar_series(120)
    f = Forecaster([("flatten", Flatten()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                   lookback_win=3, pred_win=2).fit(X[:100])
    scorer = make_ts_scorer(mean_absolute_error)
    pred = f.predict(X[100:], prediction_type="sliding")
    truth = np.hstack([X[100:119, [0]], X[101:120, [0]]])[3:]
    assert scorer(f, X[100:]) == pytest.approx(-mean_absolute_error(truth, pred))
    assert make_ts_scorer(mean_absolute_error, greater_is_better=True)(f, X[100:]) == -scorer(f, X[100:])
    assert pickle.loads(pickle.dumps(scorer))(f, X[100:]) == scorer(f, X[100:])
    with pytest.raises(TypeError, match="Forecaster"):
        scorer(LinearRegression(), X)


def test_an_all_failed_search_says_so(caplog):
    # without a horizon every PredAD path fails to fit: the search chooses nothing and says why
    a = TimeSeriesAnomaly([0], [0], lookback_win=5)
    a.add_stages(stages())
    a.set_cross_validation(TimeSeriesTrainTestSplit(n_test_size=20))
    with pytest.warns(RuntimeWarning, match="All-NaN"):  # numpy's, from the choice among NaN scores
        assert a.execute(ar_series()) == (None, None)
    assert np.isnan(a.best_scores).all() and "failed or scored NaN" in caplog.text


def _window_accuracy(est, X, y):
    labels = TimeTensorTransformer(feature_columns=[2], target_columns=[3], id_column=0, time_column=1, lookback_win=1,
                                   pred_win=1, mode="classification").fit_transform(X, X)[1].ravel()
    return float(np.mean(est.predict(X) == labels))


def test_classification_mode_window_paths_with_groups():
    # the windows take their labels from the table, so the table is the target and the scorer reads its labels
    from sklearn.preprocessing import FunctionTransformer
    rng = np.random.default_rng(1)
    ids, t = np.repeat([1.0, 2.0, 3.0, 4.0], 20), np.tile(np.arange(20.0), 4)
    f = rng.normal(size=80)
    X = np.c_[ids, t, f, (f > 0).astype(float)]
    c = TimeSeriesClassificationPipeline([2], [3], 1, 0, lookback_win=1, pred_win=1)
    c.add_stages([[("w", TimeTensorTransformer(mode="classification"))], [("flat", FunctionTransformer(np.vstack))],
                  [("dt", DecisionTreeClassifier(random_state=0))]])
    c.set_groups(ids)
    c.set_scoring(_window_accuracy)
    best, score = c.execute(X, X)
    assert isinstance(best, Classifier) and isinstance(c.cv, GroupKFold) and 0.5 < score <= 1
