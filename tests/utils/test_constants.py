"""The package constants: fixed values, the limits table and the data-set kinds."""
import pickle
from fractions import Fraction

import pytest

import zentra_ts_libs.utils.constants as C


@pytest.mark.parametrize(
    "name, value",
    [
        ("LEARNING_TYPE_TIMESERIES_FORECASTING", "forecasting"),
        ("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION", "timeseries_anomaly_prediction"),
        ("TSHIRT_SIZE_SMALL", "S"),
        ("TSHIRT_SIZE_MEDIUM", "M"),
        ("TSHIRT_SIZE_LARGE", "L"),
        ("TSHIRT_SIZE_EXTRA_LARGE", "XL"),
        ("VERBOSE", False),
    ],
)
def test_fixed_values(name, value):
    assert getattr(C, name) == value


def test_roles_and_keys_are_distinct_texts():
    roles = [C.COLUMN_ROLE_TARGET, C.COLUMN_ROLE_FEATURE, C.COLUMN_ROLE_SUPPORTING_FEATURE, C.COLUMN_ROLE_TIMESTAMP,
             C.COLUMN_ROLE_ANOMALY_LABEL]
    keys = [C.ROW, C.COLUMN, C.MIN, C.MAX, C.THRESHOLD, C.HOLDOUT_MIN, C.HOLDOUT_MAX, C.HOLDOUT_MAX_RATIO]
    for group in (roles, keys):
        assert all(isinstance(v, str) for v in group) and len(set(group)) == len(group)
    assert isinstance(C.GLOBAL_DEFAULT_SEED, int)


def test_limits_table():
    lim = C.INPUT_DATA_LIMITATION
    f, a = lim[C.LEARNING_TYPE_TIMESERIES_FORECASTING], lim[C.LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION]
    assert a[C.ROW][C.MIN] == 50 and a[C.ROW][C.HOLDOUT_MIN] <= a[C.ROW][C.HOLDOUT_MAX]
    assert f[C.ROW][C.MIN] <= f[C.ROW][C.THRESHOLD]
    for lt in (f, a):
        # the exact fraction: the holdout warning puts it into words
        assert type(lt[C.ROW][C.HOLDOUT_MAX_RATIO]) is Fraction and lt[C.ROW][C.HOLDOUT_MAX_RATIO] == Fraction(1, 3)
        for size in ("S", "M", "L", "XL"):
            assert lt[size][C.ROW][C.MAX] == 50000 and lt[size][C.COLUMN][C.MAX] == 100


def test_data_type_members_pickle_by_name():
    assert [m.value for m in C.DataType] == ["training", "holdout", "input"]
    assert C.DataType.__module__ == "zentra_ts_libs.utils.constants"
    for member in C.DataType:
        assert pickle.loads(pickle.dumps(member)) is member
        assert member.name.encode() in pickle.dumps(member)
