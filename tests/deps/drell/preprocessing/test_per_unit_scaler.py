import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.preprocessing import MinMaxScaler, StandardScaler

from zentra_ts_libs.deps.drell.preprocessing import per_unit_scaler
from zentra_ts_libs.deps.drell.preprocessing.per_unit_scaler import AssetScaler


def stacked():
    rows = [[0, 0], [0, 0], [1, 1], [1, 1]]
    return pd.DataFrame([r + [a] for a in "ab" for r in rows], columns=["va1", "va2", "id"], dtype=object).astype(
        {"va1": float, "va2": float})


def test_each_asset_is_scaled_by_its_own_scaler():
    out = AssetScaler("id").fit_transform(stacked())
    assert list(out.columns) == ["va1", "va2", "id"] and list(out.index) == list(range(8))
    np.testing.assert_allclose(out[["va1", "va2"]].values, [[-1, -1], [-1, -1], [1, 1], [1, 1]] * 2)
    assert list(out["id"]) == list("aaaabbbb")


def test_index_order_ignored_columns_and_missing_keys():
    frame = pd.DataFrame({"id": ["a", None, "a", "b", "b"], "v": [1.0, 5, 3, 10, 30], "keep": [7, 8, 9, 10, 11]},
                         index=[5, 4, 3, 9, 1])
    s = AssetScaler("id", ["keep"], MinMaxScaler())
    out = s.fit(frame).transform(frame)
    assert list(out.columns) == ["v", "id", "keep"] and list(out.index) == [1, 3, 5, 9]
    assert list(out["keep"]) == [11, 9, 7, 10] and list(out["v"]) == [1.0, 1.0, 0.0, 0.0]
    assert s._scaled_asset_ids == ["a", "b"] and len(s._fitted_scalers) == 2


def test_errors_refits_and_the_template():
    template = StandardScaler()
    s = AssetScaler("id", None, template)
    with pytest.raises(Exception, match="^Please call fit method first$"):
        s.transform(stacked())
    with pytest.raises(ValueError):
        AssetScaler("missing").fit(stacked())
    s.fit(stacked())
    assert not hasattr(template, "mean_") and s._scaler is not template and s._columns_to_ignored == []
    other = stacked().assign(id=["c"] * 8)
    s.fit(other)
    assert s._scaled_asset_ids == ["c"]
    with pytest.raises(ValueError):
        s.transform(stacked())
    with pytest.raises(TypeError):
        s.fit(stacked(), None)


def test_parameters_print_clone_and_pickle():
    s = AssetScaler("id", ["keep"])
    assert s.get_params() == {"asset_id": "id", "columns_to_be_ignored": ["keep"], "scaler": per_unit_scaler._DEFAULT_SCALER}
    assert "AssetScaler" in repr(s)
    c = clone(AssetScaler("id"))
    pd.testing.assert_frame_equal(c.fit_transform(stacked()), AssetScaler("id").fit_transform(stacked()))
    fitted = AssetScaler("id").fit(stacked())
    pd.testing.assert_frame_equal(pickle.loads(pickle.dumps(fitted)).transform(stacked()), fitted.transform(stacked()))
