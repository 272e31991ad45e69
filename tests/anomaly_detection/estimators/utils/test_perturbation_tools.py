import numpy as np
import pandas as pd
import pytest

from ombra_ts.blocks.augmentors.drell_jitter import Jitter
from ombra_ts.blocks.augmentors.drell_noise import Noise
from ombra_ts.blocks.augmentors.drell_trend_outlier import TrendOutlier
from zentra_ts_libs.anomaly_detection.estimators.utils import perturbation_tools as pt
from zentra_ts_libs.anomaly_detection.estimators.utils.perturbation_tools import get_perturbed_data


@pytest.fixture
def recorded(monkeypatch):
    """Augmentors that record their construction and calls; a copy is (name, seed, x)."""
    calls = []

    def fake(name, seed_key):
        class Fitted:
            def __init__(self, seed):
                self.seed = seed

            def transform(self, x):
                calls.append(("transform", name, x))
                return (name, self.seed, x)

        class Augmentor:
            def __init__(self, **kw):
                calls.append(("init", name, kw))
                self.seed = kw[seed_key]

            def fit(self, x):
                calls.append(("fit", name, x))
                return Fitted(self.seed)  # transform is called on what fit returns

        return Augmentor

    monkeypatch.setattr(pt, "Jitter", fake("jitter", "random_state"))
    monkeypatch.setattr(pt, "Noise", fake("noise", "seed"))
    monkeypatch.setattr(pt, "TrendOutlier", fake("trend", "random_state"))
    return calls


def test_module_binds_the_augmentors():
    assert (pt.Jitter, pt.Noise, pt.TrendOutlier) == (Jitter, Noise, TrendOutlier)


@pytest.mark.parametrize("kw, seeds", [({}, [5]), (dict(repeatations=2, random_state=10), [10, 11]),
                                       (dict(repeatations=0), []), (dict(repeatations=-3), [])])
def test_calls_seeds_and_order(recorded, kw, seeds):
    x, f, t = object(), [0, 1], [1]
    out = get_perturbed_data(x, f, t, **kw)
    names = ["jitter", "noise", "trend"]
    assert out == [(n, s, x) for s in seeds for n in names]
    inits = [c for c in recorded if c[0] == "init"]
    assert [(n, kw_) for _, n, kw_ in inits] == [
        (n, {"feature_columns": f, "target_columns": t, ("seed" if n == "noise" else "random_state"): s})
        for s in seeds for n in names]
    assert all(kw_["feature_columns"] is f and kw_["target_columns"] is t for _, _, kw_ in inits)
    # every copy comes from x itself: fit and transform each see the given table
    assert [c[0] for c in recorded] == ["init", "fit", "transform"] * len(out)
    assert all(c[2] is x for c in recorded if c[0] != "init")


def test_positional_arguments_and_repeatable_calls(recorded):
    assert get_perturbed_data(1, [0], [0], 1, 7) == get_perturbed_data(1, [0], [0], repeatations=1, random_state=7)
    assert [c[2] for c in recorded if c[0] == "init"][:3] == [c[2] for c in recorded if c[0] == "init"][3:]


def test_errors_reach_the_caller(recorded, monkeypatch):
    with pytest.raises(TypeError):
        get_perturbed_data(1, [0], [0], repeatations="2")
    with pytest.raises(TypeError):
        get_perturbed_data(1, [0], [0], random_state=None)
    with pytest.raises(TypeError):
        get_perturbed_data(1, [0])

    class Broken:
        def __init__(self, **kw):
            raise RuntimeError("noise refused")

    monkeypatch.setattr(pt, "Noise", Broken)
    with pytest.raises(RuntimeError, match="noise refused"):
        get_perturbed_data(1, [0], [0])


def table(n=120):
    t = np.arange(n)
    return np.c_[np.sin(t / 5.0), 10 + 0.1 * t, np.cos(t / 3.0)]


def test_real_augmentors_make_distinct_repeatable_copies():
    x = table()
    before = x.copy()
    out = get_perturbed_data(x, [0], [1], repeatations=2)
    np.testing.assert_array_equal(x, before)
    assert len(out) == 6 and all(c.shape == x.shape for c in out)
    for copy in out:
        assert not np.array_equal(copy, x)
        np.testing.assert_array_equal(copy[:, 2], x[:, 2])  # only the given columns change
    for a, b in zip(out, get_perturbed_data(x, [0], [1], repeatations=2)):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(out[0], out[3])  # the next repetition has the next seed
    frame = pd.DataFrame(x, columns=list("abc"))
    copies = get_perturbed_data(frame, [0, 1], [1])
    assert all(isinstance(c, pd.DataFrame) and list(c.columns) == list("abc") for c in copies)
    pd.testing.assert_frame_equal(frame, pd.DataFrame(before, columns=list("abc")))
