"""An optional method of a caller's object (an estimator's get_training_error or fit_transform, a table's
to_numpy or astype, ...) that is there but cannot be called, set to None or to a value, counts as absent
wherever the package calls it when it is there: the code takes the road it takes without the method,
never calling the value ("'NoneType' object is not callable")."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.ensemble import IsolationForest
from sklearn.linear_model import LinearRegression, LogisticRegression

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._base import Base as PredBase
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector import GaussianGraphicalModel
from zentra_ts_libs.deps.drell.feature_engineering.model_feature_generator import ModelbasedFeatureGenerator
from zentra_ts_libs.deps.drell.preprocessing.transformer import TSStandardScaler
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series.pipeline._window_detect import WindowAD
from zentra_ts_libs.deps.drell.utils import series_analysis_tools as sat
from zentra_ts_libs.deps.drell.utils import window_metric_tools as wm
from zentra_ts_libs.deps.morva.data_structures.ml.sequence_mining.ItemSetSequence import ItemSetSequence
from zentra_ts_libs.tarvo.engine_forecasting_pipeline import ForecastingPipeline

X = np.random.default_rng(0).normal(size=(40, 2))
NOT_CALLABLE = [None, 5]


def with_attr(base, name, value):
    """A subclass of `base` whose `name` holds `value` (switching an inherited method off)."""
    return type(f"{base.__name__}With{name.title()}", (base,), {name: value})


def window_ad(detector, flatten=Flatten):
    return WindowAD(steps=[("f", flatten(feature_columns=[0], lookback_win=3)), ("m", detector)],
                    feature_columns=[0], target_columns=[0], lookback_win=3)


def training_error_of_window_ad(value):
    got = window_ad(with_attr(IsolationForest, "get_training_error", value)(random_state=0)).fit(X).training_error_
    return got, window_ad(IsolationForest(random_state=0)).fit(X).training_error_


class Doubled(BaseEstimator):
    """A step of fit and transform alone (scikit-learn's TransformerMixin would wrap any fit_transform)."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return 2 * np.asarray(X)


def window_ad_step_without_fit_transform(value):
    def fitted(step):
        steps = [("d", step), ("m", IsolationForest(random_state=0))]
        return WindowAD(steps=steps, lookback_win=3).fit(X).training_error_
    return fitted(with_attr(Doubled, "fit_transform", value)()), fitted(Doubled())


def wrapper_training_error(value):
    learner = with_attr(IsolationForest, "get_training_error", value)(random_state=0)
    return GeneralizedAnomalyModel(base_learner=learner).fit(X).get_training_error(), None


def pred_scores_without_inverse(value):
    def scores(scaler):
        steps = [("ts", scaler), ("flatten", Flatten()), ("m", LinearRegression())]
        return PredBase(steps=steps, lookback_win=3).fit(X).anomaly_score(X)
    return scores(with_attr(TSStandardScaler, "inverse_transform", value)()), \
        scores(with_attr(TSStandardScaler, "inverse_transform", lambda self, F: F)())


def classifier_features_without_proba(value):
    y = (X[:, 0] > 0).astype(int)
    got = ModelbasedFeatureGenerator(with_attr(LogisticRegression, "predict_proba", value)()).fit(X, y).transform(X)
    model = LogisticRegression().fit(X, y)
    return got, np.hstack([model.predict(X).reshape(-1, 1), X])


class Numbers(list):
    pass


def smape_of_a_list_without_to_numpy(value):
    return sat.smape(with_attr(Numbers, "to_numpy", value)([1.0, 2.0, 4.0]), [1.0, 2.0, 2.0]), \
        sat.smape([1.0, 2.0, 4.0], [1.0, 2.0, 2.0])


# (site, the call given the attribute's value, what it gives: what the road without the method gives)
GIVES = [
    ("WindowAD.fit, final estimator's get_training_error", training_error_of_window_ad),
    ("WindowAD.fit, a step's fit_transform", window_ad_step_without_fit_transform),
    ("GeneralizedAnomalyModel.get_training_error, base learner's", wrapper_training_error),
    ("prediction anomaly base, a step's inverse_transform", pred_scores_without_inverse),
    ("ModelbasedFeatureGenerator.transform, a classifier's predict_proba", classifier_features_without_proba),
    ("smape, a table's to_numpy", smape_of_a_list_without_to_numpy),
]


@pytest.mark.parametrize("value", NOT_CALLABLE, ids=["None", "int"])
@pytest.mark.parametrize("call", [g[1] for g in GIVES], ids=[g[0] for g in GIVES])
def test_a_method_that_cannot_be_called_counts_as_absent(call, value):
    got, without = call(value)
    np.testing.assert_array_equal(got, without)


class Sets:
    """Item-sets, one per call of __iter__."""

    def __iter__(self):
        return iter([[1, 2]])


class Window:
    def __index__(self):
        return 2


def forecasting_pipeline_score(value):
    pipe = ForecastingPipeline().fit(np.column_stack([np.arange(60.0), np.sin(np.arange(60.0) / 4)]))
    pipe._estimator.score = value
    return pipe.score(X, None)


# (site, the call given the attribute's value, the error raised without the method, its text)
REFUSES = [
    ("ForecastingPipeline.score, the forecaster's score", forecasting_pipeline_score, NotImplementedError,
     "ForecastingPipeline cannot score: its engine forecaster has no score operation"),
    ("GaussianGraphicalModel.fit, a table's astype",
     lambda value: GaussianGraphicalModel().fit(with_attr(Numbers, "astype", value)(X.tolist())), TypeError,
     "GaussianGraphicalModel.fit(): X must be a numpy array or a pandas DataFrame, not NumbersWithAstype"),
    ("ItemSetSequence, the item-sets' __iter__", lambda value: ItemSetSequence(with_attr(Sets, "__iter__", value)()),
     TypeError, "ItemSetSequence(): argument 'itemsets' must be a sequence of item-sets, not SetsWith__Iter__"),
    ("get_window_recall, the window's __index__",
     lambda value: wm.get_window_recall([0, 1], [0, 1], with_attr(Window, "__index__", value)()), TypeError,
     "window must be an integer number of positions, not WindowWith__Index__"),
]


@pytest.mark.parametrize("value", NOT_CALLABLE, ids=["None", "int"])
@pytest.mark.parametrize("call, error, text", [r[1:] for r in REFUSES], ids=[r[0] for r in REFUSES])
def test_a_method_that_cannot_be_called_is_refused_as_a_missing_one(call, error, text, value):
    with pytest.raises(error) as got:
        call(value)
    assert type(got.value) is error and str(got.value) == text


def test_the_methods_themselves_are_called():
    assert ItemSetSequence(Sets()) is not None
    assert wm.get_window_recall([0, 1], [0, 1], Window()) == 1.0
    assert sat.smape(with_attr(Numbers, "to_numpy", lambda self: np.array([1.0, 2.0]))([9.0, 9.0]), [1.0, 2.0]) == 0
