"""Label split, ordered and random splits, name membership and the sample series."""
import inspect

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.utils import data_split_tools as dst


def test_module_surface():
    assert dst.__doc__ == "Contains methods to perform operations over data"
    signatures = {
        "data_label_split": "(test_data, label_prefix)",
        "train_test_split": "(df, test_size=0.2, test_rows=None)",
        "random_train_test_split": "(df, test_size=0.2)",
        "is_present": "(source, target)",
        "load_seasonal_trend": "()",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(dst, name))) == text
    assert dst.train_test_split.__doc__.endswith("Returns train and test dataframes")
    assert {"os", "np", "pd"} <= set(dir(dst))
    assert dst.pd is pd and dst.np is np


# ---- label split ---------------------------------------------------------------------------

N = 4


def table(*names):
    return pd.DataFrame({name: np.arange(N) + 10.0 * i for i, name in enumerate(names)})


@pytest.mark.parametrize(
    "names, prefix, data_cols, label_cols",
    [
        (("x", "y", "lab0", "lab1"), "lab", [0, 1], [2, 3]),
        (("x", "y", "lab"), "lab", [0, 1], 2),
        (("x", "lab", "lab0"), "lab", [0], 1),
        (("lab0", "x"), "lab", [1], [None]),
        (("x", "y", "lab01"), "lab", [0, 1], [None, 2]),
        (("x", "y", "lab1", "lab9"), "lab", [0, 1], [None, 2]),
        (("x", "y", "lab0", "lab1"), " lab ", [0, 1], [2, 3]),
        (("x", " lab0"), "lab", [0, 1], [None, None]),
        (("x", "y"), "zzz", [0, 1], [None, None]),
        (("x",), "zzz", [0], [None]),
    ],
)
def test_data_label_split(names, prefix, data_cols, label_cols):
    frame = table(*names)
    V = frame.values
    data, labels = dst.data_label_split(frame, prefix)
    expected_data = V[:, data_cols[0]] if len(data_cols) == 1 else V[:, data_cols]
    assert np.array_equal(data, expected_data)
    if isinstance(label_cols, int):
        assert np.array_equal(labels, V[:, label_cols])
        return
    columns = [np.full(N, np.nan) if c is None else V[:, c] for c in label_cols]
    expected = columns[0] if len(columns) == 1 else np.column_stack(columns)
    assert labels.shape == expected.shape
    assert np.array_equal(labels, expected, equal_nan=True)


@pytest.mark.parametrize("prefix", [None, ""])
def test_no_prefix_returns_the_table_as_data(prefix):
    frame = table("x", "lab0")
    data, labels = dst.data_label_split(frame, prefix)
    assert labels is None and np.array_equal(data, frame.values)
    assert dst.data_label_split(table("x"), prefix)[0].shape == (N,)


@pytest.mark.parametrize(
    "data, prefix, error",
    [
        (np.zeros((3, 2)), "lab", AttributeError),
        (np.zeros((3, 2)), None, AttributeError),
        (table("x", "labx"), "lab", ValueError),
        (table("lab0", "lab1"), "lab", ValueError),
        (table("x", "y"), "   ", ValueError),
        (pd.DataFrame({0: [1.0], "lab": [2.0]}), "lab", TypeError),
        (table("x", "lab"), 5, TypeError),
    ],
)
def test_data_label_split_errors(data, prefix, error):
    with pytest.raises(error):
        dst.data_label_split(data, prefix)


# ---- ordered split ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, kwargs, n_train",
    [
        (10, {}, 8),
        (7, {}, 5),
        (100, {"test_size": 0.8}, 19),
        (100, {"test_size": 0.9}, 9),
        (10, {"test_size": 0.9}, 0),
        (10, {"test_size": 0}, 10),
        (10, {"test_size": 1}, 0),
        (10, {"test_rows": 3, "test_size": 0.9}, 7),
        (10, {"test_rows": 0}, 10),
        (10, {"test_rows": 2.5}, 7),
        (10, {"test_size": -0.5}, 15),
        (10, {"test_rows": 12}, -2),
    ],
)
def test_train_test_split(n, kwargs, n_train):
    array = np.arange(n * 2).reshape(n, 2)
    frame = pd.DataFrame(array, index=np.arange(n) * 10)
    for data in (array, frame):
        train, test = dst.train_test_split(data, **kwargs)
        assert type(train) is type(data) and type(test) is type(data)
        assert np.array_equal(np.asarray(train), array[:n_train])
        assert np.array_equal(np.asarray(test), array[n_train:])
    train, _ = dst.train_test_split(array, **kwargs)
    assert np.shares_memory(train, array) or train.size == 0


@pytest.mark.parametrize(
    "data, kwargs, error",
    [([[1], [2]], {}, AttributeError), (np.zeros((3, 1)), {"test_size": "a"}, TypeError), (np.zeros((3, 1)), {"test_rows": "a"}, TypeError)],
)
def test_train_test_split_errors(data, kwargs, error):
    with pytest.raises(error):
        dst.train_test_split(data, **kwargs)
    dst.train_test_split(np.zeros((3, 1)), test_size="a", test_rows=1)


