// RobustPCA: principal component pursuit.  A table X is split into a low-rank part L and
// a sparse part S (X ~ L + S) by the augmented-Lagrangian iteration; `transform` returns L.
// With the built-in `_norm_p`, `_shrink` and `_svd_threshold` the iteration runs in C++
// without the GIL; a subclass overriding one of them gets the loop over its methods.
#include <cmath>

#include "zentra/decomposition/robust_pca.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/windowed_pipeline.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {


// Serves two purposes: the squared size of a residual or table, and n^2 + m^2 when initialize_var
// passes the shape itself as M. An odd p would keep the signs of negative entries.
py::object norm_p(py::object /*self*/, py::object M, py::object p) {
    return zp::np().attr("sum")(zp::np().attr("power")(M, p));
}
const zp::Method kNormP{"_norm_p", "(self, M, p)", norm_p,
                        "The sum over all entries of M raised to the power p (no absolute value, no root)."};

// With tau = 1, an entry -3 becomes -2 and an entry 0.5 becomes 0. Applied to a matrix this makes
// entries vanish; applied to singular values it lowers the rank.
py::object shrink(py::object /*self*/, py::object M, py::object tau) {
    py::object n = zp::np();
    return n.attr("sign")(M) * n.attr("maximum")(n.attr("abs")(M) - tau, n.attr("zeros")(n.attr("shape")(M)));
}
const zp::Method kShrink{"_shrink", "(self, M, tau)", shrink,
                         "Elementwise soft thresholding: sign(M) * max(|M| - tau, 0)."};

py::object svd_threshold(py::object self, py::object M, py::object tau) {
    py::object n = zp::np();
    // The thin form keeps only min(rows, columns) singular vectors, so the diagonal matrix built
    // below fits between the two factors. The third factor comes back already transposed and is
    // multiplied as it is.
    py::tuple usv = zp::lib::numpy_linalg().attr("svd")(M, "full_matrices"_a = false);
    // Singular values 5, 2 and 0.5 with tau = 1 become 4, 1 and 0, leaving a matrix of rank 2. The
    // call goes through kShrink, so an overridden _shrink takes effect here too.
    py::object shrunk = kShrink(self, usv[1], tau);
    return n.attr("matmul")(usv[0], n.attr("matmul")(n.attr("diag")(shrunk), usv[2]));
}
const zp::Method kSvdThreshold{"_svd_threshold", "(self, M, tau)", svd_threshold,
                               "Singular-value thresholding: U diag(shrink(s, tau)) V of the thin SVD of M."};

// The three fields are Python objects so that None can stand for unset. max_iter has no field;
// transform_impl reads it by name as an integer.
struct RobustPCAParams {
    py::object Lambda, mu, tolerance;
    template <class D>
    static void declare(D &d) {
        d.param("tolerance", &RobustPCAParams::tolerance, nullptr,
                "Stopping threshold of the squared residual; unset: 1e-7 times the sum of the squared entries of "
                "the table.");
        d.param("max_iter", 1000, "Largest number of iterations.");
        d.param("mu", &RobustPCAParams::mu, nullptr, "Penalty weight; unset: computed from the shape of the first table and stored.");
        d.param("Lambda", &RobustPCAParams::Lambda, nullptr, "Weight of the sparse part; unset: computed from the first table and stored.");
        d.store_order({"max_iter", "tolerance", "mu", "Lambda"});
    }
};

// Must run before the parameters are read for the iteration. A 100 x 20 table gives mu = 2000 / (4
// * 10400), about 0.048, and Lambda = 1 / sqrt(100) = 0.1. Both go into the parameter attributes
// themselves, so a later table of another shape finds them set and keeps them.
py::object initialize_var(py::object self, py::object X_shape) {
    py::tuple shape = py::tuple(X_shape);
    self.attr("S") = zp::np().attr("zeros")(shape);
    const double n = shape[0].cast<double>(), m = shape[1].cast<double>();
    // The test is for truth, not for None, so a mu of 0 also counts as unset; the same holds for
    // Lambda below.
    if (!zp::py_truth(zp::read<RobustPCAParams>(self).mu))
        self.attr("mu") = py::float_(n * m / (4.0 * py::float_(kNormP(self, shape, py::int_(2))).cast<double>()));
    if (!zp::py_truth(zp::read<RobustPCAParams>(self).Lambda)) self.attr("Lambda") = py::float_(1.0 / std::sqrt(std::max(n, m)));
    return py::none();
}
const zp::Method kInitializeVar{"_initialize_var", "(self, X_shape)", initialize_var,
                                "Sets S to zeros of X_shape and fills an unset mu (n m / (4 (n^2 + m^2))) and "
                                "Lambda (1 / sqrt(max(n, m))) from the shape."};

// Accepts floating, signed, unsigned and boolean arrays. Object and complex arrays are turned away
// and go through the loop over Python methods.
bool numeric_array(py::handle X) {
    if (!py::isinstance(X, zp::np().attr("ndarray"))) return false;
    const std::string kind = X.attr("dtype").attr("kind").cast<std::string>();
    return kind == "f" || kind == "i" || kind == "u" || kind == "b";
}

// A numeric two-dimensional array goes to the kernel.
bool fast_path_input(py::handle X) { return numeric_array(X) && X.attr("ndim").cast<int>() == 2; }

