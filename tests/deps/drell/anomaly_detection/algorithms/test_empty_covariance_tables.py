"""Tables without a row or a column, and empty matrices, at the sparse precision estimators and
their solvers: scikit-learn's ValueError at the estimators, a ValueError naming the solver at the
module functions, never the eigen-solve of a 0 x 0 matrix (which ended the process).  Each call
runs in a child interpreter."""
import pytest

from isolated_calls import raised_in_child

ALGORITHMS = "zentra_ts_libs.deps.drell.anomaly_detection.algorithms"
PGSCPS = f"from {ALGORITHMS}.pgscps_solver import GraphPgscps, homotopy_wrapper, orthant_method\n"
QUIC = f"from {ALGORITHMS}.quic_solver import GraphQUIC, graph_quic\n"
DETECTOR = ("from zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector import "
            "GaussianGraphicalModel\n")


def refused(shape, what, least=1):
    rows, cols = shape
    count, kind = (cols, "feature") if rows > 0 else (rows, "sample")
    return ("ValueError", f"Found array with {count} {kind}(s) (shape={shape}) while a minimum of {least} is "
                          f"required by {what}.")


@pytest.mark.parametrize("code, outcome", [
    (PGSCPS + "GraphPgscps().fit(np.empty((3, 0)))", refused((3, 0), "GraphPgscps")),
    (PGSCPS + "GraphPgscps().fit(np.empty((0, 0)))", refused((0, 0), "GraphPgscps")),
    (PGSCPS + "GraphPgscps().fit(np.empty((0, 3)))", refused((0, 3), "GraphPgscps")),
    (PGSCPS + "GraphPgscps().fit(np.empty(3))", ("ValueError", None)),
    (PGSCPS + "orthant_method(np.empty((0, 0)), np.empty((0, 0)), 5)",
     ("ValueError", "orthant_method: the matrices are empty (order 0)")),
    (PGSCPS + "homotopy_wrapper(np.empty((0, 0)), 5)", ("ValueError", "homotopy_wrapper: S is empty (order 0)")),
    (QUIC + "GraphQUIC().fit(np.empty((3, 0)))", refused((3, 0), "GraphQUIC", 2)),
    (QUIC + "GraphQUIC().fit(np.empty((0, 0)))", refused((0, 0), "GraphQUIC", 2)),
    (QUIC + "P, C, costs, n = graph_quic(np.empty((0, 0)))\nassert P.shape == C.shape == (0, 0)", None),
    (PGSCPS + DETECTOR + "GaussianGraphicalModel(base_learner=GraphPgscps()).fit(np.empty((3, 0)))",
     ("Exception", "Error while fitting covariance instance.")),
    # the rows of one sample still fit
    (PGSCPS + "assert GraphPgscps().fit(np.ones((1, 3))).precision_.shape == (3, 3)", None),
])
def test_empty_tables_and_matrices(code, outcome):
    got = raised_in_child("import numpy as np\n" + code)
    if outcome is not None and outcome[1] is None:
        assert got is not None and got[0] == outcome[0], got
    else:
        assert got == outcome
