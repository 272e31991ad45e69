// k-shape clustering of the members of a multi-series by the engine: one cluster count
// (`run`) or a range of counts to explore (`explore`).
#include "zentra/py/imports.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

zp::Globals G;

py::object k_shape_package(py::handle tsc) {
    return tsc.attr("packages").attr("time_series").attr("ml").attr("clustering").attr("k_shape");
}

// "random" and "zero" by equality; every other value (the default "plusplus", None,
// other letter cases) starts from k-shape++.
py::object strategy_of(py::handle tsc, py::handle init_strategy) {
    py::object strategies = k_shape_package(tsc).attr("containers").attr("InitializationStrategies");
    if (zp::py_eq(init_strategy, py::str("random"))) return strategies.attr("Random");
    if (zp::py_eq(init_strategy, py::str("zero"))) return strategies.attr("Zero");
    return strategies.attr("PlusPlus");
}

py::object fit(py::object multi_time_series, py::object k_clusters, py::object num_runs, py::object use_eigen,
               py::object init_strategy) {
    py::object tsc = multi_time_series.attr("_tsc");
    multi_time_series.attr("cache")();
    py::object j_model;
    // a Python int (a bool counts); a numpy integer is taken as a sequence of two counts
    if (PyLong_Check(k_clusters.ptr())) {
        py::object strategy = strategy_of(tsc, init_strategy);
        j_model = k_shape_package(tsc).attr("KShape").attr("run")(multi_time_series.attr("_j_mts"), k_clusters,
                                                                   num_runs, use_eigen, strategy);
    } else {
        py::object strategy = strategy_of(tsc, init_strategy);
        py::object second = k_clusters[py::int_(1)];
        py::object first = k_clusters[py::int_(0)];
        j_model = k_shape_package(tsc).attr("KShape").attr("explore")(multi_time_series.attr("_j_mts"), num_runs,
                                                                       second, first, use_eigen, strategy);
    }
    return G("KShapeModel")(tsc, j_model);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "k-shape clustering of multi-series.";
    G.bind(m);
    zp::import_names(m, "zentra_ts_libs.deps.morva.data_structures.ml.clustering.KShapeModel", {"KShapeModel"});
    zp::def(m, "fit", "(multi_time_series, k_clusters, num_runs, use_eigen=True, init_strategy='plusplus')", fit,
            "Clusters the members of multi_time_series by shape and returns a KShapeModel. k_clusters is a Python "
            "int (one cluster count, `run`) or a sequence whose first two elements bound the counts to explore "
            "(`explore`); pass a count as a Python int, since a numpy integer is taken as a sequence. "
            "init_strategy: \"random\", \"zero\" or anything else for k-shape++.");
}
