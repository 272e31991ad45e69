/*
 * Both entry points flatten their inputs with numpy, convert them to float64 and take SMAPE from
 * the same kernel. compute_forecast_metrics adds the scikit-learn metrics through metrics_of,
 * which first drops the unobserved pairs. Mismatched inputs are logged and answered with None
 * values, while failures inside metrics_of are printed and answered the same way.
 */
#include "zentra/domain/forecast_metrics.hpp"

#include <pybind11/numpy.h>

#include <span>

#include "zentra/metrics/forecast_metrics.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"

namespace zentra::py {

namespace {

const LazyAttr kMeanAbsoluteError{"sklearn.metrics", "mean_absolute_error"};
const LazyAttr kMeanSquaredError{"sklearn.metrics", "mean_squared_error"};
const LazyAttr kR2Score{"sklearn.metrics", "r2_score"};

py::tuple four_none() { return py::make_tuple(py::none(), py::none(), py::none(), py::none()); }

// The tuple is unpacked into arguments of Python's print, so output follows a redirected
// sys.stdout and an empty tuple prints a blank line.
void print_items(const py::tuple &items) { lib::builtins().attr("print")(*items); }

py::tuple metrics_of(const f64_array &a, const f64_array &p) {
    const auto n = static_cast<std::size_t>(a.size());
    f64_array a_kept = new_f64({static_cast<py::ssize_t>(n)});
    f64_array p_kept = new_f64({static_cast<py::ssize_t>(n)});
    std::size_t kept = metrics::keep_observed_pairs(std::span<const double>(a.data(), n),
                                                    std::span<const double>(p.data(), n),
                                                    a_kept.mutable_data(), p_kept.mutable_data());
    // The buffers have room for all n pairs, but only the first `kept` places are filled, so
    // everything below must stay within that length. When no pair is left, scikit-learn raises on
    // the empty arrays and the caller turns that into four None.
    py::object a_obs = a_kept[py::slice(0, static_cast<py::ssize_t>(kept), 1)];
    py::object p_obs = p_kept[py::slice(0, static_cast<py::ssize_t>(kept), 1)];
    py::object mae = kMeanAbsoluteError()(a_obs, p_obs);
    py::object mse = kMeanSquaredError()(a_obs, p_obs);
    py::object r2 = kR2Score()(a_obs, p_obs);
    std::span<const double> av(a_kept.data(), kept), pv(p_kept.data(), kept);
    // R2 is undefined or misleading for some near-perfect fits. A single pair 5 and 5 gives NaN in
    // scikit-learn, but its difference of 0 makes the result 1.0 here.
    if (metrics::max_abs_difference(av, pv) < 1e-12) r2 = py::float_(1.0);
    py::object smape = py::float_(metrics::smape(av, pv));
    return py::make_tuple(mae, mse, r2, smape);
}

}  // namespace

py::object adjusted_smape(py::handle y_true, py::handle y_pred, py::handle logger) {
    py::object np = lib::numpy();
    py::object actual = np.attr("array")(y_true).attr("flatten")();
    py::object predicted = np.attr("array")(y_pred).attr("flatten")();
    // Only the element counts matter after flattening, so shapes (2, 3) and (6,) can be compared.
    if (length(actual) != length(predicted)) {
        logger.attr("error")("adjusted_smape computation error");
        logger.attr("error")("Size of Ground Truth and Predicted Values do not match!, returning None.");
        return py::none();
    }
    f64_array a = as_f64(actual);
    f64_array p = as_f64(predicted);
    const auto n = static_cast<std::size_t>(a.size());
    return py::float_(metrics::smape(std::span<const double>(a.data(), n), std::span<const double>(p.data(), n)));
}

py::tuple compute_forecast_metrics(py::handle y_true, py::handle y_pred, bool verbose, py::handle logger) {
    if (y_true.is_none() || y_pred.is_none()) {
        logger.attr("warning")("== Error in computing metrics, y_pred or y_true is None");
        return four_none();
    }
    py::object np = lib::numpy();
    py::object actual = np.attr("array")(y_true).attr("flatten")();
    py::object predicted = np.attr("array")(y_pred).attr("flatten")();
    // The shapes are those of the flattened arrays, so (6, 1) against (6,) passes and only a
    // different number of elements is refused.
    if (!actual.attr("shape").equal(predicted.attr("shape"))) {
        logger.attr("warning")("== Error in computing metrics, y_pred and y_true are not in the same dimension");
        return four_none();
    }
    // Values that are no numbers fail here, before the guarded computation.
    f64_array a = as_f64(actual);
    f64_array p = as_f64(predicted);
    py::tuple result;
    try {
        result = metrics_of(a, p);
    } catch (py::error_already_set &e) {
        // Python errors that is_exception does not accept go on to the caller and do not become
        // None values.
        if (!is_exception(e)) throw;
        print_items(py::make_tuple("== Error in computing metrics: ", e.value()));
        return four_none();
    } catch (const std::exception &e) {
        print_items(py::make_tuple("== Error in computing metrics: ", e.what()));
        return four_none();
    }
    if (verbose) {
        py::object format = lib::builtins().attr("format");
        print_items(py::make_tuple());
        print_items(py::make_tuple("=== Evaluation metrics:"));
        const char *labels[4] = {"MAE", "MSE", "R2", "SMAPE"};
        for (int i = 0; i < 4; ++i) {
            // Labels are padded to 20 characters and values set right-aligned in 10 with two
            // decimals, so 0.1234 prints as 0.12; the returned tuple keeps full precision.
            std::string line = " " + format(labels[i], "20").cast<std::string>() + " : " +
                               format(result[i], "10.2f").cast<std::string>();
            print_items(py::make_tuple(line));
        }
    }
    return result;
}

}  // namespace zentra::py
