// The in-process run of a functional-DAG graph: every path's pipeline of clones fitted
// on X (no target) within the time budget.
#include <limits>

#include "zentra/py/module.hpp"
#include "zentra/domain/search_arguments.hpp"
#include "zentra/parallel/budget_clock.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Turns the paths of a graph into scikit-learn pipelines and fits them one after another until a
// time budget runs out. Both entry points share run: the plain one returns its tuple, while the
// async one passes a queue and drops the tuple, so its results leave through the queue as the loop
// advances. The result lists grow together, with one entry per path whether or not it was fitted.
const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kPipeline{"sklearn.pipeline", "Pipeline"};

py::tuple run(py::object X, py::object paths, py::object total, py::object queue, const char *func) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double budget = zp::minutes_argument(total, func, "total_execution_time");
    const double start = zentra::parallel::budget_clock();
    py::object logger = zentra::py::import_module("logging").attr("getLogger")(
        "zentra_ts_libs.deps.drell.pipeline.execution_types.exploration.drell_single_node_transform");
    py::list fitted, scores, stds;
    std::size_t count = 0;
    for (py::handle path : paths) {
        ++count;
        py::list steps;
        for (py::handle step : path) {
            // The clone leaves the estimator inside the graph unfitted, and two paths that share a
            // step do not share its fitted state.
            py::object s = py::reinterpret_borrow<py::object>(step);
            steps.append(py::make_tuple(s[py::int_(0)], kClone()(s[py::int_(1)])));
        }
        py::object pipe = kPipeline()(steps);
        // The clock is read before a fit and cannot cut a running one off: with a budget of 2, a
        // path reached after 1.9 minutes is fitted to its end and one reached at 2.0 is not. A
        // negative budget means no limit.
        bool in_time = budget < 0 || (zentra::parallel::budget_clock() - start) / 60.0 < budget;
        if (in_time) {
            try {
                pipe.attr("fit")(X);
            } catch (py::error_already_set &e) {
                if (!zp::is_exception(e)) throw;
                // count was already raised for this path, so count - 1 is its zero-based index.
                // The pipeline is still appended below, which keeps the lists aligned with the
                // paths.
                logger.attr("info")(py::str("path {} could not be fitted: {}").format(count - 1, e.value()));
            }
        }
        fitted.append(pipe);
        scores.append(nan);
        stds.append(nan);
        // Copies go on the queue because fitted and scores keep growing after the put.
        if (!queue.is_none()) queue.attr("put")(py::make_tuple(py::list(fitted), py::list(scores)));
    }
    return py::make_tuple(fitted, scores, count, stds);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The in-process run of a functional-DAG graph.";
    zp::def(m, "drell_single_node_transform", "(X, paths=[], param_grid=None, total_execution_time=-1)",
            [](py::object X, py::object paths, py::object, py::object total) {
                return run(X, paths, total, py::none(), "drell_single_node_transform");
            },
            "Fits every path's pipeline of clones on X (no target) while the budget in minutes lasts: returns "
            "(pipelines, NaN scores, path count, NaN deviations); paths past the budget stay unfitted.");
    zp::def(m, "drell_single_node_transform_async",
            "(X, paths=[], param_grid=None, total_execution_time=-1, result_out=None)",
            [](py::object X, py::object paths, py::object, py::object total, py::object out) {
                run(X, paths, total, out, "drell_single_node_transform_async");
            },
            "The run of drell_single_node_transform, putting (pipelines, scores) on result_out as paths finish.");
}
