import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import FeatureUnion
from sklearn.preprocessing import StandardScaler

import zentra_ts_libs.deps.drell.pipeline.failure_pattern_mining as fpm
from zentra_ts_libs.deps.drell.auto.auto_classification import AutoClassification
from zentra_ts_libs.deps.drell.classification.smart_classification import SmartClassification
from zentra_ts_libs.deps.drell.feature_engineering.timeseries.rolling_statistics_features import (
    HigherOrderStats, SimpleSummaryStats)
from zentra_ts_libs.deps.drell.pipeline.failure_pattern_mining import FailurePatternAnalysisPipeline
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline

FMT = "%Y-%m-%d %H:%M:%S"


def pipeline(**kw):
    args = dict(asset_id_column="asset_id", sensor_feature_columns=["x1", "x2"], failure_type_column="failure_id",
                sensor_datetime_column="datetime", failure_datetime_column="failuredate",
                failure_detection_window="4D", sensor_datetime_format=FMT, failure_datetime_format=FMT,
                prediction_interval="1D")
    args.update(kw)
    return FailurePatternAnalysisPipeline(**args)


@pytest.fixture(scope="module")
def fleet():
    """10 assets, 40 daily readings of two sensors; failures of one type on four assets, preceded by a rise of x1."""
    rng = np.random.default_rng(0)
    rows = []
    for a in range(10):
        for d in range(40):
            rows.append({"asset_id": a, "datetime": (pd.Timestamp("2021-01-01") + pd.Timedelta(days=d)).strftime(FMT),
                         "x1": rng.normal() + (3 if a < 4 and d in (18, 19, 20, 33, 34, 35) else 0),
                         "x2": rng.normal()})
    sensor = pd.DataFrame(rows)
    failures = pd.DataFrame({"asset_id": [0, 1, 2, 3, 0, 1],
                             "failuredate": ["2021-01-22 00:00:00"] * 4 + ["2021-02-06 00:00:00"] * 2,
                             "failure_id": [1] * 6})
    return sensor, failures


def groups():
    return [[("simple", SimpleSummaryStats("3D"))],
            [("simple", SimpleSummaryStats("3D")), ("higher", HigherOrderStats("6D"))]]


class FixedScore(BaseEstimator, ClassifierMixin):
    """A classifier whose default score is a constant: the path scores the tests choose from."""

    def __init__(self, value=0.5):
        self.value = value

    def fit(self, X, y):
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.full(len(X), self.classes_[0])

    def score(self, X, y):
        return self.value


def test_construction_and_module(fleet):
    assert [n for n in vars(fpm) if not n.startswith("__")] == ["FailurePatternAnalysisPipeline"]
    assert FailurePatternAnalysisPipeline.__bases__ == (DRELLPipeline,)
    p = pipeline()
    for name in ("feature_generators", "model_builders", "cv", "_X_names", "best_estimator", "best_score"):
        assert getattr(p, name) is None
    assert p.number_of_combinations == 0 and not hasattr(p, "cv_fold")
    assert len(p.get_params()) == 9 and clone(p).get_params() == p.get_params()
    with pytest.raises(TypeError):
        FailurePatternAnalysisPipeline("asset_id")
    p._check_dataframe_instance(type("Sub", (pd.DataFrame,), {})())
    for bad in (np.zeros((2, 2)), [[1]]):
        with pytest.raises(Exception, match="^Input Data is not a pandas dataframe$"):
            p._check_dataframe_instance(bad)
    with pytest.raises(TypeError, match="execute, fit and predict"):
        p.score(fleet[0])


def test_stages_push_roles_and_unions():
    mine = SimpleSummaryStats("3D")
    own = HigherOrderStats("6D", sensor_feature_columns=[], asset_id_column="mine")
    p = pipeline(sensor_datetime_format=None)
    with pytest.raises(Exception, match="^Feature Generators are not set$"):
        p.create_graph()
    p.set_stages([[("a", mine)], [("b", copy.deepcopy(mine)), ("c", own)]], [("lr", LogisticRegression())])
    (n1, g1), (n2, union) = p.feature_generators
    assert n1 == "a" and g1 is not mine and mine.asset_id_column is None
    assert g1.asset_id_column == "asset_id" and g1.sensor_feature_columns is p.sensor_feature_columns
    assert n2 == "b+c" and isinstance(union, FeatureUnion) and [n for n, _ in union.transformer_list] == ["b", "c"]
    assert union.transformer_list[1][1].asset_id_column == "mine"  # a set role is kept
    assert union.transformer_list[1][1].sensor_feature_columns == ["x1", "x2"]  # an empty list is false
    assert len(p.paths) == 2 and p.stages[0] is p.feature_generators
    p.set_stages([[("a", mine)]], None)
    with pytest.raises(Exception, match="^Models Builders are not set$"):
        p.create_graph()
    with pytest.raises((AttributeError, IndexError, TypeError)):
        p.set_stages([("a", mine)], [])


