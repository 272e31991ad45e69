from collections import Counter

import numpy as np
import pytest
import pywt
import scipy.stats

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions
from zentra_ts_libs.drell.transformers.utils import haar_band_features as hb


def reference_band(values):
    counts = Counter(values).most_common()
    entropy = scipy.stats.entropy([c / len(values) for _, c in counts])
    above = values > 0
    around = values > np.nanmean(values)
    return [entropy, len(np.nonzero(np.diff(above))[0]), len(np.nonzero(np.diff(around))[0])] + [
        np.nanpercentile(values, q) for q in (5, 25, 75, 95, 50)
    ] + [np.nanmean(values), np.nanstd(values), np.nanvar(values), np.nanmean(np.sqrt(values ** 2))]


def reference(x):
    out = []
    for band in pywt.wavedec(x, "haar"):
        out += reference_band(band)
    return out


def signals():
    rng = np.random.default_rng(0)
    for n in range(1, 71):
        yield rng.normal(size=n) * 10.0 ** rng.integers(-3, 4)
    yield rng.integers(-3, 4, size=33).astype(float)  # repeated values: the entropy counts them


@pytest.mark.parametrize("x", list(signals()), ids=lambda x: str(len(x)))
def test_features_equal_pywavelets_numpy_and_scipy(x):
    got = hb.get_Haar_Wavelet(x)
    want = reference(x)
    assert len(got) == len(want) == 12 * len(pywt.wavedec(x, "haar"))
    for k, (g, w) in enumerate(zip(got, want)):
        if k % 12 in (1, 2):
            assert type(g) is int and g == w
        else:
            assert type(g) is float
            assert g == pytest.approx(w, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("x", list(signals()), ids=lambda x: str(len(x)))
def test_kernel_bands_equal_pywavelets_bitwise(x):
    bands = pywt.wavedec(x, "haar")
    np.testing.assert_array_equal(functions.wavelet_feature_haar(x), np.concatenate(bands))


def test_bands_of_the_part():
    x = [1.0, 2.0, 2.0, 0.0, -1.0, 3.0, 3.0, 3.0]
    got = hb.get_Haar_Wavelet(x)
    assert len(got) == 48 and got == pytest.approx(reference(np.array(x)), rel=1e-12, abs=1e-12)
    band = np.array([0.0, -0.0, np.nan, 2.0, np.nan])
    assert hb.calculate_haar_band_features_for_band(band) == pytest.approx(reference_band(band), nan_ok=True)
    with pytest.warns(RuntimeWarning):
        empty = hb.calculate_haar_band_features_for_band(np.array([np.nan, np.nan]))
    assert empty[0] == pytest.approx(np.log(2)) and empty[1:3] == [0, 0] and np.isnan(empty[3:]).all()
    with pytest.warns(RuntimeWarning):
        nothing = hb.get_Haar_Wavelet([])  # PyWavelets gives one empty band
    assert nothing[:3] == [0.0, 0, 0] and np.isnan(nothing[3:]).all() and len(nothing) == 12
    f32 = np.linspace(-1, 1, 16, dtype=np.float32)
    # float32 bands as PyWavelets gives them, their statistics in double precision
    want = [v for band in pywt.wavedec(f32, "haar") for v in reference_band(band.astype(float))]
    assert hb.get_Haar_Wavelet(f32) == pytest.approx(want, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("call", [lambda: hb.calculate_haar_band_features_for_band([1.0, 2.0]),
                                  lambda: hb.get_Haar_Wavelet(np.ones((2, 8)))])
def test_input_rules(call):
    with pytest.raises(TypeError):
        call()
