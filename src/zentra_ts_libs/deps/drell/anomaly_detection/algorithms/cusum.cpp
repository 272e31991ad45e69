// The cumulative-sum detector: two-sided cumulative sums of every column's standardised
// values (training mean and spread), each less a drift allowance and floored at 0; a row
// scores the largest sum over its columns.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

struct Params {
    template <class D>
    static void declare(D &d) {
        d.param("drift", 0.5, "Allowance subtracted at every step, in training standard deviations.").shown_as("float");
    }
};

// fn is the caller's name and serves the error text alone. A one-dimensional series of 5 values
// becomes a table of 5 rows and 1 column, in fit and predict alike.
zp::f64_array table(py::object X, const char *fn) {
    zp::f64_array a = zp::as_f64(zp::lib::is_data_frame(X) ? X.attr("to_numpy")() : X);
    if (a.ndim() == 1) a = zp::as_f64(a.attr("reshape")(-1, 1));
    if (a.ndim() != 2)
        zp::raise(PyExc_ValueError, std::string("CUSUM.") + fn + "(): X must be two-dimensional, got " +
                                        std::to_string(a.ndim()) + " dimension(s)");
    return a;
}

py::object fit(py::object self, py::object X, py::object) {
    zp::f64_array a = table(X, "fit");
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    // The mean and the spread divide by n, so an empty table is refused first.
    if (n < 1) zp::raise(PyExc_ValueError, "CUSUM.fit(): X has no rows");
    zp::f64_array mean = zp::new_f64({w}), scale = zp::new_f64({w});
    // Raising a Python error needs the GIL, so the loops just note a non-finite value here and the
    // error is raised after the block.
    bool finite = true;
    {
        ::zentra::py::WithoutGil nogil;
        for (py::ssize_t j = 0; j < w; ++j) {
            double s = 0, ss = 0;
            for (py::ssize_t i = 0; i < n; ++i) {
                const double v = a.data()[i * w + j];
                finite = finite && std::isfinite(v);
                s += v;
            }
            const double m = s / static_cast<double>(n);
            // A second pass around the finished mean gives the population deviation, divided by n.
            // For a column holding 1 and 3 the mean is 2, the squares add up to 2 and the
            // deviation is 1.
            for (py::ssize_t i = 0; i < n; ++i) ss += (a.data()[i * w + j] - m) * (a.data()[i * w + j] - m);
            const double sd = std::sqrt(ss / static_cast<double>(n));
            mean.mutable_data()[j] = m;
            // A constant column has a deviation of 0; dividing by 1 instead leaves its z as the
            // plain difference from the mean and avoids a division by zero in predict.
            scale.mutable_data()[j] = sd > 0 ? sd : 1.0;
        }
    }
    if (!finite) zp::raise(PyExc_ValueError, "CUSUM.fit(): X holds NaN or infinite values");
    // The attributes are set after the check, so a refused table leaves an earlier fit untouched.
    self.attr("mean_") = mean;
    self.attr("scale_") = scale;
    self.attr("n_features_in_") = w;
    return self;
}

// The sums live in this call alone and start at 0. Scoring a series in two calls therefore differs
// from scoring it in one, because the second call forgets what had built up.
py::object predict(py::object self, py::object X) {
    kCheckIsFitted()(self, "mean_");
    zp::f64_array a = table(X, "predict");
    const py::ssize_t n = a.shape(0), w = a.shape(1);
    zp::f64_array mean = zp::as_f64(self.attr("mean_")), scale = zp::as_f64(self.attr("scale_"));
    // The loop reads one mean and one scale per column of X, so a wider table would run past the
    // end of both arrays.
    if (w != mean.shape(0))
        zp::raise(PyExc_ValueError, "X has " + std::to_string(w) + " features, but CUSUM is expecting " +
                                        std::to_string(mean.shape(0)) + " features as input.");
    const double k = zp::read_param<double>(self, "drift");
    zp::f64_array out = zp::new_f64({n});
    {
        ::zentra::py::WithoutGil nogil;
        // The floor at 0 keeps a NaN sum NaN (std::max(0.0, NaN) would give 0, the least anomalous
        // score): a NaN value leaves its column's sums NaN from its row on, and a row with a NaN sum
        // scores NaN.  An infinite value makes its sums infinite (or NaN where an infinity of the
        // other sign meets them).
        auto floored = [](double s) { return std::isnan(s) ? s : std::max(0.0, s); };
        std::vector<double> up(static_cast<std::size_t>(w), 0.0), down(static_cast<std::size_t>(w), 0.0);
        for (py::ssize_t i = 0; i < n; ++i) {
            double best = 0;
            bool missing = false;
            for (py::ssize_t j = 0; j < w; ++j) {
                const double z = (a.data()[i * w + j] - mean.data()[j]) / scale.data()[j];
                // With drift 0.5 and z values 2, 2, -1 the upward sum goes 1.5, 3, 1.5 and the
                // downward sum 0, 0, 0.5, so the rows score 1.5, 3 and 1.5. A deviation smaller
                // than the drift makes both sums shrink towards 0.
                up[j] = floored(up[j] + z - k);
                down[j] = floored(down[j] - z - k);
                // std::max compares with <, which is false for NaN, so best would silently pass
                // over a NaN sum. The flag carries it to the row's score instead, and because the
                // sum stays NaN the later rows score NaN too.
                missing = missing || std::isnan(up[j]) || std::isnan(down[j]);
                best = std::max({best, up[j], down[j]});
            }
            out.mutable_data()[i] = missing ? std::numeric_limits<double>::quiet_NaN() : best;
        }
    }
    return out;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The cumulative-sum detector.";
    zp::ClassBuilder c(m, "CUSUM", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Two-sided cumulative sums per column of (x - mean) / sd - drift, floored at 0, from the "
                       "first row of the block scored; a row scores the largest sum of its columns (higher is more "
                       "anomalous). NaN values leave the sums NaN (their column's, from their row on) and a row with a "
                       "NaN sum scores NaN; infinite values make the sums infinite.");
    c.init<Params>();
    c.def("fit", "(self, X, y=None)", fit, "Keeps every column's mean and standard deviation (0 read as 1).");
    c.def("predict", "(self, X)", predict, "One score per row of X.");
    c.finish();
}