def test_table_preparation_rules():
    p = pipeline()
    sensor = pd.DataFrame({"asset_id": [1, 1, 2], "datetime": ["2021-01-01 00:00:00"] * 3, "x1": [1.0, 2, np.nan]})
    failure = pd.DataFrame({"failuredate": ["2021-01-01"], "failure_id": [1]})
    with pytest.raises(Exception) as e:
        p._check_column_names(sensor, failure)
    assert e.value.args == ("Sensor table is missing a column name - ", "x2")
    with pytest.raises(Exception) as e:
        p._check_column_names(sensor.assign(x2=0.0), failure)
    assert e.value.args == ("Failure table is missing a column name - ", "asset_id")
    cleaned = p._preprocess_sensor_table(sensor)
    assert cleaned["x1"].tolist()[0] == 1.0 and len(cleaned) == 2 and np.isnan(cleaned["x1"].iloc[1])
    assert cleaned["datetime"].dtype == "datetime64[ns]" and sensor["datetime"].dtype == object
    fails = pd.DataFrame({"asset_id": [1, 1, 2], "failuredate": ["01/02/2021 00:00", "01/02/2021 00:00", None],
                          "failure_id": [1, 2, 3]})
    f = pipeline(failure_datetime_format="%m/%d/%Y %H:%M")._preprocess_failure_table(fails)
    assert f["failure_id"].tolist() == [1]
    table = pd.DataFrame({"asset_id": [1], "datetime": [0], "failure_id": [0], "f1": [1.0], "f2": [2.0]})
    X, y = p._get_X_y(table)
    assert list(X.columns) == ["f1", "f2"] and y.name == "failure_id"
    assert list(p._get_X_y(table, include_groups=True)[0].columns) == ["asset_id", "datetime", "f1", "f2"]


class Frames(BaseEstimator):
    """A feature step with fixed output and names: asset_id, datetime, feature columns."""

    def __init__(self, rows=None, names=None):
        self.rows, self.names = rows, names

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.array(self.rows, dtype=object)

    def fit_transform(self, X, y=None):
        return self.transform(X)

    def get_feature_names(self):
        return self.names


def test_feature_join_and_cleaning(capsys):
    p = pipeline()
    labels = pd.DataFrame({"asset_id": ["A", "A"], "datetime": pd.to_datetime(["2021-01-01", "2021-01-02"]),
                           "target_label": [0, 1]})
    step = Frames([["A", "2021-01-02 00:00:00", 1.5], ["A", "2021-01-03 00:00:00", 2.5]],
                  ["asset_id", "datetime", "f"])
    table, fitted = p._specialdatatransforms(step, None, labels)
    assert fitted is step and capsys.readouterr().out == "size is reduced significantly\n"
    assert table.to_dict("list") == {"asset_id": ["A"], "datetime": [pd.Timestamp("2021-01-02")],
                                     "failure_id": [1], "f": [1.5]}
    keys = ["A"] * 10
    stamps = [f"2021-01-{d:02d} 00:00:00" for d in range(1, 11)]
    ten = pd.DataFrame({"asset_id": keys, "datetime": pd.to_datetime(stamps), "target_label": [0] * 10})
    for kept, line in ((6, ""), (5, "size is reduced significantly\n")):
        values = [1.0] * kept + [np.inf, -np.inf, np.nan, np.inf][:10 - kept] + [np.nan] * max(0, 6 - kept)
        rows = [[k, s, v] for k, s, v in zip(keys, stamps, values[:10])]
        out, _ = p._specialdatatransforms(Frames(rows, ["asset_id", "datetime", "f"]), None, ten)
        assert len(out) == kept and capsys.readouterr().out == line
    union = FeatureUnion([("g1", Frames([["A", "2021-01-02 00:00:00", 1.0]], ["asset_id", "datetime", "x"])),
                          ("g2", Frames([["A", pd.Timestamp("2021-01-02"), 2.0]], ["asset_id", "datetime", "x"]))])
    out, _ = p._specialdatatransforms(union, None, labels)
    assert list(out.columns) == ["asset_id", "datetime", "failure_id", "g1__x", "g2__x"]


