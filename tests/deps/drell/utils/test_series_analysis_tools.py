"""Series statistics and look-back recommendation."""
import inspect
import pickle

import pytest

from zentra_ts_libs.deps.drell.utils import series_analysis_tools as sat


@pytest.mark.parametrize(
    "value, expected",
    [
        (12, 12),
        ("auto", "auto"),
        ((3, 7), (3, 7)),
        ([], -1),
        ([3, 7, 2], 7),
        ([[0, 4], 2], 5),
        ([2, [0]], 2),
        ([[0, 1, 2], [5]], 6),
        ([3, 5], 5),
        ([3, [0, 2, 5]], 6),
        ([2, [1, 3]], 4),
        ([-4, -2], -1),
        ([2.5, 1], 2.5),
    ],
)
def test_get_max_lookback(value, expected):
    result = sat.get_max_lookback(value)
    assert result == expected and type(result) is type(expected)


def test_get_max_lookback_returns_non_lists_unchanged():
    window = (3, 7)
    assert sat.get_max_lookback(window) is window


@pytest.mark.parametrize("value, error", [([1, []], ValueError), ([1, "a"], TypeError), ([None], TypeError)])
def test_get_max_lookback_errors(value, error):
    with pytest.raises(error):
        sat.get_max_lookback(value)


@pytest.mark.parametrize(
    "cpus, n_jobs, no_outputs, expected",
    [(8, -1, 1, 1), (8, -1, 10, 7), (8, 4, 2, 2), (8, 0, 5, 1), (8, -3, 5, 1), (8, 3, 0, 0), (1, -1, 4, 1)],
)
def test_get_optimized_n_jobs(monkeypatch, cpus, n_jobs, no_outputs, expected):
    monkeypatch.setattr(sat, "cpu_count", lambda: cpus)
    assert sat.get_optimized_n_jobs(n_jobs, no_outputs) == expected


def test_get_optimized_n_jobs_defaults_and_errors(monkeypatch):
    monkeypatch.setattr(sat, "cpu_count", lambda: 8)
    assert sat.get_optimized_n_jobs() == 1
    assert sat.get_optimized_n_jobs(no_outputs=100) == 7
    for bad in [(None, 1), (2, None), (2.5, 1)]:
        with pytest.raises(TypeError):
            sat.get_optimized_n_jobs(*bad)


def test_functions_pickle_by_name():
    for fn in (sat.get_max_lookback, sat.get_optimized_n_jobs):
        assert pickle.loads(pickle.dumps(fn)) is fn
    assert str(inspect.signature(sat.get_optimized_n_jobs)) == "(n_jobs=-1, no_outputs=1)"
