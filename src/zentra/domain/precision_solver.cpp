/*
 * Carries square matrices between numpy arrays and Eigen, prints kernel lines through Python's
 * sys.stdout and supplies the exception class that run_solver raises for a singular matrix.
 */
#include "zentra/domain/precision_solver.hpp"
#include "zentra/py/gil.hpp"

#include "zentra/py/array.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
}  // namespace

Eigen::MatrixXd square_matrix(py::handle obj, const char *fn, const char *what, Eigen::Index p) {
    f64_array a = as_f64(obj);
    if (a.ndim() != 2 || a.shape(0) != a.shape(1) || (p >= 0 && a.shape(0) != p))
        raise(PyExc_ValueError, std::string(fn) + "(): " + what + " must be a square matrix" +
                                    (p >= 0 ? " of order " + std::to_string(p) : std::string()) + ", got shape " +
                                    std::string(py::str(py::array(a).attr("shape"))));
    // The map only views numpy's row-major buffer; returning a MatrixXd copies it into Eigen's
    // column-major storage, so the result outlives `a`.
    return Eigen::Map<const RowMat>(a.data(), a.shape(0), a.shape(1));
}

py::array matrix_array(const Eigen::MatrixXd &A) {
    f64_array out = new_f64({A.rows(), A.cols()});
    Eigen::Map<RowMat>(out.mutable_data(), A.rows(), A.cols()) = A;
    return out;
}

// The GIL is taken before the first Python object, the string included, is made, since the calling
// kernel runs without it.
void write_line_from_kernel(const std::string &line) {
    ::zentra::py::WithGil gil;
    zentra::py::import_module("sys").attr("stdout").attr("write")(py::str(line + "\n"));
}

py::object linalg_error() {
    static const LazyAttr kLinAlgError{"numpy.linalg", "LinAlgError"};
    return kLinAlgError();
}

}  // namespace zentra::py