def test_cross_validation_modes(fleet):
    p = pipeline()
    p.set_cross_validation()
    assert (p.cv, p.cv_fold) == ("asset", 5)
    table = pd.DataFrame({"asset_id": np.repeat(np.arange(10), 4), "v": np.arange(40.0)})
    folds = p._prepare_cross_validator(table, table[["v"]], table["asset_id"] % 2)
    assert len(folds) == 5
    for train, test in folds:
        assert len(set(table["asset_id"].iloc[test])) == 2
        assert not set(table["asset_id"].iloc[test]) & set(table["asset_id"].iloc[train])
    p.set_cross_validation("iid", 3)
    assert p._prepare_cross_validator(table, None, None) == 3
    for mode, error, text in (("time", NotImplementedError, "Need More time"), ("Asset", Exception, "Wrong selection")):
        q = pipeline()
        q.set_cross_validation(mode)
        q.set_stages([[("s", SimpleSummaryStats("3D"))]], [("lr", LogisticRegression())])
        with pytest.raises(error, match=f"^{text}$"):
            q.execute(*fleet)


@pytest.mark.parametrize("make, mode", [
    (lambda: LogisticRegression(max_iter=500), ("asset", 5)),
    (lambda: LogisticRegression(max_iter=500), ("iid", 3)),
    (lambda: AutoClassification(stages=[[("scale", StandardScaler())], [("lr", LogisticRegression())]], cv=2,
                                max_paths=1), ("iid", 3)),
    (lambda: SmartClassification(total_execution_time=0.2), ("asset", 5)),
    (lambda: DRELLPipeline(), ("iid", 3)),
])
def test_execute_fit_predict_with_each_builder_kind(fleet, make, mode):
    sensor, failures = fleet
    p = pipeline()
    p.set_cross_validation(*mode)
    builder = make()
    if isinstance(builder, DRELLPipeline):
        builder.set_stages([[("lr", LogisticRegression(max_iter=500))]])
    p.set_stages(groups(), [("model", builder)])
    best, score = p.execute(sensor, failures)
    assert p.number_of_combinations == 2 == len(p.best_estimators) == len(p.best_scores)
    assert best is p.best_estimator and score == p.best_score and score == np.nanmax(np.array(p.best_scores, float))
    assert best is not p.best_estimators[p.best_scores.index(score)]
    assert p._X_names == list(sensor.columns) and (p.cv, p.cv_fold) == mode
    path = p.fit(sensor, failures)
    assert path is p.best_estimator and path[0][1] is best[0][1] and path[1] is best[1]
    predicted = p.predict(sensor)
    table = p.get_feature_engineered_table(sensor, include_groups=True)
    assert len(predicted) == len(table) and list(table.columns[:2]) == ["asset_id", "datetime"]
    assert table[["asset_id", "datetime"]].equals(table[["asset_id", "datetime"]].sort_values(["asset_id", "datetime"]))
    assert p.predict_proba(sensor).shape == (len(table), 2)
    X_, y_ = p.get_feature_engineered_table(sensor, failures)
    assert len(X_) == len(y_) and set(y_) <= {0, 1}
    again = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(again.predict(sensor), predicted)
    np.testing.assert_array_equal(copy.deepcopy(p).predict(sensor.values), predicted)  # an array of _X_names' width


def test_best_path_choice_and_failures(fleet):
    sensor, failures = fleet
    p = pipeline()
    p.set_cross_validation("iid", 2)
    gen = [[("s", SimpleSummaryStats("3D"))]]
    p.set_stages(gen, [(f"m{i}", FixedScore(v)) for i, v in enumerate([0.7, np.nan, 0.9, 0.9])])
    best, score = p.execute(sensor, failures)
    assert score == 0.9 and best[1][0] == "m2" and best[1][1] is not p.best_estimators[2][1]
    p.set_stages(gen, [("nan", FixedScore(np.nan))])
    again = p.execute(sensor, failures)  # nothing chosen: the earlier best stays
    assert again[0] is best and again[1] == 0.9
    fresh = pipeline()
    fresh.set_cross_validation("iid", 2)
    fresh.set_stages(gen, [("nan", FixedScore(np.nan))])
    assert fresh.execute(sensor, failures) == (None, None) and fresh.number_of_combinations == 1
    fresh.set_stages(gen, [("lr", FixedScore(0.5)), ("odd", object())])
    with pytest.raises(Exception, match="^Unknwon model for execution$"):
        fresh.execute(sensor, failures)
    assert len(fresh.best_scores) == 1
    with pytest.raises(Exception, match="^Execute the pipeline before calling 'fit' method.$"):
        pipeline().fit(sensor, failures)
    names = pipeline()
    names.best_estimator = best
    with pytest.raises(Exception, match="^Input Data is not a pandas dataframe$"):
        names.fit(sensor, [1])
    assert names._X_names == list(sensor.columns)
    with pytest.raises(ValueError, match="^Data Dimension does not match$"):
        p.get_feature_engineered_table(sensor.values[:, :3])
    with pytest.raises(Exception, match="^check input data$"):
        p.get_feature_engineered_table(sensor, failures.drop(columns="failuredate"))
    with pytest.raises(Exception, match="^Input Data is not a pandas dataframe$"):
        pipeline().execute(sensor.values, failures)


