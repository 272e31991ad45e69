// Helpers of the anomaly detectors: the rank of a page matrix.
#include "zentra/changepoint/mssa.hpp"
#include "zentra/domain/changepoint.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zc = zentra::changepoint;

ZENTRA_MODULE(m) {
    m.doc() = "Helpers of the anomaly detectors.";
    zp::def(m, "estimate_rank", "(matrix, fraction)",
            [](py::object matrix, double fraction) {
                const zc::Matrix a = zentra::py::changepoint::as_matrix(matrix);
                // Checked before the decomposition, so NaN or infinity ends in numpy's own
                // LinAlgError, which callers can catch as they would for a numpy SVD.
                if (!a.allFinite()) {
                    zp::raise(zentra::py::import_module("numpy.linalg").attr("LinAlgError").ptr(), "SVD did not converge");
                }
                // By the definition in the docstring, singular values 3, 2, 1, 0 have squares 9,
                // 4, 1, 0 out of 14: one value holds 0.64 and two hold 0.93, so fraction 0.9 gives
                // 2.
                return static_cast<std::int64_t>(zc::energy_rank(a, fraction));
            },
            "The smallest number of leading singular values whose share of the squared singular values reaches "
            "`fraction`, at least 1 and at most half the columns (so the half-width training part of a window "
            "can hold it); 0 for an empty matrix.");
}
