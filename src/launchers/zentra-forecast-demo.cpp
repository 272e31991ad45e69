// The main job: forecast the bundled seasonal sample series.  A FlattenAutoEnsembler
// is fitted on all but the last season of the series and forecasts that season; the
// forecast and the bounds of its bagged ensemble (the 2.5th and 97.5th percentiles of the
// members' predictions: how far the members disagree, not a calibrated 95 % interval of new
// values) are printed next to the held-back values.  The ensemble settings are the defaults:
// 5 leaders of 30 members each, the leaders being the pipelines whose held-out errors are not
// clearly worse than the best one's (on this series the linear regression with and without
// scaling), filled with further clones of them; the 150 members are more than the 39 those
// percentiles take, so the job warns of nothing of its own making.
//
// The output is the same on every machine and every run: the search covers the flat
// regression list (ten candidate pipelines, of which the six of linear, nearest-neighbour and
// XGBoost regression score: gradient boosting and SGD fit one output only and score NaN at a
// horizon of 7) with budgets that cannot bind on 93 rows, so every candidate is evaluated
// whatever the machine's speed or load; the candidates and the
// bagged interval members are fitted on one thread each (no worker processes, OpenMP and
// the kernels at one thread), and numpy's global generator is seeded.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "zentra/py/builder.hpp"
#include "zentra/py/launcher.hpp"

namespace py = pybind11;

namespace {

constexpr int kSeason = 7;      // the sample series repeats every 7 weeks
constexpr int kLookback = kSeason;  // one season of history per window
constexpr int kHorizon = kSeason;

}  // namespace

constexpr const char *kHelp =
    "usage: zentra-forecast-demo [-h]\n"
    "\n"
    "The main job: forecasts the bundled seasonal sample series and prints the forecast, the\n"
    "bounds of its bagged ensemble (the 2.5th and 97.5th percentiles of the members' predictions)\n"
    "and the held-back values.  It takes no arguments.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n";

// The program's modules.
constexpr const char *kData = "zentra_ts_libs.deps.drell.utils.data_split_tools";
constexpr const char *kModels = "zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators";

int main(int argc, char **argv) {
    if (auto status = zentra::py::usage(argc, argv, kHelp, 0, 0)) return *status;
    // one thread for XGBoost's OpenMP loops and for the kernels, set before any library loads
    setenv("OMP_NUM_THREADS", "1", 1);
    setenv("ZENTRA_NUM_THREADS", "1", 1);
    const auto start = {"numpy", "pandas", kData, kModels, "sklearn.pipeline", "sklearn.linear_model",
                        "sklearn.ensemble", "xgboost"};
    return zentra::py::launch(argc, argv, start, [](py::list) {
        py::module_ np = zentra::py::import_module("numpy");
        py::object frame =
            zentra::py::import_module(kData).attr("load_seasonal_trend")();
        py::object values = np.attr("asarray")(frame[py::str("Value")].attr("to_numpy")(), "float64");
        py::array_t<double> table = values.attr("reshape")(-1, 1);
        const auto rows = static_cast<int>(table.shape(0));
        const int train_rows = rows - kHorizon;
        py::object train = table[py::slice(0, train_rows, 1)];
        py::object dates = frame[py::str("Time")].attr("dt").attr("strftime")("%Y-%m-%d").attr("tolist")();

        py::module_ models = zentra::py::import_module(kModels);
        py::list column;
        column.append(0);
        py::object forecaster = models.attr("FlattenAutoEnsembler")(
            column, column, kLookback, kHorizon, py::arg("dag_granularity") = "flat",
            py::arg("total_execution_time") = 10, py::arg("execution_time_per_pipeline") = 2,
            py::arg("store_lookback_history") = true, py::arg("n_jobs") = 1);

        // The bagged members draw their samples from numpy's global generator: seed it
        // so that every run prints the same forecast.
        zentra::py::import_module("numpy.random").attr("seed")(0);
        forecaster.attr("fit")(train);
        py::array_t<double> forecast = forecaster.attr("predict")();
        // Bounds for the last window of the training rows: one (lower, upper) pair per horizon step.
        py::array_t<double> bounds = forecaster.attr("predict_proba")(
            table[py::slice(train_rows - kLookback, train_rows, 1)]);

        namespace zp = zentra::py;
        zp::printf_out("Forecast of the bundled seasonal series (%d weekly values, a season of %d weeks)\n", rows,
                       kSeason);
        zp::printf_out("FlattenAutoEnsembler fitted on weeks 1-%d (look-back %d, horizon %d)\n\n", train_rows,
                       kLookback, kHorizon);
        zp::printf_out("%-12s %9s %9s %9s %9s %8s\n", "week", "forecast", "lower", "upper", "actual", "error");
        auto f = forecast.unchecked<2>();
        auto b = bounds.unchecked<3>();
        auto v = table.unchecked<2>();
        double abs_sum = 0.0;
        for (int h = 0; h < kHorizon; ++h) {
            double actual = v(train_rows + h, 0);
            // rounded as printed, so that a tiny negative error does not print as -0.000
            double error = std::round((f(h, 0) - actual) * 1000.0) / 1000.0 + 0.0;
            abs_sum += std::fabs(error);
            std::string date = py::list(dates)[train_rows + h].cast<std::string>();
            zp::printf_out("%-12s %9.3f %9.3f %9.3f %9.3f %+8.3f\n", date.c_str(), f(h, 0), b(h, 0, 0), b(h, 0, 1),
                           actual, error);
        }
        zp::printf_out("\nmean absolute error over the %d held-back weeks: %.3f\n", kHorizon, abs_sum / kHorizon);
        return 0;
    });
}
