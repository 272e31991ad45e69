"""The shuffle draws of run_test leave numpy's global generator exactly where numpy's own
shuffle of the table's rows leaves it, for row counts across many refills of the generator's
state and at powers of two, also when a test then raises."""
import numpy as np
import pytest

from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest import PartialCorrelationTest


def state_after_numpy_shuffle(seed, rows):
    np.random.seed(seed)
    np.random.shuffle(np.arange(rows))
    return np.random.get_state()


def assert_same_state(a, b):
    assert a[0] == b[0] and a[2:] == b[2:]
    np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("T, L", [(2049, 1), (2050, 1), (4099, 3), (20_000, 2)])
def test_draws_equal_numpy_shuffle_across_refills(T, L):
    data = np.random.default_rng(T).normal(size=(T, 4))
    tester = PartialCorrelationTest()
    tester.set_data(data)
    for seed in (0, 12345):
        np.random.seed(seed)
        tester.run_test(0, 1, [2], L)
        assert_same_state(np.random.get_state(), state_after_numpy_shuffle(seed, T - L))


def test_consecutive_tests_continue_the_generator():
    T, L = 3000, 1
    data = np.random.default_rng(1).normal(size=(T, 3))
    tester = PartialCorrelationTest()
    tester.set_data(data)
    np.random.seed(4)
    for _ in range(3):
        tester.run_test(0, 1, [2], L)
    ours = np.random.get_state()
    np.random.seed(4)
    for _ in range(3):
        np.random.shuffle(np.arange(T - L))
    assert_same_state(ours, np.random.get_state())


def test_a_test_that_raises_has_made_its_draws_and_frees_the_generator():
    T = 500
    data = np.random.default_rng(2).normal(size=(T, 3))
    data[:, 1] = 7.0  # y without variance
    tester = PartialCorrelationTest()
    tester.set_data(data)
    np.random.seed(9)
    with pytest.raises(ValueError, match="no variance"):
        tester.run_test(0, 1, [2], 1)
    assert_same_state(np.random.get_state(), state_after_numpy_shuffle(9, T - 1))
    np.random.random()  # the generator's lock was released