py::object transform_impl(py::object self, py::object X) {
    if (zp::lib::is_data_frame(X)) X = X.attr("values");
    py::object n = zp::np();
    py::object shape = X.attr("shape");
    // An empty table is refused before anything is stored, since the formulas for mu and Lambda
    // could otherwise divide by zero.
    if (py::len(shape) == 2 && (shape[py::int_(0)].cast<py::ssize_t>() == 0 || shape[py::int_(1)].cast<py::ssize_t>() == 0))
        zp::raise(PyExc_ValueError, "RobustPCA needs a table with at least one row and one column");
    kInitializeVar(self, shape);
    // the decomposition of a table with missing or infinite cells would be not-a-number
    // throughout without an error
    if (numeric_array(X) && !zp::py_truth(n.attr("isfinite")(X).attr("all")()))
        zp::raise(PyExc_ValueError, "RobustPCA needs finite values; the table holds NaN or infinite cells");
    // Read only now, after kInitializeVar has filled in mu and Lambda; an earlier read could still
    // hold None for them.
    const auto p = zp::read<RobustPCAParams>(self);
    py::object mu = p.mu;
    py::object lam = p.Lambda;
    py::object tolerance = p.tolerance;
    const std::int64_t max_iter = zp::read_param<std::int64_t>(self, "max_iter");
    // One overridden method is enough to leave the C++ kernel, which would not call it.
    const bool own = kNormP.runs_own(self) && kShrink.runs_own(self) && kSvdThreshold.runs_own(self);

    if (own && fast_path_input(X)) {
        zp::f64_array x = zp::as_f64(X);
        const py::ssize_t rows = x.shape(0), cols = x.shape(1);
        double tol;
        // A tolerance of 0 is treated like None, here and in the loop further down.
        if (zp::py_truth(tolerance)) {
            tol = zp::convert<double>(tolerance, zp::Where::parameter_of(zp::class_name_of(self), "tolerance"));
        } else {
            double sq = 0.0;
            const double *p = x.data();
            for (py::ssize_t i = 0; i < rows * cols; ++i) sq += p[i] * p[i];
            // For a table holding 3 and 4 the threshold is 1e-7 * 25 = 2.5e-6. It scales with the
            // square of the data, as the squared residual does.
            tol = 1e-7 * sq;
        }
        zp::f64_array L = zp::new_f64({rows, cols});
        zp::f64_array S = zp::new_f64({rows, cols});
        const std::string owner = zp::class_name_of(self);
        const double mu_v = zp::convert<double>(mu, zp::Where::parameter_of(owner, "mu"));
        const double lam_v = zp::convert<double>(lam, zp::Where::parameter_of(owner, "Lambda"));
        {
            ::zentra::py::WithoutGil nogil;
            // Everything that needs Python is done by now: the numbers are plain C++ values, x
            // keeps its buffer alive, and the results go into two new arrays that are attached to
            // the instance only after the GIL is back.
            zentra::decomposition::principal_component_pursuit(x.data(), rows, cols, mu_v, lam_v, tol, max_iter,
                                                               L.mutable_data(), S.mutable_data());
        }
        self.attr("L") = L;
        self.attr("S") = S;
        return L;
    }

    // the iteration over the instance's own methods
    py::object Sk = self.attr("S");
    py::object Yk = n.attr("zeros")(shape);
    py::object Lk = n.attr("zeros")(shape);
    py::object mu_inv = py::float_(1.0) / mu;
    py::object tol = zp::py_truth(tolerance) ? tolerance
                                          : py::object(py::float_(1e-7) * kNormP(self, n.attr("abs")(X), py::int_(2)));
    // Infinity lets the first pass start for any finite threshold. With max_iter = 0 the loop is
    // skipped and L and S come back as zeros.
    py::object err = py::float_(INFINITY);
    std::int64_t iteration = 0;
    while (err > tol && iteration < max_iter) {
        zp::check_interrupt();  // the methods may be the package's own, which run no Python code
        // The order matters: L is computed from the previous S and Y, S from the new L, and Y from
        // both new parts. For the 1 x 1 table [2], mu = 0.125 and 1 / mu = 8: L stays 0 for four
        // passes while Y grows by 0.25 each time, then L = (2 + 8) - 8 = 2 and the residual is 0.
        Lk = kSvdThreshold(self, X - Sk + mu_inv * Yk, mu_inv);
        Sk = kShrink(self, X - Lk + mu_inv * Yk, mu_inv * lam);
        // Y accumulates the part of X not yet explained by L + S, which pushes the next pass
        // towards closing the gap.
        Yk = Yk + mu * (X - Lk - Sk);
        err = kNormP(self, n.attr("abs")(X - Lk - Sk), py::int_(2));
        ++iteration;
    }
    self.attr("L") = Lk;
    self.attr("S") = Sk;
    return Lk;
}
const zp::Method kTransform{"_transform", "(self, X)", transform_impl,
                            "The decomposition of X; stores L and S and returns L."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Robust principal component analysis by principal component pursuit.";
    zp::ClassBuilder c(m, "RobustPCA",
                       {zp::import_attr("sklearn.base", "BaseEstimator"), zp::import_attr("sklearn.base", "TransformerMixin")},
                       "Splits a table into a low-rank part L and a sparse part S by principal component pursuit; "
                       "`transform` returns L. Nothing is learnt by `fit`.");
    c.init<RobustPCAParams>([](zp::Args &a) {
        // Both results exist as None from construction on, so reading them before the first
        // transform raises no AttributeError.
        a.self().attr("S") = py::none();
        a.self().attr("L") = py::none();
    });
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object, py::object) { return self; },
          "Returns the estimator; nothing is learnt.");
    c.def("transform", "(self, X)", [](py::object self, py::object X) { return kTransform(self, X); },
          "The low-rank part of X (the array stored in L).");
    c.def("fit_transform", "(self, X, y=None, **fit_params)",
          [](py::object self, py::object X, py::object, py::dict) { return kTransform(self, X); },
          "The same as `transform` of X.");
    c.def(kInitializeVar);
    c.def(kNormP);
    c.def(kShrink);
    c.def(kSvdThreshold);
    c.def(kTransform);
    c.finish();
}
