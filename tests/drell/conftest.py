import numpy as np
import pytest


def make_windows(rows=60, lookback=5, horizon=2, seed=0):
    """A noisy sine cut into look-back windows (X) and the next `horizon` values (y)."""
    rng = np.random.default_rng(seed)
    s = np.sin(np.arange(rows + lookback + horizon) / 4.0) + 0.05 * rng.normal(size=rows + lookback + horizon)
    X = np.column_stack([s[i : i + rows] for i in range(lookback)])
    y = np.column_stack([s[lookback + i : lookback + i + rows] for i in range(horizon)])
    return X, y


@pytest.fixture
def windows():
    return make_windows()