def test_prediction_points_and_targets():
    from zentra_ts_libs.deps.drell.failure_prediction.preprocessing import generate_failure_targets, generate_key_col
    sensor = pd.DataFrame({"a": [2, 1, 1, 1, 2], "t": pd.to_datetime(["2021-01-01 05:00", "2021-01-01 01:00",
                                                                      "2021-01-01 07:00", "2021-01-02 03:00",
                                                                      None])})
    keys = generate_key_col(sensor, "t", "a", "1D")
    assert keys.to_dict("list") == {"asset_id": [1, 1, 2], "datetime": list(pd.to_datetime(
        ["2021-01-01 07:00", "2021-01-02 03:00", "2021-01-01 05:00"]))}
    fails = pd.DataFrame({"a": [1, 1], "ft": pd.to_datetime(["2021-01-02 03:00", "2021-01-05"]), "kind": ["F2", "F1"]})
    out = generate_failure_targets(fails, keys, "1D", "a", "ft", "kind")
    assert out["target_label"].tolist() == ["F2", "none", "none"]  # (t, t + window]: the point at 03:00 is not before
    numeric = generate_failure_targets(fails.assign(kind=[7, 8]), keys, "4D", "a", "ft", "kind")
    assert numeric["target_label"].tolist() == [7, 8, 0]


WINDOW = "generate_failure_targets(): argument 'failure_detection_window' must be a time span such as \"4D\""
WINDOW_RANGE = WINDOW + " within pandas' Timedelta range (under 106752 days either way; a number counts nanoseconds)"
INTERVAL = "generate_key_col(): argument 'prediction_interval' must be a positive fixed time span such as \"1D\""


@pytest.mark.parametrize("function, value, kinds, text", [
    ("targets", 2 ** 64, (ValueError, OverflowError), WINDOW_RANGE + ", not 18446744073709551616"),
    ("targets", -2 ** 63 - 1, (ValueError, OverflowError), WINDOW_RANGE + ", not -9223372036854775809"),
    ("targets", "100000000D", (ValueError, OverflowError), WINDOW_RANGE + ", not '100000000D'"),
    ("targets", None, (ValueError,), WINDOW + ", not None"),  # no window (NaT)
    ("targets", "4 fortnights", (ValueError,), WINDOW + ", not '4 fortnights'"),
    ("keys", 2 ** 64, (ValueError,), INTERVAL + ", not 18446744073709551616"),
    ("keys", "100000000D", (ValueError, OverflowError),
     INTERVAL + " within pandas' Timedelta range (under 106752 days), not '100000000D'"),
    ("keys", "0D", (ValueError, ZeroDivisionError), INTERVAL + ", not '0D'"),
    ("keys", "-1D", (ValueError,), INTERVAL + ", not '-1D'"),
    ("keys", "M", (ValueError,), INTERVAL + ", not 'M'"),  # months have no fixed length
    ("keys", None, (ValueError,), INTERVAL + ", not None"),
])
def test_duration_arguments_beyond_what_pandas_takes_are_named(function, value, kinds, text):
    from zentra_ts_libs.deps.drell.failure_prediction.preprocessing import generate_failure_targets, generate_key_col
    sensor = pd.DataFrame({"a": [1], "t": pd.to_datetime(["2021-01-01"])})
    keys = generate_key_col(sensor, "t", "a", "1D")
    fails = pd.DataFrame({"a": [1], "ft": pd.to_datetime(["2021-01-02"]), "kind": ["F1"]})
    with pytest.raises(kinds[0]) as e:
        if function == "targets":
            generate_failure_targets(fails, keys, value, "a", "ft", "kind")
        else:
            generate_key_col(sensor, "t", "a", value)
    assert isinstance(e.value, kinds) and str(e.value) == text


def test_a_window_reaching_past_the_clocks_end_labels_every_later_failure():
    from zentra_ts_libs.deps.drell.failure_prediction.preprocessing import generate_failure_targets
    keys = pd.DataFrame({"asset_id": [1, 1], "datetime": pd.to_datetime(["2021-01-01", "2200-01-01"])})
    fails = pd.DataFrame({"a": [1], "ft": pd.to_datetime(["2250-01-01"]), "kind": ["F1"]})
    # the longest span pandas holds: the window's end lies beyond the last time it can write
    out = generate_failure_targets(fails, keys, pd.Timedelta.max, "a", "ft", "kind")
    assert out["target_label"].tolist() == ["F1", "F1"]
