"""PartialCorrelationTest: the lagged table, its statistic against a SciPy reference, the draws on
numpy's global generator, the checks, and the route through a replaced statistic."""
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest import (
    PartialCorrelationTest,
)


def lagged_table(data, x, y, z, L):
    """The tested table as numpy slicing lays it out (rows not shuffled)."""
    T = data.shape[0]
    cols = [data[0:T - L, x], data[L:T, y]]
    for c in [y, *z]:
        cols += [data[L - i:T - i, c] for i in range(1, L + 1)]
    return np.column_stack(cols)


def reference_pvalue(table, k=None):
    """Least squares with intercept of columns 0 and 1 on the others, r of the residuals, Student-t."""
    n = table.shape[0]
    cond = table[:, 2:]
    k = cond.shape[1] if k is None else k
    design = np.column_stack([np.ones(n), cond])
    res = [table[:, c] - design @ np.linalg.lstsq(design, table[:, c], rcond=None)[0] for c in (0, 1)]
    r = np.corrcoef(res[0], res[1])[0, 1]
    t = r * np.sqrt((n - 2 - k) / (1 - r * r))
    return 2 * stats.t.sf(abs(t), n - 2 - k)


def simulated(T=300, N=5, seed=3):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(T, N))
    for t in range(1, T):
        data[t, 1] += 0.4 * data[t - 1, 0]
        data[t, 2] += 0.3 * data[t - 1, 1] - 0.2 * data[t - 1, N - 1]
    return data


@pytest.fixture
def tester():
    t = PartialCorrelationTest()
    t.set_data(simulated())
    return t


def test_measure_and_set_data():
    t = PartialCorrelationTest()
    assert vars(t) == {"measure": "Partial Correlation Test"}
    data = simulated(T=20, N=3)
    t.set_data(data)
    assert (t.T, t.N) == (20, 3) and t.data is data
    with pytest.raises(AssertionError, match="^PartialCorrelationTest class needs a 2-D array$"):
        t.set_data(np.zeros(5))
    with pytest.raises(AssertionError,
                       match="^PartialCorrelationTest class can be initialized only with a numpy ndarray$"):
        t.set_data([[1.0, 2.0], [3.0, 4.0]])
    assert t.data is data and (t.T, t.N) == (20, 3)  # the earlier data stays


@pytest.mark.parametrize("x, y, z, L", [
    (0, 1, [], 1),               # no conditioning series: y's own lag only
    (0, 2, [1], 1),
    (1, 2, [0, 3], 1),
    (0, 1, [2], 2),
    (3, 2, [1, 0, 4], 3),
    (-1, 0, [-2], 2),            # negative positions count from the end
    (2, 0, [0], 1),              # z holds y: collinear conditioning columns, projected out once
])
def test_p_values_equal_scipy_reference(tester, x, y, z, L):
    data = tester.data.copy()
    p = tester.run_test(x, y, z, L)
    assert isinstance(p, float)
    ref = reference_pvalue(lagged_table(data, x, y, z, L))
    assert abs(p - ref) < 1e-10
    np.testing.assert_array_equal(tester.data, data)  # data untouched
    assert tester.run_test(x, y, tuple(z), tau_max=L) == pytest.approx(p, abs=1e-13)


def test_non_float_and_strided_data_give_the_same_p_value():
    data = simulated()
    t = PartialCorrelationTest()
    t.set_data(data)
    p = t.run_test(0, 1, [2], 2)
    t.set_data(np.asfortranarray(data))
    assert t.run_test(0, 1, [2], 2) == pytest.approx(p, abs=1e-12)
    single = data.astype(np.float32)
    t.set_data(single)
    assert abs(t.run_test(0, 1, [2], 2) - reference_pvalue(lagged_table(single.astype(float), 0, 1, [2], 2))) < 1e-10
    big = np.zeros((data.shape[0], 2 * data.shape[1]))
    big[:, ::2] = data
    t.set_data(big[:, ::2])
    assert t.run_test(0, 1, [2], 2) == pytest.approx(p, abs=1e-12)
    ints = np.round(data * 100).astype(np.int64)
    t.set_data(ints)
    assert abs(t.run_test(0, 1, [2], 1) - reference_pvalue(lagged_table(ints.astype(float), 0, 1, [2], 1))) < 1e-10


def test_generator_state_after_run_test_equals_numpy_shuffle(tester):
    for L, z in [(1, []), (3, [2, 4])]:
        np.random.seed(11)
        tester.run_test(0, 1, z, L)
        after = np.random.get_state()
        np.random.seed(11)
        np.random.shuffle(np.arange(tester.T - L))
        expected = np.random.get_state()
        assert after[0] == expected[0] and after[2:] == expected[2:]
        np.testing.assert_array_equal(after[1], expected[1])


