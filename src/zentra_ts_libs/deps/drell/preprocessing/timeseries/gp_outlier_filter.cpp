// Outlier filter whose window rule is a Gaussian-process regression.
#include "zentra/py/module.hpp"
#include "zentra/domain/outlier_filter.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zo = zentra::outliers;

namespace {

const zp::LazyAttr kRegressor{"sklearn.gaussian_process", "GaussianProcessRegressor"};
const zp::LazyAttr kRBF{"sklearn.gaussian_process.kernels", "RBF"};
const zp::LazyAttr kWhite{"sklearn.gaussian_process.kernels", "WhiteKernel"};

// A column of the values: atleast_2d(v).T
py::object column(py::object v) { return zp::lib::numpy().attr("atleast_2d")(v).attr("T"); }

// The rule splits its work in two: judge settles windows without values in C++, and library does
// the regression through scikit-learn for the others.
struct ProcessRule {
    static constexpr const char *kClass = "GaussianProcessFilter";
    static constexpr bool kListResult = false;
    static constexpr bool kTruthTest = false;
    static constexpr const char *kRuleDoc =
        "Window positions (int64, ascending, possibly empty) of the values outside the band of "
        "`confidence_threshold` predictive standard deviations around the mean of a Gaussian process fitted "
        "to the window's non-NaN values against 0, 1, ..., n - 1 (both band ends inside); None when the "
        "window holds no value.";

    struct Params : zp::filters::FrameParams {
        py::object confidence_threshold;
        template <class D>
        static void declare(D &d) {
            FrameParams::declare(d);
            d.param("confidence_threshold", &Params::confidence_threshold, 2.3,
                    "Multiplier of the predictive standard deviation that gives the half-width of the band.");
        }
    };
    // The threshold stays a Python object because numpy multiplies it with the predicted
    // deviations later on.
    struct Config {
        py::object threshold;
    };
    static Config config(py::handle self) { return {self.attr("confidence_threshold")}; }
    // No method of this rule can be overridden, so there is no instance for which judge would have
    // to be bypassed.
    static bool own(py::handle) { return true; }
    static zo::Outcome judge(const Config &, zo::Values w, zo::Positions &out, zo::Scratch &s) {
        // Cleared first so that no positions from an earlier window remain in the buffer.
        out.clear();
        zo::split_kept(w, s);
        // A window of NaN values only ends here with no result; a single kept value is enough to
        // send the window on to library.
        return s.kept.empty() ? zo::Outcome::none : zo::Outcome::library;
    }
    // A new regressor per window, fitted and asked for its mean and deviation.
    static py::object library(py::handle, const Config &c, zo::Values w) {
        zo::Scratch s;
        // The split is repeated because library receives the window alone, not the scratch data
        // that judge filled.
        zo::split_kept(w, s);
        if (s.kept.empty()) return py::none();
        py::object np = zp::lib::numpy();
        const auto n = static_cast<py::ssize_t>(s.kept.size());
        py::list values;
        for (double v : s.kept) values.append(py::float_(v));
        // The inputs number the kept values, not the window rows, so gaps left by NaN close up:
        // [5, NaN, 7] is fitted as 5 at 0 and 7 at 1. Both arrays are turned into columns because
        // the regressor expects one sample per row.
        py::object X = column(np.attr("arange")(0, n, 1));
        py::object y = column(values);
        // From 0 to n - 1 in n points the step is 1, so the prediction falls on the training
        // inputs and prediction i belongs to kept value i. For n = 1 this is the single point 0.
        py::object x_pred = column(np.attr("linspace")(X.attr("min")(), X.attr("max")(), n));
        // Multiplying by a number scales the RBF part only. The white-noise term is part of the
        // predicted variance as well, so the band allows for noise around the curve and not just
        // for doubt about the mean.
        py::object kernel = py::float_(0.4096) * kRBF()(py::arg("length_scale") = 0.365) +
                            kWhite()(py::arg("noise_level") = 0.29);
        py::object gp = kRegressor()(py::arg("kernel") = kernel);
        gp.attr("fit")(X, y);
        py::tuple pred = gp.attr("predict")(x_pred, py::arg("return_std") = true);
        py::object y_pred = pred[0], sigma = pred[1];
        // Predictions of shape (n,) and (n, 1) both become a column here; concatenating its rows
        // then gives n plain values.
        if (y_pred.attr("ndim").cast<int>() == 1) y_pred = y_pred.attr("reshape")(-1, 1);
        y_pred = np.attr("concatenate")(y_pred, py::arg("axis") = 0);
        py::object half = c.threshold * sigma;
        py::array_t<double> mean = np.attr("ravel")(np.attr("asarray")(y_pred, py::arg("dtype") = np.attr("float64")));
        py::array_t<double> width = np.attr("ravel")(np.attr("asarray")(half, py::arg("dtype") = np.attr("float64")));
        // The loop below pairs means, widths and kept values by index, so the counts must agree. A
        // threshold array that broadcasts the widths to another size is stopped here too.
        if (mean.shape(0) != n || width.shape(0) != n)
            zp::raise(PyExc_ValueError, "the regressor predicted a different number of values than it was given");
        zo::Positions out;
        for (py::ssize_t i = 0; i < n; ++i) {
            double lo = mean.at(i) - width.at(i), hi = mean.at(i) + width.at(i);
            // A negative threshold turns the band upside down; swapping the ends makes -2.3 act
            // like 2.3.
            if (lo > hi) std::swap(lo, hi);
            const double v = s.kept[static_cast<std::size_t>(i)];
            // With mean 10 and width 1.5, the value 11.5 is inside and 11.6 is out. Because the
            // inside test is negated, a NaN band end flags the value. The position stored is the
            // one in the window, not the index among the kept values.
            if (!(v >= lo && v <= hi)) out.push_back(s.kept_at[static_cast<std::size_t>(i)]);
        }
        return zp::filters::positions_result(out, false);
    }
    static void define_extra(zp::ClassBuilder &) {}
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Sliding-window outlier filter judging each window by a Gaussian-process regression.";
    zp::filters::Filter<ProcessRule>::define(
        m,
        "Outlier detection on time series data with a Gaussian-process filter.\n\n"
        "Each column is cut into windows of 2w rows at a stride of w (the last one cut at the end). Every "
        "window's non-NaN values are regressed on 0, 1, ..., n - 1 by a new scikit-learn "
        "GaussianProcessRegressor with the kernel 0.4096 * RBF(length_scale=0.365) + "
        "WhiteKernel(noise_level=0.29) (the starting point of the regressor's own hyperparameter search); a "
        "value is an outlier (1.0) when, in a window that holds it, it lies outside the band of "
        "`confidence_threshold` predictive standard deviations around the predicted mean. NaN values are "
        "never flagged.\n\n`set_params` departs from scikit-learn's: it stores only the declared "
        "parameters, ignores other keys without a message and returns the filter.");
}
