/*
 * Tries the solve on S itself, then on up to ten shrunk copies, each made from the original S and
 * not from the previous copy.
 */
#include "zentra/domain/shrinkage_retry.hpp"

#include "zentra/py/builder.hpp"

namespace zentra::py {

void solve_with_shrinkage(py::object S, const std::function<void(py::object)> &solve) {
    try {
        solve(S);
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FloatingPointError)) throw;
    }
    py::object shrunk = import_attr("sklearn.covariance", "shrunk_covariance");
    double shrinkage = 0.1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        try {
            solve(shrunk(S, py::arg("shrinkage") = shrinkage));
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FloatingPointError) || attempt == 9) throw;
        }
        // Repeated adding ends just below 1.0 (0.9999999999999999), so the tenth attempt stays
        // within shrunk_covariance's 0 to 1 range.
        shrinkage += 0.1;
    }
}

}  // namespace zentra::py
