// Squared maximum mean discrepancy between lists of vector sets under Gaussian
// radial-basis kernels, on the shared kernel of zentra/distances/mmd.hpp.
#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>

#include "zentra/distances/mmd.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zd = zentra::distances;

namespace {

// The sets of `sets` as contiguous float64 arrays (kept in `keep`, which owns the data).
std::vector<zd::VectorSet> vector_sets(py::handle sets, const char *arg, py::list &keep) {
    py::object np = zp::lib::numpy();
    std::vector<zd::VectorSet> out;
    std::size_t i = 0;
    for (py::handle s : py::iter(sets)) {
        // Input that is already contiguous float64 is used without a copy; anything else is
        // converted, which makes a temporary array.
        py::array_t<double, py::array::c_style> a = np.attr("ascontiguousarray")(s, "float64");
        if (a.ndim() != 2)
            zp::raise(PyExc_ValueError, "rbf_mmd(): set " + std::to_string(i) + " of " + arg +
                                            " must be a 2-D array (rows x dimensions), got " +
                                            std::to_string(a.ndim()) + " axes");
        // The entry pushed below holds a raw pointer into this array. Without this reference a
        // converted copy would be freed at the end of the iteration, so `keep` must outlive the
        // returned vector.
        keep.append(a);
        out.push_back({a.data(), static_cast<std::size_t>(a.shape(0)), static_cast<std::size_t>(a.shape(1))});
        ++i;
    }
    return out;
}

// With a pool of 16, n_jobs=40 gives 16, 4 gives 4, and 0 or -1 gives 16. The minimum is taken in
// 64 bits before narrowing, so a huge n_jobs cannot wrap to a small count.
unsigned threads_for(std::int64_t n_jobs) {
    const unsigned cap = zentra::parallel::num_threads();
    if (n_jobs < 1) return cap;
    return static_cast<unsigned>(std::min<std::int64_t>(n_jobs, cap));
}

py::object rbf_mmd(py::object X, py::object Y, py::object gammas, py::object squared, std::int64_t n_jobs,
                   py::object ret_X_diag) {
    // This tests identity with True, not truthiness: 1 or a NumPy boolean is refused as well.
    if (!squared.is(py::handle(Py_True)))
        zp::raise(PyExc_ValueError, "rbf_mmd(): only the squared MMD is computed here (squared=True), got " +
                                        std::string(py::repr(squared)));
    if (!ret_X_diag.is(py::handle(Py_False)))
        zp::raise(PyExc_ValueError, "rbf_mmd(): the within-set terms are not returned (ret_X_diag=False), got " +
                                        std::string(py::repr(ret_X_diag)));
    // Holds the arrays of both lists and has to stay in scope until the kernel call returns.
    py::list keep;
    const auto xs = vector_sets(X, "X", keep);
    const auto ys = vector_sets(Y, "Y", keep);
    std::vector<double> g;
    for (py::handle v : py::iter(gammas)) g.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
    // The result is one C-ordered block. With 2 gammas, 3 sets in X and 4 in Y it has 24 values,
    // and [1][2][3] is at (1*3+2)*4+3 = 23.
    py::array_t<double> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(g.size()),
                                                     static_cast<py::ssize_t>(xs.size()),
                                                     static_cast<py::ssize_t>(ys.size())});
    // The pointer is taken while the GIL is still held; the kernel then works on raw pointers and
    // C++ vectors alone.
    double *o = out.mutable_data();
    const unsigned threads = threads_for(n_jobs);
    // The guard that releases the GIL lives inside the try block, so unwinding takes the GIL back
    // before the handler raises a Python exception. Moving the guard outside would run the handler
    // without it.
    try {
        ::zentra::py::WithoutGil release;
        zd::rbf_mmd(xs, ys, g, o, threads);
    } catch (const std::invalid_argument &e) {
        zp::raise(PyExc_ValueError, std::string("rbf_mmd(): ") + e.what());
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Squared maximum mean discrepancy (MMD) between sets of vectors under Gaussian RBF kernels.";
    // The defaults of `squared` and `ret_X_diag` are the only values the checks accept, so they
    // must change together with those checks.
    zp::def(m, "rbf_mmd", "(X, Y, gammas, squared=True, n_jobs=40, ret_X_diag=False)", rbf_mmd,
            "Squared MMD between every set of `X` and every set of `Y` (lists of 2-D arrays, rows x "
            "dimensions, all of one dimension) under exp(-gamma * |a - b|^2) for each gamma of `gammas`: a "
            "float64 array indexed [gamma][i][j], computed in double precision whatever the input type.\n\n"
            "One estimator for every call, the biased one: the mean kernel value over all pairs within set i "
            "(a row paired with itself included), plus the same within set j, minus twice the mean over the "
            "pairs between them. It is never negative (a value that rounding would leave below zero is 0). "
            "`n_jobs` threads at most, capped by the process's thread pool (values below 1: the whole pool); "
            "the result does not depend on it. Only `squared=True` and `ret_X_diag=False` are supported "
            "(ValueError otherwise). Sets of different dimensions, or a set without rows, raise ValueError.");
}
