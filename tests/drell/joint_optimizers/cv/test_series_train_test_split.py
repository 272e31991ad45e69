"""The tail train/test splitter for series."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import cross_val_score
from sklearn.model_selection._split import _BaseKFold
from sklearn.linear_model import LinearRegression

from zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split import TimeSeriesTrainTestSplit as Split
from zentra_ts_libs.utils.messages.messages import Messages

LOGGER = "zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split"


@pytest.mark.parametrize(
    "rows, test_size, overlap, warned, train, test",
    [
        (20, 10, 0, False, range(0, 10), range(10, 20)),
        (10, 3, 2, False, range(0, 7), range(5, 10)),
        (10, 10, 0, True, range(0), range(0, 10)),
        (11, 10, 0, True, range(0, 1), range(1, 11)),
        (10, 0, 2, False, range(0, 10), range(8, 10)),
        (10, 0, 0, False, range(0, 10), range(0)),
        (10, 8, 5, True, range(0, 2), range(0, 10)),  # the overlap stops at the first row
    ],
)
def test_split(caplog, rows, test_size, overlap, warned, train, test):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        pairs = list(Split(test_size, overlap_len=overlap).split(np.zeros((rows, 2))))
    assert len(pairs) == 1
    assert list(pairs[0][0]) == list(train) and list(pairs[0][1]) == list(test)
    assert (Messages.get_message(message_id="VERERIVEZIRU0001W") in caplog.text) is warned


def test_too_large_test_size_fails_when_iterated():
    gen = Split(n_test_size=11).split(np.zeros((10, 1)))
    with pytest.raises(ValueError) as err:
        next(gen)
    assert str(err.value) == Messages.get_message(11, 10, message_id="VERERIVEZIRU0018E")
    assert list(gen) == []


@pytest.mark.parametrize("kwargs", [dict(n_test_size=-1), dict(overlap_len=-2), dict(n_test_size=2.5)])
def test_settings_out_of_range_are_rejected(kwargs):
    with pytest.raises((ValueError, TypeError)):
        list(Split(**kwargs).split(np.zeros((10, 1))))


def test_protocol():
    s = Split(n_test_size=4, n_splits=3)
    assert isinstance(s, _BaseKFold) and s.get_n_splits() == 3
    assert vars(s) == {"n_splits": 3, "n_test_size": 4, "overlap_len": 0}
    assert repr(s) == "TimeSeriesTrainTestSplit(n_splits=3, n_test_size=4, overlap_len=0)"
    frame = pd.DataFrame({"a": np.arange(8.0)}, index=pd.date_range("2024-01-01", periods=8))
    gen = s.split(frame, frame["a"])
    train, test = next(gen)
    assert list(test) == [4, 5, 6, 7] and next(gen, None) is None
    first, second = s.split(frame), s.split(frame)
    assert np.array_equal(next(first)[1], next(second)[1])
    with pytest.raises(ValueError):
        next(s.split(np.zeros((8, 1)), np.zeros(7)))
    scores = cross_val_score(LinearRegression(), frame[["a"]], 2 * frame["a"], cv=Split(3))
    assert scores.shape == (1,)
