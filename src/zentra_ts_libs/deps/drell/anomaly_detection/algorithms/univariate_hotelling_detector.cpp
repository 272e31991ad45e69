// One-column control chart: the squared standardised deviation of each value from the
// training mean, labelled 1 above the chi-square (one degree of freedom) control limit.
#include <cmath>
#include <vector>

#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kChi2{"scipy.stats", "chi2"};

constexpr const char *kColumns = "Number of columns in the data should be less than 1.";

// Only the second axis is checked, so a one-dimensional array and an (n, 1) table both pass, while
// (n, 2) raises TypeError. The length of the first axis is not looked at.
void one_column(py::handle X) {
    if (!zp::attr_readable(X, "shape"))
        zp::raise(PyExc_TypeError, "UnivariateHotteling: X must be an array or a data frame (it has no shape)");
    py::tuple shape = X.attr("shape");
    if (py::len(shape) > 1 && shape[1].cast<py::ssize_t>() > 1) zp::raise(PyExc_TypeError, kColumns);
}

// Works because the constructor puts None into both attributes and fit replaces them. Without this
// check, scoring an unfitted detector would fail on arithmetic with None.
void require_fitted(py::handle self) {
    if (self.attr("avg").is_none() || self.attr("var").is_none())
        zp::raise(PyExc_Exception, "You must call fit method");
}

py::object fit(py::object self, py::object X, py::object) {
    // This runs before the conversion below, so fit refuses a plain list, which has no shape.
    // anomaly_score converts first and therefore accepts one.
    one_column(X);
    py::object np = zp::lib::numpy();
    if (!py::isinstance<py::array>(X)) X = np.attr("array")(X);
    const double threshold = zp::read_param<double>(self, "threshold");
    // The interval is central, so half of threshold lies in each tail and the limit is the 1 -
    // threshold / 2 quantile. With threshold 0.05 the upper end is the 0.975 quantile, about 5.02.
    py::tuple interval = kChi2().attr("interval")(1.0 - threshold, 1);
    self.attr("anomaly_score_threshold") = interval[1];
    // Neither call names an axis, so each gives one number for the whole column, and var divides
    // by n rather than n - 1. Training values 1, 2, 3 give avg 2 and var 2/3, so a value of 4
    // scores 4 / (2/3) = 6. A single NaN in training makes both NaN.
    self.attr("avg") = np.attr("average")(X);
    self.attr("var") = np.attr("var")(X);
    return self;
}

py::list anomaly_score(py::object self, py::object X) {
    require_fitted(self);
    py::object np = zp::lib::numpy();
    if (zp::lib::is_data_frame(X))
        X = X.attr("values");
    else if (!py::isinstance<py::array>(X))
        X = np.attr("array")(X);
    one_column(X);
    py::object dev = X - py::object(self.attr("avg"));
    py::object scores = (dev * dev) / py::object(self.attr("var"));
    // Splitting along the first axis gives scalars for a one-dimensional X and one-element arrays
    // for an (n, 1) X; predict reads either form.
    return py::list(scores);
}

py::object predict(py::object self, py::object X) {
    require_fitted(self);
    py::list scores = anomaly_score(self, X);
    const double limit = py::float_(self.attr("anomaly_score_threshold")).cast<double>();
    std::vector<double> labels;
    bool any_nan = false;
    for (py::handle s : scores) {
        py::array a = zp::as_f64(s);
        const double v = a.size() ? *static_cast<const double *>(a.data()) : std::nan("");
        // The comparison is strict, so a score equal to the limit gets 0. NaN compares false here
        // and needs its own test next, or it would fall through to label 0.
        if (v > limit)
            labels.push_back(1.0);
        else if (std::isnan(v)) {
            labels.push_back(std::nan(""));
            any_nan = true;
        } else
            labels.push_back(0.0);
    }
    // An integer array cannot hold NaN, so the result type depends on the data: float64 when at
    // least one score is missing, int64 otherwise.
    if (any_nan) {
        zp::f64_array out = zp::new_f64({static_cast<py::ssize_t>(labels.size())});
        std::copy(labels.begin(), labels.end(), out.mutable_data());
        return std::move(out);
    }
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i) out.mutable_data()[i] = static_cast<std::int64_t>(labels[i]);
    return std::move(out);
}

struct Params {
    template <class D>
    static void declare(D &d) {
        d.param("threshold", zp::required,
                "Probability in [0, 1]: the control limit is the upper end of the central chi-square (1 degree of "
                "freedom) interval holding 1 - threshold.");
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "One-column Hotelling control chart.";
    zp::ClassBuilder c(m, "UnivariateHotteling",
                       {zp::lib::sklearn_base().attr("BaseEstimator"), zp::lib::sklearn_base().attr("TransformerMixin")},
                       "Scores each value by (x - avg)^2 / var against the training values of one column; labels "
                       "are 1 above the chi-square control limit, 0 otherwise, NaN for a missing score. The "
                       "attributes avg, var and anomaly_score_threshold are None until fit.");
    c.init<Params>([](zp::Args &a) {
        a.self().attr("avg") = py::none();
        a.self().attr("var") = py::none();
        a.self().attr("anomaly_score_threshold") = py::none();
    });
    c.def("fit", "(self, X, y=None)", fit, "Learns avg, var and the control limit; returns the detector.");
    c.def("anomaly_score", "(self, X)", anomaly_score, "One score per element of X along its first axis (a list).");
    c.def("decision_function", "(self, X)", anomaly_score, "The same list as anomaly_score.");
    c.def("predict", "(self, X)", predict, "Labels 1 (anomaly), 0 or NaN, one per element of X.");
    c.finish();
}