# ---- random split ------------------------------------------------------------------------------


def test_random_split_of_an_array():
    np.random.seed(4)
    train, test = dst.random_train_test_split(np.arange(30.0).reshape(10, 3))
    assert list(train.columns) == [0, 1, 2] and list(test.columns) == [0, 1, 2]
    assert len(test) == 2 and len(train) == 8
    assert sorted(train.index.tolist() + test.index.tolist()) == list(range(10))
    assert train.index.is_monotonic_increasing


def test_random_split_draws_from_the_global_generator():
    frame = pd.DataFrame({"v": np.arange(50.0)}, index=np.arange(50) + 100)
    np.random.seed(7)
    _, first = dst.random_train_test_split(frame, 0.3)
    np.random.seed(7)
    expected = frame.sample(frac=0.3)
    np.random.seed(7)
    _, again = dst.random_train_test_split(frame, 0.3)
    assert first.index.tolist() == expected.index.tolist() == again.index.tolist()
    _, other = dst.random_train_test_split(frame, 0.3)
    assert other.index.tolist() != first.index.tolist()


def test_random_split_with_repeated_labels_keeps_every_row():
    frame = pd.DataFrame({"v": np.arange(12.0)}, index=[0, 0, 1, 1, 2, 2] * 2)
    np.random.seed(1)
    train, test = dst.random_train_test_split(frame, 0.25)
    assert len(train) + len(test) == 12 and len(test) == 3
    assert sorted(train.v.tolist() + test.v.tolist()) == frame.v.tolist()
    assert train.v.is_monotonic_increasing


@pytest.mark.parametrize("size, n_test", [(0, 0), (1, 10), (0.5, 5)])
def test_random_split_sizes_and_series(size, n_test):
    series = pd.Series(np.arange(10.0))
    train, test = dst.random_train_test_split(series, size)
    assert isinstance(train, pd.Series) and len(test) == n_test and len(train) == 10 - n_test


@pytest.mark.parametrize("data, size, error", [([1, 2, 3], 0.2, AttributeError), (np.zeros((4, 1)), 1.5, ValueError), (np.zeros((2, 2, 2)), 0.2, ValueError)])
def test_random_split_errors(data, size, error):
    with pytest.raises(error):
        dst.random_train_test_split(data, size)


# ---- membership ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, target, present",
    [
        (["a", "b"], "a", True),
        (["a", "b"], "c", False),
        (["a", "b"], ["a"], True),
        (["a", "b"], ["c", "d"], False),
        (["a", "b"], ["a", "c"], False),
        (["a", "b"], [], True),
        (np.array(["a", "b"]), np.array(["b", "b"]), True),
        (np.array(["a", "b"]), "b", True),
    ],
)
def test_is_present(source, target, present):
    assert dst.is_present(source, target) is present


@pytest.mark.parametrize("source, target", [(("a",), "a"), ({"a"}, "a"), ({"a": 1}, "a"), ("ab", "a"), (["a"], 1), (["a"], ("a",))])
def test_is_present_rejects_other_types(source, target):
    with pytest.raises(Exception, match="Comparison of source type .* with target type .* is not supported."):
        dst.is_present(source, target)
    try:
        dst.is_present(("a",), "a")
    except Exception as e:
        assert str(e) == "Comparison of source type <class 'tuple'> with target type <class 'str'> is not supported."


# ---- sample series ---------------------------------------------------------------------------------


def test_load_seasonal_trend():
    frame = dst.load_seasonal_trend()
    assert frame.shape == (100, 2) and list(frame.columns) == ["Time", "Value"]
    assert frame.index.tolist() == list(range(100))
    assert str(frame.Time.dtype) == "datetime64[ns]" and frame.Value.dtype == np.float64
    assert (frame.Time.diff().dropna() == pd.Timedelta(days=7)).all()
    assert (frame.Time.dt.dayofweek == 6).all() and (frame.Time.dt.normalize() == frame.Time).all()
    assert frame.Time.iloc[0] == pd.Timestamp("2017-05-07") and frame.Time.iloc[99] == pd.Timestamp("2019-03-31")
    rule = [(14 * (k // 7) + 12 * (k % 7)) / 10 for k in range(100)]
    assert [v for k, v in enumerate(frame.Value) if k != 30] == [v for k, v in enumerate(rule) if k != 30]
    assert frame.Value.iloc[[29, 30, 31, 97, 98]].tolist() == [6.8, 13.0, 9.2, 25.4, 19.6]
    assert frame.Value.sum() == pytest.approx(1290.0) and frame.Value.min() == 0.0 and frame.Value.max() == 25.4


def test_load_seasonal_trend_gives_independent_frames():
    first, second = dst.load_seasonal_trend(), dst.load_seasonal_trend()
    assert first is not second and first.equals(second)
    first.loc[0, "Value"] = -1.0
    assert dst.load_seasonal_trend().Value.iloc[0] == 0.0
    with pytest.raises(TypeError):
        dst.load_seasonal_trend(1)
