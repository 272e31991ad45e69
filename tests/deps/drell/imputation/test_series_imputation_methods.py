"""pandas interpolation of series data frames."""
import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.imputation.series_imputation_methods import ImputationTimeSeries as ITS

nan = np.nan


@pytest.mark.parametrize("method, index, values, expected", [
    ("linear", None, [1, nan, 3, nan], [1, 2, 3, 3]),
    ("linear", pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-04"]), [0, nan, 3], [0, 1.5, 3]),
    ("time", pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-04"]), [0, nan, 3], [0, 1, 3]),
    ("index", [0, 10, 40], [0, nan, 40], [0, 10, 40]),
    ("linear", [0, 10, 40], [0, nan, 40], [0, 20, 40]),
    ("linear", None, [nan, 2, 4], [nan, 2, 4]),
    ("time", pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03"]), [nan, 2, 4], [nan, 2, 4]),
    ("index", [0, 1, 2], [nan, 2, 4], [nan, 2, 4]),
])
def test_methods_fill_as_pandas_and_leave_the_frame(method, index, values, expected):
    df = pd.DataFrame({"v": values}, index=index)
    before = df.copy()
    out = getattr(ITS, method)(df)
    np.testing.assert_allclose(out["v"].to_numpy(), expected)
    pd.testing.assert_frame_equal(df, before)
    assert out is not df


def test_time_needs_a_date_index():
    with pytest.raises(ValueError):
        ITS.time(pd.DataFrame({"v": [0, nan, 1]}))
    assert ITS.__bases__ == (object,)
