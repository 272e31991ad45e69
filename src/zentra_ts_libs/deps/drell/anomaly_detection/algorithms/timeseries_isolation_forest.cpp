// An isolation forest over the rows of a series table, fitted once on all training rows.  The
// forest builds its trees on one thread: its trees of at most 256 rows spend most of their build
// under the interpreter's lock, so joblib threads only queue for it and take longer together
// (a quarter to a half longer on 4 threads, at 20,000 to 200,000 rows, 10 to 100 columns and
// 200 to 1,000 trees) than one thread alone.  Its trees come from seeds drawn before any tree is
// built, so the forest is the one scikit-learn builds on any number of threads.
//
// The scores of a plain table are the forest's own, bit for bit, from the path lengths of its rows
// through the fitted trees (zentra/anomaly/isolation_depths.hpp) on the package's threads: the
// table checked by the forest's own validation, the trees' arrays and the average path lengths of
// their leaves read from the fitted forest (the latter by the library's own formula), and the
// final transform of the depth sums (2^(-depth / (trees c(max_samples))), negated, less the
// offset) in the library's own operations.  Any other table or forest is scored by the forest.
#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>

#include "zentra/anomaly/isolation_depths.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace za = zentra::anomaly;

namespace {

const zp::LazyAttr kIsolationForest{"sklearn.ensemble", "IsolationForest"};
const zp::LazyAttr kAveragePathLength{"sklearn.ensemble._iforest", "_average_path_length"};

using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// `a` is exactly a numpy array (no subclass) of `ndim` dimensions.
bool plain_array(py::handle a, int ndim) {
    return Py_TYPE(a.ptr()) == reinterpret_cast<PyTypeObject *>(zp::np().attr("ndarray").ptr()) &&
           py::reinterpret_borrow<py::array>(a).ndim() == ndim;
}

// The depth sums of the rows of X through the forest's trees, when the forest is the library's
// own with every feature in every tree and X, as the forest's validation leaves it, a dense table
// of floating values that single precision holds (the trees' refusal of larger values is theirs).
std::optional<py::object> forest_depths(py::handle forest, py::handle X) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(forest.ptr())) != kIsolationForest().ptr()) return std::nullopt;
    const auto max_features = zp::try_getattr(forest, "_max_features");
    const auto width = zp::try_getattr(forest, "n_features_in_");
    const auto estimators = zp::try_getattr(forest, "estimators_");
    if (!max_features || !width || !estimators || !zp::py_eq(*max_features, *width)) return std::nullopt;
    py::object checked = forest.attr("_validate_data")(X, py::arg("accept_sparse") = "csr", py::arg("reset") = false);
    if (!plain_array(checked, 2)) return std::nullopt;
    const char kind = py::reinterpret_borrow<py::array>(checked).dtype().kind();
    if (kind != 'f') return std::nullopt;
    const zp::f64_array rows = zp::as_f64(checked);
    const std::size_t n = static_cast<std::size_t>(rows.shape(0)), d = static_cast<std::size_t>(rows.shape(1));
    for (std::size_t i = 0; i < n * d; ++i)
        if (!(std::fabs(rows.data()[i]) <= static_cast<double>(FLT_MAX))) return std::nullopt;
    // the arrays of every tree, kept alive while the depths are summed
    std::vector<py::object> keep;
    std::vector<za::IsolationTree> trees;
    for (py::handle estimator : *estimators) {
        py::object tree = estimator.attr("tree_");
        const i64_array left = zp::array_or_null<std::int64_t>(tree.attr("children_left"));
        const i64_array right = zp::array_or_null<std::int64_t>(tree.attr("children_right"));
        const i64_array feature = zp::array_or_null<std::int64_t>(tree.attr("feature"));
        const zp::f64_array threshold = zp::as_f64(tree.attr("threshold"));
        const zp::f64_array path = zp::as_f64(kAveragePathLength()(tree.attr("n_node_samples")));
        if (!left || !right || !feature) return std::nullopt;
        const auto nodes = left.size();
        if (nodes < 1 || right.size() != nodes || feature.size() != nodes || threshold.size() != nodes ||
            path.size() != nodes)
            return std::nullopt;
        trees.push_back(za::IsolationTree{left.data(), right.data(), feature.data(), threshold.data(), path.data(),
                                          static_cast<std::size_t>(nodes)});
        keep.insert(keep.end(), {left, right, feature, threshold, path});
    }
    zp::f64_array depth = zp::new_f64({static_cast<py::ssize_t>(n)});
    bool ok = false;
    {
        ::zentra::py::WithoutGil nogil;
        ok = za::isolation_depths(trees, rows.data(), n, d, d, depth.mutable_data(), zentra::parallel::num_threads());
    }
    if (!ok) return std::nullopt;
    return depth;
}