def test_degenerate_tests_raise_value_error_naming_the_case():
    data = simulated(T=12, N=3)
    data[:, 2] = 5.0
    t = PartialCorrelationTest()
    t.set_data(data)
    with pytest.raises(ValueError, match="residual of x .* no variance"):
        t.run_test(2, 0, [], 1)
    with pytest.raises(ValueError, match="residual of x .* no variance"):
        t.run_test(0, 1, [0], 1)  # x at t-1 is a conditioning column
    with pytest.raises(ValueError, match="degree of freedom: 10 rows for 8 conditioning"):
        t.run_test(0, 1, [0, 1, 2], 2)  # 10 rows, 8 columns: df 0
    with pytest.raises(ValueError, match="degree of freedom"):
        t.run_test(0, 1, [], 12)  # tau_max = T: no rows at all
    with pytest.raises(ValueError, match="NaN or infinite"):
        bad = simulated(T=12, N=3)
        bad[4, 1] = np.nan
        t.set_data(bad)
        t.run_test(0, 1, [], 1)


@pytest.mark.parametrize("args, error, text", [
    ((5, 0, [], 1), AssertionError, "x should be an integer index less than total number of vars"),
    ((0, 5, [], 1), AssertionError, "y should be an integer index less than total number of vars"),
    ((0, 1, {2}, 1), AssertionError, "z should be a list of integers"),
    ((0, 1, [], 0), AssertionError, "tau_max should be at least 1"),
    ((0, 1, [], -2), AssertionError, "tau_max should be at least 1"),
    ((0, 1, [7], 1), IndexError, "index 7 is out of bounds for axis 1 with size 5"),
    ((-6, 1, [], 1), IndexError, "index -6 is out of bounds for axis 1 with size 5"),
])
def test_checks(tester, args, error, text):
    state = np.random.get_state()
    with pytest.raises(error, match="^" + text.replace("(", r"\(") + "$"):
        tester.run_test(*args)
    assert np.random.get_state()[2] == state[2]  # no draw before the table is complete
    np.testing.assert_array_equal(np.random.get_state()[1], state[1])


def test_run_test_before_set_data_is_an_attribute_error():
    with pytest.raises(AttributeError):
        PartialCorrelationTest().run_test(0, 1, [], 1)


def test_checks_hold_under_python_O():
    code = ("import numpy as np\n"
            "from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest import "
            "PartialCorrelationTest\n"
            "t = PartialCorrelationTest(); t.set_data(np.zeros((10, 2)))\n"
            "try:\n    t.run_test(0, 1, [], 0)\nexcept AssertionError as e:\n    print('raised', e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), check=True).stdout
    assert out == "raised tau_max should be at least 1\n"


class Recording(PartialCorrelationTest):
    def call_pnb_linear_correlation(self, array_tested, x, y, z):
        self.calls.append((array_tested, x, y, z))
        return 0.25


@pytest.mark.parametrize("how", ["subclass", "instance attribute"])
@pytest.mark.parametrize("x, y, z, L, names", [
    (0, 1, [], 1, ["2"]),
    (0, 1, [2], 2, ["2", "3", "4", "5"]),
    (3, 1, (2, 0), 1, ["2", "3", "4"]),
])
def test_replaced_statistic_gets_the_exact_shuffled_table(how, x, y, z, L, names):
    data = simulated(T=40)
    if how == "subclass":
        t = Recording()
        t.calls = []
        calls = t.calls
    else:
        t = PartialCorrelationTest()
        calls = []
        t.call_pnb_linear_correlation = lambda array_tested, x, y, z: calls.append((array_tested, x, y, z)) or 0.25
    t.set_data(data)
    np.random.seed(5)
    assert t.run_test(x, y, z, L) == 0.25
    (table, cx, cy, cz), = calls
    assert (cx, cy, cz) == ("0", "1", names)
    np.random.seed(5)
    order = np.arange(40 - L)
    np.random.shuffle(order)
    expected = lagged_table(data, x, y, list(z), L)[order]
    assert table.dtype == data.dtype
    np.testing.assert_array_equal(table, expected)


def test_call_linear_correlation_directly_with_its_three_forms():
    t = PartialCorrelationTest()
    table = lagged_table(simulated(), 0, 1, [2], 2)
    p_many = t.call_pnb_linear_correlation(table, "0", "1", ["2", "3", "4", "5"])
    assert abs(p_many - reference_pvalue(table)) < 1e-10
    p_one = t.call_pnb_linear_correlation(table, "0", "1", ["3"])
    assert abs(p_one - reference_pvalue(table[:, [0, 1, 3]])) < 1e-10
    p_none = t.call_pnb_linear_correlation(table, "1", "0", [])
    r = np.corrcoef(table[:, 0], table[:, 1])[0, 1]
    n = len(table)
    assert abs(p_none - 2 * stats.t.sf(abs(r) * np.sqrt((n - 2) / (1 - r * r)), n - 2)) < 1e-12
    with pytest.raises(AssertionError, match="^Expects a numpy ndarray$"):
        t.call_pnb_linear_correlation(table.tolist(), "0", "1", [])
    with pytest.raises(KeyError, match="'9' is not a column name"):
        t.call_pnb_linear_correlation(table, "0", "1", ["9"])