// The forest's decision_function of X: from the depth sums where forest_depths takes X, with the
// library's own last steps, else the forest's own call.
py::object forest_decision(py::handle forest, py::handle X) {
    const auto depth = forest_depths(forest, X);
    if (!depth) return forest.attr("decision_function")(X);
    py::object np = zp::np();
    const py::object trees = py::int_(py::len(forest.attr("estimators_")));
    py::object denominator = trees * kAveragePathLength()(py::make_tuple(forest.attr("max_samples_")));
    py::object quotient = np.attr("divide")(*depth, denominator, py::arg("out") = np.attr("ones_like")(*depth),
                                           py::arg("where") = np.attr("not_equal")(denominator, 0));
    // 2 ** -quotient, as the library writes it
    py::object exponent = py::reinterpret_steal<py::object>(PyNumber_Negative(quotient.ptr()));
    if (!exponent) throw py::error_already_set();
    py::object scores = py::reinterpret_steal<py::object>(PyNumber_Power(py::int_(2).ptr(), exponent.ptr(), Py_None));
    if (!scores) throw py::error_already_set();
    py::object negated = py::reinterpret_steal<py::object>(PyNumber_Negative(scores.ptr()));
    if (!negated) throw py::error_already_set();
    py::object offset = forest.attr("offset_");
    py::object out = py::reinterpret_steal<py::object>(PyNumber_Subtract(negated.ptr(), offset.ptr()));
    if (!out) throw py::error_already_set();
    return out;
}

struct ForestParams {
    py::object random_state;
    std::int64_t n_extra_estimators = 100;
    std::string fit_mode = "offline";
    template <class D>
    static void declare(D &d) {
        d.param("random_state", &ForestParams::random_state, nullptr, "Seed of the forest, or None.");
        d.param("n_extra_estimators", &ForestParams::n_extra_estimators, 100, "Trees of the forest.");
        d.param("fit_mode", &ForestParams::fit_mode, "offline", "\"offline\": one fit on all training rows.");
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "An isolation forest over the rows of a series table.";
    zp::ClassBuilder c(m, "TSIsolationForest", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "An isolation forest of `n_extra_estimators` trees seeded with `random_state`, fitted once "
                       "on all training rows (`fit_mode` \"offline\") on one thread (its small trees build faster so "
                       "than on several); `decision_function` is higher for more normal rows.");
    c.init<ForestParams>();
    c.def("fit", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) {
              const auto p = zp::read<ForestParams>(self);
              if (p.fit_mode != "offline")
                  zp::raise(PyExc_ValueError, "fit_mode must be \"offline\", got \"" + p.fit_mode + "\".");
              if (p.n_extra_estimators < 1)
                  zp::raise(PyExc_ValueError, "n_extra_estimators must be at least 1, got " +
                                                  std::to_string(p.n_extra_estimators) + ".");
              self.attr("forest_") = kIsolationForest()(py::arg("n_estimators") = p.n_extra_estimators,
                                                        py::arg("random_state") = p.random_state,
                                                        py::arg("n_jobs") = 1)
                                         .attr("fit")(X);
              self.attr("n_features_in_") = self.attr("forest_").attr("n_features_in_");
              return self;
          },
          "Fits the forest on all rows of `X`; returns the estimator.");
    c.def("decision_function", "(self, X)",
          [](py::object self, py::object X) {
              zp::import_attr("sklearn.utils.validation", "check_is_fitted")(self, "forest_");
              zp::import_attr("sklearn.utils.validation", "check_is_fitted")(self.attr("forest_"));
              return forest_decision(self.attr("forest_"), X);
          },
          "One value per row, higher for more normal rows (negative for outliers): the forest's "
          "decision_function, its rows' path lengths summed on the package's threads.");
    c.finish();
}
